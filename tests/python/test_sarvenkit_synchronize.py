"""sarvenkit.synchronize() and checked execution: launch errors are raised where the host
synchronises, each exactly once, and never lost."""

import pytest
import torch

import sarvenkit
from sarvenkit import _C

N = _C._SCALE_FLOATS_PER_GROUP


def faulty_launch(device="xpu", label="faulty"):
    """A launch that reads and writes past its tensors: under checks, an error."""
    x = torch.ones(N, device=device)
    y = torch.zeros(N, device=device)
    _C._launch_scale(x, y, 1.0, label, count=2 * N)
    return x, y


def test_checked_context_turns_checks_on_and_restores():
    before = _C.checked_enabled()
    with sarvenkit.checked():
        assert _C.checked_enabled()
        with sarvenkit.checked(False):
            assert not _C.checked_enabled()
        assert _C.checked_enabled()
    assert _C.checked_enabled() == before


@pytest.mark.parametrize("sync_arg", [None, 0, "xpu:0", torch.device("xpu", 0)])
def test_synchronize_raises_a_checked_fault_once(sync_arg):
    with sarvenkit.checked():
        x, y = faulty_launch()
    with pytest.raises(RuntimeError, match=r"checked execution: global read .* outside every live allocation"):
        sarvenkit.synchronize(sync_arg)
    sarvenkit.synchronize(sync_arg)  # raised once, then gone


def test_errors_of_several_streams_are_raised_one_per_call():
    s = sarvenkit.Stream()
    with sarvenkit.checked():
        faulty_launch(label="on default")
        with sarvenkit.stream(s):
            faulty_launch(label="on pool")
    messages = []
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            sarvenkit.synchronize()
        messages.append(str(info.value))
    sarvenkit.synchronize()
    assert all("sarvenkit_test_scale" in m for m in messages)


def test_a_fault_on_one_device_does_not_hide_another_devices_wait():
    if sarvenkit.device_count() < 2:
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    with sarvenkit.checked():
        faulty_launch("xpu:1")
    sarvenkit.synchronize(0)  # device 0 is clean
    with pytest.raises(RuntimeError, match="checked execution"):
        sarvenkit.synchronize(1)


def test_reading_results_does_not_swallow_launch_errors():
    with sarvenkit.checked():
        x, y = faulty_launch()
    y.cpu()  # waits for the queue, raises nothing of other commands
    with pytest.raises(RuntimeError, match="checked execution"):
        sarvenkit.synchronize()


@pytest.mark.parametrize(
    "bad, error, message",
    [(-1, RuntimeError, "index -1 is out of range"), (sarvenkit.device_count(), RuntimeError, "out of range"),
     (300, RuntimeError, "index 300 is out of range"), ("xpu:9", RuntimeError, "index 9 is out of range"),
     ("cpu", ValueError, "expected an XPU device")],
)
@pytest.mark.parametrize("call", [sarvenkit.synchronize, sarvenkit.current_stream, sarvenkit.Stream,
                                  sarvenkit.set_device, sarvenkit.memory_stats])
def test_bad_devices_are_refused(call, bad, error, message):
    with pytest.raises(error, match=message):
        call(bad)
    assert sarvenkit.current_device() == 0


def test_errors_of_every_device_survive_a_synchronize_of_all():
    if sarvenkit.device_count() < 2:
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    with sarvenkit.checked():
        faulty_launch("xpu:0", label="zero")
        faulty_launch("xpu:1", label="one")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="checked execution"):
            sarvenkit.synchronize()
    sarvenkit.synchronize()
