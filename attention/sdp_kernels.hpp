#pragma once
// The decode-attention kernels: one query token per head, head size 128, over a key/value
// cache of any length. Each kernel is a vecra kernel functor whose fields are its argument
// record; the host side builds the record and launches it, and the kernel bodies live in
// sdp_kernels.cpp, so a translation unit that includes this header compiles no kernel code.
//
// For batch b and head h every kernel computes
//   out[b, h, :] = softmax_r(q[b, h] . k[b, h, r] / sqrt(128)) . v[b, h, r, :]
// over the keys r < kv_len, with the row's maximum score subtracted before the
// exponential, so every finite score gives a finite row.
//
// Geometry the kernels assume (work-group index 0 = head, 1 = batch entry):
//   sdpFp16SingleBlock: global {num_heads * kv_len, bsz}, local {kv_len, 1}, 1 <= kv_len <= 128;
//   sdpFp16Chunked, sdpFp32Chunked: global {num_heads * 64, bsz}, local {64, 1}.
// Layout limits, checked by the host side: head size 128; the query dense; bsz == 1 or
// num_heads == 32 (query and output rows of batch b start at element 4096 * b); pointers
// 4-byte aligned and every byte offset below 2^32. Half precision: key rows of 128
// contiguous halves, 128 elements apart, at key_batch_stride * b + key_head_stride * h
// (even), the value with the key's strides. Single precision: key and value dense
// [bsz, num_heads, kv_len, 128].

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace tarsio {

enum class SdpFp16Kernel { SingleBlock, Chunked };

// Shared local memory per work-group of each kernel.
constexpr std::uint32_t kSdpSingleBlockSlmBytes = 33280;
constexpr std::uint32_t kSdpFp16ChunkedSlmBytes = 16640;
constexpr std::uint32_t kSdpFp32ChunkedSlmBytes = 33024;

// What a work-item of a kernel keeps from one phase to the next: nothing in the
// single-block kernel; its key slot and its running softmax in a chunked kernel over
// elements T, and in single precision its copy of the query (defined with the kernels).
// The half kernel reads its query again for every key from the one row, which stays in
// the first-level cache, rather than keeping it widened in each of its 64 work-items,
// whose copies (32 KiB) would crowd the keys and values out of that cache.
struct SdpSingleBlockState {};
template <typename T>
struct SdpChunkedState;

// The kernels are phased kernels: phases() is a work-group's program, barrier-separated
// steps over the group's work-items, which the runtime runs as loops (run_group) and a
// device as one work-item's kernel with barriers (operator()).

// SdpFp16KernelArgs is the argument record of the two half-precision kernels; Which
// picks the kernel it runs.
template <SdpFp16Kernel Which>
struct SdpFp16KernelArgs
    : sycl::ext::zentro::vecra::phased_kernel<Which == SdpFp16Kernel::SingleBlock ? kSdpSingleBlockSlmBytes
                                                                                   : kSdpFp16ChunkedSlmBytes> {
  unsigned char* q;
  sycl::half* k;
  unsigned char* v;
  sycl::half* out;
  std::uint64_t kv_len;
  std::uint64_t key_batch_stride;  // in elements
  std::uint64_t key_head_stride;   // in elements

  static constexpr std::array<sycl::detail::kernel_param_desc_t, 7> kernel_params = {
      {{3, 8, 0}, {3, 8, 8}, {3, 8, 16}, {3, 8, 24}, {1, 8, 32}, {1, 8, 40}, {1, 8, 48}}};

  using item_state =
      std::conditional_t<Which == SdpFp16Kernel::SingleBlock, SdpSingleBlockState, SdpChunkedState<sycl::half>>;

  // kernel_name() is "sdpFp16SingleBlock" or "sdpFp16Chunked".
  static std::string kernel_name();
  void operator()(sycl::nd_item<2> item) const;
  void run_group(sycl::detail::group_context& group) const;
  template <typename Group>
  void phases(Group& g) const;
};

// SdpFp32KernelArgs is the argument record of the single-precision kernel.
struct SdpFp32KernelArgs : sycl::ext::zentro::vecra::phased_kernel<kSdpFp32ChunkedSlmBytes> {
  unsigned char* q;
  unsigned char* k;
  unsigned char* v;
  unsigned char* out;
  std::uint64_t kv_len;

  static constexpr std::array<sycl::detail::kernel_param_desc_t, 5> kernel_params = {
      {{3, 8, 0}, {3, 8, 8}, {3, 8, 16}, {3, 8, 24}, {1, 8, 32}}};

  using item_state = SdpChunkedState<float>;

  // kernel_name() is "sdpFp32Chunked".
  static std::string kernel_name();
  void operator()(sycl::nd_item<2> item) const;
  void run_group(sycl::detail::group_context& group) const;
  template <typename Group>
  void phases(Group& g) const;
};

extern template struct SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>;
extern template struct SdpFp16KernelArgs<SdpFp16Kernel::Chunked>;

namespace detail {
// The descriptors must name the record's fields: the runtime copies the arguments by them.
template <typename Args>
constexpr bool fp16ParamsNameFields() {
  using sycl::detail::pointer_param;
  using sycl::detail::std_layout_param;
  const auto& p = Args::kernel_params;
  return p[0] == pointer_param(offsetof(Args, q)) && p[1] == pointer_param(offsetof(Args, k)) &&
         p[2] == pointer_param(offsetof(Args, v)) && p[3] == pointer_param(offsetof(Args, out)) &&
         p[4] == std_layout_param(8, offsetof(Args, kv_len)) &&
         p[5] == std_layout_param(8, offsetof(Args, key_batch_stride)) &&
         p[6] == std_layout_param(8, offsetof(Args, key_head_stride)) && sizeof(Args) == 56;
}
constexpr bool fp32ParamsNameFields() {
  using sycl::detail::pointer_param;
  using A = SdpFp32KernelArgs;
  const auto& p = A::kernel_params;
  return p[0] == pointer_param(offsetof(A, q)) && p[1] == pointer_param(offsetof(A, k)) &&
         p[2] == pointer_param(offsetof(A, v)) && p[3] == pointer_param(offsetof(A, out)) &&
         p[4] == sycl::detail::std_layout_param(8, offsetof(A, kv_len)) && sizeof(A) == 40;
}
}  // namespace detail

static_assert(detail::fp16ParamsNameFields<SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>>());
static_assert(detail::fp16ParamsNameFields<SdpFp16KernelArgs<SdpFp16Kernel::Chunked>>());
static_assert(detail::fp32ParamsNameFields());

}  // namespace tarsio
