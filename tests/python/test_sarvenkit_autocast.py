"""torch.autocast on the XPU device: matrix products and convolutions in half, float
operations in float, mixed operations promoted, as PyTorch autocasts on its own GPU
backend; nesting, enabled=False, the cast cache and the type the device accepts."""

import copy
import warnings

import pytest
import torch

import sarvenkit

ROWS, FEATURES = 4, 16


def random(shape, seed):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed))


def xpu_autocast(dtype=torch.float16, **kwargs):
    return torch.autocast(device_type="xpu", dtype=dtype, **kwargs)


class Block(torch.nn.Module):
    """Linear, LayerNorm, softmax and a matrix product; `seen` keeps the intermediates."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.linear = torch.nn.Linear(FEATURES, FEATURES)
        self.norm = torch.nn.LayerNorm(FEATURES)

    def forward(self, x):
        h = self.linear(x)
        n = self.norm(h)
        p = torch.softmax(n, dim=-1)
        out = p @ h.transpose(0, 1)
        self.seen = {"linear": h, "layer_norm": n, "softmax": p, "matmul": out}
        return out


def test_a_block_under_autocast_computes_products_in_half_and_the_rest_in_float():
    cpu = Block()
    xpu = copy.deepcopy(cpu).to("xpu")
    x = random((ROWS, FEATURES), 1)
    with xpu_autocast():
        out = xpu(x.to("xpu"))
    dtypes = {name: t.dtype for name, t in xpu.seen.items()}
    assert dtypes == {"linear": torch.half, "layer_norm": torch.float32, "softmax": torch.float32,
                      "matmul": torch.half}
    assert all(t.is_xpu for t in xpu.seen.values())
    # against the CPU in float: the half products hold about three decimal digits
    torch.testing.assert_close(out.cpu().float(), cpu(x), rtol=1e-2, atol=1e-2)
    # the gradients reach the float parameters through the casts, in float
    out.float().sum().backward()
    assert xpu.linear.weight.grad.dtype == torch.float32 and xpu.linear.weight.grad.is_xpu


H, F = torch.half, torch.float32


def operands(*dtypes):
    return [random((ROWS, ROWS), 10 + i).to(dtype).to("xpu") for i, dtype in enumerate(dtypes)]


# (operator on xpu tensors, the types of its operands, the result's type under autocast)
OPERATOR_CASES = {
    "mm": (lambda a, b: torch.mm(a, b), (F, F), H),
    "addmm": (lambda a, b, c: torch.addmm(a, b, c), (F, F, F), H),
    "bmm": (lambda a, b: torch.bmm(a[None], b[None]), (F, F), H),
    "baddbmm": (lambda a, b, c: torch.baddbmm(a[None], b[None], c[None]), (F, F, F), H),
    "matmul of mixed types": (lambda a, b: a @ b, (F, H), H),
    "linear": (lambda a, b, c: torch.nn.functional.linear(a, b, c[0]), (F, F, F), H),
    "conv1d": (lambda a, b: torch.nn.functional.conv1d(a[None], b[:, :, None]), (F, F), H),
    "gru_cell": (lambda a, b, c: torch.gru_cell(a, b, c.repeat(3, 1), c.repeat(3, 1)), (F, F, F), H),
    "softmax": (lambda a: torch.softmax(a, -1), (H,), F),
    "log_softmax": (lambda a: torch.log_softmax(a, -1), (H,), F),
    "layer_norm": (lambda a: torch.nn.functional.layer_norm(a, (ROWS,)), (H,), F),
    "exp": (lambda a: torch.exp(a), (H,), F),
    "sum": (lambda a: a.sum(), (H,), F),
    "sum over a dimension": (lambda a: a.sum(0), (H,), F),
    "mse_loss": (lambda a, b: torch.nn.functional.mse_loss(a, b), (H, H), F),
    "cross_entropy": (lambda a: torch.nn.functional.cross_entropy(a, torch.arange(ROWS, device=a.device)), (H,), F),
    "addcmul of mixed types": (lambda a, b, c: torch.addcmul(a, b, c), (H, F, H), F),
    "addcmul of half": (lambda a, b, c: torch.addcmul(a, b, c), (H, H, H), H),
    "cat of mixed types": (lambda a, b: torch.cat([a, b]), (H, F), F),
    "stack of mixed types": (lambda a, b: torch.stack([a, b]), (F, H), F),
    "an operator autocast leaves alone": (lambda a: torch.relu(a), (H,), H),
    "a double product": (lambda a, b: a @ b, (torch.double, torch.double), torch.double),
}


@pytest.mark.parametrize("op, dtypes, expected", list(OPERATOR_CASES.values()), ids=list(OPERATOR_CASES))
def test_operators_under_autocast_compute_in_their_types(op, dtypes, expected):
    args = operands(*dtypes)
    with xpu_autocast():
        got = op(*args)
    assert got.is_xpu and got.dtype == expected
    reference = op(*[a.cpu().double() for a in args]).to(got.dtype)
    torch.testing.assert_close(got.cpu(), reference, rtol=1e-2, atol=1e-2)


def test_autocast_covers_the_operators_pytorch_autocasts_on_its_gpu_backend():
    gpu = set(torch._C._dispatch_get_registrations_for_dispatch_key("AutocastCUDA"))
    xpu = set(torch._C._dispatch_get_registrations_for_dispatch_key("AutocastXPU"))
    assert gpu and not gpu - xpu


def test_binary_cross_entropy_is_refused_under_autocast():
    p, target = torch.rand(ROWS, device="xpu"), torch.rand(ROWS, device="xpu")
    with xpu_autocast(), pytest.raises(RuntimeError, match="unsafe to autocast.*with_logits"):
        torch.nn.functional.binary_cross_entropy(p, target)
    torch.nn.functional.binary_cross_entropy(p, target)  # outside it runs


def test_cpu_tensors_are_left_to_cpu_autocast():
    a, b = random((ROWS, ROWS), 3), random((ROWS, ROWS), 4)
    with xpu_autocast():
        assert (a @ b).dtype == torch.float32


def test_nested_and_disabled_regions_restore_the_state_around_them():
    a, b = operands(F, F)
    states = []
    with xpu_autocast():
        states.append((a @ b).dtype)
        with xpu_autocast(enabled=False):
            states.append((a @ b).dtype)
            with xpu_autocast():
                states.append((a @ b).dtype)
            states.append((a @ b).dtype)
        states.append((a @ b).dtype)
    states.append((a @ b).dtype)
    assert states == [H, F, H, F, H, F]
    assert not torch.xpu.is_autocast_xpu_enabled()


def test_autocast_state_belongs_to_the_thread():
    import threading

    a, b = operands(F, F)
    seen = []
    with xpu_autocast():
        thread = threading.Thread(target=lambda: seen.append((a @ b).dtype))
        thread.start()
        thread.join()
    assert seen == [F]


def test_weights_are_cast_once_per_region_and_released_when_it_ends():
    linear = torch.nn.Linear(512, 512).to("xpu")
    x = torch.randn(2, 512, device="xpu")
    weight_half_bytes = 512 * 512 * 2

    def allocated():
        return sarvenkit.memory_stats()["allocated_bytes"]

    before = allocated()
    with xpu_autocast():
        linear(x)
        held = allocated()
        linear(x)
        again = allocated()
    after = allocated()
    assert held - before >= weight_half_bytes  # the cached half copy of the weight
    assert again == held  # the second call reuses it
    assert after == before  # leaving the region drops the cache


def test_bfloat16_is_refused_with_a_warning_and_the_region_runs_in_float():
    a, b = operands(F, F)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with xpu_autocast(dtype=torch.bfloat16):
            inside = ((a @ b).dtype, torch.xpu.is_autocast_xpu_enabled())
    assert inside == (F, False)
    assert any("float16 only" in str(w.message) for w in caught)
    with xpu_autocast():  # a region after it autocasts again
        assert (a @ b).dtype == H


def test_autocast_without_a_dtype_uses_half():
    a, b = operands(F, F)
    with torch.autocast(device_type="xpu"):
        assert (a @ b).dtype == H


def test_data_parallel_still_runs_its_module_as_it_is():
    # torch.xpu answers is_available() with False: DataParallel keeps to plain calls
    module = torch.nn.Linear(4, 2)
    wrapped = torch.nn.DataParallel(module)
    assert wrapped.device_ids == [] and wrapped(torch.ones(3, 4)).shape == (3, 2)
