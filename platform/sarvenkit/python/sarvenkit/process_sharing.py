"""XPU tensors and other processes: torch.multiprocessing shares a CPU tensor's memory
with another process, but XPU memory belongs to the process that allocated it (its
queues and allocator live there), so XPU tensors cannot be shared. This module makes
the attempts fail with an error that says so and what to do, where PyTorch's own error
would be obscure, or lost:

- A DataLoader worker collates a batch straight into shared memory of the batch's
  device; for an XPU batch it is refused there, in the worker, and the DataLoader
  reports it in the main process.
- A tensor or storage put on a torch.multiprocessing queue, or passed to a spawned
  process, is pickled by a queue's feeder thread, whose errors are printed and the item
  dropped (the receiver would wait for it forever). So the XPU tensor is pickled as a
  refusal instead: the process that takes it gets the error.
"""

from multiprocessing.reduction import ForkingPickler

import torch
from torch.multiprocessing import reductions

ADVICE = ("XPU tensors cannot be shared between processes: XPU memory belongs to the process that allocated "
          "it. Return or send CPU tensors (tensor.cpu()) from DataLoader workers and other processes, and move "
          "them to 'xpu' in the process that uses them (for example batch.to('xpu') in the training loop).")


def refuse_shared_xpu(what):
    """refuse_shared_xpu() raises the error for an XPU object `what` that reached another
    process; it is what an XPU tensor unpickles to."""
    raise RuntimeError(f"{what} was sent to another process. {ADVICE}")


def _reduce_tensor(tensor):
    if tensor.device.type == "xpu":
        return refuse_shared_xpu, (f"An XPU tensor (shape {tuple(tensor.shape)}, {tensor.dtype}, {tensor.device})",)
    return reductions.reduce_tensor(tensor)


def _reduce_storage(storage):
    if storage.device.type == "xpu":
        return refuse_shared_xpu, (f"An XPU storage ({storage.nbytes()} bytes, {storage.device})",)
    return reductions.reduce_storage(storage)


_new_shared = torch.UntypedStorage._new_shared.__func__


def _new_shared_refusing_xpu(cls, size, *, device="cpu"):
    if torch.device(device).type == "xpu":
        raise RuntimeError(f"Shared memory for an XPU tensor was asked for (a DataLoader worker collating "
                           f"XPU tensors into a batch, or the like). {ADVICE}")
    return _new_shared(cls, size, device=device)


def install():
    """install() puts the refusals in place: the reducers of tensors and storages for
    torch.multiprocessing, and shared-storage creation."""
    for cls in (torch.Tensor, torch.nn.parameter.Parameter):
        ForkingPickler.register(cls, _reduce_tensor)
    ForkingPickler.register(torch.UntypedStorage, _reduce_storage)
    torch.UntypedStorage._new_shared = classmethod(_new_shared_refusing_xpu)
