"""Operators the device runs through its fallback that a stream may run in its turn: the
out= forms of ATen's structured element-wise operators, mean and cat, on float or double
XPU tensors (or Half ones, where the CPU's kernel takes Half), when the current stream's queue has work queued and is the device's only
queue. Such a call returns without waiting for the kernels before it, keeps its place in
the stream's order, gives the CPU's values, on any thread and under checked execution,
and a stream first used after it sees what it wrote; calls that do not fit (an out
tensor to resize or that overlaps an input, Half that the CPU widens, mixed types) wait for the device
and give what the CPU gives. A process starts with one queue a device, so the cases that
queue run each in a child: a call that waited for a held stream would never return."""

import os

import pytest
import torch
import torch.nn.functional as F

import sarvenkit
from sarvenkit import _C

from isolated import run_isolated

N = 16 * _C._SCALE_FLOATS_PER_GROUP

# Each takes a and b, float XPU tensors of N elements, and gives a new tensor by
# operators that a stream may run in their turn, and views.
OPERATORS = {
    "add": lambda a, b: a + b,
    "add a scalar": lambda a, b: a + 1e-6,
    "sub with alpha": lambda a, b: torch.sub(a, b, alpha=0.5),
    "mul broadcast": lambda a, b: a.view(-1, 64) * b[:64],
    "div": lambda a, b: a / (b * b + 1),
    "rsqrt": lambda a, b: torch.rsqrt(a * a + 1),
    "silu": lambda a, b: F.silu(a),
    "neg": lambda a, b: -a,
    "exp": lambda a, b: torch.exp(a / 64),
    "cos": lambda a, b: torch.cos(a),
    "sin": lambda a, b: torch.sin(b),
    "pow scalar": lambda a, b: a.pow(2),
    "pow tensor": lambda a, b: (a * a).pow(b / 64),
    "mean keepdim": lambda a, b: a.view(-1, 128).mean(-1, keepdim=True),
    "mean": lambda a, b: a.view(16, -1).mean(0),
    "cat": lambda a, b: torch.cat([a.view(-1, 64), b.view(-1, 64)[:, :32]], dim=-1),
    "strided inputs": lambda a, b: a.view(-1, 2)[:, 0] * b.view(-1, 2)[:, 1],
    "half add": lambda a, b: a.half() + b.half(),
    "half arithmetic": lambda a, b: (-(a.half() - b.half()) * b.half()) / (b.half() * b.half() + 1),
    "half pow": lambda a, b: a.half().pow(2),
    "half mean": lambda a, b: a.half().view(-1, 128).mean(-1, keepdim=True),
    "half cat": lambda a, b: torch.cat([a.half().view(-1, 64), b.half().view(-1, 64)], dim=0),
}


def values(seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(N, generator=g) * 8 - 4).to("xpu")


