/*
 * Gives each errc value a short name through a single error category called "sycl", and builds
 * error codes and exceptions in it. make_error_code pairs an errc with that category, so the
 * resulting codes print through message().
 */
#include <sycl/exception.hpp>

namespace sycl {

namespace {
class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime";
      case errc::kernel: return "kernel";
      case errc::accessor: return "accessor";
      case errc::nd_range: return "nd_range";
      case errc::event: return "event";
      case errc::kernel_argument: return "kernel_argument";
      case errc::build: return "build";
      case errc::invalid: return "invalid";
      case errc::memory_allocation: return "memory_allocation";
      case errc::platform: return "platform";
      case errc::profiling: return "profiling";
      case errc::feature_not_supported: return "feature_not_supported";
      case errc::kernel_not_supported: return "kernel_not_supported";
      case errc::backend_mismatch: return "backend_mismatch";
    }
    // An int that matches no enumerator falls through the switch and is named "unknown".
    return "unknown";
  }
};
}  // namespace

const std::error_category& sycl_category() noexcept {
  // Built on the first call; error_code compares categories by address, so every code must share
  // this one instance.
  static const category instance;
  return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), sycl_category()}; }

exception::exception(std::error_code ec, const std::string& message) : code_(ec), message_(message) {}

}  // namespace sycl
