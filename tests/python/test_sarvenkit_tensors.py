"""XPU tensors: factories, printing, copies between devices, views, and operators that
run through the CPU fallback."""

import pytest
import torch

import sarvenkit

two_devices = pytest.mark.skipif(sarvenkit.device_count() < 2, reason="needs SARVENKIT_DEVICE_COUNT=2")


def reference_values(shape, dtype):
    """Distinct values that every dtype under test holds exactly."""
    n = 1
    for s in shape:
        n *= s
    return (torch.arange(n, dtype=torch.float64) % 251 - 125).reshape(shape).to(dtype)


@pytest.mark.parametrize("dtype", [torch.half, torch.float32, torch.float64, torch.int64, torch.bool])
@pytest.mark.parametrize(
    "factory",
    [
        lambda dtype, device: torch.empty(3, 5, dtype=dtype, device=device),
        lambda dtype, device: torch.empty_strided((3, 5), (1, 3), dtype=dtype, device=device),
        lambda dtype, device: torch.zeros(3, 5, dtype=dtype, device=device),
        lambda dtype, device: torch.ones(3, 5, dtype=dtype, device=device),
        lambda dtype, device: torch.full((3, 5), 1, dtype=dtype, device=device),
    ],
    ids=["empty", "empty_strided", "zeros", "ones", "full"],
)
def test_factories_make_tensors_on_the_requested_device(factory, dtype):
    for device in ["xpu", "xpu:0"] + (["xpu:1"] if sarvenkit.device_count() > 1 else []):
        t = factory(dtype, device)
        assert t.is_xpu and t.device == torch.device(device if ":" in device else "xpu:0")
        assert t.dtype == dtype and t.shape == (3, 5)
        assert t.data_ptr() % 64 == 0
        assert t.stride() == factory(dtype, "cpu").stride()
    torch.testing.assert_close(torch.ones(3, 5, dtype=dtype, device="xpu").cpu(), torch.ones(3, 5, dtype=dtype))


def test_factory_refuses_a_device_that_does_not_exist():
    with pytest.raises(RuntimeError, match="out of range"):
        torch.empty(2, device=f"xpu:{sarvenkit.device_count()}")


@pytest.mark.parametrize("dtype", [torch.half, torch.float32, torch.float64, torch.int32])
@pytest.mark.parametrize("shape", [(0,), (7,), (3, 33), (2, 3, 5)])
def test_round_trip_to_xpu_and_back(shape, dtype):
    ref = reference_values(shape, dtype)
    x = ref.to("xpu")
    assert x.is_xpu and x.shape == ref.shape and x.dtype == dtype
    torch.testing.assert_close(x.cpu(), ref, rtol=0, atol=0)


@two_devices
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "sliced"])
def test_copies_between_devices_keep_values(layout):
    ref = reference_values((6, 8), torch.float32)
    view = {"contiguous": lambda t: t, "transposed": lambda t: t.t(), "sliced": lambda t: t[1:5, ::3]}[layout]
    on0 = ref.to("xpu:0")
    on1 = view(on0).to("xpu:1")
    assert on1.device == torch.device("xpu:1")
    torch.testing.assert_close(on1.cpu(), view(ref), rtol=0, atol=0)
    back = torch.empty_like(on1, device="xpu:0")
    back.copy_(on1)
    torch.testing.assert_close(back.cpu(), view(ref), rtol=0, atol=0)


@pytest.mark.parametrize(
    "src_dtype, dst_dtype", [(torch.float32, torch.half), (torch.half, torch.float64), (torch.int64, torch.float32)]
)
@pytest.mark.parametrize("source_on_xpu", [False, True])
def test_converting_and_strided_copies(src_dtype, dst_dtype, source_on_xpu):
    ref = reference_values((4, 6), src_dtype)
    src = ref.to("xpu") if source_on_xpu else ref
    dst = torch.zeros(6, 4, dtype=dst_dtype, device="xpu").t()
    dst.copy_(src)
    torch.testing.assert_close(dst.cpu(), ref.to(dst_dtype), rtol=0, atol=0)
    # and back into a strided CPU tensor
    out = torch.zeros(6, 4, dtype=src_dtype).t()
    out.copy_(dst)
    torch.testing.assert_close(out, ref.to(dst_dtype).to(src_dtype), rtol=0, atol=0)


