#pragma once
// The exact-half limit of the matrix-vector kernels: a plain multi-threaded CPU GEMV that
// gives their results bit for bit (every multiply and every add rounded to binary16, in
// the same order and with the same trees), written only for speed. The CPU has no
// binary16 arithmetic: the work-items' chains of multiply-adds are run as the kernels run
// them, in the fast exact form of common/vector_routines.hpp (float adds and fused
// multiply-adds that round to binary16's grid, on inputs scaled by 2^100; a chain that
// leaves binary16's range is redone by conversions), and everything else is a float
// operation followed by a round trip through binary16 (one conversion each way). The
// code keeps the vector units and nothing else busy:
//  - each weight is widened where it is used, straight from the weight, once for up to
//    four rows;
//  - each input vector is widened (and scaled) once per call (K = 4096) or once per
//    unit of work (K = 11008, where the row stays in the first-level cache as halves);
//  - K = 4096: independent chains run interleaved (at one row, four work-items' four
//    partial chains; with more rows, one work-item's for four rows, sixteen), so that one
//    chain's latency hides behind the others', with every accumulator in a register;
//  - K = 11008: the weight rows are walked front to back, every chain keeping its order,
//    the eleven slots' partial sums waiting in the first-level cache between their chunks
//    (the kernel's slots read chunks eleven apart, a pattern no hardware prefetcher
//    follows);
//  - the weight stream is requested ahead of its use;
//  - one thread per core, each walking a contiguous range of units of work (as the
//    runtime hands out work-groups), taking from the others' once its own is done.
//
// The order of operations is the kernels' (linear/gemv_kernels.cpp):
//  K = 4096 (weight [N / 16, 4096, 16]): work-item t of the group of features 16 g .. +15
//    owns columns 64 t .. 64 t + 63; its partial sum q (16 lanes, from +0) adds the
//    products of columns j = q, q + 4, ... in order; its sum is (p0 + p2) + (p1 + p3). A
//    row's result folds the 64 work-items' sums as two halves of 32 work-items, each the
//    even ones folded left to right plus the odd ones likewise; then half 0 + half 1.
//  K = 11008 (row-major weight): slot s (0 .. 10) of feature n owns 128-column chunks
//    s + 11 i (i < 8 for s < 9, else i < 7); its partial q adds the products of 16-column
//    blocks q and q + 4 of each chunk in order; its sum is the partials' tree, then the
//    16 lanes halved to one (lane i + lane i + n / 2). A row's result: A_a = (S_a +
//    S_a+4) + S_a+8 for a < 4 (S_11 = +0), then (A_0 + A_2) + (A_1 + A_3).

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "common/vector_routines.hpp"
#include "platform/sycl/unit_ranges.hpp"

