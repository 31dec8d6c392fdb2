#pragma once
// The host side of forward(input, weight): sizes, the at::linear path for more than 8
// rows, the output, the element-type dispatch, the choice of kernel by K and its launch.

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

namespace tarsio {

// linear_xpu_forward() is input × weightᵀ for contiguous XPU tensors: M = input.size(0),
// K = input.size(1), N = weight.size(0) (times weight.size(2) for a weight of three or
// more dimensions). Arguments the kernels cannot serve are refused before anything is
// allocated or submitted.
at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weight);

// qlinear_forward_xpu() returns at::linear for M > 8; otherwise it allocates the [M, N]
// output on the weight's device and launches the kernel chosen by K on the queue of
// that device's current stream, without waiting.
at::Tensor qlinear_forward_xpu(at::Tensor input, at::Tensor weight, std::int64_t M, std::int64_t K, std::int32_t N);

// qlinear_xpu_kernel_fp16<T>() launches the K = 4096 or K = 11008 kernel of element type
// T (c10::Half, float or double) and returns as soon as it is enqueued.
template <typename T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weight, T* output, std::uint64_t M, std::uint64_t N,
                             std::uint64_t K, c10::Device device);

}  // namespace tarsio
