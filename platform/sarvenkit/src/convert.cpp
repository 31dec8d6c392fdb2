/*
 * Copies one CPU tensor into another along three paths: memcpy for one element type, F16C loops
 * for Half to float and back, and copy_() for everything else. The fast paths need plain bits, one
 * dense layout and disjoint memory; the vector loops split the elements over threads with
 * at::parallel_for in chunks of kConvertGrain.
 */
#include "convert.hpp"

#include <ATen/Parallel.h>
#include <c10/util/Half.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#endif

namespace sarvenkit {

namespace {

// disjoint() tells whether the dense tensors `a` and `b` share no byte.
bool disjoint(const at::Tensor& a, const at::Tensor& b) {
  const auto* a0 = static_cast<const char*>(a.data_ptr());
  const auto* b0 = static_cast<const char*>(b.data_ptr());
  // Byte ranges are half-open: with `a` at 0 holding 8 bytes and `b` at 8, the two do not overlap.
  return a0 + a.nbytes() <= b0 || b0 + b.nbytes() <= a0;
}

#if defined(__F16C__) && defined(__AVX__)
void half_to_float(const std::uint16_t* in, float* out, int64_t n) {
  at::parallel_for(0, n, kConvertGrain, [&](int64_t begin, int64_t end) {
    int64_t i = begin;
    // Eight elements per vector step, then the rest one at a time: a chunk of 20 takes two vector
    // steps and four single conversions.
    for (; i + 8 <= end; i += 8)
      _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    for (; i < end; ++i) out[i] = c10::detail::fp16_ieee_to_fp32_value(in[i]);
  });
}

void float_to_half(const float* in, std::uint16_t* out, int64_t n) {
  at::parallel_for(0, n, kConvertGrain, [&](int64_t begin, int64_t end) {
    int64_t i = begin;
    for (; i + 8 <= end; i += 8) {
      const __m256 v = _mm256_loadu_ps(in + i);
      // Rounds to nearest even and raises no floating-point exception.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
      // F16C keeps a NaN's payload; PyTorch gives the quiet NaN of its sign.
      if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0)
        for (int64_t j = i; j < i + 8; ++j) out[j] = c10::detail::fp16_ieee_from_fp32_value(in[j]);
    }
    for (; i < end; ++i) out[i] = c10::detail::fp16_ieee_from_fp32_value(in[i]);
  });
}
#endif

}  // namespace

bool same_dense_layout(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.strides() == b.strides() && a.is_non_overlapping_and_dense();
}

void convert(const at::Tensor& dst, const at::Tensor& src) {
  // Conjugate and negative bits are applied lazily, so the stored bytes are not the values; such
  // tensors take copy_().
  const bool plain_bits = !src.is_conj() && !src.is_neg() && !dst.is_conj() && !dst.is_neg();
  if (plain_bits && same_dense_layout(src, dst) && disjoint(src, dst)) {
    const at::ScalarType from = src.scalar_type(), to = dst.scalar_type();
    if (from == to) {
      // An empty tensor may have no memory to point at, so memcpy is skipped.
      if (src.numel() != 0) std::memcpy(dst.data_ptr(), src.data_ptr(), src.nbytes());
      return;
    }
#if defined(__F16C__) && defined(__AVX__)
    if (from == at::kHalf && to == at::kFloat) {
      half_to_float(static_cast<const std::uint16_t*>(src.data_ptr()), static_cast<float*>(dst.data_ptr()), src.numel());
      return;
    }
    if (from == at::kFloat && to == at::kHalf) {
      float_to_half(static_cast<const float*>(src.data_ptr()), static_cast<std::uint16_t*>(dst.data_ptr()), src.numel());
      return;
    }
#endif
  }
  dst.copy_(src);
}

}  // namespace sarvenkit
