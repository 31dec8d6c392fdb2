// The device image of the matrix-vector kernels: both kernels, instantiated for half,
// float and double. Offsets are 32-bit byte offsets, as the kernels compute them on the
// device; the widening onto a 64-bit address is written out where it happens.

#include "linear/gemv_kernels.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "common/vector_routines.hpp"

namespace tarsio {

namespace {

constexpr cache_hint kUncached = cache_hint::uncached;
constexpr cache_hint kCached = cache_hint::cached;
constexpr cache_hint kWriteBack = cache_hint::write_back;

template <typename T>
const T* at(const unsigned char* base, std::uint32_t byteOffset) {
  return reinterpret_cast<const T*>(base + static_cast<std::uint64_t>(byteOffset));
}

// Lanes holds N elements of T that a work-item keeps, such as its weight slice or its
// widened input block: plain storage that nothing zeroes.
template <typename T, std::uint32_t N>
struct alignas(64) Lanes {
  static constexpr std::uint32_t kBlockLanes = kBlockBytes / sizeof(T);
  T lane[N];

  T operator[](std::uint32_t l) const { return lane[l]; }
};

// How a work-item uses its weight slice in one block of rows: loaded and used once,
// loaded and kept for later blocks, or read back from where it was kept.
enum class SliceUse { once, keep, kept };

// SliceBlocks gives a work-item's weight slice one 256-byte block at a time: loaded from
// address(b) by one block load (and copied into `keep` with SliceUse::keep), or read
// back from `keep` (SliceUse::kept). A slice used once is multiplied as it arrives,
// never copied.
template <SliceUse Use, typename T, std::uint32_t N, cache_hint L1, cache_hint L3, typename Address>
struct SliceBlocks {
  static constexpr std::uint32_t kBlockLanes = Lanes<T, N>::kBlockLanes;
  Address address;
  Lanes<T, N>* keep;

