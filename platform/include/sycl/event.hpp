#pragma once
// sycl::event: the handle of one submitted command. It completes on its own, whether or
// not anyone waits; errors met while its kernel ran are kept and raised by
// wait_and_throw().

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "code_location.hpp"
#include "kernel_desc.hpp"
#include "nd_range.hpp"

namespace sycl {

namespace info {
enum class event_command_status { submitted = 0, running = 1, complete = 2 };
namespace event {
struct command_execution_status {
  using return_type = event_command_status;
};
}  // namespace event
namespace event_profiling {
struct command_submit {
  using return_type = std::uint64_t;
};
struct command_start {
  using return_type = std::uint64_t;
};
struct command_end {
  using return_type = std::uint64_t;
};
}  // namespace event_profiling
}  // namespace info

namespace detail {
class event_impl;

enum class command_kind { none, kernel, memcpy, memset, host_task };

// command_info describes what a submission recorded, for profilers and tests.
struct command_info {
  command_kind kind = command_kind::none;
  std::string kernel_name;
  nd_range<2> range;
  std::vector<kernel_param_desc_t> params;
  bool vecra = false;
  std::uint32_t slm_bytes = 0;
  std::string file;
  std::string function;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  unsigned device = 0;
  std::uint64_t queue_id = 0;
};
}  // namespace detail

class event {
 public:
  // A default-constructed event stands for no command and is complete.
  event() = default;

  void wait();
  void wait_and_throw();

  template <typename Param>
  typename Param::return_type get_info() const;
  template <typename Param>
  typename Param::return_type get_profiling_info() const;

  bool operator==(const event& o) const { return impl_ == o.impl_; }

  // Runtime-internal: the shared state behind the handle.
  explicit event(std::shared_ptr<detail::event_impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::event_impl>& ext_zentro_impl() const { return impl_; }

 private:
  std::shared_ptr<detail::event_impl> impl_;
};

template <>
info::event_command_status event::get_info<info::event::command_execution_status>() const;
template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_submit>() const;
template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_start>() const;
template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_end>() const;

namespace detail {
// describe() tells what the command behind `e` is; an empty event describes nothing.
command_info describe(const event& e);
}  // namespace detail

}  // namespace sycl
