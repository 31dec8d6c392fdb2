#include "linear/linear_xpu_kernel_fp16_vecra.hpp"

#include <limits>
#include <sstream>
#include <type_traits>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "common/xpu_submission.hpp"
#include "linear/gemv_kernels.hpp"

namespace tarsio {

namespace {

constexpr std::int64_t kMaxKernelRows = 8;
constexpr std::int64_t kDim4096 = 4096;
constexpr std::int64_t kDim11008 = 11008;
constexpr std::int64_t kFeaturesPerGroup4096 = 16;
constexpr std::int64_t kFeaturesPerGroup11008 = 4;
// The kernels form every byte offset in 32 bits.
constexpr std::uint64_t kMaxKernelBytes = std::uint64_t(1) << 32;

// Where the launches report themselves: the positions of the submitting calls.
constexpr const char* kLaunchFile = "linear_xpu_kernel_fp16_vecra";
constexpr const char* kLaunchFunction = "qlinear_xpu_kernel_fp16";
constexpr std::uint32_t kLaunchLine4096 = 423;
constexpr std::uint32_t kLaunchLine11008 = 434;
constexpr std::uint32_t kLaunchColumn = 25;

// The element type the device code sees for T: c10::Half and sycl::half share one bit
// layout.
template <typename T>
using device_t = std::conditional_t<std::is_same_v<T, c10::Half>, sycl::half, T>;

constexpr const char* kWeightLayouts =
    "forward: the weight must be [N, K], or [N / 16, 4096, 16] in the reshaped layout for K = 4096; got ";

std::string shape_of(const at::Tensor& t) {
  std::ostringstream s;
  s << t.sizes();
  return s.str();
}

bool is_reshaped_4096(const at::Tensor& weight) {
  return weight.dim() == 3 && weight.size(1) == kDim4096 && weight.size(2) == kFeaturesPerGroup4096;
}

void check_fits_kernel(const at::Tensor& t, const char* name) {
  TORCH_CHECK(reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 4 == 0, "forward: the data of ", name,
              " must start at a multiple of 4 bytes");
  TORCH_CHECK(static_cast<std::uint64_t>(t.numel()) * t.element_size() <= kMaxKernelBytes, "forward: ", name,
              " holds ", t.numel() * t.element_size(), " bytes, more than the 4 GiB the kernels address");
}

// check_linear_arguments() refuses what neither path can serve, before anything is
// allocated: shapes the kernels do not read, devices that differ, and, for the kernel
// path, misaligned data and sizes beyond the kernels' 32-bit offsets.
void check_linear_arguments(const at::Tensor& input, const at::Tensor& weight, std::int64_t M, std::int64_t K,
                            std::int64_t N) {
  TORCH_CHECK(input.device() == weight.device(), "forward: input and weight must be on one device, got ",
              input.device(), " and ", weight.device());
  if (weight.dim() != 2)
    TORCH_CHECK(K == kDim4096 && is_reshaped_4096(weight), kWeightLayouts, shape_of(weight), " for K = ", K);
  if (M > kMaxKernelRows) {
    // at::linear checks the rest, but a reshaped weight is copied before it looks.
    TORCH_CHECK(input.scalar_type() == weight.scalar_type(),
                "forward: input and weight must have the same dtype, got ", c10::toString(input.scalar_type()),
                " and ", c10::toString(weight.scalar_type()));
    return;
  }

  if (K == kDim4096) {
    TORCH_CHECK(weight.dim() == 3 || weight.size(1) == kDim4096,
                "forward: for K = 4096 the weight must hold N x 4096 elements in the reshaped layout, as [N, 4096] "
                "or [N / 16, 4096, 16]; got ",
                shape_of(weight));
    TORCH_CHECK(N % kFeaturesPerGroup4096 == 0,
                "forward: for K = 4096 the number of output features must be a multiple of 16, got N = ", N);
  } else if (K == kDim11008) {
    TORCH_CHECK(weight.size(1) == kDim11008, "forward: for K = 11008 the weight must be row-major [N, 11008]; got ",
                shape_of(weight));
    TORCH_CHECK(N % kFeaturesPerGroup11008 == 0,
                "forward: for K = 11008 the number of output features must be a multiple of 4, got N = ", N);
  } else {
    TORCH_CHECK(weight.size(1) == K, "forward: the weight must be [N, ", K, "] for an input [M, ", K, "]; got ",
                shape_of(weight));
    return;  // computed by at::linear
  }
  check_fits_kernel(input, "input");
  check_fits_kernel(weight, "weight");
  TORCH_CHECK(static_cast<std::uint64_t>(M) * N * input.element_size() <= kMaxKernelBytes,
              "forward: the output [", M, ", ", N, "] exceeds the 4 GiB the kernels address");
}

// logical_weight() is the [N, K] row-major matrix that at::linear reads: a reshaped
// [N / 16, 4096, 16] weight is turned back into it.
at::Tensor logical_weight(const at::Tensor& weight) {
  if (weight.dim() != 3) return weight;
  return weight.permute({0, 2, 1}).reshape({weight.size(0) * weight.size(2), weight.size(1)});
}

[[noreturn]] void unsupported_type(c10::ScalarType type) {
  c10::detail::torchCheckFail("operator()", kLaunchFile, 459,
                              std::string("\"qlinear_forward_xpu\" not implemented for '") + c10::toString(type) +
                                  "'");
}

// gemv_range() is ceil(count / per_group) × local, formed as the launches always have:
// a 64-bit logical shift, narrowed to 32 bits, multiplied in 32 bits, sign-extended.
std::size_t gemv_range(std::uint64_t count, unsigned shift, std::int32_t local) {
  const auto groups = static_cast<std::uint32_t>((count + ((1u << shift) - 1)) >> shift);
  return static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(groups * static_cast<std::uint32_t>(local))));
}

}  // namespace

