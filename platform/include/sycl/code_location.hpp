#pragma once
// sycl::detail::code_location: the source position a submission reports as its launch site.

#include <cstdint>

namespace sycl::detail {

class code_location {
 public:
  constexpr code_location(const char* file = nullptr, const char* function = nullptr,
                          std::uint32_t line = 0, std::uint32_t column = 0) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}

  // current() is the position of its caller when used as a default argument.
  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* function = __builtin_FUNCTION(),
                                         std::uint32_t line = __builtin_LINE()) noexcept {
    return code_location(file, function, line, 0);
  }

  constexpr const char* fileName() const noexcept { return file_; }
  constexpr const char* functionName() const noexcept { return function_; }
  constexpr std::uint32_t lineNumber() const noexcept { return line_; }
  constexpr std::uint32_t columnNumber() const noexcept { return column_; }

 private:
  const char* file_;
  const char* function_;
  std::uint32_t line_;
  std::uint32_t column_;
};

}  // namespace sycl::detail
