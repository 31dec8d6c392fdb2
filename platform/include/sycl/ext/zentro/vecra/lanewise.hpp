#pragma once
// Lane-wise arithmetic on arrays of lanes, each result rounded to the lane type. Half
// lanes are computed in float and rounded once per operation, which is exact binary16
// for +, -, * and /; F16C (and AVX-512 where the build has it) does the conversions.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../../../half.hpp"

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#endif

namespace sycl::ext::zentro::vecra::detail {

enum class op { add, sub, mul, div };

template <op O, typename T>
inline T apply(T a, T b) {
  if constexpr (O == op::add) return a + b;
  if constexpr (O == op::sub) return a - b;
  if constexpr (O == op::mul) return a * b;
  if constexpr (O == op::div) return a / b;
}

#if defined(__F16C__) && defined(__AVX__)
template <op O>
inline __m256 apply8(__m256 a, __m256 b) {
  if constexpr (O == op::add) return _mm256_add_ps(a, b);
  if constexpr (O == op::sub) return _mm256_sub_ps(a, b);
  if constexpr (O == op::mul) return _mm256_mul_ps(a, b);
  if constexpr (O == op::div) return _mm256_div_ps(a, b);
}
#endif
#if defined(__AVX512F__)
template <op O>
inline __m512 apply16(__m512 a, __m512 b) {
  if constexpr (O == op::add) return _mm512_add_ps(a, b);
  if constexpr (O == op::sub) return _mm512_sub_ps(a, b);
  if constexpr (O == op::mul) return _mm512_mul_ps(a, b);
  if constexpr (O == op::div) return _mm512_div_ps(a, b);
}
#endif

// round_to_half() rounds any arithmetic value to binary16 with a single rounding.
template <typename From>
inline sycl::half round_to_half(From v) {
  if constexpr (std::is_same_v<From, double>) {
    return sycl::half(v);
  } else {
    return sycl::half(static_cast<float>(v));
  }
}

#if defined(__F16C__) && defined(__AVX__)
constexpr int kRoundNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// half_lanes() widens the first n (< 8) halves at p to floats; the other lanes are 0.
// half_store() rounds the first n lanes of v to halves at p and writes nothing else.
// A vector narrower than 8 lanes still takes one conversion each way, not one per lane,
// and the common widths move as one 2-, 4- or 8-byte access (a wider store followed by a
// narrower load would stall the load).
inline __m256 half_lanes(const std::uint16_t* p, int n) {
  __m128i bits;
  if (n == 4) {
    bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else if (n == 2) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    bits = _mm_cvtsi32_si128(static_cast<int>(w));
  } else if (n == 1) {
    bits = _mm_cvtsi32_si128(p[0]);
  } else {
    std::uint16_t padded[8] = {};
    std::memcpy(padded, p, sizeof(std::uint16_t) * n);
    bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
  }
  return _mm256_cvtph_ps(bits);
}
inline void half_store(std::uint16_t* p, __m256 v, int n) {
  const __m128i bits = _mm256_cvtps_ph(v, kRoundNearest);
  if (n == 4) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bits);
  } else if (n == 2) {
    const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bits));
    std::memcpy(p, &w, sizeof w);
  } else if (n == 1) {
    p[0] = static_cast<std::uint16_t>(_mm_cvtsi128_si32(bits));
  } else {
    std::uint16_t rounded[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rounded), bits);
    std::memcpy(p, rounded, sizeof(std::uint16_t) * n);
  }
}
#endif

// The two kinds of half operand: lanes of bits in memory, or one value for every lane,
// widened to float once rather than once per lane.
struct half_lanes_at {
  const std::uint16_t* p;
};
struct half_broadcast {
  float value;
};

#if defined(__F16C__) && defined(__AVX__)
template <int W>
struct float_vec;
template <>
struct float_vec<8> {
  using type = __m256;
};
#if defined(__AVX512F__)
template <>
struct float_vec<16> {
  using type = __m512;
};
#endif

// widen<W>() is W lanes of an operand, from lane i on, as floats.
template <int W>
inline typename float_vec<W>::type widen(half_lanes_at a, int i) {
#if defined(__AVX512F__)
  // The zero-masked forms convert the same way; the plain ones start from an undefined
  // register, which GCC 12 reports in every file that includes this one.
  if constexpr (W == 16)
    return _mm512_maskz_cvtph_ps(__mmask16(0xffff), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.p + i)));
  else
