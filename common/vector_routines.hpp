#pragma once
// Device routines shared by the module's vecra kernels: block transfers between global
// memory and a work-item's vectors with one cache hint per cache level, transfers to and
// from the work-group's shared local memory, the work-group barrier, and two reductions
// of a vector's lanes. Every routine is inline and runs inside one work-item; sizes,
// element types and hints are compile-time parameters.
//
// The kernels are generic over their element type T (sycl::half, float, double). A
// global block is one message of at most 256 bytes; where a kernel moves a longer run of
// elements of a wide type it uses the *Span forms, which issue consecutive 256-byte
// blocks. Arithmetic rounds every add to T.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/zentro/vecra.hpp>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace tarsio {

namespace vx = sycl::ext::zentro::vecra;
using vx::cache_hint;
using vx::simd;

constexpr std::size_t kBlockBytes = 256;

// loadGlobalBlock() reads N contiguous elements at `addr` (a multiple of 4 bytes) in one
// block message, lane i from addr + i * sizeof(T).
template <typename T, int N, cache_hint L1, cache_hint L3>
[[gnu::always_inline]] inline simd<T, N> loadGlobalBlock(const T* addr) {
  static_assert(N * sizeof(T) <= kBlockBytes, "one message moves at most 256 bytes");
  return vx::block_load<T, N, L1, L3>(addr);
}

// storeGlobalBlock() writes the N lanes of `v` to `addr` (a multiple of 4 bytes) in one
// block message; no byte outside the block is touched.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline void storeGlobalBlock(T* addr, const simd<T, N>& v) {
  static_assert(N * sizeof(T) <= kBlockBytes, "one message moves at most 256 bytes");
  vx::block_store<T, N, L1, L3>(addr, v);
}

// loadGlobalSpan() reads N contiguous elements as consecutive blocks of 256 bytes (one
// block when the span is shorter).
template <typename T, int N, cache_hint L1, cache_hint L3>
[[gnu::always_inline]] inline simd<T, N> loadGlobalSpan(const T* addr) {
  constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
  if constexpr (N <= kPer) {
    return loadGlobalBlock<T, N, L1, L3>(addr);
  } else {
    static_assert(N % kPer == 0, "a span is a whole number of 256-byte blocks");
    simd<T, N> v;
    for (int i = 0; i < N / kPer; ++i) v.template select<kPer>(i * kPer) = loadGlobalBlock<T, kPer, L1, L3>(addr + i * kPer);
    return v;
  }
}

// storeGlobalSpan() writes N contiguous elements as consecutive blocks of 256 bytes.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline void storeGlobalSpan(T* addr, simd<T, N> v) {
  constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
  if constexpr (N <= kPer) {
    storeGlobalBlock<T, N, L1, L3>(addr, v);
  } else {
    static_assert(N % kPer == 0, "a span is a whole number of 256-byte blocks");
    for (int i = 0; i < N / kPer; ++i)
      storeGlobalBlock<T, kPer, L1, L3>(addr + i * kPer, simd<T, kPer>(v.template select<kPer>(i * kPer)));
  }
}

// prefetchSpan<Locality>() asks for `bytes` bytes at `addr` (a multiple of 64) to be
// brought towards the core, with __builtin_prefetch's locality (0: use once, 3: keep in
// every cache level). A work-group's work-items run one after another on one core, so a
// work-item that requests what a later one (or its own next step) loads lets that load
// overlap its own work. A request reads nothing a kernel sees and cannot fault.
// Always inlined: GCC counts a prefetch as no side effect, so a call to this routine left
// out of line looks like a call to a pure function without a result, and is deleted.
template <int Locality = 0>
[[gnu::always_inline]] inline void prefetchSpan(const unsigned char* addr, std::uint32_t bytes) {
  for (std::uint32_t b = 0; b < bytes; b += 64) __builtin_prefetch(addr + b, 0, Locality);
}

// loadLocalBlock() reads a whole vector at byte `offset` of shared local memory; the
// offset is a multiple of the block's size (of 256 for longer vectors, which are read
// as consecutive 256-byte blocks).
template <typename T, int N>
inline simd<T, N> loadLocalBlock(std::uint32_t offset) {
  constexpr std::size_t bytes = N * sizeof(T);
  if constexpr (bytes <= kBlockBytes) {
    return vx::slm_block_load<T, N, bytes>(offset);
  } else {
    constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
    simd<T, N> v;
    for (int i = 0; i < N / kPer; ++i)
      v.template select<kPer>(i * kPer) =
          vx::slm_block_load<T, kPer, kBlockBytes>(offset + static_cast<std::uint32_t>(i * kBlockBytes));
    return v;
  }
}

