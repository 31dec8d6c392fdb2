/*
 * Looks up the queue behind a device's current stream, submits command groups on it and hands
 * their events to the profiler without waiting, and enqueues zero fills in the same queue order.
 * The sign helpers turn a tensor's lazy negate or conjugate bit into real values before kernels
 * read its raw data.
 */
#include "common/xpu_submission.hpp"


#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sarvenkit/xpu.hpp>

namespace tarsio {

sycl::queue& current_xpu_queue(c10::Device device) {
  // The registry slot is read directly. Only a null slot falls back to getDeviceGuardImpl, whose
  // lookup raises for an unregistered device type.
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
  queue.submit([dst, bytes](sycl::handler& h) { h.memset(dst, 0, bytes); });
}

bool has_lazy_sign(const at::Tensor& t) { return t.is_neg() || t.is_conj(); }

at::Tensor with_sign_applied(const at::Tensor& t) {
  // Resolving copies on the tensor's device, in order on its current stream.
  return t.resolve_conj().resolve_neg();
}

}  // namespace tarsio
