// The two matrix-vector kernels, launched on a queue under checked execution, against a
// plain float64 reference: numbers, which bytes they touch, and what they record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linear/gemv_kernels.hpp"
#include "tests/linear/kernel_probe.hpp"

namespace tarsio {
namespace {

using testing::DeviceBuffer;
namespace checked = testing::checked;

enum class Dtype { half, float32, float64 };

const char* dtypeName(Dtype d) { return d == Dtype::half ? "half" : d == Dtype::float32 ? "float" : "double"; }

template <typename T>
struct Tag {
  using type = T;
};

// withType() calls fn(Tag<T>{}) for the element type that `d` names.
template <typename Fn>
void withType(Dtype d, Fn&& fn) {
  switch (d) {
    case Dtype::half:
      return fn(Tag<sycl::half>{});
    case Dtype::float32:
      return fn(Tag<float>{});
    case Dtype::float64:
      return fn(Tag<double>{});
  }
}

// Relative tolerance against the sum of |w x| over k: a few unit roundoffs of T (the
// errors of long half-precision sums grow like a random walk, well inside one unit).
template <typename T>
constexpr double kRelTolerance = std::is_same_v<T, sycl::half> ? 0x1p-11 : std::is_same_v<T, float> ? 0x1p-24 : 0x1p-48;

// Values k / 1024 with |k| <= 1024 are exact in half, so all three types see the same data.
class Values {
 public:
  explicit Values(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(static_cast<std::int64_t>(state_ % 2049) - 1024) / 1024.0;
  }

 private:
  std::uint64_t state_;
};

// weightIndex() is where the kernel for K reads element (n, k) of the logical weight.
std::size_t weightIndex(int K, std::size_t n, std::size_t k) {
  if (K == 4096) return ((n / 16) * 4096 + k) * 16 + n % 16;
  return n * K + k;
}

sycl::nd_range<2> gemvRange(int K, std::size_t N, std::uint64_t M) {
  if (K == 4096) return sycl::nd_range<2>({((N + 15) >> 4) * 64, (M + 127) >> 7}, {64, 1});
  return sycl::nd_range<2>({((N + 3) >> 2) * 11, 4}, {11, 4});
}

template <typename T>
void launchGemv(int K, const T* w, const T* x, T* y, std::size_t N, std::uint64_t M) {
  if (K == 4096)
    testing::runChecked(gemvRange(K, N, M), GemvKernelArgs<T, 4096>{{}, w, x, y, M});
  else
    testing::runChecked(gemvRange(K, N, M), GemvKernelArgs<T, 11008>{{}, w, x, y, M});
}

// Problem holds one launch's tensors: the weight in the kernel's layout, the input as
// exactly M rows at the end of a larger buffer (nothing past it is registered), and the
// output as exactly M x N registered elements between unregistered sentinels.
template <typename T>
struct Problem {
  static constexpr std::size_t kSpare = 64;
  static constexpr float kSentinel = -777.0f;

  Problem(int K_, std::size_t N_, std::size_t M_, const std::vector<double>& logicalWeight, std::vector<double> x)
      : K(K_), N(N_), M(M_), w(logicalWeight), in(std::move(x)),
        weight(N * K), input(kSpare + M * K, kSpare, M * K),
        output(kSpare + M * N + kSpare, kSpare, M * N, T(kSentinel)) {
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < std::size_t(K); ++k) weight.data()[weightIndex(K, n, k)] = T(float(w[n * K + k]));
    for (std::size_t i = 0; i < M * K; ++i) input.data()[i] = T(float(in[i]));
  }

  void run() { launchGemv<T>(K, weight.data(), input.data(), output.data(), N, M); }
  double out(std::size_t m, std::size_t n) { return double(output.data()[m * N + n]); }

