"""The host side of forward: sizes, paths, launch geometry and arguments, refusals."""

import pytest
import torch

import sarvenkit
import tarsio

XPU = "xpu"
DTYPES = [torch.half, torch.float, torch.double]
DEVICE_NAMES = {torch.half: "half", torch.float: "float", torch.double: "double"}
GEMV_PARAMS = [(3, 8, 0), (3, 8, 8), (3, 8, 16), (1, 8, 24)]


def allocations():
    """Blocks taken from the system so far, with the cache emptied first, so that any
    allocation from here on takes a new one."""
    sarvenkit.synchronize()
    sarvenkit.empty_cache()
    return sarvenkit.memory_stats()["system_allocations"]


def launch(x, w):
    with sarvenkit.profile() as p:
        out = tarsio.forward(x, w)
        sarvenkit.synchronize()
    return out, p.records


def reshaped(w):
    """The [N / 16, K, 16] layout the K = 4096 kernel reads, of a row-major [N, K] weight."""
    n, k = w.shape
    return w.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


def reference_linear(x, w):
    return (x.double().cpu() @ w.double().cpu().t())


@pytest.mark.parametrize(
    "k, m, global_range, local_range, line",
    [(4096, m, (16384, 1), (64, 1), 423) for m in (1, 2, 5, 8)] + [(11008, m, (11264, 4), (11, 4), 434) for m in (1, 8)],
)
def test_geometry_and_launch_site_for_n_4096(k, m, global_range, local_range, line):
    out, records = launch(torch.zeros(m, k, dtype=torch.half, device=XPU), torch.zeros(4096, k, dtype=torch.half, device=XPU))
    assert out.shape == (m, 4096)
    (r,) = records
    assert (r.global_range, r.local_range) == (global_range, local_range)
    assert (r.file, r.function, r.line, r.column) == ("linear_xpu_kernel_fp16_vecra", "qlinear_xpu_kernel_fp16", line, 25)


@pytest.mark.parametrize(
    "m, k, n, global_range",
    [(0, 4096, 32, (128, 0)), (0, 11008, 8, (22, 4)), (3, 4096, 0, (0, 1)), (3, 11008, 0, (0, 4))],
    ids=["m0-k4096", "m0-k11008", "n0-k4096", "n0-k11008"],
)
def test_empty_outputs_keep_their_shape_and_launch(m, k, n, global_range):
    out, (r,) = launch(torch.zeros(m, k, dtype=torch.half, device=XPU), torch.zeros(n, k, dtype=torch.half, device=XPU))
    assert out.shape == (m, n) and out.device.type == XPU
    assert r.global_range == global_range


@pytest.mark.parametrize("k", [4096, 11008])
def test_a_call_costs_one_allocation_and_one_submission(k):
    x = torch.zeros(2, k, dtype=torch.half, device=XPU)
    w = torch.zeros(16, k, dtype=torch.half, device=XPU)
    before = allocations()
    out, records = launch(x, w)
    assert allocations() == before + 1
    assert len(records) == 1 and out.shape == (2, 16)


def test_six_command_groups_record_their_arguments_and_distinct_kernels():
    names = set()
    for dtype in DTYPES:
        for k in (4096, 11008):
            _, (r,) = launch(torch.zeros(1, k, dtype=dtype, device=XPU), torch.zeros(16, k, dtype=dtype, device=XPU))
            assert r.params == GEMV_PARAMS and r.vecra
            assert r.label == "ovrin_kernel"
            assert DEVICE_NAMES[dtype] in r.kernel
            names.add(r.kernel)
    assert len(names) == 6


def test_kernels_go_to_the_weights_device_and_current_stream():
    x = torch.zeros(1, 4096, dtype=torch.half, device="xpu:1")
    w = torch.zeros(16, 4096, dtype=torch.half, device="xpu:1")
    s = sarvenkit.Stream("xpu:1")
    with sarvenkit.stream(s):
        out, (r,) = launch(x, w)
    assert out.device == torch.device("xpu:1")
    assert (r.device, r.stream) == (1, s.stream_id)


