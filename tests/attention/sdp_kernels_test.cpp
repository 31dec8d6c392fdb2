// The three decode-attention kernels against a float64 softmax(q . k^T / sqrt(128)) . v,
// each launched on a queue under checked execution with its buffers registered for
// device 0, so an access outside a tensor fails the test even when the numbers look
// right. Access counting shows that every output element is written once and that no
// key or value row at or past kv_len is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sycl/ext/zentro/checked.hpp>
#include <sycl/sycl.hpp>

#include "attention/sdp_kernels.hpp"

namespace tarsio {
namespace {

namespace checked = sycl::ext::zentro::checked;

constexpr std::uint32_t kHeadDim = 128;

enum class Kernel { Fp16SingleBlock, Fp16Chunked, Fp32Chunked };

std::string kernelName(Kernel k) {
  switch (k) {
    case Kernel::Fp16SingleBlock: return "Fp16SingleBlock";
    case Kernel::Fp16Chunked: return "Fp16Chunked";
    case Kernel::Fp32Chunked: return "Fp32Chunked";
  }
  return "?";
}

// Buffer is device memory of one tensor: its elements, registered as one live allocation
// of device 0 for as long as it lives.
template <typename T>
class Buffer {
 public:
  explicit Buffer(std::size_t count, T fill = T(0.0f)) : data_(std::max<std::size_t>(count, 1), fill) {
    checked::register_allocation(data_.data(), data_.size() * sizeof(T), 0);
  }
  ~Buffer() { checked::unregister_allocation(data_.data()); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  T* data() { return data_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_.data()); }
  std::size_t byteCount() const { return data_.size() * sizeof(T); }
  T& operator[](std::size_t i) { return data_[i]; }
  double at(std::size_t i) const { return static_cast<double>(static_cast<float>(data_[i])); }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<T> data_;
};

// Shape of one attention call. Keys and values of head h of batch b hold `capacity` rows
// (a view of the first kv_len rows of a longer cache when capacity > kv_len).
struct Shape {
  std::uint32_t bsz;
  std::uint32_t heads;
  std::uint32_t kvLen;
  std::uint32_t capacity;

  std::size_t queryCount() const { return std::size_t(bsz) * heads * kHeadDim; }
  std::size_t cacheCount() const { return std::size_t(bsz) * heads * capacity * kHeadDim; }
  std::uint64_t headStride() const { return std::uint64_t(capacity) * kHeadDim; }
  std::uint64_t batchStride() const { return heads * headStride(); }
  std::size_t rowStart(std::uint32_t b, std::uint32_t h, std::uint32_t r) const {
    return b * batchStride() + h * headStride() + std::size_t(r) * kHeadDim;
  }
};

// Attention holds the tensors of one call in element type T.
template <typename T>
struct Attention {
  explicit Attention(const Shape& s)
      : shape(s), q(s.queryCount()), k(s.cacheCount()), v(s.cacheCount()),
        out(s.queryCount(), T(std::numeric_limits<float>::quiet_NaN())) {}

  // fillRandom() draws q in [-qScale, qScale] and k, v in [-1, 1], each rounded to T.
  void fillRandom(unsigned seed, float qScale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = T(qScale * unit(gen));
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = T(unit(gen));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = T(unit(gen));
  }

