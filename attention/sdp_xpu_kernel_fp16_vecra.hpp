#pragma once
// The host side of sdp_forward(q, k, v): shape checks, the output, the element-type
// split and the launchers of the three decode-attention kernels.

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <sycl/half.hpp>

namespace tarsio {

// sdp_xpu_forward() is one decode step of attention: q [bsz, num_heads, 1, 128], k and v
// [bsz, num_heads, kv_len, 128], result [bsz, num_heads * 128] with q's element type on
// q's device. It checks q_len, then the head size, then everything the kernels build in,
// before anything is allocated or enqueued; then it computes the values of tensors with a
// negative or conjugate bit, makes a Float k and v dense, and only enqueues the kernel.
at::Tensor sdp_xpu_forward(at::Tensor query, at::Tensor key, at::Tensor value);

// sdp_xpu_dispatch() allocates the output and calls the launcher of q's element type,
// Half or Float; for any other type it launches nothing and throws. For Half with no
// key it first zeroes the output in the current stream's order: the launch for kv_len 0
// has no work-item.
at::Tensor sdp_xpu_dispatch(at::Tensor query, at::Tensor key, at::Tensor value, std::int64_t bsz,
                            std::int64_t num_heads, std::int64_t kv_len, std::int64_t hidden_size,
                            std::int64_t key_batch_stride, std::int64_t key_head_stride);

// sdp_xpu_kernel_fp16() launches sdpFp16SingleBlock (kv_len <= 128, 0 included: a launch
// with no work-group) or sdpFp16Chunked on the queue of `device`'s current stream and
// returns without waiting.
void sdp_xpu_kernel_fp16(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* out, std::uint64_t bsz,
                         std::uint64_t num_heads, std::uint64_t kv_len, c10::Device device,
                         std::uint64_t key_batch_stride, std::uint64_t key_head_stride);

// sdp_xpu_kernel_fp32() launches sdpFp32Chunked, for every kv_len, and returns without
// waiting.
void sdp_xpu_kernel_fp32(unsigned char* q, unsigned char* k, unsigned char* v, unsigned char* out, std::uint64_t bsz,
                         std::uint64_t num_heads, std::uint64_t kv_len, c10::Device device);

}  // namespace tarsio
