// hello_queue: one vecra kernel on an in-order queue. Each work-group of 64 work-items
// squares its slice of a vector with block loads and stores; the host waits and checks.

#include <cstdio>
#include <vector>

#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace vx = sycl::ext::zentro::vecra;

struct SquareKernel : vx::kernel<> {
  float* data;  // 16 floats per work-item
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 1> kernel_params = {
      sycl::detail::pointer_param(0)};
  static std::string kernel_name() { return "square"; }

  void operator()(sycl::nd_item<2> item) const {
    // Each work-item owns 16 consecutive floats. In group 2, local id 5 starts at 16 * (2 * 64 +
    // 5) = 2128, so the 2048 work-items tile all 32768 floats without overlap.
    float* mine = data + 16 * (item.get_group(0) * 64 + item.get_local_id(0));
    auto v = vx::block_load<float, 16, vx::cache_hint::cached, vx::cache_hint::cached>(mine);
    vx::block_store<float, 16, vx::cache_hint::write_back, vx::cache_hint::write_back>(mine, v * v);
  }
};

int main() {
  constexpr std::size_t kGroups = 32;
  std::vector<float> data(kGroups * 64 * 16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 100);

  sycl::queue q;
  sycl::event e = q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<2>({kGroups * 64, 1}, {64, 1}), SquareKernel{{}, data.data()});
  });
  // This blocks until the kernel ends and rethrows its asynchronous errors before the check below
  // reads data.
  e.wait_and_throw();

  std::size_t wrong = 0;
  // The inputs stay below 100, so every square is at most 9801 and exact in float, which keeps the
  // != comparison exact.
  for (std::size_t i = 0; i < data.size(); ++i) wrong += data[i] != static_cast<float>((i % 100) * (i % 100));
  // Event timestamps are in nanoseconds, so dividing by 1e3 gives microseconds.
  const double us = (e.get_profiling_info<sycl::info::event_profiling::command_end>() -
                     e.get_profiling_info<sycl::info::event_profiling::command_start>()) / 1e3;
  std::printf("squared %zu floats in %zu work-groups of 64 work-items: %.1f us, %zu wrong\n", data.size(),
              kGroups, us, wrong);
  return wrong == 0 ? 0 : 1;
}
