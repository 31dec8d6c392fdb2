"""The XPU allocator: stream-ordered release, caching, statistics and the registry of live
allocations that checked execution reads."""

import pytest
import torch

import sarvenkit
from sarvenkit import _C

N = 4 * _C._SCALE_FLOATS_PER_GROUP
BLOCK = N * 4


def idle():
    sarvenkit.synchronize()
    return sarvenkit.memory_stats()


@pytest.mark.parametrize("held", ["default stream", "pool stream"])
def test_memory_freed_under_a_queued_launch_is_not_reused_until_the_queue_passes(held):
    x = torch.full((N,), 1.0, device="xpu")
    y = torch.zeros(N, device="xpu")
    junk = torch.full((N,), -5.0, device="xpu")
    launch_stream = sarvenkit.current_stream() if held == "default stream" else sarvenkit.Stream()
    writer = sarvenkit.Stream()
    while writer == launch_stream:
        writer = sarvenkit.Stream()
    idle()

    with sarvenkit.checked():
        gate = _C._hold_stream(launch_stream.device_index, launch_stream.stream_id)
        try:
            with sarvenkit.stream(launch_stream):
                _C._launch_scale(x, y, 2.0, "queued")
            freed = x.data_ptr()
            del x  # the queued launch still reads it
            fresh = [torch.empty(N, device="xpu") for _ in range(4)]
            assert freed not in [f.data_ptr() for f in fresh]
            with sarvenkit.stream(writer):  # another stream writes the fresh blocks at once
                for f in fresh:
                    _C._launch_scale(junk, f, 1.0, "junk")
            writer.synchronize()
            assert _C._is_registered(freed)
            assert sarvenkit.memory_stats()["pending_bytes"] >= BLOCK
        finally:
            gate.release()
        sarvenkit.synchronize()  # no checked fault: x stayed a live allocation
    torch.testing.assert_close(y.cpu(), torch.full((N,), 2.0))
    assert not _C._is_registered(freed)
    assert sarvenkit.memory_stats()["pending_bytes"] == 0


def test_a_released_block_is_reused_for_a_request_of_its_size():
    idle()
    t = torch.empty(1000, device="xpu")
    address = t.data_ptr()
    del t
    again = torch.empty(990, device="xpu")  # same size class
    assert again.data_ptr() == address


def test_live_blocks_are_registered_for_checked_execution():
    t = torch.empty(N, device="xpu")
    address = t.data_ptr()
    assert _C._is_registered(address)
    idle()
    del t
    assert not _C._is_registered(address)


@pytest.mark.parametrize("numel", [1, 17, 1000, 70_000])
def test_statistics_follow_allocations(numel):
    before = idle()
    t = torch.empty(numel, device="xpu")
    during = sarvenkit.memory_stats()
    grown = during["allocated_bytes"] - before["allocated_bytes"]
    assert 4 * numel <= grown <= 4 * numel * 1.25 + 64
    assert t.data_ptr() % 64 == 0
    assert during["peak_allocated_bytes"] >= during["allocated_bytes"]
    assert during["reserved_bytes"] == (during["allocated_bytes"] + during["pending_bytes"]
                                        + during["cached_bytes"])
    del t
    after = sarvenkit.memory_stats()
    assert after["allocated_bytes"] == before["allocated_bytes"]
    assert after["cached_bytes"] == during["cached_bytes"] + grown


def test_empty_cache_returns_cached_blocks_and_keeps_live_ones():
    keep = torch.ones(N, device="xpu")
    [torch.empty(N * k, device="xpu") for k in range(1, 5)]
    idle()
    assert sarvenkit.memory_stats()["cached_bytes"] > 0
    sarvenkit.empty_cache()
    stats = sarvenkit.memory_stats()
    assert stats["cached_bytes"] == 0
    assert stats["reserved_bytes"] == stats["allocated_bytes"] > 0
    torch.testing.assert_close(keep.cpu(), torch.ones(N))


def test_devices_keep_separate_pools():
    if sarvenkit.device_count() < 2:
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    before = [idle()["allocated_bytes"], sarvenkit.memory_stats(1)["allocated_bytes"]]
    t = torch.empty(N, device="xpu:1")
    assert sarvenkit.memory_stats(0)["allocated_bytes"] == before[0]
    assert sarvenkit.memory_stats("xpu:1")["allocated_bytes"] == before[1] + BLOCK
    del t


def test_zero_sized_tensors_take_no_memory():
    before = idle()["allocated_bytes"]
    t = torch.empty(0, 5, device="xpu")
    assert t.shape == (0, 5) and sarvenkit.memory_stats()["allocated_bytes"] == before
    assert t.cpu().shape == (0, 5)


def test_an_impossible_allocation_is_refused_clearly():
    with pytest.raises(RuntimeError, match="XPU out of memory"):
        torch.empty(2**50, dtype=torch.uint8, device="xpu")
