// bench_gemv: the two matrix-vector kernels in half at the LLaMA-7B shapes, for 1, 4 and
// 8 rows. Per case: the time of one launch (submit, then wait for its event) and the
// weight bandwidth it reaches, beside two limits measured in the same run: the machine's
// read bandwidth (wide vector loads on every core) and the exact-half limit, a plain
// multi-threaded CPU GEMV with the kernels' results bit for bit (exact_half_gemv.hpp),
// timed on the same weights. Before timing, the kernels' output is compared with it bit
// for bit; a difference fails the program.
//
//   bench_gemv [--csv PATH] [--quick]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "bench/linear/exact_half_gemv.hpp"
#include "linear/gemv_kernels.hpp"

namespace tarsio {
namespace {

using bench::Clock;
using bench::median;
using bench::secondsSince;

// allocate() returns room for `count` elements, 64-byte aligned and first touched by
// every core, as a device allocator would hand it out.
template <typename T>
T* allocate(std::vector<bench::Bytes>& owner, std::size_t count, unsigned threads) {
  owner.push_back(bench::allocateTouched(count * sizeof(T), threads));
  return reinterpret_cast<T*>(owner.back().get());
}

struct Case {
  int K;
  std::size_t N;
  std::uint64_t M;
};

sycl::nd_range<2> gemvRange(int K, std::size_t N, std::uint64_t M) {
  if (K == 4096) return sycl::nd_range<2>({((N + 15) >> 4) * 64, (M + 127) >> 7}, {64, 1});
  return sycl::nd_range<2>({((N + 3) >> 2) * 11, 4}, {11, 4});
}

using T = sycl::half;

const std::uint16_t* bits(const T* p) { return reinterpret_cast<const std::uint16_t*>(p); }

// Timings is the median time of one call of the kernel and of the exact-half GEMV.
struct Timings {
  double kernel;
  double exactHalf;
};

// timeCase() checks the kernel against the exact-half GEMV, bit for bit, then times both,
// each call on the next of enough weight copies that every call reads its weight from
// memory, not from a cache. The two are timed in alternating rounds, so that both meet
// the same machine; the GEMV's threads exist only during its rounds.
Timings timeCase(const Case& c, unsigned threads, bool quick) {
  const std::size_t weightElems = c.N * c.K;
  const std::size_t copies = std::max<std::size_t>(1, (std::size_t(256) << 20) / (weightElems * sizeof(T)) + 1);
  std::vector<bench::Bytes> memory;
  std::vector<T*> weights;
  bench::Random random{0x9e3779b97f4a7c15ull ^ (c.K * 31 + c.N)};
  for (std::size_t i = 0; i < copies; ++i) {
    weights.push_back(allocate<T>(memory, weightElems, threads));
    if (i == 0)
      for (std::size_t e = 0; e < weightElems; ++e) weights[0][e] = T(random.next(1.0f / 16));
    else
      std::memcpy(weights[i], weights[0], weightElems * sizeof(T));
  }
  T* input = allocate<T>(memory, c.M * c.K + 1, threads);
  T* output = allocate<T>(memory, c.M * c.N + 1, threads);
  std::vector<std::uint16_t> expected(c.M * c.N);
  for (std::size_t e = 0; e < c.M * c.K; ++e) input[e] = T(random.next(1.0f));

  sycl::queue q;
  const sycl::nd_range<2> range = gemvRange(c.K, c.N, c.M);
  auto launch = [&](const T* w) {
    const auto t0 = Clock::now();
    sycl::event e = q.submit([&](sycl::handler& h) {
      if (c.K == 4096)
        h.parallel_for(range, GemvKernelArgs<T, 4096>{{}, w, input, output, c.M});
      else
        h.parallel_for(range, GemvKernelArgs<T, 11008>{{}, w, input, output, c.M});
    });
    e.wait();
    return secondsSince(t0);
  };
  auto exactHalf = [&](bench::exact_half::Gemv& gemv, const T* w, std::uint16_t* y) {
    const auto t0 = Clock::now();
    gemv(c.K, bits(w), bits(input), y, c.N, c.M);
    return secondsSince(t0);
  };

  launch(weights[0]);
  {
    bench::exact_half::Pool pool(threads);
    bench::exact_half::Gemv gemv(pool);
    exactHalf(gemv, weights[0], expected.data());
  }
  q.wait_and_throw();
  for (std::size_t e = 0; e < c.M * c.N; ++e) {
    const std::uint16_t got = bits(output)[e];
    if (got != expected[e]) {
      std::fprintf(stderr,
                   "bench_gemv: the kernel (K = %d, N = %zu, M = %llu) differs from the exact-half GEMV at row %zu, "
                   "feature %zu: 0x%04x (%g) instead of 0x%04x (%g)\n",
                   c.K, c.N, static_cast<unsigned long long>(c.M), e / c.N, e % c.N, got, float(output[e]),
                   expected[e], sycl::detail::half_bits_to_float(expected[e]));
      std::exit(1);
    }
  }

  const int rounds = quick ? 2 : 4, perRound = quick ? 5 : 10;
  std::vector<double> kernelTimes, exactTimes;
  std::size_t next = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < std::min<std::size_t>(copies, 3); ++i) launch(weights[(next + i) % copies]);  // warm-up
    for (int r = 0; r < perRound; ++r) kernelTimes.push_back(launch(weights[next++ % copies]));
    q.wait_and_throw();
    bench::exact_half::Pool pool(threads);
    bench::exact_half::Gemv gemv(pool);
    std::vector<std::uint16_t> y(c.M * c.N);
    for (std::size_t i = 0; i < std::min<std::size_t>(copies, 3); ++i) exactHalf(gemv, weights[(next + i) % copies], y.data());
    for (int r = 0; r < perRound; ++r) exactTimes.push_back(exactHalf(gemv, weights[next++ % copies], y.data()));
  }
  return {median(kernelTimes), median(exactTimes)};
}

