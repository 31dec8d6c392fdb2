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
// widened input block: plain storage that nothing zeroes. (sycl::half zeroes itself when
// it is made without a value; in a union it is not made at all, so that a work-item's
// state costs nothing where its group starts.)
template <typename T, std::uint32_t N>
struct alignas(64) Lanes {
  union {
    T lane[N];
  };

  Lanes() {}
  T operator[](std::uint32_t l) const { return lane[l]; }
};

// How a work-item uses its weight slice in one block of rows: loaded and used once,
// loaded and kept for later blocks, or read back from where it was kept.
enum class SliceUse { once, keep, kept };

// SliceSteps gives a work-item's weight slice one step (16 lanes) at a time: loaded
// from address(j) by one block load (and copied into `keep` with SliceUse::keep), or read
// back from `keep` (SliceUse::kept). A step's lanes go straight from the load into the
// multiply, without a copy of the slice in between: a slice used once is never stored.
template <SliceUse Use, typename T, std::uint32_t N, cache_hint L1, cache_hint L3, typename Address>
struct SliceSteps {
  static constexpr std::uint32_t kStepLanes = 16;
  Address address;
  Lanes<T, N>* keep;

  [[gnu::always_inline]] simd<T, kStepLanes> operator()(std::uint32_t j) const {
    if constexpr (Use == SliceUse::kept) {
      return simd<T, kStepLanes>(keep->lane + j * kStepLanes, vx::element_aligned);
    } else {
      const simd<T, kStepLanes> v = loadGlobalBlock<T, kStepLanes, L1, L3>(address(j));
      if constexpr (Use == SliceUse::keep) v.copy_to(keep->lane + j * kStepLanes);
      return v;
    }
  }
};

// SliceAddress<T> is the address of step j of a weight slice that lies in one piece.
template <typename T>
struct SliceAddress {
  const T* base;
  const T* operator()(std::uint32_t j) const { return base + 16 * j; }
};

// withSliceUse() calls fn(std::integral_constant<SliceUse, U>{}) with the use U of a
// work-item's slice that `once` and `blk` (the block of rows) call for: used once, or
// kept at block 0 and read back from where it was kept after.
template <typename Fn>
[[gnu::always_inline]] inline void withSliceUse(bool once, std::uint32_t blk, Fn&& fn) {
  if (once)
    fn(std::integral_constant<SliceUse, SliceUse::once>{});
  else if (blk == 0)
    fn(std::integral_constant<SliceUse, SliceUse::keep>{});
  else
    fn(std::integral_constant<SliceUse, SliceUse::kept>{});
}

// TwoLanes is one shared-local-memory word of the K = 11008 kernel: the sums of two rows
// side by side, the lower row at the lower address (4 bytes in half).
template <typename T>
struct alignas(2 * sizeof(T)) TwoLanes {
  T lo;
  T hi;
};

// unrolled<N>() calls fn(std::integral_constant<std::uint32_t, k>{}) for k = 0 .. N - 1
// in order. The kernels' innermost loops go through it: their indices are then constants
// from the start, so that every accumulator is a value of its own that stays in a
// register (an array indexed in a loop the compiler unrolls only later stays in memory).
template <std::uint32_t N, typename Fn, std::uint32_t... k>
[[gnu::always_inline]] inline void unrolledOver(Fn&& fn, std::integer_sequence<std::uint32_t, k...>) {
  (fn(std::integral_constant<std::uint32_t, k>{}), ...);
}
template <std::uint32_t N, typename Fn>
[[gnu::always_inline]] inline void unrolled(Fn&& fn) {
  unrolledOver<N>(fn, std::make_integer_sequence<std::uint32_t, N>{});
}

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

// readAccessTestOnce() reads the word that every global access of a kernel tests (see
// vecra/memory.hpp) where it is called, so that the accesses after it, in the same
// function, find the (const) value already read. The hot loops are functions of their
// own: without it, each pass of a loop called for the word again, and the call saved
// and restored every accumulator around it.
[[gnu::always_inline]] inline void readAccessTestOnce() {
  std::byte* const unchecked = sycl::detail::unchecked_slm();
  asm("" : : "r"(unchecked));
}

