"""Recurrent layers on the XPU device: GRU and GRUCell, forward and backward, against the
same layers on the CPU in float. The device runs a GRU cell as one fused operator of its
own (the CPU has no kernel for it); LSTM and plain RNN cells take ATen's unfused path."""

import copy

import pytest
import torch

import sarvenkit  # noqa: F401 - registers the device

INPUT, HIDDEN, STEPS, BATCH = 6, 8, 5, 3

# Float: the same operations in another order, to float rounding. Half: every operator
# rounds its results to half, once per step, so over a few steps (and through the
# backward) the results stay within a few units in the last place of half of the float
# result, at the scale of the tensor's largest value.
TOLERANCE = {torch.float32: 1e-5, torch.half: 4e-3}


def rounded(t):
    """t with values that half holds exactly, so both sides start from the same numbers."""
    return t.half().float()


def random(shape, seed):
    return rounded(torch.randn(shape, generator=torch.Generator().manual_seed(seed)))


def layers(make, dtype, seed=0):
    torch.manual_seed(seed)
    cpu = make()
    with torch.no_grad():
        for p in cpu.parameters():
            p.copy_(rounded(p))
    return cpu, copy.deepcopy(cpu).to(dtype).to("xpu")


def run(module, inputs, dtype, device, out_weights):
    """The module's outputs and the gradients of a weighted sum of them with respect to
    its inputs and parameters."""
    args = [t.to(dtype).to(device).requires_grad_() for t in inputs]
    outs = module(*args)
    outs = outs if isinstance(outs, tuple) else (outs,)
    loss = sum((o * w.to(dtype).to(device)).sum() for o, w in zip(outs, out_weights))
    grads = torch.autograd.grad(loss, args + list(module.parameters()))
    return [o.detach() for o in outs], grads


def check(got, expected, dtype):
    for g, e in zip(got, expected):
        assert g.is_xpu and g.dtype == dtype and g.shape == e.shape
        tolerance = TOLERANCE[dtype]
        torch.testing.assert_close(g.cpu(), e.to(dtype), rtol=tolerance, atol=tolerance * e.abs().max().item())


def compare(make, inputs, dtype):
    cpu, xpu = layers(make, dtype)
    with torch.no_grad():
        shapes = [o.shape for o in (lambda r: r if isinstance(r, tuple) else (r,))(cpu(*inputs))]
    out_weights = [random(s, 100 + i) for i, s in enumerate(shapes)]
    expected_outs, expected_grads = run(cpu, inputs, torch.float32, "cpu", out_weights)
    got_outs, got_grads = run(xpu, inputs, dtype, "xpu", out_weights)
    check(got_outs, expected_outs, dtype)
    check(got_grads, expected_grads, dtype)


GRU_CASES = {
    "one layer": dict(),
    "two layers": dict(num_layers=2),
    "batch first": dict(batch_first=True),
    "bidirectional": dict(bidirectional=True),
    "two bidirectional layers": dict(num_layers=2, bidirectional=True),
    "without bias": dict(bias=False),
}


@pytest.mark.parametrize("dtype", list(TOLERANCE))
@pytest.mark.parametrize("initial_state", [False, True], ids=["zero state", "initial state"])
@pytest.mark.parametrize("options", list(GRU_CASES.values()), ids=list(GRU_CASES))
def test_gru_matches_the_cpu(options, initial_state, dtype):
    batch_first = options.get("batch_first", False)
    x = random((BATCH, STEPS, INPUT) if batch_first else (STEPS, BATCH, INPUT), 1)
    directions = 2 if options.get("bidirectional") else 1
    h0 = random((options.get("num_layers", 1) * directions, BATCH, HIDDEN), 2)
    compare(lambda: torch.nn.GRU(INPUT, HIDDEN, **options), [x, h0] if initial_state else [x], dtype)


CELL_CASES = {
    "batch": dict(input_shape=(BATCH, INPUT), hx_shape=(BATCH, HIDDEN)),
    "one sample": dict(input_shape=(INPUT,), hx_shape=(HIDDEN,)),
    "without bias": dict(input_shape=(BATCH, INPUT), hx_shape=(BATCH, HIDDEN), bias=False),
}


