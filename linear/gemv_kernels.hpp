#pragma once
// The two matrix-vector kernels of forward, for up to 8 input rows: K = 4096 over a
// weight in the reshaped layout (element (n, k) at ((n / 16) * 4096 + k) * 16 + n % 16)
// and K = 11008 over a row-major weight. Each is generic over its element type T
// (sycl::half, float, double) and computes in T, every operation rounded to T.
//
// This header is all the host side sees: the argument record it launches and the
// kernels' entry points. The kernel bodies live in gemv_kernels.cpp, the device image,
// explicitly instantiated for the six (T, K) combinations; no PyTorch header is involved.
//
// Launch contract (the host refuses everything else before submitting):
//   K = 4096:  global {((N + 15) >> 4) * 64, ((M + 127) >> 7)}, local {64, 1};
//   K = 11008: global {((N + 3) >> 2) * 11, 4},                  local {11, 4};
//   N a multiple of 16 (K = 4096) or of 4 (K = 11008), the three pointers 4-byte
//   aligned, every byte offset into the weight, the input and the output below 2^32.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace tarsio {

// gemvSlmBytes<T, K>() is the shared local memory one work-group of the kernel declares.
// K = 4096 uses 4096 elements (four sections of 64 x 16 partial sums) and declares twice
// that, capped at what a device offers; K = 11008 uses and declares 192 elements (four
// features x twelve slots x four rows).
template <typename T, int K>
constexpr std::uint32_t gemvSlmBytes() {
  static_assert(K == 4096 || K == 11008, "the kernels exist for K = 4096 and K = 11008");
  if constexpr (K == 4096) {
    return std::min<std::uint32_t>(2 * 4096 * sizeof(T), 32768);
  } else {
    return 192 * sizeof(T);
  }
}

// GemvItemState<T, K> is what one work-item of the kernel for K keeps from one phase to
// the next; the kernels define it.
template <typename T, int K>
struct GemvItemState;

// GemvKernelArgs is the kernel functor of both matrix-vector kernels: its fields are the
// kernel's four arguments, in the order and at the offsets kernel_params states. It is a
// phased kernel: phases() is a work-group's program, barrier-separated steps over the
// group's work-items, which the runtime runs as loops (run_group) and a device as one
// work-item's kernel with barriers (operator()).
template <typename T, int K>
struct GemvKernelArgs : sycl::ext::zentro::vecra::phased_kernel<gemvSlmBytes<T, K>()> {
  const T* weight;
  const T* input;
  T* output;
  std::uint64_t M;

  using item_state = GemvItemState<T, K>;

  static constexpr std::array<sycl::detail::kernel_param_desc_t, 4> kernel_params = {
      {{3, 8, 0}, {3, 8, 8}, {3, 8, 16}, {1, 8, 24}}};

  // kernel_name() is "gemmCommonDim4096Fp16V0<half>", "gemmCommonDim11008Fp16NoReshape<float>"
  // and so on: one name for each of the six instantiations.
  static std::string kernel_name();

  void operator()(sycl::nd_item<2> item) const;
  void run_group(sycl::detail::group_context& group) const;
  template <typename Group>
  void phases(Group& g) const;
};

namespace detail {
// The record the host builds must be exactly what kernel_params describes.
template <typename T, int K>
constexpr bool gemvArgsMatchParams() {
  using A = GemvKernelArgs<T, K>;
  return offsetof(A, weight) == 0 && offsetof(A, input) == 8 && offsetof(A, output) == 16 &&
         offsetof(A, M) == 24 && sizeof(A) == 32 && A::kernel_params[0].offset == 0 &&
         A::kernel_params[1].offset == 8 && A::kernel_params[2].offset == 16 && A::kernel_params[3].offset == 24;
}
static_assert(gemvArgsMatchParams<sycl::half, 4096>() && gemvArgsMatchParams<float, 4096>() &&
                  gemvArgsMatchParams<double, 4096>(),
              "GemvKernelArgs<T, 4096> is laid out as its descriptors say");
static_assert(gemvArgsMatchParams<sycl::half, 11008>() && gemvArgsMatchParams<float, 11008>() &&
                  gemvArgsMatchParams<double, 11008>(),
              "GemvKernelArgs<T, 11008> is laid out as its descriptors say");
}  // namespace detail

// The kernels' work-groups (see gemv_kernels.cpp):
// gemmCommonDim4096Fp16V0<T>: work-group (g0, g1) writes output features 16 g0 .. 16 g0 + 15
// of the rows 128 g1 .. 128 g1 + 127 below M, at row pitch 16 * (groups along dimension 0).
// gemmCommonDim11008Fp16NoReshape<T>: work-group g writes output features 4 g .. 4 g + 3 of
// every row below M, at row pitch 4 * (groups along dimension 0).
// The buffers hold elements of T; M is compared as an unsigned 32-bit value. Input rows
// at or above M are never read.

}  // namespace tarsio
