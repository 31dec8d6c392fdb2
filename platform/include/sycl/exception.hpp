#pragma once
// sycl::exception and sycl::errc: how the runtime reports every fault, synchronous
// (at submission) or asynchronous (while a kernel runs, raised where the host waits).

#include <exception>
#include <string>
#include <system_error>

namespace sycl {

enum class errc : int {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

const std::error_category& sycl_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

class exception : public std::exception {
 public:
  exception(std::error_code ec, const std::string& message);
  exception(errc e, const std::string& message) : exception(make_error_code(e), message) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }

 private:
  std::error_code code_;
  std::string message_;
};

}  // namespace sycl

namespace std {
template <>
struct is_error_code_enum<sycl::errc> : true_type {};
}  // namespace std
