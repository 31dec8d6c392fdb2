// sycl::half and half lanes of simd: binary16 arithmetic rounded once per operation, and
// conversions between half, float and double that round once. The reference decodes
// and rounds binary16 from first principles, in double.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using sycl::half;

// decode_half() is the value of binary16 `bits`.
double decode_half(std::uint16_t bits) {
  const int sign = bits >> 15;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  double magnitude;
  if (exponent == 0x1f)
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  else if (exponent == 0)
    magnitude = std::ldexp(mantissa, -24);
  else
    magnitude = std::ldexp(1024 + mantissa, exponent - 25);
  return sign ? -magnitude : magnitude;
}

// reference_round() rounds x once to binary16: to nearest, ties to even, with
// subnormals and overflow to infinity.
double reference_round(double x) {
  if (std::isnan(x) || std::isinf(x) || x == 0) return x;
  int e;
  std::frexp(std::fabs(x), &e);  // |x| in [2^(e-1), 2^e)
  const double quantum = std::ldexp(1.0, std::max(e - 1 - 10, -24));
  const double r = std::nearbyint(x / quantum) * quantum;
  if (std::fabs(r) > 65504.0) return std::copysign(std::numeric_limits<double>::infinity(), x);
  return r;
}

// Equal as binary16 values: the same number with the same sign, or both NaN.
::testing::AssertionResult same_half(double expected, half actual) {
  const double got = decode_half(actual.bits());
  if (std::isnan(expected) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (expected == got && std::signbit(expected) == std::signbit(got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << ", got " << got << " (bits 0x" << std::hex
                                       << actual.bits() << ")";
}

// Finite binary16 operands: random bit patterns, a quarter of them subnormal or zero.
std::vector<std::uint16_t> random_operands(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint16_t> v;
  v.reserve(n);
  while (v.size() < n) {
    auto bits = static_cast<std::uint16_t>(gen());
    if (((bits >> 10) & 0x1f) == 0x1f) continue;
    if (v.size() % 4 == 0) bits &= 0x83ff;
    v.push_back(bits);
  }
  return v;
}

TEST(HalfConversion, EveryHalfWidensExactlyAndNarrowsBack) {
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const half h = half::from_bits(static_cast<std::uint16_t>(bits));
    const double expected = decode_half(static_cast<std::uint16_t>(bits));
    const float f = h;
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(f)) << std::hex << bits;
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), expected) << std::hex << bits;
    ASSERT_EQ(half(f).bits(), bits);
    ASSERT_EQ(half(static_cast<double>(f)).bits(), bits);
  }
}

TEST(HalfConversion, FloatRoundsOnceToHalf) {
  std::mt19937 gen(7);
  for (int i = 0; i < 200000; ++i) {
    // Floats whose exponents cover the binary16 range and a little beyond.
    const float f = std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen),
                               std::uniform_int_distribution<int>(-26, 17)(gen));
    ASSERT_TRUE(same_half(reference_round(f), half(f))) << "from " << f;
  }
}

// A double just off the midpoint of two binary16 values: going through float first
// lands on the midpoint and then rounds to even, which is wrong.
TEST(HalfConversion, DoubleRoundsOnceNotThroughFloat) {
  std::mt19937 gen(11);
  std::size_t hard_cases = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto bits = static_cast<std::uint16_t>(gen() % 0x7bff);  // finite and positive, with a finite successor
    const double lo = decode_half(bits);
    const double hi = decode_half(static_cast<std::uint16_t>(bits + 1));
    const double mid = (lo + hi) / 2;
    const double nudge = std::ldexp(mid == 0 ? 1.0 : mid, -40);
    for (double x : {mid, mid + nudge, mid - nudge, -(mid + nudge)}) {
      const double expected = reference_round(x);
      ASSERT_TRUE(same_half(expected, half(x))) << "from " << x;
      const vx::simd<double, 1> lane(x);
      ASSERT_TRUE(same_half(expected, vx::convert<half>(lane)[0])) << "lane from " << x;
      hard_cases += static_cast<double>(static_cast<float>(x)) != x && expected != reference_round(static_cast<float>(x));
    }
  }
  EXPECT_GT(hard_cases, 0u) << "no case where float rounding first would have been wrong";
}

TEST(HalfArithmetic, NamedRoundings) {
  struct row {
    double a, b;
    char op;
    double expected;
  };
  const double min_sub = std::ldexp(1.0, -24);
  const row rows[] = {
      {2048, 1, '+', 2048},                 // the tie goes to the even 2048
      {2048, 3, '+', 2052},                 // the tie goes to the even 2052
      {65504, 8, '+', 65504},               // below the overflow threshold
      {65504, 16, '+', std::numeric_limits<double>::infinity()},
      {min_sub, 0.5, '*', 0},               // half the smallest subnormal: ties to zero
      {3 * min_sub, 0.5, '*', 2 * min_sub},  // 1.5 units: ties to 2
      {1, 3, '/', decode_half(0x3555)},
  };
  for (const row& r : rows) {
    const half a(r.a);
    const half b(r.b);
    half got;
    switch (r.op) {
      case '+': got = a + b; break;
      case '*': got = a * b; break;
      case '/': got = a / b; break;
    }
    EXPECT_TRUE(same_half(r.expected, got)) << r.a << " " << r.op << " " << r.b;
  }
}

class HalfOperation : public ::testing::TestWithParam<char> {};

double apply(char op, double a, double b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    default: return a / b;
  }
}

// A binary16 result of +, -, * or / must be the exact result rounded once: the double
// result is exact for +, - and *, and rounding a double quotient again to binary16
// cannot differ from rounding the exact quotient.
TEST_P(HalfOperation, ScalarAndLanesMatchTheOnceRoundedExactResult) {
  const char op = GetParam();
  constexpr int kLanes = 27;  // every width the vector code takes: 16, 8 and single lanes
  constexpr std::size_t kPairs = 100000;
  const auto a = random_operands(kPairs, 1 + op);
  const auto b = random_operands(kPairs, 1000 + op);
  for (std::size_t i = 0; i < kPairs; i += kLanes) {
    vx::simd<half, kLanes> va, vb;
    for (int l = 0; l < kLanes; ++l) {
      va[l] = half::from_bits(a[(i + l) % kPairs]);
      vb[l] = half::from_bits(b[(i + l) % kPairs]);
    }
    vx::simd<half, kLanes> vr;
    switch (op) {
      case '+': vr = va + vb; break;
      case '-': vr = va - vb; break;
      case '*': vr = va * vb; break;
      default: vr = va / vb; break;
    }
    for (int l = 0; l < kLanes; ++l) {
      const half x = va[l];
      const half y = vb[l];
      const double expected = reference_round(apply(op, decode_half(x.bits()), decode_half(y.bits())));
      half scalar;
      switch (op) {
        case '+': scalar = x + y; break;
        case '-': scalar = x - y; break;
        case '*': scalar = x * y; break;
        default: scalar = x / y; break;
      }
      ASSERT_TRUE(same_half(expected, scalar)) << decode_half(x.bits()) << " " << op << " " << decode_half(y.bits());
      ASSERT_TRUE(same_half(expected, vr[l])) << "lane " << l << ": " << decode_half(x.bits()) << " " << op << " "
                                              << decode_half(y.bits());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, HalfOperation, ::testing::Values('+', '-', '*', '/'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           switch (info.param) {
                             case '+': return std::string("add");
                             case '-': return std::string("sub");
                             case '*': return std::string("mul");
                             default: return std::string("div");
                           }
                         });

}  // namespace
}  // namespace runtime_test
