"""Copies on the device: a small copy or conversion runs on the thread that submits it to
an idle stream, or on the one that waits and completed the work before it, a small upload
behind queued work returns without waiting for it, and any copy keeps its place in its
stream's order, between kernels, on any thread, under checked execution; an error inside
one is raised by sarvenkit.synchronize() as any other; conversions give the CPU's bits."""

import os
import struct
import threading

import pytest
import torch

import sarvenkit
from sarvenkit import _C

from isolated import run_isolated

N = 16 * _C._SCALE_FLOATS_PER_GROUP


def other_stream(than):
    s = sarvenkit.Stream()
    while s == than:
        s = sarvenkit.Stream()
    return s


def held(stream):
    """A gate that keeps `stream` from running what is submitted after it."""
    return _C._hold_stream(stream.device_index, stream.stream_id)


def reference_scale(x, factor):
    return (x.double() * factor).float()


def copy_through_a_strided_view(a, out):
    out.copy_(torch.empty(2 * a.numel(), device=a.device)[::2].copy_(a))


def copy_into_strided_views(a, out):
    out[::2].copy_(a[::2])
    out[1::2].copy_(a[1::2])


# Each copies the float XPU tensor `a` into `out`, a float XPU tensor filled beforehand,
# through one kind of copy (a fallback operator would wait for every stream of the
# device, so none of them calls one: they may run while a stream is held).
COPIES = {
    "plain": lambda a, out: out.copy_(a),
    "through half": lambda a, out: out.copy_(a.to(torch.half)),
    "through a strided view": copy_through_a_strided_view,
    "into strided views": copy_into_strided_views,
}


def values():
    """Small whole numbers, exact in half precision."""
    return (torch.arange(N, dtype=torch.float32) % 64).to("xpu")


@pytest.mark.parametrize("copy", list(COPIES), ids=list(COPIES))
def test_a_copy_keeps_its_place_between_the_kernels_of_its_stream(copy):
    x = values()
    a, b, c = torch.zeros(N, device="xpu"), torch.zeros(N, device="xpu"), torch.zeros(N, device="xpu")
    s = sarvenkit.Stream()
    sarvenkit.synchronize()
    gate = held(s)
    try:
        with sarvenkit.stream(s):
            _C._launch_scale(x, a, 2.0, "before")
            COPIES[copy](a, b)
            _C._launch_scale(b, c, 3.0, "after")
        assert not s.query()
        with sarvenkit.stream(other_stream(s)):  # looks at the memory while s is held
            assert torch.equal(b.cpu(), torch.zeros(N)), "the copy ran before the gate"
    finally:
        gate.release()
    sarvenkit.synchronize()
    torch.testing.assert_close(b.cpu(), reference_scale(x.cpu(), 2.0))
    torch.testing.assert_close(c.cpu(), reference_scale(x.cpu(), 6.0))


def test_a_copy_on_an_idle_stream_does_not_wait_for_a_held_one():
    x = values()
    out = torch.zeros(N, device="xpu")
    s = sarvenkit.Stream()
    free = other_stream(s)
    sarvenkit.synchronize()
    gate = held(s)
    try:
        with sarvenkit.stream(free):
            COPIES["through half"](x, out)
            assert torch.equal(out.cpu(), x.cpu())
        assert not s.query()
    finally:
        gate.release()
    sarvenkit.synchronize()


def run_on_threads(work, count=6):
    """Runs work(index) on `count` threads at once, then synchronizes; returns what the
    threads raised."""
    errors = []

    def guarded(index):
        try:
            work(index)
        except Exception as e:  # noqa: BLE001  (reported by the caller)
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sarvenkit.synchronize()
    return errors


def rounds_on_threads(rounds, step):
    """Runs step(index, r, y) for r = 0 .. rounds - 1 on threads, each with its own XPU
    tensor y, every other thread on a stream of its own, and gives each thread's y."""
    results = {}

    def work(index):
        stream = sarvenkit.Stream() if index % 2 else sarvenkit.current_stream()
        with sarvenkit.stream(stream):
            y = torch.empty(N, device="xpu")
            for r in range(rounds):
                step(index, r, y)
            results[index] = y.cpu()

    assert not run_on_threads(work)
    return results


def test_threads_copying_between_kernels_keep_their_own_order():
    x = values()

    def step(index, r, y):
        _C._launch_scale(x, y, float(index + 1), f"thread {index}")
        copied = torch.empty(N, device="xpu")
        COPIES[list(COPIES)[r % len(COPIES)]](y, copied)
        back = copied.to(torch.half).cpu().to("xpu")  # through the host and back
        _C._launch_scale(back.float(), y, 0.5, f"thread {index}")

    results = rounds_on_threads(30, step)
    for index, y in results.items():
        torch.testing.assert_close(y, reference_scale(x.cpu(), (index + 1) * 0.5))