// storeLocalBlock() writes a whole vector at byte `offset` of shared local memory, a
// multiple of the block's size.
template <typename T, int N>
inline void storeLocalBlock(std::uint32_t offset, const simd<T, N>& v) {
  constexpr std::size_t bytes = N * sizeof(T);
  static_assert(bytes <= kBlockBytes, "a shared-local-memory block is at most 256 bytes");
  vx::slm_block_store<T, N, bytes>(offset, v);
}

// storeLocalWord() writes exactly sizeof(W) bytes at byte `offset` (a multiple of
// sizeof(W)) by a one-lane scatter: one 4-byte word (a float, or two halves side by
// side), or the wider word of two floats or two doubles. Nothing around it changes.
template <typename W>
inline void storeLocalWord(std::uint32_t offset, W word) {
  static_assert(sizeof(W) == 4 || sizeof(W) == 8 || sizeof(W) == 16, "a word is 4, 8 or 16 bytes");
  vx::slm_scatter<W, 1>(simd<std::uint32_t, 1>(offset), simd<W, 1>(word));
}

// Wide<T> is the type in which a kernel keeps values of T between the operations of a
// chain: float for half, T itself otherwise. Every operation on wide operands followed
// by roundedTo<T>() gives exactly the bits of the same operation in T, since T's own
// arithmetic widens its operands to float, operates and rounds once back to T. Kept
// wide, a value is converted once where it is made instead of once per use: a weight
// vector used by four rows, an input row, a running partial sum.
template <typename T>
using Wide = std::conditional_t<std::is_same_v<T, sycl::half>, float, T>;

// widen() is v in its wide type, exactly. Half lanes convert 16 (or 8) at a time in
// registers: a kernel widens in its innermost loops.
template <typename T, int N>
[[gnu::always_inline]] inline simd<Wide<T>, N> widen(const simd<T, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>) {
    return v;
  } else {
#if defined(__AVX512F__)
    if constexpr (N % 16 == 0) {
      simd<float, N> r;
      for (int i = 0; i < N; i += 16)
        _mm512_storeu_ps(r.data() + i,
                         _mm512_maskz_cvtph_ps(__mmask16(0xffff),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.data() + i))));
      return r;
    }
#endif
#if defined(__AVX2__) && defined(__F16C__)
    if constexpr (N % 8 == 0) {
      simd<float, N> r;
      for (int i = 0; i < N; i += 8)
        _mm256_storeu_ps(r.data() + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i))));
      return r;
    }
#endif
    return vx::convert<Wide<T>>(v);
  }
}

// roundedTo<T>() rounds each lane of a wide vector to T and keeps it wide.
template <typename T, int N>
inline simd<Wide<T>, N> roundedTo(const simd<Wide<T>, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>)
    return v;
  else
    return vx::convert<Wide<T>>(vx::convert<T>(v));
}

// narrowTo<T>() is a wide vector that holds values of T (rounded) as a vector of T.
template <typename T, int N>
inline simd<T, N> narrowTo(const simd<Wide<T>, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>)
    return v;
  else
    return vx::convert<T>(v);
}

