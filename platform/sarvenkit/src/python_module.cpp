// sarvenkit._C: the Python face of the XPU device. The package's Python code builds its
// API (streams, context managers) on these functions. Names with a leading underscore
// exist for the package's tests.

#include <torch/extension.h>

#include <ATen/autocast_mode.h>
#include <c10/core/Event.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <sarvenkit/xpu.hpp>
#include <sycl/ext/zentro/checked.hpp>

#include "allocator.hpp"
#include "cpu_alias.hpp"
#include "profiler.hpp"
#include "streams.hpp"
#include "test_kernels.hpp"

namespace py = pybind11;

namespace sarvenkit {

namespace {

// checked_index() is `device` as a device index, refused unless it names a device (before
// narrowing, so that 300 does not pass for 44).
c10::DeviceIndex checked_index(int device) {
  TORCH_CHECK(device >= 0 && device < device_count(), "XPU device index ", device,
              " is out of range: this process has ", static_cast<int>(device_count()),
              " XPU device(s) (set SARVENKIT_DEVICE_COUNT for more)");
  return static_cast<c10::DeviceIndex>(device);
}

c10::DeviceIndex device_or_current(std::optional<int> device) {
  return device ? checked_index(*device) : current_device();
}

c10::Stream make_stream(int device, int64_t id) {
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, checked_index(device)), id);
}

py::tuple stream_tuple(const c10::Stream& s) { return py::make_tuple(static_cast<int>(s.device_index()), s.id()); }

// synchronize() waits for the queues of the device (of every device when None), makes
// what they released reusable, then raises the first launch error found; the errors of
// other devices and queues stay for later calls.
void synchronize(std::optional<int> device) {
  py::gil_scoped_release no_gil;
  std::vector<c10::DeviceIndex> devices;
  if (device) {
    devices.push_back(device_or_current(device));
  } else {
    for (c10::DeviceIndex d = 0; d < device_count(); ++d) devices.push_back(d);
  }
  for (c10::DeviceIndex d : devices) {
    collect_errors(d);
    reclaim_released(d);
  }
  for (c10::DeviceIndex d : devices) raise_kept_error(d);
}