// ---- report -------------------------------------------------------------------------

struct Figure {
  std::string name;
  std::string metric;
  double value;
  std::string unit;
  std::string baseline;
  double baselineValue;  // 0: none
  double goal;           // the ratio to reach, or 0: none

  // ratio() is above 1 when the figure is better than its baseline: value / baseline, or
  // baseline / value for a time.
  double ratio() const {
    if (baselineValue <= 0) return 0;
    return unit == "us" ? baselineValue / value : value / baselineValue;
  }
};

void report(const std::vector<Figure>& figures, const char* csvPath) {
  std::printf("\n%-30s %-9s %9s %-4s %-22s %9s %6s  %s\n", "case", "metric", "value", "unit", "baseline", "value",
              "ratio", "goal");
  FILE* csv = csvPath != nullptr ? std::fopen(csvPath, "a") : nullptr;
  if (csvPath != nullptr && csv == nullptr) {
    std::perror(csvPath);
    std::exit(1);
  }
  for (const Figure& f : figures) {
    const double ratio = f.ratio();
    char goal[32] = "";
    if (f.goal > 0) std::snprintf(goal, sizeof goal, "ratio>=%.2g", f.goal);
    std::printf("%-30s %-9s %9.2f %-4s %-22s %9.2f %6.2f  %s%s\n", f.name.c_str(), f.metric.c_str(), f.value,
                f.unit.c_str(), f.baseline.c_str(), f.baselineValue, ratio, goal,
                f.goal > 0 ? (ratio >= f.goal ? " (met)" : " (missed)") : "");
    if (csv == nullptr) continue;
    std::fprintf(csv, "gemv,%s,%s,%.4f,%s,%s,", bench::csvField(f.name).c_str(), f.metric.c_str(), f.value,
                 f.unit.c_str(), bench::csvField(f.baseline).c_str());
    if (f.baselineValue > 0)
      std::fprintf(csv, "%.4f,%.4f,", f.baselineValue, ratio);
    else
      std::fprintf(csv, ",,");
    std::fprintf(csv, "%s\n", goal);
  }
  if (csv != nullptr) std::fclose(csv);
}

}  // namespace
}  // namespace tarsio

int main(int argc, char** argv) {
  using namespace tarsio;
  tarsio::bench::Options options;
  if (!tarsio::bench::parseOptions(argc, argv, options)) return 2;
  const unsigned threads = bench::workerCount();
  const double readGBs = bench::machineReadBandwidth(options.quick);
  std::printf("read bandwidth %.1f GB/s; kernels and exact-half GEMV on %u threads\n", readGBs, threads);

  std::vector<Figure> figures;
  const Case cases[] = {{4096, 4096, 1},  {4096, 4096, 4},  {4096, 4096, 8},  {4096, 11008, 1}, {4096, 11008, 4},
                        {4096, 11008, 8}, {11008, 4096, 1}, {11008, 4096, 4}, {11008, 4096, 8}};
  for (const Case& c : cases) {
    const Timings t = timeCase(c, threads, options.quick);
    const double weightBytes = double(c.N) * c.K * sizeof(T);
    const std::string shape = "K=" + std::to_string(c.K) + " N=" + std::to_string(c.N) + " M=" + std::to_string(c.M);
    const std::string name = shape + " half";
    // Goals: one row streams its weight at 0.7 of the read bandwidth (the kernel and the
    // exact-half GEMV alike); eight rows, bound by their arithmetic, take at most 1 / 0.9
    // of the exact-half GEMV's time.
    const double streamGoal = c.M == 1 ? 0.7 : 0, timeGoal = c.M == 8 ? 0.9 : 0;
    std::printf("%s: kernel %.1f us, exact-half GEMV %.1f us (bit-identical)\n", shape.c_str(), t.kernel * 1e6,
                t.exactHalf * 1e6);
    figures.push_back({name, "time", t.kernel * 1e6, "us", "exact-half GEMV", t.exactHalf * 1e6, timeGoal});
    figures.push_back({name, "bandwidth", weightBytes / t.kernel / 1e9, "GB/s", "read bandwidth", readGBs, streamGoal});
    figures.push_back({"exact-half GEMV " + shape, "bandwidth", weightBytes / t.exactHalf / 1e9, "GB/s",
                       "read bandwidth", readGBs, streamGoal});
  }
  report(figures, options.csv);
  return 0;
}
