#pragma once
// The one sequence by which every kernel of the module is launched: the queue behind a
// device's current stream, then one submission whose event goes to the profiler under
// the label "ovrin_kernel" and is released without waiting. Beside it, what the host
// sides do to a tensor before a kernel reads its data.

#include <cstddef>
#include <functional>

#include <ATen/core/Tensor.h>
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

// zero_fill_on_queue() enqueues, on `queue`, the zeroing of `bytes` bytes at `dst`, in
// queue order with the kernels around it, and returns without waiting; zero bytes
// enqueue nothing.
void zero_fill_on_queue(sycl::queue& queue, void* dst, std::size_t bytes);

// has_lazy_sign() is whether `t` carries a negative or conjugate bit: a view whose
// values are its data negated or conjugated, though it passes is_contiguous().
bool has_lazy_sign(const at::Tensor& t);

// with_sign_applied() is `t` itself, or, for a tensor with a negative or conjugate bit, a
// new tensor on t's device holding the values t stands for, with no bit set. Kernels
// read data_ptr() and would otherwise see the data without its sign. Call it after every
// refusal: it allocates and computes.
at::Tensor with_sign_applied(const at::Tensor& t);

}  // namespace tarsio