@pytest.mark.parametrize("dtype", DTYPES)
def test_more_than_eight_rows_is_at_linear(dtype):
    torch.manual_seed(0)
    x = torch.randn(9, 64, dtype=dtype)
    w = torch.randn(48, 64, dtype=dtype)
    out, records = launch(x.to(XPU), w.to(XPU))
    assert records == []
    torch.testing.assert_close(out.cpu().double(), reference_linear(x, w), rtol=2e-2, atol=2e-2)


def test_reshaped_weight_means_the_same_matrix_for_every_m():
    torch.manual_seed(1)
    w = torch.randn(32, 4096, dtype=torch.half)
    x = torch.randn(9, 4096, dtype=torch.half)
    w3 = reshaped(w).to(XPU)
    big, _ = launch(x.to(XPU), w3)                # 9 rows: at::linear on the logical matrix
    small, _ = launch(x[:8].contiguous().to(XPU), w3)  # 8 rows: the kernel
    ref = reference_linear(x, w)
    torch.testing.assert_close(big.cpu().double(), ref, rtol=2e-2, atol=0.5)
    torch.testing.assert_close(small.cpu().double(), ref[:8], rtol=2e-2, atol=0.5)


def test_other_k_is_computed_like_at_linear():
    torch.manual_seed(2)
    x = torch.randn(3, 100, dtype=torch.float)
    w = torch.randn(7, 100, dtype=torch.float)
    out, records = launch(x.to(XPU), w.to(XPU))
    assert records == []
    torch.testing.assert_close(out.cpu().double(), reference_linear(x, w), rtol=1e-5, atol=1e-5)


def test_unsupported_element_type_is_refused_after_allocation_with_nothing_submitted():
    x = torch.zeros(1, 4096, dtype=torch.bfloat16, device=XPU)
    w = torch.zeros(16, 4096, dtype=torch.bfloat16, device=XPU)
    before = allocations()
    with sarvenkit.profile() as p:
        with pytest.raises(RuntimeError) as err:
            tarsio.forward(x, w)
    assert str(err.value).startswith("\"qlinear_forward_xpu\" not implemented for 'BFloat16'")
    assert p.records == []
    assert allocations() == before + 1  # the output, released as the error left


def test_weight_of_another_element_type_keeps_pytorchs_error():
    x = torch.zeros(1, 4096, dtype=torch.half, device=XPU)
    w = torch.zeros(16, 4096, dtype=torch.float, device=XPU)
    with pytest.raises(RuntimeError, match="expected scalar type"):
        tarsio.forward(x, w)


def misaligned(shape, dtype=torch.half):
    """A contiguous tensor whose data starts 2 bytes past a 4-byte boundary."""
    n = 1
    for s in shape:
        n *= s
    return torch.zeros(n + 1, dtype=dtype, device=XPU)[1:].view(*shape)


