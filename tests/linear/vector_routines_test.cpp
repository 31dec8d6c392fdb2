// The device routines the kernels are built from: the order of the reductions' adds, and
// the exact bytes each transfer moves, run inside checked launches where memory is
// touched.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/vector_routines.hpp"
#include "tests/linear/kernel_probe.hpp"

namespace tarsio {
namespace {

using testing::DeviceBuffer;
namespace checked = testing::checked;
using testing::Probe;
using testing::runChecked;

template <typename T, int N>
simd<T, N> lanes(const std::vector<double>& values) {
  simd<T, N> v;
  for (int i = 0; i < N; ++i) v[i] = T(static_cast<float>(values.at(i)));
  return v;
}

template <typename T>
class RoutinesTyped : public ::testing::Test {};
TYPED_TEST_SUITE(RoutinesTyped, testing::ElementTypes, testing::ElementTypeNames);

// Lanes are tagged so that every result lane shows which input lanes it summed.
TYPED_TEST(RoutinesTyped, HorizontalSumPairsLaneWithLaneHalfAway) {
  using T = TypeParam;
  std::vector<double> v16(16), v32(32);
  for (int i = 0; i < 16; ++i) v16[i] = double(1 << (i / 4)) + 16 * (i % 4);
  for (int i = 0; i < 32; ++i) v32[i] = i < 16 ? i : 100 * (i - 15);

  const simd<T, 4> four = horizontalSum<4>(lanes<T, 16>(v16));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(double(four[r]), 15 + 64 * r) << "lane " << r;

  const simd<T, 16> sixteen = horizontalSum<16>(lanes<T, 32>(v32));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(double(sixteen[i]), v32[i] + v32[i + 16]) << "lane " << i;

  EXPECT_EQ(double(horizontalSum<1>(lanes<T, 16>(v16))), 15 * 4 + 16 * 6 * 4);
  EXPECT_EQ(double(horizontalSum<1>(lanes<T, 8>({1, 2, 3, 4, 5, 6, 7, 8}))), 36);
}

TYPED_TEST(RoutinesTyped, FoldChunksAddsChunksLeftToRight) {
  using T = TypeParam;
  std::vector<double> v(48);
  for (int i = 0; i < 48; ++i) v[i] = (i / 16 + 1) * (i % 16 + 1);
  const simd<T, 16> r = foldChunks<16>(lanes<T, 48>(v));
  for (int l = 0; l < 16; ++l) EXPECT_EQ(double(r[l]), 6 * (l + 1)) << "lane " << l;

  const simd<T, 16> acc = foldChunks<16>(lanes<T, 48>(v), simd<T, 16>(T(1000.0f)));
  for (int l = 0; l < 16; ++l) EXPECT_EQ(double(acc[l]), 1000 + 6 * (l + 1)) << "lane " << l;
}

// In half, 2048 + 1 rounds back to 2048 (ties to even), so the order of the adds shows.
struct HalfOrderCase {
  const char* name;
  std::vector<double> lanes;
  double expected;
};

TEST(RoutinesHalfOrder, HorizontalSumToOne) {
  const HalfOrderCase cases[] = {
      {"lanes 1 and 9 meet first", {2048, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 2050},
      {"lanes 2 and 3 meet 2048 apart", {2048, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2048},
  };
  for (const auto& c : cases)
    EXPECT_EQ(float(horizontalSum<1>(lanes<sycl::half, 16>(c.lanes))), c.expected) << c.name;
}

TEST(RoutinesHalfOrder, HorizontalSumToFourIsATree) {
  // Lane 0 is (v0 + v8) + (v4 + v12): the two 1s meet before they meet 2048.
  std::vector<double> v(16, 0);
  v[0] = 2048;
  v[4] = 1;
  v[12] = 1;
  EXPECT_EQ(float(horizontalSum<4>(lanes<sycl::half, 16>(v))[0]), 2050);
}

TEST(RoutinesHalfOrder, FoldChunksDoesNotPairTheSmallChunks) {
  std::vector<double> v(48, 0);
  v[0] = 2048;
  v[16] = 1;
  v[32] = 1;
  EXPECT_EQ(float(foldChunks<16>(lanes<sycl::half, 48>(v))[0]), 2048);
}

TEST(RoutinesFloatOrder, FoldChunksAddsTheAccumulatorFirst) {
  simd<float, 64> v;
  for (int k = 0; k < 4; ++k) v[16 * k] = 1;
  simd<float, 16> acc;
  acc[0] = 16777216.0f;
  EXPECT_EQ(foldChunks<16>(v, acc)[0], 16777216.0f);
}

// Block loads, one message or a span of 256-byte messages: lane i from addr + i * size.
TYPED_TEST(RoutinesTyped, BlockLoadsReadLaneIAtItsAddress) {
  using T = TypeParam;
  constexpr int kBlock = static_cast<int>(kBlockBytes / sizeof(T));
  constexpr int kSpan = 1024;
  constexpr int kLead = sizeof(T) >= 4 ? 1 : 2;  // the first element at a 4-byte boundary past the start
  DeviceBuffer<T> in(kSpan + kLead);
  DeviceBuffer<T> out(kBlock + kSpan);
  for (int i = 0; i < kSpan + kLead; ++i) in.data()[i] = T(static_cast<float>(i % 1000));
  T* src = in.data() + kLead;
  T* dst = out.data();
  checked::access_counter reads(in.data(), in.bytes());
  runChecked(sycl::nd_range<2>({1, 1}, {1, 1}), Probe<0>{{}, [=](const sycl::nd_item<2>&) {
    const simd<T, kBlock> block = loadGlobalBlock<T, kBlock, cache_hint::cached, cache_hint::cached>(src);
    const simd<T, kSpan> span = loadGlobalSpan<T, kSpan, cache_hint::uncached, cache_hint::uncached>(src);
    block.copy_to(dst);
    span.copy_to(dst + kBlock);
  }});
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(double(out.data()[i]), (i + kLead) % 1000) << "block lane " << i;
  for (int i = 0; i < kSpan; ++i) ASSERT_EQ(double(out.data()[kBlock + i]), (i + kLead) % 1000) << "span lane " << i;
  const auto counts = reads.reads();
  for (std::size_t b = 0; b < counts.size(); ++b) {
    const std::size_t lane = b / sizeof(T);
    const bool inBlock = lane >= kLead && lane < kLead + kBlock;
    const bool inSpan = lane >= kLead && lane < kLead + kSpan;
    ASSERT_EQ(counts[b], unsigned(inBlock) + unsigned(inSpan)) << "byte " << b;
  }
}

TYPED_TEST(RoutinesTyped, StoreGlobalBlockWritesExactlyItsBytes) {
  using T = TypeParam;
  constexpr int kLanes = 4;
  constexpr std::size_t kCount = 16;
  DeviceBuffer<T> out(kCount, T(-1.0f));
  T* dst = out.data() + 4;
  checked::access_counter writes(out.data(), out.bytes());
  runChecked(sycl::nd_range<2>({1, 1}, {1, 1}), Probe<0>{{}, [=](const sycl::nd_item<2>&) {
    simd<T, kLanes> v;
    for (int i = 0; i < kLanes; ++i) v[i] = T(static_cast<float>(i + 1));
    storeGlobalBlock<T, kLanes, cache_hint::write_back, cache_hint::write_back>(dst, v);
  }});
  const auto counts = writes.writes();
  for (std::size_t i = 0; i < kCount; ++i) {
    const bool inside = i >= 4 && i < 4 + kLanes;
    EXPECT_EQ(double(out.data()[i]), inside ? double(i - 3) : -1.0) << "element " << i;
    for (std::size_t b = 0; b < sizeof(T); ++b) ASSERT_EQ(counts[i * sizeof(T) + b], unsigned(inside)) << "element " << i;
  }
}

// storeLocalWord writes a word of two lanes (4 bytes in half, 8 in float, 16 in double):
// the first lane at the offset, the second after it, and no other byte of SLM.
TYPED_TEST(RoutinesTyped, StoreLocalWordWritesOnlyItsWord) {
  using T = TypeParam;
  struct alignas(2 * sizeof(T)) Word {
    T lo;
    T hi;
  };
  constexpr std::uint32_t kSlm = 256;
  constexpr std::uint32_t kOffset = 5 * sizeof(Word);
  constexpr int kWords = kSlm / 4;
  DeviceBuffer<std::uint32_t> out(kWords);
  std::uint32_t* dst = out.data();
  runChecked(sycl::nd_range<2>({1, 1}, {1, 1}), Probe<kSlm>{{}, [=](const sycl::nd_item<2>&) {
    simd<std::uint32_t, kWords> pattern;
    for (int i = 0; i < kWords; ++i) pattern[i] = 0xA5A50000u + i;
    storeLocalBlock<std::uint32_t, kWords>(0, pattern);
    storeLocalWord(kOffset, Word{T(1.5f), T(-2.25f)});
    loadLocalBlock<std::uint32_t, kWords>(0).copy_to(dst);
  }});
  std::vector<unsigned char> expected(kSlm);
  for (int i = 0; i < kWords; ++i) {
    const std::uint32_t word = 0xA5A50000u + i;
    std::memcpy(expected.data() + 4 * i, &word, 4);
  }
  const T a(1.5f), b(-2.25f);
  std::memcpy(expected.data() + kOffset, &a, sizeof(T));
  std::memcpy(expected.data() + kOffset + sizeof(T), &b, sizeof(T));
  std::vector<unsigned char> got(kSlm);
  std::memcpy(got.data(), dst, kSlm);
  EXPECT_EQ(got, expected);
}

// After groupBarrier every work-item sees what the others stored before it; checked
// execution reports a race if the barrier did not separate the accesses.
TEST(Routines, GroupBarrierPublishesSharedLocalMemory) {
  constexpr std::uint32_t kItems = 64;
  DeviceBuffer<float> out(kItems);
  float* dst = out.data();
  runChecked(sycl::nd_range<2>({kItems, 1}, {kItems, 1}), Probe<kItems * 4>{{}, [=](const sycl::nd_item<2>& item) {
    const auto t = static_cast<std::uint32_t>(item.get_local_linear_id());
    storeLocalWord(4 * t, float(t) * 2.0f);
    groupBarrier();
    const simd<float, kItems> all = loadLocalBlock<float, kItems>(0);
    storeGlobalBlock<float, 1, cache_hint::write_back, cache_hint::write_back>(dst + t,
                                                                                simd<float, 1>(all[(t + 1) % kItems]));
  }});
  for (std::uint32_t t = 0; t < kItems; ++t) EXPECT_EQ(out.data()[t], 2.0f * ((t + 1) % kItems)) << "work-item " << t;
}

}  // namespace
}  // namespace tarsio
