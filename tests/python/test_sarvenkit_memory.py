"""The XPU allocator: stream-ordered release, caching, statistics and the registry of live
allocations that checked execution reads."""

import pytest
import torch

import sarvenkit
from sarvenkit import _C

N = 4 * _C._SCALE_FLOATS_PER_GROUP
BLOCK = N * 4


def nbytes(t):
    return t.numel() * t.element_size()


def idle():
    sarvenkit.synchronize()
    return sarvenkit.memory_stats()


def emptied():
    """The statistics once the queues are idle and the cache is empty: what a loop reserves
    after this comes from the system."""
    sarvenkit.synchronize()
    sarvenkit.empty_cache()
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
            with sarvenkit.stream(writer):  # another stream takes fresh blocks and writes them at once
                fresh = [torch.empty(N, device="xpu") for _ in range(4)]
                reused = freed in [f.data_ptr() for f in fresh]
                for f in fresh:
                    _C._launch_scale(junk, f, 1.0, "junk")
            writer.synchronize()
            assert _C._is_registered(freed)
            assert sarvenkit.memory_stats()["pending_bytes"] >= BLOCK
        finally:
            gate.release()
        sarvenkit.synchronize()  # no checked fault: x stayed a live allocation
    assert not reused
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


# --- reuse on the releasing stream ------------------------------------------------------

MB = 1 << 20
GROUP = _C._SCALE_FLOATS_PER_GROUP


def held(stream):
    """A gate that keeps `stream` from running what is submitted after it."""
    return _C._hold_stream(stream.device_index, stream.stream_id)


def pool_stream():
    s = sarvenkit.Stream()
    while s == sarvenkit.current_stream():
        s = sarvenkit.Stream()
    return s


# Assertions wait until the gates are open: a failing one shows the tensors, which waits
# for their queues.
# (case, stream whose queued launch reads the block, stream current at its release, stream
# of the next request, whether that request gets the block before the launch has run)
REUSE = [
    ("used and released on the default stream", "default", "default", "default", True),
    ("used and released on a pool stream, asked for there", "pool", "pool", "pool", True),
    ("used on a pool stream, released on the default stream", "pool", "default", "default", False),
    ("used and released on a pool stream, asked for on the default stream", "pool", "pool", "default", False),
    ("used on the default stream, released on a pool stream", "default", "pool", "pool", False),
    ("used on the default stream, released there, asked for on a pool stream", "default", "default", "pool", False),
]


@pytest.mark.parametrize("use, release, ask, at_once", [c[1:] for c in REUSE], ids=[c[0] for c in REUSE])
def test_a_released_block_serves_its_own_stream_at_once_and_others_after_the_queues(use, release, ask, at_once):
    streams = {"default": sarvenkit.current_stream(), "pool": pool_stream()}
    x = torch.arange(N, dtype=torch.float32).to("xpu")
    y = torch.zeros(N, device="xpu")
    junk = torch.full((N,), -5.0, device="xpu")
    idle()
    with sarvenkit.checked():
        gate = held(streams[use])
        try:
            with sarvenkit.stream(streams[use]):
                _C._launch_scale(x, y, 2.0, "queued")
            freed = x.data_ptr()
            with sarvenkit.stream(streams[release]):
                del x
            with sarvenkit.stream(streams[ask]):
                fresh = torch.empty(N, device="xpu")
                reused = fresh.data_ptr() == freed
                _C._launch_scale(junk, fresh, 1.0, "overwrite")  # after "queued" on its own stream only
        finally:
            gate.release()
        sarvenkit.synchronize()  # no checked fault either
    assert reused == at_once
    torch.testing.assert_close(y.cpu(), 2.0 * torch.arange(N, dtype=torch.float32))
    torch.testing.assert_close(fresh.cpu(), torch.full((N,), -5.0))


def test_a_block_read_by_a_copy_to_another_device_is_rewritten_only_after_the_copy():
    if sarvenkit.device_count() < 2:
        pytest.skip("needs SARVENKIT_DEVICE_COUNT=2")
    x = torch.arange(N, dtype=torch.float32).to("xpu:0")
    junk = torch.full((N,), -5.0, device="xpu:0")
    idle()
    sarvenkit.synchronize(1)
    gate = held(sarvenkit.current_stream(1))
    try:
        copied = x.to("xpu:1")  # queued behind the gate on xpu:1
        freed = x.data_ptr()
        del x
        fresh = torch.empty(N, device="xpu:0")
        reused = fresh.data_ptr() == freed
        _C._launch_scale(junk, fresh, 1.0, "overwrite")
    finally:
        gate.release()
    sarvenkit.synchronize()
    assert reused  # xpu:0's stream waits for the copy before anything after it
    torch.testing.assert_close(copied.cpu(), torch.arange(N, dtype=torch.float32))
    torch.testing.assert_close(fresh.cpu(), torch.full((N,), -5.0))


