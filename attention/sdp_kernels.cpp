// The decode-attention kernels. Every kernel scores each key against the query, stages
// the scaled scores and the value rows in shared local memory, and lets one thread per
// block of 16 output columns fold them: it takes the row's maximum scaled score m
// (a running maximum across chunks, rescaling its sums when m grows), weighs key r by
// 2^(e_r - m) and divides by the sum of the weights. The largest weight is exactly 1, so
// the weight sum lies in [1, kv_len] and no finite score can overflow or empty it.

#include "attention/sdp_kernels.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "common/vector_routines.hpp"

namespace tarsio {

namespace {

using sycl::half;
using vx::convert;
constexpr cache_hint kCached = cache_hint::cached;
constexpr cache_hint kWriteBack = cache_hint::write_back;

// log2(e) / sqrt(128): a score times this is the base-2 exponent of the softmax weight
// with scale 1 / sqrt(128).
constexpr float kScoreScale = 0.12751743f;
static_assert(__builtin_bit_cast(std::uint32_t, kScoreScale) == 0x3E0293EEu, "log2(e) / sqrt(128) in single");

constexpr std::uint32_t kHeadDim = 128;
constexpr std::uint32_t kBatchPitch = 32 * kHeadDim;  // query and output rows of one batch entry
constexpr std::uint32_t kColumns = 16;                // output columns per folding thread
constexpr std::uint32_t kColumnBlocks = kHeadDim / kColumns;
constexpr std::int32_t kChunkKeys = 64;

// The staged exponent of a key slot that holds no key: its weight 2^(-inf - m) is
// exactly 0 for every m a real key can give.
constexpr float kNoKey = -std::numeric_limits<float>::infinity();

// boundedExponent() is the scaled score, held within the finite range so that a score
// that overflowed its accumulation still ranks as the largest (or smallest) key and
// every weight 2^(e - m) stays in [0, 1].
inline float boundedExponent(float score) {
  const float e = score * kScoreScale;
  return e > FLT_MAX ? FLT_MAX : (e < -FLT_MAX ? -FLT_MAX : e);
}

// laneMax() is the largest lane of v: lane 0 when it is NaN, else the largest of the
// lanes that are not NaN. Whole vectors of 16 lanes without NaN take the maximum as a
// tree instead of a chain of 64 dependent steps; of a +0 and a -0 it may keep either,
// which no result can tell apart (the maximum is only subtracted from exponents and
// compared with them, and x - 0 is x - (-0) for every x but zero, where both give a
// weight of exactly 1).
template <int N>
inline float laneMax(const simd<float, N>& v) {
#if defined(__AVX512F__)
  if constexpr (N % 16 == 0) {
    __m512 m = _mm512_loadu_ps(v.data());
    __mmask16 nan = _mm512_cmp_ps_mask(m, m, _CMP_UNORD_Q);
#pragma GCC unroll 4
    for (int i = 16; i < N; i += 16) {
      const __m512 x = _mm512_loadu_ps(v.data() + i);
      nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
      m = _mm512_max_ps(m, x);
    }
    if (nan == 0) return _mm512_reduce_max_ps(m);
  }
#endif
  float m = v[0];
  for (int i = 1; i < N; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// The constants of exp2Lanes() below.
constexpr float kExp2Round = 12582912.0f;  // 1.5 * 2^23: x + kExp2Round rounds x to an integer
constexpr std::uint32_t kExp2RoundBits = 0x4B400000u;
// The polynomial's coefficients, from the highest power down; each step is p * f + c,
// one fused multiply-add on a machine that has them (the compiler fuses the scalar form,
// exp2Vector() calls it).
constexpr float kExp2Poly[] = {1.535336188319500e-4f, 1.339887440266574e-3f, 9.618437357674640e-3f,
                               5.550332471162809e-2f, 2.402264791363012e-1f, 6.931472028550421e-1f,
                               1.0f};

#if defined(__AVX512F__) && defined(__FMA__)
// exp2Vector() is exp2Lanes() of 16 lanes held in a register, the same operations lane
// for lane: the clamp to -127 keeps a NaN (vmaxps returns its second operand then), and
// lanes below -126 (a NaN is not) give +0.
inline __m512 exp2Vector(__m512 e) {
  const __m512 round = _mm512_set1_ps(kExp2Round);
  const __m512 x = _mm512_max_ps(_mm512_set1_ps(-127.0f), e);
  const __m512 shifted = _mm512_add_ps(x, round);
  const __m512 f = _mm512_sub_ps(x, _mm512_sub_ps(shifted, round));
  __m512 p = _mm512_set1_ps(kExp2Poly[0]);
#pragma GCC unroll 6
  for (int c = 1; c < 7; ++c) p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kExp2Poly[c]));
  const __m512i scale = _mm512_slli_epi32(
      _mm512_add_epi32(_mm512_castps_si512(shifted), _mm512_set1_epi32(static_cast<int>(127u - kExp2RoundBits))), 23);
  const __mmask16 kept = _mm512_cmp_ps_mask(e, _mm512_set1_ps(-126.0f), _CMP_NLT_UQ);
  return _mm512_maskz_mul_ps(kept, p, _mm512_castsi512_ps(scale));
}
#endif

// exp2Lanes() is 2^e of every lane, within one unit in the last place, for e <= 0 (a
// weight): 2^round(e) times a polynomial of the rest, in [-1/2, 1/2]. Results below
// 2^-126 flush to zero, so 2^-inf is exactly 0 and 2^0 exactly 1. The loop is what the
// compiler turns into vector instructions, where one exponential per lane would not be;
// with AVX-512, whole vectors take exp2Vector(), which keeps them in registers.
template <int N>
inline simd<float, N> exp2Lanes(const simd<float, N>& e) {
  simd<float, N> r;
#if defined(__AVX512F__) && defined(__FMA__)
  if constexpr (N % 16 == 0) {
#pragma GCC unroll 4
    for (int i = 0; i < N; i += 16) _mm512_storeu_ps(r.data() + i, exp2Vector(_mm512_loadu_ps(e.data() + i)));
    return r;
  }
#endif
  for (int i = 0; i < N; ++i) {
    const float x = e[i] < -127.0f ? -127.0f : e[i];
    const float shifted = x + kExp2Round;
    const float f = x - (shifted - kExp2Round);
    float p = kExp2Poly[0];
    for (int c = 1; c < 7; ++c) p = p * f + kExp2Poly[c];
    const std::uint32_t scale = (__builtin_bit_cast(std::uint32_t, shifted) - kExp2RoundBits + 127u) << 23;
    r[i] = e[i] < -126.0f ? 0.0f : p * __builtin_bit_cast(float, scale);
  }
  return r;
}

// RunningSoftmax is what a folding thread carries from one group of keys to the next:
// the largest exponent seen, the weighted sum of its 16 columns and SumLanes partials of
// the weight sum, both relative to 2^max.
template <int SumLanes>
struct RunningSoftmax {
  float max = kNoKey;
  simd<float, kColumns> acc;
  simd<float, SumLanes> weightSum;

