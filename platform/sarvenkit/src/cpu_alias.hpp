#pragma once
// XPU memory is host memory, so a CPU tensor can stand for an XPU tensor without a copy:
// same bytes, offset, sizes, strides and element type. The host runs CPU operators on
// such aliases, inside queue actions or once the device's queues are idle.

#include <ATen/ATen.h>

#include <functional>
#include <string>
#include <utility>

namespace sarvenkit {

// cpu_storage_alias() is a CPU storage over the bytes of `storage`. It does not keep
// them alive: the caller orders its use before their release. It is resizable, so an
// operator may grow it, which moves it to fresh CPU memory and leaves `storage` alone.
c10::Storage cpu_storage_alias(const c10::Storage& storage);

// cpu_alias() is a CPU tensor over the memory of `t` with `t`'s layout and type.
at::Tensor cpu_alias(const at::Tensor& t, c10::Storage cpu_storage);
inline at::Tensor cpu_alias(const at::Tensor& t) { return cpu_alias(t, cpu_storage_alias(t.storage())); }

// xpu_view() is a view of the memory of the XPU tensor `base` with the given layout
// and type.
at::Tensor xpu_view(const at::Tensor& base, caffe2::TypeMeta dtype, c10::IntArrayRef sizes, c10::IntArrayRef strides,
                    int64_t storage_offset);

// host_action() wraps `fn` for a queue action: it runs under the operators of the CPU
// backend alone, with the dispatch state of a worker thread whichever thread runs it (a
// copy task may run on the thread that submits or waits, whose modes and autocast
// must not reach it).
template <typename F>
std::function<void()> host_action(F fn) {
  return [fn = std::move(fn)]() mutable {
    const c10::impl::ForceDispatchKeyGuard workers_state{
        c10::impl::LocalDispatchKeySet(c10::impl::PODLocalDispatchKeySet{})};
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    fn();
  };
}

// xpu_fallback() runs an operator that has no XPU kernel: it waits for the queues of
// the devices involved, runs the CPU kernel on aliases of the XPU tensors (in float
// when the CPU kernel has no Half kernel) and hands back XPU results; a float out= call
// of a structured operator behind queued work goes into the queue instead.
void xpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack);

// note_python_kernel() tells the fallback that Python registered a kernel for the
// operator `name`.`overload` ("aten::mul", "out"): its calls run on the calling thread
// from then on, never queued, since a worker thread must not run Python code.
void note_python_kernel(const std::string& name, const std::string& overload);

}  // namespace sarvenkit
