// bench_gemv: the two matrix-vector kernels in half at the LLaMA-7B shapes, for 1, 4 and
// 8 rows. Per case: the time of one launch (submit, then wait for its event) and the
// weight bandwidth it reaches, beside two limits measured in the same run: the machine's
// read bandwidth (a plain C++ read on every core) and the arithmetic limit (the kernels'
// own exact-half multiply-adds on data in cache, on every core), expressed as the weight
// bandwidth that M rows of multiply-adds allow.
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
#include "linear/gemv_kernels.hpp"

namespace tarsio {
namespace {

namespace vx = sycl::ext::zentro::vecra;
using vx::simd;
using bench::Clock;
using bench::median;
using bench::onAllCores;
using bench::secondsSince;

// allocate() returns room for `count` elements, 64-byte aligned and first touched by
// every core, as a device allocator would hand it out.
template <typename T>
T* allocate(std::vector<bench::Bytes>& owner, std::size_t count, unsigned threads) {
  owner.push_back(bench::allocateTouched(count * sizeof(T), threads));
  return reinterpret_cast<T*>(owner.back().get());
}

// ---- limits -------------------------------------------------------------------------

// readBandwidth() is what every core together reads of a buffer far larger than the
// caches, in GB/s: the median of several passes.
double readBandwidth(unsigned threads, bool quick) {
  return bench::readBandwidth(std::size_t(quick ? 256 : 1024) << 20, threads, 5);
}

// The multiply-adds of the kernels for a block of four rows, as they are written there:
// each row's products go to four interleaved partial sums. K = 4096 multiplies a
// 16-feature weight vector by one input element broadcast, K = 11008 16 weights by 16
// input elements. Each call does 4 x 64 x 16 multiply-adds.
constexpr int kPartials = 4;

template <int K>
void multiplyAdds(const simd<sycl::half, 1024>& W, const simd<sycl::half, 512>& X,
                  simd<sycl::half, 4 * kPartials * 16>& part) {
  constexpr int kRowLanes = kPartials * 16;
  if constexpr (K == 4096) {
    for (int j = 0; j < 64; j += kPartials)
      for (int q = 0; q < kPartials; ++q) {
        const simd<sycl::half, 16> w = W.select<16>(16 * (j + q));
        for (int r = 0; r < 4; ++r) part.select<16>(kRowLanes * r + 16 * q) += w * X[64 * r + j + q];
      }
  } else {
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; j += kPartials)
        for (int q = 0; q < kPartials; ++q) {
          const simd<sycl::half, 16> w = W.select<16>(128 * i + 16 * (j + q));
          for (int r = 0; r < 4; ++r) part.select<16>(kRowLanes * r + 16 * q) += w * X.select<16>(128 * r + 16 * (j + q));
        }
  }
}

// arithmeticRate() is the exact-half multiply-adds per second of every core together,
// on vectors that stay in the core's cache.
template <int K>
double arithmeticRate(unsigned threads, bool quick) {
  const long calls = quick ? 20000 : 100000;
  std::vector<float> sink(threads);
  std::vector<double> rates;
  for (int rep = 0; rep < 3; ++rep) {
    const double s = onAllCores(threads, [&](unsigned t) {
      simd<sycl::half, 1024> W;
      simd<sycl::half, 512> X;
      for (int i = 0; i < 1024; ++i) W[i] = sycl::half(float((i * 7 + t) % 13) / 4096.0f);
      for (int i = 0; i < 512; ++i) X[i] = sycl::half(float((i * 5) % 11) / 64.0f);
      simd<sycl::half, 4 * kPartials * 16> part;
      // W, X and the sums are memory the compiler must read and write on every call, as
      // the kernels do: no product is hoisted out of the loop and no lane is dropped.
      asm volatile("" : : "r"(&W), "r"(&X), "r"(&part) : "memory");
      for (long c = 0; c < calls; ++c) {
        asm volatile("" : : : "memory");
        multiplyAdds<K>(W, X, part);
        // Keep the sums small and the loop honest.
        if ((c & 63) == 63) part = simd<sycl::half, 4 * kPartials * 16>(part * sycl::half(0.0f));
      }
      sink[t] = float(part[0]);
    });
    rates.push_back(double(threads) * calls * 4 * 64 * 16 / s);
  }
  return median(rates);
}

// ---- the kernels ----------------------------------------------------------------------

struct Case {
  int K;
  std::size_t N;
  std::uint64_t M;
};

sycl::nd_range<2> gemvRange(int K, std::size_t N, std::uint64_t M) {
  if (K == 4096) return sycl::nd_range<2>({((N + 15) >> 4) * 64, (M + 127) >> 7}, {64, 1});
  return sycl::nd_range<2>({((N + 3) >> 2) * 11, 4}, {11, 4});
}

// timeLaunches() is the median time of one launch, rotating over enough weight copies
// that every launch reads its weight from memory, not from a cache.
double timeLaunches(const Case& c, unsigned threads, bool quick) {
  using T = sycl::half;
  const std::size_t weightElems = c.N * c.K;
  const std::size_t copies = std::max<std::size_t>(1, (std::size_t(256) << 20) / (weightElems * sizeof(T)) + 1);
  std::vector<bench::Bytes> memory;
  std::vector<T*> weights;
  for (std::size_t i = 0; i < copies; ++i) {
    weights.push_back(allocate<T>(memory, weightElems, threads));
    for (std::size_t e = 0; e < weightElems; ++e) weights.back()[e] = T(float(int(e % 17) - 8) / 256.0f);
  }
  T* input = allocate<T>(memory, c.M * c.K + 1, threads);
  T* output = allocate<T>(memory, c.M * c.N + 1, threads);
  for (std::size_t e = 0; e < c.M * c.K; ++e) input[e] = T(float(int(e % 13) - 6) / 16.0f);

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
  const int reps = quick ? 10 : 40;
  for (std::size_t i = 0; i < copies; ++i) launch(weights[i]);  // warm-up
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) times.push_back(launch(weights[r % copies]));
  q.wait_and_throw();
  return median(times);
}

