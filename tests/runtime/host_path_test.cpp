// A vecra kernel functor called directly on the host, outside any launch: it runs its
// code up to its first barrier, which raises errc::feature_not_supported.

#include <cstdint>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

// The text, with errc::feature_not_supported, of each host-side refusal below.
constexpr const char* kHostMessage = "This VECRA feature is not supported on HOST";


// Stores to global memory and round-trips shared local memory, then meets a barrier.
struct BarrierKernel : vx::kernel<128> {
  float* out;      // 32 floats
  int* progress;   // how far the work-item got
  void operator()(sycl::nd_item<2> item) const {
    *progress = 1;
    vx::block_store<float, 16, vx::cache_hint::write_back, vx::cache_hint::write_back>(out, vx::simd<float, 16>(3.0f));
    // Offset 64 plus 16 floats of 4 bytes ends at exactly the 128 declared bytes; the value 5 plus
    // local id gives 7 for item_of(2) and 5 for item_of(0).
    vx::slm_block_store<float, 16>(64, vx::simd<float, 16>(5.0f + static_cast<float>(item.get_local_id(0))));
    const auto back = vx::slm_block_load<float, 16>(64);
    vx::block_store<float, 16, vx::cache_hint::write_back, vx::cache_hint::write_back>(out + 16, back);
    *progress = 2;
    vx::fence<vx::fence_mask::global_coherent_fence | vx::fence_mask::local_barrier>();
    // Raises on the host, so progress stays at 2; on a queue (the last test) it is passed and
    // progress reaches 3.
    vx::barrier();
    *progress = 3;
  }
};

// A single 64-wide work-group with group id (0, 0) and the given local id in dimension 0.
sycl::nd_item<2> item_of(std::size_t local0) {
  return sycl::detail::make_nd_item(nd_range<2>({64, 1}, {64, 1}), sycl::id<2>(0, 0), sycl::id<2>(local0, 0));
}

// Progress 2 means everything before the fence and barrier ran and the final store did not.
void expect_ran_up_to_the_barrier(const float* out, int progress, float slm_value) {
  EXPECT_EQ(progress, 2);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 3.0f) << i;
  for (int i = 16; i < 32; ++i) EXPECT_EQ(out[i], slm_value) << i;
}

TEST(HostPath, CalledDirectlyTheKernelRunsUpToItsFirstBarrierAndRaises) {
  float out[32] = {};
  int progress = 0;
  const BarrierKernel k{{}, out, &progress};
  EXPECT_SYCL_ERROR(k(item_of(2)), sycl::errc::feature_not_supported, kHostMessage);
  expect_ran_up_to_the_barrier(out, progress, 7.0f);
}

TEST(HostPath, TheHandlersHostCopyOfTheKernelRaisesTheSame) {
  float out[32] = {};
  int progress = 0;
  auto h = sycl::detail::handler_access::make();
  h->parallel_for(nd_range<2>({64, 1}, {64, 1}), BarrierKernel{{}, out, &progress});
  const auto& rec = sycl::detail::handler_access::record(*h);
  ASSERT_TRUE(rec.vecra);
  // The handler's copy holds the same out and progress pointers, so its run shows in these locals.
  EXPECT_SYCL_ERROR(rec.kernel->run(item_of(0)), sycl::errc::feature_not_supported, kHostMessage);
  expect_ran_up_to_the_barrier(out, progress, 5.0f);
}

TEST(HostPath, ABarrierOutsideAnyKernelRaises) {
  EXPECT_SYCL_ERROR(vx::barrier(), sycl::errc::feature_not_supported, kHostMessage);
}

// On the host, shared local memory is a scratch of kHostSlmBytes; what does not fit is
// refused before anything is written.
TEST(HostPath, SharedLocalMemoryBeyondTheHostScratchIsRefused) {
  constexpr std::uint32_t top = sycl::detail::kHostSlmBytes;
  vx::slm_block_store<std::uint32_t, 4>(top - 16, vx::simd<std::uint32_t, 4>(1u));
  const auto last_word = [&] { return vx::slm_block_load<std::uint32_t, 4>(top - 16)[3]; };
  EXPECT_EQ(last_word(), 1u);
  // Sixteen bytes at top - 8 would end 8 bytes past the scratch, so the store is refused with
  // errc::invalid.
  const auto too_far = caught([&] { vx::slm_block_store<std::uint32_t, 4, 4>(top - 8, vx::simd<std::uint32_t, 4>(2u)); });
  ASSERT_TRUE(too_far.has_value());
  EXPECT_EQ(too_far->code(), sycl::make_error_code(sycl::errc::invalid));
  vx::simd<std::uint32_t, 2> offsets;
  offsets[0] = top - 4;
  // Lane 0 addresses the last word; lane 1 is one past the end.
  offsets[1] = top;
  EXPECT_THROW((vx::slm_scatter<std::uint32_t, 2>(offsets, vx::simd<std::uint32_t, 2>(3u))), sycl::exception);
  EXPECT_EQ(last_word(), 1u) << "a refused scatter wrote its first lane";
  // One element at top lies wholly past the scratch.
  EXPECT_THROW((vx::slm_block_load<std::uint32_t, 1, 4>(top)), sycl::exception);
}

TEST(HostPath, SubmittedToAQueueTheSameKernelPassesItsBarrier) {
  float out[32] = {};
  int progress = 0;
  sycl::queue q;
  launch(q, nd_range<2>({1, 1}, {1, 1}), BarrierKernel{{}, out, &progress});
  q.wait_and_throw();
  EXPECT_EQ(progress, 3);
}

}  // namespace
}  // namespace runtime_test
