/*
 * Runs y = factor * x as a vecra kernel for the tests. Each work item loads, scales and stores one
 * block of kLanes floats. submit_scale() sizes an nd_range so that each group covers
 * kScaleFloatsPerGroup floats.
 */
#include "test_kernels.hpp"

#include <array>
#include <cstddef>
#include <string>

#include <sycl/ext/zentro/vecra.hpp>

namespace sarvenkit::testing {

namespace {

namespace vx = sycl::ext::zentro::vecra;

constexpr int kLanes = 16;
// 64 floats per group over 16 lanes gives 4 work items per group.
constexpr std::size_t kItemsPerGroup = kScaleFloatsPerGroup / kLanes;

struct ScaleKernel : vx::kernel<kScaleSlmBytes> {
  const float* x;
  float* y;
  float factor;

  // The offsets 0, 8 and 16 must match the fields' layout, which the static_assert below enforces.
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 3> kernel_params = {
      sycl::detail::pointer_param(0), sycl::detail::pointer_param(8), sycl::detail::std_layout_param(4, 16)};
  static std::string kernel_name() { return "sarvenkit_test_scale"; }

  void operator()(sycl::nd_item<2> item) const {
    // Work item i handles floats 16*i to 16*i+15, so consecutive items cover the buffer without
    // gaps.
    const std::size_t first = kLanes * item.get_global_id(0);
    const auto v = vx::block_load<float, kLanes, vx::cache_hint::cached, vx::cache_hint::cached>(x + first);
    vx::block_store<float, kLanes, vx::cache_hint::write_back, vx::cache_hint::write_back>(y + first, v * factor);
  }
};

static_assert(offsetof(ScaleKernel, x) == 0 && offsetof(ScaleKernel, y) == 8 && offsetof(ScaleKernel, factor) == 16,
              "kernel_params names the fields' offsets");

}  // namespace

sycl::event submit_scale(sycl::queue& queue, const float* x, float* y, std::size_t n, float factor,
                         const sycl::detail::code_location& site) {
  // For n = 128: 8 items in groups of 4, so 2 groups. Because n is a multiple of 64, items is
  // always a multiple of kItemsPerGroup.
  const std::size_t items = n / kLanes;
  return queue.submit(
      [&](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<2>({items, 1}, {kItemsPerGroup, 1}), ScaleKernel{{}, x, y, factor});
      },
      site);
}

}  // namespace sarvenkit::testing