// ---- Chains of exactly rounded multiply-adds --------------------------------------------
//
// A dot-product chain of T takes steps acc <- acc + w * x, the product and the sum each
// rounded to T in that order. For half the lanes are kept wide (float), and the obvious
// form, roundedTo<half>() after each float operation, spends two conversions per
// rounding. The fast forms below round in the float unit instead, with the same bits:
//
//  - Round to the binary16 grid: a float v whose exponent is e (2^e <= |v| < 2^(e + 1))
//    lies on binary16's grid of 2^(e - 10). Adding C = 1.5 * 2^(e + 13) moves v into the
//    binade of C, where float's own grid is 2^(e - 10), so fl(v + C) is v rounded to that
//    grid (to nearest, ties to even: C is an even multiple of it), and subtracting C
//    again is exact. 2^e is v with its mantissa masked off; both steps are fused
//    multiply-adds of 2^e by 1.5 * 2^13, which is exact, so C is never formed alone.
//  - Below binary16's smallest normal 2^-14 its grid stays 2^-24: a product's exponent is
//    clamped there. A sum needs no clamp: two values on that grid add up to one that is
//    already on it, and a finer grid leaves it where it is.
//  - The accumulator and one factor of every product are kept scaled by 2^100, and so
//    are the products and sums: then a value of magnitude 2^15 or more (a binary16
//    overflow, or close to one) has a C of 2^128 or more, beyond float's range, and the
//    step gives an infinity or a NaN, which later steps keep (inf + x is inf or NaN, NaN
//    stays NaN). A chain that met an overflow, an infinity or a NaN therefore ends not
//    finite, and is redone by the conversion form (settled() says when), which gives
//    binary16's exact infinities and NaNs. The scaling is exact: a nonzero half is at
//    least 2^-24, its product with 2^100 a normal float.
//  - The product of two halves has at most 22 significant bits, so the float product is
//    exact and only the grid rounding rounds it. A float sum of two values on binary16
//    grids may be rounded once before the grid rounding, but never onto a binary16 tie
//    that the exact sum is not on: in the sum's binade 2^e the larger operand lies on
//    the grid of ties (2^(e - 11)), so the smaller one would have to lie within float's
//    2^(e - 24) of a point of that grid without being on it, which its own grid rules out
//    (it is then either smaller than that, or on a grid of 2^(e - 22) or coarser). So
//    the float sum rounded to the grid is the binary16 sum.
//  - A fast step's result is never -0 (x - x is +0), and neither is binary16's once a
//    chain starts from anything but -0; a chain that starts from -0 is redone.
//
// The forms: avx512 (16 lanes a register), avx2 (8 lanes, with FMA) and conversion, the
// reference, used where neither is compiled in and for any T other than half (where
// wide is T itself and the step is two plain roundings). All give the same bits.
enum class MulAddForm { conversion, avx2, avx512 };

#if defined(__AVX512F__) && defined(__FMA__)
constexpr MulAddForm kFastMulAdd = MulAddForm::avx512;
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
constexpr MulAddForm kFastMulAdd = MulAddForm::avx2;
#else
constexpr MulAddForm kFastMulAdd = MulAddForm::conversion;
#endif

namespace exact_half {

constexpr float kChainScale = 0x1p100f;       // a chain's half values, scaled
constexpr float kChainUnscale = 0x1p-100f;
constexpr std::uint32_t kExponentBits = 0x7f800000u;
constexpr float kGridOffset = 0x1.8p13f;       // C = 2^e * kGridOffset
constexpr float kSubnormalExponent = 0x1p86f;  // binary16's 2^-14, scaled

#if defined(__AVX512F__) && defined(__FMA__)
// roundedProduct16() is fl16(w * x) for scaled x (16 lanes, scaled result).
[[gnu::always_inline]] inline __m512 roundedProduct16(__m512 w, __m512 x) {
  const __m512 t = _mm512_mul_ps(w, x);
  // Zero-masked with every lane on: the plain form starts from an undefined register,
  // which GCC 12 reports once it is inlined into a long loop.
  const __m512 e = _mm512_maskz_max_ps(
      __mmask16(0xffff),
      _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(kExponentBits))),
      _mm512_set1_ps(kSubnormalExponent));
  const __m512 k = _mm512_set1_ps(kGridOffset);
  return _mm512_fnmadd_ps(e, k, _mm512_fmadd_ps(e, k, t));
}
// roundedSum16() is fl16(a + b) for scaled a and b (scaled result).
[[gnu::always_inline]] inline __m512 roundedSum16(__m512 a, __m512 b) {
  const __m512 s = _mm512_add_ps(a, b);
  const __m512 e = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(s), _mm512_set1_epi32(kExponentBits)));
  const __m512 k = _mm512_set1_ps(kGridOffset);
  return _mm512_fnmadd_ps(e, k, _mm512_fmadd_ps(e, k, s));
}
// mulAdd16() is one step of a scaled chain: fl16(acc + fl16(w * x)).
[[gnu::always_inline]] inline __m512 mulAdd16(__m512 acc, __m512 w, __m512 x) {
  return roundedSum16(acc, roundedProduct16(w, x));
}
#endif