  [[gnu::always_inline]] simd<T, kBlockLanes> operator()(std::uint32_t b) const {
    if constexpr (Use == SliceUse::kept) {
      return simd<T, kBlockLanes>(keep->lane + b * kBlockLanes, vx::element_aligned);
    } else {
      const simd<T, kBlockLanes> v = loadGlobalBlock<T, kBlockLanes, L1, L3>(address(b));
      if constexpr (Use == SliceUse::keep) v.copy_to(keep->lane + b * kBlockLanes);
      return v;
    }
  }
};

// withSlice() calls fn(slice) with the SliceBlocks of the use that `once` and `blk`
// (the block of rows) call for: used once, or kept in `keep` at block 0 and read back
// from it after.
template <cache_hint L1, cache_hint L3, typename T, std::uint32_t N, typename Address, typename Fn>
[[gnu::always_inline]] inline void withSlice(bool once, std::uint32_t blk, Address address, Lanes<T, N>& keep,
                                             Fn&& fn) {
  if (once)
    fn(SliceBlocks<SliceUse::once, T, N, L1, L3, Address>{address, &keep});
  else if (blk == 0)
    fn(SliceBlocks<SliceUse::keep, T, N, L1, L3, Address>{address, &keep});
  else
    fn(SliceBlocks<SliceUse::kept, T, N, L1, L3, Address>{address, &keep});
}

// TwoLanes is one shared-local-memory word of the K = 11008 kernel: the sums of two rows
// side by side, the lower row at the lower address (4 bytes in half).
template <typename T>
struct alignas(2 * sizeof(T)) TwoLanes {
  T lo;
  T hi;
};

// withRowsBelowM() calls fn(std::integral_constant<std::uint32_t, R>{}) with R the number
// of rows of a block of four, starting at row `first`, that lie below M (none: no call).
// The kernels' arithmetic is compiled for each R, with every region offset a constant.
template <typename Fn>
void withRowsBelowM(std::uint32_t first, std::uint32_t m, Fn&& fn) {
  if (first >= m) return;
  switch (m - first) {
    case 1:
      return fn(std::integral_constant<std::uint32_t, 1>{});
    case 2:
      return fn(std::integral_constant<std::uint32_t, 2>{});
    case 3:
      return fn(std::integral_constant<std::uint32_t, 3>{});
    default:
      return fn(std::integral_constant<std::uint32_t, 4>{});
  }
}

template <typename T>
std::string typeName();
template <>
std::string typeName<sycl::half>() {
  return "half";
}
template <>
std::string typeName<float>() {
  return "float";
}
template <>
std::string typeName<double>() {
  return "double";
}

}  // namespace

// How far ahead of its loads a kernel requests the weight stream, and into which cache
// levels (__builtin_prefetch's locality: 3, every level). Streaming from memory on every
// core at once, a core needs several kilobytes in flight to cover memory's latency; the
// hardware prefetchers ramp up too slowly within a work-group's stream, and do not follow
// the K = 11008 kernel's strided chunks at all.
constexpr std::uint32_t kPrefetchAheadBytes = 8192;
constexpr int kPrefetchLocality = 3;

// ---------------------------------------------------------------------------------------
// K = 4096: work-group of 64 work-items, 16 output features, up to 128 rows in blocks of 4.

namespace dim4096 {
constexpr std::uint32_t kK = 4096;
constexpr std::uint32_t kFeatures = 16;        // output features of one work-group
constexpr std::uint32_t kColumns = 64;         // reduction columns of one work-item
constexpr std::uint32_t kSliceLanes = kColumns * kFeatures;
template <typename T>
using Slice = Lanes<T, kSliceLanes>;  // a work-item's weight slice
constexpr std::uint32_t kItems = 64;            // work-items of one work-group
constexpr std::uint32_t kRowsPerGroup = 128;
constexpr std::uint32_t kBlockRows = 4;
constexpr std::uint32_t kFullBlocks = kRowsPerGroup / kBlockRows;
constexpr std::uint32_t kReducers = kBlockRows;  // work-items 0..3 finish one row each
}  // namespace dim4096

// Each row's products are summed as kPartials interleaved partial sums (terms j, j + 4,
// j + 8, ... in ascending order), which meet in a halving tree at the end: four
// independent chains of adds per row instead of one long dependent chain, whatever the
// number of rows, so a row's result does not depend on M.
constexpr std::uint32_t kPartials = 4;

// Partials holds a row's kPartials partial sums of 16 lanes each, as separate vectors so
// that, with the loops over them unrolled, each one stays in a register.
template <typename T>
using Partials = std::array<simd<T, 16>, kPartials>;

// sumPartials() adds a row's partial sums by halving, partial q + partial q + P / 2
// first: the order of a halving sum over their lanes side by side.
template <typename T, std::size_t P>
simd<T, 16> sumPartials(const std::array<simd<T, 16>, P>& p) {
  if constexpr (P == 1) {
    return p[0];
  } else {
    std::array<simd<T, 16>, P / 2> half;
    for (std::size_t q = 0; q < P / 2; ++q) half[q] = p[q] + p[q + P / 2];
    return sumPartials(half);
  }
}

// multiplyAdd4096<C, R>() computes the 16 partial sums of rows 0 .. R - 1 of the block X
// (64 columns per row, in C's scale) against the weight slice W (a SliceBlocks) into acc
// (row r at lanes 16 r ..): only rows below M are computed, since the others are never
// stored. The products and sums are chains of C (a MulAddChain), the partial sums wide
// between their steps. Each weight vector is widened once for all R rows. It returns
// whether the chains settled; when they did not, acc is not written and the block is to
// be redone by the conversion form. Flattened, like blockRowSums11008(): every routine it
// calls is inlined (a call would spill every accumulator), and its loop is the kernel's.
template <typename C, std::uint32_t R, typename T, typename Slice>
[[gnu::flatten]] static bool multiplyAdd4096(const Slice& W,
                                             const Lanes<Wide<T>, dim4096::kBlockRows * dim4096::kColumns>& X,
                                             simd<T, dim4096::kBlockRows * dim4096::kFeatures>& acc) {
  using namespace dim4096;
  constexpr std::uint32_t kBlockLanes = Slice::kBlockLanes;
  constexpr std::uint32_t kStepsPerBlock = kBlockLanes / kFeatures;  // column j of step j
  std::array<std::array<simd<Wide<T>, 16>, kPartials>, R> part;
#pragma GCC unroll 2
  for (std::uint32_t b = 0; b < kSliceLanes / kBlockLanes; ++b) {
    const simd<T, kBlockLanes> block = W(b);
#pragma GCC unroll 8
    for (std::uint32_t u = 0; u < kStepsPerBlock; ++u) {
      const std::uint32_t j = kStepsPerBlock * b + u;
      const simd<Wide<T>, kFeatures> w = widen(simd<T, kFeatures>(block.template select<kFeatures>(kFeatures * u)));
#pragma GCC unroll 4
      for (std::uint32_t r = 0; r < R; ++r)
        part[r][j % kPartials] = C::step(part[r][j % kPartials], w, simd<Wide<T>, kFeatures>(X[kColumns * r + j]));
    }
  }
  bool settled = true;
  for (std::uint32_t r = 0; r < R; ++r) settled &= C::settled(part[r]);
  if (!settled) return false;
  for (std::uint32_t r = 0; r < R; ++r) {
    Partials<T> p;
    for (std::uint32_t q = 0; q < kPartials; ++q) p[q] = C::result(part[r][q]);
    acc.template select<kFeatures>(kFeatures * r) = sumPartials(p);
  }
  return true;
}

// reduceSection4096() sums the 64 work-items' 16 partial sums of one row, as two halves of
// 32 work-items each: even and odd work-items folded apart, then added, then the halves.
template <typename T>
static simd<T, 16> reduceSection4096(std::uint32_t sectionOffset) {
  constexpr std::uint32_t kHalfBytes = 32 * 16 * sizeof(T);
  const simd<T, 16> S0 = horizontalSum<16>(foldChunks<32>(loadLocalBlock<T, 512>(sectionOffset)));
  const simd<T, 16> S1 = horizontalSum<16>(foldChunks<32>(loadLocalBlock<T, 512>(sectionOffset + kHalfBytes)));
  return S0 + S1;
}

// A work-item keeps its weight slice across the barriers when the group has several
// blocks of rows; with one block it loads the slice where it multiplies.
template <typename T>
struct GemvItemState<T, 4096> {
  dim4096::Slice<T> W;
};

// The work-group program of gemmCommonDim4096Fp16V0<T>. Work-item t owns reduction
// columns 64 t .. 64 t + 63. Per block of four rows: every work-item multiplies its input
// columns by its weight slice and stores a row's 16 partial sums per section of SLM;
// after a barrier, work-item r < 4 reduces section r into row r of the block.
template <typename T, typename Group>
void gemm4096Phases(Group& g, const unsigned char* weight, const unsigned char* input, unsigned char* output,
                    std::uint32_t m) {
  using namespace dim4096;
  constexpr std::uint32_t kElem = sizeof(T);
  constexpr std::uint32_t kRowBytes = kK * kElem;
  constexpr std::uint32_t kSectionBytes = kSliceLanes * kElem;  // one row's partial sums of the group
  constexpr std::uint32_t kSliceBytes = kSliceLanes * kElem;
  constexpr std::uint32_t kSlicesAhead = std::max<std::uint32_t>(1, kPrefetchAheadBytes / kSliceBytes);

  // The group's geometry.
  const auto g0 = static_cast<std::uint32_t>(g.get_group(0));
  const auto g1 = static_cast<std::uint32_t>(g.get_group(1));
  const auto G0 = static_cast<std::uint32_t>(g.get_group_range(0));
  const std::uint32_t row0 = kRowsPerGroup * g1;
  const std::uint32_t P = kFeatures * G0;
  const bool lastGroup = g.get_group(1) == g.get_group_range(1) - 1;
  const std::uint32_t B = lastGroup ? (m - row0 + 3) >> 2 : kFullBlocks;
  const bool keepSlice = B > 1;

  // Weight slice of work-item t: lane 16 j + l is feature 16 g0 + l at column 64 t + j.
  auto sliceOffset = [&](std::uint32_t t) { return (kK * kFeatures * g0 + kSliceLanes * t) * kElem; };

  for (std::uint32_t blk = 0; blk < B; ++blk) {
    const std::uint32_t first = row0 + kBlockRows * blk;  // the block's first row
    g.each([&](GemvItemState<T, 4096>& s, const sycl::nd_item<2>& item) {
      const auto t = static_cast<std::uint32_t>(item.get_local_linear_id());
      const std::uint32_t w = sliceOffset(t);
      // The group's slices lie end to end, 2 KB each in half: every work-item requests the
      // slice kSlicesAhead on (the first one, all those before it too), so that enough of
      // the stream is in flight to cover memory's latency.
      if (blk == 0) {
        for (std::uint32_t d = t == 0 ? 1 : kSlicesAhead; d <= kSlicesAhead && t + d < kItems; ++d)
          prefetchSpan<kPrefetchLocality>(weight + (w + d * kSliceBytes), kSliceBytes);
      }
      auto address = [&](std::uint32_t b) { return at<T>(weight, w + b * static_cast<std::uint32_t>(kBlockBytes)); };

      // Multiply-add: accumulator r gathers this work-item's 64 columns of row first + r,
      // in the fast form and, when that does not settle, again in the conversion form.
      // The input block is widened (into the form's scale) once: row r at lanes
      // 64 r .. 64 r + 63; rows at or above M are not read.
      simd<T, kBlockRows * kFeatures> acc;
      auto multiplyAdd = [&](auto chain) {
        using C = decltype(chain);
        Lanes<Wide<T>, kBlockRows * kColumns> X;
        for (std::uint32_t r = 0; r < kBlockRows; ++r) {
          if (first + r < m) {
            const std::uint32_t x = kRowBytes * (first + r) + kColumns * kElem * t;
            C::scaled(loadGlobalSpan<T, kColumns, kCached, kCached>(at<T>(input, x))).copy_to(X.lane + kColumns * r);
          }
        }
        bool settled = true;
        withSlice<kUncached, kUncached>(!keepSlice, blk, address, s.W, [&](const auto& W) {
          withRowsBelowM(first, m, [&](auto R) { settled = multiplyAdd4096<C, R()>(W, X, acc); });
        });
        return settled;
      };
      if (!multiplyAdd(MulAddChain<T>{})) {
        if constexpr (MulAddChain<T>::kScaled) multiplyAdd(MulAddChain<T, MulAddForm::conversion>{});
      }
      for (std::uint32_t r = 0; r < kBlockRows; ++r)
        storeLocalBlock<T, kFeatures>(r * kSectionBytes + t * kFeatures * kElem,
                                      acc.template select<kFeatures>(kFeatures * r));
    });
    g.barrier();

    g.each([&](GemvItemState<T, 4096>&, const sycl::nd_item<2>& item) {
      const auto t = static_cast<std::uint32_t>(item.get_local_linear_id());
      if (t < kReducers && first + t < m) {
        const std::uint32_t o = kFeatures * g0 + row0 * P + t * P + blk * (kBlockRows * P);
        const simd<T, kFeatures> out = reduceSection4096<T>(t * kSectionBytes);
        storeGlobalBlock<T, kFeatures, kWriteBack, kWriteBack>(
            reinterpret_cast<T*>(output + static_cast<std::uint64_t>(o) * kElem), out);
      }
    });
    g.barrier();
  }
}

// ---------------------------------------------------------------------------------------
// K = 11008: work-group of 11 x 4 work-items, 4 output features, rows in blocks of 4.

namespace dim11008 {
constexpr std::uint32_t kK = 11008;
constexpr std::uint32_t kSlots = 11;          // K slots: local id 0
constexpr std::uint32_t kFeatures = 4;        // features of one work-group: local id 1
constexpr std::uint32_t kChunkLanes = 128;    // K is cut into 86 chunks
constexpr std::uint32_t kMaxOwned = 8;        // chunks s + 11 i, i < 8 ...
constexpr std::uint32_t kSlotsWithEighth = 9;  // ... the eighth only for s < 9
constexpr std::uint32_t kBlockRows = 4;
constexpr std::uint32_t kSlotLanes = kBlockRows;                  // one slot: a sum per row
constexpr std::uint32_t kSectionLanes = (kSlots + 1) * kSlotLanes;  // eleven slots and the zero slot
template <typename T>
using Slice = Lanes<T, kMaxOwned * kChunkLanes>;  // part i: chunk s + 11 i
}  // namespace dim11008

// loadChunkRows11008<R>() block-loads one 128-element chunk of each of R input rows, the
// first at `rows`; element r is row r's chunk. Built in place: nothing is zeroed first.
template <std::uint32_t R, typename T, std::uint32_t... r>
static std::array<simd<T, dim11008::kChunkLanes>, R> loadChunkRows11008(const unsigned char* rows,
                                                                         std::integer_sequence<std::uint32_t, r...>) {
  using namespace dim11008;
  return {loadGlobalSpan<T, kChunkLanes, kCached, kCached>(at<T>(rows, kK * sizeof(T) * r))...};
}

// blockRowSums11008<C, R>() is one block of rows for a work-item whose first R rows lie
// below M: for each owned chunk i (i = 0..6, and 7 when `eighth`), it loads that chunk of
// each of the R input rows, then adds the products with the weight slice W (a
// SliceBlocks, part i: chunk i) to the rows' partial sums, chains of C (a MulAddChain);
// it writes each row's sum to `sums` (lanes from R on stay +0) and returns true, or
// returns false, writing nothing, when the chains did not settle. `blockOffset` is the
// byte offset of the work-item's first chunk in the block's first input row. Weight
// vectors are widened (and scaled) once for all R rows, and partial sums stay wide
// between their steps.
template <typename C, std::uint32_t R, typename T, typename Slice>
[[gnu::flatten]] static bool blockRowSums11008(const Slice& W, bool eighth, const unsigned char* input,
                                               std::uint32_t blockOffset, simd<T, dim11008::kBlockRows>& sums) {
  using namespace dim11008;
  constexpr std::uint32_t kChunkBytes = kChunkLanes * sizeof(T);
  constexpr std::uint32_t kBlockLanes = Slice::kBlockLanes;
  constexpr std::uint32_t kBlocksPerChunk = kChunkLanes / kBlockLanes;
  constexpr std::uint32_t kStepsPerBlock = kBlockLanes / 16;
  std::array<std::array<simd<Wide<T>, 16>, kPartials>, R> part;
  auto chunk = [&](std::uint32_t i) {
    const unsigned char* rows = input + static_cast<std::uint64_t>(blockOffset + kSlots * kChunkBytes * i);
    const auto X = loadChunkRows11008<R, T>(rows, std::make_integer_sequence<std::uint32_t, R>{});
#pragma GCC unroll 4
    for (std::uint32_t p = 0; p < kBlocksPerChunk; ++p) {
      const simd<T, kBlockLanes> block = W(kBlocksPerChunk * i + p);
#pragma GCC unroll 8
      for (std::uint32_t u = 0; u < kStepsPerBlock; ++u) {
        const std::uint32_t k = kStepsPerBlock * p + u;  // lanes 16 k .. 16 k + 15 of the chunk
        const simd<Wide<T>, 16> w = C::scaled(simd<T, 16>(block.template select<16>(16 * u)));
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < R; ++r)
          part[r][k % kPartials] =
              C::step(part[r][k % kPartials], w, widen(simd<T, 16>(X[r].template select<16>(16 * k))));
      }
    }
  };
  for (std::uint32_t i = 0; i + 1 < kMaxOwned; ++i) chunk(i);
  if (eighth) chunk(kMaxOwned - 1);
  bool settled = true;
  for (std::uint32_t r = 0; r < R; ++r) settled &= C::settled(part[r]);
  if (!settled) return false;
  for (std::uint32_t r = 0; r < R; ++r) {
    Partials<T> p;
    for (std::uint32_t q = 0; q < kPartials; ++q) p[q] = C::result(part[r][q]);
    sums[r] = horizontalSum<1>(sumPartials(p));
  }
  return true;
}

