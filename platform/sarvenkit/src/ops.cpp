// The operators the XPU device runs itself: factories, views, resize_, set_, copies, the
// matrix products and the entry points of convolutions. Everything else goes through
// xpu_fallback().

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <ATen/ExpandUtils.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/set_native.h>
#include <ATen/ops/view_native.h>
#include <c10/util/accumulate.h>
#include <torch/library.h>

#include <array>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include <sycl/handler.hpp>

#include "allocator.hpp"
#include "cpu_alias.hpp"
#include "float_matmul.hpp"
#include "half_matmul.hpp"
#include "streams.hpp"

namespace sarvenkit {

namespace {

bool is_xpu(const at::Tensor& t) { return t.device().type() == c10::DeviceType::XPU; }

void check_factory_options(c10::optional<at::Layout> layout, c10::optional<bool> pin_memory) {
  TORCH_CHECK(layout.value_or(at::kStrided) == at::kStrided, "XPU tensors are strided; got layout ", *layout);
  TORCH_CHECK(!pin_memory.value_or(false), "pin_memory applies to CPU tensors only");
}

c10::DeviceIndex factory_device(c10::optional<at::Device> device) {
  return resolve_device(device.value_or(c10::Device(c10::DeviceType::XPU)));
}

at::Tensor empty_memory_format(c10::SymIntArrayRef size, c10::optional<at::ScalarType> dtype,
                               c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                               c10::optional<bool> pin_memory, c10::optional<at::MemoryFormat> memory_format) {
  check_factory_options(layout, pin_memory);
  DeviceSwitch on(factory_device(device));
  return at::detail::empty_generic(c10::asIntArrayRefSlow(size), &xpu_allocator(),
                                   c10::DispatchKeySet(c10::DispatchKey::XPU), c10::dtype_or_default(dtype),
                                   memory_format);
}

at::Tensor empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride, c10::optional<at::ScalarType> dtype,
                         c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                         c10::optional<bool> pin_memory) {
  check_factory_options(layout, pin_memory);
  DeviceSwitch on(factory_device(device));
  return at::detail::empty_strided_generic(c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride),
                                           &xpu_allocator(), c10::DispatchKeySet(c10::DispatchKey::XPU),
                                           c10::dtype_or_default(dtype));
}

at::Tensor as_strided(const at::Tensor& self, c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
                      c10::optional<c10::SymInt> storage_offset) {
  c10::optional<int64_t> offset;
  if (storage_offset) offset = storage_offset->expect_int();
  return at::native::as_strided_tensorimpl(self, c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride),
                                           offset);
}

at::Tensor view(const at::Tensor& self, c10::SymIntArrayRef size) {
  return at::native::view(self, c10::asIntArrayRefSlow(size));
}

at::Tensor reshape_alias(const at::Tensor& self, c10::SymIntArrayRef size, c10::SymIntArrayRef stride) {
  return at::native::_reshape_alias(self, c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride));
}

// grow_storage() gives `self`'s storage at least `nbytes` bytes. The old contents are
// copied on the current stream, so work queued before still sees the old block and
// work queued after sees the new one; the old block is released behind the copy.
void grow_storage(const at::Tensor& self, std::size_t nbytes) {
  c10::StorageImpl* storage = self.storage().unsafeGetStorageImpl();
  if (nbytes <= storage->nbytes()) return;
  TORCH_CHECK(storage->resizable(), "Trying to resize storage that is not resizable");
  const c10::DeviceIndex device = self.device().index();
  c10::DataPtr fresh = xpu_allocator().allocate_on(device, nbytes);
  const std::size_t old_bytes = storage->nbytes();
  if (old_bytes > 0) {
    void* dst = fresh.get();
    const void* src = storage->data();
    current_queue(device).submit([&](sycl::handler& h) { h.memcpy(dst, src, old_bytes); });
  }
  c10::DataPtr old = storage->set_data_ptr(std::move(fresh));
  storage->set_nbytes(nbytes);
}

