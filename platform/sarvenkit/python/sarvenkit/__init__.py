"""sarvenkit: the XPU device for PyTorch.

Importing the package loads the library that registers the XPU device with PyTorch, so
that tensors can live on ``'xpu'``/``'xpu:N'``. The package adds what PyTorch 1.13 has no
module for: device and stream management, synchronisation (which raises the errors of
launches), kernel profiling, checked execution and memory statistics. It also teaches
torch.save and torch.load the XPU devices: storages are saved tagged 'xpu:N' and load
onto that device, or wherever map_location says. It installs a small torch.xpu module
(sarvenkit.torch_xpu), through which torch.autocast(device_type='xpu') works, and makes
torch.multiprocessing refuse XPU tensors with an error that says what to do
(sarvenkit.process_sharing).
"""

import contextlib

import torch
import torch.library
import torch.serialization

from . import _C
from . import process_sharing
from . import torch_xpu

__all__ = [
    "device_count", "current_device", "set_device", "synchronize", "Stream", "current_stream",
    "stream", "profile", "checked", "memory_stats", "empty_cache",
]


# The dispatch keys whose kernels the CPU's entry of an operator runs.
_CPU_KEYS = {"CPU", "CompositeExplicitAutograd", "CompositeExplicitAutogradNonFunctional", "CompositeImplicitAutograd"}


def _note_python_kernel(qualified_name, dispatch_key):
    """Tells the device that Python gave the operator `qualified_name` ("aten::mul.out") a
    kernel for `dispatch_key`; if the CPU runs it, the device runs the operator's calls
    on the calling thread, where Python code may run, never as queued work on one of its
    own threads."""
    if dispatch_key in _CPU_KEYS:
        operator, _, overload = qualified_name.partition(".")
        _C._note_python_kernel(operator, overload)


def _note_python_kernels():
    """Notes the kernels that Python registered before this import (torch.library keeps
    them as "namespace/name/key"), and wraps torch.library.Library.impl to note those
    registered after."""
    for key in list(torch.library._impls):
        namespace, name, dispatch_key = key.split("/")
        _note_python_kernel(f"{namespace}::{name}", dispatch_key)
    register = torch.library.Library.impl

    def impl(self, op_name, fn, dispatch_key=''):
        register(self, op_name, fn, dispatch_key)
        if isinstance(op_name, str):
            name = op_name if "::" in op_name else f"{self.ns}::{op_name}"
        else:
            name = op_name._schema.name + "." + op_name._schema.overload_name
        _note_python_kernel(name, dispatch_key or self.dispatch_key)

    impl.__doc__ = register.__doc__
    torch.library.Library.impl = impl


_note_python_kernels()


def _device_index(device):
    """The index of an XPU device given as None (the current one), an int, a string or a
    torch.device."""
    if device is None:
        return _C.current_device()
    if isinstance(device, int):
        return device
    device = torch.device(device)
    if device.type != "xpu":
        raise ValueError(f"expected an XPU device, got {device}")
    return _C.current_device() if device.index is None else device.index


def device_count():
    """device_count() is the number of XPU devices (SARVENKIT_DEVICE_COUNT, default 1)."""
    return _C.device_count()


def current_device():
    """current_device() is the index of this thread's current XPU device."""
    return _C.current_device()


def set_device(device):
    """set_device() makes `device` this thread's current XPU device."""
    _C.set_device(_device_index(device))


def synchronize(device=None):
    """synchronize() waits for every stream of `device` (of every device when None) and
    raises the first error a launch met there, as RuntimeError. Errors of other streams
    found by the same call are raised by later calls, one per call."""
    _C.synchronize(None if device is None else _device_index(device))


