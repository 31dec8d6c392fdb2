// Chains of exactly rounded multiply-adds (MulAddChain): every fast form gives the bits of
// the conversion form, which rounds each float product and sum to binary16 by a round
// trip through binary16. A fast chain is taken as the kernels take it: run, then redone
// by the conversion form when settled() says so or when it started from -0.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/vector_routines.hpp"

namespace tarsio {
namespace {

using half = sycl::half;
constexpr int kLanes = 16;
using Halves = simd<half, kLanes>;
using Wides = simd<float, kLanes>;

half fromBits(std::uint16_t b) { return half::from_bits(b); }
bool isMinusZero(half h) { return h.bits() == 0x8000u; }

template <MulAddForm F>
using Chain = MulAddChain<half, F>;
using Reference = MulAddChain<half, MulAddForm::conversion>;

// Step lane l of chain `c` uses w[k][l] and x[k][l]; the accumulator starts at start[l].
struct Chains {
  Halves start;
  std::vector<Halves> w, x;
};

// reference() is the chains by the conversion form: exactly binary16's arithmetic.
Halves reference(const Chains& c) {
  Wides acc = widen(c.start);
  for (std::size_t k = 0; k < c.w.size(); ++k) acc = Reference::step(acc, widen(c.w[k]), widen(c.x[k]));
  return Reference::result(acc);
}

// Outcome of the chains by form F, the way a kernel runs them.
struct Outcome {
  Halves bits;
  bool redone;
};

template <MulAddForm F>
Outcome fast(const Chains& c) {
  bool startsAtMinusZero = false;
  for (int l = 0; l < kLanes; ++l) startsAtMinusZero |= isMinusZero(c.start[l]);
  Wides acc = Chain<F>::scaled(c.start);
  for (std::size_t k = 0; k < c.w.size(); ++k) acc = Chain<F>::step(acc, widen(c.w[k]), Chain<F>::scaled(c.x[k]));
  if (!startsAtMinusZero && Chain<F>::settled(std::array{acc})) return {Chain<F>::result(acc), false};
  return {reference(c), true};
}

std::string bitsOf(half h) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%04x", h.bits());
  return s;
}

// expectSameBits() compares lane by lane; what() says which chains these are (built only
// on a difference).
template <typename What>
void expectSameBits(const Halves& got, const Halves& want, What&& what) {
  for (int l = 0; l < kLanes; ++l)
    if (got[l].bits() != want[l].bits())
      FAIL() << what() << ", lane " << l << ": " << bitsOf(got[l]) << " instead of " << bitsOf(want[l]);
}

// Whether every value along the reference chains stays below 2^15 in magnitude (no
// overflow, no infinity, no NaN): then a fast chain must settle by itself.
bool staysSmall(const Chains& c) {
  auto small = [](const Wides& v) {
    for (int l = 0; l < kLanes; ++l)
      if (!(v[l] < 32768.0f && v[l] > -32768.0f)) return false;
    return true;
  };
  Wides acc = widen(c.start);
  if (!small(acc)) return false;
  for (std::size_t k = 0; k < c.w.size(); ++k) {
    const Wides p = roundedTo<half>(widen(c.w[k]) * widen(c.x[k]));
    acc = roundedTo<half>(acc + p);
    if (!small(p) || !small(acc)) return false;
  }
  return true;
}

struct Xorshift {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint16_t bits() { return static_cast<std::uint16_t>(next() >> 48); }
  // uniform() is a half of scale * [-1, 1), as a GEMV's weights and inputs.
  half uniform(float scale) { return half(scale * (float(next() >> 40) / float(1u << 23) - 1.0f)); }
};

// Values where binary16 changes behaviour: zeros, the subnormal range and its ends, the
// smallest normal, ordinary values, the largest finite values and the edge of 2^15,
// infinities and NaNs (quiet, with a payload, signalling), each with both signs.
const std::vector<std::uint16_t>& specialBits() {
  static const std::vector<std::uint16_t> values = [] {
    const std::uint16_t magnitudes[] = {0x0000, 0x0001, 0x0155, 0x03ff, 0x0400, 0x0401, 0x2e66, 0x3c00,
                                        0x3c01, 0x57ff, 0x7800, 0x7bff, 0x7c00, 0x7c01, 0x7e00, 0x7fff};
    std::vector<std::uint16_t> v;
    for (std::uint16_t m : magnitudes) {
      v.push_back(m);
      v.push_back(static_cast<std::uint16_t>(m | 0x8000u));
    }
    return v;
  }();
  return values;
}

template <typename F>
class MulAddChainForms : public ::testing::Test {};

template <MulAddForm F>
struct Form {
  static constexpr MulAddForm value = F;
};
using Forms = ::testing::Types<
#if defined(__AVX512F__) && defined(__FMA__)
    Form<MulAddForm::avx512>,
#endif
#if defined(__AVX2__) && defined(__FMA__)
    Form<MulAddForm::avx2>,
#endif
    Form<MulAddForm::conversion>>;
struct FormNames {
  template <typename F>
  static std::string GetName(int) {
    switch (F::value) {
      case MulAddForm::avx512:
        return "avx512";
      case MulAddForm::avx2:
        return "avx2";
      default:
        return "conversion";
    }
  }
};
TYPED_TEST_SUITE(MulAddChainForms, Forms, FormNames);

// One step from every bit pattern of one operand, the other two from a table: special
// values against each other, and random pairs of any bit patterns. Every vector of 16
// consecutive bit patterns is one chain of one step.
struct Sweep {
  const char* name;
  int operand;  // 0: x, 1: w, 2: acc takes every bit pattern
};

template <MulAddForm F>
void sweepOneStep(const Sweep& sweep, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
  using C = Chain<F>;
  long steps = 0, settledSteps = 0;
  for (const auto& [a, b] : pairs) {
    for (std::uint32_t first = 0; first < 0x10000u; first += kLanes) {
      Halves w, x, start;
      bool minusZero = false;
      for (int l = 0; l < kLanes; ++l) {
        const half swept = fromBits(static_cast<std::uint16_t>(first + l));
        x[l] = sweep.operand == 0 ? swept : fromBits(a);
        w[l] = sweep.operand == 1 ? swept : fromBits(sweep.operand == 0 ? a : b);
        start[l] = sweep.operand == 2 ? swept : fromBits(b);
        minusZero |= isMinusZero(start[l]);
      }
      const Wides product = roundedTo<half>(widen(w) * widen(x));
      const Wides sum = roundedTo<half>(widen(start) + product);
      const Halves want = narrowTo<half>(sum);
      const Wides acc = C::step(C::scaled(start), C::scaled(w), widen(x));
      const bool redone = minusZero || !C::settled(std::array{acc});
      const Halves got = redone ? want : C::result(acc);
      expectSameBits(got, want, [&] {
        return std::string(sweep.name) + " (" + bitsOf(fromBits(a)) + ", " + bitsOf(fromBits(b)) + ") from " +
               bitsOf(fromBits(static_cast<std::uint16_t>(first)));
      });
      if (::testing::Test::HasFatalFailure()) return;
      // A step whose every value stays below 2^15 settles by itself (a vector with a lane
      // that starts at -0 is redone whole, whatever its other lanes do).
      bool small = !minusZero;
      for (int l = 0; l < kLanes; ++l)
        for (float v : {float(start[l]), product[l], sum[l]}) small &= v < 32768.0f && v > -32768.0f;
      if (small) {
        ++steps;
        settledSteps += redone ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(settledSteps, steps) << sweep.name;
  EXPECT_GT(steps, 0) << sweep.name;
}

TYPED_TEST(MulAddChainForms, OneStepFromEveryBitPatternOfEachOperand) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (std::uint16_t a : specialBits())
    for (std::uint16_t b : specialBits()) pairs.emplace_back(a, b);
  Xorshift random{0x2545f4914f6cdd1dull};
  for (int i = 0; i < 256; ++i) pairs.emplace_back(random.bits(), random.bits());

  const Sweep sweeps[] = {{"every x, table of (w, acc)", 0}, {"every w, table of (x, acc)", 1},
                          {"every acc, table of (w, x)", 2}};
  for (const auto& s : sweeps) {
    sweepOneStep<TypeParam::value>(s, pairs);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Chains of many steps, GEMV-like (small weights, inputs in [-1, 1)) and ones that leave
// binary16's range part way.
struct ChainCase {
  const char* name;
  int steps;
  float wScale, xScale;  // uniform weights and inputs of these magnitudes
  int overflowFrom;      // from this step on w = 1024 and x > 0.5, so the sums overflow (-1: never)
  int negativeInfinityAt;  // at this step the product is -inf, so an infinite sum turns NaN (-1: never)
  bool mustSettle;
};

TYPED_TEST(MulAddChainForms, LongChainsGiveTheReferenceBits) {
  constexpr MulAddForm F = TypeParam::value;
  const ChainCase cases[] = {
      {"GEMV-like, K = 4096", 4096, 1.0f / 16, 1.0f, -1, -1, true},
      {"GEMV-like with subnormal products", 2048, 1.0f / 256, 1.0f / 256, -1, -1, true},
      {"large terms near the top of the range", 1024, 64.0f, 64.0f, -1, -1, false},
      {"overflows midway, then stays infinite", 2048, 1.0f / 16, 1.0f, 1000, -1, false},
      {"overflows midway, then meets -inf", 2048, 1.0f / 16, 1.0f, 1000, 1500, false},
  };
  Xorshift random{0x9e3779b97f4a7c15ull};
  for (const auto& cc : cases) {
    for (int rep = 0; rep < 8; ++rep) {
      Chains c;
      c.start = Halves(half(0.0f));
      for (int k = 0; k < cc.steps; ++k) {
        Halves w, x;
        for (int l = 0; l < kLanes; ++l) {
          w[l] = random.uniform(cc.wScale);
          x[l] = random.uniform(cc.xScale);
          if (cc.overflowFrom >= 0 && k >= cc.overflowFrom) {
            w[l] = half(1024.0f);
            x[l] = half(0.75f + 0.25f * float(x[l]));
          }
          if (k == cc.negativeInfinityAt) {
            w[l] = half(-65504.0f);
            x[l] = half(2.0f);
          }
        }
        c.w.push_back(w);
        c.x.push_back(x);
      }
      const Outcome got = fast<F>(c);
      const Halves want = reference(c);
      expectSameBits(got.bits, want, [&] { return std::string(cc.name) + ", chain " + std::to_string(rep); });
      if (::testing::Test::HasFatalFailure()) return;
      if (cc.mustSettle) {
        EXPECT_FALSE(got.redone) << cc.name << ": a chain in range settles by itself";
      }
      if (cc.overflowFrom >= 0) {
        for (int l = 0; l < kLanes; ++l) {
          const float v = float(want[l]);
          EXPECT_TRUE(cc.negativeInfinityAt >= 0 ? std::isnan(v) : std::isinf(v)) << cc.name << ", lane " << l;
        }
        if constexpr (F != MulAddForm::conversion) {
          EXPECT_TRUE(got.redone) << cc.name;
        }
      }
    }
  }
}

// sum() of two values that chains give (anything but -0), every bit pattern of one
// against a table of the other: the reference's rounded sum, wide, or not settled (the chains
// are redone), and settled whenever the operands and the sum stay below 2^15.
TYPED_TEST(MulAddChainForms, SumOfTwoChainValuesIsTheReferenceSum) {
  using C = Chain<TypeParam::value>;
  std::vector<std::uint16_t> others = specialBits();
  Xorshift random{0x51afd7ed558ccd25ull};
  for (int i = 0; i < 64; ++i) others.push_back(random.bits());
  long small = 0, settledSmall = 0;
  for (std::uint16_t b : others) {
    if (b == 0x8000u) continue;
    for (std::uint32_t first = 0; first < 0x10000u; first += kLanes) {
      Halves a, bs;
      for (int l = 0; l < kLanes; ++l) {
        const auto bits = static_cast<std::uint16_t>(first + l);
        a[l] = fromBits(bits == 0x8000u ? 0 : bits);
        bs[l] = fromBits(b);
      }
      const Wides exact = roundedTo<half>(widen(a) + widen(bs));
      const Halves want = narrowTo<half>(exact);
      const Wides got = C::sum(C::scaled(a), C::scaled(bs));
      const bool settled = C::settled(std::array{got});
      // The sum stays wide for the next one: it must be the rounded sum itself, in the
      // chain's scale, not only narrow to it.
      if (settled) {
        const Wides wide = C::scaled(want);
        for (int l = 0; l < kLanes; ++l)
          ASSERT_TRUE(got[l] == wide[l] || (std::isnan(got[l]) && std::isnan(wide[l])))
              << bitsOf(fromBits(b)) << " + " << bitsOf(a[l]) << ", lane " << l << ": " << got[l] << " instead of "
              << wide[l];
      }
      bool below = true;
      for (int l = 0; l < kLanes; ++l)
        for (float v : {float(a[l]), float(bs[l]), exact[l]}) below &= v < 32768.0f && v > -32768.0f;
      if (below) {
        ++small;
        settledSmall += settled ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(settledSmall, small);
  EXPECT_GT(small, 0);
}


// For float and double the chain is the two plain roundings of T, never scaled.
template <typename T>
class MulAddChainWideTypes : public ::testing::Test {};
using WideTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MulAddChainWideTypes, WideTypes);

TYPED_TEST(MulAddChainWideTypes, IsThePlainProductThenSum) {
  using T = TypeParam;
  using C = MulAddChain<T>;
  static_assert(!C::kScaled, "wide types are not scaled");
  // w * w - 1 with w = 1 + 2^-h: the exact square needs one bit more than T has, so a
  // fused multiply-add would keep a bit that the rounded product loses.
  const T w = T(1) + std::ldexp(T(1), -(std::numeric_limits<T>::digits + 1) / 2);
  volatile T product = w * w;
  volatile T expected = product + T(-1);
  const simd<T, kLanes> r =
      C::result(C::step(simd<T, kLanes>(T(-1)), simd<T, kLanes>(w), C::scaled(simd<T, kLanes>(w))));
  for (int l = 0; l < kLanes; ++l) EXPECT_EQ(r[l], expected) << "lane " << l;
  EXPECT_NE(expected, std::fma(w, w, T(-1)));
  EXPECT_TRUE(C::settled(std::array{simd<T, kLanes>(r)}));
}

}  // namespace
}  // namespace tarsio
