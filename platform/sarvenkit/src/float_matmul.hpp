#pragma once
// The device's float matrix product: a kernel launch of its own on the device's workers,
// accumulating in float, instead of the CPU's BLAS run on device memory.

#include <ATen/ATen.h>

namespace sarvenkit {

// float_matmul() enqueues on the current stream of `out`'s device a kernel that stores
// alpha * (a @ b) + beta * bias into `out`. a is [M, K] and b [K, N] with `out` [M, N], or
// all three carry a leading batch dimension (a [B, M, K], b [B, K, N], out [B, M, N]).
// Any strides are accepted, zero strides and the negative bit included. `bias`, if
// defined, is Float and broadcasts to `out`; with beta == 0 it is not read, and with
// alpha == 0 (or K == 0) neither are a and b, so NaN there does not propagate, as with
// the CPU's BLAS. All tensors are Float tensors of the same XPU device; `out` overlaps
// none of the others. The caller has checked the shapes. The tensors' memory must stay
// allocated until the queue has run the kernel, which the device's stream-ordered
// allocator guarantees for tensors released after this call.
void float_matmul(const at::Tensor& out, const at::Tensor& a, const at::Tensor& b, const at::Tensor& bias = {},
                  double beta = 0.0, double alpha = 1.0);

}  // namespace sarvenkit
