// read_bandwidth: the machine's read bandwidth as the benchmarks see it (wide vector loads
// on one thread per core, of a buffer far larger than the caches, best of several
// passes). It prints the figure in GB/s alone on standard output, for bench/run and the
// Python benchmarks, and what was measured on standard error.
//
//   read_bandwidth [--quick]

#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/common/bench_support.hpp"

int main(int argc, char** argv) {
  tarsio::bench::Options options;
  if (!tarsio::bench::parseOptions(argc, argv, options)) return 2;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t bytes = std::size_t(options.quick ? 256 : 1024) << 20;
  const double gbs = tarsio::bench::readBandwidth(bytes, threads, options.quick ? 5 : 10);
  std::fprintf(stderr, "read of %zu MiB with %s loads on %u threads: %.1f GB/s\n", bytes >> 20,
               tarsio::bench::readLoads(), threads, gbs);
  std::printf("%.3f\n", gbs);
  return 0;
}