// ---- report -------------------------------------------------------------------------

struct Figure {
  std::string name;
  std::string metric;
  double value;
  std::string unit;
  std::string baseline;
  double baselineValue;  // 0: none
  std::string goal;      // "ratio>=0.7" or empty
};

void report(const std::vector<Figure>& figures, const char* csvPath) {
  std::printf("\n%-30s %-11s %10s %-5s %-34s %9s %6s  %s\n", "case", "metric", "value", "unit", "baseline", "value",
              "ratio", "goal");
  FILE* csv = csvPath != nullptr ? std::fopen(csvPath, "a") : nullptr;
  if (csvPath != nullptr && csv == nullptr) {
    std::perror(csvPath);
    std::exit(1);
  }
  for (const Figure& f : figures) {
    const bool hasBaseline = f.baselineValue > 0;
    const double ratio = hasBaseline ? f.value / f.baselineValue : 0;
    std::string verdict;
    if (!f.goal.empty()) verdict = ratio >= 0.7 ? " (met)" : " (missed)";
    std::printf("%-30s %-11s %10.2f %-5s %-34s %9.2f %6.2f  %s%s\n", f.name.c_str(), f.metric.c_str(), f.value,
                f.unit.c_str(), f.baseline.c_str(), f.baselineValue, ratio, f.goal.c_str(), verdict.c_str());
    if (csv == nullptr) continue;
    std::fprintf(csv, "gemv,%s,%s,%.4f,%s,%s,", f.name.c_str(), f.metric.c_str(), f.value, f.unit.c_str(),
                 f.baseline.c_str());
    if (hasBaseline)
      std::fprintf(csv, "%.4f,%.4f,", f.baselineValue, ratio);
    else
      std::fprintf(csv, ",,");
    std::fprintf(csv, "%s\n", f.goal.c_str());
  }
  if (csv != nullptr) std::fclose(csv);
}

}  // namespace
}  // namespace tarsio

int main(int argc, char** argv) {
  using namespace tarsio;
  tarsio::bench::Options options;
  if (!tarsio::bench::parseOptions(argc, argv, options)) return 2;
  const char* csv = options.csv;
  const bool quick = options.quick;
  const unsigned threads = bench::workerCount();
  const double readGBs = readBandwidth(threads, quick);
  const double rate4096 = arithmeticRate<4096>(threads, quick);
  const double rate11008 = arithmeticRate<11008>(threads, quick);
  const std::string cores = std::to_string(threads) + " cores";
  std::printf("%s: read %.1f GB/s; exact-half multiply-adds %.2f G/s (K = 4096 form), %.2f G/s (K = 11008 form)\n",
              cores.c_str(), readGBs, rate4096 / 1e9, rate11008 / 1e9);

  std::vector<Figure> figures;
  figures.push_back({"machine", "bandwidth", readGBs, "GB/s", "plain read " + cores, 0, ""});
  figures.push_back({"K=4096 multiply-adds", "throughput", rate4096 / 1e9, "G/s", "in cache " + cores, 0, ""});
  figures.push_back({"K=11008 multiply-adds", "throughput", rate11008 / 1e9, "G/s", "in cache " + cores, 0, ""});
  const Case cases[] = {{4096, 4096, 1},  {4096, 4096, 4},  {4096, 4096, 8},  {4096, 11008, 1}, {4096, 11008, 4},
                        {4096, 11008, 8}, {11008, 4096, 1}, {11008, 4096, 4}, {11008, 4096, 8}};
  for (const Case& c : cases) {
    const double s = timeLaunches(c, threads, quick);
    const double weightGBs = double(c.N) * c.K * sizeof(sycl::half) / s / 1e9;
    // M rows of multiply-adds per weight element: the weight bandwidth the arithmetic allows.
    const double arithmeticGBs = (c.K == 4096 ? rate4096 : rate11008) * sizeof(sycl::half) / double(c.M) / 1e9;
    const std::string name =
        "K=" + std::to_string(c.K) + " N=" + std::to_string(c.N) + " M=" + std::to_string(c.M) + " half";
    figures.push_back({name, "time", s * 1e6, "us", "", 0, ""});
    if (c.M == 1 || readGBs <= arithmeticGBs)
      figures.push_back({name, "bandwidth", weightGBs, "GB/s", "read bandwidth", readGBs, "ratio>=0.7"});
    else
      figures.push_back({name, "bandwidth", weightGBs, "GB/s", "arithmetic limit", arithmeticGBs, "ratio>=0.7"});
  }
  report(figures, csv);
  return 0;
}
