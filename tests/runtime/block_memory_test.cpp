// The vecra memory functions inside launches: a global block moves exactly its bytes,
// lane i at address + i * sizeof(T), in one access; shared-local-memory blocks and the
// one-lane scatter write exactly their bytes. Run under checks, with access counters.

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using sycl::half;

constexpr auto kCached = vx::cache_hint::cached;
constexpr auto kUncached = vx::cache_hint::uncached;
constexpr auto kWriteBack = vx::cache_hint::write_back;

template <typename T>
T lane_value(std::size_t i) {
  return static_cast<T>(static_cast<float>(i % 1000) + 0.25f);
}

// Work-item g loads the 256-byte block g of `in` and stores it, lanes reversed, as
// block g of `out`; and stores its first 8 bytes again at a 4-byte-aligned place in
// `tail` (which must see exactly those 8 bytes change).
template <typename T>
struct CopyKernel : vx::kernel<> {
  static constexpr int N = static_cast<int>(256 / sizeof(T));
  static constexpr int M = static_cast<int>(8 / sizeof(T));
  const T* in;
  T* out;
  T* tail;
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t g = item.get_global_id(0);
    const auto v = vx::block_load<T, N, kUncached, kCached>(in + N * g);
    vx::simd<T, N> reversed;
    for (int i = 0; i < N; ++i) reversed[i] = v[N - 1 - i];
    vx::block_store<T, N, kWriteBack, kWriteBack>(out + N * g, reversed);
    vx::block_store<T, M, kWriteBack, kWriteBack>(tail + 4 * M * g + M, vx::simd<T, M>(v.template select<M, 1>(0)));
  }
};

template <typename T>
class BlockTransfer : public ::testing::Test {};
using BlockTypes = ::testing::Types<half, float, double, std::uint32_t>;
TYPED_TEST_SUITE(BlockTransfer, BlockTypes);

TYPED_TEST(BlockTransfer, MovesExactlyItsLanesInAddressOrder) {
  using T = TypeParam;
  using K = CopyKernel<T>;
  constexpr std::size_t kItems = 8;
  device_buffer<T> in(K::N * kItems);
  device_buffer<T> out(K::N * kItems);
  device_buffer<T> tail(4 * K::M * kItems);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = lane_value<T>(i);
  for (std::size_t i = 0; i < tail.bytes(); ++i) reinterpret_cast<unsigned char*>(tail.data())[i] = 0xa5;
  checked::access_counter in_counts(in.data(), in.bytes());
  checked::access_counter tail_counts(tail.data(), tail.bytes());
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({kItems, 1}, {4, 1}), K{{}, in.data(), out.data(), tail.data()});
  q.wait_and_throw();

  for (std::size_t g = 0; g < kItems; ++g)
    for (int i = 0; i < K::N; ++i) ASSERT_EQ(out[K::N * g + i], in[K::N * g + K::N - 1 - i]) << g << " " << i;
  EXPECT_EQ(in_counts.reads(), std::vector<std::uint32_t>(in.bytes(), 1));
  const auto* tail_bytes = reinterpret_cast<const unsigned char*>(tail.data());
  const auto writes = tail_counts.writes();
  for (std::size_t b = 0; b < tail.bytes(); ++b) {
    const std::size_t in_stride = b % (4 * 8);
    const bool stored = in_stride >= 8 && in_stride < 16;
    ASSERT_EQ(writes[b], stored ? 1u : 0u) << "byte " << b;
    if (!stored) {
      ASSERT_EQ(tail_bytes[b], 0xa5) << "byte " << b << " beside the 8-byte store changed";
    }
  }
  for (std::size_t g = 0; g < kItems; ++g)
    ASSERT_EQ(std::memcmp(tail_bytes + 32 * g + 8, in.data() + K::N * g, 8), 0) << g;
}

// Shared local memory: whole-vector stores and loads at byte offsets, and a scatter
// that writes exactly the bytes of its lanes, seen by the other work-items after a
// barrier.
struct SlmKernel : vx::kernel<256> {
  std::uint32_t* out;  // 64 words per work-group
  void operator()(sycl::nd_item<2> item) const {
    const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
    // Every work-item fills its own 64 bytes with a pattern.
    vx::slm_block_store<std::uint32_t, 16>(64 * me, vx::simd<std::uint32_t, 16>(0xa5a5a5a5u));
    vx::barrier();
    if (me == 1) {
      vx::simd<std::uint32_t, 2> offsets;
      offsets[0] = 8;
      offsets[1] = 200;
      vx::simd<std::uint32_t, 2> words;
      words[0] = 0x11223344u;
      words[1] = 0x55667788u;
      vx::slm_scatter<std::uint32_t, 2>(offsets, words);
      vx::simd<half, 2> pair;
      pair[0] = half(1.0f);
      pair[1] = half(-2.0f);
      vx::slm_scatter<std::uint32_t, 1>(vx::simd<std::uint32_t, 1>(132), pair.bit_cast_view<std::uint32_t>());
    }
    vx::barrier();
    if (me == 3) {
      for (std::uint32_t b = 0; b < 4; ++b)
        vx::block_store<std::uint32_t, 16, kWriteBack, kWriteBack>(out + 64 * item.get_group(0) + 16 * b,
                                                                  vx::slm_block_load<std::uint32_t, 16>(64 * b));
    }
  }
};

TEST(SlmTransfer, BlocksAndScatterWriteExactlyTheirBytes) {
  constexpr std::size_t kGroups = 3;
  device_buffer<std::uint32_t> out(64 * kGroups);
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({4 * kGroups, 1}, {4, 1}), SlmKernel{{}, out.data()});
  q.wait_and_throw();
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (std::size_t w = 0; w < 64; ++w) {
      std::uint32_t expected = 0xa5a5a5a5u;
      if (w == 2) expected = 0x11223344u;
      if (w == 50) expected = 0x55667788u;
      if (w == 33) expected = 0xc0003c00u;  // half 1.0 in the low 16 bits, -2.0 in the high
      ASSERT_EQ(out[64 * g + w], expected) << "group " << g << ", word " << w;
    }
  }
}

}  // namespace
}  // namespace runtime_test
