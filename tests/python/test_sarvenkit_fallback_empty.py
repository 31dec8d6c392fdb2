"""Operators on empty batches and zero-size dimensions, in float and Half, against the
same calls on the CPU. A device without an operator's kernel can reach a CPU kernel
with inputs the CPU's own path never gives it (the group norm of an empty batch reached
the CPU's batch norm as a tensor without channels, and the process died of SIGFPE), so
the device side runs in a child process: a case that kills it fails alone, and the
child starts again after it."""

import json
import os
import subprocess
import sys

import pytest
import torch

CASES = r'''
import torch
import torch.nn.functional as F


def R(*shape, t, d, low=-1.0, high=1.0):
    g = torch.Generator().manual_seed(sum(shape) + 1)
    return (torch.rand(shape, generator=g) * (high - low) + low).to(t).to(d)


def I(*shape, n, d):
    return torch.randint(0, max(n, 1), shape, generator=torch.Generator().manual_seed(2)).to(d)


def batch_norm(d, t, training):
    rm, rv = torch.zeros(3, dtype=t, device=d), torch.ones(3, dtype=t, device=d)
    return F.batch_norm(R(0, 3, 4, t=t, d=d), rm, rv, R(3, t=t, d=d), R(3, t=t, d=d), training=training), rm, rv


CASES = {
    # norms
    "group_norm": lambda d, t: F.group_norm(R(0, 2, t=t, d=d), 1),
    "group_norm affine": lambda d, t: F.group_norm(R(0, 4, 3, t=t, d=d), 2, R(4, t=t, d=d), R(4, t=t, d=d)),
    "group_norm of empty rows": lambda d, t: F.group_norm(R(2, 4, 0, t=t, d=d), 2),
    "layer_norm": lambda d, t: F.layer_norm(R(0, 5, t=t, d=d), (5,), R(5, t=t, d=d), R(5, t=t, d=d)),
    "layer_norm of empty rows": lambda d, t: F.layer_norm(R(3, 0, t=t, d=d), (0,)),
    "batch_norm training": lambda d, t: batch_norm(d, t, True),
    "batch_norm evaluation": lambda d, t: batch_norm(d, t, False),
    "instance_norm": lambda d, t: F.instance_norm(R(0, 3, 4, t=t, d=d)),
    "local_response_norm": lambda d, t: F.local_response_norm(R(0, 3, 4, t=t, d=d), 2),
    "normalize": lambda d, t: F.normalize(R(0, 3, t=t, d=d)),
    # pooling, interpolation, padding
    "max_pool2d with indices": lambda d, t: F.max_pool2d(R(0, 2, 6, 6, t=t, d=d), 2, return_indices=True),
    "avg_pool2d": lambda d, t: F.avg_pool2d(R(0, 2, 6, 6, t=t, d=d), 2),
    "adaptive_avg_pool2d": lambda d, t: F.adaptive_avg_pool2d(R(0, 2, 6, 6, t=t, d=d), 3),
    "adaptive_avg_pool2d without channels": lambda d, t: F.adaptive_avg_pool2d(R(2, 0, 6, 6, t=t, d=d), 3),
    "adaptive_max_pool1d": lambda d, t: F.adaptive_max_pool1d(R(0, 2, 6, t=t, d=d), 3),
    "interpolate nearest": lambda d, t: F.interpolate(R(0, 2, 4, 4, t=t, d=d), scale_factor=2),
    "interpolate bilinear": lambda d, t: F.interpolate(R(0, 2, 4, 4, t=t, d=d), scale_factor=2, mode="bilinear"),
    "interpolate bicubic": lambda d, t: F.interpolate(R(0, 2, 4, 4, t=t, d=d), scale_factor=2, mode="bicubic"),
    "interpolate area": lambda d, t: F.interpolate(R(0, 2, 4, 4, t=t, d=d), size=(2, 2), mode="area"),
    "grid_sample": lambda d, t: F.grid_sample(R(0, 2, 4, 4, t=t, d=d), R(0, 3, 3, 2, t=t, d=d), align_corners=False),
    "pad reflect": lambda d, t: F.pad(R(0, 2, 4, t=t, d=d), (2, 2), mode="reflect"),
    "unfold": lambda d, t: F.unfold(R(0, 2, 4, 4, t=t, d=d), 2),
    # reductions and cumulative operators
    "sum over an empty dimension": lambda d, t: R(0, 3, t=t, d=d).sum(0),
    "mean over an empty dimension": lambda d, t: R(0, 3, t=t, d=d).mean(0),
    "prod over an empty dimension": lambda d, t: R(0, 3, t=t, d=d).prod(0),
    "amax of empty rows": lambda d, t: R(0, 3, t=t, d=d).amax(1),
    "max of empty rows": lambda d, t: R(0, 3, t=t, d=d).max(1),
    "var over an empty dimension": lambda d, t: R(0, 3, t=t, d=d).var(0),
    "logsumexp over an empty dimension": lambda d, t: torch.logsumexp(R(0, 3, t=t, d=d), 0),
    "vector_norm of nothing": lambda d, t: torch.linalg.vector_norm(R(0, 3, t=t, d=d)),
    "median of empty rows": lambda d, t: R(0, 3, t=t, d=d).median(1),
    "cumsum": lambda d, t: torch.cumsum(R(0, 3, t=t, d=d), 0),
    "cumprod of empty rows": lambda d, t: torch.cumprod(R(0, 3, t=t, d=d), 1),
    "cummax": lambda d, t: torch.cummax(R(0, 3, t=t, d=d), 0),
    "logcumsumexp": lambda d, t: torch.logcumsumexp(R(0, 3, t=t, d=d), 0),
    # softmax
    "softmax": lambda d, t: torch.softmax(R(0, 5, t=t, d=d), -1),
    "softmax over an empty dimension": lambda d, t: torch.softmax(R(3, 0, t=t, d=d), -1),
    "log_softmax": lambda d, t: torch.log_softmax(R(0, 5, t=t, d=d), 0),
    # losses
    "mse_loss": lambda d, t: F.mse_loss(R(0, 3, t=t, d=d), R(0, 3, t=t, d=d)),
    "cross_entropy": lambda d, t: F.cross_entropy(R(0, 5, t=t, d=d), I(0, n=5, d=d)),
    "cross_entropy summed": lambda d, t: F.cross_entropy(R(0, 5, t=t, d=d), I(0, n=5, d=d), reduction="sum"),
    "nll_loss 2d": lambda d, t: F.nll_loss(R(0, 5, 2, 2, t=t, d=d), I(0, 2, 2, n=5, d=d)),
    "binary_cross_entropy_with_logits": lambda d, t: F.binary_cross_entropy_with_logits(
        R(0, 3, t=t, d=d), R(0, 3, t=t, d=d, low=0.0)),
    "kl_div": lambda d, t: F.kl_div(R(0, 3, t=t, d=d), R(0, 3, t=t, d=d, low=0.0), reduction="batchmean"),
    # embedding, products, convolution
    "embedding": lambda d, t: F.embedding(I(0, n=5, d=d), R(5, 3, t=t, d=d)),
    "embedding_bag": lambda d, t: F.embedding_bag(I(0, n=5, d=d), R(5, 3, t=t, d=d),
                                                  torch.zeros(2, dtype=torch.long, device=d)),
    "linear": lambda d, t: F.linear(R(0, 4, t=t, d=d), R(3, 4, t=t, d=d), R(3, t=t, d=d)),
    "linear of empty rows": lambda d, t: F.linear(R(2, 0, t=t, d=d), R(3, 0, t=t, d=d), R(3, t=t, d=d)),
    "addr": lambda d, t: torch.addr(R(0, 3, t=t, d=d), R(0, t=t, d=d), R(3, t=t, d=d)),
    "stack": lambda d, t: torch.stack([R(0, 3, t=t, d=d), R(0, 3, t=t, d=d)]),
    "cdist": lambda d, t: torch.cdist(R(0, 3, t=t, d=d), R(4, 3, t=t, d=d)),
    "conv2d": lambda d, t: F.conv2d(R(0, 2, 6, 6, t=t, d=d), R(3, 2, 3, 3, t=t, d=d), R(3, t=t, d=d)),
    "conv_transpose2d": lambda d, t: F.conv_transpose2d(R(0, 2, 4, 4, t=t, d=d), R(2, 3, 3, 3, t=t, d=d)),
    # sorting and selection
    "sort": lambda d, t: torch.sort(R(0, 3, t=t, d=d), 0),
    "topk": lambda d, t: torch.topk(R(0, 3, t=t, d=d), 2),
    "topk of nothing": lambda d, t: torch.topk(R(4, 3, t=t, d=d), 0),
    "unique": lambda d, t: torch.unique(R(0, t=t, d=d), return_inverse=True, return_counts=True),
    "searchsorted in nothing": lambda d, t: torch.searchsorted(R(0, t=t, d=d), R(3, t=t, d=d)),
    "kthvalue of empty rows": lambda d, t: R(0, 3, t=t, d=d).kthvalue(1, 1),
    "index_add of nothing": lambda d, t: R(3, 3, t=t, d=d).index_add(0, I(0, n=3, d=d), R(0, 3, t=t, d=d)),
    "scatter_reduce of nothing": lambda d, t: R(3, 3, t=t, d=d).scatter_reduce(0, I(0, 3, n=3, d=d),
                                                                               R(0, 3, t=t, d=d), "amax"),
}
'''

