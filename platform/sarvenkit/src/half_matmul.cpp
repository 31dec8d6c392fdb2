// Half matrix products in float. The operands are converted piece by piece as the product
// reads them, so no float copy of a whole operand exists and the memory traffic stays
// that of half.
//
// Two routines share the work. Matrix-vector shapes (a few rows of a, and b stored with K
// contiguous, as F.linear passes a weight's transpose) take dot products of b's columns
// with a's rows: each weight row streams from memory once, converted as it is read, against
// a's rows converted once per thread. Every other shape runs a blocked product: cache-sized
// tiles of a and b are converted to float and packed, a register-blocked kernel
// accumulates them into a float tile of the output, and that tile is rounded to half once
// K is exhausted.

#include "half_matmul.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define SARVENKIT_HALF_MATMUL_AVX2 1
#else
#define SARVENKIT_HALF_MATMUL_AVX2 0
#endif

namespace sarvenkit {

namespace {

// --- eight float lanes: F16C, AVX2 and FMA when the build targets them (the project
// builds for the machine it runs on), plain loops with the same results otherwise ---

constexpr int kLanes = 8;

#if SARVENKIT_HALF_MATMUL_AVX2
using vec = __m256;
inline vec vzero() { return _mm256_setzero_ps(); }
inline vec vbroadcast(float x) { return _mm256_set1_ps(x); }
inline vec vload(const float* p) { return _mm256_loadu_ps(p); }
inline vec vload_half(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline void vstore(float* p, vec v) { _mm256_storeu_ps(p, v); }
inline vec vfma(vec a, vec b, vec c) { return _mm256_fmadd_ps(a, b, c); }
inline float vsum(vec v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}
// transpose8() transposes the 8 x 8 floats of `rows` in place.
inline void transpose8(vec (&rows)[kLanes]) {
  vec pairs[kLanes], quads[kLanes];
  for (int i = 0; i < kLanes; i += 2) {
    pairs[i] = _mm256_unpacklo_ps(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_ps(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < kLanes; i += 4) {
    quads[i] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0x44);
    quads[i + 1] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0xEE);
    quads[i + 2] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0x44);
    quads[i + 3] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    rows[i] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x20);
    rows[i + 4] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x31);
  }
}
inline float to_float(c10::Half h) { return _cvtsh_ss(h.x); }
inline c10::Half to_half(float f) {
  return c10::Half(static_cast<unsigned short>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)), c10::Half::from_bits());
}
#else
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
inline vec vload_half(const c10::Half* p) {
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
inline void transpose8(vec (&rows)[kLanes]) {
  for (int i = 0; i < kLanes; ++i)
    for (int j = i + 1; j < kLanes; ++j) std::swap(rows[i].lane[j], rows[j].lane[i]);
}
inline float to_float(c10::Half h) { return static_cast<float>(h); }
inline c10::Half to_half(float f) { return c10::Half(f); }
#endif

// parallel_chunks() calls f(begin, end) on consecutive chunks of [0, tasks), each of at
// least `grain` tasks, on all cores. The product is the device's work, so it spreads over
// every core the process may use, as the device's kernels do, whatever PyTorch's CPU
// operators are set to (on a queue worker, PyTorch's thread count is in any case whatever
// that worker saw first). There are a few chunks per core, taken in turn, so that a core
// the machine lends elsewhere for a while delays the product by one chunk at most.
constexpr int64_t kChunksPerCore = 4;

template <typename F>
void parallel_chunks(int64_t tasks, int64_t grain, const F& f) {
  const int64_t cores = omp_get_num_procs();
  const int64_t chunks = std::min(kChunksPerCore * cores, (tasks + grain - 1) / grain);
  if (chunks <= 1 || cores <= 1 || omp_in_parallel()) {
    f(0, tasks);
    return;
  }
  const int64_t per_chunk = (tasks + chunks - 1) / chunks;
  std::exception_ptr error;
#pragma omp parallel for num_threads(std::min(cores, chunks)) schedule(dynamic, 1)
  for (int64_t chunk = 0; chunk < chunks; ++chunk) {
    try {
      if (chunk * per_chunk < tasks) f(chunk * per_chunk, std::min(tasks, (chunk + 1) * per_chunk));
    } catch (...) {
#pragma omp critical(sarvenkit_half_matmul_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// --- the problem ---

// HalfMatrix is a (batch of) strided Half matrices; a batch stride of 0 repeats one matrix.
struct HalfMatrix {
  const c10::Half* data;
  int64_t batch_stride, row_stride, col_stride;

  const c10::Half* at(int64_t batch, int64_t row, int64_t col) const {
    return data + batch * batch_stride + row * row_stride + col * col_stride;
  }
};

HalfMatrix matrix_of(const at::Tensor& t) {
  return {t.data_ptr<c10::Half>(), t.dim() == 3 ? t.stride(0) : 0, t.stride(-2), t.stride(-1)};
}

struct Product {
  int64_t batches, m, n, k;
  HalfMatrix a, b;
  HalfMatrix bias;  // data is null when the bias is not read
  c10::Half* out;
  int64_t out_batch_stride, out_row_stride, out_col_stride;
  float alpha, beta;

  // finish() rounds the one output element (batch, i, j) to half from its float
  // accumulator `sum`, the bias added in float first.
  void finish(int64_t batch, int64_t i, int64_t j, float sum) const {
    float value = alpha * sum;
    if (bias.data) value += beta * to_float(*bias.at(batch, i, j));
    out[batch * out_batch_stride + i * out_row_stride + j * out_col_stride] = to_half(value);
  }
};

// convert_rows() writes rows [row0, row0 + rows) x columns [col0, col0 + cols) of matrix
// `batch` of `src` as float to dst, row r at dst + r * ld.
void convert_rows(const HalfMatrix& src, int64_t batch, int64_t row0, int64_t rows, int64_t col0, int64_t cols,
                  float* dst, int64_t ld) {
  for (int64_t r = 0; r < rows; ++r) {
    const c10::Half* from = src.at(batch, row0 + r, col0);
    float* to = dst + r * ld;
    int64_t c = 0;
    if (src.col_stride == 1) {
      for (; c + kLanes <= cols; c += kLanes) vstore(to + c, vload_half(from + c));
    }
    for (; c < cols; ++c) to[c] = to_float(from[c * src.col_stride]);
  }
}

// --- matrix-vector shapes: dot products along contiguous K ---

constexpr int64_t kDotMaxRows = 8;             // a's rows up to which dot products beat the blocked product
constexpr int64_t kDotMaxRowFloats = 1 << 18;  // a's rows in float per chunk: 1 MiB at most
constexpr int64_t kDotColumnsPerTask = 64;     // b's columns a chunk takes at least
constexpr int kDotRowBlock = 2;                // a's rows against kDotColumnBlock columns: 8 accumulators
constexpr int kDotColumnBlock = 4;

// dot_block() computes the ROWS x COLS dot products of length k of a's rows (float, row r
// at a + r * lda) with b's columns (half, column c at b + c * ldb, contiguous).
template <int ROWS, int COLS>
void dot_block(const float* a, int64_t lda, const c10::Half* b, int64_t ldb, int64_t k, float (&sums)[ROWS][COLS]) {
  vec acc[ROWS][COLS];
#pragma GCC unroll 8
  for (int i = 0; i < ROWS * COLS; ++i) acc[i / COLS][i % COLS] = vzero();
  int64_t kk = 0;
  for (; kk + kLanes <= k; kk += kLanes) {
    vec w[COLS];
#pragma GCC unroll 4
    for (int c = 0; c < COLS; ++c) w[c] = vload_half(b + c * ldb + kk);
#pragma GCC unroll 2
    for (int r = 0; r < ROWS; ++r) {
      const vec x = vload(a + r * lda + kk);
#pragma GCC unroll 4
      for (int c = 0; c < COLS; ++c) acc[r][c] = vfma(x, w[c], acc[r][c]);
    }
  }
  for (int r = 0; r < ROWS; ++r) {
    for (int c = 0; c < COLS; ++c) {
      float s = vsum(acc[r][c]);
      for (int64_t t = kk; t < k; ++t) s += a[r * lda + t] * to_float(b[c * ldb + t]);
      sums[r][c] = s;
    }
  }
}

// dot_columns() finishes columns [j, j + COLS) of every row of matrix `batch`; `rows`
// holds a's rows of that matrix in float.
template <int COLS>
void dot_columns(const Product& p, int64_t batch, const float* rows, int64_t j) {
  const c10::Half* columns = p.b.at(batch, 0, j);
  int64_t i = 0;
  for (; i + kDotRowBlock <= p.m; i += kDotRowBlock) {
    float sums[kDotRowBlock][COLS];
    dot_block(rows + i * p.k, p.k, columns, p.b.col_stride, p.k, sums);
    for (int r = 0; r < kDotRowBlock; ++r)
      for (int c = 0; c < COLS; ++c) p.finish(batch, i + r, j + c, sums[r][c]);
  }
  for (; i < p.m; ++i) {
    float sums[1][COLS];
    dot_block(rows + i * p.k, p.k, columns, p.b.col_stride, p.k, sums);
    for (int c = 0; c < COLS; ++c) p.finish(batch, i, j + c, sums[0][c]);
  }
}

// thread_buffer() is the calling thread's buffer for a's rows in float, kept for the
// thread's life for the reason thread_tiles() gives (at most kDotMaxRowFloats).
std::vector<float>& thread_buffer() {
  thread_local std::vector<float> rows;
  return rows;
}

// dot_products() runs a product whose b has contiguous columns and whose a has at most
// kDotMaxRows short rows. Chunks split the columns of all batches; each converts a's rows
// of the batches it meets, which are small next to the columns it streams.
void dot_products(const Product& p) {
  parallel_chunks(p.batches * p.n, kDotColumnsPerTask, [&](int64_t begin, int64_t end) {
    std::vector<float>& rows = thread_buffer();
    if (rows.size() < static_cast<size_t>(p.m * p.k)) rows.resize(p.m * p.k);
    int64_t converted = -1;
    for (int64_t index = begin; index < end;) {
      const int64_t batch = index / p.n;
      const int64_t j_end = std::min(p.n, index % p.n + (end - index));
      if (batch != converted) {
        convert_rows(p.a, batch, 0, p.m, 0, p.k, rows.data(), p.k);
        converted = batch;
      }
      int64_t j = index % p.n;
      for (; j + kDotColumnBlock <= j_end; j += kDotColumnBlock) dot_columns<kDotColumnBlock>(p, batch, rows.data(), j);
      for (; j < j_end; ++j) dot_columns<1>(p, batch, rows.data(), j);
      index = batch * p.n + j_end;
    }
  });
}

// --- every other shape: packed tiles and a register-blocked kernel ---

constexpr int kMicroRows = 6;  // 6 x 16 floats: 12 accumulators of 8 lanes
constexpr int kMicroCols = 2 * kLanes;
constexpr int64_t kTileRows = 16 * kMicroRows;
constexpr int64_t kTileCols = 8 * kMicroCols;
constexpr int64_t kTileDepth = 256;  // a tile (96 KiB) and b tile (128 KiB) of float stay in L2

// micro_kernel() adds the ROWS x kMicroCols product of depth kb of a (rows of floats,
// row r at a + r * kb) and b (packed: kMicroCols floats per k) to c (row r at c + r * ldc),
// or stores it there when `first`.
template <int ROWS>
void micro_kernel(int64_t kb, const float* a, const float* b, float* c, int64_t ldc, bool first) {
  vec acc[ROWS][2];
#pragma GCC unroll 6
  for (int r = 0; r < ROWS; ++r) {
    acc[r][0] = first ? vzero() : vload(c + r * ldc);
    acc[r][1] = first ? vzero() : vload(c + r * ldc + kLanes);
  }
  for (int64_t kk = 0; kk < kb; ++kk) {
    const vec b0 = vload(b + kk * kMicroCols);
    const vec b1 = vload(b + kk * kMicroCols + kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < ROWS; ++r) {
      const vec x = vbroadcast(a[r * kb + kk]);
      acc[r][0] = vfma(x, b0, acc[r][0]);
      acc[r][1] = vfma(x, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < ROWS; ++r) {
    vstore(c + r * ldc, acc[r][0]);
    vstore(c + r * ldc + kLanes, acc[r][1]);
  }
}

using MicroKernel = void (*)(int64_t, const float*, const float*, float*, int64_t, bool);
constexpr MicroKernel kMicroKernels[kMicroRows + 1] = {nullptr,          micro_kernel<1>, micro_kernel<2>,
                                                       micro_kernel<3>,  micro_kernel<4>, micro_kernel<5>,
                                                       micro_kernel<6>};

// pack_b() converts rows [k0, k0 + kb) x columns [j0, j0 + nb) of matrix `batch` of b to
// float panels of kMicroCols columns (panel q at dst + q * kb * kMicroCols, k-major), the
// columns past nb zero.
void pack_b(const HalfMatrix& b, int64_t batch, int64_t k0, int64_t kb, int64_t j0, int64_t nb, float* dst) {
  for (int64_t q = 0; q * kMicroCols < nb; ++q) {
    const int64_t cols = std::min<int64_t>(kMicroCols, nb - q * kMicroCols);
    float* panel = dst + q * kb * kMicroCols;
    const c10::Half* from = b.at(batch, k0, j0 + q * kMicroCols);
    if (b.col_stride == 1 && cols == kMicroCols) {
      for (int64_t kk = 0; kk < kb; ++kk) {
        vstore(panel + kk * kMicroCols, vload_half(from + kk * b.row_stride));
        vstore(panel + kk * kMicroCols + kLanes, vload_half(from + kk * b.row_stride + kLanes));
      }
      continue;
    }
    int64_t k_done = 0;
    if (b.row_stride == 1 && cols == kMicroCols) {
      // a transposed operand: convert 8 x 8 blocks along its contiguous K and transpose them
      for (; k_done + kLanes <= kb; k_done += kLanes) {
        for (int c0 = 0; c0 < kMicroCols; c0 += kLanes) {
          vec block[kLanes];
          for (int c = 0; c < kLanes; ++c) block[c] = vload_half(from + (c0 + c) * b.col_stride + k_done);
          transpose8(block);
          for (int l = 0; l < kLanes; ++l) vstore(panel + (k_done + l) * kMicroCols + c0, block[l]);
        }
      }
    }
    for (int64_t c = 0; c < cols; ++c) {
      const c10::Half* column = from + c * b.col_stride;
      for (int64_t kk = k_done; kk < kb; ++kk) panel[kk * kMicroCols + c] = to_float(column[kk * b.row_stride]);
    }
    for (int64_t kk = 0; kk < kb; ++kk) std::fill(panel + kk * kMicroCols + cols, panel + (kk + 1) * kMicroCols, 0.0f);
  }
}

// Tiles holds one thread's float tiles of a, b and the output.
struct Tiles {
  std::vector<float> a = std::vector<float>(kTileRows * kTileDepth);
  std::vector<float> b = std::vector<float>(kTileDepth * kTileCols);
  std::vector<float> out = std::vector<float>(kTileRows * kTileCols);
};

// thread_tiles() is the calling thread's Tiles, kept for the thread's life: allocated
// afresh per product they would be fresh pages, faulted in and unmapped on every call,
// each unmapping interrupting every core that runs one of the process's threads.
Tiles& thread_tiles() {
  thread_local Tiles tiles;
  return tiles;
}

// product_tile() finishes rows [i0, i0 + mb) x columns [j0, j0 + nb) of matrix `batch`.
void product_tile(const Product& p, int64_t batch, int64_t i0, int64_t mb, int64_t j0, int64_t nb, Tiles& tiles) {
  const int64_t panels = (nb + kMicroCols - 1) / kMicroCols;
  const int64_t ldc = panels * kMicroCols;
  for (int64_t k0 = 0; k0 < p.k; k0 += kTileDepth) {
    const int64_t kb = std::min(kTileDepth, p.k - k0);
    convert_rows(p.a, batch, i0, mb, k0, kb, tiles.a.data(), kb);
    pack_b(p.b, batch, k0, kb, j0, nb, tiles.b.data());
    for (int64_t q = 0; q < panels; ++q) {
      for (int64_t r = 0; r < mb; r += kMicroRows) {
        kMicroKernels[std::min<int64_t>(kMicroRows, mb - r)](kb, tiles.a.data() + r * kb,
                                                             tiles.b.data() + q * kb * kMicroCols,
                                                             tiles.out.data() + r * ldc + q * kMicroCols, ldc, k0 == 0);
      }
    }
  }
  for (int64_t r = 0; r < mb; ++r)
    for (int64_t c = 0; c < nb; ++c) p.finish(batch, i0 + r, j0 + c, tiles.out[r * ldc + c]);
}

void blocked_product(const Product& p) {
  const int64_t row_tiles = (p.m + kTileRows - 1) / kTileRows;
  const int64_t col_tiles = (p.n + kTileCols - 1) / kTileCols;
  parallel_chunks(p.batches * row_tiles * col_tiles, 1, [&](int64_t begin, int64_t end) {
    Tiles& tiles = thread_tiles();
    for (int64_t t = begin; t < end; ++t) {
      const int64_t batch = t / (row_tiles * col_tiles);
      const int64_t i0 = t / col_tiles % row_tiles * kTileRows;
      const int64_t j0 = t % col_tiles * kTileCols;
      product_tile(p, batch, i0, std::min(kTileRows, p.m - i0), j0, std::min(kTileCols, p.n - j0), tiles);
    }
  });
}

// empty_product() finishes every element of a product whose a @ b term is zero without
// being computed: K = 0, or alpha = 0.
void empty_product(const Product& p) {
  parallel_chunks(p.batches * p.m, 1, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row)
      for (int64_t j = 0; j < p.n; ++j) p.finish(row / p.m, row % p.m, j, 0.0f);
  });
}

}  // namespace

void half_matmul(const at::Tensor& out, const at::Tensor& a, const at::Tensor& b, const at::Tensor& bias,
                 double beta, double alpha) {
  TORCH_INTERNAL_ASSERT(out.scalar_type() == at::kHalf && a.scalar_type() == at::kHalf &&
                        b.scalar_type() == at::kHalf && (out.dim() == 2 || out.dim() == 3) &&
                        a.dim() == out.dim() && b.dim() == out.dim());
  Product p{};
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
    TORCH_INTERNAL_ASSERT(bias.scalar_type() == at::kHalf);
    p.bias = matrix_of(bias.expand(out.sizes()));
  } else {
    p.bias = {nullptr, 0, 0, 0};
  }
  p.out = out.data_ptr<c10::Half>();
  p.out_batch_stride = out.dim() == 3 ? out.stride(0) : 0;
  p.out_row_stride = out.stride(-2);
  p.out_col_stride = out.stride(-1);

  // alpha = 0 skips the product, as BLAS does, so NaN and infinity in a and b do not
  // reach the result (0 * inf would).
  if (p.k == 0 || alpha == 0.0)
    empty_product(p);
  else if (p.m <= kDotMaxRows && p.m * p.k <= kDotMaxRowFloats && p.b.row_stride == 1)
    dot_products(p);
  else
    blocked_product(p);
}

}  // namespace sarvenkit
