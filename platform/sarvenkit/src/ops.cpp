// The operators the XPU device runs itself: factories, views, resize_, set_, copies, the
// matrix products and the entry points of convolutions. Everything else goes through
// xpu_fallback().

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <ATen/ExpandUtils.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/set_native.h>
#include <ATen/ops/view_native.h>
#include <c10/util/safe_numerics.h>
#include <torch/library.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <sycl/handler.hpp>

#include "allocator.hpp"
#include "convert.hpp"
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

// layout_nbytes() is the storage, in bytes, that a tensor of `sizes` and `strides`
// (contiguous when there are none) with elements of `itemsize` bytes needs from `offset`
// elements into its storage; 0 when it has no element. It refuses, naming `op`, every
// layout that TensorImpl or PyTorch's storage computations would refuse: an element count
// or a byte extent past 64 bits (wrapping, (2^32, 2^32) would count 0 elements). A caller
// checks with it before it changes anything, since those refusals come halfway through
// a change of sizes.
std::size_t layout_nbytes(const char* op, c10::IntArrayRef sizes, c10::IntArrayRef strides, std::size_t itemsize,
                          int64_t offset) {
  for (int64_t n : sizes) TORCH_CHECK(n >= 0, op, ": sizes must not be negative, got ", sizes);
  for (int64_t s : strides) TORCH_CHECK(s >= 0, op, ": strides must not be negative, got ", strides);
  TORCH_CHECK(offset >= 0, op, ": the storage offset must not be negative, got ", offset);
  std::uint64_t numel = 0;
  const bool too_many = c10::safe_multiplies_u64(sizes, &numel) ||
                        numel > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
  TORCH_CHECK(!too_many, op, ": sizes ", sizes, " hold more than 2^63 - 1 elements");
  const std::size_t nbytes = strides.empty() ? at::detail::computeStorageNbytesContiguous(sizes, itemsize, offset)
                                             : at::detail::computeStorageNbytes(sizes, strides, itemsize, offset);
  return numel == 0 ? 0 : nbytes;
}

at::Tensor empty_memory_format(c10::SymIntArrayRef size, c10::optional<at::ScalarType> dtype,
                               c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                               c10::optional<bool> pin_memory, c10::optional<at::MemoryFormat> memory_format) {
  check_factory_options(layout, pin_memory);
  const c10::IntArrayRef sizes = c10::asIntArrayRefSlow(size);
  layout_nbytes("empty", sizes, {}, c10::elementSize(c10::dtype_or_default(dtype)), 0);
  DeviceSwitch on(factory_device(device));
  return at::detail::empty_generic(sizes, &xpu_allocator(), c10::DispatchKeySet(c10::DispatchKey::XPU),
                                   c10::dtype_or_default(dtype), memory_format);
}

