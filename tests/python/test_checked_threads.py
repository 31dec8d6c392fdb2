"""sarvenkit.checked() is a setting of the thread that opens the block: blocks of
several threads interleave without disturbing one another, and each thread comes back
to the default (SARVENKIT_CHECKED) once its blocks are closed, whatever the order."""

import threading

import pytest
import torch

import sarvenkit
from isolated import run_isolated
from sarvenkit import _C

N = _C._SCALE_FLOATS_PER_GROUP
DEFAULT = _C.checked_enabled()


def faulty_launch():
    """A launch that reads and writes past its tensors: under checks, an error; only
    ever submitted under checks, since without them it would write past its tensor."""
    x = torch.ones(N, device="xpu")
    y = torch.zeros(N, device="xpu")
    _C._launch_scale(x, y, 1.0, "faulty", count=2 * N)
    return x, y


class ScriptedThreads:
    """Runs steps on named threads in exactly the order of the script: each step waits
    for the one before it to finish. A step is (thread, action, argument)."""

    def __init__(self, script):
        self.script = script
        self.turn = [threading.Event() for _ in script]
        self.done = [threading.Event() for _ in script]
        self.seen = [None] * len(script)
        self.errors = []

    def _thread(self, name):
        blocks = {}
        kept = []
        for i, (who, action, arg) in enumerate(self.script):
            if who != name:
                continue
            self.turn[i].wait(30)
            try:
                if action == "enter":
                    blocks[arg] = sarvenkit.checked(arg != "off")
                    blocks[arg].__enter__()
                elif action == "exit":
                    blocks.pop(arg).__exit__(None, None, None)
                elif action == "launch":
                    kept.append(faulty_launch())
                self.seen[i] = _C.checked_enabled()
            except BaseException as e:  # reported by run()
                self.errors.append(repr(e))
            self.done[i].set()

    def run(self):
        names = sorted({who for who, _, _ in self.script})
        threads = [threading.Thread(target=self._thread, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for turn, done in zip(self.turn, self.done):
            turn.set()
            assert done.wait(30), "a scripted step did not finish"
        for t in threads:
            t.join()
        assert self.errors == []
        return self.seen


# Each step names the block it opens or closes ("on" opens checked(), "off" checked(False),
# "on2" a second checked()) and the setting its thread must see right after it.
INTERLEAVINGS = {
    "on-then-off-closed-in-opening-order": [
        ("A", "enter", "on", True), ("B", "enter", "off", False),
        ("A", "exit", "on", DEFAULT), ("B", "exit", "off", DEFAULT)],
    "on-then-off-closed-nested": [
        ("A", "enter", "on", True), ("B", "enter", "off", False),
        ("B", "exit", "off", DEFAULT), ("A", "exit", "on", DEFAULT)],
    "both-on-one-thread-launching-in-between": [
        ("A", "enter", "on", True), ("B", "enter", "on", True), ("B", "exit", "on", DEFAULT),
        ("A", "launch", None, True), ("A", "exit", "on", DEFAULT)],
    "one-thread-closes-out-of-order": [
        ("A", "enter", "on", True), ("A", "enter", "off", False), ("B", "enter", "on", True),
        ("A", "exit", "on", False), ("B", "launch", None, True), ("A", "exit", "off", DEFAULT),
        ("B", "exit", "on", DEFAULT)],
}


@pytest.mark.parametrize("steps", INTERLEAVINGS.values(), ids=INTERLEAVINGS.keys())
def test_interleaved_blocks_of_two_threads_restore_what_they_found(steps):
    seen = ScriptedThreads([(who, action, arg) for who, action, arg, _ in steps]).run()
    assert seen == [expected for *_, expected in steps]
    launches = sum(action == "launch" for _, action, _, _ in steps)
    for _ in range(launches):  # every launch ran under its own thread's block
        with pytest.raises(RuntimeError, match="checked execution"):
            sarvenkit.synchronize()
    sarvenkit.synchronize()
    assert _C.checked_enabled() == DEFAULT


def test_the_environment_checks_every_thread_but_those_in_an_unchecked_block():
    result = run_isolated("""
        import threading
        import sarvenkit
        from sarvenkit import _C
        inside, outside = threading.Event(), threading.Event()
        seen = {}
        def unchecked():
            with sarvenkit.checked(False):
                seen["block"] = _C.checked_enabled()
                inside.set()
                outside.wait(30)
            seen["after"] = _C.checked_enabled()
        t = threading.Thread(target=unchecked)
        t.start()
        inside.wait(30)
        seen["other"] = _C.checked_enabled()
        outside.set()
        t.join()
        print(sorted(seen.items()))
    """, timeout=120, SARVENKIT_CHECKED="1")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str([("after", True), ("block", False), ("other", True)])
