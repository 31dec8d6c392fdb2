"""Copies on the device: a small copy or conversion runs on the thread that submits it to
an idle stream, or on the one that waits and completed the work before it, and any copy
keeps its place in its stream's order, between kernels, on any thread, under checked
execution; an error inside one is raised by sarvenkit.synchronize() as any other;
conversions give the CPU's bits."""

import struct
import threading

import pytest
import torch

import sarvenkit
from sarvenkit import _C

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


def test_threads_copying_between_kernels_keep_their_own_order():
    rounds = 30
    x = values()
    results, errors = {}, []

    def work(index):
        try:
            stream = sarvenkit.Stream() if index % 2 else sarvenkit.current_stream()
            with sarvenkit.stream(stream):
                y = torch.empty(N, device="xpu")
                for r in range(rounds):
                    _C._launch_scale(x, y, float(index + 1), f"thread {index}")
                    copied = torch.empty(N, device="xpu")
                    COPIES[list(COPIES)[r % len(COPIES)]](y, copied)
                    back = copied.to(torch.half).cpu().to("xpu")  # through the host and back
                    _C._launch_scale(back.float(), y, 0.5, f"thread {index}")
                results[index] = y.cpu()
        except Exception as e:  # noqa: BLE001  (reported by the main thread)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sarvenkit.synchronize()
    assert not errors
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