at::Tensor empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride, c10::optional<at::ScalarType> dtype,
                         c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                         c10::optional<bool> pin_memory) {
  check_factory_options(layout, pin_memory);
  const c10::IntArrayRef sizes = c10::asIntArrayRefSlow(size), strides = c10::asIntArrayRefSlow(stride);
  TORCH_CHECK(sizes.size() == strides.size(), "empty_strided: ", sizes.size(), " sizes but ", strides.size(),
              " strides");
  layout_nbytes("empty_strided", sizes, strides, c10::elementSize(c10::dtype_or_default(dtype)), 0);
  DeviceSwitch on(factory_device(device));
  return at::detail::empty_strided_generic(sizes, strides, &xpu_allocator(), c10::DispatchKeySet(c10::DispatchKey::XPU),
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

// grow_storage() gives `storage`, of XPU device `device`, at least `nbytes` bytes. The old
// contents are copied on the current stream, so work queued before still sees the old
// block and work queued after sees the new one; the old block is released behind the
// copy. Callers grow a storage before they change a tensor's layout, so that a refusal
// (a storage that cannot grow, no memory) leaves the tensor as it was.
void grow_storage(c10::StorageImpl* storage, c10::DeviceIndex device, std::size_t nbytes) {
  if (nbytes <= storage->nbytes()) return;
  TORCH_CHECK(storage->resizable(), "Trying to resize storage that is not resizable");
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
  TORCH_CHECK(memory_format.value_or(at::MemoryFormat::Contiguous) != at::MemoryFormat::Preserve,
              "resize_: unsupported memory format ", *memory_format);
  const c10::IntArrayRef sizes = c10::asIntArrayRefSlow(size);
  const std::size_t nbytes = layout_nbytes("resize_", sizes, {}, self.dtype().itemsize(), self.storage_offset());
  grow_storage(self.storage().unsafeGetStorageImpl(), self.device().index(), nbytes);
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  at::native::resize_impl_cpu_(impl, sizes, c10::nullopt, /*resize_storage=*/false);
  if (memory_format) impl->empty_tensor_restride(*memory_format);
  return self;
}

// set_storage() makes `self` a view of `source`, a storage of self's device, with the
// given layout, growing the storage when the layout reaches beyond it, as the CPU does.
// No stride means contiguous. Every check, and the growth, come before self changes, so
// a refused call leaves self as it was.
at::Tensor& set_storage(at::Tensor& self, c10::Storage source, c10::SymInt storage_offset, c10::SymIntArrayRef size,
                        c10::SymIntArrayRef stride) {
  const int64_t offset = storage_offset.expect_int();
  const c10::IntArrayRef sizes = c10::asIntArrayRefSlow(size);
  const c10::IntArrayRef strides = stride.empty() ? c10::IntArrayRef() : c10::asIntArrayRefSlow(stride);
  TORCH_CHECK(strides.empty() || strides.size() == sizes.size(), "set_: ", sizes.size(), " sizes but ",
              strides.size(), " strides");
  TORCH_CHECK(source.device() == self.storage().device(), "Attempted to set the storage of a tensor on device \"",
              self.storage().device(), "\" to a storage on different device \"", source.device(),
              "\".  This is no longer allowed; the devices must match.");
  const std::size_t nbytes = layout_nbytes("set_", sizes, strides, self.dtype().itemsize(), offset);
  TORCH_CHECK(nbytes <= source.nbytes() || source.resizable(), "set_: sizes ", sizes, " from offset ", offset,
              " need ", nbytes, " bytes; the storage has ", source.nbytes(), " and cannot grow");
  grow_storage(source.unsafeGetStorageImpl(), self.device().index(), nbytes);

  at::native::checkSetStorage(self, std::move(source), offset, sizes, strides);
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  impl->set_storage_offset(offset);
  const at::OptionalIntArrayRef layout = strides.empty() ? at::OptionalIntArrayRef() : strides;
  at::native::resize_impl_cpu_(impl, sizes, layout, /*resize_storage=*/false);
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

// run_action() runs `fn` as a host action on the current stream of XPU device `device`,
// in order with the kernels queued there.
template <typename F>
void run_action(c10::DeviceIndex device, F fn) {
  current_queue(device).submit([&](sycl::handler& h) { h.host_task(host_action(std::move(fn))); });
}

// An upload (a copy from the CPU) of at most this many bytes into a dense destination
// whose stream has work queued, when that stream's queue is the device's only one, takes
// a copy of its source and returns without waiting for that work; the queue writes the
// destination in its turn. (With several queues, another stream could read the
// destination before it is written: the upload waits, as everywhere else.) The caller
// goes on (to queue more, say) while the kernels before it run, instead of waiting for
// them and then for a wake-up; the source's copy costs less than either for what fits
// here.
constexpr std::size_t kStagedUploadBytes = std::size_t{64} << 10;

// stages_upload() tells whether the copy of the CPU tensor `self` into the XPU tensor `dst`
// on `queue` goes through a copy of `self` rather than waiting for the queue. On an idle
// queue it does not: the copy runs on the calling thread at once.
bool stages_upload(const at::Tensor& self, const at::Tensor& dst, sycl::queue& queue) {
  return dst.nbytes() <= kStagedUploadBytes && self.numel() * self.element_size() <= kStagedUploadBytes &&
         dst.is_non_overlapping_and_dense() && queue.ext_zentro_submitted() != queue.ext_zentro_completed();
}

// copy_from() copies `self` into `dst` (either may be on the CPU) as an action on the
// current stream of the XPU side: a plain memcpy when both have one dense layout and
// one type, else a copy task that converts or follows strides. A copy that reads or
// writes CPU memory returns once done, except a small upload behind queued work, which
// returns once it has copied its source (stages_upload()); a copy between XPU tensors
// returns at once, unless its queue was idle and it was small enough to run on the
// calling thread. The copy task holds CPU aliases, which own no memory, and a CPU tensor
// that the caller holds until the copy is done or that the task owns alone, so any thread
// may run it and drop it.
at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool /*non_blocking*/) {
  const bool src_xpu = is_xpu(self);
  const bool dst_xpu = is_xpu(dst);
  TORCH_CHECK(src_xpu || self.device().is_cpu(), "copy to an XPU tensor: unsupported source device ", self.device());
  TORCH_CHECK(dst_xpu || dst.device().is_cpu(), "copy from an XPU tensor: unsupported destination device ",
              dst.device());
  if (dst.numel() == 0) return dst;

  sycl::queue& queue = current_queue(dst_xpu ? dst.device().index() : self.device().index());
  if (!src_xpu && stages_upload(self, dst, queue)) {
    // Only on the device's only queue: an upload returns with its destination written as
    // far as any other stream can tell, so the queue of a stream first used afterwards
    // waits for this one (submit_behind_queued_work()). The task owns the source's copy
    // alone: dropping it needs no interpreter lock.
    const bool staged = submit_behind_queued_work(dst.device().index(), queue, [&] {
      queue.submit([&, source = self.clone(at::MemoryFormat::Preserve)](sycl::handler& h) {
        h.ext_zentro_copy_task(host_action([dst_side = cpu_alias(dst), source]() mutable { convert(dst_side, source); }),
                               dst.nbytes());
      });
    });
    if (staged) return dst;
  }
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
      h.ext_zentro_copy_task(host_action([dst_side, src_side]() mutable { convert(dst_side, src_side); }),
                             dst.nbytes());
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
  run_action(result.device().index(), [out = cpu_alias(result), product]() mutable { product(out); });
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

// --- recurrent cells ----------------------------------------------------------------
// ATen runs a GRU cell on this device as one fused operator, _thnn_fused_gru_cell (an LSTM
// or plain RNN cell takes the unfused path, whose operators the device or the fallback
// run), and the CPU has no kernel for it. The device computes the cell and its backward
// itself, element by element in float (double for Double) as one queue action, and
// rounds each result once, as a device's fused kernel does. Gates are [B, 3H] in the
// order reset, update, new; biases [3H]; hx and hy [B, H]. The workspace, [B, 5H] in
// float (double for Double), keeps r, z, n, hx and the new gate's hidden part for the
// backward.

constexpr int64_t kGruGates = 3;
constexpr int64_t kGruSaved = 5;
constexpr int64_t kGruGrain = 1 << 14;  // elements per task of the cell's loops

at::ScalarType gru_math_type(at::ScalarType t) { return t == at::kDouble ? at::kDouble : at::kFloat; }

// dense_math() is `t`, a CPU alias, as a contiguous tensor of type `math`.
at::Tensor dense_math(const at::Tensor& t, at::ScalarType math) { return t.to(math).contiguous(); }

template <typename Acc>
Acc sigmoid(Acc x) {
  return Acc(1) / (Acc(1) + std::exp(-x));
}

template <typename Acc>
void gru_forward_rows(int64_t begin, int64_t end, int64_t H, const Acc* ig, const Acc* hg, const Acc* hx,
                      const Acc* ib, const Acc* hb, Acc* hy, Acc* ws) {
  for (int64_t e = begin; e < end; ++e) {
    const int64_t b = e / H, j = e % H;
    const Acc* gi = ig + b * kGruGates * H;
    const Acc* gh = hg + b * kGruGates * H;
    auto bias = [&](const Acc* p, int64_t gate) { return p ? p[gate * H + j] : Acc(0); };
    const Acc hn = gh[2 * H + j] + bias(hb, 2);
    const Acc r = sigmoid<Acc>(gi[j] + bias(ib, 0) + gh[j] + bias(hb, 0));
    const Acc z = sigmoid<Acc>(gi[H + j] + bias(ib, 1) + gh[H + j] + bias(hb, 1));
    const Acc n = std::tanh(gi[2 * H + j] + bias(ib, 2) + r * hn);
    const Acc h = hx[e];
    hy[e] = (h - n) * z + n;
    Acc* saved = ws + b * kGruSaved * H + j;
    saved[0] = r;
    saved[H] = z;
    saved[2 * H] = n;
    saved[3 * H] = h;
    saved[4 * H] = hn;
  }
}

template <typename Acc>
void gru_backward_rows(int64_t begin, int64_t end, int64_t H, const Acc* grad_hy, const Acc* ws, Acc* grad_ig,
                       Acc* grad_hg, Acc* grad_hx) {
  for (int64_t e = begin; e < end; ++e) {
    const int64_t b = e / H, j = e % H;
    const Acc* saved = ws + b * kGruSaved * H + j;
    const Acc r = saved[0], z = saved[H], n = saved[2 * H], h = saved[3 * H], hn = saved[4 * H];
    const Acc g = grad_hy[e];
    // hy = (h - n) z + n, n = tanh(in + r hn), r and z sigmoids of their gates' sums
    const Acc d_z = g * (h - n) * (Acc(1) - z) * z;
    const Acc d_n = g * (Acc(1) - z) * (Acc(1) - n * n);
    const Acc d_r = d_n * hn * (Acc(1) - r) * r;
    Acc* gi = grad_ig + b * kGruGates * H + j;
    Acc* gh = grad_hg + b * kGruGates * H + j;
    gi[0] = gh[0] = d_r;
    gi[H] = gh[H] = d_z;
    gi[2 * H] = d_n;
    gh[2 * H] = d_n * r;
    grad_hx[e] = g * z;
  }
}

void check_gru_operand(const char* name, const at::Tensor& t, std::vector<int64_t> expected) {
  TORCH_CHECK(t.sizes() == c10::IntArrayRef(expected), "_thnn_fused_gru_cell: ", name, " must be of sizes ",
              c10::IntArrayRef(expected), ", got ", t.sizes());
}

std::tuple<at::Tensor, at::Tensor> fused_gru_cell(const at::Tensor& input_gates, const at::Tensor& hidden_gates,
                                                  const at::Tensor& hx, const c10::optional<at::Tensor>& input_bias,
                                                  const c10::optional<at::Tensor>& hidden_bias) {
  const bool has_bias = input_bias.has_value() && input_bias->defined();
  TORCH_CHECK(has_bias == (hidden_bias.has_value() && hidden_bias->defined()),
              "_thnn_fused_gru_cell: give both biases or neither");
  check_same_xpu_device("_thnn_fused_gru_cell", {{"input_gates", &input_gates}, {"hidden_gates", &hidden_gates},
                                                 {"hx", &hx}});
  TORCH_CHECK(hx.dim() == 2, "_thnn_fused_gru_cell: hx must be [batch, hidden], got ", hx.sizes());
  const int64_t B = hx.size(0), H = hx.size(1);
  check_gru_operand("input_gates", input_gates, {B, kGruGates * H});
  check_gru_operand("hidden_gates", hidden_gates, {B, kGruGates * H});
  const at::ScalarType dtype = hx.scalar_type();
  TORCH_CHECK(at::isFloatingType(dtype), "_thnn_fused_gru_cell: expected floating tensors, got ", dtype);
  std::vector<const at::Tensor*> operands = {&input_gates, &hidden_gates};
  if (has_bias) {
    check_same_xpu_device("_thnn_fused_gru_cell", {{"hx", &hx}, {"input_bias", &*input_bias},
                                                   {"hidden_bias", &*hidden_bias}});
    check_gru_operand("input_bias", *input_bias, {kGruGates * H});
    check_gru_operand("hidden_bias", *hidden_bias, {kGruGates * H});
    operands.push_back(&*input_bias);
    operands.push_back(&*hidden_bias);
  }
  for (const at::Tensor* t : operands)
    TORCH_CHECK(t->scalar_type() == dtype, "_thnn_fused_gru_cell: expected every tensor of type ", dtype, ", got ",
                t->scalar_type());

  const at::ScalarType math = gru_math_type(dtype);
  at::Tensor hy = at::empty({B, H}, hx.options());
  at::Tensor workspace = at::empty({B, kGruSaved * H}, hx.options().dtype(math));
  if (hy.numel() == 0) return {hy, workspace};
  at::Tensor no_bias;
  run_action(hx.device().index(), [ig = cpu_alias(input_gates), hg = cpu_alias(hidden_gates), h = cpu_alias(hx),
                                   ib = has_bias ? cpu_alias(*input_bias) : no_bias,
                                   hb = has_bias ? cpu_alias(*hidden_bias) : no_bias, out = cpu_alias(hy),
                                   ws = cpu_alias(workspace), math, B, H]() mutable {
    const at::Tensor ig_m = dense_math(ig, math), hg_m = dense_math(hg, math), h_m = dense_math(h, math);
    const at::Tensor ib_m = ib.defined() ? dense_math(ib, math) : ib, hb_m = hb.defined() ? dense_math(hb, math) : hb;
    at::Tensor hy_m = at::empty({B, H}, h_m.options());
    AT_DISPATCH_FLOATING_TYPES(math, "_thnn_fused_gru_cell", [&] {
      at::parallel_for(0, B * H, kGruGrain, [&](int64_t begin, int64_t end) {
        gru_forward_rows<scalar_t>(begin, end, H, ig_m.data_ptr<scalar_t>(), hg_m.data_ptr<scalar_t>(),
                                   h_m.data_ptr<scalar_t>(), ib_m.defined() ? ib_m.data_ptr<scalar_t>() : nullptr,
                                   hb_m.defined() ? hb_m.data_ptr<scalar_t>() : nullptr, hy_m.data_ptr<scalar_t>(),
                                   ws.data_ptr<scalar_t>());
      });
    });
    out.copy_(hy_m);
  });
  return {hy, workspace};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> fused_gru_cell_backward(
    const at::Tensor& grad_hy, const at::Tensor& workspace, bool has_bias) {
  check_same_xpu_device("_thnn_fused_gru_cell_backward", {{"grad_hy", &grad_hy}, {"workspace", &workspace}});
  TORCH_CHECK(grad_hy.dim() == 2, "_thnn_fused_gru_cell_backward: grad_hy must be [batch, hidden], got ",
              grad_hy.sizes());
  const int64_t B = grad_hy.size(0), H = grad_hy.size(1);
  TORCH_CHECK(workspace.dim() == 2 && workspace.size(0) == B && workspace.size(1) == kGruSaved * H,
              "_thnn_fused_gru_cell_backward: workspace must be [", B, ", ", kGruSaved * H, "], got ",
              workspace.sizes());
  const at::ScalarType math = gru_math_type(grad_hy.scalar_type());
  TORCH_CHECK(at::isFloatingType(grad_hy.scalar_type()) && workspace.scalar_type() == math,
              "_thnn_fused_gru_cell_backward: expected a floating grad_hy and a workspace of type ", math, ", got ",
              grad_hy.scalar_type(), " and ", workspace.scalar_type());

  const at::TensorOptions options = grad_hy.options();
  at::Tensor grad_ig = at::empty({B, kGruGates * H}, options);
  at::Tensor grad_hg = at::empty({B, kGruGates * H}, options);
  at::Tensor grad_hx = at::empty({B, H}, options);
  at::Tensor grad_ib, grad_hb;
  if (has_bias) {
    grad_ib = at::empty({kGruGates * H}, options);
    grad_hb = at::empty({kGruGates * H}, options);
  }
  at::Tensor no_bias;
  run_action(grad_hy.device().index(), [g = cpu_alias(grad_hy), ws = cpu_alias(workspace), gi = cpu_alias(grad_ig),
                                        gh = cpu_alias(grad_hg), ghx = cpu_alias(grad_hx),
                                        gib = has_bias ? cpu_alias(grad_ib) : no_bias,
                                        ghb = has_bias ? cpu_alias(grad_hb) : no_bias, math, B, H]() mutable {
    const at::Tensor g_m = dense_math(g, math), ws_m = ws.contiguous();
    at::Tensor gi_m = at::empty({B, kGruGates * H}, g_m.options());
    at::Tensor gh_m = at::empty({B, kGruGates * H}, g_m.options());
    at::Tensor ghx_m = at::empty({B, H}, g_m.options());
    AT_DISPATCH_FLOATING_TYPES(math, "_thnn_fused_gru_cell_backward", [&] {
      at::parallel_for(0, B * H, kGruGrain, [&](int64_t begin, int64_t end) {
        gru_backward_rows<scalar_t>(begin, end, H, g_m.data_ptr<scalar_t>(), ws_m.data_ptr<scalar_t>(),
                                    gi_m.data_ptr<scalar_t>(), gh_m.data_ptr<scalar_t>(), ghx_m.data_ptr<scalar_t>());
      });
    });
    gi.copy_(gi_m);
    gh.copy_(gh_m);
    ghx.copy_(ghx_m);
    if (gib.defined()) {
      gib.copy_(gi_m.sum(0));
      ghb.copy_(gh_m.sum(0));
    }
  });
  return {grad_ig, grad_hg, grad_hx, grad_ib, grad_hb};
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
  m.impl("_thnn_fused_gru_cell", TORCH_FN(fused_gru_cell));
  m.impl("_thnn_fused_gru_cell_backward", TORCH_FN(fused_gru_cell_backward));
  // ATen's composite eigvals builds its working tensors on the CPU and joins them with
  // the caller's device tensors, which only a CUDA device's path avoids; run the whole
  // composite on the CPU instead, as the fallback runs any operator.
  m.impl("linalg_eigvals.out", torch::CppFunction::makeFromBoxedFunction<&xpu_fallback>());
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