  int K;
  std::size_t N, M;
  const std::vector<double>& w;
  std::vector<double> in;
  DeviceBuffer<T> weight, input, output;
};

std::vector<double> randomValues(std::size_t count, std::uint64_t seed) {
  Values v(seed);
  std::vector<double> r(count);
  for (auto& e : r) e = v.next();
  return r;
}

// The reference: out[m][n] = sum over k of x[m][k] w[n][k] in float64, and the scale
// sum |x w| that bounds the rounding error of any order of the adds.
void reference(int K, std::size_t N, std::size_t M, const std::vector<double>& w, const std::vector<double>& x,
               std::vector<double>& out, std::vector<double>& scale) {
  out.assign(M * N, 0.0);
  scale.assign(M * N, 0.0);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < std::size_t(K); ++k) {
        out[m * N + n] += x[m * K + k] * w[n * K + k];
        scale[m * N + n] += std::abs(x[m * K + k] * w[n * K + k]);
      }
}

struct ShapeCase {
  Dtype dtype;
  int K;
  std::size_t N;
  std::vector<std::size_t> Ms;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << dtypeName(c.dtype) << ", K = " << c.K << ", N = " << c.N;
}

std::string shapeName(const ::testing::TestParamInfo<ShapeCase>& info) {
  return std::string(dtypeName(info.param.dtype)) + "_K" + std::to_string(info.param.K) + "_N" +
         std::to_string(info.param.N);
}

std::vector<ShapeCase> shapeCases() {
  std::vector<ShapeCase> cases;
  const std::vector<std::size_t> upToEight = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (Dtype d : {Dtype::half, Dtype::float32, Dtype::float64}) {
    cases.push_back({d, 4096, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 129}});  // 129: two row groups, the first full
    cases.push_back({d, 4096, 32, upToEight});
    cases.push_back({d, 4096, 4096, {1, 8}});
    cases.push_back({d, 11008, 4, upToEight});
    cases.push_back({d, 11008, 8, upToEight});
    cases.push_back({d, 11008, 1024, {1, 8}});
  }
  return cases;
}

// Access counts are kept per byte; they are taken where the weight is small.
constexpr std::size_t kCountedWeightBytes = 1u << 21;

class GemvShapes : public ::testing::TestWithParam<ShapeCase> {};