// withAccessTests() calls fn() in one of two copies: one where every global access of a
// kernel finds the test word (see vecra/memory.hpp) set, and so tests nothing, and one
// for checked execution and the host, where each access takes its test. Left unsplit,
// the K = 11008 loop tested and branched at every load, with the out-of-line check's
// call (which clobbers every vector register) on a path inside the loop; split, the
// unchecked copy has neither.
template <typename Fn>
[[gnu::always_inline]] inline auto withAccessTests(Fn&& fn) {
  if (__builtin_expect(sycl::detail::unchecked_slm() != nullptr, 1))
    return fn();
  else
    return fn();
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

// Partials holds a row's kPartials partial sums of 16 lanes each, wide, as separate
// vectors so that, with the loops over them unrolled, each one stays in a register.
template <typename T>
using Partials = std::array<simd<Wide<T>, 16>, kPartials>;

// sumPartials<C>() adds a row's partial sums by halving, partial q + partial q + P / 2
// first (the order of a halving sum over their lanes side by side), each add rounded to
// T in the chain's form: the sum stays wide, in C's scale.
template <typename C, typename W, std::size_t P>
[[gnu::always_inline]] inline simd<W, 16> sumPartials(const std::array<simd<W, 16>, P>& p) {
  if constexpr (P == 1) {
    return p[0];
  } else {
    std::array<simd<W, 16>, P / 2> half;
    for (std::size_t q = 0; q < P / 2; ++q) half[q] = C::sum(p[q], p[q + P / 2]);
    return sumPartials<C>(half);
  }
}

// kTogether4096 is how many work-items of a K = 4096 group multiply side by side: at
// M = 1 one work-item has only its four partial sums in flight, chains whose steps wait
// for one another; four work-items run sixteen, and four weight streams load side by
// side (with the requests spread over the loop, four streamed faster than two: one
// worker from memory, about 8.5 to 7.4 us a group). More rows bring more chains of their
// own.
constexpr std::uint32_t kTogether4096 = 4;

// multiplyAdd4096<C, R, I>() computes, for I work-items side by side, the 16 partial
// sums of rows 0 .. R - 1 of their input blocks X[i] (64 columns per row, in C's scale)
// against their weight slices W[i] (SliceSteps) into out[i][r]: only rows below M are
// computed, since the others are never stored. Each work-item's products and sums are
// its own chains of C (a MulAddChain), in its own order; the work-items' steps are only
// interleaved. The partial sums stay wide between their steps and where they meet; each
// weight vector is widened once for all R rows. Before each four columns it calls
// request(i, j) for each work-item i, with j the first of the four, so that the kernel's
// requests for the weight ahead go out a few lines at a time, spread over the loop. It
// returns whether the chains settled; when they did not, out is not written and the
// block is to be redone by the conversion form. Flattened, like blockRowSums11008(): every routine it calls is inlined (a call
// would spill every accumulator), and its loop is the kernel's.
template <typename C, std::uint32_t R, std::uint32_t I, typename T, typename Slice, typename Request>
[[gnu::flatten]] static bool multiplyAdd4096(
    const std::array<Slice, I>& W, const std::array<Lanes<Wide<T>, dim4096::kBlockRows * dim4096::kColumns>, I>& X,
    std::array<std::array<simd<T, dim4096::kFeatures>, R>, I>& out, const Request& request) {
  using namespace dim4096;
  readAccessTestOnce();
  std::array<std::array<Partials<T>, R>, I> part;
  for (std::uint32_t j0 = 0; j0 < kColumns; j0 += kPartials) {
    for (std::uint32_t i = 0; i < I; ++i) request(i, j0);
    unrolled<kPartials>([&](auto q) {
      const std::uint32_t j = j0 + q;  // column j of step j
      unrolled<I>([&](auto i) {
        const simd<Wide<T>, kFeatures> w = widen(W[i](j));
        unrolled<R>([&](auto r) {
          part[i][r][q] = C::step(part[i][r][q], w, simd<Wide<T>, kFeatures>(X[i][kColumns * r + j]));
        });
      });
    });
  }
  std::array<simd<Wide<T>, kFeatures>, I * R> sums;
  for (std::uint32_t i = 0; i < I; ++i)
    for (std::uint32_t r = 0; r < R; ++r) sums[R * i + r] = sumPartials<C>(part[i][r]);
  if (!C::settled(sums)) return false;
  for (std::uint32_t i = 0; i < I; ++i)
    for (std::uint32_t r = 0; r < R; ++r) out[i][r] = C::result(sums[R * i + r]);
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
  const bool nextGroup = g0 + 1 < G0;  // whose slices follow this group's

  // Weight slice of work-item t: lane 16 j + l is feature 16 g0 + l at column 64 t + j.
  auto sliceOffset = [&](std::uint32_t t) { return (kK * kFeatures * g0 + kSliceLanes * t) * kElem; };

  for (std::uint32_t blk = 0; blk < B; ++blk) {
    const std::uint32_t first = row0 + kBlockRows * blk;  // the block's first row
    g.template each_bundled<kTogether4096>([&](auto& bundle) {
      constexpr std::uint32_t kBundle = std::remove_reference_t<decltype(bundle)>::size;
      std::array<std::uint32_t, kBundle> t;
      for (std::uint32_t j = 0; j < kBundle; ++j) t[j] = static_cast<std::uint32_t>(bundle.item(j).get_local_linear_id());
      // The group's slices lie end to end, 2 KB each in half, and the next group's follow
      // them: every work-item requests the slice kSlicesAhead on (into the next group's at
      // the end), so that enough of the stream is in flight to cover memory's latency, also
      // where a group starts (the runtime hands a worker consecutive groups); the first
      // work-item requests those before it too, here. The others' requests go out a few
      // lines at a time as they multiply (request() below): issued in one burst, they
      // filled the core's queue of misses, and the core waited at the burst instead of
      // multiplying while the lines came (one worker streaming from memory: about 10.5 to
      // 8.8 us a group; the limit, 6).
      const std::uint32_t items = nextGroup ? 2 * kItems : kItems;
      if (blk == 0) {
        for (std::uint32_t j = 0; j < kBundle; ++j)
          if (t[j] == 0)
            for (std::uint32_t d = 1; d < kSlicesAhead; ++d)
              prefetchSpan<kPrefetchLocality>(weight + (sliceOffset(t[j]) + d * kSliceBytes), kSliceBytes);
      }

      // Multiply-add, I work-items of the bundle at a time (all of them while they have one
      // row): out[i][r] gathers work-item i's 64 columns of row first + r, in the fast form
      // and, when that does not settle, again in the conversion form. Each input block is
      // widened (into the form's scale) once: row r at lanes 64 r .. 64 r + 63; rows at or
      // above M are not read.
      withRowsBelowM(first, m, [&](auto rows) {
        constexpr std::uint32_t R = rows();
        constexpr std::uint32_t I = R == 1 ? kBundle : 1;
        for (std::uint32_t j0 = 0; j0 < kBundle; j0 += I) {
          std::array<std::array<simd<T, kFeatures>, R>, I> out;
          auto multiplyAdd = [&](auto chain) {
            using C = decltype(chain);
            std::array<Lanes<Wide<T>, kBlockRows * kColumns>, I> X;
            for (std::uint32_t i = 0; i < I; ++i)
              for (std::uint32_t r = 0; r < R; ++r) {
                const std::uint32_t x = kRowBytes * (first + r) + kColumns * kElem * t[j0 + i];
                C::scaled(loadGlobalSpan<T, kColumns, kCached, kCached>(at<T>(input, x)))
                    .copy_to(X[i].lane + kColumns * r);
              }
            bool settled = true;
            withSliceUse(!keepSlice, blk, [&](auto use) {
              using W = SliceSteps<decltype(use)::value, T, kSliceLanes, kUncached, kUncached, SliceAddress<T>>;
              std::array<W, I> slices;
              for (std::uint32_t i = 0; i < I; ++i)
                slices[i] = W{{at<T>(weight, sliceOffset(t[j0 + i]))}, &bundle.state(j0 + i).W};
              auto request = [&](std::uint32_t i, std::uint32_t j) __attribute__((always_inline)) {
                const std::uint32_t ahead = t[j0 + i] + kSlicesAhead;
                if (blk == 0 && ahead < items)
                  prefetchSpan<kPrefetchLocality>(weight + (sliceOffset(ahead) + j * kSliceBytes / kColumns),
                                                  kPartials * kSliceBytes / kColumns);
              };
              settled = multiplyAdd4096<C, R, I>(slices, X, out, request);
            });
            return settled;
          };
          if (!multiplyAdd(MulAddChain<T>{})) {
            if constexpr (MulAddChain<T>::kScaled) multiplyAdd(MulAddChain<T, MulAddForm::conversion>{});
          }
          for (std::uint32_t i = 0; i < I; ++i)
            for (std::uint32_t r = 0; r < R; ++r)
              storeLocalBlock<T, kFeatures>(r * kSectionBytes + t[j0 + i] * kFeatures * kElem, out[i][r]);
        }
      });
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

// kTogether11008 is how many work-items of a K = 11008 group multiply side by side: the
// four features (s, 0..3) of slot s, which read the same input chunks. They load and
// scale each input vector once, and at M = 1 keep sixteen chains in flight instead of
// four.
constexpr std::uint32_t kTogether11008 = 4;

// ChunkedSliceAddress<T> is the address of step j of a K = 11008 weight slice: step j
// is lanes 16 (j % 8) .. of chunk j / 8 of the slice, which lies 11 chunks after the one
// before, from byte `first` of the weight on.
template <typename T>
struct ChunkedSliceAddress {
  static constexpr std::uint32_t kChunkBytes = dim11008::kChunkLanes * sizeof(T);
  static constexpr std::uint32_t kStepsPerChunk = dim11008::kChunkLanes / 16;
  const unsigned char* weight;
  std::uint32_t first;
  const T* operator()(std::uint32_t j) const {
    return at<T>(weight, first + dim11008::kSlots * kChunkBytes * (j / kStepsPerChunk) +
                             16 * static_cast<std::uint32_t>(sizeof(T)) * (j % kStepsPerChunk));
  }
};

// blockRowSums11008<C, R, I>() is one block of rows for I work-items of one slot whose
// first R rows lie below M: for each owned chunk c (c = 0..6, and 7 when `eighth`), it
// loads that chunk of each of the R input rows, then adds the products with the weight
// slices W[i] (SliceBlocks, part c: chunk c) to each work-item's partial sums of the
// rows, chains of C (a MulAddChain) in the work-item's own order, the work-items' steps
// interleaved; it writes work-item i's row sums to sums[i] (lanes from R on stay +0) and
// returns true, or returns false, writing nothing, when the chains did not settle.
// `blockOffset` is the byte offset of the slot's first chunk in the block's first input
// row. Input vectors are widened (and scaled) once for the I work-items, weight vectors
// once for all R rows, and partial sums stay wide between their steps and where they
// meet. Before chunk c it calls request(i, c) for each work-item i, so that requests for
// later work-items' weights go out spread over the loop instead of in one burst.
template <typename C, std::uint32_t R, std::uint32_t I, typename T, typename Slice, typename Request>
[[gnu::flatten]] static bool blockRowSums11008(const std::array<Slice, I>& W, bool eighth,
                                               const unsigned char* input, std::uint32_t blockOffset,
                                               std::array<simd<T, dim11008::kBlockRows>, I>& sums,
                                               const Request& request) {
  using namespace dim11008;
  constexpr std::uint32_t kChunkBytes = kChunkLanes * sizeof(T);
  constexpr std::uint32_t kStepsPerChunk = kChunkLanes / 16;
  readAccessTestOnce();
  return withAccessTests([&]() __attribute__((always_inline)) {
    // The slices, copied: read through the reference, their addresses were loaded again
    // at every step, since the stores of the loop may alias them for all GCC knows.
    const std::array<Slice, I> V = W;
    std::array<std::array<Partials<T>, R>, I> part;
    auto chunk = [&](std::uint32_t c) __attribute__((always_inline)) {
      unrolled<I>([&](auto i) { request(i, c); });
      const unsigned char* rows = input + static_cast<std::uint64_t>(blockOffset + kSlots * kChunkBytes * c);
      const auto X = loadChunkRows11008<R, T>(rows, std::make_integer_sequence<std::uint32_t, R>{});
      unrolled<kStepsPerChunk>([&](auto k) {  // lanes 16 k .. 16 k + 15 of the chunk
        std::array<simd<Wide<T>, 16>, R> x;
        unrolled<R>([&](auto r) { x[r] = C::scaled(simd<T, 16>(X[r].template select<16>(16 * k))); });
        unrolled<I>([&](auto i) {
          const simd<Wide<T>, 16> w = widen(V[i](kStepsPerChunk * c + k));
          unrolled<R>([&](auto r) { part[i][r][k % kPartials] = C::step(part[i][r][k % kPartials], w, x[r]); });
        });
      });
    };
    const std::uint32_t owned = eighth ? kMaxOwned : kMaxOwned - 1;
    for (std::uint32_t c = 0; c < owned; ++c) chunk(c);
    // Indexed by constants here too, as in the loop. (`part` still lives on the stack:
    // the chunks' loop loads its sixteen sums at each chunk's start and stores them at
    // its end, 8 steps apart.)
    std::array<simd<Wide<T>, 16>, I * R> wide;
    unrolled<I>([&](auto i) { unrolled<R>([&](auto r) { wide[R * i + r] = sumPartials<C>(part[i][r]); }); });
    if (!C::settled(wide)) return false;
    unrolled<I>([&](auto i) {
      unrolled<R>([&](auto r) { sums[i][r] = horizontalSum<1>(C::result(wide[R * i + r])); });
    });
    return true;
  });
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
  // follows. Without rows (M = 0), item i requests all the chunks of item i + kItemsAhead at once, so that their
  // misses overlap (item 0 those of items 0 .. kItemsAhead). The last items request the
  // first ones of the next group, whose four rows follow this group's (the runtime hands
  // a worker consecutive groups).
  constexpr std::uint32_t kItems = kSlots * kFeatures;
  constexpr std::uint32_t kItemsAhead = std::max<std::uint32_t>(1, kPrefetchAheadBytes / (kMaxOwned * kChunkBytes));
  const bool nextGroup = grp + 1 < G;  // whose four rows follow this group's
  const std::uint32_t itemsAhead = nextGroup ? 2 * kItems : kItems;
  // The lambdas that request are always inlined: GCC takes a call of one left out of line
  // for a call without effect (a prefetch is none) and deletes it.
  auto prefetchAhead = [&](std::uint32_t s, std::uint32_t f) __attribute__((always_inline)) {
    const std::uint32_t i = kFeatures * s + f;
    for (std::uint32_t next = i == 0 ? 0 : i + kItemsAhead; next <= i + kItemsAhead && next < itemsAhead; ++next) {
      const std::uint32_t n = next % kItems, rows = next / kItems * kFeatures * kRowBytes;
      for (std::uint32_t c = 0; c < chunksOf(n / kFeatures); ++c)
        prefetchSpan<kPrefetchLocality>(weight + (rows + sliceOffset(n / kFeatures, n % kFeatures, c)), kChunkBytes);
    }
  };

  // With rows to multiply, a group requests the next group's weight (its four rows, which
  // follow this group's) front to back while it multiplies its own: a stream that memory
  // serves faster than the chunks' pattern, and that the hardware prefetchers follow.
  // Work-item (s, f) requests its share as it reaches each chunk c of its own; the
  // shares follow the work-items' order, so the stream keeps pace with the group.
  constexpr std::uint32_t kGroupLines = kFeatures * kRowBytes / 64;
  constexpr std::uint32_t kShares = kSlots * kMaxOwned * kFeatures;
  // A share is kMinLines lines or one more. Its requests are straight code, without a
  // loop: a loop here, inside the multiplying loop, made GCC keep the partial sums on the
  // stack around it (stored and loaded again at every chunk); the one line that a share
  // of kMinLines lacks is requested again instead (its last), at no cost.
  constexpr std::uint32_t kMinLines = kGroupLines / kShares;
  static_assert(kMinLines >= 1, "every share has a line");
  const unsigned char* const nextWeight = weight + static_cast<std::uint64_t>(kFeatures * kRowBytes) * (grp + 1);
  auto requestShare = [&](std::uint32_t share) __attribute__((always_inline)) {
    const std::uint32_t lo = share * kGroupLines / kShares, hi = (share + 1) * kGroupLines / kShares;
    const unsigned char* const line = nextWeight + 64 * lo;
    unrolled<kMinLines>([&](auto l) { __builtin_prefetch(line + 64 * l, 0, kPrefetchLocality); });
    if constexpr (kGroupLines % kShares != 0)
      __builtin_prefetch(line + 64 * (hi - lo - 1), 0, kPrefetchLocality);
  };
  auto requestAhead = [&](std::uint32_t s, std::uint32_t f, std::uint32_t c) __attribute__((always_inline)) {
    if (!nextGroup) return;
    requestShare((kMaxOwned * s + c) * kFeatures + f);
    // Slots without an eighth chunk request its share with their seventh.
    if (c + 1 == kMaxOwned - 1 && s >= kSlotsWithEighth) requestShare((kMaxOwned * s + c + 1) * kFeatures + f);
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
    g.template each_bundled<kTogether11008>([&](auto& bundle) {
      // The bundle's work-items share slot s: a bundle of four is (s, 0) .. (s, 3).
      constexpr std::uint32_t kBundle = std::remove_reference_t<decltype(bundle)>::size;
      const auto s = static_cast<std::uint32_t>(bundle.item(0).get_local_id(0));
      std::array<std::uint32_t, kBundle> f;
      for (std::uint32_t j = 0; j < kBundle; ++j) {
        f[j] = static_cast<std::uint32_t>(bundle.item(j).get_local_id(1));
      }

      const std::uint32_t blockOffset = kBlockRows * kRowBytes * blk + kChunkBytes * s;
      const bool eighth = s < kSlotsWithEighth;
      withRowsBelowM(first, m, [&](auto rows) {
        // All the bundle's work-items side by side while they have one row each; with
        // more rows, their own chains are enough.
        constexpr std::uint32_t R = rows();
        constexpr std::uint32_t I = R == 1 ? kBundle : 1;
        for (std::uint32_t j0 = 0; j0 < kBundle; j0 += I) {
          std::array<simd<T, kBlockRows>, I> sums;
          auto rowSums = [&](auto chain) {
            bool settled = true;
            withSliceUse(!keepSlice, blk, [&](auto use) {
              using W = SliceSteps<decltype(use)::value, T, kMaxOwned * kChunkLanes, kCached, kUncached,
                                   ChunkedSliceAddress<T>>;
              std::array<W, I> slices;
              for (std::uint32_t i = 0; i < I; ++i)
                slices[i] = W{{weight, sliceOffset(s, f[j0 + i], 0)}, &bundle.state(j0 + i).W};
              settled = blockRowSums11008<decltype(chain), R, I>(
                  slices, eighth, input, blockOffset, sums,
                  [&](std::uint32_t i, std::uint32_t c) __attribute__((always_inline)) {
                    if (blk == 0) requestAhead(s, f[j0 + i], c);
                  });
            });
            return settled;
          };
          if (!rowSums(MulAddChain<T>{})) {
            if constexpr (MulAddChain<T>::kScaled) rowSums(MulAddChain<T, MulAddForm::conversion>{});
          }
          for (std::uint32_t i = 0; i < I; ++i) {
            auto words = sums[i].template bit_cast_view<TwoLanes<T>>();
            const std::uint32_t slot = 2 * s * kWordBytes + kSectionBytes * f[j0 + i];
            storeLocalWord(slot, words[0]);
            storeLocalWord(slot + kWordBytes, words[1]);
          }
        }
      });
      if (s == 0) {
        for (std::uint32_t j = 0; j < kBundle; ++j) {
          const std::uint32_t zeros = kSlots * kSlotBytes + kSectionBytes * f[j];
          storeLocalWord(zeros, TwoLanes<T>{});
          storeLocalWord(zeros + kWordBytes, TwoLanes<T>{});
        }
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
