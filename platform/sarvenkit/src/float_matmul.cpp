// Float matrix products as kernel launches of the device. Each work-group (of one
// work-item) computes one piece of the output, so a product spreads over the device's
// worker pool as every kernel does: no second pool of threads competes with the workers
// for the cores, and the thread that waits for the product helps run it.
//
// Two routines share the work. Matrix-vector shapes (a few rows of a, and b stored with K
// contiguous, as F.linear passes a weight's transpose) take dot products of b's columns
// with a's rows: each weight row streams from memory once, requested into the cache
// ahead of its use, which is what bounds such a product. Every other shape runs a blocked
// product: cache-sized tiles of a and b are packed, a register-blocked kernel accumulates
// them into a float tile of the output, and that tile is finished once K is exhausted.

#include "float_matmul.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sycl/handler.hpp>
#include <sycl/nd_range.hpp>

#include "streams.hpp"

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
#include <immintrin.h>
#endif

namespace sarvenkit {

namespace {

// --- one vector of float lanes: AVX-512 or AVX2 with FMA when the build targets them
// (the project builds for the machine it runs on), plain loops with the same results
// otherwise ---

#if defined(__AVX512F__)
constexpr int kLanes = 16;
using vec = __m512;
inline vec vzero() { return _mm512_setzero_ps(); }
inline vec vbroadcast(float x) { return _mm512_set1_ps(x); }
inline vec vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, vec v) { _mm512_storeu_ps(p, v); }
inline vec vfma(vec a, vec b, vec c) { return _mm512_fmadd_ps(a, b, c); }
// The shuffles below take their masked forms with every lane selected: the unmasked ones
// start from an undefined vector, which GCC 12 reports as used uninitialized.
constexpr __mmask16 kAllLanes = 0xFFFF;
#define SARVENKIT_SHUFFLE_128(a, b, imm) _mm512_mask_shuffle_f32x4(a, kAllLanes, a, b, imm)
#define SARVENKIT_SHUFFLE_32(a, b, imm) _mm512_mask_shuffle_ps(a, kAllLanes, a, b, imm)
inline float vsum(vec v) {
  v = _mm512_add_ps(v, SARVENKIT_SHUFFLE_128(v, v, 0x4E));  // the two halves
  v = _mm512_add_ps(v, SARVENKIT_SHUFFLE_128(v, v, 0xB1));  // the two quarters of each
  v = _mm512_add_ps(v, SARVENKIT_SHUFFLE_32(v, v, 0x4E));
  v = _mm512_add_ps(v, SARVENKIT_SHUFFLE_32(v, v, 0xB1));
  return _mm512_cvtss_f32(v);
}
// transpose() transposes the kLanes x kLanes floats of `rows` in place.
inline void transpose(vec (&rows)[kLanes]) {
  vec t[kLanes];
  for (int i = 0; i < kLanes; i += 2) {  // pairs of rows interleaved
    t[i] = _mm512_mask_unpacklo_ps(rows[i], kAllLanes, rows[i], rows[i + 1]);
    t[i + 1] = _mm512_mask_unpackhi_ps(rows[i], kAllLanes, rows[i], rows[i + 1]);
  }
  for (int i = 0; i < kLanes; i += 4) {  // quadruples within each 128-bit lane
    rows[i] = SARVENKIT_SHUFFLE_32(t[i], t[i + 2], 0x44);
    rows[i + 1] = SARVENKIT_SHUFFLE_32(t[i], t[i + 2], 0xEE);
    rows[i + 2] = SARVENKIT_SHUFFLE_32(t[i + 1], t[i + 3], 0x44);
    rows[i + 3] = SARVENKIT_SHUFFLE_32(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {  // 128-bit lanes of rows four apart
    t[i] = SARVENKIT_SHUFFLE_128(rows[i], rows[i + 4], 0x88);
    t[i + 4] = SARVENKIT_SHUFFLE_128(rows[i], rows[i + 4], 0xDD);
    t[i + 8] = SARVENKIT_SHUFFLE_128(rows[i + 8], rows[i + 12], 0x88);
    t[i + 12] = SARVENKIT_SHUFFLE_128(rows[i + 8], rows[i + 12], 0xDD);
  }
  for (int i = 0; i < 8; ++i) {  // and of rows eight apart
    rows[i] = SARVENKIT_SHUFFLE_128(t[i], t[i + 8], 0x88);
    rows[i + 8] = SARVENKIT_SHUFFLE_128(t[i], t[i + 8], 0xDD);
  }
}
#undef SARVENKIT_SHUFFLE_32
#undef SARVENKIT_SHUFFLE_128
#elif defined(__AVX2__) && defined(__FMA__)
constexpr int kLanes = 8;
using vec = __m256;
inline vec vzero() { return _mm256_setzero_ps(); }
inline vec vbroadcast(float x) { return _mm256_set1_ps(x); }
inline vec vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, vec v) { _mm256_storeu_ps(p, v); }
inline vec vfma(vec a, vec b, vec c) { return _mm256_fmadd_ps(a, b, c); }
inline float vsum(vec v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}
inline void transpose(vec (&rows)[kLanes]) {
  vec t[kLanes];
  for (int i = 0; i < kLanes; i += 2) {
    t[i] = _mm256_unpacklo_ps(rows[i], rows[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < kLanes; i += 4) {
    rows[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    rows[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    rows[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    rows[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm256_permute2f128_ps(rows[i], rows[i + 4], 0x20);
    t[i + 4] = _mm256_permute2f128_ps(rows[i], rows[i + 4], 0x31);
  }
  for (int i = 0; i < kLanes; ++i) rows[i] = t[i];
}
#else
constexpr int kLanes = 8;
struct vec {
  float lane[kLanes];
};
inline vec vzero() { return vec{}; }
inline vec vbroadcast(float x) {
  vec v;
  std::fill(v.lane, v.lane + kLanes, x);
  return v;
}
inline vec vload(const float* p) {
  vec v;
  std::copy(p, p + kLanes, v.lane);
  return v;
}
inline void vstore(float* p, vec v) { std::copy(v.lane, v.lane + kLanes, p); }
inline vec vfma(vec a, vec b, vec c) {
  for (int l = 0; l < kLanes; ++l) c.lane[l] = std::fma(a.lane[l], b.lane[l], c.lane[l]);
  return c;
}
inline float vsum(vec v) {
  float s = 0.0f;
  for (float x : v.lane) s += x;
  return s;
}
inline void transpose(vec (&rows)[kLanes]) {
  for (int i = 0; i < kLanes; ++i)
    for (int j = i + 1; j < kLanes; ++j) std::swap(rows[i].lane[j], rows[j].lane[i]);
}
#endif

constexpr int64_t cdiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// --- the problem ---

// FloatMatrix is a (batch of) strided float matrices; a batch stride of 0 repeats one matrix.
struct FloatMatrix {
  const float* data;
  int64_t batch_stride, row_stride, col_stride;

  const float* at(int64_t batch, int64_t row, int64_t col) const {
    return data + batch * batch_stride + row * row_stride + col * col_stride;
  }
};

FloatMatrix matrix_of(const at::Tensor& t) {
  return {t.data_ptr<float>(), t.dim() == 3 ? t.stride(0) : 0, t.stride(-2), t.stride(-1)};
}

struct Product {
  int64_t batches, m, n, k;
  FloatMatrix a, b;
  FloatMatrix bias;  // data is null when the bias is not read
  float* out;
  int64_t out_batch_stride, out_row_stride, out_col_stride;
  float alpha, beta;

  // finish() stores the one output element (batch, i, j) from its accumulator `sum`.
  void finish(int64_t batch, int64_t i, int64_t j, float sum) const {
    float value = alpha * sum;
    if (bias.data) value += beta * *bias.at(batch, i, j);
    out[batch * out_batch_stride + i * out_row_stride + j * out_col_stride] = value;
  }
};

// copy_rows() copies rows [row0, row0 + rows) x columns [col0, col0 + cols) of matrix
// `batch` of `src` to dst, row r at dst + r * ld.
void copy_rows(const FloatMatrix& src, int64_t batch, int64_t row0, int64_t rows, int64_t col0, int64_t cols,
               float* dst, int64_t ld) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* from = src.at(batch, row0 + r, col0);
    float* to = dst + r * ld;
    if (src.col_stride == 1) {
      std::memcpy(to, from, cols * sizeof(float));
    } else {
      for (int64_t c = 0; c < cols; ++c) to[c] = from[c * src.col_stride];
    }
  }
}

// thread_buffer() is a buffer of the calling worker, kept for the thread's life: allocated
// afresh per work-group it would be fresh pages, faulted in and unmapped every time, each
// unmapping interrupting every core that runs one of the process's threads.
enum class Buffer { rows, a_tile, b_tile, out_tile, sums };

template <Buffer Which>
std::vector<float>& thread_buffer(size_t floats) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer;
}

// The work a work-group takes at least, in multiply-adds: enough that claiming it costs
// nothing next to running it, little enough that a product has a few pieces per worker.
constexpr int64_t kGroupMultiplyAdds = int64_t{1} << 19;

// --- matrix-vector shapes: dot products along contiguous K ---

constexpr int64_t kDotMaxRows = 8;  // a's rows up to which dot products beat the blocked product
// A block of a's rows against a block of b's columns: 8 x 2 accumulators of 16 lanes
// with AVX-512 (one pass over each column for up to 8 rows), 2 x 4 of 8 lanes with AVX2.
constexpr int kDotRowBlock = kLanes == 16 ? 8 : 2;
constexpr int kDotColumnBlock = kLanes == 16 ? 2 : 4;
// How far ahead of its use a column is requested into the cache, in floats: with the
// column block's columns, about 8 KiB in flight per worker, which the hardware's own
// prefetchers do not reach.
constexpr int64_t kDotPrefetchFloats = 8192 / sizeof(float) / kDotColumnBlock;
// a's rows go through K in segments that keep them in the first-level cache (24 KiB of
// them), reloaded there for every column block rather than from the second level.
constexpr int64_t kDotSegmentFloats = 6144;

// dot_block() adds the ROWS x COLS dot products of length k of a's rows (row r at
// a + r * lda, contiguous) with b's columns (column c at b + c * ldb, contiguous) to
// sums (row r, column c at sums[r * lds + c]), or stores them there when `first`. Each
// column may be requested ahead up to its element `reach` (k at least).
template <int ROWS, int COLS>
void dot_block(const float* a, int64_t lda, const float* b, int64_t ldb, int64_t k, int64_t reach, float* sums,
               int64_t lds, bool first) {
  vec acc[ROWS][COLS];
#pragma GCC unroll 16
  for (int i = 0; i < ROWS * COLS; ++i) acc[i / COLS][i % COLS] = vzero();
  int64_t kk = 0;
  for (; kk + kLanes <= k; kk += kLanes) {
    if (kk + kDotPrefetchFloats < reach) {
#pragma GCC unroll 4
      for (int c = 0; c < COLS; ++c) __builtin_prefetch(b + c * ldb + kk + kDotPrefetchFloats, 0, 3);
    }
    vec w[COLS];
#pragma GCC unroll 4
    for (int c = 0; c < COLS; ++c) w[c] = vload(b + c * ldb + kk);
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
      const vec x = vload(a + r * lda + kk);
#pragma GCC unroll 4
      for (int c = 0; c < COLS; ++c) acc[r][c] = vfma(x, w[c], acc[r][c]);
    }
  }
  for (int r = 0; r < ROWS; ++r) {
    for (int c = 0; c < COLS; ++c) {
      float s = vsum(acc[r][c]);
      for (int64_t t = kk; t < k; ++t) s = std::fma(a[r * lda + t], b[c * ldb + t], s);
      sums[r * lds + c] = first ? s : sums[r * lds + c] + s;
    }
  }
}

// DotSegment is one segment of K of a chunk of columns: a's rows and b's first column
// from the segment's start on, its length, how far b's columns may be requested ahead,
// and the chunk's sums (row i, column j at sums[i * lds + j]).
struct DotSegment {
  const float* rows;
  int64_t lda;
  const float* columns;
  int64_t ldb, k, reach;
  float* sums;
  int64_t lds;
  bool first;
};

// dot_columns() adds the segment's products of every row with the COLS columns from
// column j of the chunk on.
template <int COLS>
void dot_columns(const DotSegment& s, int64_t m, int64_t j) {
  using Block = void (*)(const float*, int64_t, const float*, int64_t, int64_t, int64_t, float*, int64_t, bool);
  static constexpr Block kRemainders[8] = {nullptr,
                                           dot_block<1, COLS>, dot_block<2, COLS>, dot_block<3, COLS>,
                                           dot_block<4, COLS>, dot_block<5, COLS>, dot_block<6, COLS>,
                                           dot_block<7, COLS>};
  static_assert(kDotRowBlock <= 8, "a remainder kernel for every row count below the row block");
  const float* columns = s.columns + j * s.ldb;
  int64_t i = 0;
  for (; i + kDotRowBlock <= m; i += kDotRowBlock)
    dot_block<kDotRowBlock, COLS>(s.rows + i * s.lda, s.lda, columns, s.ldb, s.k, s.reach, s.sums + i * s.lds + j,
                                  s.lds, s.first);
  if (i < m)
    kRemainders[m - i](s.rows + i * s.lda, s.lda, columns, s.ldb, s.k, s.reach, s.sums + i * s.lds + j, s.lds,
                       s.first);
}

// DotPlan splits each matrix's columns into `chunks` pieces of `columns` columns.
struct DotPlan {
  int64_t chunks, columns;
};

DotPlan plan_dot(const Product& p) {
  const int64_t most = cdiv(p.n, kDotColumnBlock);
  const int64_t chunks = std::clamp(p.m * p.n * p.k / kGroupMultiplyAdds, int64_t{1}, most);
  const int64_t columns = cdiv(cdiv(p.n, chunks), kDotColumnBlock) * kDotColumnBlock;
  return {cdiv(p.n, columns), columns};
}

// dot_group() runs piece `group` of a product whose b has contiguous columns and whose
// a has at most kDotMaxRows rows: a range of columns of one matrix of the batch.
void dot_group(const Product& p, const DotPlan& plan, int64_t group) {
  const int64_t batch = group / plan.chunks;
  const int64_t j0 = group % plan.chunks * plan.columns;
  const int64_t cols = std::min(p.n, j0 + plan.columns) - j0;
  const float* rows = p.a.at(batch, 0, 0);
  int64_t lda = p.a.row_stride;
  if (p.a.col_stride != 1) {
    std::vector<float>& buffer = thread_buffer<Buffer::rows>(p.m * p.k);
    copy_rows(p.a, batch, 0, p.m, 0, p.k, buffer.data(), p.k);
    rows = buffer.data();
    lda = p.k;
  }
  float* sums = thread_buffer<Buffer::sums>(p.m * cols).data();
  const int64_t segment = std::max<int64_t>(kLanes, kDotSegmentFloats / p.m / kLanes * kLanes);
  for (int64_t k0 = 0; k0 < p.k; k0 += segment) {
    const DotSegment s{rows + k0, lda, p.b.at(batch, k0, j0), p.b.col_stride, std::min(segment, p.k - k0),
                       p.k - k0, sums, cols, k0 == 0};
    int64_t j = 0;
    for (; j + kDotColumnBlock <= cols; j += kDotColumnBlock) dot_columns<kDotColumnBlock>(s, p.m, j);
    for (; j < cols; ++j) dot_columns<1>(s, p.m, j);
  }
  for (int64_t i = 0; i < p.m; ++i)
    for (int64_t j = 0; j < cols; ++j) p.finish(batch, i, j0 + j, sums[i * cols + j]);
}

// --- every other shape: packed tiles and a register-blocked kernel ---

// A ROWS x (two vectors) block of the output in registers: 8 x 32 floats with AVX-512 (16
// accumulators of 32 registers), 6 x 16 with AVX2 (12 of 16).
constexpr int kMicroRows = kLanes == 16 ? 8 : 6;
constexpr int kMicroCols = 2 * kLanes;
constexpr int64_t kTileRows = 16 * kMicroRows;
constexpr int64_t kTileCols = 8 * kMicroCols;
constexpr int64_t kTileDepth = 256;  // a's tile (128 KiB) and b's (256 KiB) stay in L2
// Column tiles narrow down to a panel until a product has this many tiles, so that
// every worker gets a few.
constexpr int64_t kMinTiles = 32;

// micro_kernel() adds the ROWS x kMicroCols product of depth kb of a (row r at a + r * lda,
// contiguous) and b (kMicroCols contiguous floats per k, row kk at b + kk * ldb) to c (row
// r at c + r * ldc), or stores it there when `first`.
template <int ROWS>
void micro_kernel(int64_t kb, const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                  bool first) {
  vec acc[ROWS][2];
#pragma GCC unroll 8
  for (int r = 0; r < ROWS; ++r) {
    acc[r][0] = first ? vzero() : vload(c + r * ldc);
    acc[r][1] = first ? vzero() : vload(c + r * ldc + kLanes);
  }
  for (int64_t kk = 0; kk < kb; ++kk) {
    const vec b0 = vload(b + kk * ldb);
    const vec b1 = vload(b + kk * ldb + kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
      const vec x = vbroadcast(a[r * lda + kk]);
      acc[r][0] = vfma(x, b0, acc[r][0]);
      acc[r][1] = vfma(x, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < ROWS; ++r) {
    vstore(c + r * ldc, acc[r][0]);
    vstore(c + r * ldc + kLanes, acc[r][1]);
  }
}

using MicroKernel = void (*)(int64_t, const float*, int64_t, const float*, int64_t, float*, int64_t, bool);
constexpr MicroKernel kMicroKernels[9] = {nullptr,         micro_kernel<1>, micro_kernel<2>,
                                          micro_kernel<3>, micro_kernel<4>, micro_kernel<5>,
                                          micro_kernel<6>, micro_kernel<7>, micro_kernel<8>};
static_assert(kMicroRows <= 8, "a kernel for every row count up to kMicroRows");

constexpr int64_t kPackPrefetchFloats = 4 * kLanes;

// pack_panel() copies rows [k0, k0 + kb) x columns [j0, j0 + cols) of matrix `batch` of b
// (cols <= kMicroCols) to dst, k-major with kMicroCols floats per k, the columns past
// `cols` zero.
void pack_panel(const FloatMatrix& b, int64_t batch, int64_t k0, int64_t kb, int64_t j0, int64_t cols, float* dst) {
  const float* from = b.at(batch, k0, j0);
  if (b.col_stride == 1 && cols == kMicroCols) {
    for (int64_t kk = 0; kk < kb; ++kk) {
      vstore(dst + kk * kMicroCols, vload(from + kk * b.row_stride));
      vstore(dst + kk * kMicroCols + kLanes, vload(from + kk * b.row_stride + kLanes));
    }
    return;
  }
  int64_t k_done = 0;
  if (b.row_stride == 1 && cols == kMicroCols) {
    // a transposed operand: load square blocks along its contiguous K and transpose them,
    // the columns' next blocks requested ahead (a panel's columns are more streams than
    // the hardware's prefetchers follow)
    k_done = kb / kLanes * kLanes;
    for (int c0 = 0; c0 < kMicroCols; c0 += kLanes) {
      for (int64_t kk = 0; kk < k_done; kk += kLanes) {
        vec block[kLanes];
        for (int c = 0; c < kLanes; ++c) {
          const float* column = from + (c0 + c) * b.col_stride + kk;
          if (kk + kPackPrefetchFloats < kb) __builtin_prefetch(column + kPackPrefetchFloats, 0, 3);
          block[c] = vload(column);
        }
        transpose(block);
        for (int l = 0; l < kLanes; ++l) vstore(dst + (kk + l) * kMicroCols + c0, block[l]);
      }
    }
  }
  for (int64_t c = 0; c < cols; ++c) {
    const float* column = from + c * b.col_stride;
    for (int64_t kk = k_done; kk < kb; ++kk) dst[kk * kMicroCols + c] = column[kk * b.row_stride];
  }
  for (int64_t kk = 0; kk < kb; ++kk) std::fill(dst + kk * kMicroCols + cols, dst + (kk + 1) * kMicroCols, 0.0f);
}

// BlockedPlan splits each matrix into row tiles x column tiles of tile_cols columns.
struct BlockedPlan {
  int64_t row_tiles, col_tiles, tile_cols;
};

BlockedPlan plan_blocked(const Product& p) {
  const int64_t row_tiles = cdiv(p.m, kTileRows);
  int64_t tile_cols = kTileCols;
  while (tile_cols > kMicroCols && p.batches * row_tiles * cdiv(p.n, tile_cols) < kMinTiles) tile_cols /= 2;
  return {row_tiles, cdiv(p.n, tile_cols), tile_cols};
}

// blocked_group() finishes tile `group`: rows [i0, i0 + mb) x columns [j0, j0 + nb) of one
// matrix of the batch. a's rows are read in place when they are contiguous (packing them
// would copy the whole of a once per column tile). A tile of one row block uses b's full
// panels in place when their columns are contiguous, as nothing would read a packed copy
// twice.
void blocked_group(const Product& p, const BlockedPlan& plan, int64_t group) {
  const int64_t batch = group / (plan.row_tiles * plan.col_tiles);
  const int64_t i0 = group / plan.col_tiles % plan.row_tiles * kTileRows;
  const int64_t j0 = group % plan.col_tiles * plan.tile_cols;
  const int64_t mb = std::min(kTileRows, p.m - i0);
  const int64_t nb = std::min(plan.tile_cols, p.n - j0);
  const bool b_in_place = p.b.col_stride == 1 && mb <= kMicroRows;
  float* a_tile = thread_buffer<Buffer::a_tile>(kTileRows * kTileDepth).data();
  float* b_tile = thread_buffer<Buffer::b_tile>(kTileDepth * kTileCols).data();
  float* out_tile = thread_buffer<Buffer::out_tile>(kTileRows * kTileCols).data();
  const int64_t panels = cdiv(nb, kMicroCols);
  const int64_t ldc = panels * kMicroCols;
  for (int64_t k0 = 0; k0 < p.k; k0 += kTileDepth) {
    const int64_t kb = std::min(kTileDepth, p.k - k0);
    const float* rows = p.a.at(batch, i0, k0);
    int64_t lda = p.a.row_stride;
    if (p.a.col_stride != 1) {
      copy_rows(p.a, batch, i0, mb, k0, kb, a_tile, kb);
      rows = a_tile;
      lda = kb;
    }
    for (int64_t q = 0; q < panels; ++q) {
      const int64_t cols = std::min<int64_t>(kMicroCols, nb - q * kMicroCols);
      const float* panel = b_tile + q * kb * kMicroCols;
      int64_t ldb = kMicroCols;
      if (b_in_place && cols == kMicroCols) {
        panel = p.b.at(batch, k0, j0 + q * kMicroCols);
        ldb = p.b.row_stride;
      } else {
        pack_panel(p.b, batch, k0, kb, j0 + q * kMicroCols, cols, b_tile + q * kb * kMicroCols);
      }
      for (int64_t r = 0; r < mb; r += kMicroRows) {
        kMicroKernels[std::min<int64_t>(kMicroRows, mb - r)](kb, rows + r * lda, lda, panel, ldb,
                                                             out_tile + r * ldc + q * kMicroCols, ldc, k0 == 0);
      }
    }
  }
  for (int64_t r = 0; r < mb; ++r)
    for (int64_t c = 0; c < nb; ++c) p.finish(batch, i0 + r, j0 + c, out_tile[r * ldc + c]);
}

// --- no product: K == 0 or alpha == 0 leave beta * bias, or zeros ---

int64_t plan_rows(const Product& p) { return std::max<int64_t>(1, kGroupMultiplyAdds / std::max<int64_t>(1, p.n)); }

void scale_group(const Product& p, int64_t rows_per_group, int64_t group) {
  const int64_t end = std::min(p.batches * p.m, (group + 1) * rows_per_group);
  for (int64_t row = group * rows_per_group; row < end; ++row)
    for (int64_t j = 0; j < p.n; ++j) p.finish(row / p.m, row % p.m, j, 0.0f);
}

// --- the launch ---

enum class Routine { scale, dot, blocked };

// FloatMatmulKernel is the kernel functor: one work-item per work-group, one piece of the
// product per work-group.
struct FloatMatmulKernel {
  Product p;
  Routine routine;
  DotPlan dot;
  BlockedPlan blocked;
  int64_t rows_per_group;

  static std::string kernel_name() { return "sarvenkit_float_matmul"; }

  void operator()(const sycl::nd_item<2>& item) const {
    const auto group = static_cast<int64_t>(item.get_group(0));
    switch (routine) {
      case Routine::scale:
        scale_group(p, rows_per_group, group);
        break;
      case Routine::dot:
        dot_group(p, dot, group);
        break;
      case Routine::blocked:
        blocked_group(p, blocked, group);
        break;
    }
  }

  int64_t groups() const {
    switch (routine) {
      case Routine::scale:
        return cdiv(p.batches * p.m, rows_per_group);
      case Routine::dot:
        return p.batches * dot.chunks;
      case Routine::blocked:
        return p.batches * blocked.row_tiles * blocked.col_tiles;
    }
    return 0;
  }
};

}  // namespace

void float_matmul(const at::Tensor& out, const at::Tensor& a, const at::Tensor& b, const at::Tensor& bias,
                  double beta, double alpha) {
  TORCH_INTERNAL_ASSERT(out.scalar_type() == at::kFloat && a.scalar_type() == at::kFloat &&
                        b.scalar_type() == at::kFloat && (out.dim() == 2 || out.dim() == 3) &&
                        a.dim() == out.dim() && b.dim() == out.dim());
  FloatMatmulKernel kernel{};
  Product& p = kernel.p;
  p.batches = out.dim() == 3 ? out.size(0) : 1;
  p.m = out.size(-2);
  p.n = out.size(-1);
  p.k = a.size(-1);
  if (p.batches == 0 || p.m == 0 || p.n == 0) return;
  p.a = matrix_of(a);
  p.b = matrix_of(b);
  // A negative bit stands for a negation not yet applied: fold it into the factors.
  p.alpha = static_cast<float>(a.is_neg() != b.is_neg() ? -alpha : alpha);
  p.beta = static_cast<float>(bias.defined() && bias.is_neg() ? -beta : beta);
  if (bias.defined() && beta != 0.0) {
    TORCH_INTERNAL_ASSERT(bias.scalar_type() == at::kFloat);
    p.bias = matrix_of(bias.expand(out.sizes()));
  } else {
    p.bias = {nullptr, 0, 0, 0};
  }
  p.out = out.data_ptr<float>();
  p.out_batch_stride = out.dim() == 3 ? out.stride(0) : 0;
  p.out_row_stride = out.stride(-2);
  p.out_col_stride = out.stride(-1);

  if (p.k == 0 || p.alpha == 0.0f) {
    kernel.routine = Routine::scale;
    kernel.rows_per_group = plan_rows(p);
  } else if (p.m <= kDotMaxRows && p.b.row_stride == 1) {
    kernel.routine = Routine::dot;
    kernel.dot = plan_dot(p);
  } else {
    kernel.routine = Routine::blocked;
    kernel.blocked = plan_blocked(p);
  }
  const auto groups = static_cast<size_t>(kernel.groups());
  current_queue(out.device().index()).submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<2>(sycl::range<2>(groups, 1), sycl::range<2>(1, 1)), kernel);
  });
}

}  // namespace sarvenkit
