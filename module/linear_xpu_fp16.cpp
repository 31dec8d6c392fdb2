// The Python module tarsio: its initialisation and the two entry functions, which check
// where their tensors live, open a profiling record and hand over to the operators.

#include <Python.h>

#include <string>
#include <vector>

#include <ATen/record_function.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/utils/pybind.h>

#include "attention/sdp_xpu_kernel_fp16_vecra.hpp"
#include "linear/linear_xpu_kernel_fp16_vecra.hpp"
#include "module/python_version.hpp"

namespace tarsio {

namespace {

constexpr const char* kSourceFile = "linear_xpu_fp16";

void require(bool ok, const char* function, std::uint32_t line, const char* message) {
  if (!ok) c10::detail::torchCheckFail(function, kSourceFile, line, message);
}

bool on_xpu(const at::Tensor& t) { return t.device().type() == c10::DeviceType::XPU; }

// open_record() starts `record` under `name` with `inputs` when a profiler listens.
// The inputs stay alive for as long as the record, which may look at them until it ends.
void open_record(at::RecordFunction& record, const char* name, const std::vector<c10::IValue>& inputs) {
  if (!record.isActive()) return;
  if (record.needsInputs())
    record.before(name, c10::ArrayRef<const c10::IValue>(inputs.data(), inputs.size()), -1);
  else
    record.before(name, -1);
}

}  // namespace

// linear_forward() is Python's forward(input, weight).
at::Tensor linear_forward(at::Tensor input, at::Tensor weight) {
  require(on_xpu(input), "linear_forward", 45, "input must be a XPU tensor");
  require(input.is_contiguous(), "linear_forward", 45, "input must be contiguous");
  require(on_xpu(weight), "linear_forward", 46, "weights must be a XPU tensor");
  require(weight.is_contiguous(), "linear_forward", 46, "weights must be contiguous");

  std::vector<c10::IValue> inputs;
  at::RecordFunction record(at::RecordScope::FUNCTION);
  if (record.isActive()) inputs.emplace_back(input);
  open_record(record, "vornel_linear_fp16_forward", inputs);
  return linear_xpu_forward(input, weight);
}

// sdp_forward() is Python's sdp_forward(q, k, v).
at::Tensor sdp_forward(at::Tensor q, at::Tensor k, at::Tensor v) {
  require(on_xpu(q), "sdp_forward", 56, "q must be a XPU tensor");
  require(on_xpu(k), "sdp_forward", 57, "k must be a XPU tensor");
  require(on_xpu(v), "sdp_forward", 58, "v must be a XPU tensor");

  std::vector<c10::IValue> inputs;
  at::RecordFunction record(at::RecordScope::FUNCTION);
  if (record.isActive()) inputs = {c10::IValue(q), c10::IValue(k), c10::IValue(v)};
  open_record(record, "vornel_sdp_fp16_forward", inputs);
  return sdp_xpu_forward(q, k, v);
}

// PyTensor is an argument or result that Python sees as torch.Tensor. PyTorch's own
// caster converts it; this one only gives it the name Python documents it under.
struct PyTensor {
  at::Tensor tensor;
};

}  // namespace tarsio

namespace pybind11::detail {
template <>
struct type_caster<tarsio::PyTensor> {
  PYBIND11_TYPE_CASTER(tarsio::PyTensor, const_name("torch.Tensor"));

  bool load(handle src, bool convert) {
    type_caster<at::Tensor> inner;
    if (!inner.load(src, convert)) return false;
    value.tensor = cast_op<at::Tensor&&>(std::move(inner));
    return true;
  }
  static handle cast(tarsio::PyTensor src, return_value_policy policy, handle parent) {
    return type_caster<at::Tensor>::cast(std::move(src.tensor), policy, parent);
  }
};
}  // namespace pybind11::detail

namespace {
using tarsio::PyTensor;

PyTensor forward_binding(PyTensor input, PyTensor weight) {
  return {tarsio::linear_forward(std::move(input.tensor), std::move(weight.tensor))};
}
PyTensor sdp_forward_binding(PyTensor q, PyTensor k, PyTensor v) {
  return {tarsio::sdp_forward(std::move(q.tensor), std::move(k.tensor), std::move(v.tensor))};
}

// Filled in anew by every initialisation, just before the module object is created.
PyModuleDef tarsio_module_definition;

#define TARSIO_STR2(x) #x
#define TARSIO_STR(x) TARSIO_STR2(x)
constexpr const char* kBuiltForPython = TARSIO_STR(PY_MAJOR_VERSION) "." TARSIO_STR(PY_MINOR_VERSION);
}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_tarsio() {
  const char* running = Py_GetVersion();
  if (!tarsio::python_version_matches(kBuiltForPython, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 kBuiltForPython, running);
    return nullptr;
  }
  pybind11::detail::get_internals();

  tarsio_module_definition = PyModuleDef{PyModuleDef_HEAD_INIT, "tarsio", nullptr, -1, nullptr, nullptr, nullptr,
                                         nullptr, nullptr};
  PyObject* created = PyModule_Create2(&tarsio_module_definition, PYTHON_API_VERSION);
  if (created == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
    return nullptr;
  }
  auto module = pybind11::reinterpret_steal<pybind11::module_>(created);
  try {
    module.def("forward", &forward_binding, "Linear forward (XPU)");
    module.def("sdp_forward", &sdp_forward_binding, "SDP forward (XPU)");
    return module.release().ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