const at::Tensor& resize_(const at::Tensor& self, c10::SymIntArrayRef size,
                          c10::optional<at::MemoryFormat> memory_format) {
  TORCH_CHECK(!self.has_names(), "resize_ is not allowed on a tensor with named dimensions");
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  at::native::resize_impl_cpu_(impl, c10::asIntArrayRefSlow(size), c10::nullopt, /*resize_storage=*/false);
  if (impl->numel() > 0)
    grow_storage(self, at::detail::computeStorageNbytesContiguous(self.sizes(), self.dtype().itemsize(),
                                                                    self.storage_offset()));
  if (memory_format) {
    TORCH_CHECK(*memory_format != at::MemoryFormat::Preserve, "resize_: unsupported memory format ", *memory_format);
    impl->empty_tensor_restride(*memory_format);
  }
  return self;
}

// set_storage() makes `self` a view of `source`, a storage of self's device, with the
// given layout, growing the storage when the layout reaches beyond it, as the CPU does.
// No stride means contiguous. Every check comes before self or the storage changes.
at::Tensor& set_storage(at::Tensor& self, c10::Storage source, c10::SymInt storage_offset, c10::SymIntArrayRef size,
                        c10::SymIntArrayRef stride) {
  const int64_t offset = storage_offset.expect_int();
  const c10::IntArrayRef sizes = c10::asIntArrayRefSlow(size);
  const c10::IntArrayRef strides = stride.empty() ? c10::IntArrayRef() : c10::asIntArrayRefSlow(stride);
  TORCH_CHECK(offset >= 0, "set_: the storage offset must not be negative, got ", offset);
  TORCH_CHECK(strides.empty() || strides.size() == sizes.size(), "set_: ", sizes.size(), " sizes but ",
              strides.size(), " strides");
  for (int64_t s : strides) TORCH_CHECK(s >= 0, "set_: strides must not be negative, got ", strides);
  for (int64_t n : sizes) TORCH_CHECK(n >= 0, "set_: sizes must not be negative, got ", sizes);
  TORCH_CHECK(source.device() == self.storage().device(), "Attempted to set the storage of a tensor on device \"",
              self.storage().device(), "\" to a storage on different device \"", source.device(),
              "\".  This is no longer allowed; the devices must match.");
  const std::size_t itemsize = self.dtype().itemsize();
  const bool empty = c10::multiply_integers(sizes) == 0;
  const std::size_t nbytes = empty              ? 0
                             : strides.empty() ? at::detail::computeStorageNbytesContiguous(sizes, itemsize, offset)
                                               : at::detail::computeStorageNbytes(sizes, strides, itemsize, offset);
  TORCH_CHECK(nbytes <= source.nbytes() || source.resizable(), "set_: sizes ", sizes, " from offset ", offset,
              " need ", nbytes, " bytes; the storage has ", source.nbytes(), " and cannot grow");

  at::native::checkSetStorage(self, std::move(source), offset, sizes, strides);
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  impl->set_storage_offset(offset);
  const at::OptionalIntArrayRef layout = strides.empty() ? at::OptionalIntArrayRef() : strides;
  at::native::resize_impl_cpu_(impl, sizes, layout, /*resize_storage=*/false);
  grow_storage(self, nbytes);
  return self;
}

// set_source_storage() views the whole of `source` as a one-dimensional tensor.
at::Tensor& set_source_storage(at::Tensor& self, at::Storage source) {
  const int64_t numel = static_cast<int64_t>(source.nbytes() / self.dtype().itemsize());
  return self.set_(std::move(source), 0, {numel}, {});
}

// set_source_tensor() makes `self` a view of what `src` views.
at::Tensor& set_source_tensor(at::Tensor& self, const at::Tensor& src) {
  if (self.unsafeGetTensorImpl() == src.unsafeGetTensorImpl()) return self;
  return self.set_(src.storage(), src.storage_offset(), src.sizes(), src.strides());
}

