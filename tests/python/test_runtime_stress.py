"""Several Python threads drive both devices and several streams at once with the work
of a decode loop: copies that convert, copies back to the CPU, forward and sdp_forward.
Copies keep tensors that Python owns inside queued commands, and the operations hold the
interpreter lock while they submit; any runtime lock held while such a tensor is
released deadlocks. The work runs in a child process, so that a deadlock fails the test."""

from isolated import run_isolated

STRESS = """
import threading, time
import torch, sarvenkit, tarsio

SECONDS = 3.0
errors = []

def worker(device, pooled):
    try:
        stream = sarvenkit.Stream(device) if pooled else sarvenkit.current_stream(device)
        with sarvenkit.stream(stream):
            x = torch.ones(1, 4096, dtype=torch.half, device=device)
            w = torch.ones(16, 4096, dtype=torch.half, device=device)
            q = torch.full((1, 2, 1, 128), 0.01, dtype=torch.half, device=device)
            k = torch.full((1, 2, 9, 128), 0.02, dtype=torch.half, device=device)
            v = torch.arange(2 * 9 * 128, dtype=torch.float).reshape(1, 2, 9, 128).div(64).half().to(device)
            grid = torch.arange(64 * 48, dtype=torch.float).reshape(64, 48)
            expected_sdp = None
            until = time.monotonic() + SECONDS
            rounds = 0
            while time.monotonic() < until or rounds < 20:
                torch.ones(64).to(device, torch.half)         # converting copy, result dropped
                y = tarsio.forward(x, w)
                strided = grid.to(device).t()                 # non-contiguous on the device
                back = strided.cpu()                          # copy back, through a host action
                out = tarsio.sdp_forward(q, k, v)
                if rounds % 8 == 0:
                    assert torch.equal(back, grid.t()), "copy back"
                    assert torch.all(y.cpu() == 4096), "forward"
                    got = out.cpu()
                    if expected_sdp is None:
                        expected_sdp = got
                    assert torch.equal(got, expected_sdp), "sdp_forward"
                rounds += 1
            sarvenkit.synchronize(device)
    except BaseException as e:
        errors.append(f"{device} pooled={pooled}: {e!r}")

plan = [(d, pooled) for d in range(sarvenkit.device_count()) for pooled in (False, True, True)]
threads = [threading.Thread(target=worker, args=(f"xpu:{d}", pooled)) for d, pooled in plan]
for t in threads:
    t.start()
for t in threads:
    t.join()
sarvenkit.synchronize()
print("errors:", errors)
print("done")
"""


def test_threads_mixing_copies_and_both_operations_finish():
    result = run_isolated(STRESS, timeout=180, SARVENKIT_DEVICE_COUNT="2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["errors: []", "done"]
