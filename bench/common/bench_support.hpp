#pragma once
// What the C++ benchmarks share: timing, the number of worker threads, memory laid out
// as a device allocator would hand it out, and the machine's plain read bandwidth that
// the bandwidth figures are set beside.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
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

inline double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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

// readPass() is one plain read of `bytes` bytes at `data` (a multiple of 8) by `threads`
// threads, each summing its slice as 64-bit words eight independent sums at a time, so
// that the loads, not the adds, set the pace; it returns GB/s.
inline double readPass(const unsigned char* data, std::size_t bytes, unsigned threads) {
  std::vector<std::uint64_t> sums(threads * 8);
  const std::size_t words = bytes / 8;
  const auto* w = reinterpret_cast<const std::uint64_t*>(data);
  const double s = onAllCores(threads, [&](unsigned t) {
    const std::size_t lo = words * t / threads, hi = words * (t + 1) / threads;
    std::uint64_t acc[8] = {};
    std::size_t i = lo;
    for (; i + 8 <= hi; i += 8)
      for (int j = 0; j < 8; ++j) acc[j] += w[i + j];
    for (; i < hi; ++i) acc[0] += w[i];
    sums[t * 8] = acc[0] + acc[1] + acc[2] + acc[3] + acc[4] + acc[5] + acc[6] + acc[7];
  });
  return double(bytes) / s / 1e9;
}

// readBandwidth() is the median GB/s of `passes` plain reads of a fresh buffer of `bytes`
// bytes, far larger than the caches, by `threads` threads.
inline double readBandwidth(std::size_t bytes, unsigned threads, int passes) {
  const Bytes data = allocateTouched(bytes, threads, 1);
  std::vector<double> gbs;
  for (int p = 0; p < passes; ++p) gbs.push_back(readPass(data.get(), bytes, threads));
  return median(gbs);
}

}  // namespace tarsio::bench
