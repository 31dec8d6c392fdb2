#pragma once
// Device routines shared by the module's vecra kernels: block transfers between global
// memory and a work-item's vectors with one cache hint per cache level, transfers to and
// from the work-group's shared local memory, the work-group barrier, and two reductions
// of a vector's lanes. Every routine is inline and runs inside one work-item; sizes,
// element types and hints are compile-time parameters.
//
// The kernels are generic over their element type T (sycl::half, float, double). A
// global block is one message of at most 256 bytes; where a kernel moves a longer run of
// elements of a wide type it uses the *Span forms, which issue consecutive 256-byte
// blocks. Arithmetic rounds every add to T.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/zentro/vecra.hpp>

namespace tarsio {

namespace vx = sycl::ext::zentro::vecra;
using vx::cache_hint;
using vx::simd;

constexpr std::size_t kBlockBytes = 256;

// loadGlobalBlock() reads N contiguous elements at `addr` (a multiple of 4 bytes) in one
// block message, lane i from addr + i * sizeof(T).
template <typename T, int N, cache_hint L1, cache_hint L3>
inline simd<T, N> loadGlobalBlock(const T* addr) {
  static_assert(N * sizeof(T) <= kBlockBytes, "one message moves at most 256 bytes");
  return vx::block_load<T, N, L1, L3>(addr);
}

// storeGlobalBlock() writes the N lanes of `v` to `addr` (a multiple of 4 bytes) in one
// block message; no byte outside the block is touched.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline void storeGlobalBlock(T* addr, const simd<T, N>& v) {
  static_assert(N * sizeof(T) <= kBlockBytes, "one message moves at most 256 bytes");
  vx::block_store<T, N, L1, L3>(addr, v);
}

// loadGlobalSpan() reads N contiguous elements as consecutive blocks of 256 bytes (one
// block when the span is shorter).
template <typename T, int N, cache_hint L1, cache_hint L3>
inline simd<T, N> loadGlobalSpan(const T* addr) {
  constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
  if constexpr (N <= kPer) {
    return loadGlobalBlock<T, N, L1, L3>(addr);
  } else {
    static_assert(N % kPer == 0, "a span is a whole number of 256-byte blocks");
    simd<T, N> v;
    for (int i = 0; i < N / kPer; ++i) v.template select<kPer>(i * kPer) = loadGlobalBlock<T, kPer, L1, L3>(addr + i * kPer);
    return v;
  }
}

// storeGlobalSpan() writes N contiguous elements as consecutive blocks of 256 bytes.
template <typename T, int N, cache_hint L1, cache_hint L3>
inline void storeGlobalSpan(T* addr, simd<T, N> v) {
  constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
  if constexpr (N <= kPer) {
    storeGlobalBlock<T, N, L1, L3>(addr, v);
  } else {
    static_assert(N % kPer == 0, "a span is a whole number of 256-byte blocks");
    for (int i = 0; i < N / kPer; ++i)
      storeGlobalBlock<T, kPer, L1, L3>(addr + i * kPer, simd<T, kPer>(v.template select<kPer>(i * kPer)));
  }
}

// prefetchSpan<Locality>() asks for `bytes` bytes at `addr` (a multiple of 64) to be
// brought towards the core, with __builtin_prefetch's locality (0: use once, 3: keep in
// every cache level). A work-group's work-items run one after another on one core, so a
// work-item that requests what a later one (or its own next step) loads lets that load
// overlap its own work. A request reads nothing a kernel sees and cannot fault.
template <int Locality = 0>
inline void prefetchSpan(const unsigned char* addr, std::uint32_t bytes) {
  for (std::uint32_t b = 0; b < bytes; b += 64) __builtin_prefetch(addr + b, 0, Locality);
}

// loadLocalBlock() reads a whole vector at byte `offset` of shared local memory; the
// offset is a multiple of the block's size (of 256 for longer vectors, which are read
// as consecutive 256-byte blocks).
template <typename T, int N>
inline simd<T, N> loadLocalBlock(std::uint32_t offset) {
  constexpr std::size_t bytes = N * sizeof(T);
  if constexpr (bytes <= kBlockBytes) {
    return vx::slm_block_load<T, N, bytes>(offset);
  } else {
    constexpr int kPer = static_cast<int>(kBlockBytes / sizeof(T));
    simd<T, N> v;
    for (int i = 0; i < N / kPer; ++i)
      v.template select<kPer>(i * kPer) =
          vx::slm_block_load<T, kPer, kBlockBytes>(offset + static_cast<std::uint32_t>(i * kBlockBytes));
    return v;
  }
}