  Shape shape;
  Buffer<T> q, k, v, out;
};

// reference() is softmax(q . k^T / sqrt(128)) . v in float64, one loop nest.
template <typename T>
std::vector<double> reference(const Attention<T>& a) {
  const Shape& s = a.shape;
  std::vector<double> out(s.queryCount(), 0.0);
  for (std::uint32_t b = 0; b < s.bsz; ++b) {
    for (std::uint32_t h = 0; h < s.heads; ++h) {
      const std::size_t qRow = (std::size_t(b) * s.heads + h) * kHeadDim;
      std::vector<double> scores(s.kvLen);
      for (std::uint32_t r = 0; r < s.kvLen; ++r) {
        double dot = 0;
        for (std::uint32_t c = 0; c < kHeadDim; ++c) dot += a.q.at(qRow + c) * a.k.at(s.rowStart(b, h, r) + c);
        scores[r] = dot / std::sqrt(double(kHeadDim));
      }
      const double m = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      for (std::uint32_t r = 0; r < s.kvLen; ++r) total += std::exp(scores[r] - m);
      for (std::uint32_t r = 0; r < s.kvLen; ++r) {
        const double w = std::exp(scores[r] - m) / total;
        for (std::uint32_t c = 0; c < kHeadDim; ++c) out[qRow + c] += w * a.v.at(s.rowStart(b, h, r) + c);
      }
    }
  }
  return out;
}

// How the runtime runs a kernel: its phases as loops over each work-group's work-items,
// or its barrier form on one fiber per work-item.
enum class Way { loops, fibers };

// submitKernel() records `kernel` over `range` in the way asked for.
template <typename K>
void submitKernel(sycl::handler& h, const sycl::nd_range<2>& range, const K& kernel, Way way) {
  if (way == Way::loops)
    h.parallel_for(range, kernel);
  else
    h.parallel_for(range, sycl::ext::zentro::vecra::barrier_form<K>{kernel});
}

// launch() runs `kernel` over the tensors under checked execution and waits.
template <typename T>
void launch(Kernel kernel, Attention<T>& a, Way way = Way::loops) {
  const Shape& s = a.shape;
  checked::scoped_enable on;
  sycl::queue queue;
  queue.submit([&](sycl::handler& h) {
    if constexpr (std::is_same_v<T, sycl::half>) {
      if (kernel == Kernel::Fp16SingleBlock) {
        const sycl::nd_range<2> range({std::size_t(s.heads) * s.kvLen, s.bsz}, {s.kvLen, 1});
        submitKernel(h, range,
                     SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>{{}, a.q.bytes(), a.k.data(), a.v.bytes(),
                                                                   a.out.data(), s.kvLen, s.batchStride(),
                                                                   s.headStride()},
                     way);
      } else {
        const sycl::nd_range<2> range({std::size_t(s.heads) * 64, s.bsz}, {64, 1});
        submitKernel(h, range,
                     SdpFp16KernelArgs<SdpFp16Kernel::Chunked>{{}, a.q.bytes(), a.k.data(), a.v.bytes(),
                                                               a.out.data(), s.kvLen, s.batchStride(),
                                                               s.headStride()},
                     way);
      }
    } else {
      const sycl::nd_range<2> range({std::size_t(s.heads) * 64, s.bsz}, {64, 1});
      submitKernel(h, range, SdpFp32KernelArgs{{}, a.q.bytes(), a.k.bytes(), a.v.bytes(), a.out.bytes(), s.kvLen},
                   way);
    }
  });
  queue.wait_and_throw();
}

// Tolerance of a kernel: |got - want| <= abs + rel * |want|. The half kernels score
// q . k in float and store half; the single kernel is float throughout, tight enough to
// tell the scale 1/sqrt(128) from a neighbour 1e-4 away.
struct Tolerance {
  double abs;
  double rel;
};
Tolerance toleranceOf(Kernel k) { return k == Kernel::Fp32Chunked ? Tolerance{2e-6, 2e-5} : Tolerance{3e-3, 4e-3}; }

template <typename T>
void expectMatches(const Attention<T>& a, const std::vector<double>& want, Tolerance tol) {
  std::size_t bad = 0, firstBad = 0;
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double got = a.out.at(i);
    const double err = std::abs(got - want[i]);
    worst = std::max(worst, std::isfinite(got) ? err : INFINITY);
    if (!(err <= tol.abs + tol.rel * std::abs(want[i]))) {
      if (bad++ == 0) firstBad = i;
    }
  }
  EXPECT_EQ(bad, 0u) << "first bad element " << firstBad << ": got " << a.out.at(firstBad) << ", want "
                     << want[firstBad] << "; worst error " << worst;
}

template <typename T>
struct ElementTag {
  using type = T;
};

// withElementType() calls body(ElementTag<T>) with the element type of `kernel`.
template <typename Body>
void withElementType(Kernel kernel, Body&& body) {
  if (kernel == Kernel::Fp32Chunked)
    body(ElementTag<float>{});
  else
    body(ElementTag<sycl::half>{});
}

struct Case {
  Kernel kernel;
  Shape shape;
};

std::string describe(const Case& c) {
  const Shape& s = c.shape;
  std::string name = kernelName(c.kernel) + "_b" + std::to_string(s.bsz) + "_h" + std::to_string(s.heads) + "_kv" +
                     std::to_string(s.kvLen);
  if (s.capacity != s.kvLen) name += "_of" + std::to_string(s.capacity);
  return name;
}
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return describe(info.param); }
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

