// simd<T, N> and its views: regions with offset, size and stride, views as another
// element type, compound operations through views, and lane-wise arithmetic that
// rounds every operation to the lane type.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using sycl::half;

template <typename T>
double as_double(T v) {
  if constexpr (std::is_same_v<T, half>)
    return static_cast<float>(v);
  else
    return static_cast<double>(v);
}

// rounded<T>() is an exact double result rounded once to T, independently of the
// code under test: float and double results are correctly rounded by the hardware, a
// half result is rounded through the exactly representable double.
template <typename T>
T rounded(double exact) {
  if constexpr (std::is_same_v<T, half>) {
    int e;
    std::frexp(std::fabs(exact), &e);
    const double quantum = std::ldexp(1.0, std::max(e - 11, -24));
    return half(static_cast<float>(std::nearbyint(exact / quantum) * quantum));
  } else {
    return static_cast<T>(exact);
  }
}

// What adding one to a large value of T leaves: the value itself, as one rounding in T
// says (unsigned lanes wrap instead).
template <typename T>
struct rounding_case;
template <>
struct rounding_case<half> {
  static half big() { return half(2048.0f); }
  static constexpr double plus_one = 2048, plus_one_plus_one = 2048;
};
template <>
struct rounding_case<float> {
  static float big() { return 16777216.0f; }
  static constexpr double plus_one = 16777216.0, plus_one_plus_one = 16777216.0;
};
template <>
struct rounding_case<double> {
  static double big() { return 9007199254740992.0; }
  static constexpr double plus_one = 9007199254740992.0, plus_one_plus_one = 9007199254740992.0;
};
template <>
struct rounding_case<std::uint32_t> {
  static std::uint32_t big() { return 0xffffffffu; }
  static constexpr double plus_one = 0, plus_one_plus_one = 1;
};

template <typename T>
class SimdLanes : public ::testing::Test {
 protected:
  static constexpr int N = 16;
  // iota() holds lane i = i + 1.
  static vx::simd<T, N> iota() {
    vx::simd<T, N> v;
    for (int i = 0; i < N; ++i) v[i] = static_cast<T>(i + 1);
    return v;
  }
};

using LaneTypes = ::testing::Types<half, float, double, std::uint32_t>;
TYPED_TEST_SUITE(SimdLanes, LaneTypes);

TYPED_TEST(SimdLanes, SelectWithStrideReadsAndWritesOnlyItsLanes) {
  using T = TypeParam;
  auto v = this->iota();
  auto view = v.template select<4, 3>(2);  // lanes 2, 5, 8, 11
  for (int i = 0; i < 4; ++i) EXPECT_EQ(as_double(view[i]), 3 + 3 * i);
  const vx::simd<T, 4> read = view;
  EXPECT_EQ(as_double(read[3]), 12);

  vx::simd<T, 4> repl;
  for (int i = 0; i < 4; ++i) repl[i] = static_cast<T>(100 + i);
  view = repl;
  for (int i = 0; i < TestFixture::N; ++i) {
    const bool selected = i >= 2 && i <= 11 && (i - 2) % 3 == 0;
    EXPECT_EQ(as_double(v[i]), selected ? 100 + (i - 2) / 3 : i + 1) << "lane " << i;
  }
}

TYPED_TEST(SimdLanes, ViewOfAViewMultipliesTheStrides) {
  auto v = this->iota();
  auto inner = v.template select<8, 2>(0).template select<2, 3>(1);  // lanes 2 and 8
  EXPECT_EQ(as_double(inner[0]), 3);
  EXPECT_EQ(as_double(inner[1]), 9);
  inner = static_cast<TypeParam>(0);
  for (int i = 0; i < TestFixture::N; ++i) EXPECT_EQ(as_double(v[i]), (i == 2 || i == 8) ? 0 : i + 1) << i;
}