#endif
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.p + i)));
}
template <int W>
inline typename float_vec<W>::type widen(half_broadcast a, int) {
#if defined(__AVX512F__)
  if constexpr (W == 16)
    return _mm512_set1_ps(a.value);
  else
#endif
    return _mm256_set1_ps(a.value);
}
inline __m256 widen_tail(half_lanes_at a, int i, int n) { return half_lanes(a.p + i, n); }
inline __m256 widen_tail(half_broadcast a, int, int) { return _mm256_set1_ps(a.value); }
#endif

inline float lane_value(half_lanes_at a, int i) { return sycl::detail::half_bits_to_float(a.p[i]); }
inline float lane_value(half_broadcast a, int) { return a.value; }

// binary_half() computes r[i] = a[i] (op) b[i] for i < N, each result rounded once from
// float to binary16: 16 lanes at a time where the build has AVX-512, then 8, then the
// rest as one narrower vector.
template <op O, int N, typename A, typename B>
inline void binary_half(A a, B b, std::uint16_t* pr) {
  int i = 0;
#if defined(__AVX512F__)
#pragma GCC unroll 16
  for (; i + 16 <= N; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pr + i),
                        _mm512_maskz_cvtps_ph(__mmask16(0xffff), apply16<O>(widen<16>(a, i), widen<16>(b, i)),
                                              kRoundNearest));
#endif
#if defined(__F16C__) && defined(__AVX__)
#pragma GCC unroll 16
  for (; i + 8 <= N; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + i),
                     _mm256_cvtps_ph(apply8<O>(widen<8>(a, i), widen<8>(b, i)), kRoundNearest));
  if constexpr (N % 8 != 0) {
    if (i < N) {
      half_store(pr + i, apply8<O>(widen_tail(a, i, N - i), widen_tail(b, i, N - i)), N - i);
      i = N;
    }
  }
#endif
  for (; i < N; ++i) pr[i] = sycl::detail::float_to_half_bits(apply<O>(lane_value(a, i), lane_value(b, i)));
}

// binary() computes r[i] = a[i] (op) b[i] for i < N, rounded to T.
template <op O, typename T, int N>
inline void binary(const T* a, const T* b, T* r) {
  if constexpr (std::is_same_v<T, sycl::half>) {
    binary_half<O, N>(half_lanes_at{reinterpret_cast<const std::uint16_t*>(a)},
                      half_lanes_at{reinterpret_cast<const std::uint16_t*>(b)}, reinterpret_cast<std::uint16_t*>(r));
  } else {
    for (int i = 0; i < N; ++i) r[i] = static_cast<T>(apply<O>(a[i], b[i]));
  }
}

// binary_scalar() computes r[i] = a[i] (op) b, or b (op) a[i] when ScalarFirst, for
// i < N, rounded to T: the scalar is widened once, not once per lane.
template <op O, bool ScalarFirst, typename T, int N>
inline void binary_scalar(const T* a, T b, T* r) {
  if constexpr (std::is_same_v<T, sycl::half>) {
    const half_lanes_at lanes{reinterpret_cast<const std::uint16_t*>(a)};
    const half_broadcast scalar{float(b)};
    auto* pr = reinterpret_cast<std::uint16_t*>(r);
    if constexpr (ScalarFirst)
      binary_half<O, N>(scalar, lanes, pr);
    else
      binary_half<O, N>(lanes, scalar, pr);
  } else {
    for (int i = 0; i < N; ++i) r[i] = static_cast<T>(ScalarFirst ? apply<O>(b, a[i]) : apply<O>(a[i], b));
  }
}

