#pragma once
// What the runtime reads off a kernel functor type at compile time: its name, its
// argument descriptors, whether it is a vecra kernel and how much shared local memory
// a work-group of it declares. A functor states these as static members; any it leaves
// out take the defaults below.

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "../kernel_desc.hpp"

namespace sycl::detail {

std::string demangle(const char* mangled);

template <typename K, typename = void>
struct kernel_name_of {
  static std::string get() { return demangle(typeid(K).name()); }
};
template <typename K>
struct kernel_name_of<K, std::void_t<decltype(K::kernel_name())>> {
  static std::string get() { return K::kernel_name(); }
};

template <typename K, typename = void>
struct kernel_params_of {
  static constexpr const kernel_param_desc_t* data() { return nullptr; }
  static constexpr std::size_t size() { return 0; }
};
template <typename K>
struct kernel_params_of<K, std::void_t<decltype(K::kernel_params)>> {
  static constexpr const kernel_param_desc_t* data() { return K::kernel_params.data(); }
  static constexpr std::size_t size() { return K::kernel_params.size(); }
};

template <typename K, typename = void>
struct kernel_is_vecra : std::false_type {};
template <typename K>
struct kernel_is_vecra<K, std::void_t<decltype(K::is_vecra_kernel)>>
    : std::bool_constant<K::is_vecra_kernel> {};

// A phased kernel (vecra/phased.hpp) also runs a whole work-group as loops over its
// work-items, through run_group().
template <typename K, typename = void>
struct kernel_is_phased : std::false_type {};
template <typename K>
struct kernel_is_phased<K, std::void_t<decltype(K::is_phased_kernel)>>
    : std::bool_constant<K::is_phased_kernel> {};

template <typename K, typename = void>
struct kernel_slm_bytes : std::integral_constant<std::uint32_t, 0> {};
template <typename K>
struct kernel_slm_bytes<K, std::void_t<decltype(K::slm_bytes)>>
    : std::integral_constant<std::uint32_t, K::slm_bytes> {};

}  // namespace sycl::detail