  // weigh() raises the maximum to cover `exponents`, rescaling the sums when it grows,
  // and returns the weights 2^(e - max).
  template <int N>
  __attribute__((always_inline)) simd<float, N> weigh(const simd<float, N>& exponents) {
    const float grown = laneMax(exponents);
    if (grown > max) {
      const float shrink = sycl::native::exp2(max - grown);
      acc *= shrink;
      weightSum *= shrink;
      max = grown;
    }
    return exp2Lanes<N>(exponents - max);
  }

  // normalised() is the weighted mean; zeros when no key was weighed.
  simd<float, kColumns> normalised() const {
    const float total = horizontalSum<1>(weightSum);
    return acc * (total > 0.0f ? 1.0f / total : 0.0f);
  }
};

// score() is the dot product of a query row and a key row of T, in float: both are
// widened as they are read (a widened half is exact), and the 128 products are summed
// by halving, product c plus product c + 64, then c + 32, ..., so that no add waits on
// more than seven others. Half inputs are scored in float because a half sum overflows at 65504
// (q and k entries of 32 already reach it) and keeps too few bits for scores of a few
// hundred; in float every finite half q and k give a finite score.
//
// The halving is written 16 lanes at a time so that the products stay in registers: the
// eight product vectors meet as vector j plus vector j + 4, then j + 2, then 0 + 1, and
// the last 16 lanes halve within the vector, lane for lane the same adds.
template <typename T>
__attribute__((always_inline)) inline float score(const simd<T, kHeadDim>& query, const simd<T, kHeadDim>& key) {
  constexpr int kVectors = kHeadDim / 16;
  std::array<simd<float, 16>, kVectors> p;
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j)
    p[j] = convert<float>(simd<T, 16>(query.template select<16>(16 * j))) *
           convert<float>(simd<T, 16>(key.template select<16>(16 * j)));
#pragma GCC unroll 4
  for (int n = kVectors / 2; n >= 1; n /= 2)
    for (int j = 0; j < n; ++j) p[j] = p[j] + p[j + n];
  return horizontalSum<1>(p[0]);
}

// WidenedQuery is the half query row of a work-group widened to float, once for the
// group's program: all its work-items score their keys against the same row, so the
// first score widens it and the later ones read the floats, which spares each key eight
// block reads of the query and eight conversions. A widened half is exact, so every score
// has the same bits. A work-item run on its own (the barrier form) has a program, and so
// a WidenedQuery, of its own.
struct WidenedQuery {
  alignas(64) float lanes[kHeadDim];
  bool ready = false;