namespace tarsio::bench::exact_half {

constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// V16 is 16 float lanes, each holding a binary16 value between operations.
#if defined(__AVX512F__)
struct V16 {
  __m512 v;
};
inline V16 zero() { return {_mm512_setzero_ps()}; }
// The zero-masked conversions and extraction are the plain ones; the plain forms start
// from an undefined register, which GCC 12 reports.
constexpr __mmask16 kAll = 0xffff;
inline V16 widen(const std::uint16_t* p) {
  return {_mm512_maskz_cvtph_ps(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))};
}
inline V16 load(const float* p) { return {_mm512_loadu_ps(p)}; }
inline V16 broadcast(const float* p) { return {_mm512_set1_ps(*p)}; }
inline void store(float* p, V16 a) { _mm512_storeu_ps(p, a.v); }
inline V16 rounded(__m512 v) { return {_mm512_maskz_cvtph_ps(kAll, _mm512_maskz_cvtps_ph(kAll, v, kRound))}; }
inline V16 mul(V16 a, V16 b) { return rounded(_mm512_mul_ps(a.v, b.v)); }
inline V16 add(V16 a, V16 b) { return rounded(_mm512_add_ps(a.v, b.v)); }
inline void storeHalves(std::uint16_t* p, V16 a) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvtps_ph(kAll, a.v, kRound));
}
inline __m256 lower8(V16 a) { return _mm512_castps512_ps256(a.v); }
inline __m256 upper8(V16 a) {
  return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), _mm512_castps_pd(a.v), 1));
}
#else
struct V16 {
  __m256 lo, hi;
};
inline V16 zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
inline V16 widen(const std::uint16_t* p) {
  return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
}
inline V16 load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
inline V16 broadcast(const float* p) { return {_mm256_broadcast_ss(p), _mm256_broadcast_ss(p)}; }
inline void store(float* p, V16 a) {
  _mm256_storeu_ps(p, a.lo);
  _mm256_storeu_ps(p + 8, a.hi);
}
inline __m256 rounded8(__m256 v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, kRound)); }
inline V16 mul(V16 a, V16 b) { return {rounded8(_mm256_mul_ps(a.lo, b.lo)), rounded8(_mm256_mul_ps(a.hi, b.hi))}; }
inline V16 add(V16 a, V16 b) { return {rounded8(_mm256_add_ps(a.lo, b.lo)), rounded8(_mm256_add_ps(a.hi, b.hi))}; }
inline void storeHalves(std::uint16_t* p, V16 a) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(a.lo, kRound));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm256_cvtps_ph(a.hi, kRound));
}
inline __m256 lower8(V16 a) { return a.lo; }
inline __m256 upper8(V16 a) { return a.hi; }
#endif

// The chains' fast exact form (see MulAddChain in common/vector_routines.hpp): mulAdd() is
// one step on inputs scaled by kChainScale; anyNaN() whether a lane of `a` is NaN, and
// a - a is NaN exactly where a is not finite.
namespace chain = ::tarsio::exact_half;
#if defined(__AVX512F__) && defined(__FMA__)
constexpr float kChainScale = chain::kChainScale;
inline V16 mulAdd(V16 acc, V16 w, V16 x) { return {chain::mulAdd16(acc.v, w.v, x.v)}; }
inline V16 scaledBy(V16 a, float s) { return {_mm512_mul_ps(a.v, _mm512_set1_ps(s))}; }
inline V16 plus(V16 a, V16 b) { return {_mm512_add_ps(a.v, b.v)}; }
inline V16 minus(V16 a, V16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline bool anyNaN(V16 a) { return _mm512_cmp_ps_mask(a.v, a.v, _CMP_UNORD_Q) != 0; }
#elif defined(__AVX2__) && defined(__FMA__)
constexpr float kChainScale = chain::kChainScale;
inline V16 mulAdd(V16 acc, V16 w, V16 x) {
  return {chain::mulAdd8(acc.lo, w.lo, x.lo), chain::mulAdd8(acc.hi, w.hi, x.hi)};
}
inline V16 scaledBy(V16 a, float s) {
  return {_mm256_mul_ps(a.lo, _mm256_set1_ps(s)), _mm256_mul_ps(a.hi, _mm256_set1_ps(s))};
}
inline V16 plus(V16 a, V16 b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
inline V16 minus(V16 a, V16 b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
inline bool anyNaN(V16 a) {
  return _mm256_movemask_ps(
             _mm256_or_ps(_mm256_cmp_ps(a.lo, a.lo, _CMP_UNORD_Q), _mm256_cmp_ps(a.hi, a.hi, _CMP_UNORD_Q))) != 0;
}
#else
constexpr float kChainScale = 1.0f;
inline V16 mulAdd(V16 acc, V16 w, V16 x) { return add(acc, mul(w, x)); }
inline V16 scaledBy(V16 a, float) { return a; }
inline V16 plus(V16 a, V16) { return a; }
inline V16 minus(V16, V16 b) { return b; }
inline bool anyNaN(V16) { return false; }
#endif

// prefetch() asks for the 64-byte lines of `bytes` bytes at p. The weights stream from
// memory once; asking ahead keeps more lines in flight than the hardware alone does.
// Always inlined, as are the lambdas that call it: GCC takes a call of one left out of
// line for a call without effect (a prefetch is none) and deletes it.
[[gnu::always_inline]] inline void prefetch(const void* p, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(static_cast<const char*>(p) + b, _MM_HINT_T0);
}
constexpr std::size_t kPrefetchAhead = 8192;  // bytes

inline float roundedScalar(float v) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtps_ph(_mm_set_ss(v), kRound))); }
inline float addScalar(float a, float b) { return roundedScalar(a + b); }

