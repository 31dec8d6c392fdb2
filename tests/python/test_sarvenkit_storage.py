"""Storages of XPU tensors: set_ shares them, storages copy, clone and deep-copy on their
device, and torch.save/torch.load carry them to the CPU and back onto any XPU device."""

import copy
import io
import re

import pytest
import torch

import sarvenkit

two_devices = pytest.mark.skipif(sarvenkit.device_count() < 2, reason="needs SARVENKIT_DEVICE_COUNT=2")


@pytest.mark.parametrize(
    "share",
    [lambda x, src: x.set_(src), lambda x, src: x.set_(src.storage()),
     lambda x, src: x.set_(src.storage(), 0, src.shape, src.stride())],
    ids=["tensor", "storage", "storage with layout"],
)
def test_set_shares_the_source_storage(share):
    src = torch.arange(6.0).to("xpu")
    x = torch.zeros(2, 2, device="xpu")
    assert share(x, src) is x
    assert x.is_xpu and x.shape == (6,) and x.data_ptr() == src.data_ptr()
    src.fill_(7.0)  # a write to the source ...
    assert x.cpu().tolist() == [7.0] * 6  # ... is seen through x
    x[2] = -1.0
    assert src.cpu().tolist()[2] == -1.0


def test_set_with_an_offset_and_strides_views_the_storage():
    src = torch.arange(12.0).to("xpu")
    x = torch.empty(0, device="xpu").set_(src.storage(), 2, (3, 2), (1, 4))
    torch.testing.assert_close(x.cpu(), torch.arange(12.0).as_strided((3, 2), (1, 4), 2))


def test_set_beyond_the_storage_grows_it_and_keeps_the_contents():
    src = torch.arange(4.0).to("xpu")
    x = torch.empty(0, device="xpu").set_(src.storage(), 0, (6,), (1,))
    assert x.storage().nbytes() >= 6 * 4
    assert x.cpu()[:4].tolist() == [0.0, 1.0, 2.0, 3.0]


def test_set_without_a_source_leaves_an_empty_xpu_tensor():
    x = torch.ones(3, device="xpu").set_()
    assert x.is_xpu and x.shape == (0,) and x.storage().device == torch.device("xpu:0")


@pytest.mark.parametrize(
    "bad_set, message",
    [(lambda x, s: x.set_(torch.ones(3, device="cpu")), "storage on different device"),
     pytest.param(lambda x, s: x.set_(torch.ones(3, device="xpu:1")), "storage on different device", marks=two_devices),
     (lambda x, s: x.set_(s, -1, (2,), (1,)), "offset must not be negative"),
     (lambda x, s: x.set_(s, 0, (2, 2), (1,)), "2 sizes but 1 strides"),
     (lambda x, s: x.set_(s, 0, (2,), (-1,)), "strides must not be negative")],
    ids=["cpu storage", "storage of xpu:1", "negative offset", "sizes and strides", "negative stride"],
)
def test_set_refuses_bad_sources_and_leaves_the_tensor_alone(bad_set, message):
    x = torch.zeros(2, device="xpu:0")
    source = torch.arange(4.0).to("xpu:0").storage()
    with pytest.raises(RuntimeError, match=message):
        bad_set(x, source)
    assert x.shape == (2,) and x.stride() == (1,) and x.storage_offset() == 0
    assert x.storage().data_ptr() != source.data_ptr() and x.cpu().tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "make",
    [lambda s: s.cpu(), lambda s: s.clone(), lambda s: copy.deepcopy(s)],
    ids=["cpu", "clone", "deepcopy"],
)
@pytest.mark.parametrize("dtype", [torch.half, torch.float32, torch.int64])
def test_storages_copy_with_their_values(make, dtype):
    x = torch.arange(10).to(dtype).to("xpu")[3:]
    made = make(x.storage())
    assert made.dtype == dtype and made.size() == 10
    assert made.tolist() == torch.arange(10).to(dtype).tolist()
    if made.device.type == "xpu":
        x.fill_(0)  # a copy, not the same memory
        assert made.tolist() == torch.arange(10).to(dtype).tolist()


def test_deepcopy_of_a_module_with_xpu_parameters_and_buffers():
    module = torch.nn.BatchNorm1d(3).to("xpu")
    module(torch.randn(4, 3, device="xpu"))  # the running statistics move away from their defaults
    clone = copy.deepcopy(module)
    for (name, a), (_, b) in zip(module.state_dict().items(), clone.state_dict().items()):
        assert b.is_xpu and b.data_ptr() != a.data_ptr(), name
        torch.testing.assert_close(b.cpu(), a.cpu(), rtol=0, atol=0)
    clone.running_mean.fill_(5.0)
    assert not (module.running_mean.cpu() == 5.0).any()


def test_deepcopy_keeps_views_sharing_one_copy():
    base = torch.arange(8.0).to("xpu")
    a, b = copy.deepcopy([base[:4], base[2:]])
    assert a.is_xpu and b.is_xpu and a.storage().data_ptr() == b.storage().data_ptr()
    a[3] = -1.0
    assert b.cpu().tolist() == [2.0, -1.0, 4.0, 5.0, 6.0, 7.0]