REFUSALS = [
    ("input-3d", lambda: (torch.zeros(1, 1, 4096, dtype=torch.half, device=XPU),
                          torch.zeros(16, 4096, dtype=torch.half, device=XPU)), "two-dimensional"),
    ("weight-too-small-4096", lambda: (torch.zeros(1, 4096, dtype=torch.half, device=XPU),
                                       torch.zeros(16, 2048, dtype=torch.half, device=XPU)), "N x 4096"),
    ("weight-3d-wrong", lambda: (torch.zeros(1, 4096, dtype=torch.half, device=XPU),
                                 torch.zeros(2, 4096, 8, dtype=torch.half, device=XPU)), "reshaped layout"),
    ("weight-3d-for-11008", lambda: (torch.zeros(1, 11008, dtype=torch.half, device=XPU),
                                     torch.zeros(1, 4096, 16, dtype=torch.half, device=XPU)), "reshaped layout"),
    ("n-not-16", lambda: (torch.zeros(1, 4096, dtype=torch.half, device=XPU),
                          torch.zeros(24, 4096, dtype=torch.half, device=XPU)), "multiple of 16"),
    ("weight-wrong-11008", lambda: (torch.zeros(1, 11008, dtype=torch.half, device=XPU),
                                    torch.zeros(8, 4096, dtype=torch.half, device=XPU)), "row-major"),
    ("n-not-4", lambda: (torch.zeros(1, 11008, dtype=torch.half, device=XPU),
                         torch.zeros(6, 11008, dtype=torch.half, device=XPU)), "multiple of 4"),
    ("other-k-3d-weight", lambda: (torch.zeros(1, 64, dtype=torch.half, device=XPU),
                                   torch.zeros(1, 64, 16, dtype=torch.half, device=XPU)), "reshaped layout"),
    ("two-devices", lambda: (torch.zeros(1, 4096, dtype=torch.half, device="xpu:0"),
                             torch.zeros(16, 4096, dtype=torch.half, device="xpu:1")), "one device"),
    ("misaligned-input", lambda: (misaligned((1, 4096)), torch.zeros(16, 4096, dtype=torch.half, device=XPU)),
     "multiple of 4 bytes"),
    ("misaligned-weight", lambda: (torch.zeros(1, 11008, dtype=torch.half, device=XPU), misaligned((4, 11008))),
     "multiple of 4 bytes"),
    ("input-1d", lambda: (torch.zeros(4096, dtype=torch.half, device=XPU),
                          torch.zeros(16, 4096, dtype=torch.half, device=XPU)), "two-dimensional"),
    ("input-0d", lambda: (torch.zeros((), dtype=torch.half, device=XPU),
                          torch.zeros(16, 4096, dtype=torch.half, device=XPU)), "two-dimensional"),
    ("weight-0d", lambda: (torch.zeros(1, 4096, dtype=torch.half, device=XPU),
                           torch.zeros((), dtype=torch.half, device=XPU)), "the weight must be \\[N, K\\]"),
    # More than eight rows go to at::linear, through a copy of a reshaped weight: the
    # element types are compared before it is made.
    ("many-rows-reshaped-weight-other-type", lambda: (torch.zeros(9, 4096, dtype=torch.half, device=XPU),
                                                      torch.zeros(2, 4096, 16, dtype=torch.float, device=XPU)),
     "same dtype"),
]


@pytest.mark.parametrize("name, args, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_allocate_and_submit_nothing(name, args, message):
    x, w = args()
    before = allocations()
    with sarvenkit.profile() as p:
        with pytest.raises(RuntimeError, match=message):
            tarsio.forward(x, w)
    assert p.records == []
    assert allocations() == before


def neg_on_device(t):
    """A view of -t on the device: the data of t with the negative bit set."""
    return torch._neg_view(t.to(XPU))


# (m, k, dtype): both kernels, at::linear for more than eight rows and for another K.
SIGN_PATHS = [(2, 4096, torch.half), (2, 11008, torch.float), (9, 4096, torch.half), (3, 64, torch.double)]


@pytest.mark.parametrize("negated", ["input", "weight", "both"])
@pytest.mark.parametrize("m, k, dtype", SIGN_PATHS, ids=[f"m{m}-k{k}" for m, k, _ in SIGN_PATHS])
def test_negative_views_are_read_with_their_sign(m, k, dtype, negated):
    torch.manual_seed(m + k)
    x, w = torch.randn(m, k, dtype=dtype), torch.randn(16, k, dtype=dtype)
    plain = tarsio.forward(x.to(XPU), w.to(XPU))
    xs = neg_on_device(x) if negated in ("input", "both") else x.to(XPU)
    ws = neg_on_device(w) if negated in ("weight", "both") else w.to(XPU)
    assert xs.is_contiguous() and ws.is_contiguous()
    out = tarsio.forward(xs, ws)
    sarvenkit.synchronize()
    assert not out.is_neg()
    want = plain if negated == "both" else -plain.cpu()
    torch.testing.assert_close(out.cpu(), want.cpu(), rtol=0, atol=0)


def test_conjugate_view_is_read_conjugated_on_the_at_linear_path():
    torch.manual_seed(3)
    x, w = torch.randn(9, 64, dtype=torch.cfloat), torch.randn(8, 64, dtype=torch.cfloat)
    out = tarsio.forward(x.to(XPU).conj(), w.to(XPU))
    torch.testing.assert_close(out.cpu(), x.conj() @ w.t())