#if defined(__AVX2__) && defined(__FMA__)
// The same on 8 lanes.
[[gnu::always_inline]] inline __m256 roundedProduct8(__m256 w, __m256 x) {
  const __m256 t = _mm256_mul_ps(w, x);
  const __m256 e = _mm256_max_ps(_mm256_and_ps(t, _mm256_castsi256_ps(_mm256_set1_epi32(kExponentBits))),
                                 _mm256_set1_ps(kSubnormalExponent));
  const __m256 k = _mm256_set1_ps(kGridOffset);
  return _mm256_fnmadd_ps(e, k, _mm256_fmadd_ps(e, k, t));
}
[[gnu::always_inline]] inline __m256 roundedSum8(__m256 a, __m256 b) {
  const __m256 s = _mm256_add_ps(a, b);
  const __m256 e = _mm256_and_ps(s, _mm256_castsi256_ps(_mm256_set1_epi32(kExponentBits)));
  const __m256 k = _mm256_set1_ps(kGridOffset);
  return _mm256_fnmadd_ps(e, k, _mm256_fmadd_ps(e, k, s));
}
[[gnu::always_inline]] inline __m256 mulAdd8(__m256 acc, __m256 w, __m256 x) {
  return roundedSum8(acc, roundedProduct8(w, x));
}
#endif

}  // namespace exact_half

// MulAddChain<T, Form> is how a kernel runs chains of acc <- acc + w * x in T with wide
// lanes (Wide<T>). scaled() widens a vector into the chain's scale: the accumulator's
// start (a default vector, +0, needs none) and one of the two factors of every step,
// whichever the kernel widens least often; the other factor is widened by widen() alone. step() is one step,
// result() turns an accumulator back into T. When settled() is false for the
// accumulators at the end of a chain, or when a chain started from -0, the chain is run
// again from its start with MulAddChain<T, MulAddForm::conversion>, the reference, which
// always settles. Fast forms need N to be a multiple of their register's lanes (16 or 8).
template <typename T, MulAddForm Form = kFastMulAdd>
struct MulAddChain {
  static constexpr bool kScaled = std::is_same_v<T, sycl::half> && Form != MulAddForm::conversion;
  static constexpr Wide<T> kScale = kScaled ? Wide<T>(exact_half::kChainScale) : Wide<T>(1);

  template <int N>
  [[gnu::always_inline]] static simd<Wide<T>, N> scaled(const simd<T, N>& v) {
    if constexpr (kScaled)
      return widen(v) * simd<Wide<T>, N>(kScale);
    else
      return widen(v);
  }

  template <int N>
  [[gnu::always_inline]] static simd<Wide<T>, N> step(const simd<Wide<T>, N>& acc, const simd<Wide<T>, N>& w,
                                                      const simd<Wide<T>, N>& x) {
    if constexpr (!kScaled) {
      return roundedTo<T>(acc + roundedTo<T>(w * x));
    } else {
      simd<float, N> r;
      if constexpr (Form == MulAddForm::avx512) {
#if defined(__AVX512F__) && defined(__FMA__)
        static_assert(N % 16 == 0, "the avx512 form steps 16 lanes at a time");
        for (int i = 0; i < N; i += 16)
          _mm512_storeu_ps(r.data() + i,
                           exact_half::mulAdd16(_mm512_loadu_ps(acc.data() + i), _mm512_loadu_ps(w.data() + i),
                                                _mm512_loadu_ps(x.data() + i)));
#else
        static_assert(Form != MulAddForm::avx512, "the avx512 form is not compiled in");
#endif
      } else {
#if defined(__AVX2__) && defined(__FMA__)
        static_assert(N % 8 == 0, "the avx2 form steps 8 lanes at a time");
        for (int i = 0; i < N; i += 8)
          _mm256_storeu_ps(r.data() + i,
                           exact_half::mulAdd8(_mm256_loadu_ps(acc.data() + i), _mm256_loadu_ps(w.data() + i),
                                               _mm256_loadu_ps(x.data() + i)));
#else
        static_assert(Form != MulAddForm::avx2, "the avx2 form is not compiled in");
#endif
      }
      return r;
    }
  }

