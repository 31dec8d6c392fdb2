/*
 * Holds one work-item's group and local ids plus its launch's offset and ranges. Only make_nd_item
 * sets these fields, and the global and linear ids are computed from them on each call.
 */
#pragma once
// sycl::nd_item<2>: what one work-item knows about itself and its launch.

#include <cstddef>

#include "nd_range.hpp"

namespace sycl {

template <int Dims>
class nd_item;

namespace detail {
template <int Dims>
nd_item<Dims> make_nd_item(const nd_range<Dims>& r, id<Dims> group, id<Dims> local);
}

template <int Dims = 1>
class nd_item {
 public:
  // Global id is offset + group × local range + local id; e.g. offset 0, group 3, local range 16,
  // local id 5 gives 53.
  std::size_t get_global_id(int d) const { return offset_[d] + group_[d] * local_range_[d] + local_[d]; }
  std::size_t get_local_id(int d) const { return local_[d]; }
  std::size_t get_group(int d) const { return group_[d]; }
  std::size_t get_group_range(int d) const { return group_range_[d]; }
  std::size_t get_local_range(int d) const { return local_range_[d]; }
  std::size_t get_global_range(int d) const { return global_range_[d]; }
  id<Dims> get_offset() const { return offset_; }

  // get_local_linear_id() is local id 0 × local range 1 + local id 1 (row-major).
  std::size_t get_local_linear_id() const {
    // Folds the dimensions row-major: local (2,3) in local range (4,8) gives (0×4+2)×8+3 = 19.
    std::size_t linear = 0;
    for (int d = 0; d < Dims; ++d) linear = linear * local_range_[d] + local_[d];
    return linear;
  }
  // Same row-major fold over group ids and the group range.
  std::size_t get_group_linear_id() const {
    std::size_t linear = 0;
    for (int d = 0; d < Dims; ++d) linear = linear * group_range_[d] + group_[d];
    return linear;
  }

 private:
  template <int D>
  friend nd_item<D> detail::make_nd_item(const nd_range<D>&, id<D>, id<D>);
  // The private constructor means only make_nd_item can build an item, so all six fields are
  // always filled.
  nd_item() = default;

  id<Dims> group_;
  id<Dims> local_;
  id<Dims> offset_;
  range<Dims> local_range_;
  range<Dims> group_range_;
  range<Dims> global_range_;
};

namespace detail {
// make_nd_item() builds the item of work-item `local` in work-group `group` of `r`.
template <int Dims>
nd_item<Dims> make_nd_item(const nd_range<Dims>& r, id<Dims> group, id<Dims> local) {
  nd_item<Dims> item;
  item.group_ = group;
  item.local_ = local;
  item.offset_ = r.get_offset();
  item.local_range_ = r.get_local_range();
  // The group range comes from nd_range, so a zero local component yields a group range of 0
  // there.
  item.group_range_ = r.get_group_range();
  item.global_range_ = r.get_global_range();
  return item;
}
}  // namespace detail

}  // namespace sycl
