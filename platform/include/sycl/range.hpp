/*
 * Gives range and id a shared base of 1 to 3 size_t components, zeroed by default. Each has one
 * constructor per dimension count, and that constructor compiles only when its argument count
 * matches Dims.
 */
#pragma once
// sycl::range and sycl::id: per-dimension extents and indices, 64-bit components.

#include <cstddef>

namespace sycl {

namespace detail {
template <int Dims>
class array_base {
 public:
  // Rejects any other dimension count at compile time.
  static_assert(Dims >= 1 && Dims <= 3, "1 to 3 dimensions");

  std::size_t get(int dimension) const { return v_[dimension]; }
  // No bounds check: an index outside 0 to Dims − 1 is undefined behaviour.
  std::size_t& operator[](int dimension) { return v_[dimension]; }
  std::size_t operator[](int dimension) const { return v_[dimension]; }

 protected:
  std::size_t v_[Dims] = {};
};
}  // namespace detail

template <int Dims = 1>
class range : public detail::array_base<Dims> {
 public:
  range() = default;
  // The defaulted D makes this overload exist only when Dims is 1, so range<2>(5) does not
  // compile.
  template <int D = Dims, typename = std::enable_if_t<D == 1>>
  range(std::size_t r0) { this->v_[0] = r0; }
  template <int D = Dims, typename = std::enable_if_t<D == 2>>
  range(std::size_t r0, std::size_t r1) {
    this->v_[0] = r0;
    this->v_[1] = r1;
  }
  template <int D = Dims, typename = std::enable_if_t<D == 3>>
  range(std::size_t r0, std::size_t r1, std::size_t r2) {
    this->v_[0] = r0;
    this->v_[1] = r1;
    this->v_[2] = r2;
  }

  // size() is the product of the components, in 64-bit arithmetic.
  std::size_t size() const {
    // Starts from 1 so the loop is a plain product; (4,8) gives 32, and any zero component gives
    // 0. The unsigned product wraps on overflow.
    std::size_t s = 1;
    for (int d = 0; d < Dims; ++d) s *= this->v_[d];
    return s;
  }

  // Compares component by component and returns false at the first difference.
  bool operator==(const range& other) const {
    for (int d = 0; d < Dims; ++d)
      if (this->v_[d] != other.v_[d]) return false;
    return true;
  }
  bool operator!=(const range& other) const { return !(*this == other); }
};

template <int Dims = 1>
class id : public detail::array_base<Dims> {
 public:
  // A default id is all zeros through the member initializer of v_.
  id() = default;
  template <int D = Dims, typename = std::enable_if_t<D == 1>>
  id(std::size_t i0) { this->v_[0] = i0; }
  template <int D = Dims, typename = std::enable_if_t<D == 2>>
  id(std::size_t i0, std::size_t i1) {
    this->v_[0] = i0;
    this->v_[1] = i1;
  }
  template <int D = Dims, typename = std::enable_if_t<D == 3>>
  id(std::size_t i0, std::size_t i1, std::size_t i2) {
    this->v_[0] = i0;
    this->v_[1] = i1;
    this->v_[2] = i2;
  }

  bool operator==(const id& other) const {
    for (int d = 0; d < Dims; ++d)
      if (this->v_[d] != other.v_[d]) return false;
    return true;
  }
  bool operator!=(const id& other) const { return !(*this == other); }
};

}  // namespace sycl