@pytest.mark.parametrize("dtype", list(TOLERANCE))
@pytest.mark.parametrize("initial_state", [False, True], ids=["zero state", "initial state"])
@pytest.mark.parametrize("case", list(CELL_CASES.values()), ids=list(CELL_CASES))
def test_gru_cell_matches_the_cpu(case, initial_state, dtype):
    x, hx = random(case["input_shape"], 3), random(case["hx_shape"], 4)
    bias = case.get("bias", True)
    compare(lambda: torch.nn.GRUCell(INPUT, HIDDEN, bias=bias), [x, hx] if initial_state else [x], dtype)


def test_gru_cell_steps_in_order_with_the_stream():
    # a loop of cells on a stream of its own: each step reads the state the one before wrote
    cpu, xpu = layers(lambda: torch.nn.GRUCell(INPUT, HIDDEN), torch.float32)
    xs = random((STEPS, BATCH, INPUT), 5)
    h_cpu, h_xpu = torch.zeros(BATCH, HIDDEN), torch.zeros(BATCH, HIDDEN, device="xpu")
    with torch.no_grad(), sarvenkit.stream(sarvenkit.Stream()):
        for x in xs:
            h_cpu, h_xpu = cpu(x, h_cpu), xpu(x.to("xpu"), h_xpu)
        got = h_xpu.cpu()
    torch.testing.assert_close(got, h_cpu, rtol=TOLERANCE[torch.float32], atol=TOLERANCE[torch.float32])


@pytest.mark.parametrize(
    "args, message",
    [
        (lambda d: (torch.ones(3, 24, **d), torch.ones(3, 24, **d), torch.ones(3, 7, **d)), "input_gates must be"),
        (lambda d: (torch.ones(3, 24, **d), torch.ones(2, 24, **d), torch.ones(3, 8, **d)), "hidden_gates must be"),
        (lambda d: (torch.ones(3, 24, **d), torch.ones(3, 24, **d), torch.ones(3, 8, **d), torch.ones(24, **d), None),
         "both biases"),
        (lambda d: (torch.ones(3, 24, **d), torch.ones(3, 24, **d), torch.ones(3, 8, **d), torch.ones(23, **d),
                    torch.ones(24, **d)), "input_bias must be"),
        (lambda d: (torch.ones(3, 24, **d), torch.ones(3, 24, dtype=torch.half, device="xpu"), torch.ones(3, 8, **d)),
         "of type"),
        (lambda d: (torch.ones(3, 24, **d), torch.ones(3, 24), torch.ones(3, 8, **d)), "every tensor on xpu"),
    ],
    ids=["hx", "hidden gates", "one bias", "bias size", "dtypes", "devices"],
)
def test_fused_gru_cell_refuses_bad_operands(args, message):
    with pytest.raises(RuntimeError, match=message):
        torch.ops.aten._thnn_fused_gru_cell(*args({"device": "xpu"}))


def negated_view(t):
    """t as a view with the negative bit over memory holding -t."""
    return torch._neg_view(t.neg().to("xpu"))


def strided(t):
    """t on xpu as every other element of a wider tensor."""
    return torch.stack([t, torch.zeros_like(t)], -1).reshape(*t.shape[:-1], -1).to("xpu")[..., ::2]


def transposed(t):
    return t.t().contiguous().to("xpu").t() if t.dim() == 2 else t.to("xpu")


@pytest.mark.parametrize("layout", [negated_view, strided, transposed])
def test_fused_gru_cell_reads_operands_of_any_layout(layout):
    gates = [random((BATCH, 3 * HIDDEN), 6), random((BATCH, 3 * HIDDEN), 7), random((BATCH, HIDDEN), 8),
             random((3 * HIDDEN,), 9), random((3 * HIDDEN,), 10)]
    cell = torch.ops.aten._thnn_fused_gru_cell
    expected = cell(*[g.to("xpu") for g in gates])
    got = cell(*[layout(g) for g in gates])
    for g, e in zip(got, expected):
        assert torch.equal(g.cpu(), e.cpu())