class Stream:
    """An XPU stream: an in-order queue of work on one device.

    Stream(device) takes a stream from the device's pool (handed out round robin, so many
    Stream objects may share one queue)."""

    def __init__(self, device=None):
        self.device_index, self.stream_id = _C.pool_stream(_device_index(device))

    @classmethod
    def _wrap(cls, device_index, stream_id):
        s = cls.__new__(cls)
        s.device_index, s.stream_id = device_index, stream_id
        return s

    @property
    def device(self):
        return torch.device("xpu", self.device_index)

    def query(self):
        """query() is True once all work submitted to the stream has completed."""
        return _C.stream_query(self.device_index, self.stream_id)

    def synchronize(self):
        """synchronize() waits for the work submitted to the stream so far; launch errors
        stay for sarvenkit.synchronize()."""
        _C.stream_synchronize(self.device_index, self.stream_id)

    def wait_stream(self, other):
        """wait_stream() makes work submitted to this stream from now on wait for the work
        submitted to `other` so far."""
        _C.stream_wait_stream(self.device_index, self.stream_id, other.device_index, other.stream_id)

    def __eq__(self, other):
        return (isinstance(other, Stream) and self.device_index == other.device_index
                and self.stream_id == other.stream_id)

    def __hash__(self):
        return hash((self.device_index, self.stream_id))

    def __repr__(self):
        return f"<sarvenkit.Stream device=xpu:{self.device_index} id={self.stream_id}>"


def current_stream(device=None):
    """current_stream() is this thread's current stream of `device` (default stream 0
    until changed)."""
    return Stream._wrap(*_C.current_stream(_device_index(device)))


@contextlib.contextmanager
def stream(s):
    """stream(s) makes `s` the current stream of its device, and its device the current
    device, inside the block; both are restored on leaving. stream(None) does nothing."""
    if s is None:
        yield
        return
    previous_device = _C.current_device()
    _C.set_device(s.device_index)
    previous = _C.exchange_stream(s.device_index, s.stream_id)
    try:
        yield s
    finally:
        _C.exchange_stream(*previous)
        _C.set_device(previous_device)


class profile:
    """profile() records the kernels whose launchers report them while the block runs.

    ``p.records`` lists them in submission order, each with ``label``, ``kernel``,
    ``device``, ``stream``, ``duration_us``, ``global_range``, ``local_range``, ``params``
    ((kind, size, offset) tuples), ``vecra``, ``slm_bytes`` and the launch site (``file``,
    ``function``, ``line``, ``column``). Reading the records waits for their kernels."""

    def __init__(self):
        self._session = _C.ProfileSession()

    def __enter__(self):
        self._session.start()
        return self

    def __exit__(self, *exc):
        self._session.stop()
        return False

    @property
    def records(self):
        return self._session.records()


@contextlib.contextmanager
def checked(enabled=True):
    """checked() runs the launches that this thread submits inside the block under
    checked execution (checked(False): without it): every global and shared-local-memory
    access and every barrier is checked, and a violation becomes the launch's error
    (raised by synchronize()). Other threads' launches follow their own blocks, or
    SARVENKIT_CHECKED when they have none open. Blocks nest; when blocks of one thread
    close out of order (generators), the innermost one still open applies."""
    token = _C.open_checked_block(bool(enabled))
    try:
        yield
    finally:
        _C.close_checked_block(token)


def memory_stats(device=None):
    """memory_stats() is a dict of the allocator's figures for `device`, in bytes:
    ``allocated_bytes`` (held by tensors), ``peak_allocated_bytes``, ``pending_bytes``
    (released by tensors, still awaited by queued work), ``cached_bytes`` (ready for
    reuse), ``reserved_bytes`` (taken from the system: the three before) and the count
    ``system_allocations``."""
    return _C.memory_stats(_device_index(device))


def empty_cache():
    """empty_cache() returns the allocator's cached blocks to the system. Blocks that
    queued work may still use stay until it has run."""
    _C.empty_cache()


def _location_tag(storage):
    """The location torch.save records for a storage of an XPU device."""
    if storage.device.type == "xpu":
        return f"xpu:{storage.device.index}"
    return None


def _restore_location(storage, location):
    """torch.load's placing of a (CPU) storage saved with, or mapped to, an XPU location:
    a copy on that device."""
    if not location.startswith("xpu"):
        return None
    index = _device_index(location)
    if not 0 <= index < device_count():
        raise RuntimeError(f"Attempting to deserialize a storage on XPU device {index}, but this process has "
                           f"{device_count()} XPU device(s); set SARVENKIT_DEVICE_COUNT, or use torch.load with "
                           f"map_location to place the storages elsewhere")
    return torch.UntypedStorage(storage.nbytes(), device=torch.device("xpu", index)).copy_(storage)


torch.serialization.register_package(30, _location_tag, _restore_location)

process_sharing.install()

if not hasattr(torch, "xpu"):
    torch.xpu = torch_xpu
