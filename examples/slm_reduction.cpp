// slm_reduction: each work-group of 64 work-items sums 1024 floats through shared local
// memory. Every work-item loads 16 floats and parks them in SLM; a tree of barriers
// halves the 64 vectors to one; work-item 0 folds its 16 lanes and writes the group's
// sum. Runs under checked execution, so a race or a stray access would be an error.

#include <cstdio>
#include <vector>

#include <sycl/ext/zentro/checked.hpp>
#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace vx = sycl::ext::zentro::vecra;
constexpr std::uint32_t kItems = 64;
constexpr std::uint32_t kVecBytes = 16 * sizeof(float);

struct GroupSum : vx::kernel<kItems * kVecBytes> {
  const float* in;  // 1024 floats per work-group
  float* sums;      // one per work-group
  static std::string kernel_name() { return "group_sum"; }

  void operator()(sycl::nd_item<2> item) const {
    const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
    const float* mine = in + item.get_group(0) * kItems * 16 + me * 16;
    const auto loaded = vx::block_load<float, 16, vx::cache_hint::cached, vx::cache_hint::cached>(mine);
    vx::slm_block_store<float, 16>(me * kVecBytes, loaded);
    // Each round, work-item i < active adds vector i + active to its own vector i: no
    // two work-items touch the same bytes, so one barrier per round is enough.
    for (std::uint32_t active = kItems / 2; active > 0; active /= 2) {
      vx::barrier();
      if (me < active)
        vx::slm_block_store<float, 16>(me * kVecBytes, vx::slm_block_load<float, 16>(me * kVecBytes) +
                                                           vx::slm_block_load<float, 16>((me + active) * kVecBytes));
    }
    if (me != 0) return;
    const auto v = vx::slm_block_load<float, 16>(0);
    const vx::simd<float, 8> s8 = v.select<8, 1>(0) + v.select<8, 1>(8);
    const vx::simd<float, 4> s4 = s8.select<4, 1>(0) + s8.select<4, 1>(4);
    const vx::simd<float, 2> s2 = s4.select<2, 1>(0) + s4.select<2, 1>(2);
    sums[item.get_group(0)] = s2[0] + s2[1];
  }
};

int main() {
  constexpr std::size_t kGroups = 48;
  std::vector<float> in(kGroups * kItems * 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 7);
  std::vector<float> sums(kGroups, -1.0f);
  namespace checked = sycl::ext::zentro::checked;
  checked::register_allocation(in.data(), in.size() * sizeof(float), 0);
  checked::scoped_enable checks;

  sycl::queue q;
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<2>({kGroups * kItems, 1}, {kItems, 1}), GroupSum{{}, in.data(), sums.data()});
  });
  q.wait_and_throw();

  std::size_t wrong = 0;
  for (std::size_t g = 0; g < kGroups; ++g) {
    double expected = 0;
    for (std::size_t i = 0; i < kItems * 16; ++i) expected += in[g * kItems * 16 + i];
    wrong += sums[g] != expected;
  }
  std::printf("summed %zu work-groups of %u work-items through shared local memory: %zu wrong\n", kGroups, kItems, wrong);
  checked::unregister_allocation(in.data());
  return wrong == 0 ? 0 : 1;
}
