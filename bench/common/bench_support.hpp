#pragma once
// What the C++ benchmarks share: timing, the number of worker threads, memory laid out
// as a device allocator would hand it out, and the machine's read bandwidth (wide vector
// loads on every core) that the bandwidth figures are set beside.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarsio::bench {

using Clock = std::chrono::steady_clock;

// Options are what every benchmark program takes: `--csv PATH` to append its figures to
// PATH, `--quick` for fewer repeats and smaller buffers.
struct Options {
  const char* csv = nullptr;
  bool quick = false;
};

// parseOptions() reads the command line into `options`; on anything else it prints the
// usage and returns false.
inline bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--csv") == 0 && i + 1 < argc) {
      options.csv = argv[++i];
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--csv PATH] [--quick]\n", argv[0]);
      return false;
    }
  }
  return true;
}

// csvField() is `text` as one field of a CSV line: as it is, or between double quotes
// (each quote doubled) when it holds a comma, a quote or a line break.
inline std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

inline double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Random is a small xorshift generator of floats: next(scale) is `scale` times a uniform
// value in [-1, 1). Drawn as halves, such values make products and sums round at every
// step, and some products fall below binary16's normal range.
struct Random {
  std::uint64_t state;
  float next(float scale) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return scale * (float(state >> 40) / float(1u << 23) - 1.0f);
  }
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// workerCount() is the runtime's worker count: SARVENKIT_NUM_THREADS, else one per core.
inline unsigned workerCount() {
  if (const char* env = std::getenv("SARVENKIT_NUM_THREADS")) {
    const long n = std::strtol(env, nullptr, 10);
    if (n >= 1) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// onAllCores() runs fn(thread index) on `threads` threads released together and returns
// the wall time from the release to the last one's end.
inline double onAllCores(unsigned threads, const std::function<void(unsigned)>& fn) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      fn(t);
    });
  while (ready.load() != threads) {
  }
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  return secondsSince(t0);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char[], FreeDeleter>;

// allocateTouched() returns `bytes` bytes (rounded up to 64), 64-byte aligned and set to
// `fill`, first touched by `threads` threads in slices, as a device allocator spreading
// its pages over the cores would leave them. It exits on failure.
inline Bytes allocateTouched(std::size_t bytes, unsigned threads, unsigned char fill = 0) {
  const std::size_t size = (bytes + 63) / 64 * 64;
  Bytes b(static_cast<unsigned char*>(std::aligned_alloc(64, size)));
  if (!b) {
    std::fprintf(stderr, "out of memory for %zu bytes\n", size);
    std::exit(1);
  }
  unsigned char* raw = b.get();
  onAllCores(threads, [&](unsigned t) {
    const std::size_t lo = size * t / threads, hi = size * (t + 1) / threads;
    std::memset(raw + lo, fill, hi - lo);
  });
  return b;
}

// SpinBarrier holds `count` threads until all have arrived; it can be passed again and
// again. The waits it serves are mostly a few microseconds long, so a waiter spins first;
// then it sleeps (as the runtime's workers do), since on a busy machine the thread it
// waits for may be one that has no core, and a waiter that kept spinning would take it.
class SpinBarrier {
 public:
  explicit SpinBarrier(unsigned count) : count_(count) {}
  void arriveAndWait() {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      arrived_.store(0, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
      }
      wake_.notify_all();
      return;
    }
    for (unsigned spins = 0; spins < kSpins; ++spins) {
      if (generation_.load(std::memory_order_acquire) != generation) return;
      _mm_pause();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != generation; });
  }

 private:
  static constexpr unsigned kSpins = 4096;  // some tens of microseconds
  const unsigned count_;
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> generation_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

namespace detail {

// The slice readers sum their bytes into a value that is stored, so that no load can be
// dropped; the sums themselves mean nothing. The widest loads the CPU has set the pace:
// 64 bytes with AVX-512, 32 with AVX2, eight independent accumulators either way. A
// prefetch every 256 bytes, kPrefetchAhead ahead, keeps more lines in flight than the
// hardware prefetchers alone do: on an 8-core machine it read about 30 % faster.
constexpr std::size_t kPrefetchAhead = 8192;

__attribute__((target("avx512f"))) inline std::uint64_t readSlice512(const unsigned char* p, std::size_t bytes) {
  __m512i a[8];
  for (auto& v : a) v = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 512 <= bytes; i += 512) {
    _mm_prefetch(reinterpret_cast<const char*>(p + i + kPrefetchAhead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + i + kPrefetchAhead + 256), _MM_HINT_T0);
    for (int j = 0; j < 8; ++j)
      a[j] = _mm512_add_epi64(a[j], _mm512_load_si512(reinterpret_cast<const void*>(p + i + 64 * j)));
  }
  std::uint64_t lanes[8];
  for (int j = 1; j < 8; ++j) a[0] = _mm512_add_epi64(a[0], a[j]);
  _mm512_storeu_si512(lanes, a[0]);
  std::uint64_t sum = 0;
  for (std::uint64_t lane : lanes) sum += lane;
  for (; i < bytes; ++i) sum += p[i];
  return sum;
}