// halvedToOne() adds the 16 lanes of `a` by halving: lane i + lane i + n / 2 for n = 16,
// 8, 4, 2, each add rounded.
inline float halvedToOne(V16 a) {
  const __m256 y = _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_add_ps(lower8(a), upper8(a)), kRound));
  auto round4 = [](__m128 v) { return _mm_cvtph_ps(_mm_cvtps_ph(v, kRound)); };
  __m128 x = round4(_mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1)));
  x = round4(_mm_add_ps(x, _mm_movehl_ps(x, x)));
  x = round4(_mm_add_ps(x, _mm_movehdup_ps(x)));
  return _mm_cvtss_f32(x);
}

// chains<R, I>() is the sums of I work-items over `steps` (a multiple of 4) products
// each, for R rows: step k multiplies the 16 weights w(i, k) of work-item i by the input
// x(i, r, k) of row r (scaled by kChainScale); partial q takes the steps q, q + 4, ... in
// order. Each weight vector is fetched once for the R rows. The I * R * 4 chains are
// independent and run interleaved (up to sixteen in flight), in the fast form, and again
// by conversions when one of them did not stay finite. out[i][r] is the work-item's sum
// of row r, unscaled: (p0 + p2) + (p1 + p3). Before steps k .. k + 3 of the fast form it
// calls request(k), which may ask for the weight ahead a few lines at a time.
struct NoRequest {
  [[gnu::always_inline]] void operator()(int) const {}
};
template <int R, int I, typename Weight, typename Input, typename Request = NoRequest>
[[gnu::always_inline]] inline void chains(Weight w, Input x, int steps, V16 (&out)[I][R], Request request = {}) {
  V16 p[I][R][4];
#pragma GCC unroll 16
  for (int i = 0; i < I; ++i)
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) p[i][r][q] = zero();
  for (int k = 0; k < steps; k += 4) {
    request(k);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q)
#pragma GCC unroll 16
      for (int i = 0; i < I; ++i) {
        const V16 wk = w(i, k + q);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) p[i][r][q] = mulAdd(p[i][r][q], wk, x(i, r, k + q));
      }
  }
  V16 z = minus(p[0][0][0], p[0][0][0]);
#pragma GCC unroll 16
  for (int i = 0; i < I; ++i)
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) z = plus(z, minus(p[i][r][q], p[i][r][q]));
  if (anyNaN(z)) {
    // The conversion form, in an array of its own: indexed in loops, it lives in memory,
    // and the fast form's accumulators stay in registers.
    for (int i = 0; i < I; ++i)
      for (int r = 0; r < R; ++r) {
        V16 c[4] = {zero(), zero(), zero(), zero()};
        for (int k = 0; k < steps; k += 4)
          for (int q = 0; q < 4; ++q) c[q] = add(c[q], mul(w(i, k + q), scaledBy(x(i, r, k + q), 1.0f / kChainScale)));
        out[i][r] = add(add(c[0], c[2]), add(c[1], c[3]));
      }
    return;
  }
#pragma GCC unroll 16
  for (int i = 0; i < I; ++i)
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      V16 u[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) u[q] = scaledBy(p[i][r][q], 1.0f / kChainScale);
      out[i][r] = add(add(u[0], u[2]), add(u[1], u[3]));
    }
}