// Gate holds a stream's queue at one point until released, so tests can observe what
// happens while work is queued and not yet run. While held it occupies one worker of
// the pool, so other streams need a second worker to make progress. Anything that waits
// for the held stream (a copy to or from the host on it, an operator of the CPU
// fallback on its device) waits until the gate is released.
class Gate {
 public:
  explicit Gate(const c10::Stream& stream) : state_(std::make_shared<State>()) {
    queue_of(stream).submit([state = state_](sycl::handler& h) {
      h.host_task([state] {
        std::unique_lock<std::mutex> lock(state->m);
        state->cv.wait(lock, [&] { return state->open; });
      });
    });
  }
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void release() {
    {
      std::lock_guard<std::mutex> lock(state_->m);
      state_->open = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// launch_scale() submits y = factor * x through the guard's current stream and the
// profiler record, as a kernel launcher does, and returns the line it reports as its
// launch site.
// `count` floats are processed (all of them when None); a count beyond the tensors is
// how tests make a faulty launch for checked execution to catch.
std::uint32_t launch_scale(const at::Tensor& x, const at::Tensor& y, double factor, const std::string& label,
                           std::optional<int64_t> count) {
  TORCH_CHECK(x.device().type() == c10::DeviceType::XPU && y.device() == x.device(),
              "_launch_scale: x and y must be on one XPU device");
  TORCH_CHECK(x.scalar_type() == at::kFloat && y.scalar_type() == at::kFloat, "_launch_scale: float tensors only");
  TORCH_CHECK(x.is_contiguous() && y.is_contiguous() && x.numel() == y.numel(),
              "_launch_scale: contiguous tensors of one size");
  const int64_t n = count.value_or(x.numel());
  TORCH_CHECK(n >= 0 && n % testing::kScaleFloatsPerGroup == 0, "_launch_scale: count must be a multiple of ",
              testing::kScaleFloatsPerGroup);
  const c10::Stream stream = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getStream(x.device());
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  const auto site = sycl::detail::code_location::current();
  sycl::event event = testing::submit_scale(queue, x.data_ptr<float>(), y.data_ptr<float>(),
                                            static_cast<std::size_t>(n), static_cast<float>(factor), site);
  xpu::profiler_record(label, event);
  return site.lineNumber();
}

py::dict stats_dict(const MemoryStats& s) {
  py::dict d;
  d["allocated_bytes"] = s.allocated_bytes;
  d["peak_allocated_bytes"] = s.peak_allocated_bytes;
  d["pending_bytes"] = s.pending_bytes;
  d["cached_bytes"] = s.cached_bytes;
  d["reserved_bytes"] = s.reserved_bytes;
  d["system_allocations"] = s.system_allocations;
  return d;
}

}  // namespace

}  // namespace sarvenkit

PYBIND11_MODULE(_C, m) {
  using namespace sarvenkit;
  namespace checked = sycl::ext::zentro::checked;
  m.doc() = "The XPU device: streams, synchronisation, profiling, checked execution and memory";

  m.def("device_count", [] { return static_cast<int>(device_count()); });
  m.def("current_device", [] { return static_cast<int>(current_device()); });
  m.def("set_device", [](int device) { set_current_device(checked_index(device)); });
  m.def("synchronize", &synchronize, py::arg("device") = py::none());

  m.def("current_stream", [](std::optional<int> device) { return stream_tuple(current_stream(device_or_current(device))); },
        py::arg("device") = py::none());
  m.def("pool_stream", [](std::optional<int> device) { return stream_tuple(stream_from_pool(device_or_current(device))); },
        py::arg("device") = py::none());
  m.def("exchange_stream", [](int device, int64_t id) {
    const c10::Stream s = make_stream(device, id);
    queue_of(s);  // validates the stream
    return stream_tuple(exchange_stream(s));
  });
  m.def("stream_query", [](int device, int64_t id) {
    const sycl::queue& q = queue_of(make_stream(device, id));
    const std::uint64_t submitted = q.ext_zentro_submitted();
    return q.ext_zentro_completed() >= submitted;
  });
  m.def("stream_synchronize", [](int device, int64_t id) {
    sycl::queue& q = queue_of(make_stream(device, id));
    py::gil_scoped_release no_gil;
    q.wait();
  });
  m.def("stream_wait_stream", [](int device, int64_t id, int other_device, int64_t other_id) {
    // Through c10::Event, which is how PyTorch orders streams with the guard's events.
    c10::Event event(c10::DeviceType::XPU);
    event.record(make_stream(other_device, other_id));
    event.block(make_stream(device, id));
  });

  py::class_<KernelRecord>(m, "KernelRecord")
      .def_readonly("label", &KernelRecord::label)
      .def_property_readonly("kernel", [](const KernelRecord& r) { return r.command.kernel_name; })
      .def_property_readonly("device", [](const KernelRecord& r) { return r.command.device; })
      .def_readonly("stream", &KernelRecord::stream)
      .def_readonly("start_ns", &KernelRecord::start_ns)
      .def_readonly("end_ns", &KernelRecord::end_ns)
      .def_readonly("duration_us", &KernelRecord::duration_us)
      .def_property_readonly("global_range",
                             [](const KernelRecord& r) {
                               const sycl::range<2> g = r.command.range.get_global_range();
                               return std::make_tuple(g[0], g[1]);
                             })
      .def_property_readonly("local_range",
                             [](const KernelRecord& r) {
                               const sycl::range<2> l = r.command.range.get_local_range();
                               return std::make_tuple(l[0], l[1]);
                             })
      .def_property_readonly("params",
                             [](const KernelRecord& r) {
                               std::vector<std::tuple<int, int, int>> out;
                               for (const auto& p : r.command.params) out.emplace_back(p.kind, p.info, p.offset);
                               return out;
                             })
      .def_property_readonly("vecra", [](const KernelRecord& r) { return r.command.vecra; })
      .def_property_readonly("slm_bytes", [](const KernelRecord& r) { return r.command.slm_bytes; })
      .def_property_readonly("file", [](const KernelRecord& r) { return r.command.file; })
      .def_property_readonly("function", [](const KernelRecord& r) { return r.command.function; })
      .def_property_readonly("line", [](const KernelRecord& r) { return r.command.line; })
      .def_property_readonly("column", [](const KernelRecord& r) { return r.command.column; })
      .def("__repr__", [](const KernelRecord& r) {
        return "KernelRecord(label='" + r.label + "', kernel='" + r.command.kernel_name +
               "', device=" + std::to_string(r.command.device) + ", stream=" + std::to_string(r.stream) +
               ", duration_us=" + std::to_string(r.duration_us) + ")";
      });

  py::class_<ProfileSession, std::shared_ptr<ProfileSession>>(m, "ProfileSession")
      .def(py::init<>())
      .def("start", &ProfileSession::start)
      .def("stop", &ProfileSession::stop, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("active", &ProfileSession::active)
      .def("records", &ProfileSession::records, py::call_guard<py::gil_scoped_release>());

  m.def("checked_enabled", [] { return checked::enabled(); });
  m.def("open_checked_block", [](bool on) { return checked::open_block(on); });
  m.def("close_checked_block", [](std::uint64_t token) { checked::close_block(token); });

  m.def("autocast_enabled", [] { return at::autocast::is_xpu_enabled(); });
  m.def("set_autocast_enabled", [](bool on) {
    // The device autocasts to half; a thread that never set the type holds another.
    at::autocast::set_autocast_xpu_dtype(at::kHalf);
    at::autocast::set_xpu_enabled(on);
  });

  m.def("_note_python_kernel", &note_python_kernel, py::arg("name"), py::arg("overload"));

  m.def("memory_stats", [](std::optional<int> device) { return stats_dict(memory_stats(device_or_current(device))); },
        py::arg("device") = py::none());
  m.def("empty_cache", &empty_cache);

  py::class_<Gate>(m, "_Gate").def("release", &Gate::release);
  m.def("_hold_stream", [](int device, int64_t id) { return std::make_unique<Gate>(make_stream(device, id)); });
  m.def("_launch_scale", &launch_scale, py::arg("x"), py::arg("y"), py::arg("factor"), py::arg("label"),
        py::arg("count") = py::none());
  m.def("_is_registered", [](std::uintptr_t address) { return checked::is_registered(reinterpret_cast<void*>(address)); });
  m.attr("_SCALE_SLM_BYTES") = testing::kScaleSlmBytes;
  m.attr("_SCALE_FLOATS_PER_GROUP") = testing::kScaleFloatsPerGroup;
}