  // sum() is a + b rounded to T, for a and b that hold values of T in the chain's scale
  // (accumulators, or sums of them; never -0, which no fast step gives): the partial sums
  // of a dot product meet in it without leaving the wide form. A sum that leaves T's range is not finite, as in
  // a step, and settled() then says the chains must be redone.
  template <int N>
  [[gnu::always_inline]] static simd<Wide<T>, N> sum(const simd<Wide<T>, N>& a, const simd<Wide<T>, N>& b) {
    if constexpr (!kScaled) {
      return roundedTo<T>(a + b);
    } else {
      simd<float, N> r;
      if constexpr (Form == MulAddForm::avx512) {
#if defined(__AVX512F__) && defined(__FMA__)
        for (int i = 0; i < N; i += 16)
          _mm512_storeu_ps(r.data() + i,
                           exact_half::roundedSum16(_mm512_loadu_ps(a.data() + i), _mm512_loadu_ps(b.data() + i)));
#endif
      } else {
#if defined(__AVX2__) && defined(__FMA__)
        for (int i = 0; i < N; i += 8)
          _mm256_storeu_ps(r.data() + i,
                           exact_half::roundedSum8(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i)));
#endif
      }
      return r;
    }
  }

  // settled() is false when a lane of one of the accumulators `accs` is not finite: the
  // chains must be redone.
  template <int N, std::size_t P>
  [[gnu::always_inline]] static bool settled(const std::array<simd<Wide<T>, N>, P>& accs) {
    if constexpr (!kScaled) {
      return true;
    } else {
      simd<float, N> z = accs[0] - accs[0];  // 0 where finite, NaN elsewhere
      for (std::size_t q = 1; q < P; ++q) z += accs[q] - accs[q];
      bool finite = true;
      int i = 0;
#if defined(__AVX512F__)
      for (; i + 16 <= N; i += 16) {
        const __m512 v = _mm512_loadu_ps(z.data() + i);
        finite &= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q) == 0;
      }
#endif
#if defined(__AVX2__)
      for (; i + 8 <= N; i += 8) {
        const __m256 v = _mm256_loadu_ps(z.data() + i);
        finite &= _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) == 0;
      }
#endif
      for (; i < N; ++i) finite &= z[i] == z[i];
      return finite;
    }
  }

  template <int N>
  [[gnu::always_inline]] static simd<T, N> result(const simd<Wide<T>, N>& acc) {
    if constexpr (kScaled)
      return narrowTo<T>(simd<float, N>(acc * simd<float, N>(exact_half::kChainUnscale)));
    else
      return narrowTo<T>(acc);
  }
};

// groupBarrier() fences global and shared local memory (mask 0x21), then waits at the
// work-group barrier.
inline void groupBarrier() {
  vx::fence<vx::fence_mask::global_coherent_fence | vx::fence_mask::local_barrier>();
  vx::barrier();
}

// horizontalSum() halves a vector of N lanes step by step, lane i + lane (i + n/2) in T,
// down to M lanes: lanes i and i + n/2 always meet, never neighbours. For M = 1 the
// result is the single value.
template <int M, typename V>
inline auto horizontalSum(const V& in) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert((N & (N - 1)) == 0 && (M & (M - 1)) == 0 && M < N, "powers of two, M < N");
  const simd<T, M> r = vx::halving_sum<M>(simd<T, N>(in));
  if constexpr (M == 1) {
    return r[0];
  } else {
    return r;
  }
}

// foldChunks() adds the N / W chunks of W lanes of `v` from left to right: chunk 0,
// then + chunk 1, + chunk 2, ..., each add rounded to T. A strict fold, not a tree.
template <int W, typename V>
inline simd<typename V::element_type, W> foldChunks(const V& in) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert(N % W == 0, "W divides N");
  simd<T, N> v(in);
  simd<T, W> r(v.template select<W>(0));
  for (int k = 1; k < N / W; ++k) r += simd<T, W>(v.template select<W>(k * W));
  return r;
}

// foldChunks() with an accumulator: acc, then + chunk 0, + chunk 1, ... in this order.
template <int W, typename V>
inline simd<typename V::element_type, W> foldChunks(const V& in, simd<typename V::element_type, W> acc) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert(N % W == 0, "W divides N");
  simd<T, N> v(in);
  for (int k = 0; k < N / W; ++k) acc += simd<T, W>(v.template select<W>(k * W));
  return acc;
}

}  // namespace tarsio