at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weight) {
  // The ranks first: every size below is read from them.
  TORCH_CHECK(input.dim() == 2, "forward: input must be two-dimensional [M, K], got ", shape_of(input));
  TORCH_CHECK(weight.dim() >= 2, kWeightLayouts, shape_of(weight));
  const std::int64_t M = input.size(0);
  const std::int64_t K = input.size(1);
  std::int64_t N = weight.size(0);
  if (weight.dim() >= 3) N = weight.size(0) * weight.size(2);
  check_linear_arguments(input, weight, M, K, N);
  return qlinear_forward_xpu(input, weight, M, K, static_cast<std::int32_t>(N));
}

at::Tensor qlinear_forward_xpu(at::Tensor input, at::Tensor weight, std::int64_t M, std::int64_t K, std::int32_t N) {
  if (M > kMaxKernelRows) return at::linear(with_sign_applied(input), logical_weight(with_sign_applied(weight)));
  if (K != kDim4096 && K != kDim11008) return at::linear(with_sign_applied(input), with_sign_applied(weight));

  const auto options = c10::TensorOptions().device(weight.device()).dtype(input.dtype());
  at::Tensor output = at::empty({M, static_cast<std::int64_t>(N)}, options);

  auto launch = [&](auto tag) {
    using T = decltype(tag);
    // In this order, so that a weight of another element type fails before the input
    // is looked at.
    const c10::Device device = weight.device();
    T* out = output.data_ptr<T>();
    weight.data_ptr<T>();
    input.data_ptr<T>();
    // The types are right: the values of a tensor with a sign bit may now be computed.
    // The new tensors may go as soon as the kernel is enqueued: the allocator reuses
    // their memory only once the device's queues have passed the release.
    const at::Tensor weight_values = with_sign_applied(weight);
    const at::Tensor input_values = with_sign_applied(input);
    const T* w = weight_values.data_ptr<T>();
    const T* x = input_values.data_ptr<T>();
    qlinear_xpu_kernel_fp16<T>(x, w, out, static_cast<std::uint64_t>(M),
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(N)),
                               static_cast<std::uint64_t>(K), device);
  };
  switch (input.scalar_type()) {
    case c10::ScalarType::Half:
      launch(c10::Half{});
      break;
    case c10::ScalarType::Float:
      launch(float{});
      break;
    case c10::ScalarType::Double:
      launch(double{});
      break;
    default:
      unsupported_type(input.scalar_type());
  }
  return output;
}

template <typename T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weight, T* output, std::uint64_t M, std::uint64_t N,
                             std::uint64_t K, c10::Device device) {
  using D = device_t<T>;
  const D* w = reinterpret_cast<const D*>(weight);
  const D* x = reinterpret_cast<const D*>(input);
  D* out = reinterpret_cast<D*>(output);

  TORCH_INTERNAL_ASSERT(K == static_cast<std::uint64_t>(kDim4096) || K == static_cast<std::uint64_t>(kDim11008),
                        "no kernel for K = ", K);
  if (K == static_cast<std::uint64_t>(kDim4096)) {
    const sycl::nd_range<2> range({gemv_range(N, 4, 64), gemv_range(M, 7, 1)}, {64, 1});
    sycl::queue& queue = current_xpu_queue(device);
    auto qlinear_submit_dim4096 = [&range, &w, &x, &out, &M](sycl::handler& h) {
      h.parallel_for(range, GemvKernelArgs<D, 4096>{{}, w, x, out, M});
    };
    submit_xpu_kernel(queue, qlinear_submit_dim4096,
                      sycl::detail::code_location(kLaunchFile, kLaunchFunction, kLaunchLine4096, kLaunchColumn));
  } else {
    const sycl::nd_range<2> range({gemv_range(N, 2, 11), 4}, {11, 4});
    sycl::queue& queue = current_xpu_queue(device);
    auto qlinear_submit_dim11008 = [&range, &w, &x, &out, &M](sycl::handler& h) {
      h.parallel_for(range, GemvKernelArgs<D, 11008>{{}, w, x, out, M});
    };
    submit_xpu_kernel(queue, qlinear_submit_dim11008,
                      sycl::detail::code_location(kLaunchFile, kLaunchFunction, kLaunchLine11008, kLaunchColumn));
  }
}

template void qlinear_xpu_kernel_fp16<double>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                                              std::uint64_t, c10::Device);
template void qlinear_xpu_kernel_fp16<float>(const float*, const float*, float*, std::uint64_t, std::uint64_t,
                                             std::uint64_t, c10::Device);
template void qlinear_xpu_kernel_fp16<c10::Half>(const c10::Half*, const c10::Half*, c10::Half*, std::uint64_t,
                                                 std::uint64_t, std::uint64_t, c10::Device);

}  // namespace tarsio
