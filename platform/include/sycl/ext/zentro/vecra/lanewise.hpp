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

// binary() computes r[i] = a[i] (op) b[i] for i < N, rounded to T.
template <op O, typename T, int N>
inline void binary(const T* a, const T* b, T* r) {
  if constexpr (std::is_same_v<T, sycl::half>) {
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a);
    const auto* pb = reinterpret_cast<const std::uint16_t*>(b);
    auto* pr = reinterpret_cast<std::uint16_t*>(r);
    int i = 0;
#if defined(__AVX512F__)
    // The zero-masked forms convert the same way; the plain ones start from an
    // undefined register, which GCC 12 reports in every file that includes this one.
    constexpr __mmask16 all = 0xffff;
    for (; i + 16 <= N; i += 16) {
      __m512 fa = _mm512_maskz_cvtph_ps(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i)));
      __m512 fb = _mm512_maskz_cvtph_ps(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + i)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pr + i),
                          _mm512_maskz_cvtps_ph(all, apply16<O>(fa, fb), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
#endif
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= N; i += 8) {
      __m256 fa = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i)));
      __m256 fb = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + i),
                       _mm256_cvtps_ph(apply8<O>(fa, fb), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
#endif
    for (; i < N; ++i) r[i] = sycl::half(apply<O>(float(a[i]), float(b[i])));
  } else {
    for (int i = 0; i < N; ++i) r[i] = static_cast<T>(apply<O>(a[i], b[i]));
  }
}

// convert() rounds each lane of `a` to the type To (to nearest, ties to even).
template <typename To, typename From, int N>
inline void convert(const From* a, To* r) {
  if constexpr (std::is_same_v<To, From>) {
    std::memcpy(r, a, sizeof(To) * N);
  } else if constexpr (std::is_same_v<From, sycl::half> && std::is_same_v<To, float>) {
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a);
    int i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= N; i += 8)
      _mm256_storeu_ps(r + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i))));
#endif
    for (; i < N; ++i) r[i] = float(a[i]);
  } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, sycl::half>) {
    auto* pr = reinterpret_cast<std::uint16_t*>(r);
    int i = 0;
#if defined(__F16C__) && defined(__AVX__)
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
