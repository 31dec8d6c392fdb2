"""Streams: the current stream per device, stream contexts, in-order queues, work on two
streams of one device, and ordering between streams through the guard's events."""

import threading

import pytest
import torch

import sarvenkit
from sarvenkit import _C

N = 16 * _C._SCALE_FLOATS_PER_GROUP


def reference_scale(x, factor):
    return (x.double() * factor).float()


def other_stream(than, device=None):
    s = sarvenkit.Stream(device)
    while s == than:
        s = sarvenkit.Stream(device)
    return s


def held(stream):
    """A gate that keeps `stream` from running what is submitted after it."""
    return _C._hold_stream(stream.device_index, stream.stream_id)


@pytest.mark.parametrize("device", [None, 0, "xpu:0", torch.device("xpu:0")])
def test_default_stream_is_current_until_changed(device):
    s = sarvenkit.current_stream(device)
    assert (s.device_index, s.stream_id) == (0, 0)
    assert s.device == torch.device("xpu:0")


def test_pool_streams_are_distinct_from_the_default_stream():
    streams = [sarvenkit.Stream() for _ in range(40)]
    assert all(1 <= s.stream_id <= 32 for s in streams)
    assert len({s.stream_id for s in streams}) == 32


def test_stream_context_sets_and_restores_stream_and_device():
    if sarvenkit.device_count() < 2:
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    s1 = sarvenkit.Stream("xpu:1")
    with pytest.raises(ZeroDivisionError):
        with sarvenkit.stream(s1):
            assert sarvenkit.current_stream(1) == s1 and sarvenkit.current_device() == 1
            assert sarvenkit.current_stream(0).stream_id == 0
            assert torch.empty(1, device="xpu").device == torch.device("xpu:1")
            s1b = other_stream(s1, 1)
            with sarvenkit.stream(s1b):
                assert sarvenkit.current_stream(1) == s1b
            assert sarvenkit.current_stream(1) == s1
            1 / 0
    assert sarvenkit.current_stream(1).stream_id == 0 and sarvenkit.current_device() == 0


def test_current_stream_is_per_thread():
    s = sarvenkit.Stream()
    seen = []
    with sarvenkit.stream(s):
        t = threading.Thread(target=lambda: seen.append(sarvenkit.current_stream().stream_id))
        t.start()
        t.join()
    assert seen == [0]


def test_a_stream_runs_its_work_in_submission_order():
    x = torch.arange(N, dtype=torch.float32).to("xpu")
    a, b, c = (torch.empty_like(x) for _ in range(3))
    s = sarvenkit.Stream()
    with sarvenkit.stream(s):
        _C._launch_scale(x, a, 2.0, "a")
        _C._launch_scale(a, b, 3.0, "b")  # reads what the launch before wrote
        c.copy_(b)  # copies between XPU tensors are queue actions too
        _C._launch_scale(c, a, 0.5, "c")
    s.synchronize()
    torch.testing.assert_close(a.cpu(), reference_scale(x.cpu(), 3.0))


def test_work_on_two_streams_of_one_device():
    x = torch.arange(N, dtype=torch.float32).to("xpu")
    y1, y2 = torch.empty_like(x), torch.empty_like(x)
    s1 = sarvenkit.Stream()
    s2 = other_stream(s1)
    for _ in range(3):
        with sarvenkit.stream(s1):
            _C._launch_scale(x, y1, 2.0, "s1")
        with sarvenkit.stream(s2):
            _C._launch_scale(x, y2, -1.0, "s2")
    sarvenkit.synchronize()
    assert s1.query() and s2.query()
    torch.testing.assert_close(y1.cpu(), reference_scale(x.cpu(), 2.0))
    torch.testing.assert_close(y2.cpu(), reference_scale(x.cpu(), -1.0))


def test_a_held_stream_does_not_hold_another():
    x = torch.ones(N, device="xpu")
    y = torch.zeros(N, device="xpu")
    s1 = sarvenkit.Stream()
    s2 = other_stream(s1)
    gate = held(s1)
    try:
        assert not s1.query()
        with sarvenkit.stream(s2):
            _C._launch_scale(x, y, 4.0, "free")
        s2.synchronize()
        assert s2.query() and not s1.query()
    finally:
        gate.release()
    s1.synchronize()
    assert s1.query()
    torch.testing.assert_close(y.cpu(), torch.full((N,), 4.0))


@pytest.mark.parametrize("devices", [(0, 0), (0, 1), (1, 0)], ids=["same device", "0 waits for 1", "1 waits for 0"])
def test_wait_stream_orders_a_consumer_after_a_producer(devices):
    if max(devices) >= sarvenkit.device_count():
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    producer = sarvenkit.Stream(devices[1])
    consumer = other_stream(producer, devices[0])
    x = torch.arange(N, dtype=torch.float32).to(producer.device)
    mid = torch.zeros(N, device=producer.device)
    mid_on_consumer = mid if devices[0] == devices[1] else None
    out = torch.zeros(N, device=consumer.device)
    sarvenkit.synchronize()
    gate = held(producer)
    try:
        with sarvenkit.stream(producer):
            _C._launch_scale(x, mid, 2.0, "produce")
        consumer.wait_stream(producer)
        with sarvenkit.stream(consumer):
            if mid_on_consumer is None:
                mid_on_consumer = torch.empty(N, device=consumer.device)
                mid_on_consumer.copy_(mid)  # cross-device copies wait for the source's stream
            _C._launch_scale(mid_on_consumer, out, 3.0, "consume")
        assert not consumer.query()  # it waits for the held producer
    finally:
        gate.release()
    sarvenkit.synchronize()
    torch.testing.assert_close(out.cpu(), reference_scale(x.cpu(), 6.0))


@pytest.mark.parametrize("device, stream_id", [(0, 33), (0, -1), (64, 0)])
def test_streams_that_do_not_exist_are_refused(device, stream_id):
    with pytest.raises(RuntimeError, match="stream id|out of range"):
        _C.exchange_stream(device, stream_id)