template <typename T>
void runRandomCase(const Case& c) {
  Attention<T> a(c.shape);
  a.fillRandom(1234 + c.shape.kvLen, 4.0f);
  const Shape& s = c.shape;

  checked::access_counter keyReads(a.k.data(), a.k.byteCount());
  checked::access_counter valueReads(a.v.data(), a.v.byteCount());
  checked::access_counter outWrites(a.out.data(), a.out.byteCount());
  launch(c.kernel, a);
  expectMatches(a, reference(a), toleranceOf(c.kernel));

  const std::vector<std::uint32_t> written = outWrites.writes();
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](std::uint32_t n) { return n == 1; }))
      << "every output byte is written exactly once";
  // Each key and value row below kv_len is read once, in one pass; rows past it never.
  const std::vector<std::uint32_t> kr = keyReads.reads(), vr = valueReads.reads();
  const std::size_t rowBytes = kHeadDim * sizeof(T);
  std::size_t wrongRows = 0;
  for (std::uint32_t b = 0; b < s.bsz; ++b)
    for (std::uint32_t h = 0; h < s.heads; ++h)
      for (std::uint32_t r = 0; r < s.capacity; ++r) {
        const std::uint32_t want = r < s.kvLen ? 1 : 0;
        const std::size_t first = s.rowStart(b, h, r) * sizeof(T);
        for (std::size_t i = first; i < first + rowBytes; ++i) wrongRows += (kr[i] != want || vr[i] != want) ? 1 : 0;
      }
  EXPECT_EQ(wrongRows, 0u) << "key/value bytes read other than once below kv_len and never past it";
}

class SdpKernel : public ::testing::TestWithParam<Case> {};

TEST_P(SdpKernel, MatchesReferenceAndTouchesOnlyItsRows) {
  withElementType(GetParam().kernel, [&](auto tag) { runRandomCase<typename decltype(tag)::type>(GetParam()); });
}

constexpr Kernel kSingle = Kernel::Fp16SingleBlock;
constexpr Kernel kChunked = Kernel::Fp16Chunked;
constexpr Kernel kFloat = Kernel::Fp32Chunked;