# The child reads lines "case|dtype", prints START before each case and its outcome as
# JSON after it.
RUNNER = r'''
import json
import sys

import sarvenkit


def encode(r):
    if isinstance(r, torch.Tensor):
        return [{"dtype": str(r.dtype), "shape": list(r.shape), "values": r.cpu().tolist()}]
    return [e for x in r for e in encode(x)]


for line in sys.stdin:
    case, dtype = line.rstrip("\n").split("|")
    print("START", flush=True)
    try:
        outcome = {"results": encode(CASES[case]("xpu", getattr(torch, dtype)))}
    except RuntimeError as e:
        outcome = {"error": str(e).splitlines()[0]}
    print(json.dumps(outcome), flush=True)
'''

DTYPES = ["float32", "float16"]


def cases():
    namespace = {}
    exec(CASES, namespace)
    return namespace["CASES"]


def run_on_device(todo):
    """run_on_device() runs the cases `todo` ("case|dtype") in child processes, starting
    a new child after one that died, and returns their outcomes by case."""
    outcomes = {}
    while todo:
        try:
            child = subprocess.run([sys.executable, "-c", CASES + RUNNER], input="".join(f"{c}\n" for c in todo),
                                   capture_output=True, text=True, env=dict(os.environ), timeout=300)
            stdout, stderr, status = child.stdout, child.stderr, child.returncode
        except subprocess.TimeoutExpired as e:
            text = [o.decode() if isinstance(o, bytes) else o or "" for o in (e.stdout, e.stderr)]
            stdout, stderr, status = text[0], text[1], "hung"
        lines = stdout.splitlines()
        done = [json.loads(line) for line in lines if line != "START"]
        for case, outcome in zip(todo, done):
            outcomes[case] = outcome
        todo = todo[len(done):]
        if todo and lines.count("START") > len(done):  # the child died (or hung) in the next case
            outcomes[todo[0]] = {"died": status, "stderr": stderr[-2000:]}
            todo = todo[1:]
        elif todo:
            pytest.fail(f"the child stopped before a case ({status}): {stderr[-2000:]}")
    return outcomes


