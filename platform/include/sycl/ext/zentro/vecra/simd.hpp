#pragma once
// simd<T, N>: N lanes of T held by one work-item, lane 0 first; simd_view: a region of
// a vector (offset, size and stride in lanes), possibly seen as another element type.
// Arithmetic is lane-wise and rounds every operation to the lane type.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../../../half.hpp"
#include "lanewise.hpp"

namespace sycl::ext::zentro::vecra {

struct element_aligned_tag {};
inline constexpr element_aligned_tag element_aligned{};

template <typename T, int N>
class simd;
template <typename T, int Size, int Stride>
class simd_view;

namespace detail {
struct uninitialized_tag {};
template <typename T>
struct is_simd_like : std::false_type {};
template <typename T, int N>
struct is_simd_like<simd<T, N>> : std::true_type {};
template <typename T, int S, int St>
struct is_simd_like<simd_view<T, S, St>> : std::true_type {};
}  // namespace detail

template <typename T, int N>
class simd {
  static_assert(N >= 1, "a vector has at least one lane");
  static_assert(std::is_trivially_copyable_v<T>, "lanes are plain values");

 public:
  using element_type = T;
  static constexpr int length = N;

  // A vector starts with every lane zero.
  simd() : data_{} {}
  // For the library's own results, whose every lane is written next: no zeroing.
  explicit simd(detail::uninitialized_tag) {}
  simd(T broadcast) {
    for (int i = 0; i < N; ++i) data_[i] = broadcast;
  }
  template <typename U, typename = std::enable_if_t<std::is_arithmetic_v<U> && !std::is_same_v<U, T>>>
  simd(U broadcast) : simd(static_cast<T>(broadcast)) {}
  simd(const T* src, element_aligned_tag) { std::memcpy(data_, src, sizeof data_); }
  // Conversion from another lane type rounds each lane to T.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit simd(const simd<U, N>& other) {
    detail::convert<T, U, N>(other.data(), data_);
  }
  template <int Stride>
  simd(const simd_view<T, N, Stride>& view) : simd(view.read()) {}

  void copy_from(const T* src) { std::memcpy(data_, src, sizeof data_); }
  void copy_to(T* dst) const { std::memcpy(dst, data_, sizeof data_); }

  T operator[](int lane) const { return data_[lane]; }
  T& operator[](int lane) { return data_[lane]; }

  const T* data() const { return data_; }
  T* data() { return data_; }

  // select<Size, Stride>(offset) is the region of lanes offset, offset + Stride, ...
  template <int Size, int Stride = 1>
  simd_view<T, Size, Stride> select(int offset = 0) {
    static_assert(Size >= 1 && Stride >= 1, "a region has lanes");
    return simd_view<T, Size, Stride>(reinterpret_cast<std::byte*>(data_) + offset * sizeof(T));
  }
  template <int Size, int Stride = 1>
  simd<T, Size> select(int offset = 0) const {
    return const_cast<simd*>(this)->template select<Size, Stride>(offset).read();
  }

  // bit_cast_view<U>() sees the same bytes as lanes of U.
  template <typename U>
  simd_view<U, N * sizeof(T) / sizeof(U), 1> bit_cast_view() {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "the vector holds whole lanes of U");
    return simd_view<U, N * sizeof(T) / sizeof(U), 1>(reinterpret_cast<std::byte*>(data_));
  }

  simd& operator+=(const simd& o) { return apply<detail::op::add>(o); }
  simd& operator-=(const simd& o) { return apply<detail::op::sub>(o); }
  simd& operator*=(const simd& o) { return apply<detail::op::mul>(o); }
  simd& operator/=(const simd& o) { return apply<detail::op::div>(o); }

 private:
  template <detail::op O>
  simd& apply(const simd& o) {
    detail::binary<O, T, N>(data_, o.data_, data_);
    return *this;
  }

  T data_[N];
};

template <typename T, int Size, int Stride>
class simd_view {
 public:
  using element_type = T;
  static constexpr int length = Size;

  explicit simd_view(std::byte* base) : base_(base) {}

  simd<T, Size> read() const {
    simd<T, Size> v;
    if constexpr (Stride == 1) {
      std::memcpy(v.data(), base_, sizeof(T) * Size);
    } else {
      for (int i = 0; i < Size; ++i) std::memcpy(v.data() + i, base_ + i * Stride * sizeof(T), sizeof(T));
    }
    return v;
  }
  operator simd<T, Size>() const { return read(); }

  simd_view& operator=(const simd<T, Size>& v) {
    if constexpr (Stride == 1) {
      std::memcpy(base_, v.data(), sizeof(T) * Size);
    } else {
      for (int i = 0; i < Size; ++i) std::memcpy(base_ + i * Stride * sizeof(T), v.data() + i, sizeof(T));
    }
    return *this;
  }
  simd_view& operator=(const simd_view& other) { return *this = other.read(); }
  template <int S2>
  simd_view& operator=(const simd_view<T, Size, S2>& other) {
    return *this = other.read();
  }
  simd_view& operator=(T broadcast) { return *this = simd<T, Size>(broadcast); }

  T operator[](int lane) const {
    T v;
    std::memcpy(&v, base_ + lane * Stride * sizeof(T), sizeof(T));
    return v;
  }

  template <int S2, int St2 = 1>
  simd_view<T, S2, Stride * St2> select(int offset = 0) {
    return simd_view<T, S2, Stride * St2>(base_ + offset * Stride * sizeof(T));
  }

