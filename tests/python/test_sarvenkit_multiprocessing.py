"""XPU tensors and torch.multiprocessing: XPU memory cannot be shared with another
process, so every way of sending an XPU tensor there (a DataLoader with spawn workers,
a queue between processes) ends in an error that says what to do, in the process that
would use the tensor, instead of an obscure error or a wait for an item that never
comes. Each case runs in a child interpreter with a time limit."""

import textwrap

import pytest

from isolated import run_isolated

# The spawned processes import the dataset and the worker function from this module, so
# it lives in a file of its own beside the child's script.
HELPERS = '''
import torch
import sarvenkit  # noqa: F401 - registers the device in spawned processes too


class Items(torch.utils.data.Dataset):
    def __init__(self, device):
        self.device = device

    def __len__(self):
        return 4

    def __getitem__(self, i):
        return torch.full((2,), float(i), device=self.device)


def put_tensor(queue, device, received):
    queue.put(torch.full((2,), 7.0, device=device))
    received.wait(60)  # a shared CPU tensor is handed over while its sender lives
'''

# Each scenario sends tensors made on `device` ("xpu", or "cpu" for the advice: send CPU
# tensors, move them to the device in the main process) and prints what it received.
SCENARIOS = {
    "loader collating batches": '''
        loader = torch.utils.data.DataLoader(Items(device), batch_size=2, num_workers=1,
                                             multiprocessing_context="spawn")
        received = [batch.to("xpu") for batch in loader]
    ''',
    "loader without batching": '''
        loader = torch.utils.data.DataLoader(Items(device), batch_size=None, num_workers=1,
                                             multiprocessing_context="spawn", timeout=60)
        received = [item.to("xpu") for item in loader]
    ''',
    "queue from a spawned process": '''
        context = torch.multiprocessing.get_context("spawn")
        queue = context.Queue()
        done = context.Event()
        worker = context.Process(target=put_tensor, args=(queue, device, done))
        worker.start()
        try:
            received = [queue.get(timeout=60).to("xpu")]
        finally:
            done.set()
            worker.join()
    ''',
}

CHILD = '''
import sys
sys.path.insert(0, {folder!r})
import torch
from helpers import Items, put_tensor

if __name__ == "__main__":
    device = {device!r}
    try:
{scenario}
        print("received", [t.device.type for t in received])
    except RuntimeError as e:
        print("error", str(e))
'''


def run_scenario(tmp_path, scenario, device):
    (tmp_path / "helpers.py").write_text(HELPERS)
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(folder=str(tmp_path), device=device,
                                   scenario=textwrap.indent(textwrap.dedent(scenario), " " * 8)))
    # a script file rather than -c: spawned processes re-import the main module's file
    result = run_isolated(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')", timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("scenario", list(SCENARIOS.values()), ids=list(SCENARIOS))
def test_xpu_tensors_sent_to_another_process_are_refused_with_advice(tmp_path, scenario):
    out = run_scenario(tmp_path, scenario, "xpu")
    assert out.startswith("error"), out
    assert "cannot be shared between processes" in out and "CPU tensors" in out and "to('xpu')" in out


@pytest.mark.parametrize("scenario", ["loader collating batches", "queue from a spawned process"])
def test_cpu_tensors_sent_and_moved_to_the_device_arrive(tmp_path, scenario):
    out = run_scenario(tmp_path, SCENARIOS[scenario], "cpu")
    assert out.startswith("received ['xpu'"), out
