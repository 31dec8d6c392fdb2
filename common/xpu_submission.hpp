#pragma once
// The one sequence by which every kernel of the module is launched: the queue behind a
// device's current stream, then one submission whose event goes to the profiler under
// the label "ovrin_kernel" and is released without waiting.

#include <functional>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

namespace tarsio {

// current_xpu_queue() is the queue behind `device`'s current stream, looked up anew on
// every call so that a change of stream is followed. A device type without a
// registered guard fails as PyTorch's guard lookup does, before anything is touched.
sycl::queue& current_xpu_queue(c10::Device device);

// submit_xpu_kernel() submits `command_group` on `queue` with `launch_site`, hands the
// event to the profiler and returns without waiting. An exception from the command
// group leaves it with nothing enqueued and no profiler record.
void submit_xpu_kernel(sycl::queue& queue, const std::function<void(sycl::handler&)>& command_group,
                       const sycl::detail::code_location& launch_site = sycl::detail::code_location::current());

}  // namespace tarsio