  template <typename U>
  simd_view<U, Size * sizeof(T) / sizeof(U), 1> bit_cast_view() {
    static_assert(Stride == 1, "only a contiguous region can be seen as another type");
    return simd_view<U, Size * sizeof(T) / sizeof(U), 1>(base_);
  }

  template <typename V>
  simd_view& operator+=(const V& o) { return *this = read() + simd<T, Size>(o); }
  template <typename V>
  simd_view& operator-=(const V& o) { return *this = read() - simd<T, Size>(o); }
  template <typename V>
  simd_view& operator*=(const V& o) { return *this = read() * simd<T, Size>(o); }
  template <typename V>
  simd_view& operator/=(const V& o) { return *this = read() / simd<T, Size>(o); }

 private:
  std::byte* base_;
};

namespace detail {
// as_simd() turns a vector, a view or a scalar into a vector of N lanes of T.
template <typename T, int N, typename V>
inline simd<T, N> as_simd(const V& v) {
  if constexpr (is_simd_like<V>::value) {
    return simd<T, N>(v);
  } else {
    return simd<T, N>(static_cast<T>(v));
  }
}
template <typename A, typename B, typename = void>
struct binary_result;
template <typename T, int N, typename B>
struct binary_result<simd<T, N>, B> {
  using type = simd<T, N>;
};
template <typename T, int S, int St, typename B>
struct binary_result<simd_view<T, S, St>, B> {
  using type = simd<T, S>;
};
template <typename A, typename T, int N>
struct binary_result<A, simd<T, N>, std::enable_if_t<!is_simd_like<A>::value>> {
  using type = simd<T, N>;
};
template <typename A, typename T, int S, int St>
struct binary_result<A, simd_view<T, S, St>, std::enable_if_t<!is_simd_like<A>::value>> {
  using type = simd<T, S>;
};
template <typename A, typename B>
using enable_binary =
    std::enable_if_t<is_simd_like<A>::value || is_simd_like<B>::value, typename binary_result<A, B>::type>;

template <op O, typename A, typename B>
inline auto binary_op(const A& a, const B& b) {
  using R = typename binary_result<A, B>::type;
  using T = typename R::element_type;
  constexpr int N = R::length;
  if constexpr (!is_simd_like<B>::value) {
    R va = as_simd<T, N>(a);
    binary_scalar<O, false, T, N>(va.data(), static_cast<T>(b), va.data());
    return va;
  } else if constexpr (!is_simd_like<A>::value) {
    R vb = as_simd<T, N>(b);
    binary_scalar<O, true, T, N>(vb.data(), static_cast<T>(a), vb.data());
    return vb;
  } else if constexpr (std::is_same_v<A, R> && std::is_same_v<B, R>) {
    // Two whole vectors: the lanes are read where they are, not copied first.
    R r{uninitialized_tag{}};
    binary<O, T, N>(a.data(), b.data(), r.data());
    return r;
  } else {
    R va = as_simd<T, N>(a);
    const R vb = as_simd<T, N>(b);
    binary<O, T, N>(va.data(), vb.data(), va.data());
    return va;
  }
}
}  // namespace detail

template <typename A, typename B>
inline detail::enable_binary<A, B> operator+(const A& a, const B& b) {
  return detail::binary_op<detail::op::add>(a, b);
}
template <typename A, typename B>
inline detail::enable_binary<A, B> operator-(const A& a, const B& b) {
  return detail::binary_op<detail::op::sub>(a, b);
}
template <typename A, typename B>
inline detail::enable_binary<A, B> operator*(const A& a, const B& b) {
  return detail::binary_op<detail::op::mul>(a, b);
}
template <typename A, typename B>
inline detail::enable_binary<A, B> operator/(const A& a, const B& b) {
  return detail::binary_op<detail::op::div>(a, b);
}

// halving_sum<M>(v) adds lane i and lane i + n / 2 of v for n = N, N / 2, ... until M
// lanes remain (M < N, both powers of two), rounding every add to T: lanes i and
// i + n / 2 always meet, never neighbours.
template <int M, typename T, int N>
inline simd<T, M> halving_sum(const simd<T, N>& v) {
  static_assert((N & (N - 1)) == 0 && (M & (M - 1)) == 0 && M < N, "powers of two, M < N");
#if defined(__AVX512F__) && defined(__F16C__)
  if constexpr (std::is_same_v<T, sycl::half> && N >= 4) {
    simd<T, M> r;
    detail::halving_sum_half<N, M>(reinterpret_cast<const std::uint16_t*>(v.data()),
                                   reinterpret_cast<std::uint16_t*>(r.data()));
    return r;
  } else
#endif
  {
    constexpr int H = N / 2;
    simd<T, H> sum{detail::uninitialized_tag{}};
    detail::binary<detail::op::add, T, H>(v.data(), v.data() + H, sum.data());
    if constexpr (H == M)
      return sum;
    else
      return halving_sum<M>(sum);
  }
}

// convert<To>(v) rounds each lane of v to To.
template <typename To, typename V>
inline simd<To, V::length> convert(const V& v) {
  using From = typename V::element_type;
  constexpr int N = V::length;
  if constexpr (std::is_same_v<To, From>) {
    return simd<To, N>(v);
  } else if constexpr (std::is_same_v<V, simd<From, N>>) {
    // A whole vector is converted where it lies, into a result that is not zeroed first.
    simd<To, N> r{detail::uninitialized_tag{}};
    detail::convert<To, From, N>(v.data(), r.data());
    return r;
  } else {
    const simd<From, N> src(v);
    simd<To, N> r{detail::uninitialized_tag{}};
    detail::convert<To, From, N>(src.data(), r.data());
    return r;
  }
}

}  // namespace sycl::ext::zentro::vecra