// As for K = 4096: the weight slice crosses the barriers only when there are several blocks.
template <typename T>
struct GemvItemState<T, 11008> {
  dim11008::Slice<T> W;
};

// The work-group program of gemmCommonDim11008Fp16NoReshape<T>. Work-item (s, f) owns
// chunks s, s + 11, ... of feature 4 g + f. Per block of four rows: every work-item stores
// its four row sums in its slot of feature f's section of SLM; after a barrier, the
// leader (0, 0) folds the sections into the block's 4 x 4 results.
template <typename T, typename Group>
void gemm11008Phases(Group& g, const unsigned char* weight, const unsigned char* input, unsigned char* output,
                     std::uint32_t m) {
  using namespace dim11008;
  constexpr std::uint32_t kElem = sizeof(T);
  constexpr std::uint32_t kRowBytes = kK * kElem;
  constexpr std::uint32_t kChunkBytes = kChunkLanes * kElem;
  constexpr std::uint32_t kWordBytes = 2 * kElem;
  constexpr std::uint32_t kSlotBytes = kSlotLanes * kElem;
  constexpr std::uint32_t kSectionBytes = kSectionLanes * kElem;
  constexpr std::uint32_t kBlocksPerChunk = kChunkBytes / kBlockBytes;

  // The group's geometry.
  const auto grp = static_cast<std::uint32_t>(g.get_group(0));
  const auto G = static_cast<std::uint32_t>(g.get_group_range(0));
  const std::uint32_t Npad = kFeatures * G;
  const auto nblocks = static_cast<std::uint32_t>(static_cast<std::int32_t>(m + 3) >> 2);
  const bool keepSlice = nblocks > 1;

  // Weight slice of work-item (slot, feature): part i is chunk slot + 11 i of weight row
  // 4 g + feature.
  auto sliceOffset = [&](std::uint32_t slot, std::uint32_t feature, std::uint32_t i) {
    return kRowBytes * (kFeatures * grp + feature) + kChunkBytes * slot + kSlots * kChunkBytes * i;
  };
  auto chunksOf = [](std::uint32_t slot) { return slot < kSlotsWithEighth ? kMaxOwned : kMaxOwned - 1; };
  auto sliceAddress = [&](std::uint32_t s, std::uint32_t f) {
    return [=, &sliceOffset](std::uint32_t b) {
      return at<T>(weight, sliceOffset(s, f, b / kBlocksPerChunk) + (b % kBlocksPerChunk) * kBlockBytes);
    };
  };
  // Work-items run in the order (0, 0), (0, 1), .. (0, 3), (1, 0), .., item i = 4 s + f.
  // Their chunks lie 11 chunks apart in four rows, a pattern no hardware prefetcher
  // follows: item i requests all the chunks of item i + kItemsAhead at once, so that their
  // misses overlap (item 0 those of items 0 .. kItemsAhead).
  constexpr std::uint32_t kItems = kSlots * kFeatures;
  constexpr std::uint32_t kItemsAhead = std::max<std::uint32_t>(1, kPrefetchAheadBytes / (kMaxOwned * kChunkBytes));
  auto prefetchAhead = [&](std::uint32_t s, std::uint32_t f) {
    const std::uint32_t i = kFeatures * s + f;
    for (std::uint32_t next = i == 0 ? 0 : i + kItemsAhead; next <= i + kItemsAhead && next < kItems; ++next) {
      for (std::uint32_t c = 0; c < chunksOf(next / kFeatures); ++c)
        prefetchSpan<kPrefetchLocality>(weight + sliceOffset(next / kFeatures, next % kFeatures, c), kChunkBytes);
    }
  };

  if (nblocks == 0) {  // M = 0: the slice is read all the same, and nothing else
    g.each([&](GemvItemState<T, 11008>&, const sycl::nd_item<2>& item) {
      const auto s = static_cast<std::uint32_t>(item.get_local_id(0));
      const auto f = static_cast<std::uint32_t>(item.get_local_id(1));
      const auto address = sliceAddress(s, f);
      for (std::uint32_t b = 0; b < chunksOf(s) * kBlocksPerChunk; ++b)
        loadGlobalBlock<T, kBlockBytes / kElem, kCached, kUncached>(address(b));
      prefetchAhead(s, f);
    });
    return;
  }
  for (std::uint32_t blk = 0; blk < nblocks; ++blk) {
    const std::uint32_t first = kBlockRows * blk;  // the block's first row
    // Row sums of each work-item's chunks, written to its slot as two words; slot 11
    // holds zeros. Rows at or above M carry +0.
    g.each([&](GemvItemState<T, 11008>& st, const sycl::nd_item<2>& item) {
      const auto s = static_cast<std::uint32_t>(item.get_local_id(0));
      const auto f = static_cast<std::uint32_t>(item.get_local_id(1));
      if (blk == 0) prefetchAhead(s, f);

      const std::uint32_t blockOffset = kBlockRows * kRowBytes * blk + kChunkBytes * s;
      const bool eighth = s < kSlotsWithEighth;
      simd<T, kBlockRows> sums;
      auto rowSums = [&](auto chain) {
        bool settled = true;
        withSlice<kCached, kUncached>(!keepSlice, blk, sliceAddress(s, f), st.W, [&](const auto& W) {
          withRowsBelowM(first, m, [&](auto R) {
            settled = blockRowSums11008<decltype(chain), R()>(W, eighth, input, blockOffset, sums);
          });
        });
        return settled;
      };
      if (!rowSums(MulAddChain<T>{})) {
        if constexpr (MulAddChain<T>::kScaled) rowSums(MulAddChain<T, MulAddForm::conversion>{});
      }
      auto words = sums.template bit_cast_view<TwoLanes<T>>();
      const std::uint32_t slot = 2 * s * kWordBytes + kSectionBytes * f;
      storeLocalWord(slot, words[0]);
      storeLocalWord(slot + kWordBytes, words[1]);
      if (s == 0) {
        const std::uint32_t zeros = kSlots * kSlotBytes + kSectionBytes * f;
        storeLocalWord(zeros, TwoLanes<T>{});
        storeLocalWord(zeros + kWordBytes, TwoLanes<T>{});
      }
    });
    g.barrier();

    // Leader: R lanes 4 f' + r hold the result of feature 4 g + f' for row 4 blk + r.
    g.each([&](GemvItemState<T, 11008>&, const sycl::nd_item<2>& item) {
      if (item.get_local_linear_id() != 0) return;
      simd<T, kFeatures * kSectionLanes> H;
      H.template select<128>(0) = loadLocalBlock<T, 128>(0);
      H.template select<64>(128) = loadLocalBlock<T, 64>(128 * kElem);
      simd<T, kFeatures * kBlockRows> R;
      for (std::uint32_t fp = 0; fp < kFeatures; ++fp)
        R.template select<kBlockRows>(kBlockRows * fp) =
            horizontalSum<kBlockRows>(foldChunks<16>(H.template select<kSectionLanes>(kSectionLanes * fp)));
      const std::uint32_t outIndex = kFeatures * grp + blk * (kBlockRows * Npad);
      for (std::uint32_t r = 0; r < kBlockRows; ++r) {
        if (first + r < m) {
          const std::int64_t rowTerm = static_cast<std::int32_t>(r * Npad);
          T* dst = reinterpret_cast<T*>(output) + static_cast<std::uint64_t>(outIndex) + rowTerm;
          storeGlobalBlock<T, kFeatures, kWriteBack, kWriteBack>(
              dst, simd<T, kFeatures>(R.template select<kFeatures, kBlockRows>(r)));
        }
      }
    });
    g.barrier();
  }
}

