"""torch.xpu: what PyTorch 1.13 itself asks of a module of that name, and no more.

PyTorch 1.13 has no torch.xpu module, yet torch.autocast(device_type='xpu') reads and
sets the autocast state through one, and torch._utils asks it whether the device is
available. Importing sarvenkit installs this module as torch.xpu (unless one exists).
"""

import warnings

import torch

from . import _C

__all__ = ["is_available", "is_autocast_xpu_enabled", "set_autocast_xpu_enabled", "get_autocast_xpu_dtype",
           "set_autocast_xpu_dtype"]


def is_available():
    """is_available() is False. PyTorch 1.13 asks it only to choose the device whose
    copies nn.DataParallel scatters a batch over, which needs inter-device collectives
    the XPU device lacks; answering False keeps DataParallel running its module as it
    is. sarvenkit.device_count() tells how many XPU devices there are."""
    return False


def is_autocast_xpu_enabled():
    """is_autocast_xpu_enabled() tells whether autocast is on for XPU tensors in this thread."""
    return _C.autocast_enabled()


def set_autocast_xpu_enabled(enabled):
    """set_autocast_xpu_enabled() turns autocast for XPU tensors on or off in this thread."""
    _C.set_autocast_enabled(bool(enabled))


def get_autocast_xpu_dtype():
    """get_autocast_xpu_dtype() is torch.float16, the one type the device's autocast
    computes in: its kernels and matrix products are half, float and double."""
    return torch.float16


def set_autocast_xpu_dtype(dtype):
    """set_autocast_xpu_dtype() accepts torch.float16. For another type it warns and turns
    autocast off, as PyTorch does for a type a device cannot autocast to: torch.autocast
    sets the type right after turning autocast on, so its region then runs without
    autocast."""
    if dtype == torch.float16:
        return
    if is_autocast_xpu_enabled():
        warnings.warn(f"In XPU autocast, but the target dtype {dtype} is not supported: the XPU device "
                      f"autocasts to torch.float16 only. Disabling autocast.")
        set_autocast_xpu_enabled(False)