// Every stored value matches the reference; nothing outside the M x N output is written;
// each output element of a row below M is written once and never read; the weight is
// read exactly once by every launch that has work-groups; each input element is read
// once per work-group that needs it, and rows at or above M are not read at all (they
// lie outside every allocation, which checked execution would report).
TEST_P(GemvShapes, MatchesReferenceAndTouchesOnlyItsTensors) {
  const ShapeCase& c = GetParam();
  const std::vector<double> w = randomValues(c.N * c.K, 1 + c.N);
  withType(c.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::size_t M : c.Ms) {
      SCOPED_TRACE("M = " + std::to_string(M));
      Problem<T> p(c.K, c.N, M, w, randomValues(M * c.K, 100 + M));
      const bool counted = c.N * c.K * sizeof(T) <= kCountedWeightBytes;
      std::unique_ptr<checked::access_counter> wc, xc, yc;
      if (counted) {
        wc = std::make_unique<checked::access_counter>(p.weight.data(), p.weight.bytes());
        xc = std::make_unique<checked::access_counter>(p.input.data(), p.input.bytes());
        yc = std::make_unique<checked::access_counter>(p.output.data(), p.output.bytes());
      }
      ASSERT_NO_THROW(p.run());

      std::vector<double> ref, scale;
      reference(c.K, c.N, M, p.w, p.in, ref, scale);
      for (std::size_t m = 0; m < M; ++m)
        for (std::size_t n = 0; n < c.N; ++n)
          ASSERT_NEAR(p.out(m, n), ref[m * c.N + n], kRelTolerance<T> * scale[m * c.N + n] + 1e-300)
              << "row " << m << ", feature " << n;
      for (std::size_t i = 0; i < Problem<T>::kSpare; ++i) {
        ASSERT_EQ(float(p.output.all()[i]), Problem<T>::kSentinel);
        ASSERT_EQ(float(p.output.all()[Problem<T>::kSpare + M * c.N + i]), Problem<T>::kSentinel);
      }
      if (!counted) continue;

      const sycl::nd_range<2> range = gemvRange(c.K, c.N, M);
      const auto groups0 = static_cast<std::uint32_t>(range.get_group_range()[0]);
      const auto groups1 = static_cast<std::uint32_t>(range.get_group_range()[1]);
      // K = 4096 reads the weight once per group of 128 rows (none for M = 0), K = 11008
      // once whatever M is. A K = 4096 work-group reads its input rows once, a K = 11008
      // one once per feature.
      const std::uint32_t weightReads = c.K == 4096 ? groups1 : 1;
      const std::uint32_t inputReads = c.K == 4096 ? groups0 : 4 * groups0;
      for (std::uint32_t r : wc->reads()) ASSERT_EQ(r, weightReads);
      for (std::uint32_t r : wc->writes()) ASSERT_EQ(r, 0u);
      for (std::uint32_t r : xc->reads()) ASSERT_EQ(r, inputReads);
      for (std::uint32_t r : xc->writes()) ASSERT_EQ(r, 0u);
      for (std::uint32_t r : yc->reads()) ASSERT_EQ(r, 0u);
      for (std::uint32_t r : yc->writes()) ASSERT_EQ(r, 1u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Gemv, GemvShapes, ::testing::ValuesIn(shapeCases()), shapeName);

// Both ways of running a phased kernel: the runtime's loops over a work-group's
// work-items, and the barrier form on one fiber per work-item, give the same bits.
struct BothWaysCase {
  Dtype dtype;
  int K;
  std::size_t N;
};

void PrintTo(const BothWaysCase& c, std::ostream* os) {
  *os << dtypeName(c.dtype) << ", K = " << c.K << ", N = " << c.N;
}

class GemvBothWays : public ::testing::TestWithParam<BothWaysCase> {};

template <typename T, int K>
void runBothWays(std::size_t N, std::size_t M, const std::vector<double>& w, const std::vector<double>& x) {
  Problem<T> loops(K, N, M, w, x), fibers(K, N, M, w, x);
  const sycl::nd_range<2> range = gemvRange(K, N, M);
  testing::runChecked(range, GemvKernelArgs<T, K>{{}, loops.weight.data(), loops.input.data(), loops.output.data(), M});
  testing::runChecked(range, sycl::ext::zentro::vecra::barrier_form<GemvKernelArgs<T, K>>{
                                 {{}, fibers.weight.data(), fibers.input.data(), fibers.output.data(), M}});
  ASSERT_EQ(std::memcmp(loops.output.all().data(), fibers.output.all().data(), loops.output.all().size() * sizeof(T)),
            0);
}

TEST_P(GemvBothWays, LoopsAndFibersGiveTheSameBits) {
  const BothWaysCase& c = GetParam();
  const std::vector<double> w = randomValues(c.N * c.K, 11 + c.N);
  std::vector<std::size_t> Ms = {1, 2, 3, 4, 5, 6, 7, 8};
  if (c.K == 4096) Ms.push_back(130);  // a full row group and a partial one
  withType(c.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::size_t M : Ms) {
      SCOPED_TRACE("M = " + std::to_string(M));
      const std::vector<double> x = randomValues(M * c.K, 200 + M);
      if (c.K == 4096)
        runBothWays<T, 4096>(c.N, M, w, x);
      else
        runBothWays<T, 11008>(c.N, M, w, x);
    }
  });
}

