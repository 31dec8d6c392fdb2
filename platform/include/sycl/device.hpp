#pragma once
// sycl::device: one XPU device of this process, known by its index. Every device has
// the same limits; launches that exceed them are refused at submission.

#include <cstdint>

namespace sycl {

class device {
 public:
  // Work-items per work-group and shared local memory per work-group.
  static constexpr std::uint32_t max_work_group_size = 128;
  static constexpr std::uint32_t local_mem_size = 33280;

  device() = default;
  explicit device(unsigned index) : index_(index) {}

  unsigned ext_zentro_index() const { return index_; }
  bool operator==(const device& o) const { return index_ == o.index_; }
  bool operator!=(const device& o) const { return index_ != o.index_; }

 private:
  unsigned index_ = 0;
};

}  // namespace sycl