def in_child(check, timeout=120):
    """Runs check() of this module in a fresh interpreter, whose device has one queue."""
    result = run_isolated(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_sarvenkit_queued_ops
        test_sarvenkit_queued_ops.{check.__name__}()
        print("done")
    """, timeout=timeout)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["done"]


def expected_of(op, x, y):
    return op(x.cpu() * 2, y.cpu())


def operands(x, y):
    """a = 2x and b = y, each written by a kernel queued on the current stream."""
    a, b = torch.empty(N, device="xpu"), torch.empty(N, device="xpu")
    _C._launch_scale(x, a, 2.0, "before")
    _C._launch_scale(y, b, 1.0, "before")
    return a, b


def check_operators_on_a_held_stream():
    """Every operator, called between kernels on the held default stream, returns; once
    the gate opens the results are the CPU's, and a kernel after each reads its result."""
    x, y = values(0), values(1)
    s = sarvenkit.current_stream()
    for name, op in OPERATORS.items():
        a, b, after = torch.zeros(N, device="xpu"), torch.zeros(N, device="xpu"), torch.zeros(N, device="xpu")
        sarvenkit.synchronize()
        gate = _C._hold_stream(s.device_index, s.stream_id)
        try:
            _C._launch_scale(x, a, 2.0, "before")
            _C._launch_scale(y, b, 1.0, "before")
            result = op(a, b)
            if result.numel() == N and result.dtype == torch.float32:
                _C._launch_scale(result.view(-1), after, 3.0, "after")
            assert not s.query(), name
        finally:
            gate.release()
        sarvenkit.synchronize()
        expected = expected_of(op, x, y)
        torch.testing.assert_close(result.cpu(), expected, msg=name)
        if result.numel() == N and result.dtype == torch.float32:
            torch.testing.assert_close(after.cpu(), (expected.reshape(-1).double() * 3).float(), msg=name)


def test_operators_on_a_held_stream_return_and_run_in_turn():
    in_child(check_operators_on_a_held_stream)


def check_a_new_stream_sees_what_queued_operators_wrote():
    """A stream first used after queued calls, on this thread or another, sees what they
    wrote, though its copy would run at once on an idle queue."""
    x, y = values(2), values(3)
    for name, op in OPERATORS.items():
        a, b = operands(x, y)
        result = op(a, b)
        with sarvenkit.stream(sarvenkit.Stream()):  # a new queue from the second case on: idle, none new after
            torch.testing.assert_close(result.cpu(), expected_of(op, x, y), msg=name)
        sarvenkit.synchronize()


def test_a_stream_first_used_after_queued_operators_sees_what_they_wrote():
    in_child(check_a_new_stream_sees_what_queued_operators_wrote)


def check_threads_queueing_operators_between_kernels():
    import threading

    x = values(4)
    results, errors = {}, []

    def work(index):
        try:
            y = torch.empty(N, device="xpu")
            for _ in range(20):
                _C._launch_scale(x, y, float(index + 1), f"thread {index}")
                z = torch.cat([(y * 0.5 + 1)[: N // 2], -(-y[N // 2:]) * 0.5 + 1], 0) - 1
                _C._launch_scale(z, y, 2.0, f"thread {index}")
            results[index] = y.cpu()
        except Exception as e:  # noqa: BLE001  (reported by the main thread)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sarvenkit.synchronize()
    assert not errors, errors
    for index, y in results.items():
        torch.testing.assert_close(y, x.cpu() * (index + 1))


def test_threads_queueing_operators_between_kernels_keep_their_own_order():
    in_child(check_threads_queueing_operators_between_kernels)


def check_checked_launches_see_what_queued_operators_wrote():
    x, y = values(5), values(6)
    with sarvenkit.checked():
        for name, op in OPERATORS.items():
            a, b = operands(x, y)
            result = op(a, b).reshape(-1)
            if result.numel() == N and result.dtype == torch.float32:
                out = torch.empty(N, device="xpu")
                _C._launch_scale(result, out, 0.5, "reads the result")
                sarvenkit.synchronize()  # no fault
                torch.testing.assert_close(out.cpu(), expected_of(op, x, y).reshape(-1) * 0.5, msg=name)
        # A faulty launch before a queued operator is raised once; the operator still runs.
        small, sink = torch.ones(N // 16, device="xpu"), torch.zeros(N // 16, device="xpu")
        a = torch.empty(N, device="xpu")
        _C._launch_scale(x, a, 1.0, "before")
        _C._launch_scale(small, sink, 1.0, "faulty", count=N // 8)
        result = a * 3
        try:
            sarvenkit.synchronize()
        except RuntimeError as e:
            assert "outside every live allocation" in str(e), e
        else:
            raise AssertionError("the faulty launch was not reported")
        sarvenkit.synchronize()
        torch.testing.assert_close(result.cpu(), x.cpu() * 3)


def test_checked_launches_see_what_queued_operators_wrote():
    in_child(check_checked_launches_see_what_queued_operators_wrote)


# Calls that a stream does not run in its turn: they wait for the device and give what
# the CPU gives, with kernels queued before them.
WAITING_CALLS = {
    "out= to resize": lambda a, b: torch.add(a, b, out=torch.empty(3, device=a.device)),
    "in place": lambda a, b: a.clone().mul_(b),
    "out= overlapping an input": lambda a, b: torch.mul(a, b, out=a.clone()[:N]),
    "half silu": lambda a, b: F.silu(a.half()).float(),
    "half and float": lambda a, b: a.half() + b,
    "mixed types": lambda a, b: a + b.double(),
    "dtype argument": lambda a, b: a.view(16, -1).mean(1, dtype=torch.float64),
    "cat with an empty tensor": lambda a, b: torch.cat([a, torch.empty(0, device=a.device)]),
    "out= of the right size": lambda a, b: torch.mul(a, b, out=torch.empty(N, device=a.device)),
}

# Calls the CPU refuses, with kernels queued before them: the CPU's error, at the call.
REFUSED_CALLS = {
    "shapes that do not broadcast": (lambda a, b: torch.add(a, b[:3], out=torch.empty(N, device=a.device)),
                                     "must match the size"),
    "dimension out of range": (lambda a, b: torch.mean(a, 3, out=torch.empty(1, device=a.device)),
                               "Dimension out of range"),
    "cat of mismatching shapes": (lambda a, b: torch.cat([a.view(-1, 64), b.view(-1, 32)], 0,
                                                         out=torch.empty(64, 64, device=a.device)),
                                  "Sizes of tensors must match"),
}

# The CPU has no Half kernel for these: the device computes them in float and rounds.
WIDENED_REFERENCES = {"half silu": lambda a, b: F.silu(a.half().float()).half().float()}


def check_calls_that_do_not_fit():
    x, y = values(7), values(8)
    for name, call in WAITING_CALLS.items():
        a, b = operands(x, y)
        got = call(a, b)
        reference = WIDENED_REFERENCES.get(name, call)
        torch.testing.assert_close(got.cpu(), reference(x.cpu() * 2, y.cpu()), msg=name)


def check_refused_calls():
    x, y = values(11), values(12)
    for name, (call, message) in REFUSED_CALLS.items():
        a, b = operands(x, y)
        try:
            call(a, b)
        except (RuntimeError, IndexError) as e:  # IndexError: the CPU's for a dimension
            assert message in str(e), (name, e)
        else:
            raise AssertionError(f"{name}: not refused")
        sarvenkit.synchronize()  # nothing left for a queue to report


def test_calls_the_cpu_refuses_are_refused_at_the_call():
    in_child(check_refused_calls)


def test_calls_that_do_not_fit_wait_and_give_what_the_cpu_gives():
    in_child(check_calls_that_do_not_fit)


# A CPU kernel that Python gives aten::mul.out: it notes the thread it runs on.
PYTHON_MUL_OUT = """
import threading
import torch
python_kernel_threads = []

def mul_out(self, other, *, out):
    python_kernel_threads.append(threading.get_ident())
    return out.copy_(self * other + 1)

lib = torch.library.Library("aten", "IMPL")
lib.impl("mul.out", mul_out, "CPU")
"""


def check_operators_with_a_python_kernel(threads):
    """An operator that Python gave a CPU kernel runs it on the calling thread, with
    kernels queued before it, and gives what it computes; the others still queue."""
    import threading
    x, y = values(13), values(14)
    for _ in range(20):
        a, b = operands(x, y)
        got = torch.mul(a, b, out=torch.empty(N, device="xpu"))
        torch.testing.assert_close(got.cpu(), x.cpu() * 2 * y.cpu() + 1)
    assert threads == [threading.get_ident()] * 20
    a, b = operands(x, y)
    s = sarvenkit.current_stream()
    gate = _C._hold_stream(s.device_index, s.stream_id)
    try:
        got = torch.add(a, b, out=torch.empty(N, device="xpu"))  # still queued: returns on a held stream
        assert not s.query()
    finally:
        gate.release()
    torch.testing.assert_close(got.cpu(), x.cpu() * 2 + y.cpu())


@pytest.mark.parametrize("registered", ["before the device's import", "after it"])
def test_an_operator_with_a_python_kernel_runs_it_on_the_calling_thread(registered):
    register_first = registered.startswith("before")
    result = run_isolated((PYTHON_MUL_OUT if register_first else "") + f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import test_sarvenkit_queued_ops
{"" if register_first else "exec(test_sarvenkit_queued_ops.PYTHON_MUL_OUT)"}
test_sarvenkit_queued_ops.check_operators_with_a_python_kernel(python_kernel_threads)
print("done")
""", timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["done"]


@pytest.mark.parametrize("name", list(OPERATORS))
def test_operators_with_several_streams_give_what_the_cpu_gives(name):
    x, y = values(9), values(10)
    a, b = torch.empty(N, device="xpu"), torch.empty(N, device="xpu")
    # A Half operand is converted on the stream that wrote it: a conversion is a copy on
    # the current stream, which nothing orders after another stream's kernel (the
    # operator's own .half() of a Half tensor is the tensor itself).
    own_type = (lambda t: t.half()) if name.startswith("half") else (lambda t: t)
    with sarvenkit.stream(sarvenkit.Stream()):
        _C._launch_scale(y, b, 1.0, "other stream")
        b = own_type(b)
    _C._launch_scale(x, a, 2.0, "own stream")
    a = own_type(a)
    torch.testing.assert_close(OPERATORS[name](a, b).cpu(), expected_of(OPERATORS[name], x, y))