// set_empty() gives `self` a fresh empty storage of its device.
at::Tensor& set_empty(at::Tensor& self) {
  const at::Tensor fresh = at::empty({0}, self.options());
  return set_storage(self, fresh.storage(), 0, c10::SymIntArrayRef({c10::SymInt(0)}), {});
}

// host_action() wraps `fn` for a queue action: it runs on a worker thread, under the
// operators of the CPU backend alone.
template <typename F>
std::function<void()> host_action(F fn) {
  return [fn = std::move(fn)]() mutable {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    fn();
  };
}

// copy_from() copies `self` into `dst` (either may be on the CPU) as an action on the
// current stream of the XPU side: a plain memcpy when both have one dense layout and
// one type, else a host action that converts or follows strides. A copy that reads or
// writes CPU memory returns once done; a copy between XPU tensors returns at once.
at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool /*non_blocking*/) {
  const bool src_xpu = is_xpu(self);
  const bool dst_xpu = is_xpu(dst);
  TORCH_CHECK(src_xpu || self.device().is_cpu(), "copy to an XPU tensor: unsupported source device ", self.device());
  TORCH_CHECK(dst_xpu || dst.device().is_cpu(), "copy from an XPU tensor: unsupported destination device ",
              dst.device());
  if (dst.numel() == 0) return dst;

  sycl::queue& queue = current_queue(dst_xpu ? dst.device().index() : self.device().index());
  const bool cross_device = src_xpu && dst_xpu && self.device() != dst.device();
  sycl::queue* src_queue = cross_device ? &current_queue(self.device().index()) : nullptr;
  sycl::event src_ready;
  if (cross_device) src_ready = src_queue->submit([](sycl::handler&) {});

  const bool plain = self.dtype() == dst.dtype() && self.sizes() == dst.sizes() && self.strides() == dst.strides() &&
                     dst.is_non_overlapping_and_dense() && !self.is_conj() && !dst.is_conj() && !self.is_neg() &&
                     !dst.is_neg();
  at::Tensor src_side = src_xpu ? cpu_alias(self) : self;
  at::Tensor dst_side = dst_xpu ? cpu_alias(dst) : dst;
  sycl::event done = queue.submit([&](sycl::handler& h) {
    if (cross_device) h.depends_on(src_ready);
    if (plain)
      h.memcpy(dst.data_ptr(), self.data_ptr(), dst.nbytes());
    else
      h.host_task(host_action([dst_side, src_side]() mutable { dst_side.copy_(src_side); }));
  });
  // The source device must not overwrite the source before the copy has read it.
  if (cross_device) src_queue->submit([&](sycl::handler& h) { h.depends_on(done); });
  if (!src_xpu || !dst_xpu) done.wait_and_throw();
  return dst;
}

at::Tensor copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  if (dst.sizes() != self.sizes()) dst.resize_(self.sizes());
  return copy_from(self, dst, false);
}

// --- matrix products ---------------------------------------------------------------

void check_same_xpu_device(const char* op, std::initializer_list<std::pair<const char*, const at::Tensor*>> args) {
  const at::Device device = args.begin()->second->device();
  for (const auto& [name, t] : args) {
    TORCH_CHECK(t->device() == device, op, ": expected every tensor on ", device, ", but ", name, " is on ",
                t->device());
  }
}

void check_same_dtype(const char* op, const at::Tensor& a, const at::Tensor& b) {
  TORCH_CHECK(a.scalar_type() == b.scalar_type(), op, ": expected mat1 and mat2 to have the same dtype, but got: ",
              a.scalar_type(), " != ", b.scalar_type());
}

bool device_computes(at::ScalarType t) { return t == at::kHalf || t == at::kFloat || t == at::kDouble; }

// run_fallback_stack() runs the operator `name`.`overload` through the fallback and
// returns its results.
template <typename... Args>
torch::jit::Stack run_fallback_stack(const char* name, const char* overload, Args&&... args) {
  const c10::OperatorHandle op = c10::Dispatcher::singleton().findSchemaOrThrow(name, overload);
  torch::jit::Stack stack;
  torch::jit::push(stack, std::forward<Args>(args)...);
  xpu_fallback(op, &stack);
  return stack;
}