// ---------------------------------------------------------------------------------------

template <typename T, int K>
std::string GemvKernelArgs<T, K>::kernel_name() {
  return std::string(K == 4096 ? "gemmCommonDim4096Fp16V0<" : "gemmCommonDim11008Fp16NoReshape<") + typeName<T>() +
         ">";
}

template <typename T, int K>
template <typename Group>
void GemvKernelArgs<T, K>::phases(Group& g) const {
  const auto* w = reinterpret_cast<const unsigned char*>(weight);
  const auto* x = reinterpret_cast<const unsigned char*>(input);
  auto* y = reinterpret_cast<unsigned char*>(output);
  const auto m = static_cast<std::uint32_t>(static_cast<int>(M));
  if constexpr (K == 4096)
    gemm4096Phases<T>(g, w, x, y, m);
  else
    gemm11008Phases<T>(g, w, x, y, m);
}

template <typename T, int K>
void GemvKernelArgs<T, K>::operator()(sycl::nd_item<2> item) const {
  vx::run_phases(*this, item);
}

template <typename T, int K>
void GemvKernelArgs<T, K>::run_group(sycl::detail::group_context& group) const {
  vx::run_phases(*this, group);
}

template struct GemvKernelArgs<sycl::half, 4096>;
template struct GemvKernelArgs<float, 4096>;
template struct GemvKernelArgs<double, 4096>;
template struct GemvKernelArgs<sycl::half, 11008>;
template struct GemvKernelArgs<float, 11008>;
template struct GemvKernelArgs<double, 11008>;

}  // namespace tarsio
