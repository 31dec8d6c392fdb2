// bench_sdp_kernels: the decode-attention kernels on 32 heads of 128, bsz 1, for kv_len
// 128, 1024 and 4096 in half and single precision: time per launch and the bandwidth of
// reading the keys and values, beside the machine's read bandwidth (wide vector loads of
// a buffer far larger than the caches on every core, measured once per bench/run).
//
//   bench_sdp_kernels [--csv PATH] [--quick]

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "attention/sdp_kernels.hpp"
#include "bench/common/bench_support.hpp"

namespace {

using tarsio::bench::Clock;
using tarsio::bench::median;
using tarsio::bench::secondsSince;
using tarsio::bench::workerCount;
constexpr std::size_t kHeads = 32;
constexpr std::size_t kHeadDim = 128;

using Memory = tarsio::bench::Bytes;

// allocate() returns 64-byte aligned memory set to `fill`, first touched by every worker
// in slices, as a device allocator spreading its pages over the cores would leave it.
Memory allocate(std::size_t bytes, unsigned char fill) { return tarsio::bench::allocateTouched(bytes, workerCount(), fill); }

struct Figure {
  std::string name;
  std::string metric;
  double value;
  std::string unit;
  double baseline;  // read bandwidth, or 0
  std::string goal;
  bool met;
};

void report(const std::vector<Figure>& figures, double readGbps, const char* csvPath) {
  std::printf("\n%-30s %-10s %10s %-5s %10s %7s  %s\n", "case", "metric", "value", "unit", "read GB/s", "ratio",
              "goal");
  for (const Figure& f : figures) {
    char ratio[16] = "";
    if (f.baseline > 0) std::snprintf(ratio, sizeof ratio, "%.3f", f.value / f.baseline);
    std::printf("%-30s %-10s %10.2f %-5s %10.2f %7s  %s%s\n", f.name.c_str(), f.metric.c_str(), f.value,
                f.unit.c_str(), f.baseline, ratio, f.goal.c_str(),
                f.goal.empty() ? "" : (f.met ? " (met)" : " (missed)"));
  }
  if (csvPath == nullptr) return;
  FILE* out = std::fopen(csvPath, "a");
  if (out == nullptr) {
    std::perror(csvPath);
    std::exit(1);
  }
  for (const Figure& f : figures) {
    if (f.baseline > 0)
      std::fprintf(out, "attention,%s,%s,%f,%s,read bandwidth,%f,%f,%s\n", tarsio::bench::csvField(f.name).c_str(),
                   f.metric.c_str(), f.value, f.unit.c_str(), f.baseline, f.value / f.baseline, f.goal.c_str());
    else
      std::fprintf(out, "attention,%s,%s,%f,%s,,,,%s\n", tarsio::bench::csvField(f.name).c_str(), f.metric.c_str(),
                   f.value, f.unit.c_str(), f.goal.c_str());
  }
  std::fclose(out);
}

// timeLaunches() is the median wall time of one launch, from submission to completion,
// after a warm-up.
template <typename Kernel>
double timeLaunches(sycl::queue& queue, const sycl::nd_range<2>& range, const Kernel& kernel, int reps) {
  auto once = [&] {
    queue.submit([&](sycl::handler& h) { h.parallel_for(range, kernel); });
    queue.wait_and_throw();
  };
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> seconds;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    once();
    seconds.push_back(secondsSince(t0));
  }
  return median(seconds);
}

std::vector<Figure> benchCase(std::size_t kvLen, bool half, double readGbps, bool quick) {
  using namespace tarsio;
  const std::size_t elem = half ? 2 : 4;
  const std::size_t cacheBytes = kHeads * kvLen * kHeadDim * elem;
  Memory q = allocate(kHeads * kHeadDim * elem, 0);
  Memory k = allocate(cacheBytes, 0x31);
  Memory v = allocate(cacheBytes, 0x32);
  Memory out = allocate(kHeads * kHeadDim * elem, 0);
  // Small random-looking values, so the exponentials see varied exponents.
  for (std::size_t i = 0; i < kHeads * kHeadDim; ++i) {
    const float x = float(int(i * 2654435761u % 2001) - 1000) / 1000.0f;
    if (half)
      reinterpret_cast<sycl::half*>(q.get())[i] = sycl::half(x);
    else
      reinterpret_cast<float*>(q.get())[i] = x;
  }

  sycl::queue queue;
  const int reps = quick ? 5 : (kvLen >= 4096 ? 30 : 100);
  const sycl::nd_range<2> chunked({kHeads * 64, 1}, {64, 1});
  double seconds;
  if (!half) {
    seconds = timeLaunches(queue, chunked, SdpFp32KernelArgs{{}, q.get(), k.get(), v.get(), out.get(), kvLen}, reps);
  } else {
    auto* keys = reinterpret_cast<sycl::half*>(k.get());
    auto* result = reinterpret_cast<sycl::half*>(out.get());
    const std::uint64_t headStride = kvLen * kHeadDim;
    if (kvLen <= 128)
      seconds = timeLaunches(queue, sycl::nd_range<2>({kHeads * kvLen, 1}, {kvLen, 1}),
                             SdpFp16KernelArgs<SdpFp16Kernel::SingleBlock>{
                                 {}, q.get(), keys, v.get(), result, kvLen, kHeads * headStride, headStride},
                             reps);
    else
      seconds = timeLaunches(queue, chunked,
                             SdpFp16KernelArgs<SdpFp16Kernel::Chunked>{
                                 {}, q.get(), keys, v.get(), result, kvLen, kHeads * headStride, headStride},
                             reps);
  }
  const std::string name = "32x128 kv=" + std::to_string(kvLen) + (half ? " half" : " float");
  const double gbps = 2.0 * double(cacheBytes) / seconds / 1e9;
  // Decode attention over a long cache should read at half the machine's rate or better.
  const bool goalCase = half && kvLen >= 1024;
  return {Figure{name, "time", seconds * 1e6, "us", 0, "", false},
          Figure{name, "bandwidth", gbps, "GB/s", readGbps, goalCase ? "ratio>=0.5" : "", gbps >= 0.5 * readGbps}};
}

}  // namespace

int main(int argc, char** argv) {
  tarsio::bench::Options options;
  if (!tarsio::bench::parseOptions(argc, argv, options)) return 2;
  const char* csvPath = options.csv;
  const bool quick = options.quick;
  const double readGbps = tarsio::bench::machineReadBandwidth(quick);
  std::printf("read bandwidth: %.2f GB/s; kernels on %u threads\n", readGbps, workerCount());
  std::vector<Figure> figures;
  for (bool half : {true, false})
    for (std::size_t kvLen : {128, 1024, 4096}) {
      auto f = benchCase(kvLen, half, readGbps, quick);
      figures.insert(figures.end(), f.begin(), f.end());
    }
  report(figures, readGbps, csvPath);
  return 0;
}