INSTANTIATE_TEST_SUITE_P(
    Lengths, SdpKernel,
    ::testing::Values(
        // The single-block kernel: pad rows shared by fewer threads (1, 4), none (8, 128),
        // one thread per pad row (9, 121).
        Case{kSingle, {1, 2, 1, 1}}, Case{kSingle, {1, 2, 4, 4}}, Case{kSingle, {1, 2, 8, 8}},
        Case{kSingle, {1, 2, 9, 9}}, Case{kSingle, {1, 2, 121, 121}}, Case{kSingle, {1, 2, 128, 128}},
        // The chunked half kernel: a last chunk with one key (129, 193), full chunks (192).
        Case{kChunked, {1, 2, 129, 129}}, Case{kChunked, {1, 2, 192, 192}}, Case{kChunked, {1, 2, 193, 193}},
        Case{kChunked, {1, 2, 1000, 1000}},
        // The single-precision kernel for every length.
        Case{kFloat, {1, 2, 1, 1}}, Case{kFloat, {1, 2, 4, 4}}, Case{kFloat, {1, 2, 8, 8}},
        Case{kFloat, {1, 2, 9, 9}}, Case{kFloat, {1, 2, 121, 121}}, Case{kFloat, {1, 2, 128, 128}},
        Case{kFloat, {1, 2, 129, 129}}, Case{kFloat, {1, 2, 192, 192}}, Case{kFloat, {1, 2, 193, 193}},
        Case{kFloat, {1, 2, 1000, 1000}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Heads, SdpKernel,
    ::testing::Values(
        // bsz 1 with a head count other than 32, and bsz 2 with the 4096-element batch pitch.
        Case{kSingle, {1, 40, 9, 9}}, Case{kChunked, {1, 40, 129, 129}}, Case{kFloat, {1, 40, 65, 65}},
        Case{kSingle, {2, 32, 121, 121}}, Case{kChunked, {2, 32, 193, 193}}, Case{kFloat, {2, 32, 129, 129}},
        // Keys and values as views of a longer preallocated cache.
        Case{kSingle, {2, 32, 17, 100}}, Case{kChunked, {2, 32, 150, 300}}, Case{kSingle, {1, 3, 128, 129}},
        Case{kChunked, {1, 3, 200, 513}}),
    caseName);

// Scores of about +-2000 overflow or empty every weight unless the row's maximum is
// subtracted. The query has one non-zero column, so every score is exact in half:
// key r scores sign * (2000 - 10 * (r % 8)), or, mixed, +-2000 alternately.
struct ExtremeCase {
  Kernel kernel;
  std::uint32_t kvLen;
  int sign;  // +1, -1, or 0 for alternating signs
};

std::string describe(const ExtremeCase& c) {
  const char* sign = c.sign > 0 ? "plus" : (c.sign < 0 ? "minus" : "mixed");
  return kernelName(c.kernel) + "_kv" + std::to_string(c.kvLen) + "_" + sign;
}
void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << describe(c); }

class SdpExtremeScores : public ::testing::TestWithParam<ExtremeCase> {};

template <typename T>
void runExtremeCase(const ExtremeCase& c) {
  Attention<T> a(Shape{1, 2, c.kvLen, c.kvLen});
  a.fillRandom(99, 0.0f);
  const Shape& s = a.shape;
  for (std::uint32_t h = 0; h < s.heads; ++h) a.q[h * kHeadDim] = T(40.0f);
  for (std::uint32_t h = 0; h < s.heads; ++h)
    for (std::uint32_t r = 0; r < s.kvLen; ++r) {
      const float sign = c.sign != 0 ? float(c.sign) : (r % 2 == 0 ? 1.0f : -1.0f);
      const float magnitude = c.sign != 0 ? 50.0f - 0.25f * float(r % 8) : 50.0f;
      for (std::uint32_t col = 0; col < kHeadDim; ++col)
        a.k[s.rowStart(0, h, r) + col] = T(col == 0 ? sign * magnitude : 0.0f);
    }
  launch(c.kernel, a);
  for (std::size_t i = 0; i < a.out.size(); ++i) ASSERT_TRUE(std::isfinite(a.out.at(i))) << "element " << i;
  expectMatches(a, reference(a), toleranceOf(c.kernel));
}

TEST_P(SdpExtremeScores, GiveFiniteResultsThatMatchReference) {
  withElementType(GetParam().kernel, [&](auto tag) { runExtremeCase<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    Scores, SdpExtremeScores,
    ::testing::Values(ExtremeCase{kSingle, 9, 1}, ExtremeCase{kSingle, 9, -1}, ExtremeCase{kSingle, 128, 0},
                      ExtremeCase{kChunked, 193, 1}, ExtremeCase{kChunked, 193, -1}, ExtremeCase{kChunked, 300, 0},
                      ExtremeCase{kFloat, 9, 1}, ExtremeCase{kFloat, 193, -1}, ExtremeCase{kFloat, 300, 0}),
    [](const ::testing::TestParamInfo<ExtremeCase>& info) { return describe(info.param); });

// q = 32 in every column: key 0, +32 in even columns and -32 in odd ones, scores 0 though
// its even and its odd products each sum past the largest half, and keys 1 and 2, 32 and
// 31 in every column, score 131072 and 126976, both past it. In float every score is
// exact and key 1 takes all the weight.
class SdpHalfOverflow : public ::testing::TestWithParam<Case> {};

TEST_P(SdpHalfOverflow, ScoresPastHalfRangeStayFiniteAndRanked) {
  Attention<sycl::half> a(GetParam().shape);
  a.fillRandom(17, 0.0f);
  const Shape& s = a.shape;
  for (std::uint32_t h = 0; h < s.heads; ++h)
    for (std::uint32_t col = 0; col < kHeadDim; ++col) {
      a.q[h * kHeadDim + col] = sycl::half(32.0f);
      a.k[s.rowStart(0, h, 0) + col] = sycl::half(col % 2 == 0 ? 32.0f : -32.0f);
      a.k[s.rowStart(0, h, 1) + col] = sycl::half(32.0f);
      a.k[s.rowStart(0, h, 2) + col] = sycl::half(31.0f);
    }
  launch(GetParam().kernel, a);
  for (std::size_t i = 0; i < a.out.size(); ++i) ASSERT_TRUE(std::isfinite(a.out.at(i))) << "element " << i;
  expectMatches(a, reference(a), toleranceOf(GetParam().kernel));
}

INSTANTIATE_TEST_SUITE_P(Kernels, SdpHalfOverflow,
                         ::testing::Values(Case{kSingle, {1, 2, 9, 9}}, Case{kChunked, {1, 2, 129, 129}}), caseName);

// A zero query scores every key 0: the output is the plain mean of the value rows.
class SdpZeroQuery : public ::testing::TestWithParam<Case> {};

template <typename T>
void runZeroQueryCase(const Case& c) {
  Attention<T> a(c.shape);
  a.fillRandom(7, 0.0f);
  const Shape& s = a.shape;
  launch(c.kernel, a);
  std::vector<double> mean(s.queryCount(), 0.0);
  for (std::uint32_t b = 0; b < s.bsz; ++b)
    for (std::uint32_t h = 0; h < s.heads; ++h)
      for (std::uint32_t r = 0; r < s.kvLen; ++r)
        for (std::uint32_t col = 0; col < kHeadDim; ++col)
          mean[(b * s.heads + h) * kHeadDim + col] += a.v.at(s.rowStart(b, h, r) + col) / s.kvLen;
  expectMatches(a, mean, toleranceOf(c.kernel));
}

TEST_P(SdpZeroQuery, GivesMeanOfValueRows) {
  withElementType(GetParam().kernel, [&](auto tag) { runZeroQueryCase<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Kernels, SdpZeroQuery,
                         ::testing::Values(Case{kSingle, {1, 2, 121, 121}}, Case{kChunked, {1, 2, 1000, 1000}},
                                           Case{kFloat, {1, 2, 1000, 1000}}),
                         caseName);

// Both ways of running a kernel give the same bits: its phases as loops, and its
// barrier form on fibers. Lengths span the single block (with and without pad rows) and
// one to many chunks; batch entries and heads vary.
class SdpBothWays : public ::testing::TestWithParam<Case> {};

template <typename T>
void runBothWays(const Case& c) {
  Attention<T> loops(c.shape), fibers(c.shape);
  loops.fillRandom(4321 + c.shape.kvLen, 4.0f);
  fibers.fillRandom(4321 + c.shape.kvLen, 4.0f);
  launch(c.kernel, loops, Way::loops);
  launch(c.kernel, fibers, Way::fibers);
  for (std::size_t i = 0; i < loops.out.size(); ++i)
    ASSERT_EQ(std::memcmp(&loops.out[i], &fibers.out[i], sizeof(T)), 0)
        << "element " << i << ": loops " << loops.out.at(i) << ", fibers " << fibers.out.at(i);
}

TEST_P(SdpBothWays, LoopsAndFibersGiveTheSameBits) {
  withElementType(GetParam().kernel, [&](auto tag) { runBothWays<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SdpBothWays,
    ::testing::Values(Case{kSingle, {1, 2, 1, 1}}, Case{kSingle, {1, 2, 5, 5}}, Case{kSingle, {2, 32, 9, 12}},
                      Case{kSingle, {1, 3, 128, 128}}, Case{kChunked, {1, 2, 64, 64}},
                      Case{kChunked, {2, 32, 129, 131}}, Case{kChunked, {1, 3, 1000, 1000}},
                      Case{kFloat, {1, 2, 0, 0}}, Case{kFloat, {1, 2, 1, 1}}, Case{kFloat, {2, 32, 65, 65}},
                      Case{kFloat, {1, 3, 700, 700}}),
    caseName);

// The two half kernels fold the same keys the same way: up to 128 keys the single-block
// kernel gives the chunked kernel's bits, with and without pad rows, over one chunk and
// two, at scores small and large.
struct SameBitsCase {
  Shape shape;
  float qScale;
};

std::string describe(const SameBitsCase& c) {
  return describe(Case{kSingle, c.shape}) + "_q" + std::to_string(static_cast<int>(c.qScale));
}
void PrintTo(const SameBitsCase& c, std::ostream* os) { *os << describe(c); }

class SdpHalfKernels : public ::testing::TestWithParam<SameBitsCase> {};

TEST_P(SdpHalfKernels, SingleBlockGivesTheChunkedBits) {
  const SameBitsCase& c = GetParam();
  Attention<sycl::half> single(c.shape), chunked(c.shape);
  single.fillRandom(777 + c.shape.kvLen, c.qScale);
  chunked.fillRandom(777 + c.shape.kvLen, c.qScale);
  launch(Kernel::Fp16SingleBlock, single);
  launch(Kernel::Fp16Chunked, chunked);
  for (std::size_t i = 0; i < single.out.size(); ++i)
    ASSERT_EQ(std::memcmp(&single.out[i], &chunked.out[i], sizeof(sycl::half)), 0)
        << "element " << i << ": single block " << single.out.at(i) << ", chunked " << chunked.out.at(i);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SdpHalfKernels,
    ::testing::Values(SameBitsCase{{1, 32, 1, 1}, 4.0f}, SameBitsCase{{1, 32, 9, 9}, 4.0f},
                      SameBitsCase{{1, 32, 17, 17}, 4.0f}, SameBitsCase{{2, 32, 64, 64}, 4.0f},
                      SameBitsCase{{1, 32, 65, 65}, 16.0f}, SameBitsCase{{1, 32, 100, 120}, 4.0f},
                      SameBitsCase{{1, 32, 127, 127}, 1.0f}, SameBitsCase{{2, 32, 128, 128}, 4.0f},
                      SameBitsCase{{1, 32, 128, 128}, 64.0f}),
    [](const ::testing::TestParamInfo<SameBitsCase>& info) { return describe(info.param); });

// With no keys the single-precision kernel runs no chunk, reads no key or value and
// writes zeros.
TEST(SdpFp32Chunked, NoKeysGivesZeros) {
  Attention<float> a(Shape{2, 32, 0, 0});
  a.fillRandom(3, 4.0f);
  checked::access_counter keyReads(a.k.data(), a.k.byteCount());
  checked::access_counter valueReads(a.v.data(), a.v.byteCount());
  launch(Kernel::Fp32Chunked, a);
  for (std::size_t i = 0; i < a.out.size(); ++i) ASSERT_EQ(a.out.at(i), 0.0) << "element " << i;
  const auto kr = keyReads.reads(), vr = valueReads.reads();
  EXPECT_TRUE(std::all_of(kr.begin(), kr.end(), [](std::uint32_t n) { return n == 0; }));
  EXPECT_TRUE(std::all_of(vr.begin(), vr.end(), [](std::uint32_t n) { return n == 0; }));
}

}  // namespace
}  // namespace tarsio