// storeLocalBlock() writes a whole vector at byte `offset` of shared local memory, a
// multiple of the block's size.
template <typename T, int N>
inline void storeLocalBlock(std::uint32_t offset, const simd<T, N>& v) {
  constexpr std::size_t bytes = N * sizeof(T);
  static_assert(bytes <= kBlockBytes, "a shared-local-memory block is at most 256 bytes");
  vx::slm_block_store<T, N, bytes>(offset, v);
}

// storeLocalWord() writes exactly sizeof(W) bytes at byte `offset` (a multiple of
// sizeof(W)) by a one-lane scatter: one 4-byte word (a float, or two halves side by
// side), or the wider word of two floats or two doubles. Nothing around it changes.
template <typename W>
inline void storeLocalWord(std::uint32_t offset, W word) {
  static_assert(sizeof(W) == 4 || sizeof(W) == 8 || sizeof(W) == 16, "a word is 4, 8 or 16 bytes");
  vx::slm_scatter<W, 1>(simd<std::uint32_t, 1>(offset), simd<W, 1>(word));
}

// Wide<T> is the type in which a kernel keeps values of T between the operations of a
// chain: float for half, T itself otherwise. Every operation on wide operands followed
// by roundedTo<T>() gives exactly the bits of the same operation in T, since T's own
// arithmetic widens its operands to float, operates and rounds once back to T. Kept
// wide, a value is converted once where it is made instead of once per use: a weight
// vector used by four rows, an input row, a running partial sum.
template <typename T>
using Wide = std::conditional_t<std::is_same_v<T, sycl::half>, float, T>;

// widen() is v in its wide type, exactly.
template <typename T, int N>
inline simd<Wide<T>, N> widen(const simd<T, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>)
    return v;
  else
    return vx::convert<Wide<T>>(v);
}

// roundedTo<T>() rounds each lane of a wide vector to T and keeps it wide.
template <typename T, int N>
inline simd<Wide<T>, N> roundedTo(const simd<Wide<T>, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>)
    return v;
  else
    return vx::convert<Wide<T>>(vx::convert<T>(v));
}

// narrowTo<T>() is a wide vector that holds values of T (rounded) as a vector of T.
template <typename T, int N>
inline simd<T, N> narrowTo(const simd<Wide<T>, N>& v) {
  if constexpr (std::is_same_v<Wide<T>, T>)
    return v;
  else
    return vx::convert<T>(v);
}

// groupBarrier() fences global and shared local memory (mask 0x21), then waits at the
// work-group barrier.
inline void groupBarrier() {
  vx::fence<vx::fence_mask::global_coherent_fence | vx::fence_mask::local_barrier>();
  vx::barrier();
}

// horizontalSum() halves a vector of N lanes step by step, lane i + lane (i + n/2) in T,
// down to M lanes: lanes i and i + n/2 always meet, never neighbours. For M = 1 the
// result is the single value.
template <int M, typename V>
inline auto horizontalSum(const V& in) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert((N & (N - 1)) == 0 && (M & (M - 1)) == 0 && M < N, "powers of two, M < N");
  const simd<T, M> r = vx::halving_sum<M>(simd<T, N>(in));
  if constexpr (M == 1) {
    return r[0];
  } else {
    return r;
  }
}

// foldChunks() adds the N / W chunks of W lanes of `v` from left to right: chunk 0,
// then + chunk 1, + chunk 2, ..., each add rounded to T. A strict fold, not a tree.
template <int W, typename V>
inline simd<typename V::element_type, W> foldChunks(const V& in) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert(N % W == 0, "W divides N");
  simd<T, N> v(in);
  simd<T, W> r(v.template select<W>(0));
  for (int k = 1; k < N / W; ++k) r += simd<T, W>(v.template select<W>(k * W));
  return r;
}

// foldChunks() with an accumulator: acc, then + chunk 0, + chunk 1, ... in this order.
template <int W, typename V>
inline simd<typename V::element_type, W> foldChunks(const V& in, simd<typename V::element_type, W> acc) {
  using T = typename V::element_type;
  constexpr int N = V::length;
  static_assert(N % W == 0, "W divides N");
  simd<T, N> v(in);
  for (int k = 0; k < N / W; ++k) acc += simd<T, W>(v.template select<W>(k * W));
  return acc;
}

}  // namespace tarsio