// withRows() calls fn(std::integral_constant<int, R>{}) with R = min(rows, 4), the rows
// of a block that chains<R, I>() runs at once.
template <typename Fn>
[[gnu::always_inline]] inline void withRows(std::size_t rows, Fn&& fn) {
  switch (std::min<std::size_t>(rows, 4)) {
    case 1:
      return fn(std::integral_constant<int, 1>{});
    case 2:
      return fn(std::integral_constant<int, 2>{});
    case 3:
      return fn(std::integral_constant<int, 3>{});
    default:
      return fn(std::integral_constant<int, 4>{});
  }
}

// Pool runs a function on one thread per core (the calling thread is thread 0). Its
// threads spin between calls, so a pool lives only while it is being timed.
class Pool {
 public:
  explicit Pool(unsigned threads) : threads_(threads), start_(threads), end_(threads) {
    for (unsigned t = 1; t < threads; ++t)
      workers_.emplace_back([this, t] {
        for (;;) {
          start_.arriveAndWait();
          if (stop_) return;
          job_(t);
          end_.arriveAndWait();
        }
      });
  }
  ~Pool() {
    stop_ = true;
    start_.arriveAndWait();
    for (auto& w : workers_) w.join();
  }
  unsigned threads() const { return threads_; }

  // run() calls job(t) for t = 0 .. threads - 1, each on its own thread, and returns when
  // every call has returned.
  void run(const std::function<void(unsigned)>& job) {
    job_ = job;
    start_.arriveAndWait();
    job_(0);
    end_.arriveAndWait();
  }

 private:
  const unsigned threads_;
  SpinBarrier start_;
  SpinBarrier end_;
  std::function<void(unsigned)> job_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Gemv computes y[M, N] = x[M, K] W^T in exact half arithmetic on a pool, for K = 4096
// (weight [N / 16, 4096, 16], N a multiple of 16) or K = 11008 (weight [N, 11008] row
// major, N even), M at most kMaxRows. Halves are passed as their 16 bits.
class Gemv {
 public:
  static constexpr std::size_t kMaxRows = 8;

  explicit Gemv(Pool& pool) : pool_(pool) {}

  void operator()(int K, const std::uint16_t* w, const std::uint16_t* x, std::uint16_t* y, std::size_t N,
                  std::size_t M) {
    if ((K != 4096 && K != 11008) || M < 1 || M > kMaxRows || N % (K == 4096 ? 16 : 2) != 0) {
      std::fprintf(stderr, "exact-half GEMV: no form for K = %d, N = %zu, M = %zu\n", K, N, M);
      std::exit(2);
    }
    // At K = 4096 each input row is widened and scaled once, by the calling thread, as part
    // of the call: its steps broadcast one input each. At K = 11008 a step reads 16 inputs,
    // widened and scaled where they are used, once for the unit's features: as halves the
    // row stays in the first-level cache beside the weight stream (as floats, 44 KB, it
    // does not).
    x_ = x;
    if (K == 4096) {
      inputs_.resize(M * K + 16);
      for (std::size_t e = 0; e < M * K; e += 16) store(inputs_.data() + e, scaledBy(widen(x + e), kChainScale));
    }
    // Units of work: a group of 16 features (K = 4096); four features, as a K = 11008
    // group has, or two where N is not a multiple of four.
    const bool quads = K == 11008 && N % 4 == 0;
    const std::size_t units = K == 4096 ? N / 16 : quads ? N / 4 : N / 2;
    // Each thread walks a contiguous range of units front to back, as the runtime hands
    // out work-groups, so that its weight stream runs on in memory; a thread whose range
    // is empty takes the back half of the largest one left.
    units_.reset(units, pool_.threads(), 0);
    pool_.run([&](unsigned) {
      const unsigned slot = units_.join();
      for (std::size_t e; units_.next(slot, e);) {
        if (K == 4096)
          group4096(w, y, N, M, e);
        else if (quads)
          features11008<4>(w, y, N, M, e);
        else
          features11008<2>(w, y, N, M, e);
      }
    });
  }

