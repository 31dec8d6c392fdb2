#pragma once
// Memory and synchronisation of the vecra kernel model: block transfers between global
// memory and a vector with one cache hint per cache level, shared-local-memory (SLM)
// block transfers and a one-lane scatter, fences and the work-group barrier.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../../../detail/work_item.hpp"
#include "simd.hpp"

namespace sycl::ext::zentro::vecra {

// The hint a memory message carries for one cache level.
enum class cache_hint : std::uint8_t { none = 0, uncached = 1, cached = 2, write_back = 3 };

namespace detail {
// Every access of a kernel first tests sycl::detail::unchecked_slm(); only where it is
// null (under checks, or on the host) does it look at the current work-item and take the
// form below that checks it or reaches the host's scratch. These forms are out of line
// and cold, so that the common one is the access and one predicted test, with no register
// saved around a call.
[[gnu::noinline, gnu::cold]] inline void check_global_read(const void* addr, std::size_t bytes) {
  auto* w = sycl::detail::current_work_item();
  if (w != nullptr && w->checked != nullptr)
    sycl::detail::check_global_access(w, addr, bytes, sycl::detail::access_kind::read);
}
[[gnu::noinline, gnu::cold]] inline void check_global_write(const void* addr, std::size_t bytes) {
  auto* w = sycl::detail::current_work_item();
  if (w != nullptr && w->checked != nullptr)
    sycl::detail::check_global_access(w, addr, bytes, sycl::detail::access_kind::write);
}

template <cache_hint H>
constexpr bool is_load_hint = H == cache_hint::uncached || H == cache_hint::cached;
template <cache_hint H>
constexpr bool is_store_hint = H == cache_hint::write_back;
constexpr std::size_t kMaxBlockBytes = 256;
}  // namespace detail

// block_load() reads N contiguous lanes from `addr` in one message. The address must be
// a multiple of 4 bytes and the block a whole number of 32-bit words, at most 256 bytes.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline simd<T, N> block_load(const T* addr) {
  static_assert(detail::is_load_hint<L1> && detail::is_load_hint<L3>,
                "a block load is uncached or cached at each level");
  constexpr std::size_t bytes = sizeof(T) * N;
  static_assert(bytes % 4 == 0 && bytes <= detail::kMaxBlockBytes, "a block is 1 to 64 words");
  if (__builtin_expect(sycl::detail::unchecked_slm() == nullptr, 0)) detail::check_global_read(addr, bytes);
  return simd<T, N>(addr, element_aligned);
}

// block_store() writes N contiguous lanes to `addr` in one message; the same limits.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline void block_store(T* addr, const simd<T, N>& v) {
  static_assert(detail::is_store_hint<L1> && detail::is_store_hint<L3>,
                "a block store writes back at each level");
  constexpr std::size_t bytes = sizeof(T) * N;
  static_assert(bytes % 4 == 0 && bytes <= detail::kMaxBlockBytes, "a block is 1 to 64 words");
  if (__builtin_expect(sycl::detail::unchecked_slm() == nullptr, 0)) detail::check_global_write(addr, bytes);
  v.copy_to(addr);
}

namespace detail {
// slm_at() is where `bytes` bytes at byte `offset` of SLM live: in the work-group's
// memory, or, for a kernel functor called on the host (w null), in a scratch of the
// thread that refuses what does not fit in it.
inline std::byte* slm_at(sycl::detail::work_item_state* w, std::uint32_t offset, std::size_t bytes) {
  return w != nullptr ? w->slm + offset : sycl::detail::host_slm(offset, bytes);
}
constexpr std::size_t default_slm_align(std::size_t bytes) { return bytes >= 16 ? 16 : bytes; }

// The checked and host forms of the SLM accesses below.
template <typename T, int N, std::size_t Align>
[[gnu::noinline, gnu::cold]] simd<T, N> slm_block_load_checked(std::uint32_t offset) {
  auto* w = sycl::detail::current_work_item();
  if (w != nullptr)
    sycl::detail::check_slm_access(w, offset, sizeof(T) * N, Align, sycl::detail::access_kind::read);
  return simd<T, N>(reinterpret_cast<const T*>(slm_at(w, offset, sizeof(T) * N)), element_aligned);
}
template <typename T, int N, std::size_t Align>
[[gnu::noinline, gnu::cold]] void slm_block_store_checked(std::uint32_t offset, const simd<T, N>& v) {
  auto* w = sycl::detail::current_work_item();
  if (w != nullptr)
    sycl::detail::check_slm_access(w, offset, sizeof(T) * N, Align, sycl::detail::access_kind::write);
  std::memcpy(slm_at(w, offset, sizeof(T) * N), v.data(), sizeof(T) * N);
}
// Every lane is checked (under checks, or against the host's scratch) before any is
// written, so that a faulty scatter writes nothing.
template <typename T, int N>
[[gnu::noinline, gnu::cold]] void slm_scatter_checked(const simd<std::uint32_t, N>& offsets, const simd<T, N>& values) {
  auto* w = sycl::detail::current_work_item();
  if (w != nullptr)
    for (int i = 0; i < N; ++i)
      sycl::detail::check_slm_access(w, offsets[i], sizeof(T), sizeof(T), sycl::detail::access_kind::write);
  std::byte* where[N];
  for (int i = 0; i < N; ++i) where[i] = slm_at(w, offsets[i], sizeof(T));
  for (int i = 0; i < N; ++i) {
    const T value = values[i];
    std::memcpy(where[i], &value, sizeof(T));
  }
}
}  // namespace detail