  __attribute__((always_inline)) const float* of(const half* query) {
    if (__builtin_expect(!ready, 0)) {
      for (std::uint32_t j = 0; j < kHeadDim / 16; ++j)
        convert<float>(loadGlobalBlock<half, 16, kCached, kCached>(query + 16 * j)).copy_to(lanes + 16 * j);
      ready = true;
    }
    return lanes;
  }
};

// scoreRows() is score() of a widened query row and the half key row at `key` in global
// memory. The key row is read in blocks of 16 halves that are widened straight from
// their load: a whole row read at once would be copied to the stack and read back 32
// bytes at a time, which costs more than the block reads it saves.
//
// A product of two halves is exact in float (11 + 11 significant bits), so the first
// level of the halving is a fused multiply-add: p_j + p_(j+4) rounded once, the same bits
// as the product rounded (exactly) and then added.
__attribute__((always_inline)) inline float scoreRows(const float* query, const half* key) {
#if defined(__AVX512F__)
  constexpr int kVectors = kHeadDim / 16;
  const auto widened = [key](int j) {
    const auto piece = loadGlobalBlock<half, 16, kCached, kCached>(key + 16 * j);
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece.data())));
  };
  const auto q = [query](int j) { return _mm512_load_ps(query + 16 * j); };
  __m512 p[kVectors / 2];
#pragma GCC unroll 4
  for (int j = 0; j < kVectors / 2; ++j)
    p[j] = _mm512_fmadd_ps(q(j), widened(j), _mm512_mul_ps(q(j + kVectors / 2), widened(j + kVectors / 2)));
#pragma GCC unroll 4
  for (int n = kVectors / 4; n >= 1; n /= 2)
#pragma GCC unroll 4
    for (int j = 0; j < n; ++j) p[j] = _mm512_add_ps(p[j], p[j + n]);
  // The 16 lanes halve as horizontalSum does: lane i + lane i + 8, + 4, + 2, + 1.
  const __m256 h8 = _mm256_add_ps(_mm512_castps512_ps256(p[0]),
                                  _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p[0]), 1)));
  const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
  const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
  return _mm_cvtss_f32(_mm_add_ss(h2, _mm_movehdup_ps(h2)));
#else
  return score(simd<float, kHeadDim>(query, vx::element_aligned),
               convert<float>(loadGlobalBlock<half, kHeadDim, kCached, kCached>(key)));
#endif
}

template <typename T>
inline const T* elementAt(const unsigned char* base, std::uint32_t byteOffset) {
  return reinterpret_cast<const T*>(base + byteOffset);
}

// Independent partial sums of a folding thread's rows within one chunk.
constexpr int kFoldPartials = 4;

// ChunkLayout is the shared local memory of a chunked kernel over elements T: one chunk
// of 64 key slots, column block j of slot r at kBlockBytes * j + kPieceBytes * r, the
// exponent of slot r at kExponents + 4 * r.
template <typename T>
struct ChunkLayout {
  static constexpr std::uint32_t kPieceBytes = kColumns * sizeof(T);
  static constexpr std::uint32_t kBlockBytes = kChunkKeys * kPieceBytes;
  static constexpr std::uint32_t kExponents = kColumnBlocks * kBlockBytes;
  static constexpr std::uint32_t kBytes = kExponents + 4 * kChunkKeys;
  // A folding thread takes its column block 256 bytes (8 rows) at a time in half, each
  // row widened to float before it is folded, and 2048 bytes (32 rows) at a time in float.
  static constexpr std::uint32_t kReadBytes = sizeof(T) == 2 ? 256 : 2048;
  static constexpr int kRowsPerRead = kReadBytes / kPieceBytes;
};
static_assert(ChunkLayout<half>::kBytes == kSdpFp16ChunkedSlmBytes);
static_assert(ChunkLayout<float>::kBytes == kSdpFp32ChunkedSlmBytes);

