"""Conjugate and negative views of XPU tensors (their bits, not their values, say conjugate
or negate): copies both ways, printing, resolving, and operators taking them, against the
same on the CPU. Such views once sent copies into endless recursion and a stack overflow,
so the device side runs in a subprocess with a timeout: a regression fails these tests
instead of crashing the suite."""

import json
import os
import subprocess
import sys

import pytest
import torch

# Each case is a function of a device name returning a tensor (compared by value) or a
# string (compared as text, the device suffix of a printed tensor aside).
CASES = r'''
import torch

def complex_values(device):
    return torch.tensor([[1 + 2j, -3 + 0.5j, 0.25 - 4j], [2 - 1j, 0j, -1 - 1j]], dtype=torch.cfloat).to(device)

def real_values(device):
    return torch.tensor([[1.5, -2.0, 0.0], [4.0, -0.25, 3.0]]).to(device)

def copy_into(device, source):
    return torch.zeros(2, 3, dtype=source.dtype, device=device).copy_(source)

CASES = {
    "conj to cpu": lambda d: complex_values(d).conj().cpu(),
    "neg view to cpu": lambda d: torch._neg_view(real_values(d)).cpu(),
    "conj resolved": lambda d: complex_values(d).conj().resolve_conj(),
    "neg view resolved": lambda d: torch._neg_view(real_values(d)).resolve_neg(),
    "conj printed": lambda d: repr(complex_values(d).conj()),
    "neg view printed": lambda d: repr(torch._neg_view(real_values(d))),
    "conj times values": lambda d: complex_values(d) * complex_values(d).conj(),
    "neg view plus one": lambda d: torch._neg_view(real_values(d)) + 1,
    "conj view copied on the device": lambda d: copy_into(d, complex_values(d).conj()),
    "neg view copied on the device": lambda d: copy_into(d, torch._neg_view(real_values(d))),
    "cpu conj view copied to the device": lambda d: copy_into(d, complex_values("cpu").conj()),
    "cpu neg view copied to the device": lambda d: copy_into(d, torch._neg_view(real_values("cpu"))),
    "device conj view copied to the cpu": lambda d: copy_into("cpu", complex_values(d).conj()),
    "copy into a conj view": lambda d: (lambda z: (z.conj().copy_(complex_values(d)), z)[1])(
        torch.zeros(2, 3, dtype=torch.cfloat, device=d)),
    "adjoint product": lambda d: complex_values(d).mH @ complex_values(d),
    "neg view product": lambda d: torch.mm(torch._neg_view(real_values(d)), real_values(d).t()),
    "conj view summed": lambda d: complex_values(d).conj().sum(dim=1),
}
'''

RUNNER = r'''
import json
import sarvenkit

def encode(r):
    if isinstance(r, str):
        return r
    r = r.cpu().resolve_conj().resolve_neg()
    return {"dtype": str(r.dtype), "values": (torch.view_as_real(r) if r.is_complex() else r).tolist()}

print(json.dumps({name: encode(fn("xpu")) for name, fn in CASES.items()}))
'''


def cases():
    namespace = {}
    exec(CASES, namespace)
    return namespace["CASES"]


@pytest.fixture(scope="module")
def on_device():
    result = subprocess.run([sys.executable, "-c", CASES + RUNNER], capture_output=True, text=True,
                            env=dict(os.environ), timeout=120)
    assert result.returncode == 0, f"the device run died ({result.returncode}): {result.stderr[-2000:]}"
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", list(cases()))
def test_conjugate_and_negative_views_on_the_device_match_the_cpu(case, on_device):
    expected = cases()[case]("cpu")
    got = on_device[case]
    if isinstance(expected, str):
        assert "device='xpu:0'" in got and got.replace(", device='xpu:0'", "") == expected
        return
    expected = expected.resolve_conj().resolve_neg()
    assert got["dtype"] == str(expected.dtype)
    values = torch.view_as_real(expected) if expected.is_complex() else expected
    torch.testing.assert_close(torch.tensor(got["values"], dtype=values.dtype), values, rtol=1e-6, atol=1e-6)
