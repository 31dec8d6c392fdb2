#pragma once
// How a kernel functor describes its arguments to the runtime: one descriptor per field.

#include <cstdint>

namespace sycl::detail {

enum class kernel_param_kind_t : std::int32_t {
  kind_accessor = 0,
  kind_std_layout = 1,
  kind_sampler = 2,
  kind_pointer = 3,
  kind_specialization_constants_buffer = 4,
  kind_stream = 5,
  kind_invalid = 0xf,
};

struct kernel_param_desc_t {
  std::int32_t kind;    // a kernel_param_kind_t
  std::int32_t info;    // size of the argument in bytes
  std::int32_t offset;  // byte offset of the field in the functor

  constexpr bool operator==(const kernel_param_desc_t& o) const {
    return kind == o.kind && info == o.info && offset == o.offset;
  }
};

constexpr kernel_param_desc_t pointer_param(std::int32_t offset) {
  return {static_cast<std::int32_t>(kernel_param_kind_t::kind_pointer), 8, offset};
}
constexpr kernel_param_desc_t std_layout_param(std::int32_t size, std::int32_t offset) {
  return {static_cast<std::int32_t>(kernel_param_kind_t::kind_std_layout), size, offset};
}

}  // namespace sycl::detail