// foldRows() folds one chunk of up to 64 staged rows of a column block into `soft`: it
// weighs the chunk's 64 exponents (at byte `exponents` of shared local memory; slots
// without a key hold kNoKey), then adds row r (16 columns of T, the rows side by side
// from byte `rows`, read kReadBytes at a time) times its weight into partial sum
// r mod kFoldPartials, so that the adds do not wait on one another; the partial sums
// join the running sum at the end. Rows past the last of the `reads` reads weigh 0 and are
// not read: a partial sum never is -0 (it starts at +0, and an exact cancellation gives
// +0), so adding their products of +0 would change no bit. Each weighted row is one fused
// multiply-add, the row times its weight plus the partial sum rounded once (the compiler
// fuses the generic form's multiply and add).
//
// Half rows are read one row (32 bytes) at a time and widened straight from the load,
// with the partial sums in registers: read kReadBytes at a time, a block would be copied
// to the stack and read back 32 bytes at a time, and the partial sums kept in memory
// beside it.
template <typename T>
__attribute__((noinline)) void foldRows(RunningSoftmax<kColumns>& soft, std::uint32_t exponents, std::uint32_t rows,
                                        std::uint32_t reads) {
  using L = ChunkLayout<T>;
  const simd<float, kChunkKeys> w = soft.weigh(loadLocalBlock<float, kChunkKeys>(exponents));
#if defined(__AVX512F__) && defined(__FMA__)
  if constexpr (std::is_same_v<T, half>) {
    __m512 part[kFoldPartials];
    for (__m512& p : part) p = _mm512_setzero_ps();
    for (std::uint32_t read = 0; read < reads; ++read) {
#pragma GCC unroll 8
      for (int r = 0; r < L::kRowsPerRead; ++r) {
        const auto row = loadLocalBlock<half, kColumns>(rows + L::kReadBytes * read + L::kPieceBytes * r);
        const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.data())));
        part[r % kFoldPartials] =
            _mm512_fmadd_ps(x, _mm512_set1_ps(w[L::kRowsPerRead * read + r]), part[r % kFoldPartials]);
      }
    }
    const __m512 chunk = _mm512_add_ps(_mm512_add_ps(part[0], part[2]), _mm512_add_ps(part[1], part[3]));
    _mm512_storeu_ps(soft.acc.data(), _mm512_add_ps(_mm512_loadu_ps(soft.acc.data()), chunk));
    soft.weightSum = foldChunks<kColumns>(w, soft.weightSum);
    return;
  }
#endif
  std::array<simd<float, kColumns>, kFoldPartials> part;
  for (std::uint32_t read = 0; read < reads; ++read) {
    const auto block = convert<float>(loadLocalBlock<T, L::kRowsPerRead * kColumns>(rows + L::kReadBytes * read));
#pragma GCC unroll 8
    for (int r = 0; r < L::kRowsPerRead; ++r)
      part[r % kFoldPartials] += block.template select<kColumns>(kColumns * r) * w[L::kRowsPerRead * read + r];
  }
  soft.acc += (part[0] + part[2]) + (part[1] + part[3]);
  soft.weightSum = foldChunks<kColumns>(w, soft.weightSum);
}

// stageRow() stages a value row of T in shared local memory: column block j (16
// elements) at byte `first + blockBytes * j`, read and written one block at a time, so
// that no copy of the whole row lies in between; with no row (null) it stages zeros.
template <typename T>
__attribute__((always_inline)) inline void stageRow(const T* row, std::uint32_t first, std::uint32_t blockBytes) {
  if (row == nullptr) {
    for (std::uint32_t j = 0; j < kColumnBlocks; ++j) storeLocalBlock<T, kColumns>(first + blockBytes * j, 0);
    return;
  }
  for (std::uint32_t j = 0; j < kColumnBlocks; ++j)
    storeLocalBlock<T, kColumns>(first + blockBytes * j,
                                 loadGlobalBlock<T, kColumns, kCached, kCached>(row + kColumns * j));
}

