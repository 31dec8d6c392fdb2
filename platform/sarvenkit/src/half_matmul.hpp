#pragma once
// The device's Half matrix product: it reads half, accumulates in float and rounds each
// result once, as the device's matrix units do, without float copies of its operands.

#include <ATen/ATen.h>

namespace sarvenkit {

// half_matmul() stores alpha * (a @ b) + beta * bias into `out`, every element computed
// in float and rounded once to half. a is [M, K] and b [K, N] with `out` [M, N], or all
// three carry a leading batch dimension (a [B, M, K], b [B, K, N], out [B, M, N]). Any
// strides are accepted, zero strides and the negative bit included. `bias`, if defined,
// is Half and broadcasts to `out`; with beta == 0 it is not read at all, so NaN in it
// does not propagate. With alpha == 0, a and b are not read either: the result is
// beta * bias, as BLAS gives. All tensors are CPU tensors of type Half; `out` overlaps none of
// the others. The caller has checked the shapes; runs on PyTorch's intra-op threads.
void half_matmul(const at::Tensor& out, const at::Tensor& a, const at::Tensor& b, const at::Tensor& bias = {},
                 double beta = 0.0, double alpha = 1.0);

}  // namespace sarvenkit