 private:
  // kItems4096 is how many K = 4096 work-items one row runs side by side, as the kernel
  // runs them: four, sixteen chains in flight (with the requests spread over the loop,
  // faster than two: one thread from memory, about 6.3 to 5.4 us a group).
  static constexpr int kItems4096 = 4;

  // group4096() is the 16 features 16 g .. 16 g + 15 of every row. Each weight is widened
  // where it is used, straight from the weight; the stream is requested kPrefetchAhead
  // bytes ahead (into the next group's slices, which follow, at the end), a few lines
  // before every four steps of a work-item, as the kernel requests it (in one burst per
  // work-item, the requests filled the core's queue of misses and the core waited there).
  void group4096(const std::uint16_t* w, std::uint16_t* y, std::size_t N, std::size_t M, std::size_t g) const {
    static constexpr int kK = 4096, kColumns = 64, kSlice = kColumns * 16, kItems = kK / kColumns;
    const std::uint16_t* slices = w + g * kK * 16;
    // halves[m][h]: row m's fold of the even (h = 0, 2) or odd (1, 3) work-items of the
    // first (h < 2) or second 32, each left to right.
    V16 halves[kMaxRows][4];
    auto fold = [&](std::size_t m, int t, V16 sum) {
      V16& h = halves[m][(t < 32 ? 0 : 2) + t % 2];
      h = t % 32 < 2 ? sum : add(h, sum);
    };
    if (M == 1) {
      // One row: kItems4096 work-items side by side.
      for (int t = 0; t < kItems; t += kItems4096) {
        const std::uint16_t* slice = slices + t * kSlice;
        const auto* ahead = reinterpret_cast<const unsigned char*>(slice) + kPrefetchAhead;
        const float* row = inputs_.data() + kColumns * t;
        V16 out[kItems4096][1];
        chains<1, kItems4096>([slice](int i, int k) { return widen(slice + kSlice * i + 16 * k); },
                              [row](int i, int, int k) { return broadcast(row + kColumns * i + k); }, kColumns, out,
                              [ahead](int k) __attribute__((always_inline)) {
                                for (int i = 0; i < kItems4096; ++i)
                                  prefetch(ahead + (kSlice * i + 16 * k) * sizeof(std::uint16_t),
                                           4 * 16 * sizeof(std::uint16_t));
                              });
        for (int i = 0; i < kItems4096; ++i) fold(0, t + i, out[i][0]);
      }
    } else {
      // Several rows: one work-item at a time, each weight vector widened once for up to
      // four rows (sixteen chains).
      for (int t = 0; t < kItems; ++t) {
        const std::uint16_t* slice = slices + t * kSlice;
        const auto* ahead = reinterpret_cast<const unsigned char*>(slice) + kPrefetchAhead;
        for (std::size_t m0 = 0; m0 < M; m0 += 4)
          withRows(M - m0, [&](auto rows) {
            constexpr int R = rows();
            const float* row = inputs_.data() + m0 * kK + kColumns * t;
            V16 out[1][R];
            chains<R, 1>([slice](int, int k) { return widen(slice + 16 * k); },
                         [row](int, int r, int k) { return broadcast(row + kK * r + k); }, kColumns, out,
                         [ahead, m0](int k) __attribute__((always_inline)) {
                           if (m0 == 0) prefetch(ahead + 16 * k * sizeof(std::uint16_t), 4 * 16 * sizeof(std::uint16_t));
                         });
            for (int r = 0; r < R; ++r) fold(m0 + r, t, out[0][r]);
          });
      }
    }
    for (std::size_t m = 0; m < M; ++m) {
      const V16* h = halves[m];
      storeHalves(y + m * N + 16 * g, add(add(h[0], h[1]), add(h[2], h[3])));
    }
  }