// The work-group program of a chunked kernel over elements T, for the (batch, head) pair
// whose key and value row r lie kvoff0(lid) + r * 128 * sizeof(T) bytes from k and from
// v (offsets in 32 bits). Per chunk of 64 keys, every work-item scores and stages one key
// slot; after a barrier, work-item j < 8 folds column block j; a barrier ends the chunk.
// scoreKey(state, key row) is the score of a key; where the state keeps the query,
// loadQuery(item) is what it keeps. At the end, folding work-item j hands its 16
// normalised columns to store(item, result).
template <typename T, typename Group, typename LoadQuery, typename ScoreKey, typename KvOffset, typename Store>
void attendChunked(Group& g, const unsigned char* k, const unsigned char* v, std::int32_t kv, LoadQuery loadQuery,
                   ScoreKey scoreKey, KvOffset kvoff0, Store store) {
  using L = ChunkLayout<T>;
  using State = SdpChunkedState<T>;
  constexpr std::uint32_t kRowBytes = kHeadDim * sizeof(T);
  const auto nchunks = static_cast<std::int32_t>((std::int64_t(kv) + kChunkKeys - 1) / kChunkKeys);

  g.each([&](State& s, const sycl::nd_item<2>& item) {
    if constexpr (State::kKeepsQuery) s.query = loadQuery(item);
    s.kvoff = kvoff0(item);
  });
  for (std::int32_t c = 0; c < nchunks; ++c) {
    // Stage: every work-item scores its key slot; a slot past kv_len reads nothing.
    g.each([&](State& s, const sycl::nd_item<2>& item) __attribute__((always_inline)) {
      const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
      const std::int64_t slot = std::int64_t(c) * kChunkKeys + lid;
      float exponent = kNoKey;
      const T* value = nullptr;
      if (slot < kv) {
        // Request the work-item's key and value rows of the next chunk now, so that they
        // arrive while the rest of this chunk is scored and folded. Into the first-level
        // cache: requested into the second only, a launch took longer (kv 4096 on 8
        // workers: medians about 6% longer, in 9 of 10 alternate runs); requested two or
        // more chunks ahead, no shorter.
        if (slot + kChunkKeys < kv) {
          prefetchSpan<3>(k + s.kvoff + kChunkKeys * kRowBytes, kRowBytes);
          prefetchSpan<3>(v + s.kvoff + kChunkKeys * kRowBytes, kRowBytes);
        }
        exponent = boundedExponent(scoreKey(s, elementAt<T>(k, s.kvoff)));
        value = elementAt<T>(v, s.kvoff);
      }
      storeLocalWord<float>(L::kExponents + 4 * lid, exponent);
      stageRow<T>(value, L::kPieceBytes * lid, L::kBlockBytes);
      s.kvoff += kChunkKeys * kRowBytes;
    });
    g.barrier();

    // Fold: work-items 0 to 7 fold their column blocks; the others have nothing to do
    // in this phase, so the loop over them stays a few instructions each.
    g.each([&](State& s, const sycl::nd_item<2>& item) __attribute__((always_inline)) {
      const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
      if (lid < kColumnBlocks) foldRows<T>(s.soft, L::kExponents, L::kBlockBytes * lid, kChunkKeys / L::kRowsPerRead);
    });
    g.barrier();
  }
  g.each([&](State& s, const sycl::nd_item<2>& item) {
    if (item.get_local_linear_id() < kColumnBlocks) store(item, s.soft.normalised());
  });
}

}  // namespace

// A work-item of the single-precision kernel keeps its copy of the query, which spares
// it two block reads per key; one of the half kernel widens the query's one row of
// halves again for every key.
template <typename T>
struct SdpChunkedState {
  static constexpr bool kKeepsQuery = std::is_same_v<T, float>;
  struct NoQuery {};
  std::conditional_t<kKeepsQuery, simd<float, kHeadDim>, NoQuery> query;
  std::uint32_t kvoff;  // the work-item's key slot in the current chunk
  RunningSoftmax<kColumns> soft;
};