std::vector<BothWaysCase> bothWaysCases() {
  std::vector<BothWaysCase> cases;
  for (Dtype d : {Dtype::half, Dtype::float32, Dtype::float64}) {
    cases.push_back({d, 4096, 16});
    cases.push_back({d, 4096, 48});
    cases.push_back({d, 11008, 4});
    cases.push_back({d, 11008, 12});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Gemv, GemvBothWays, ::testing::ValuesIn(bothWaysCases()),
                         [](const ::testing::TestParamInfo<BothWaysCase>& info) {
                           return std::string(dtypeName(info.param.dtype)) + "_K" + std::to_string(info.param.K) +
                                  "_N" + std::to_string(info.param.N);
                         });

struct KernelCase {
  Dtype dtype;
  int K;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << dtypeName(c.dtype) << ", K = " << c.K; }

std::string kernelName(const ::testing::TestParamInfo<KernelCase>& info) {
  return std::string(dtypeName(info.param.dtype)) + "_K" + std::to_string(info.param.K);
}

class GemvKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  static std::size_t smallN(int K) { return K == 4096 ? 32 : 8; }
};

// With every weight and input element 1, every partial sum on the way is exact in half
// (at most K), so every stored value is exactly K.
TEST_P(GemvKernels, AllOnesGiveExactlyK) {
  const auto [dtype, K] = GetParam();
  const std::size_t N = smallN(K), M = 8;
  withType(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::vector<double> ones(N * K, 1.0);
    Problem<T> p(K, N, M, ones, std::vector<double>(M * K, 1.0));
    p.run();
    for (std::size_t m = 0; m < M; ++m)
      for (std::size_t n = 0; n < N; ++n) ASSERT_EQ(p.out(m, n), double(K)) << "row " << m << ", feature " << n;
  });
}

// Half overflow inside one work-item's chain of partial sums: binary16's own infinities
// and NaNs come out, whichever way the kernel rounds its steps. Feature 1 adds 65504 twice
// in one chain (+inf), feature 2 does so in one chain and -65504 twice in another (+inf
// meets -inf: NaN), feature 3 has one product of 65504 * 2 (-inf); feature 4 reaches
// 60000, large but finite. The other features stay small and match the reference.
TEST_P(GemvKernels, HalfOverflowGivesInfinitiesAndNaNs) {
  const auto [dtype, K] = GetParam();
  if (dtype != Dtype::half) GTEST_SKIP() << "overflow of binary16 only";
  const std::size_t N = smallN(K);
  // Two columns of one chain, two of another work-item's chain, one of a third.
  const std::size_t a0 = 0, a1 = K == 4096 ? 4 : 64, b0 = K == 4096 ? 64 : 128, b1 = K == 4096 ? 68 : 192,
                    c = K == 4096 ? 128 : 256;
  std::vector<double> w = randomValues(N * K, 21);
  auto at = [&](std::size_t n, std::size_t k) -> double& { return w[n * K + k]; };
  at(1, a0) = at(1, a1) = 65504;
  at(2, a0) = at(2, a1) = 65504;
  at(2, b0) = at(2, b1) = -65504;
  at(3, c) = -65504;
  at(4, a0) = at(4, a1) = 30000;
  for (std::size_t M : {1, 5}) {
    SCOPED_TRACE("M = " + std::to_string(M));
    std::vector<double> x(M * K, 1.0);
    for (std::size_t m = 0; m < M; ++m) x[m * K + c] = 2;
    Problem<sycl::half> p(K, N, M, w, x);
    p.run();
    std::vector<double> ref, scale;
    reference(K, N, M, p.w, p.in, ref, scale);
    for (std::size_t m = 0; m < M; ++m) {
      EXPECT_EQ(p.output.data()[m * N + 1].bits(), 0x7c00u) << "row " << m << ": +inf";
      EXPECT_TRUE(std::isnan(p.out(m, 2))) << "row " << m << ": NaN";
      EXPECT_EQ(p.output.data()[m * N + 3].bits(), 0xfc00u) << "row " << m << ": -inf";
      for (std::size_t n : {std::size_t(0), std::size_t(4), N - 1})
        EXPECT_NEAR(p.out(m, n), ref[m * N + n], kRelTolerance<sycl::half> * scale[m * N + n])
            << "row " << m << ", feature " << n;
    }
  }
}

