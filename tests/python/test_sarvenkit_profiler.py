"""The profiler's records of kernels submitted the way kernel launchers do: the queue of
the device's current stream from xpu::get_queue_from_stream, then xpu::profiler_record."""

import time

import pytest
import torch

import sarvenkit
from isolated import run_isolated
from sarvenkit import _C

POINTER, STD_LAYOUT = 3, 1
N = 4 * _C._SCALE_FLOATS_PER_GROUP


def reference_scale(x, factor):
    return (x.double() * factor).float()


def launch(device, factor=2.0, label="ovrin_kernel"):
    x = torch.arange(N, dtype=torch.float32).to(device)
    y = torch.empty_like(x)
    line = _C._launch_scale(x, y, factor, label)
    return x, y, line


@pytest.mark.parametrize("device", ["xpu:0", "xpu:1"])
def test_record_describes_the_kernel_and_its_launch(device):
    if torch.device(device).index >= sarvenkit.device_count():
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    index = torch.device(device).index
    with sarvenkit.profile() as p:
        x, y, line = launch(device, label="ovrin_kernel")
    torch.testing.assert_close(y.cpu(), reference_scale(x.cpu(), 2.0))
    (r,) = p.records
    assert r.label == "ovrin_kernel"
    assert r.kernel == "sarvenkit_test_scale"
    assert r.device == index
    assert r.stream == sarvenkit.current_stream(device).stream_id == 0
    assert r.global_range == (N // 16, 1) and r.local_range == (_C._SCALE_FLOATS_PER_GROUP // 16, 1)
    assert r.params == [(POINTER, 8, 0), (POINTER, 8, 8), (STD_LAYOUT, 4, 16)]
    assert r.vecra is True and r.slm_bytes == _C._SCALE_SLM_BYTES
    assert r.file.endswith("python_module.cpp") and r.function == "launch_scale" and r.line == line
    assert r.duration_us >= 0 and r.end_ns >= r.start_ns > 0


def test_records_follow_the_current_stream_and_keep_submission_order():
    s = sarvenkit.Stream()
    with sarvenkit.profile() as p:
        launch("xpu", label="first")
        with sarvenkit.stream(s):
            launch("xpu", label="second")
        launch("xpu", label="third")
    assert [(r.label, r.stream) for r in p.records] == [("first", 0), ("second", s.stream_id), ("third", 0)]


def test_records_are_readable_while_the_session_runs_and_nothing_is_kept_outside_it():
    launch("xpu", label="before")
    with sarvenkit.profile() as p:
        launch("xpu", label="inside")
        assert [r.label for r in p.records] == ["inside"]  # waits for the kernel
        launch("xpu", label="inside too")
    launch("xpu", label="after")
    sarvenkit.synchronize()
    assert [r.label for r in p.records] == ["inside", "inside too"]


def test_nested_sessions_both_see_inner_records():
    with sarvenkit.profile() as outer:
        launch("xpu", label="a")
        with sarvenkit.profile() as inner:
            launch("xpu", label="b")
    assert [r.label for r in outer.records] == ["a", "b"]
    assert [r.label for r in inner.records] == ["b"]


def test_record_times_are_those_of_the_kernel():
    held = sarvenkit.Stream()
    x = torch.ones(N, device="xpu")
    y = torch.empty_like(x)
    with sarvenkit.profile() as p, sarvenkit.stream(held):
        gate = _C._hold_stream(held.device_index, held.stream_id)
        before_start = time.monotonic_ns()
        _C._launch_scale(x, y, 3.0, "held")
        time.sleep(0.05)  # the kernel cannot start while its stream is held
        gate.release()
    (r,) = p.records
    assert r.start_ns >= before_start + 50_000_000
    assert r.duration_us < 50_000
    torch.testing.assert_close(y.cpu(), torch.full((N,), 3.0))


# While one thread waits in the session for a held kernel (reading its records, or ending
# it), another launches kernels that record into the session and asks whether it is
# active: it must not block on the waiting one, which holds no lock of the session while
# it waits (the launcher would block holding the interpreter lock). The kernels recorded
# meanwhile are kept, once each and in order. In a child process: a block is a deadlock,
# since the launching thread opens the gate only afterwards.
WAITER_IN_THE_SESSION = """
import threading, time
import torch, sarvenkit
from sarvenkit import _C

N = 4 * _C._SCALE_FLOATS_PER_GROUP
x = torch.arange(N, dtype=torch.float32).to("xpu")
y = torch.empty_like(x)
held = sarvenkit.Stream()
while held == sarvenkit.current_stream():
    held = sarvenkit.Stream()
p = sarvenkit.profile()
p.__enter__()
gate = _C._hold_stream(held.device_index, held.stream_id)
with sarvenkit.stream(held):
    _C._launch_scale(x, y, 2.0, "held")
inside = threading.Event()
seen = []

def wait_in_the_session():
    inside.set()
    if CALL == "records":
        seen.extend(r.label for r in p.records)
    else:
        p.__exit__(None, None, None)

waiter = threading.Thread(target=wait_in_the_session)
waiter.start()
inside.wait()
time.sleep(0.2)  # the waiter is waiting for the held kernel by now
outs, active = [], []
try:
    for i in range(10):
        outs.append(torch.empty_like(x))
        _C._launch_scale(x, outs[-1], 3.0, f"meanwhile {i}")
        active.append(p._session.active)
finally:
    gate.release()
waiter.join()
sarvenkit.synchronize()
recorded = [r.label for r in p.records]
if CALL == "records":
    p.__exit__(None, None, None)
print(repr((seen, active, recorded)))
"""


@pytest.mark.parametrize("call, still_active", [("records", True), ("stop", False)])
def test_a_thread_waiting_in_the_session_does_not_block_launches_recording_into_it(call, still_active):
    child = run_isolated(f"CALL = {call!r}\n" + WAITER_IN_THE_SESSION, timeout=60)
    assert child.returncode == 0, child.stderr
    seen, active, recorded = eval(child.stdout.strip().splitlines()[-1])
    assert active == [still_active] * 10
    meanwhile = [f"meanwhile {i}" for i in range(10)]
    assert recorded == ["held"] + (meanwhile if still_active else [])
    if call == "records":
        assert seen[:1] == ["held"] and seen == recorded[:len(seen)]
