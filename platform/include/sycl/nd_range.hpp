#pragma once
// sycl::nd_range: a global range cut into work-groups of the local range, at an offset.

#include "range.hpp"

namespace sycl {

template <int Dims = 1>
class nd_range {
 public:
  nd_range() = default;
  nd_range(range<Dims> global, range<Dims> local, id<Dims> offset = id<Dims>())
      : global_(global), local_(local), offset_(offset) {}

  range<Dims> get_global_range() const { return global_; }
  range<Dims> get_local_range() const { return local_; }
  id<Dims> get_offset() const { return offset_; }

  // get_group_range() is global / local per dimension; a zero local component gives 0.
  range<Dims> get_group_range() const {
    range<Dims> g;
    for (int d = 0; d < Dims; ++d) g[d] = local_[d] == 0 ? 0 : global_[d] / local_[d];
    return g;
  }

  bool operator==(const nd_range& o) const {
    return global_ == o.global_ && local_ == o.local_ && offset_ == o.offset_;
  }

 private:
  range<Dims> global_;
  range<Dims> local_;
  id<Dims> offset_;
};

}  // namespace sycl
