#include "common/xpu_submission.hpp"

#include <cstring>

#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sarvenkit/xpu.hpp>

namespace tarsio {

sycl::queue& current_xpu_queue(c10::Device device) {
  const c10::impl::DeviceGuardImplInterface* guard =
      c10::impl::device_guard_impl_registry[static_cast<size_t>(device.type())].load();
  if (guard == nullptr) guard = c10::impl::getDeviceGuardImpl(device.type());  // raises PyTorch's error
  return xpu::get_queue_from_stream(guard->getStream(device));
}

void submit_xpu_kernel(sycl::queue& queue, const std::function<void(sycl::handler&)>& command_group,
                       const sycl::detail::code_location& launch_site) {
  sycl::event event = queue.submit(command_group, launch_site);
  xpu::profiler_record("ovrin_kernel", event);
}

void zero_fill_on_queue(sycl::queue& queue, void* dst, std::size_t bytes) {
  if (bytes == 0) return;
  // The host function holds only the address and the size: releasing it, wherever the
  // queue does, destroys no tensor and runs no user code.
  queue.submit([dst, bytes](sycl::handler& h) { h.host_task([dst, bytes] { std::memset(dst, 0, bytes); }); });
}

bool has_lazy_sign(const at::Tensor& t) { return t.is_neg() || t.is_conj(); }

at::Tensor with_sign_applied(const at::Tensor& t) {
  if (!has_lazy_sign(t)) return t;
  // The alias without the bits reads the data as it lies; the sign is then computed from
  // it by plain operators, each of which takes a tensor without a bit.
  at::Tensor data = t.is_conj() ? at::_conj(t) : t;
  if (data.is_neg()) data = at::_neg_view(data);
  at::Tensor values = t.is_conj() ? at::conj_physical(data) : data;
  return t.is_neg() ? at::neg(values) : values;
}

}  // namespace tarsio
