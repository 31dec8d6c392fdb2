#pragma once
// Helpers for the linear area's tests: element types by name, device buffers registered
// for checked execution, and a probe kernel that runs a test body as a vecra kernel.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sycl/ext/zentro/checked.hpp>
#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace tarsio::testing {

namespace checked = sycl::ext::zentro::checked;

using ElementTypes = ::testing::Types<sycl::half, float, double>;

struct ElementTypeNames {
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, sycl::half>) return "half";
    if constexpr (std::is_same_v<T, float>) return "float";
    return "double";
  }
};

// DeviceBuffer holds `count` elements of T, of which [offset, offset + registered) are
// registered for device 0 as one live allocation: checked launches may touch only those.
template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer(std::size_t count, std::size_t offset, std::size_t registered, T fill = T(0))
      : data_(count, fill), base_(data_.data() + offset), bytes_(registered * sizeof(T)) {
    checked::register_allocation(base_, bytes_, 0);
  }
  // A buffer whose every element is registered.
  explicit DeviceBuffer(std::size_t count, T fill = T(0)) : DeviceBuffer(count, 0, count, fill) {}
  ~DeviceBuffer() { checked::unregister_allocation(base_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  T* data() { return base_; }             // the first registered element
  std::size_t bytes() const { return bytes_; }
  std::vector<T>& all() { return data_; }  // every element, registered or not

 private:
  std::vector<T> data_;
  T* base_;
  std::size_t bytes_;
};

// Probe runs `body` in every work-item of a launch as a vecra kernel with SlmBytes of
// shared local memory.
template <std::uint32_t SlmBytes>
struct Probe : sycl::ext::zentro::vecra::kernel<SlmBytes> {
  std::function<void(const sycl::nd_item<2>&)> body;
  void operator()(sycl::nd_item<2> item) const { body(item); }
};

// runChecked() launches a kernel functor over `range` under checked execution and waits,
// raising the launch's error if it met one.
template <typename Kernel>
void runChecked(const sycl::nd_range<2>& range, const Kernel& kernel) {
  checked::scoped_enable on;
  sycl::queue q;
  q.submit([&](sycl::handler& h) { h.parallel_for(range, kernel); });
  q.wait_and_throw();
}

}  // namespace tarsio::testing
