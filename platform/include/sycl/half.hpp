#pragma once
// sycl::half: IEEE 754 binary16, the same 16 bits as c10::Half. Every arithmetic result
// is computed in float and rounded once to binary16 (to nearest, ties to even), which
// is the exact binary16 result for +, -, * and /.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace sycl {

namespace detail {

inline float half_bits_to_float(std::uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ffu) << 13);
    }
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
#endif
}

inline std::uint16_t float_to_half_bits(float f) {
#if defined(__F16C__)
  return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u)  // inf or nan
    return sign | (abs > 0x7f800000u ? 0x7e00u : 0x7c00u);
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds to >= 65520: overflow
  if (abs < 0x38800000u) {                        // result is subnormal or zero
    if (abs < 0x33000000u) return sign;           // below half the smallest subnormal
    const std::uint32_t e = abs >> 23;
    const std::uint32_t m = (abs & 0x7fffffu) | 0x800000u;
    const std::uint32_t shift = 126 - e;  // 14 + (113 - e) - ... aligns to 2^-24 units
    std::uint32_t r = m >> shift;
    const std::uint32_t rem = m & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (r & 1u))) ++r;
    return sign | static_cast<std::uint16_t>(r);
  }
  std::uint32_t r = abs - 0x38000000u;  // rebias exponent 127 -> 15
  const std::uint32_t rem = r & 0x1fffu;
  r >>= 13;
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
  return sign | static_cast<std::uint16_t>(r);
#endif
}

// narrow_to_odd() narrows a double to float rounding to odd: truncated, with the last
// bit set when anything was cut off. A later rounding to binary16 then gives the
// correctly rounded result, as if the double were rounded once.
inline float narrow_to_odd(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) == v || f != f) return f;
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if (f == 0.0f) {
    bits |= 1u;  // below the smallest float: keep the sign and a sticky bit
  } else {
    if (std::fabs(static_cast<double>(f)) > std::fabs(v)) --bits;  // toward zero
    bits |= 1u;
  }
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace detail

class half {
 public:
  half() = default;
  half(float f) : bits_(detail::float_to_half_bits(f)) {}
  // From a double the value is rounded once, not through float.
  half(double d) : bits_(detail::float_to_half_bits(detail::narrow_to_odd(d))) {}
  half(int i) : bits_(detail::float_to_half_bits(static_cast<float>(i))) {}
  half(unsigned i) : bits_(detail::float_to_half_bits(static_cast<float>(i))) {}

  operator float() const { return detail::half_bits_to_float(bits_); }

  static half from_bits(std::uint16_t bits) {
    half h;
    h.bits_ = bits;
    return h;
  }
  std::uint16_t bits() const { return bits_; }

  half& operator+=(half o) { return *this = half(float(*this) + float(o)); }
  half& operator-=(half o) { return *this = half(float(*this) - float(o)); }
  half& operator*=(half o) { return *this = half(float(*this) * float(o)); }
  half& operator/=(half o) { return *this = half(float(*this) / float(o)); }
  half operator-() const { return from_bits(bits_ ^ 0x8000u); }

  friend half operator+(half a, half b) { return half(float(a) + float(b)); }
  friend half operator-(half a, half b) { return half(float(a) - float(b)); }
  friend half operator*(half a, half b) { return half(float(a) * float(b)); }
  friend half operator/(half a, half b) { return half(float(a) / float(b)); }
  friend bool operator==(half a, half b) { return float(a) == float(b); }
  friend bool operator!=(half a, half b) { return float(a) != float(b); }
  friend bool operator<(half a, half b) { return float(a) < float(b); }
  friend bool operator>(half a, half b) { return float(a) > float(b); }

 private:
  std::uint16_t bits_ = 0;
};

static_assert(sizeof(half) == 2, "half is 16 bits");

// bit_cast() reinterprets the bits of one trivially copyable value as another type.
template <typename To, typename From>
To bit_cast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "bit_cast between types of one size");
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

}  // namespace sycl
