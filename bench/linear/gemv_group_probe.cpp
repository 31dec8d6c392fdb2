// gemv_group_probe: where a worker's time goes in a matrix-vector kernel (K = 4096 or
// 11008), beside the exact-half limit on as many threads of its own (by default one: the
// runtime with one worker, the limit with a pool of one). At K = 4096, weights of 1, 4,
// 64, 256 and 688 groups of 16 features: on one core the first two stay in the
// second-level cache from one call to the next and 64 groups (8 MB) in the third level;
// 256 (32 MB, the q/k/v/o shape) and 688 (the gate/up shape) come from memory, each call
// on the next of enough copies that none is cached. At K = 11008 (groups of 4 features,
// 86 KB in half), 1, 4, 64 and 1024 groups (the down shape, from memory). A group's time is a call's best time over its groups; the kernel's
// includes its launch (submit, then wait), which a one-group weight shows alone. The
// kernel's output is compared with the limit's bit for bit. A probe run by hand, not by
// bench/run (it sets no goal and writes no CSV).
//
//   gemv_group_probe [--k K] [--rows M] [--threads T] [--groups G] [--rounds R]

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

using T = sycl::half;
using bench::Clock;
using bench::secondsSince;

const std::uint16_t* bits(const T* p) { return reinterpret_cast<const std::uint16_t*>(p); }

struct Best {
  double kernel = 1e30;
  double limit = 1e30;
};

// timeShape() times the kernel and the limit on N features (K = 4096 or 11008) and M rows,
// alternating rounds of calls; each call reads the next of `copies` weights.
template <int K>
Best timeShape(std::size_t N, std::uint64_t M, unsigned threads, int rounds) {
  const std::size_t weightElems = N * K;
  const std::size_t weightBytes = weightElems * sizeof(T);
  const std::size_t copies = weightBytes >= (std::size_t(16) << 20) ? (std::size_t(256) << 20) / weightBytes + 1 : 1;
  std::vector<bench::Bytes> memory;
  std::vector<T*> weights;
  bench::Random random{0x2545f4914f6cdd1dull ^ N};
  for (std::size_t i = 0; i < copies; ++i) {
    memory.push_back(bench::allocateTouched(weightBytes, threads));
    weights.push_back(reinterpret_cast<T*>(memory.back().get()));
    if (i == 0)
      for (std::size_t e = 0; e < weightElems; ++e) weights[0][e] = T(random.next(1.0f / 16));
    else
      std::memcpy(weights[i], weights[0], weightBytes);
  }
  memory.push_back(bench::allocateTouched((M * K + 1) * sizeof(T), 1));
  T* input = reinterpret_cast<T*>(memory.back().get());
  memory.push_back(bench::allocateTouched((M * N + 1) * sizeof(T), 1));
  T* output = reinterpret_cast<T*>(memory.back().get());
  for (std::size_t e = 0; e < M * K; ++e) input[e] = T(random.next(1.0f));

  sycl::queue q;
  const sycl::nd_range<2> range = K == 4096 ? sycl::nd_range<2>({N / 16 * 64, (M + 127) >> 7}, {64, 1})
                                            : sycl::nd_range<2>({N / 4 * 11, 4}, {11, 4});
  auto launch = [&](const T* w) {
    const auto t0 = Clock::now();
    q.submit([&](sycl::handler& h) { h.parallel_for(range, GemvKernelArgs<T, K>{{}, w, input, output, M}); }).wait();
    return secondsSince(t0);
  };
  std::vector<std::uint16_t> y(M * N);
  Best best;
  std::size_t next = 0;
  const int calls = copies > 1 ? 20 : 200;
  for (int round = 0; round < rounds; ++round) {
    for (int c = 0; c < calls; ++c) best.kernel = std::min(best.kernel, launch(weights[next++ % copies]));
    q.wait_and_throw();
    bench::exact_half::Pool pool(threads);
    bench::exact_half::Gemv gemv(pool);
    for (int c = 0; c < calls; ++c) {
      const auto t0 = Clock::now();
      gemv(K, bits(weights[next++ % copies]), bits(input), y.data(), N, M);
      best.limit = std::min(best.limit, secondsSince(t0));
    }
    if (round == 0 && std::memcmp(y.data(), output, M * N * sizeof(T)) != 0) {
      std::fprintf(stderr, "gemv_group_probe: the kernel differs from the exact-half limit (N = %zu, M = %llu)\n", N,
                   static_cast<unsigned long long>(M));
      std::exit(1);
    }
  }
  return best;
}

}  // namespace
}  // namespace tarsio

int main(int argc, char** argv) {
  using namespace tarsio;
  std::uint64_t M = 1;
  int K = 4096;
  int rounds = 5;
  unsigned threads = 1;
  std::vector<std::size_t> groupCounts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--k") == 0 && i + 1 < argc) {
      K = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      M = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--groups") == 0 && i + 1 < argc) {
      groupCounts = {std::strtoull(argv[++i], nullptr, 10)};
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--k K] [--rows M] [--threads T] [--groups G] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if ((K != 4096 && K != 11008) || M < 1 || M > 8 || rounds < 1 || threads < 1) {
    std::fprintf(stderr, "gemv_group_probe: K = 4096 or 11008, 1 to 8 rows, at least one thread and one round\n");
    return 2;
  }
  if (groupCounts.empty()) groupCounts = K == 4096 ? std::vector<std::size_t>{1, 4, 64, 256, 688}
                                                   : std::vector<std::size_t>{1, 4, 64, 1024};
  const std::size_t features = K == 4096 ? 16 : 4;  // of one group
  setenv("SARVENKIT_NUM_THREADS", std::to_string(threads).c_str(), 1);  // before the runtime starts
  std::printf("K=%d M=%llu on %u threads: best call / groups\n", K, static_cast<unsigned long long>(M), threads);
  std::printf("%8s %8s %12s %12s %8s %10s\n", "groups", "weight", "kernel us", "limit us", "ratio", "kernel GB/s");
  for (std::size_t groups : groupCounts) {
    const Best b = K == 4096 ? timeShape<4096>(features * groups, M, threads, rounds)
                             : timeShape<11008>(features * groups, M, threads, rounds);
    const double bytes = double(groups) * features * K * sizeof(T);
    std::printf("%8zu %7.1fM %12.2f %12.2f %8.2f %10.1f\n", groups, bytes / (1 << 20), b.kernel * 1e6 / groups,
                b.limit * 1e6 / groups, b.limit / b.kernel, bytes / b.kernel / 1e9);
  }
  return 0;
}