template <typename... Args>
at::Tensor run_fallback(const char* name, const char* overload, Args&&... args) {
  return run_fallback_stack(name, overload, std::forward<Args>(args)...).back().toTensor();
}

// run_product() computes `product(inputs...)` into `result` as an action on the current
// stream of `result`'s device, so it stays in order with the kernels queued there.
template <typename F>
void run_product(const at::Tensor& result, F product) {
  at::Tensor out = cpu_alias(result);
  current_queue(result.device().index()).submit([&](sycl::handler& h) {
    h.host_task(host_action([out, product]() mutable { product(out); }));
  });
}

void check_matrix(const char* op, const char* name, const at::Tensor& t, int64_t dim) {
  TORCH_CHECK(t.dim() == dim, op, ": ", name, " must be a ", dim, "-D tensor, got ", t.dim(), "-D");
}

void check_multipliable(const at::Tensor& a, const at::Tensor& b) {
  TORCH_CHECK(a.size(-1) == b.size(-2), "mat1 and mat2 shapes cannot be multiplied (", a.size(-2), "x", a.size(-1),
              " and ", b.size(-2), "x", b.size(-1), ")");
}

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  check_same_xpu_device("mm", {{"self", &self}, {"mat2", &mat2}});
  check_matrix("mm", "self", self, 2);
  check_matrix("mm", "mat2", mat2, 2);
  check_multipliable(self, mat2);
  check_same_dtype("mm", self, mat2);
  if (!device_computes(self.scalar_type())) return run_fallback("aten::mm", "", self, mat2);
  at::Tensor result = at::empty({self.size(0), mat2.size(1)}, self.options());
  if (result.scalar_type() == at::kFloat) {
    float_matmul(result, self, mat2);
    return result;
  }
  run_product(result, [a = cpu_alias(self), b = cpu_alias(mat2)](at::Tensor& out) {
    if (out.scalar_type() == at::kHalf)
      half_matmul(out, a, b);
    else
      at::mm_out(out, a, b);
  });
  return result;
}

at::Tensor bmm(const at::Tensor& self, const at::Tensor& mat2) {
  check_same_xpu_device("bmm", {{"self", &self}, {"mat2", &mat2}});
  check_matrix("bmm", "self", self, 3);
  check_matrix("bmm", "mat2", mat2, 3);
  TORCH_CHECK(self.size(0) == mat2.size(0), "bmm: expected batch sizes to match, got ", self.size(0), " and ",
              mat2.size(0));
  check_multipliable(self, mat2);
  check_same_dtype("bmm", self, mat2);
  if (!device_computes(self.scalar_type())) return run_fallback("aten::bmm", "", self, mat2);
  at::Tensor result = at::empty({self.size(0), self.size(1), mat2.size(2)}, self.options());
  if (result.scalar_type() == at::kFloat) {
    float_matmul(result, self, mat2);
    return result;
  }
  run_product(result, [a = cpu_alias(self), b = cpu_alias(mat2)](at::Tensor& out) {
    if (out.scalar_type() == at::kHalf)
      half_matmul(out, a, b);
    else
      at::bmm_out(out, a, b);
  });
  return result;
}