  // features11008<F>() is features F u .. F u + F - 1 of every row: the weight rows walked
  // front to back (frontToBack11008), or, when a chain did not stay finite there, slot by
  // slot, as the kernel's work-items run. There each weight is widened where it is used,
  // straight from the weight rows, and the next unit's F rows are requested front to back
  // meanwhile, a share per slot; one row runs the F features side by side (4 F chains,
  // each input vector loaded once), several rows one feature at a time, each weight
  // vector widened once for up to four rows.
  template <int F>
  void features11008(const std::uint16_t* w, std::uint16_t* y, std::size_t N, std::size_t M, std::size_t u) const {
    static constexpr int kK = 11008, kSlots = 11, kChunk = 128;
    constexpr std::size_t kUnitBytes = F * kK * sizeof(std::uint16_t);
    constexpr std::size_t kShare = (kUnitBytes / kSlots + 63) / 64 * 64;
    float slot[kMaxRows][F][kSlots + 1];
    const std::uint16_t* row0 = w + F * u * kK;
    const unsigned char* next = reinterpret_cast<const unsigned char*>(row0 + F * kK);
    const bool last = F * u + F >= N;
    // Front to back: one row runs the F features together (each input vector widened once
    // for them), several rows one feature at a time for up to four rows (its weight row
    // stays in the first-level cache for the next four).
    bool settled = true;
    if (M == 1) {
      settled = frontToBack11008<F, 1>(row0, 0, [&](int, int f, int s, float v) { slot[0][f][s] = v; });
    } else {
      for (int f = 0; f < F && settled; ++f)
        for (std::size_t m0 = 0; m0 < M && settled; m0 += 4)
          withRows(M - m0, [&](auto rows) {
            settled = frontToBack11008<1, rows()>(row0 + kK * f, m0, [&](int r, int, int s, float v) {
              slot[m0 + r][f][s] = v;
            });
          });
    }
    if (settled) {
      finish11008<F>(slot, y, N, M, u);
      return;
    }
    for (int s = 0; s < kSlots; ++s) {
      if (!last) prefetch(next + kShare * s, std::min(kShare, kUnitBytes - kShare * s));
      const int steps = 8 * (s < 9 ? 8 : 7);  // 16-column blocks of the slot's chunks
      auto weight = [row0, s](int f, int k) {
        return widen(row0 + kK * f + kChunk * (s + kSlots * (k / 8)) + 16 * (k % 8));
      };
      const std::uint16_t* in = x_ + kChunk * s;
      auto input = [in](int r, int k) {
        return scaledBy(widen(in + kK * r + kSlots * kChunk * (k / 8) + 16 * (k % 8)), kChainScale);
      };
      if (M == 1) {
        V16 out[F][1];
        chains<1, F>(weight, [input](int, int, int k) { return input(0, k); }, steps, out);
        for (int f = 0; f < F; ++f) slot[0][f][s] = halvedToOne(out[f][0]);
        continue;
      }
      for (int f = 0; f < F; ++f)
        for (std::size_t m0 = 0; m0 < M; m0 += 4)
          withRows(M - m0, [&](auto rows) {
            constexpr int R = rows();
            V16 out[1][R];
            chains<R, 1>([weight, f](int, int k) { return weight(f, k); },
                         [input, m0](int, int r, int k) { return input(int(m0) + r, k); }, steps, out);
            for (int r = 0; r < R; ++r) slot[m0 + r][f][s] = halvedToOne(out[0][r]);
          });
    }
    finish11008<F>(slot, y, N, M, u);
  }