def test_a_block_reused_on_its_stream_keeps_its_old_bounds_for_launches_queued_before_its_release():
    # 16 and 15 groups of floats fall into one size class.
    x = torch.arange(16 * GROUP, dtype=torch.float32).to("xpu")
    y = torch.zeros(16 * GROUP, device="xpu")
    idle()
    with sarvenkit.checked():
        gate = held(sarvenkit.current_stream())
        try:
            _C._launch_scale(x, y, 2.0, "reads all 16 groups of x")
            freed = x.data_ptr()
            del x
            smaller = torch.empty(15 * GROUP, device="xpu")
            out = torch.empty(15 * GROUP, device="xpu")
            reused = smaller.data_ptr() == freed
            # Past the end of the new allocation, though inside the old one.
            _C._launch_scale(smaller, out, 1.0, "reads a 16th group", count=16 * GROUP)
        finally:
            gate.release()
        with pytest.raises(RuntimeError, match=r"lies outside every live allocation.*work-group \(15, 0\)"):
            sarvenkit.synchronize()
        sarvenkit.synchronize()
    assert reused
    # The launch queued before the release read the old allocation in full.
    torch.testing.assert_close(y.cpu(), 2.0 * torch.arange(16 * GROUP, dtype=torch.float32))


# --- memory follows the live tensors, however far the host runs ahead ------------------------------

def test_clones_of_a_64_mb_tensor_one_alive_at_a_time_take_two_blocks():
    src = torch.ones(16 * MB, device="xpu")  # 64 MB
    before = emptied()
    for _ in range(40):  # no synchronisation: the host runs ahead of the copies
        c = src.clone()
    during = sarvenkit.memory_stats()
    del c
    assert during["reserved_bytes"] - before["reserved_bytes"] <= 2 * nbytes(src)
    sarvenkit.synchronize()


def test_float_sdp_forward_on_a_strided_cache_view_reserves_its_dense_copies_about_once():
    import tarsio
    cache = torch.rand(1, 32, 4096, 128).to("xpu")  # 64 MB; the first 2048 rows are a strided view
    k = v = cache[:, :, :2048]
    q = torch.rand(1, 32, 1, 128).to("xpu")
    copies = 2 * k.numel() * k.element_size()  # 64 MB of dense copies per call
    before = emptied()
    for _ in range(40):
        out = tarsio.sdp_forward(q, k, v)
    during = sarvenkit.memory_stats()
    assert during["reserved_bytes"] - before["reserved_bytes"] <= 3 * copies
    sarvenkit.synchronize()
    assert torch.isfinite(out.cpu()).all()


def reference_sdp(q, k, v):
    scores = q.double() @ k.double().transpose(-1, -2) / 128 ** 0.5
    return (torch.softmax(scores, dim=-1) @ v.double()).reshape(q.shape[0], -1).float()


STEPS = 12
STEP_FLOATS = 64 * GROUP


def clone_then_scale(i, inputs):
    """A clone as the temporary; the kept result is a launch's output of part of it."""
    t = inputs["src"][i].clone()
    out = torch.empty(N, device="xpu")
    _C._launch_scale(t[:N], out, 2.0, "scale")
    return out, nbytes(t)


def scale_then_clone(i, inputs):
    """A launch writes the temporary; the kept result is a clone of part of it."""
    t = torch.empty(STEP_FLOATS, device="xpu")
    _C._launch_scale(inputs["src"][i], t, 3.0, "scale")
    return t[:N].clone(), nbytes(t)


def sdp_on_a_strided_view(i, inputs):
    """Float sdp_forward makes dense copies of its strided key and value windows."""
    import tarsio
    k = inputs["k_cache"][:, :, i:i + 256]
    v = inputs["v_cache"][:, :, i:i + 256]
    return tarsio.sdp_forward(inputs["q"][i], k, v), 2 * k.numel() * k.element_size()


def expected(step, i, inputs):
    if step is clone_then_scale:
        return 2.0 * inputs["src_cpu"][i][:N]
    if step is scale_then_clone:
        return 3.0 * inputs["src_cpu"][i][:N]
    k = inputs["k_cpu"][:, :, i:i + 256]
    v = inputs["v_cpu"][:, :, i:i + 256]
    return reference_sdp(inputs["q_cpu"][i], k, v)


@pytest.mark.parametrize("checks", [False, True], ids=["unchecked", "checked"])
@pytest.mark.parametrize("step", [clone_then_scale, scale_then_clone, sdp_on_a_strided_view],
                         ids=lambda f: f.__name__)
def test_a_loop_ahead_of_a_held_device_reuses_its_temporaries_and_each_step_sees_its_own_data(step, checks):
    g = torch.Generator().manual_seed(7)
    src_cpu = [torch.rand(STEP_FLOATS, generator=g) + i for i in range(STEPS)]
    q_cpu = [torch.rand(1, 8, 1, 128, generator=g) for _ in range(STEPS)]
    k_cpu = torch.rand(1, 8, 512, 128, generator=g)
    v_cpu = torch.rand(1, 8, 512, 128, generator=g)
    inputs = dict(src_cpu=src_cpu, q_cpu=q_cpu, k_cpu=k_cpu, v_cpu=v_cpu, src=[s.to("xpu") for s in src_cpu],
                  q=[q.to("xpu") for q in q_cpu], k_cache=k_cpu.to("xpu"), v_cache=v_cpu.to("xpu"))
    before = emptied()
    results = []
    with sarvenkit.checked(checks):
        gate = held(sarvenkit.current_stream())
        try:
            for i in range(STEPS):  # every step queued behind the gate
                out, temporary = step(i, inputs)
                results.append(out)
            during = sarvenkit.memory_stats()
        finally:
            gate.release()
        sarvenkit.synchronize()
    kept = sum(nbytes(r) for r in results)
    assert during["reserved_bytes"] - before["reserved_bytes"] <= kept + 3 * temporary
    for i, r in enumerate(results):
        torch.testing.assert_close(r.cpu(), expected(step, i, inputs), atol=2e-6, rtol=2e-5)