#if defined(__AVX512F__) && defined(__F16C__)
// halving_sum_half<N, M>() adds lane i and lane i + n / 2 of the N halves at `in` for
// n = N, N / 2, ... until M lanes remain, rounding every add to binary16, and writes the
// M lanes to `out`. The lanes stay in registers as floats holding binary16 values
// between the steps; each step is one add and one round trip through binary16.
template <int N, int M>
inline void halving_sum_half(const std::uint16_t* in, std::uint16_t* out) {
  static_assert((N & (N - 1)) == 0 && (M & (M - 1)) == 0 && M < N, "powers of two, M < N");
  constexpr __mmask16 all = 0xffff;
  auto round16 = [](__m512 v) { return _mm512_maskz_cvtph_ps(all, _mm512_maskz_cvtps_ph(all, v, kRoundNearest)); };
  auto round8 = [](__m256 v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, kRoundNearest)); };
  auto round4 = [](__m128 v) { return _mm_cvtph_ps(_mm_cvtps_ph(v, kRoundNearest)); };
  __m256 y;
  if constexpr (N >= 16) {
    __m512 f[N / 16];
#pragma GCC unroll 16
    for (int k = 0; k < N / 16; ++k)
      f[k] = _mm512_maskz_cvtph_ps(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * k)));
    int n = N;
#pragma GCC unroll 8
    for (; n > 16 && n / 2 >= M; n /= 2)
#pragma GCC unroll 16
      for (int k = 0; k < n / 32; ++k) f[k] = round16(_mm512_add_ps(f[k], f[k + n / 32]));
    if constexpr (M >= 16) {
      for (int k = 0; k < M / 16; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), _mm512_maskz_cvtps_ph(all, f[k], kRoundNearest));
      return;
    } else {
      // The two halves by zero-masked extraction (the plain forms start from an undefined
      // register, which GCC 12 reports).
      const __m512d both = _mm512_castps_pd(f[0]);
      const __m256 lower = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), both, 0));
      const __m256 upper = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), both, 1));
      y = round8(_mm256_add_ps(lower, upper));
    }
  } else if constexpr (N == 8) {
    y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  }
  if constexpr (M == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvtps_ph(y, kRoundNearest));
    return;
  } else {
    __m128 x;
    if constexpr (N >= 8)
      x = round4(_mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1)));
    else
      x = _mm256_castps256_ps128(half_lanes(in, N));
    if constexpr (N > 2 && M <= 2) x = round4(_mm_add_ps(x, _mm_movehl_ps(x, x)));
    if constexpr (M == 1) x = round4(_mm_add_ps(x, _mm_movehdup_ps(x)));
    half_store(out, _mm256_castps128_ps256(x), M);
  }
}
#endif

// convert() rounds each lane of `a` to the type To (to nearest, ties to even).
template <typename To, typename From, int N>
inline void convert(const From* a, To* r) {
  if constexpr (std::is_same_v<To, From>) {
    std::memcpy(r, a, sizeof(To) * N);
  } else if constexpr (std::is_same_v<From, sycl::half> && std::is_same_v<To, float>) {
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a);
    int i = 0;
#if defined(__AVX512F__) && defined(__F16C__)
#pragma GCC unroll 16
    for (; i + 16 <= N; i += 16)
      _mm512_storeu_ps(r + i, _mm512_maskz_cvtph_ps(__mmask16(0xffff),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i))));
#endif
#if defined(__F16C__) && defined(__AVX__)
#pragma GCC unroll 16
    for (; i + 8 <= N; i += 8)
      _mm256_storeu_ps(r + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i))));
#endif
    for (; i < N; ++i) r[i] = float(a[i]);
  } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, sycl::half>) {
    auto* pr = reinterpret_cast<std::uint16_t*>(r);
    int i = 0;
#if defined(__AVX512F__) && defined(__F16C__)
#pragma GCC unroll 16
    for (; i + 16 <= N; i += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pr + i),
                          _mm512_maskz_cvtps_ph(__mmask16(0xffff), _mm512_loadu_ps(a + i),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
#if defined(__F16C__) && defined(__AVX__)
#pragma GCC unroll 16
    for (; i + 8 <= N; i += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + i),
                       _mm256_cvtps_ph(_mm256_loadu_ps(a + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
    for (; i < N; ++i) r[i] = sycl::half(a[i]);
  } else if constexpr (std::is_same_v<From, sycl::half>) {
    for (int i = 0; i < N; ++i) r[i] = static_cast<To>(float(a[i]));
  } else if constexpr (std::is_same_v<To, sycl::half>) {
    // Through float only where that is a single rounding: a double is rounded directly.
    for (int i = 0; i < N; ++i) r[i] = round_to_half(a[i]);
  } else {
    for (int i = 0; i < N; ++i) r[i] = static_cast<To>(a[i]);
  }
}

}  // namespace sycl::ext::zentro::vecra::detail
