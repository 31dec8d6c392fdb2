"""fork() after the device was used: the child has the parent's memory but none of the
runtime's worker threads. Its first use of the device raises a RuntimeError that says
so, within seconds, instead of waiting forever for work no thread will run; a child
that leaves the device alone (and frees the XPU tensors it inherited) exits normally."""

import json

import pytest

from isolated import run_isolated

FORK_ERROR = "cannot be used in a forked child process"

# Each scenario's child runs `action` on the tensors it inherited from a parent that has
# launched work and, while the child runs, keeps its default stream held (so that the
# parent's work is still pending). The parent reports each child's outcome: the first
# line of its error, "no error", or "hang" when it had not exited after 20 seconds, and
# its exit code. The children of NORMAL_EXIT leave through the interpreter's own exit
# (finalizers and atexit handlers run: a few seconds); the others leave at once.
PARENT = r"""
import json, multiprocessing, os, sys, time
import torch, sarvenkit, tarsio
from sarvenkit import _C

x = torch.ones(1, 4096, dtype=torch.half, device="xpu")
w = torch.ones(16, 4096, dtype=torch.half, device="xpu")
y = tarsio.forward(x, w)
strided = torch.arange(12.).reshape(3, 4).to("xpu").t()
# A CPU product (BLAS on several threads) before the forks: a child's own CPU products
# must not wait for the parent's BLAS threads, which fork() does not copy.
cpu_x = torch.randn(512, 512)
cpu_y = cpu_x @ cpu_x

def cpu_product():
    # the BLAS call alone, checked on a few elements: PyTorch's own parallel loops (an
    # elementwise operation on a large tensor) cannot run in a child whose parent ran
    # them, since their OpenMP threads are not copied either
    if not torch.equal((cpu_x @ cpu_x)[:2, :2], cpu_y[:2, :2]):
        raise RuntimeError("the child's CPU product differs from the parent's")

ACTIONS = {
    "copy_to_xpu": lambda: torch.ones(4).to("xpu"),
    "converting_copy_to_xpu": lambda: torch.ones(64).to("xpu", torch.half),
    "kernel_launch": lambda: tarsio.forward(x, w),
    "inherited_tensor_cpu": lambda: strided.cpu(),
    "inherited_tensor_print": lambda: print(y),
    "synchronize_with_pending_work": lambda: sarvenkit.synchronize(),
    "stream_synchronize": lambda: sarvenkit.current_stream().synchronize(),
    "allocate_xpu_tensor": lambda: torch.empty(1024, device="xpu"),
    "memory_stats": lambda: sarvenkit.memory_stats(),
    "free_inherited_tensors": lambda: globals().update(x=None, w=None, y=None, strided=None),
    "nothing": lambda: None,
    "cpu_product": cpu_product,
}

NORMAL_EXIT = {"synchronize_with_pending_work", "nothing"}

def outcome_of_child(action):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            ACTIONS[action]()
            outcome = "no error"
        except RuntimeError as e:
            outcome = str(e).splitlines()[0]
        os.write(write_end, outcome.encode())
        os.close(write_end)
        if action in NORMAL_EXIT:
            sys.exit(0)
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hang", None
    with os.fdopen(read_end) as f:
        return f.read(), os.waitstatus_to_exitcode(status)

def touch_device(_):
    return torch.ones(4).to("xpu").sum().item()

def leave_device_alone(n):
    return n * n

results = {}
gate = _C._hold_stream(0, 0)  # the parent's default stream stays busy while children run
for action in ACTIONS:
    results[action] = outcome_of_child(action)
gate.release()
sarvenkit.synchronize()

pool = multiprocessing.get_context("fork").Pool(2)
try:
    results["pool_leaving_device_alone"] = (str(pool.map(leave_device_alone, [2, 3], chunksize=1)), 0)
    try:
        pool.apply_async(touch_device, (0,)).get(timeout=20)
        results["pool_touching_device"] = ("no error", 0)
    except multiprocessing.TimeoutError:
        results["pool_touching_device"] = ("hang", None)
    except RuntimeError as e:
        results["pool_touching_device"] = (str(e).splitlines()[0], 0)
finally:
    pool.terminate()
# The parent's device still works.
assert torch.equal(tarsio.forward(x, w).cpu(), y.cpu())
print(json.dumps(results))
"""

TOUCHING = ["copy_to_xpu", "converting_copy_to_xpu", "kernel_launch", "inherited_tensor_cpu",
            "inherited_tensor_print", "synchronize_with_pending_work", "stream_synchronize",
            "allocate_xpu_tensor", "memory_stats", "pool_touching_device"]
UNTOUCHED = {"free_inherited_tensors": "no error", "nothing": "no error", "pool_leaving_device_alone": "[4, 9]",
             "cpu_product": "no error"}


@pytest.fixture(scope="module")
def outcomes():
    result = run_isolated(PARENT, timeout=300)
    assert result.returncode == 0, result.stderr
    return {k: tuple(v) for k, v in json.loads(result.stdout.splitlines()[-1]).items()}


@pytest.mark.parametrize("scenario", TOUCHING)
def test_a_forked_child_that_touches_the_device_gets_an_error(outcomes, scenario):
    message, exit_code = outcomes[scenario]
    assert FORK_ERROR in message and "'spawn' start method" in message, message
    assert exit_code == 0


@pytest.mark.parametrize("scenario", sorted(UNTOUCHED))
def test_a_forked_child_that_leaves_the_device_alone_is_unaffected(outcomes, scenario):
    assert outcomes[scenario] == (UNTOUCHED[scenario], 0)