@pytest.fixture(scope="module")
def on_device():
    return run_on_device([f"{case}|{dtype}" for case in cases() for dtype in DTYPES])


def reference(case, dtype):
    """The case on the CPU as a list of tensors: in its own dtype where the CPU runs it,
    else in float with float results rounded to Half; None where the CPU refuses it."""
    def results(r):
        return [r] if isinstance(r, torch.Tensor) else [e for x in r for e in results(x)]
    try:
        return results(cases()[case]("cpu", dtype))
    except RuntimeError:
        if dtype != torch.half:
            return None
    try:
        return [r.half() if r.dtype == torch.float else r for r in results(cases()[case]("cpu", torch.float))]
    except RuntimeError:
        return None


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", list(cases()))
def test_zero_size_inputs_give_what_the_cpu_gives(case, dtype, on_device):
    got = on_device[f"{case}|{dtype}"]
    assert "died" not in got, f"the device's process died ({got.get('died')}): {got.get('stderr')}"
    expected = reference(case, getattr(torch, dtype))
    if expected is None:
        assert "error" in got, "the CPU refuses this call, the device accepted it"
        return
    assert "error" not in got, got.get("error")
    assert [(r["dtype"], r["shape"]) for r in got["results"]] == [(str(e.dtype), list(e.shape)) for e in expected]
    for r, e in zip(got["results"], expected):
        torch.testing.assert_close(torch.tensor(r["values"], dtype=e.dtype).reshape(e.shape), e, rtol=0, atol=0,
                                   equal_nan=True)