// sdpFp16SingleBlock: one work-item per key, 1 <= kv_len <= 128. Every work-item scores
// and stages its key; after a barrier, work-item j folds column block j (work-items j,
// j + kv, ... share the blocks when kv_len < 8), in chunks of 64 rows exactly as the
// chunked kernel folds its chunks, so that both kernels give the same bits for the same
// keys.
// Shared local memory, packed by kvpad (kv_len raised to a multiple of 8): column block j
// of value row r at 32 * (kvpad * j + r), 16 halves; the exponent of row r at
// kSingleBlockExponents + 4 * r, for r below kv_len raised to a multiple of 64. Rows
// kv_len .. kvpad - 1 are pad rows of zeros, and every slot from kv_len on holds kNoKey.
constexpr std::uint32_t kSingleBlockExponents = 128 * 256;
static_assert(kSingleBlockExponents + 4 * 128 == kSdpSingleBlockSlmBytes);

template <typename Group>
void sdpFp16SingleBlockPhases(Group& g, const unsigned char* q, const half* k, const unsigned char* v, half* out,
                              std::uint64_t kv_len, std::uint64_t key_batch_stride, std::uint64_t key_head_stride) {
  const auto h = static_cast<std::uint32_t>(g.get_group(0));
  const auto b = static_cast<std::uint32_t>(g.get_group(1));
  const auto kv = static_cast<std::uint32_t>(kv_len);
  const std::uint32_t kvpad = (kv + 7) & 0x7FF8u;
  const std::uint32_t slots = (kv + kChunkKeys - 1) & ~std::uint32_t(kChunkKeys - 1);
  const std::uint32_t qbase = kBatchPitch * b + kHeadDim * h;
  // The key and value rows of the pair, in 64 bits, cut to 32 with each thread's row.
  const std::uint64_t pairBytes = 2 * (key_batch_stride * b + key_head_stride * h);
  WidenedQuery query;

  // Score and stage each thread's key.
  g.each([&](SdpSingleBlockState&, const sycl::nd_item<2>& item) {
    const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
    const auto kvoff = static_cast<std::uint32_t>(256 * std::uint64_t(lid) + pairBytes) & 0xFFFFFFFEu;
    const auto* keys = reinterpret_cast<const unsigned char*>(k);
    const float e = scoreRows(query.of(elementAt<half>(q, 2 * qbase)), elementAt<half>(keys, kvoff));
    storeLocalWord<float>(kSingleBlockExponents + 4 * lid, boundedExponent(e));
    stageRow<half>(elementAt<half>(v, kvoff), 32 * lid, 32 * kvpad);

    // Pad rows and slots, shared among the threads when there are fewer threads than pads.
    for (std::uint32_t p = kv + lid; p < kvpad; p += kv) stageRow<half>(nullptr, 32 * p, 32 * kvpad);
    for (std::uint32_t p = kv + lid; p < slots; p += kv) storeLocalWord<float>(kSingleBlockExponents + 4 * p, kNoKey);
  });
  g.barrier();

  // Column block j, by thread j (threads j, j + kv, ... share them when kv_len < 8).
  g.each([&](SdpSingleBlockState&, const sycl::nd_item<2>& item) {
    const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
    for (std::uint32_t j = lid; j < kColumnBlocks; j += kv) {
      RunningSoftmax<kColumns> soft;
      for (std::uint32_t row0 = 0; row0 < kvpad; row0 += kChunkKeys) {
        const std::uint32_t rows = kvpad - row0 < kChunkKeys ? kvpad - row0 : kChunkKeys;
        foldRows<half>(soft, kSingleBlockExponents + 4 * row0, 32 * (kvpad * j + row0),
                       rows / ChunkLayout<half>::kRowsPerRead);
      }
      const auto result = convert<half>(soft.normalised());
      storeGlobalBlock<half, kColumns, kWriteBack, kWriteBack>(out + qbase + kColumns * j, result);
    }
  });
}