at::Tensor addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Scalar& beta,
                 const at::Scalar& alpha) {
  check_same_xpu_device("addmm", {{"self", &self}, {"mat1", &mat1}, {"mat2", &mat2}});
  check_matrix("addmm", "mat1", mat1, 2);
  check_matrix("addmm", "mat2", mat2, 2);
  check_multipliable(mat1, mat2);
  check_same_dtype("addmm", mat1, mat2);
  TORCH_CHECK(self.scalar_type() == mat1.scalar_type(), "addmm: expected self and mat1 to have the same dtype, got ",
              self.scalar_type(), " != ", mat1.scalar_type());
  const std::vector<int64_t> shape = {mat1.size(0), mat2.size(1)};
  TORCH_CHECK(at::is_expandable_to(self.sizes(), shape), "addmm: self of shape ", self.sizes(),
              " cannot be broadcast to the product's shape ", c10::IntArrayRef(shape));
  if (!device_computes(self.scalar_type())) return run_fallback("aten::addmm", "", self, mat1, mat2, beta, alpha);
  at::Tensor result = at::empty(shape, mat1.options());
  if (result.scalar_type() == at::kFloat) {
    float_matmul(result, mat1, mat2, self, beta.toDouble(), alpha.toDouble());
    return result;
  }
  run_product(result, [s = cpu_alias(self), a = cpu_alias(mat1), b = cpu_alias(mat2), beta, alpha](at::Tensor& out) {
    if (out.scalar_type() == at::kHalf)
      half_matmul(out, a, b, s, beta.toDouble(), alpha.toDouble());
    else
      at::addmm_out(out, s, a, b, beta, alpha);
  });
  return result;
}

// --- convolutions -------------------------------------------------------------------
// A backend of its own gets convolutions as convolution_overrideable and its backward;
// the CPU's convolution picks its kernel by itself (in float for Half, as the fallback
// widens it).

at::Tensor convolution_overrideable(const at::Tensor& input, const at::Tensor& weight,
                                    const c10::optional<at::Tensor>& bias, at::IntArrayRef stride,
                                    at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                                    at::IntArrayRef output_padding, int64_t groups) {
  return run_fallback("aten::convolution", "", input, weight, bias, stride, padding, dilation, transposed,
                      output_padding, groups);
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> convolution_backward_overrideable(
    const at::Tensor& grad_output, const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef stride,
    at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed, at::IntArrayRef output_padding, int64_t groups,
    std::array<bool, 3> output_mask) {
  // The bias, when its gradient is asked for, has one entry per output channel.
  c10::optional<std::vector<int64_t>> bias_sizes;
  if (output_mask[2]) bias_sizes = std::vector<int64_t>{grad_output.size(1)};
  torch::jit::Stack results =
      run_fallback_stack("aten::convolution_backward", "", grad_output, input, weight, bias_sizes, stride, padding,
                         dilation, transposed, output_padding, groups, output_mask);
  return {results[0].toTensor(), results[1].toTensor(), results[2].toTensor()};
}

}  // namespace

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("empty.memory_format", TORCH_FN(empty_memory_format));
  m.impl("empty_strided", TORCH_FN(empty_strided));
  m.impl("as_strided", TORCH_FN(as_strided));
  m.impl("view", TORCH_FN(view));
  m.impl("_reshape_alias", TORCH_FN(reshape_alias));
  m.impl("resize_", TORCH_FN(resize_));
  m.impl("_copy_from", TORCH_FN(copy_from));
  m.impl("_copy_from_and_resize", TORCH_FN(copy_from_and_resize));
  m.impl("set_.source_Storage_storage_offset", TORCH_FN(set_storage));
  m.impl("set_.source_Storage", TORCH_FN(set_source_storage));
  m.impl("set_.source_Tensor", TORCH_FN(set_source_tensor));
  m.impl("set_", TORCH_FN(set_empty));
  m.impl("convolution_overrideable", TORCH_FN(convolution_overrideable));
  m.impl("convolution_backward_overrideable", TORCH_FN(convolution_backward_overrideable));
  m.impl("mm", TORCH_FN(mm));
  m.impl("bmm", TORCH_FN(bmm));
  m.impl("addmm", TORCH_FN(addmm));
}

// Copies resolve conjugate and negative bits themselves (the CPU's copy does, on the
// aliases): the fallbacks of those bits would resolve a source by cloning it, which
// copies it, which comes back here, without end.
TORCH_LIBRARY_IMPL(aten, Conjugate, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}

TORCH_LIBRARY_IMPL(aten, Negative, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}

TORCH_LIBRARY_IMPL(_, XPU, m) { m.fallback(torch::CppFunction::makeFromBoxedFunction<&xpu_fallback>()); }

}  // namespace sarvenkit
