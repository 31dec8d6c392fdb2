/*
 * Runs one kernel over four work-groups of 64 items; each item stores its local id in shared local
 * memory, and item 0 sums the 64 values into its group's slot, so every slot must read 0 + 1 + ...
 * + 63 = 2016.
 */
#include <gtest/gtest.h>

#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace vx = sycl::ext::zentro::vecra;

struct SumKernel : vx::kernel<256> {
  float* out;
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 1> kernel_params = {sycl::detail::pointer_param(0)};
  void operator()(sycl::nd_item<2> item) const {
    const auto t = static_cast<std::uint32_t>(item.get_local_linear_id());
    vx::slm_block_store<float, 1, 4>(4 * t, vx::simd<float, 1>(float(t)));
    // Item 0 reads every item's store, so all 64 stores must land before any load; without the
    // barrier the sum could miss values.
    vx::barrier();
    if (t == 0) {
      float s = 0;
      for (int i = 0; i < 64; ++i) s += vx::slm_block_load<float, 1, 4>(4 * i)[0];
      out[item.get_group(0)] = s;
    }
  }
};

TEST(Smoke, SlmSum) {
  sycl::queue q;
  std::vector<float> out(4, -1);
  float* p = out.data();
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<2>({256, 1}, {64, 1}), SumKernel{{}, p}); });
  q.wait_and_throw();
  for (float v : out) EXPECT_EQ(v, 2016.0f);
}