// sdpFp16Chunked: keys in chunks of 64, any kv_len.
template <typename Group>
void sdpFp16ChunkedPhases(Group& g, const unsigned char* q, const half* k, const unsigned char* v, half* out,
                          std::uint64_t kv_len, std::uint64_t key_batch_stride, std::uint64_t key_head_stride) {
  const auto h = static_cast<std::uint32_t>(g.get_group(0));
  const auto b = static_cast<std::uint32_t>(g.get_group(1));
  const auto kv = static_cast<std::int32_t>(static_cast<std::uint32_t>(kv_len));
  const auto s0 = static_cast<std::uint32_t>(key_batch_stride);
  const auto s1 = static_cast<std::uint32_t>(key_head_stride);
  const std::uint32_t qbase = kBatchPitch * b + kHeadDim * h;

  const half* query = elementAt<half>(q, 2 * qbase);
  WidenedQuery widened;
  attendChunked<half>(
      g, reinterpret_cast<const unsigned char*>(k), v, kv, [](const sycl::nd_item<2>&) {},
      [&](SdpChunkedState<half>&, const half* key) { return scoreRows(widened.of(query), key); },
      [&](const sycl::nd_item<2>& item) {
        return 256 * static_cast<std::uint32_t>(item.get_local_linear_id()) + 2 * (b * s0 + h * s1);
      },
      [&](const sycl::nd_item<2>& item, const simd<float, kColumns>& result) {
        const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
        storeGlobalBlock<half, kColumns, kWriteBack, kWriteBack>(out + qbase + kColumns * lid, convert<half>(result));
      });
}

// sdpFp32Chunked: keys in chunks of 64, any kv_len; kv_len == 0 writes zeros.
template <typename Group>
void sdpFp32ChunkedPhases(Group& g, const unsigned char* q, const unsigned char* k, const unsigned char* v,
                          unsigned char* out, std::uint64_t kv_len) {
  const auto h = static_cast<std::uint32_t>(g.get_group(0));
  const auto b = static_cast<std::uint32_t>(g.get_group(1));
  const auto kv = static_cast<std::uint32_t>(kv_len);
  const std::uint32_t row = 32 * b + h;

  attendChunked<float>(
      g, k, v, static_cast<std::int32_t>(kv),
      [&](const sycl::nd_item<2>&) {
        return loadGlobalSpan<float, kHeadDim, kCached, kCached>(elementAt<float>(q, 512 * row));
      },
      [](SdpChunkedState<float>& s, const float* key) {
        return score(s.query, loadGlobalSpan<float, kHeadDim, kCached, kCached>(key));
      },
      [&](const sycl::nd_item<2>& item) {
        return 512 * (row * kv + static_cast<std::uint32_t>(item.get_local_linear_id()));
      },
      [&](const sycl::nd_item<2>& item, const simd<float, kColumns>& result) {
        const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
        auto* dst = reinterpret_cast<float*>(out + 4 * (kHeadDim * row + kColumns * lid));
        storeGlobalBlock<float, kColumns, kWriteBack, kWriteBack>(dst, result);
      });
}

template <SdpFp16Kernel Which>
std::string SdpFp16KernelArgs<Which>::kernel_name() {
  return Which == SdpFp16Kernel::SingleBlock ? "sdpFp16SingleBlock" : "sdpFp16Chunked";
}

template <SdpFp16Kernel Which>
template <typename Group>
void SdpFp16KernelArgs<Which>::phases(Group& g) const {
  if constexpr (Which == SdpFp16Kernel::SingleBlock)
    sdpFp16SingleBlockPhases(g, q, k, v, out, kv_len, key_batch_stride, key_head_stride);
  else
    sdpFp16ChunkedPhases(g, q, k, v, out, kv_len, key_batch_stride, key_head_stride);
}

template <SdpFp16Kernel Which>
void SdpFp16KernelArgs<Which>::operator()(sycl::nd_item<2> item) const {
  vx::run_phases(*this, item);
}

template <SdpFp16Kernel Which>
void SdpFp16KernelArgs<Which>::run_group(sycl::detail::group_context& group) const {
  vx::run_phases(*this, group);
}

template struct SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>;
template struct SdpFp16KernelArgs<SdpFp16Kernel::Chunked>;

std::string SdpFp32KernelArgs::kernel_name() { return "sdpFp32Chunked"; }

template <typename Group>
void SdpFp32KernelArgs::phases(Group& g) const {
  sdpFp32ChunkedPhases(g, q, k, v, out, kv_len);
}

void SdpFp32KernelArgs::operator()(sycl::nd_item<2> item) const { vx::run_phases(*this, item); }
void SdpFp32KernelArgs::run_group(sycl::detail::group_context& group) const { vx::run_phases(*this, group); }

}  // namespace tarsio