__attribute__((target("avx2"))) inline std::uint64_t readSlice256(const unsigned char* p, std::size_t bytes) {
  __m256i a[8];
  for (auto& v : a) v = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 256 <= bytes; i += 256) {
    _mm_prefetch(reinterpret_cast<const char*>(p + i + kPrefetchAhead), _MM_HINT_T0);
    for (int j = 0; j < 8; ++j)
      a[j] = _mm256_add_epi64(a[j], _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32 * j)));
  }
  std::uint64_t lanes[4];
  for (int j = 1; j < 8; ++j) a[0] = _mm256_add_epi64(a[0], a[j]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a[0]);
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < bytes; ++i) sum += p[i];
  return sum;
}

inline std::uint64_t readSliceWords(const unsigned char* p, std::size_t bytes) {
  std::uint64_t acc[8] = {};
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64)
    for (int j = 0; j < 8; ++j) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * j, sizeof w);
      acc[j] += w;
    }
  std::uint64_t sum = acc[0] + acc[1] + acc[2] + acc[3] + acc[4] + acc[5] + acc[6] + acc[7];
  for (; i < bytes; ++i) sum += p[i];
  return sum;
}

}  // namespace detail

// readSlice() reads `bytes` bytes at `p` (64-byte aligned) with the widest loads this CPU
// has, chosen when the program runs, and returns a sum of them.
inline std::uint64_t readSlice(const unsigned char* p, std::size_t bytes) {
  static const auto reader = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &detail::readSlice512;
    if (__builtin_cpu_supports("avx2")) return &detail::readSlice256;
    return &detail::readSliceWords;
  }();
  return reader(p, bytes);
}

// readLoads() names the loads readSlice() uses on this CPU.
inline const char* readLoads() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return "AVX-512";
  if (__builtin_cpu_supports("avx2")) return "AVX2";
  return "64-bit";
}

// sliceOf() is thread t's share [lo, hi) of `bytes` bytes among `threads`, cut at 4 KiB
// so that no page is shared by two threads.
inline std::pair<std::size_t, std::size_t> sliceOf(std::size_t bytes, unsigned t, unsigned threads) {
  const std::size_t pages = (bytes + 4095) / 4096;
  return {std::min(bytes, pages * t / threads * 4096), std::min(bytes, pages * (t + 1) / threads * 4096)};
}

// readBandwidth() is the best GB/s of `passes` reads of a buffer of `bytes` bytes, far
// larger than the caches, by `threads` threads: each thread first touches the slice it
// then reads (so that its pages lie where it runs) and the same threads read pass after
// pass, released together. The best pass is what the memory gives when nothing else
// takes it, the figure every bandwidth is set beside.
inline double readBandwidth(std::size_t bytes, unsigned threads, int passes) {
  const std::size_t size = (bytes + 4095) / 4096 * 4096;
  Bytes data(static_cast<unsigned char*>(std::aligned_alloc(4096, size)));
  if (!data) {
    std::fprintf(stderr, "out of memory for %zu bytes\n", size);
    std::exit(1);
  }
  SpinBarrier barrier(threads);
  std::vector<std::uint64_t> sums(threads * 8);
  std::vector<double> seconds(passes);
  Clock::time_point start;
  onAllCores(threads, [&](unsigned t) {
    const auto [lo, hi] = sliceOf(size, t, threads);
    std::memset(data.get() + lo, 1, hi - lo);
    for (int p = 0; p < passes; ++p) {
      barrier.arriveAndWait();
      if (t == 0) start = Clock::now();
      barrier.arriveAndWait();
      sums[t * 8] += readSlice(data.get() + lo, hi - lo);
      barrier.arriveAndWait();
      if (t == 0) seconds[p] = secondsSince(start);
    }
  });
  return double(size) / *std::min_element(seconds.begin(), seconds.end()) / 1e9;
}

// kReadBandwidthVariable names the environment variable through which bench/run hands
// every benchmark the read bandwidth it measured once at its start, so that every ratio
// of one run divides by the same figure.
constexpr const char* kReadBandwidthVariable = "TARSIO_BENCH_READ_GBS";

// machineReadBandwidth() is the machine's read bandwidth in GB/s: the figure bench/run
// measured for this run, or else a measurement now with one thread per core (of 1 GiB,
// 256 MiB when quick).
inline double machineReadBandwidth(bool quick) {
  if (const char* env = std::getenv(kReadBandwidthVariable)) {
    const double gbs = std::strtod(env, nullptr);
    if (gbs > 0) return gbs;
  }
  return readBandwidth(std::size_t(quick ? 256 : 1024) << 20, std::max(1u, std::thread::hardware_concurrency()),
                       quick ? 5 : 10);
}

}  // namespace tarsio::bench