def state_dict():
    """Tensors of several types, devices and layouts: a view with an offset, a transposed
    one, and two views of one storage."""
    base = torch.arange(24.0).to("xpu")
    on1 = "xpu:1" if sarvenkit.device_count() > 1 else "xpu:0"
    return {"weight": torch.randn(4, 6).to("xpu").t(), "half": torch.rand(5).half().to(on1),
            "index": torch.arange(3).to("xpu"), "head": base[:6], "tail": base[10:]}


def round_trip(obj, map_location):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    buffer.seek(0)
    return torch.load(buffer, map_location=map_location)


@pytest.mark.parametrize(
    "map_location, device",
    [("cpu", "cpu"), (None, None), pytest.param("xpu:1", "xpu:1", marks=two_devices),
     pytest.param(torch.device("xpu:1"), "xpu:1", marks=two_devices)],
    ids=["to cpu", "where saved", "onto xpu:1 (str)", "onto xpu:1 (device)"],
)
def test_save_and_load_carry_xpu_tensors(map_location, device):
    saved = state_dict()
    loaded = round_trip(saved, map_location)
    assert loaded.keys() == saved.keys()
    for name, t in saved.items():
        got = loaded[name]
        assert got.device == (t.device if device is None else torch.device(device)), name
        assert got.dtype == t.dtype and got.stride() == t.stride() and got.storage_offset() == t.storage_offset()
        torch.testing.assert_close(got.cpu(), t.cpu(), rtol=0, atol=0)
    assert loaded["head"].storage().data_ptr() == loaded["tail"].storage().data_ptr()


def test_a_cpu_state_dict_loads_onto_xpu_and_into_a_module():
    module = torch.nn.Linear(4, 3)
    target = torch.nn.Linear(4, 3).to("xpu")
    target.load_state_dict(round_trip(module.state_dict(), "xpu"))
    assert target.weight.is_xpu
    torch.testing.assert_close(target.weight.detach().cpu(), module.weight.detach(), rtol=0, atol=0)


def test_load_onto_a_missing_device_is_refused():
    with pytest.raises(RuntimeError, match=f"XPU device {sarvenkit.device_count()}"):
        round_trip(torch.ones(2, device="xpu"), f"xpu:{sarvenkit.device_count()}")


# Layouts whose element count or byte extent does not fit in 64 bits: (2^32, 2^32) counts
# 0 elements once wrapped. Every operator that changes a tensor's layout must refuse them
# before it changes anything: sizes, strides, offset, storage and contents stay.
HUGE = 2**32
LAYOUT_CHANGES = {
    "set_ contiguous": (lambda x, s: x.set_(s, 0, (HUGE, HUGE)), "elements"),
    "set_ strided": (lambda x, s: x.set_(s, 0, (HUGE, HUGE), (1, 1)), "elements"),
    "set_ wrapping with a zero size": (lambda x, s: x.set_(s, 0, (HUGE, HUGE, 0), (1, 1, 1)), "elements"),
    "set_ stride past 2^64 bytes": (lambda x, s: x.set_(s, 0, (2, 2), (2**62, 1)), "overflow"),
    "set_ offset past 2^64 bytes": (lambda x, s: x.set_(s, 2**62, (2,), (1,)), "overflow"),
    "set_ offset plus extent": (lambda x, s: x.set_(s, 2**61, (2**61,), (1,)), "overflow"),
    "resize_": (lambda x, s: x.resize_(HUGE, HUGE), "elements"),
    "resize_ past 2^64 bytes": (lambda x, s: x.resize_(2**62), "overflow"),
    "resize_ beyond memory": (lambda x, s: x.resize_(2**40), "out of memory"),
    "resize_ to preserve": (lambda x, s: x.resize_(3, memory_format=torch.preserve_format), "memory format"),
    "as_strided": (lambda x, s: x.as_strided((HUGE, HUGE), (1, 1)), "storage"),
    "empty_strided": (lambda x, s: torch.empty_strided((HUGE, HUGE), (1, 1), device=x.device), "elements"),
    "empty": (lambda x, s: torch.empty((HUGE, HUGE), device=x.device), "elements"),
}


def layout_of(t):
    return t.shape, t.stride(), t.storage_offset(), t.storage().data_ptr(), t.storage().nbytes()


@pytest.mark.parametrize("change, message", list(LAYOUT_CHANGES.values()), ids=list(LAYOUT_CHANGES))
def test_refused_layouts_leave_the_tensor_and_the_storage_as_they_were(change, message):
    x = torch.arange(6.0).to("xpu")
    source = torch.arange(4.0).to("xpu").storage()
    before, source_before = layout_of(x), (source.data_ptr(), source.nbytes())
    # The error is caught here rather than by pytest.raises, and the layouts compared as
    # plain values: a tensor whose sizes reach past its storage must not be printed.
    try:
        change(x, source)
        error = None
    except RuntimeError as e:
        error = str(e)
    after, source_after = layout_of(x), (source.data_ptr(), source.nbytes())
    assert after == before and source_after == source_before
    assert error is not None and re.search(message, error), error
    assert x.cpu().tolist() == list(range(6))