TYPED_TEST(SimdLanes, OverlappingViewAssignmentReadsBeforeItWrites) {
  auto v = this->iota();
  v.template select<4, 1>(0) = v.template select<4, 1>(2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(as_double(v[i]), i + 3);
  EXPECT_EQ(as_double(v[4]), 5);
}

TYPED_TEST(SimdLanes, CompoundOperationsThroughViewsTouchOnlyTheirLanes) {
  using T = TypeParam;
  auto v = this->iota();
  vx::simd<T, 4> four(static_cast<T>(4));
  v.template select<4, 2>(1) += four;                            // lanes 1, 3, 5, 7: + 4
  v.template select<4, 2>(1) *= static_cast<T>(2);               //                  * 2
  v.template select<2, 1>(12) -= v.template select<2, 1>(0);      // lanes 12, 13: - lanes 0, 1
  v.template select<2, 8>(6) /= static_cast<T>(2);               // lanes 6, 14: / 2
  double expected[TestFixture::N];
  for (int i = 0; i < TestFixture::N; ++i) expected[i] = i + 1;
  for (int i = 1; i <= 7; i += 2) expected[i] = (expected[i] + 4) * 2;
  expected[12] -= expected[0];
  expected[13] -= expected[1];
  expected[6] = as_double(rounded<T>(expected[6] / 2));
  expected[14] = as_double(rounded<T>(expected[14] / 2));
  if constexpr (std::is_integral_v<T>) {
    expected[6] = 3;  // 7 / 2 truncates
    expected[14] = 7;
  }
  for (int i = 0; i < TestFixture::N; ++i) EXPECT_EQ(as_double(v[i]), expected[i]) << "lane " << i;
}

TYPED_TEST(SimdLanes, EveryOperationRoundsToTheLaneType) {
  using T = TypeParam;
  const vx::simd<T, 8> big(rounding_case<T>::big());
  const auto sum = big + static_cast<T>(1);
  const auto twice = (big + static_cast<T>(1)) + static_cast<T>(1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(as_double(sum[i]), rounding_case<T>::plus_one);
    // Rounded after each add, the two ones are lost (or wrap) one at a time.
    EXPECT_EQ(as_double(twice[i]), rounding_case<T>::plus_one_plus_one);
  }
}

// expectLaneWise<T, N>() checks the four operations on N lanes, between two vectors and
// with a scalar on either side, against each lane's exact result rounded once to T.
template <typename T, int N>
void expectLaneWise(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> small(1, 2000);
  vx::simd<T, N> a, b;
  for (int i = 0; i < N; ++i) {
    a[i] = static_cast<T>(small(gen));
    b[i] = static_cast<T>(small(gen));
  }
  const T s = static_cast<T>(small(gen));
  const vx::simd<T, N> results[8] = {a + b, a - b, a * b, a / b, a + s, s - a, a * s, s / a};
  for (int i = 0; i < N; ++i) {
    const double x = as_double(a[i]);
    const double y = as_double(b[i]);
    const double z = as_double(s);
    if constexpr (std::is_integral_v<T>) {
      const auto ux = static_cast<std::uint32_t>(x);
      const auto uy = static_cast<std::uint32_t>(y);
      const auto uz = static_cast<std::uint32_t>(z);
      const std::uint32_t expected[8] = {ux + uy, ux - uy, ux * uy, ux / uy, ux + uz, uz - ux, ux * uz, uz / ux};
      for (int k = 0; k < 8; ++k) EXPECT_EQ(results[k][i], expected[k]) << N << " lanes, operation " << k << ", lane " << i;
    } else {
      const double exact[8] = {x + y, x - y, x * y, x / y, x + z, z - x, x * z, z / x};
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(as_double(results[k][i]), as_double(rounded<T>(exact[k])))
            << N << " lanes, operation " << k << ", lane " << i;
    }
  }
}

// Every width takes its own path: whole 16- and 8-lane vectors, and the narrower rests.
TYPED_TEST(SimdLanes, LaneWiseArithmeticMatchesEachLaneRoundedOnce) {
  using T = TypeParam;
  expectLaneWise<T, 1>(1);
  expectLaneWise<T, 2>(2);
  expectLaneWise<T, 3>(3);
  expectLaneWise<T, 4>(4);
  expectLaneWise<T, 7>(5);
  expectLaneWise<T, 27>(6);
}

TYPED_TEST(SimdLanes, BitCastViewSeesTheSameBytes) {
  using T = TypeParam;
  auto v = this->iota();
  auto bytes = v.template bit_cast_view<std::uint8_t>();
  static_assert(decltype(bytes)::length == 16 * sizeof(T));
  unsigned char expected[16 * sizeof(T)];
  std::memcpy(expected, v.data(), sizeof expected);
  for (int j = 0; j < decltype(bytes)::length; ++j) EXPECT_EQ(bytes[j], expected[j]) << "byte " << j;

  // Writing through the view changes the lanes' bits; a region of the view too.
  const T seven = static_cast<T>(7);
  unsigned char seven_bytes[sizeof(T)];
  std::memcpy(seven_bytes, &seven, sizeof(T));
  auto lane3 = bytes.template select<sizeof(T), 1>(3 * sizeof(T));
  for (std::size_t j = 0; j < sizeof(T); ++j) {
    vx::simd<std::uint8_t, 1> one(seven_bytes[j]);
    lane3.template select<1, 1>(static_cast<int>(j)) = one;
  }
  EXPECT_EQ(as_double(v[3]), 7);
  EXPECT_EQ(as_double(v[2]), 3);
  EXPECT_EQ(as_double(v[4]), 5);
}

// expectHalvingSum<T, N, M>() checks halving_sum against the halving done lane by lane
// in double, each add rounded once to T; the values mix magnitudes so that the order
// of the adds shows in half and single precision.
template <typename T, int N, int M>
void expectHalvingSum(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> mantissa(1, 2047);
  std::uniform_int_distribution<int> exponent(-12, 4);
  vx::simd<T, N> v;
  double lanes[N];
  for (int i = 0; i < N; ++i) {
    const double x = std::ldexp(mantissa(gen), exponent(gen)) * (i % 3 == 0 ? -1 : 1);
    v[i] = rounded<T>(x);
    lanes[i] = as_double(v[i]);
  }
  for (int n = N / 2; n >= M; n /= 2)
    for (int i = 0; i < n; ++i) lanes[i] = as_double(rounded<T>(lanes[i] + lanes[i + n]));
  const vx::simd<T, M> sum = vx::halving_sum<M>(v);
  for (int i = 0; i < M; ++i) EXPECT_EQ(as_double(sum[i]), lanes[i]) << N << " to " << M << " lanes, lane " << i;
}

TYPED_TEST(SimdLanes, HalvingSumPairsLaneIWithLaneIPlusHalf) {
  using T = TypeParam;
  if constexpr (!std::is_integral_v<T>) {
    expectHalvingSum<T, 2, 1>(1);
    expectHalvingSum<T, 8, 1>(2);
    expectHalvingSum<T, 16, 1>(3);
    expectHalvingSum<T, 16, 4>(4);
    expectHalvingSum<T, 32, 16>(5);
    expectHalvingSum<T, 128, 1>(6);
    expectHalvingSum<T, 128, 8>(7);
  }
}

TYPED_TEST(SimdLanes, ConvertToDoubleIsExactAndBack) {
  using T = TypeParam;
  const auto v = this->iota();
  const auto wide = vx::convert<double>(v);
  for (int i = 0; i < TestFixture::N; ++i) EXPECT_EQ(wide[i], as_double(v[i]));
  const auto back = vx::convert<T>(wide);
  for (int i = 0; i < TestFixture::N; ++i) EXPECT_EQ(as_double(back[i]), as_double(v[i]));
}

TEST(SimdHalf, TwoHalvesMakeOneWordLowerLaneLow) {
  vx::simd<half, 4> h;
  h[0] = half(1.0f);   // 0x3c00
  h[1] = half(-2.0f);  // 0xc000
  h[2] = half(0.5f);   // 0x3800
  h[3] = half(0.0f);
  auto words = h.bit_cast_view<std::uint32_t>();
  EXPECT_EQ(words[0], 0xc0003c00u);
  EXPECT_EQ(words[1], 0x00003800u);
  words.select<1, 1>(1) = vx::simd<std::uint32_t, 1>(0x4000bc00u);  // -1 and 2
  EXPECT_EQ(static_cast<float>(h[2]), -1.0f);
  EXPECT_EQ(static_cast<float>(h[3]), 2.0f);
}

TEST(SimdHalf, FloatToHalfConversionRoundsEachLaneToNearestEven) {
  vx::simd<float, 16> f;
  for (int i = 0; i < 16; ++i) f[i] = 2048.0f + static_cast<float>(i) * 0.5f;  // 2048 .. 2055.5
  const auto h = vx::convert<half>(f);
  for (int i = 0; i < 16; ++i) {
    const double exact = 2048.0 + i * 0.5;
    EXPECT_EQ(static_cast<float>(h[i]), static_cast<float>(as_double(rounded<half>(exact)))) << exact;
  }
  EXPECT_EQ(static_cast<float>(h[1]), 2048.0f);  // 2048.5: nearest
  EXPECT_EQ(static_cast<float>(h[2]), 2048.0f);  // 2049: a tie, to the even 2048
  EXPECT_EQ(static_cast<float>(h[6]), 2052.0f);  // 2051: a tie, to the even 2052
}

}  // namespace
}  // namespace runtime_test
