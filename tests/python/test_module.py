"""The module tarsio: its attributes, bindings, entry checks and profiling records."""

import pytest
import torch

import sarvenkit
import tarsio

XPU = "xpu"


def xpu_half(*shape):
    return torch.zeros(*shape, dtype=torch.half, device=XPU)


def linear_args():
    return xpu_half(1, 4096), xpu_half(256, 4096, 16)


def sdp_args(q_len=1):
    return xpu_half(1, 2, q_len, 128), xpu_half(1, 2, 3, 128), xpu_half(1, 2, 3, 128)


def test_module_has_exactly_the_two_functions_and_no_docstring():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(dir(tarsio)) - standard == {"forward", "sdp_forward"}
    assert tarsio.__doc__ is None


@pytest.mark.parametrize(
    "function, doc",
    [
        (tarsio.forward, "forward(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor\n\nLinear forward (XPU)\n"),
        (
            tarsio.sdp_forward,
            "sdp_forward(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor\n\n"
            "SDP forward (XPU)\n",
        ),
    ],
)
def test_docstring_holds_signature_and_description(function, doc):
    assert function.__doc__ == doc


@pytest.mark.parametrize(
    "call",
    [
        lambda: tarsio.forward(input=linear_args()[0], weight=linear_args()[1]),
        lambda: tarsio.forward(*linear_args(), weight=linear_args()[1]),
        lambda: tarsio.forward(linear_args()[0]),
        lambda: tarsio.forward(*linear_args(), linear_args()[1]),
        lambda: tarsio.forward(linear_args()[0], "weight"),
        lambda: tarsio.sdp_forward(*sdp_args()[:2]),
        lambda: tarsio.sdp_forward(*sdp_args(), sdp_args()[0]),
        lambda: tarsio.sdp_forward(q=sdp_args()[0], k=sdp_args()[1], v=sdp_args()[2]),
    ],
    ids=["keywords", "positional-and-keyword", "one-arg", "three-args", "not-a-tensor", "sdp-two", "sdp-four",
         "sdp-keywords"],
)
def test_wrong_arity_keywords_or_types_raise_type_error(call):
    with pytest.raises(TypeError, match="supported"):
        call()


def contiguous_xpu():
    return xpu_half(4, 4096)


def strided_xpu():
    return xpu_half(4096, 4).t()


def cpu_half():
    return torch.zeros(4, 4096, dtype=torch.half)


# Each row: the arguments and the message of the first check they fail, in check order.
LINEAR_FAILURES = [
    ("cpu-input", lambda: (cpu_half(), contiguous_xpu()), "input must be a XPU tensor"),
    ("cpu-input-strided-weight", lambda: (cpu_half(), strided_xpu()), "input must be a XPU tensor"),
    ("strided-input-cpu-weight", lambda: (strided_xpu(), cpu_half()), "input must be contiguous"),
    ("cpu-weight", lambda: (contiguous_xpu(), cpu_half()), "weights must be a XPU tensor"),
    ("strided-weight", lambda: (contiguous_xpu(), strided_xpu()), "weights must be contiguous"),
]

SDP_FAILURES = [
    ("cpu-q", lambda: (torch.zeros(1, 2, 1, 128), xpu_half(1, 2, 3, 128), xpu_half(1, 2, 3, 128)),
     "q must be a XPU tensor"),
    ("cpu-k-and-v", lambda: (xpu_half(1, 2, 1, 128), torch.zeros(1, 2, 3, 128), torch.zeros(1, 2, 3, 128)),
     "k must be a XPU tensor"),
    ("cpu-v", lambda: (xpu_half(1, 2, 1, 128), xpu_half(1, 2, 3, 128), torch.zeros(1, 2, 3, 128)),
     "v must be a XPU tensor"),
]


@pytest.mark.parametrize("name, args, message", LINEAR_FAILURES, ids=[r[0] for r in LINEAR_FAILURES])
def test_forward_checks_in_order(name, args, message):
    with pytest.raises(RuntimeError, match=message):
        tarsio.forward(*args())


@pytest.mark.parametrize("name, args, message", SDP_FAILURES, ids=[r[0] for r in SDP_FAILURES])
def test_sdp_forward_checks_in_order(name, args, message):
    with pytest.raises(RuntimeError, match=message):
        tarsio.sdp_forward(*args())


def test_entries_compare_device_type_not_index():
    x = torch.zeros(1, 4096, dtype=torch.half, device="xpu:0")
    w = torch.zeros(16, 4096, dtype=torch.half, device="xpu:1")
    # The entry lets two XPU devices through; the operator refuses the pair.
    with pytest.raises(RuntimeError, match="one device"):
        tarsio.forward(x, w)


def test_non_contiguous_query_reaches_the_operator():
    q = xpu_half(1, 2, 128, 2).transpose(2, 3)  # q_len 2, not contiguous
    k, v = xpu_half(1, 2, 3, 128), xpu_half(1, 2, 3, 128)
    with pytest.raises(RuntimeError, match="q_len must be 1 for this kernel impl"):
        tarsio.sdp_forward(q, k, v)


def recorded(prof, name):
    return [e for e in prof.function_events if e.name == name]


def test_linear_record_carries_the_input_only():
    x, w = linear_args()
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        tarsio.forward(x, w)
    (event,) = recorded(prof, "vornel_linear_fp16_forward")
    assert event.input_shapes == [[1, 4096]]


def test_sdp_record_carries_q_k_v_in_order():
    q = xpu_half(1, 2, 1, 128)
    k = xpu_half(1, 2, 5, 128)
    v = xpu_half(1, 2, 5, 128)
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        tarsio.sdp_forward(q, k, v)
    (event,) = recorded(prof, "vornel_sdp_fp16_forward")
    assert event.input_shapes == [[1, 2, 1, 128], [1, 2, 5, 128], [1, 2, 5, 128]]


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: tarsio.forward(cpu_half(), contiguous_xpu()), "vornel_linear_fp16_forward"),
        (lambda: tarsio.sdp_forward(torch.zeros(1, 2, 1, 128), *sdp_args()[1:]), "vornel_sdp_fp16_forward"),
    ],
    ids=["forward", "sdp_forward"],
)
def test_refused_call_opens_no_record(call, name):
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        with pytest.raises(RuntimeError):
            call()
    assert recorded(prof, name) == []


def test_call_whose_operator_fails_leaves_a_closed_record():
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        with pytest.raises(RuntimeError, match="q_len must be 1 for this kernel impl"):
            tarsio.sdp_forward(*sdp_args(q_len=2))
    (event,) = recorded(prof, "vornel_sdp_fp16_forward")
    assert event.time_range.end >= event.time_range.start


@pytest.mark.parametrize(
    "call, kernel",
    [
        (lambda: tarsio.forward(*linear_args()), "gemmCommonDim4096Fp16V0<half>"),
        (lambda: tarsio.sdp_forward(*sdp_args()), "sdpFp16SingleBlock"),
    ],
    ids=["forward", "sdp_forward"],
)
def test_each_call_hands_one_kernel_to_the_profiler(call, kernel):
    with sarvenkit.profile() as p:
        call()
        sarvenkit.synchronize()
    assert [(r.label, r.kernel) for r in p.records] == [("ovrin_kernel", kernel)]