def test_copy_broadcasts_the_source():
    dst = torch.zeros(3, 4, device="xpu")
    dst.copy_(torch.arange(4.0))
    torch.testing.assert_close(dst.cpu(), torch.arange(4.0).expand(3, 4))


@pytest.mark.parametrize(
    "make_view",
    [
        lambda t: t.view(4, 6),
        lambda t: t.reshape(24),
        lambda t: t.t(),
        lambda t: t[1],
        lambda t: t[:, 2:5],
        lambda t: t.as_strided((3, 3), (7, 1), 2),
        lambda t: t.unsqueeze(0).expand(2, 6, 4),
        lambda t: t.unfold(0, 2, 2),
    ],
    ids=["view", "reshape", "t", "select", "slice", "as_strided", "expand", "unfold"],
)
def test_views_share_memory_with_their_base(make_view):
    base = torch.zeros(6, 4, device="xpu")
    view = make_view(base)
    assert view.is_xpu and view.data_ptr() >= base.data_ptr()
    view.fill_(7.0)  # a write through the view ...
    expected = torch.zeros(6, 4)
    make_view(expected).fill_(7.0)
    torch.testing.assert_close(base.cpu(), expected)  # ... is seen by its base
    base.add_(1.0)  # and a write to the base is seen through the view
    torch.testing.assert_close(view.cpu(), make_view(expected + 1.0))


@pytest.mark.parametrize("dtype", [torch.half, torch.float32, torch.float64])
def test_elementwise_operators_match_the_cpu(dtype):
    ref = reference_values((5, 7), dtype) / 8
    x = ref.to("xpu")
    for op in [lambda t: t + 1, lambda t: t * t - 2 * t, lambda t: torch.exp(t / 16), lambda t: t.abs().max()]:
        got = op(x)
        assert got.is_xpu and got.dtype == dtype
        torch.testing.assert_close(got.cpu(), op(ref.double()).to(dtype))


@pytest.mark.parametrize(
    "op",
    [lambda t: torch.softmax(t, dim=-1), lambda t: torch.nn.functional.layer_norm(t, t.shape[-1:]),
     lambda t: t.sum(dim=0), lambda t: torch.topk(t, 2, dim=-1).values],
    ids=["softmax", "layer_norm", "sum", "topk"],
)
def test_half_operators_without_a_cpu_half_kernel_run_in_float(op):
    ref = reference_values((4, 9), torch.float32) / 32
    got = op(ref.half().to("xpu"))
    assert got.is_xpu and got.dtype == torch.half
    torch.testing.assert_close(got.cpu(), op(ref.half().float()).half(), rtol=2e-3, atol=2e-3)


def test_out_arguments_are_resized_and_written():
    out = torch.empty(0, device="xpu")
    torch.add(torch.ones(3, 2, device="xpu"), 2.0, out=out)
    assert out.shape == (3, 2)
    torch.testing.assert_close(out.cpu(), torch.full((3, 2), 3.0))


def test_resize_keeps_the_contents():
    x = torch.arange(6.0).to("xpu")
    x.resize_(4, 3)
    torch.testing.assert_close(x[:2].cpu(), torch.arange(6.0).reshape(2, 3))
    x.resize_(2)
    torch.testing.assert_close(x.cpu(), torch.arange(2.0))


def test_printing_names_the_device():
    text = repr(torch.tensor([1.5, -2.0]).to("xpu"))
    assert text == "tensor([ 1.5000, -2.0000], device='xpu:0')"
    if sarvenkit.device_count() > 1:
        assert "device='xpu:1', dtype=torch.float16" in repr(torch.ones(2, dtype=torch.half, device="xpu:1"))


def test_scalar_results_and_indexing():
    x = torch.arange(10.0).to("xpu")
    assert x.sum().item() == 45.0
    assert x[3].item() == 3.0
    assert x[x > 6].cpu().tolist() == [7.0, 8.0, 9.0]


@two_devices
@pytest.mark.parametrize(
    "op",
    [lambda a, b: a + b, lambda a, b: torch.cat([a, b]), lambda a, b: torch.where(a > 0, a, b),
     lambda a, b: a.index_add_(0, torch.tensor([0]), b[:1])],
    ids=["add", "cat", "where", "index_add_"],
)
def test_operands_on_two_devices_are_refused(op):
    a, b = torch.ones(3, device="xpu:0"), torch.ones(3, device="xpu:1")
    with pytest.raises(RuntimeError, match="same device"):
        op(a, b)
    torch.testing.assert_close(a.cpu(), torch.ones(3))