// slm_block_load() reads a whole vector at byte `offset` of the work-group's SLM, which
// must be a multiple of Align.
template <typename T, int N, std::size_t Align = detail::default_slm_align(sizeof(T) * N)>
inline simd<T, N> slm_block_load(std::uint32_t offset) {
  std::byte* slm = sycl::detail::unchecked_slm();
  if (__builtin_expect(slm == nullptr, 0)) return detail::slm_block_load_checked<T, N, Align>(offset);
  return simd<T, N>(reinterpret_cast<const T*>(slm + offset), element_aligned);
}

// slm_block_store() writes a whole vector at byte `offset` of SLM, a multiple of Align.
template <typename T, int N, std::size_t Align = detail::default_slm_align(sizeof(T) * N)>
inline void slm_block_store(std::uint32_t offset, const simd<T, N>& v) {
  std::byte* slm = sycl::detail::unchecked_slm();
  if (__builtin_expect(slm == nullptr, 0)) return detail::slm_block_store_checked<T, N, Align>(offset, v);
  std::memcpy(slm + offset, v.data(), sizeof(T) * N);
}

// slm_scatter() writes lane i of `values` (one element of T) at byte offsets[i] of SLM;
// each offset must be a multiple of sizeof(T). Nothing around the written bytes changes.
template <typename T, int N>
inline void slm_scatter(const simd<std::uint32_t, N>& offsets, const simd<T, N>& values) {
  std::byte* slm = sycl::detail::unchecked_slm();
  if (__builtin_expect(slm == nullptr, 0)) return detail::slm_scatter_checked<T, N>(offsets, values);
  for (int i = 0; i < N; ++i) {
    const T value = values[i];
    std::memcpy(slm + offsets[i], &value, sizeof(T));
  }
}

// Fence masks: which memories a fence makes coherent.
namespace fence_mask {
constexpr std::uint8_t global_coherent_fence = 0x01;
constexpr std::uint8_t l2_flush_instructions = 0x02;
constexpr std::uint8_t l2_flush_texture_data = 0x04;
constexpr std::uint8_t l2_flush_constant_data = 0x08;
constexpr std::uint8_t l2_flush_rw_data = 0x10;
constexpr std::uint8_t local_barrier = 0x20;
constexpr std::uint8_t l1_flush_ro_data = 0x40;
}  // namespace fence_mask

// fence<Mask>() orders this work-item's earlier accesses to the masked memories before
// its later ones. A work-group runs on one thread, so no hardware fence is needed.
template <std::uint8_t Mask>
inline void fence() {
  static_assert(Mask != 0, "a fence covers at least one memory");
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// barrier() returns once every work-item of the work-group has arrived. Outside a launch
// it raises errc::feature_not_supported.
inline void barrier() {
  auto* w = sycl::detail::current_work_item();
  if (w == nullptr) sycl::detail::host_barrier();
  sycl::detail::barrier_wait(w);
}

// kernel<SlmBytes> is the attribute of a vecra kernel: a kernel functor derives from it
// to be run as a vecra kernel with SlmBytes bytes of SLM per work-group.
template <std::uint32_t SlmBytes = 0>
struct kernel {
  static constexpr bool is_vecra_kernel = true;
  static constexpr std::uint32_t slm_bytes = SlmBytes;
};

}  // namespace sycl::ext::zentro::vecra