// Rows 0..3 of an eight-row launch are those of a four-row launch on the same rows,
// bit for bit, whatever rows 4..7 hold.
TEST_P(GemvKernels, FirstBlockIgnoresLaterRows) {
  const auto [dtype, K] = GetParam();
  const std::size_t N = smallN(K);
  const std::vector<double> w = randomValues(N * K, 7);
  std::vector<double> x = randomValues(8 * K, 8);
  for (std::size_t i = 4 * std::size_t(K); i < 8 * std::size_t(K); ++i) x[i] = i % 2 ? std::numeric_limits<double>::quiet_NaN() : 1e300;
  withType(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Problem<T> four(K, N, 4, w, std::vector<double>(x.begin(), x.begin() + 4 * K));
    Problem<T> eight(K, N, 8, w, x);
    four.run();
    eight.run();
    EXPECT_EQ(std::memcmp(four.output.data(), eight.output.data(), 4 * N * sizeof(T)), 0);
  });
}

// What a launch records for the runtime: the kernel's name, its four argument
// descriptors, the vecra flag and shared local memory the device can give.
TEST_P(GemvKernels, RecordsItsLaunch) {
  const auto [dtype, K] = GetParam();
  const std::string prefix = K == 4096 ? "gemmCommonDim4096Fp16V0<" : "gemmCommonDim11008Fp16NoReshape<";
  const std::uint32_t elem = dtype == Dtype::half ? 2 : dtype == Dtype::float32 ? 4 : 8;
  const std::uint32_t slm = K == 4096 ? std::min<std::uint32_t>(8192 * elem, 32768) : 192 * elem;
  withType(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    auto h = sycl::detail::handler_access::make();
    if (K == 4096)
      h->parallel_for(gemvRange(K, 4096, 0), GemvKernelArgs<T, 4096>{{}, nullptr, nullptr, nullptr, 0});
    else
      h->parallel_for(gemvRange(K, 4096, 0), GemvKernelArgs<T, 11008>{{}, nullptr, nullptr, nullptr, 0});
    const auto& rec = sycl::detail::handler_access::record(*h);
    EXPECT_EQ(rec.kernel_name, prefix + dtypeName(dtype) + ">");
    EXPECT_TRUE(rec.vecra);
    EXPECT_EQ(rec.slm_bytes, slm);
    EXPECT_LE(rec.slm_bytes, sycl::device::local_mem_size);
    const std::vector<sycl::detail::kernel_param_desc_t> params(rec.params, rec.params + rec.param_count);
    const std::vector<sycl::detail::kernel_param_desc_t> expected = {{3, 8, 0}, {3, 8, 8}, {3, 8, 16}, {1, 8, 24}};
    EXPECT_EQ(params, expected);
  });
}

// Run on the host instead of a device, a kernel stops at its first barrier.
TEST_P(GemvKernels, RefusesToRunOnTheHost) {
  const auto [dtype, K] = GetParam();
  withType(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    std::vector<T> w(16 * K), x(K), y(16);
    const sycl::nd_range<2> range = gemvRange(K, 16, 1);
    const sycl::nd_item<2> item = sycl::detail::make_nd_item(range, sycl::id<2>(0, 0), sycl::id<2>(0, 0));
    try {
      if (K == 4096)
        GemvKernelArgs<T, 4096>{{}, w.data(), x.data(), y.data(), 1}(item);
      else
        GemvKernelArgs<T, 11008>{{}, w.data(), x.data(), y.data(), 1}(item);
      FAIL() << "the kernel ran to its end on the host";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::feature_not_supported));
      EXPECT_STREQ(e.what(), "This VECRA feature is not supported on HOST");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Gemv, GemvKernels,
                         ::testing::Values(KernelCase{Dtype::half, 4096}, KernelCase{Dtype::float32, 4096},
                                           KernelCase{Dtype::float64, 4096}, KernelCase{Dtype::half, 11008},
                                           KernelCase{Dtype::float32, 11008}, KernelCase{Dtype::float64, 11008}),
                         kernelName);

}  // namespace
}  // namespace tarsio
