#include "attention/sdp_xpu_kernel_fp16_vecra.hpp"

#include <sstream>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "attention/sdp_kernels.hpp"
#include "common/xpu_submission.hpp"

namespace tarsio {

namespace {

constexpr std::int64_t kHeadDim = 128;
// The kernels address q and the output of batch b at 4096 × b elements: 32 heads.
constexpr std::int64_t kBatchHeads = 32;
constexpr std::uint64_t kSingleBlockMaxKeys = 128;
constexpr std::uint64_t kChunkKeys = 64;
// The kernels form every byte offset in 32 bits.
constexpr unsigned __int128 kMaxKernelBytes = static_cast<unsigned __int128>(1) << 32;

constexpr const char* kSourceFile = "sdp_xpu_kernel_fp16_vecra";

std::string shape_of(const at::Tensor& t) {
  std::ostringstream s;
  s << t.sizes();
  return s.str();
}

using u128 = unsigned __int128;

// kv_is_made_dense() is whether the kernel reads k and v dense: always in single
// precision, whose kernel takes no strides, and in half when k or v carries a sign bit,
// since its values are computed into a new tensor and the kernel reads k and v with one
// set of strides. Dense copies are made only after every check.
bool kv_is_made_dense(const at::Tensor& k, const at::Tensor& v) {
  return k.scalar_type() == c10::ScalarType::Float || has_lazy_sign(k) || has_lazy_sign(v);
}

// read_in_place() is whether the kernel reads t's own data rather than a copy.
bool read_in_place(const at::Tensor& t, bool made_dense) {
  return !has_lazy_sign(t) && (!made_dense || t.is_contiguous());
}

// check_sdp_arguments() refuses everything the kernels build in and the call breaks,
// before anything is allocated or enqueued: the byte offsets are those of the tensors
// the kernel will read, dense copies included.
void check_sdp_arguments(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, std::int64_t bsz,
                         std::int64_t num_heads, std::int64_t kv_len) {
  const c10::ScalarType type = q.scalar_type();
  TORCH_CHECK(type == c10::ScalarType::Half || type == c10::ScalarType::Float,
              "sdp_forward: q must be Half or Float, got ", c10::toString(type));
  TORCH_CHECK(bsz <= 1 || num_heads == kBatchHeads || num_heads == 0,
              "sdp_forward: with more than one batch entry the kernels serve exactly 32 heads, got bsz = ", bsz,
              " and num_heads = ", num_heads);
  TORCH_CHECK(q.dim() == 4 && q.is_contiguous(), "sdp_forward: q must be dense [bsz, num_heads, 1, 128], got ",
              shape_of(q), " with strides ", q.strides());
  for (const at::Tensor* t : {&k, &v}) {
    const char* name = t == &k ? "k" : "v";
    TORCH_CHECK(t->device() == q.device(), "sdp_forward: ", name, " must be on q's device ", q.device(), ", got ",
                t->device());
    TORCH_CHECK(t->scalar_type() == type, "sdp_forward: ", name, " must have q's element type ", c10::toString(type),
                ", got ", c10::toString(t->scalar_type()));
    TORCH_CHECK(t->dim() == 4 && t->size(0) == bsz && t->size(1) == num_heads && t->size(2) == kv_len &&
                    t->size(3) == kHeadDim,
                "sdp_forward: ", name, " must be [", bsz, ", ", num_heads, ", ", kv_len, ", 128] (bsz, num_heads, ",
                "kv_len, head size), got ", shape_of(*t));
  }

  const bool dense = kv_is_made_dense(k, v);
  if (!dense) {
    TORCH_CHECK(k.stride(3) == 1 && (kv_len <= 1 || k.stride(2) == kHeadDim),
                "sdp_forward: each key row must be 128 contiguous elements, rows 128 elements apart; k has strides ",
                k.strides());
    for (int d = 0; d < 4; ++d)
      TORCH_CHECK(k.size(d) <= 1 || v.stride(d) == k.stride(d), "sdp_forward: v must have k's strides ",
                  k.strides(), ", got ", v.strides());
    TORCH_CHECK((bsz <= 1 || k.stride(0) % 2 == 0) && (num_heads <= 1 || k.stride(1) % 2 == 0),
                "sdp_forward: every key row must start at a multiple of 4 bytes; k has strides ", k.strides());
  }
  for (const at::Tensor* t : {&q, &k, &v})
    TORCH_CHECK(!read_in_place(*t, t != &q && dense) || reinterpret_cast<std::uintptr_t>(t->data_ptr()) % 4 == 0,
                "sdp_forward: the data of q, k and v must start at a multiple of 4 bytes");

  if (bsz == 0 || num_heads == 0) return;
  const u128 rows = static_cast<u128>(bsz - 1) * kBatchHeads + static_cast<u128>(num_heads);
  const u128 element = static_cast<u128>(q.element_size());
  const u128 query_end = rows * kHeadDim * element;
  u128 key_end = 0;
  if (kv_len > 0) {
    if (dense) {
      key_end = rows * static_cast<u128>(kv_len) * kHeadDim * element;
    } else {
      key_end = (static_cast<u128>(bsz - 1) * static_cast<u128>(k.stride(0)) +
                 static_cast<u128>(num_heads - 1) * static_cast<u128>(k.stride(1)) +
                 static_cast<u128>(kv_len) * kHeadDim) *
                element;
    }
  }
  TORCH_CHECK(query_end <= kMaxKernelBytes && key_end <= kMaxKernelBytes,
              "sdp_forward: q, k and v must lie within the 4 GiB the kernels address");
}

}  // namespace

at::Tensor sdp_xpu_forward(at::Tensor query, at::Tensor key, at::Tensor value) {
  const std::int64_t bsz = query.size(0);
  const std::int64_t num_heads = query.size(1);
  const std::int64_t q_len = query.size(2);
  const std::int64_t head_dim = query.size(3);
  const std::int64_t kv_len = key.size(2);
  if (q_len != 1) c10::detail::torchCheckFail("sdp_xpu_forward", kSourceFile, 630, "q_len must be 1 for this kernel impl");
  if (head_dim != kHeadDim)
    c10::detail::torchCheckFail("sdp_xpu_forward", kSourceFile, 631, "hidden dim must be 128 for this kernel impl");
  check_sdp_arguments(query, key, value, bsz, num_heads, kv_len);

  // Everything is accepted: now the tensors the kernel reads may be made.
  query = with_sign_applied(query);
  if (kv_is_made_dense(key, value)) {
    key = with_sign_applied(key).contiguous();
    value = with_sign_applied(value).contiguous();
  }
  return sdp_xpu_dispatch(query, key, value, bsz, num_heads, kv_len, num_heads * kHeadDim, key.stride(0),
                          key.stride(1));
}

at::Tensor sdp_xpu_dispatch(at::Tensor query, at::Tensor key, at::Tensor value, std::int64_t bsz,
                            std::int64_t num_heads, std::int64_t kv_len, std::int64_t hidden_size,
                            std::int64_t key_batch_stride, std::int64_t key_head_stride) {
  const c10::ScalarType type = query.scalar_type();
  TORCH_CHECK(type == c10::ScalarType::Half || type == c10::ScalarType::Float,
              "sdp_xpu_dispatch: the kernels take Half or Float, got ", c10::toString(type), "; nothing was launched");
  const auto options = c10::TensorOptions().device(query.device()).dtype(query.dtype());
  const std::vector<std::int64_t> sizes{static_cast<std::int32_t>(bsz), static_cast<std::int32_t>(hidden_size)};
  at::Tensor output = at::empty(sizes, options);

  const c10::Device device = query.device();
  void* out = output.data_ptr();
  if (type == c10::ScalarType::Half && kv_len == 0) {
    // No key: the result is zero. The half launch for it has no work-item that could
    // write the zeros, so they are written first, in the order of the current stream,
    // and nothing here waits for the device; the launch is submitted and recorded as for
    // any other kv_len.
    zero_fill_on_queue(current_xpu_queue(device), out, static_cast<std::size_t>(output.nbytes()));
  }
  void* v = value.data_ptr();
  void* k = key.data_ptr();
  void* q = query.data_ptr();
  if (type == c10::ScalarType::Half) {
    sdp_xpu_kernel_fp16(static_cast<unsigned char*>(q), static_cast<sycl::half*>(k), static_cast<unsigned char*>(v),
                        static_cast<sycl::half*>(out), static_cast<std::uint64_t>(bsz),
                        static_cast<std::uint64_t>(num_heads), static_cast<std::uint64_t>(kv_len), device,
                        static_cast<std::uint64_t>(key_batch_stride), static_cast<std::uint64_t>(key_head_stride));
  } else {
    sdp_xpu_kernel_fp32(static_cast<unsigned char*>(q), static_cast<unsigned char*>(k),
                        static_cast<unsigned char*>(v), static_cast<unsigned char*>(out),
                        static_cast<std::uint64_t>(bsz), static_cast<std::uint64_t>(num_heads),
                        static_cast<std::uint64_t>(kv_len), device);
  }
  return output;
}

void sdp_xpu_kernel_fp16(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* out, std::uint64_t bsz,
                         std::uint64_t num_heads, std::uint64_t kv_len, c10::Device device,
                         std::uint64_t key_batch_stride, std::uint64_t key_head_stride) {
  sycl::queue& queue = current_xpu_queue(device);
  if (kv_len <= kSingleBlockMaxKeys) {
    const sycl::nd_range<2> range({num_heads * kv_len, bsz}, {kv_len, 1});
    auto sdp_submit_fp16_single = [&range, &q, &k, &v, &out, &kv_len, &key_batch_stride,
                                   &key_head_stride](sycl::handler& h) {
      h.parallel_for(range, SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>{
                                {}, q, k, v, out, kv_len, key_batch_stride, key_head_stride});
    };
    submit_xpu_kernel(queue, sdp_submit_fp16_single,
                      sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp16", 516, 13));
  } else {
    const sycl::nd_range<2> range({num_heads << 6, bsz}, {kChunkKeys, 1});
    auto sdp_submit_fp16_chunked = [&range, &q, &k, &v, &out, &kv_len, &key_batch_stride,
                                    &key_head_stride](sycl::handler& h) {
      h.parallel_for(range, SdpFp16KernelArgs<SdpFp16Kernel::Chunked>{
                                {}, q, k, v, out, kv_len, key_batch_stride, key_head_stride});
    };
    submit_xpu_kernel(queue, sdp_submit_fp16_chunked,
                      sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp16", 530, 13));
  }
}

void sdp_xpu_kernel_fp32(unsigned char* q, unsigned char* k, unsigned char* v, unsigned char* out, std::uint64_t bsz,
                         std::uint64_t num_heads, std::uint64_t kv_len, c10::Device device) {
  sycl::queue& queue = current_xpu_queue(device);
  const sycl::nd_range<2> range({num_heads << 6, bsz}, {kChunkKeys, 1});
  auto sdp_submit_fp32 = [&range, &q, &k, &v, &out, &kv_len](sycl::handler& h) {
    h.parallel_for(range, SdpFp32KernelArgs{{}, q, k, v, out, kv_len});
  };
  submit_xpu_kernel(queue, sdp_submit_fp32, sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp32", 563, 11));
}

}  // namespace tarsio