def test_checked_launches_see_what_copies_wrote_before_them():
    x = values()
    with sarvenkit.checked():
        for copy in COPIES.values():
            fresh = torch.zeros(N, device="xpu")
            out = torch.empty(N, device="xpu")
            copy(x, fresh)
            _C._launch_scale(fresh, out, 2.0, "reads the copy")
            sarvenkit.synchronize()  # no fault
            torch.testing.assert_close(out.cpu(), reference_scale(x.cpu(), 2.0))
        # A faulty launch among copies is raised once; the copies around it still run.
        y, z = torch.ones(N // 16, device="xpu"), torch.zeros(N // 16, device="xpu")
        _C._launch_scale(y, z, 1.0, "faulty", count=N // 8)
        after = torch.zeros(N, device="xpu")
        COPIES["through half"](x, after)
        with pytest.raises(RuntimeError, match=r"checked execution: global read .* outside every live allocation"):
            sarvenkit.synchronize()
        sarvenkit.synchronize()
        torch.testing.assert_close(after.cpu(), x.cpu())


@pytest.mark.parametrize("stream_held", [False, True], ids=["idle stream", "held stream"])
def test_an_error_inside_a_copy_is_raised_by_synchronize_once(stream_held):
    source = torch.arange(4.0, device="xpu")
    overlapping = torch.empty(1, dtype=torch.half, device="xpu").expand(4)
    after = torch.zeros(4, device="xpu")
    s = sarvenkit.Stream()
    sarvenkit.synchronize()
    gate = held(s) if stream_held else None
    try:
        with sarvenkit.stream(s):
            overlapping.copy_(source)  # returns: the copy fails where it runs
            COPIES["through half"](source, after)
    finally:
        if gate:
            gate.release()
    with pytest.raises(RuntimeError, match="single memory location"):
        sarvenkit.synchronize()
    sarvenkit.synchronize()
    torch.testing.assert_close(after.cpu(), source.cpu())


def float_bits(*words):
    return [struct.unpack("<f", struct.pack("<I", w))[0] for w in words]


def conversion_values(n):
    """`n` floats (a whole number of vectors and a tail) that conversions to and from Half
    get wrong easily: NaNs with payloads and signs (quiet and signalling), infinities,
    signed zeros, ties to even, Half's largest finite value and its overflow, subnormals."""
    tie = 1 + 2.0 ** -11
    special = float_bits(0x7FC12345, 0xFF812345, 0x7F800001, 0x7FA00000, 0xFFC00000) + [
        float("inf"), float("-inf"), -0.0, 0.0, tie, -tie, 65504.0, 65520.0, 2.0 ** -24, 1.5 * 2.0 ** -24, 6.1e-5]
    g = torch.Generator().manual_seed(n)
    values = torch.randn(n, generator=g) * 100
    values[: len(special)] = torch.tensor(special)
    values[-len(special):] = torch.tensor(special)
    return values


def half_bits(n):
    """Half values as their bits: every NaN kind (payloads, signs, signalling), infinities,
    zeros, subnormals, and random finite ones."""
    special = [0x7E01, 0x7D01, 0xFE03, 0xFC01, 0x7C00, 0xFC00, 0x8000, 0x0000, 0x0001, 0x83FF, 0x7BFF]
    g = torch.Generator().manual_seed(n)
    bits = torch.randint(0, 0x7C00, (n,), generator=g, dtype=torch.int32)
    bits[: len(special)] = torch.tensor(special)
    bits[-len(special):] = torch.tensor(special)
    return bits.to(torch.int16).view(torch.half)


def same_bits(got, expected):
    width = {torch.half: torch.int16, torch.float32: torch.int32}[expected.dtype]
    assert got.dtype == expected.dtype
    assert torch.equal(got.view(width), expected.view(width))


PLACES = {
    "xpu to xpu": lambda src, dtype: torch.empty(src.shape, dtype=dtype, device="xpu").copy_(src.to("xpu")).cpu(),
    "cpu to xpu": lambda src, dtype: torch.empty(src.shape, dtype=dtype, device="xpu").copy_(src).cpu(),
    "xpu to cpu": lambda src, dtype: torch.empty(src.shape, dtype=dtype).copy_(src.to("xpu")),
    "tensor.to": lambda src, dtype: src.to("xpu").to(dtype).cpu(),
}


@pytest.mark.parametrize("n", [37, 4096 + 3])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("direction", ["float to half", "half to float"])
def test_converting_copies_give_the_cpus_bits(direction, place, n):
    if direction == "float to half":
        src, dtype = conversion_values(n), torch.half
    else:
        src, dtype = half_bits(n), torch.float32
    same_bits(PLACES[place](src, dtype), src.to(dtype))


# Each uploads the CPU tensor `host` into the float XPU tensor `out`, through one kind of
# upload: those that fit under the staging size take a copy of their source and return
# behind queued work; the others wait for it.
UPLOADS = {
    "plain": lambda host, out: out.copy_(host),
    "converting": lambda host, out: out.copy_(host.to(torch.half)),
    "strided source": lambda host, out: out.copy_(torch.stack([host, -host], 1)[:, 0]),
    "through .to": lambda host, out: out.copy_(host.to("xpu")),
}


def check_an_upload_behind_a_held_stream(upload):
    """On the device's only queue, an upload behind queued work returns at once, takes
    its place in the stream's order and copies what its source held when it was made."""
    host = torch.arange(N, dtype=torch.float32) % 64
    expected = host.clone()
    x = values()
    a, b = torch.zeros(N, device="xpu"), torch.zeros(N, device="xpu")
    s = sarvenkit.current_stream()
    sarvenkit.synchronize()
    gate = held(s)
    try:
        _C._launch_scale(x, a, 2.0, "before")  # a is written before the upload overwrites it
        UPLOADS[upload](host, a)
        host.fill_(-1)  # the upload copied what the source held when it was made
        _C._launch_scale(a, b, 3.0, "after")
        assert not s.query()
    finally:
        gate.release()
    sarvenkit.synchronize()
    torch.testing.assert_close(a.cpu(), expected)
    torch.testing.assert_close(b.cpu(), reference_scale(expected, 3.0))


def check_an_upload_with_several_queues(upload):
    """With several queues, an upload behind queued work waits for it: once it returns,
    any stream reads what it wrote, as after any upload."""
    host = torch.arange(N, dtype=torch.float32) % 64
    x = values()
    a = torch.zeros(N, device="xpu")
    other = other_stream(sarvenkit.current_stream())
    with sarvenkit.stream(other):
        torch.zeros(1, device="xpu").add_(1).cpu()  # the device's second queue
    s = sarvenkit.current_stream()
    opener = threading.Timer(0.3, held(s).release)
    opener.start()
    try:
        _C._launch_scale(x, a, 2.0, "before")
        UPLOADS[upload](host, a)
        assert s.query()
        with sarvenkit.stream(other):
            torch.testing.assert_close(a.cpu(), host)
    finally:
        opener.join()
    sarvenkit.synchronize()


def in_child(check, *args):
    """Runs check(*args) of this module in a fresh interpreter: an upload that waited for
    a held stream would never return."""
    result = run_isolated(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_sarvenkit_copies
        test_sarvenkit_copies.{check.__name__}(*{args!r})
        print("done")
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["done"]


@pytest.mark.parametrize("upload", list(UPLOADS), ids=list(UPLOADS))
def test_an_upload_behind_queued_work_keeps_its_place_and_its_source(upload):
    in_child(check_an_upload_behind_a_held_stream, upload)


@pytest.mark.parametrize("upload", list(UPLOADS), ids=list(UPLOADS))
def test_an_upload_behind_queued_work_with_several_queues_is_seen_by_every_stream(upload):
    in_child(check_an_upload_with_several_queues, upload)


def test_threads_uploading_between_kernels_keep_their_own_order():
    rounds = 30
    x = values()

    def step(index, r, y):
        _C._launch_scale(x, y, float(index + 1), f"thread {index}")
        host = torch.full((N,), float(r))
        UPLOADS[list(UPLOADS)[r % len(UPLOADS)]](host, y)
        host.fill_(-1)
        _C._launch_scale(y, y, 2.0, f"thread {index}")

    results = rounds_on_threads(rounds, step)
    for y in results.values():
        torch.testing.assert_close(y, torch.full((N,), 2.0 * (rounds - 1)))


def test_checked_launches_see_what_uploads_wrote_before_them():
    x = values()
    host = x.cpu()
    with sarvenkit.checked():
        for upload in UPLOADS.values():
            fresh = torch.zeros(N, device="xpu")
            out = torch.empty(N, device="xpu")
            _C._launch_scale(x, fresh, 5.0, "queued before")
            upload(host, fresh)
            _C._launch_scale(fresh, out, 2.0, "reads the upload")
            sarvenkit.synchronize()  # no fault
            torch.testing.assert_close(out.cpu(), reference_scale(host, 2.0))
        # A faulty launch before an upload is raised once; the upload still runs.
        y, z = torch.ones(N // 16, device="xpu"), torch.zeros(N // 16, device="xpu")
        _C._launch_scale(y, z, 1.0, "faulty", count=N // 8)
        after = torch.zeros(N, device="xpu")
        UPLOADS["converting"](host, after)
        with pytest.raises(RuntimeError, match=r"checked execution: global read .* outside every live allocation"):
            sarvenkit.synchronize()
        sarvenkit.synchronize()
        torch.testing.assert_close(after.cpu(), host)