  // frontToBack11008<F, R>() is the slot sums of rows m0 .. m0 + R - 1 for the F features
  // whose weight rows start at row0, the rows walked front to back: chunk c adds its
  // products to the four partials of slot c % 11, which wait in memory (F R x 11 x 4
  // vectors) between the slot's chunks; each chain keeps its order (chunks s, s + 11, ...,
  // blocks q then q + 4 of each). The F rows are F streams that the hardware prefetchers
  // follow, requested kPrefetchAhead ahead besides. put(r, f, s, sum) takes slot s's sum.
  // False, having put nothing, when a chain did not stay finite.
  template <int F, int R, typename Put>
  bool frontToBack11008(const std::uint16_t* row0, std::size_t m0, Put put) const {
    static constexpr int kK = 11008, kSlots = 11, kChunk = 128, kChunks = kK / kChunk;
    alignas(64) float partial[R][F][kSlots][4][16];
    for (int r = 0; r < R; ++r)
      for (int f = 0; f < F; ++f)
        for (int s = 0; s < kSlots; ++s)
          for (int q = 0; q < 4; ++q) store(partial[r][f][s][q], zero());
    for (int c = 0; c < kChunks; ++c) {
      const int s = c % kSlots;
      for (int f = 0; f < F; ++f)
        prefetch(reinterpret_cast<const unsigned char*>(row0 + kK * f + kChunk * c) + kPrefetchAhead,
                 kChunk * sizeof(std::uint16_t));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        V16 x[8];
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) x[b] = scaledBy(widen(x_ + (m0 + r) * kK + kChunk * c + 16 * b), kChainScale);
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f) {
          const std::uint16_t* chunk = row0 + kK * f + kChunk * c;
          V16 p[4];
#pragma GCC unroll 4
          for (int q = 0; q < 4; ++q) p[q] = load(partial[r][f][s][q]);
#pragma GCC unroll 8
          for (int b = 0; b < 8; ++b) p[b % 4] = mulAdd(p[b % 4], widen(chunk + 16 * b), x[b]);
#pragma GCC unroll 4
          for (int q = 0; q < 4; ++q) store(partial[r][f][s][q], p[q]);
        }
      }
    }
    V16 z = zero();
    for (int r = 0; r < R; ++r)
      for (int f = 0; f < F; ++f)
        for (int s = 0; s < kSlots; ++s)
          for (int q = 0; q < 4; ++q) {
            const V16 a = load(partial[r][f][s][q]);
            z = plus(z, minus(a, a));
          }
    if (anyNaN(z)) return false;
    for (int r = 0; r < R; ++r)
      for (int f = 0; f < F; ++f)
        for (int s = 0; s < kSlots; ++s) {
          V16 v[4];
          for (int q = 0; q < 4; ++q) v[q] = scaledBy(load(partial[r][f][s][q]), 1.0f / kChainScale);
          put(r, f, s, halvedToOne(add(add(v[0], v[2]), add(v[1], v[3]))));
        }
    return true;
  }

  // finish11008<F>() folds the slots' sums of features F u .. F u + F - 1 of every row
  // into their results.
  template <int F>
  static void finish11008(float (&slot)[kMaxRows][F][12], std::uint16_t* y, std::size_t N, std::size_t M,
                          std::size_t u) {
    constexpr int kSlots = 11;
    for (std::size_t m = 0; m < M; ++m)
      for (int f = 0; f < F; ++f) {
        float* S = slot[m][f];
        S[kSlots] = 0.0f;
        float A[4];
        for (int a = 0; a < 4; ++a) A[a] = addScalar(addScalar(S[a], S[a + 4]), S[a + 8]);
        const float out = addScalar(addScalar(A[0], A[2]), addScalar(A[1], A[3]));
        y[m * N + F * u + f] = static_cast<std::uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(out), kRound), 0));
      }
  }

  Pool& pool_;
  std::vector<float> inputs_;
  const std::uint16_t* x_ = nullptr;
  sycl::detail::unit_ranges units_;
};

}  // namespace tarsio::bench::exact_half
