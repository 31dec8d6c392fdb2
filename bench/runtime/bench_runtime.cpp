// bench_runtime: what the executor costs. Each figure stands beside its goal or its
// baseline: one fiber switch at a barrier, the time from submit to a trivial kernel's
// completion, the bandwidth of a block-load kernel beside the machine's read bandwidth
// (wide loads on every core), and a streaming launch shaped like a decode GEMV, quiet and
// with 2, 4 and 8 busy processes beside it, against a plain multi-threaded loop that reads
// the same bytes with the same loads on the same busy machine.
//
//   bench_runtime [--csv PATH] [--quick]

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

#include "bench/common/bench_support.hpp"
#include "bench/linear/exact_half_gemv.hpp"

namespace vx = sycl::ext::zentro::vecra;

namespace {

using clock_type = tarsio::bench::Clock;
using tarsio::bench::median;
constexpr auto seconds_since = tarsio::bench::secondsSince;
constexpr auto worker_count = tarsio::bench::workerCount;

// One row of the report: printed as a table line and, with --csv, appended to the file.
struct figure {
  std::string name;
  std::string metric;
  double value;
  std::string unit;
  std::string baseline;
  double baseline_value;  // 0: none
  bool lower_is_better;
  std::string goal;
  bool met;
};

void report(const std::vector<figure>& figures, const char* csv_path) {
  std::printf("\n%-44s %12s %-6s %-22s %10s %8s  %s\n", "case", "value", "unit", "baseline", "baseline", "ratio",
              "goal");
  for (const figure& f : figures) {
    std::string ratio;
    if (f.baseline_value > 0) {
      const double r = f.lower_is_better ? f.baseline_value / f.value : f.value / f.baseline_value;
      ratio = std::to_string(r).substr(0, 5);
    }
    std::printf("%-44s %12.3f %-6s %-22s %10.3f %8s  %s (%s)\n", f.name.c_str(), f.value, f.unit.c_str(),
                f.baseline.c_str(), f.baseline_value, ratio.c_str(), f.goal.c_str(), f.met ? "met" : "missed");
  }
  if (csv_path == nullptr) return;
  FILE* out = std::fopen(csv_path, "a");
  if (out == nullptr) {
    std::perror(csv_path);
    std::exit(1);
  }
  for (const figure& f : figures) {
    std::string baseline_value;
    std::string ratio;
    if (f.baseline_value > 0) {
      baseline_value = std::to_string(f.baseline_value);
      ratio = std::to_string(f.lower_is_better ? f.baseline_value / f.value : f.value / f.baseline_value);
    }
    std::fprintf(out, "runtime,%s,%s,%f,%s,%s,%s,%s,%s\n", tarsio::bench::csvField(f.name).c_str(),
                 f.metric.c_str(), f.value, f.unit.c_str(), tarsio::bench::csvField(f.baseline).c_str(),
                 baseline_value.c_str(), ratio.c_str(), f.goal.c_str());
  }
  std::fclose(out);
}

// ---- barrier switch ----------------------------------------------------------------

struct BarrierKernel : vx::kernel<> {
  int rounds;
  static std::string kernel_name() { return "bench_barrier"; }
  void operator()(sycl::nd_item<2>) const {
    for (int r = 0; r < rounds; ++r) vx::barrier();
  }
};

figure bench_barrier(bool quick) {
  constexpr std::size_t kItems = 64;
  const int rounds = quick ? 2000 : 10000;
  sycl::queue q;
  std::vector<double> per_switch;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = clock_type::now();
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<2>({kItems, 1}, {kItems, 1}), BarrierKernel{{}, rounds});
    });
    q.wait_and_throw();
    per_switch.push_back(seconds_since(t0) * 1e9 / (double(kItems) * rounds));
  }
  const double ns = median(per_switch);
  return {"barrier switch 64 work-items x " + std::to_string(rounds), "time", ns, "ns", "", 0, true, "value<50",
          ns < 50};
}

// ---- submit to completion ----------------------------------------------------------

struct TrivialKernel {
  int* out;
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 1> kernel_params = {
      sycl::detail::pointer_param(0)};
  static std::string kernel_name() { return "bench_trivial"; }
  void operator()(sycl::nd_item<2>) const { *out += 1; }
};

figure bench_submit(bool quick) {
  const int n = quick ? 2000 : 20000;
  sycl::queue q;
  int counter = 0;
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = clock_type::now();
    sycl::event e = q.submit(
        [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), TrivialKernel{&counter}); });
    e.wait();
    us.push_back(seconds_since(t0) * 1e6);
  }
  if (counter != n) {
    std::fprintf(stderr, "trivial kernel ran %d times, not %d\n", counter, n);
    std::exit(1);
  }
  const double med = median(us);
  std::sort(us.begin(), us.end());
  std::printf("submit to completion: median %.2f us, p90 %.2f us, p99 %.2f us over %d\n", med,
              us[us.size() * 9 / 10], us[us.size() * 99 / 100], n);
  return {"submit to completion of a trivial kernel", "time", med, "us", "", 0, true, "value<20", med < 20};
}

// ---- block-load bandwidth ----------------------------------------------------------

constexpr int kRowHalves = 128;  // one 256-byte block
constexpr std::size_t kRowBytes = kRowHalves * sizeof(sycl::half);
constexpr std::size_t kRowsPerItem = 64;
constexpr std::size_t kItemsPerGroup = 64;

// Each work-item sums its kRowsPerItem consecutive rows lane by lane in half and stores
// the 128 sums.
struct RowSumKernel : vx::kernel<> {
  const sycl::half* rows;
  sycl::half* sums;
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 2> kernel_params = {
      sycl::detail::pointer_param(0), sycl::detail::pointer_param(8)};
  static std::string kernel_name() { return "bench_row_sum"; }
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t worker_item = item.get_group(0) * kItemsPerGroup + item.get_local_id(0);
    const sycl::half* row = rows + worker_item * kRowsPerItem * kRowHalves;
    vx::simd<sycl::half, kRowHalves> acc(sycl::half(0.0f));
    for (std::size_t r = 0; r < kRowsPerItem; ++r)
      acc += vx::block_load<sycl::half, kRowHalves, vx::cache_hint::cached, vx::cache_hint::cached>(
          row + r * kRowHalves);
    vx::block_store<sycl::half, kRowHalves, vx::cache_hint::write_back, vx::cache_hint::write_back>(
        sums + worker_item * kRowHalves, acc);
  }
};

std::vector<figure> bench_bandwidth(bool quick) {
  const std::size_t bytes = (quick ? 64u : 256u) << 20;
  const std::size_t rows = bytes / kRowBytes;
  const std::size_t items = rows / kRowsPerItem;
  const unsigned threads = worker_count();
  // First touch on every core, as a device allocator would hand out memory.
  const tarsio::bench::Bytes data_bytes = tarsio::bench::allocateTouched(bytes, threads, 0x11);
  const tarsio::bench::Bytes sum_bytes = tarsio::bench::allocateTouched(items * kRowBytes, 1);
  const auto* data = reinterpret_cast<const sycl::half*>(data_bytes.get());
  auto* sums = reinterpret_cast<sycl::half*>(sum_bytes.get());

  sycl::queue q;
  auto run_kernel = [&] {
    const auto t0 = clock_type::now();
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<2>({items, 1}, {kItemsPerGroup, 1}), RowSumKernel{{}, data, sums});
    });
    q.wait_and_throw();
    return bytes / seconds_since(t0) / 1e9;
  };

  // The best of several launches is what the memory gives when nothing else takes it, as
  // for the baseline: the machine's read bandwidth (wide loads on every core).
  std::vector<double> kernel_gbs;
  for (int rep = 0; rep < 9; ++rep) kernel_gbs.push_back(run_kernel());
  const double kernel = *std::max_element(kernel_gbs.begin(), kernel_gbs.end());
  const double read = tarsio::bench::machineReadBandwidth(quick);
  std::printf("block-load kernel: best %.1f GB/s, median %.1f; read bandwidth %.1f GB/s\n", kernel, median(kernel_gbs),
              read);
  const std::string name = "block-load half row sum " + std::to_string(bytes >> 20) + " MiB";
  return {{name, "bandwidth", kernel, "GB/s", "read bandwidth", read, false, "ratio>=0.8", kernel >= 0.8 * read}};
}

// ---- streaming on a busy machine ---------------------------------------------------

// busy_processes keeps `count` processes spinning on the CPU (at the default priority,
// as a user's other work would) while it lives.
class busy_processes {
 public:
  explicit busy_processes(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The child only spins, touching nothing of the parent's; it dies with the parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile std::uint64_t n = 0;; n = n + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
    usleep(50000);  // let the scheduler spread them
  }
  ~busy_processes() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  busy_processes(const busy_processes&) = delete;
  busy_processes& operator=(const busy_processes&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// A decode GEMV's memory stream: work-group g reads the g-th block of kStreamGroupBytes
// (the weight of 16 output features at K = 4096) and stores a sum of it.
constexpr std::size_t kStreamGroupBytes = 128 * 1024;

struct StreamKernel {
  const unsigned char* data;
  std::uint64_t* sums;
  static constexpr std::array<sycl::detail::kernel_param_desc_t, 2> kernel_params = {
      sycl::detail::pointer_param(0), sycl::detail::pointer_param(8)};
  static std::string kernel_name() { return "bench_stream"; }
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t g = item.get_group(0);
    sums[g * 8] = tarsio::bench::readSlice(data + g * kStreamGroupBytes, kStreamGroupBytes);
  }
};

// bench_busy() times launches of `groups` streaming work-groups and the same reads split
// statically over a plain pool of one thread per worker (the calling thread among them),
// quiet and with 2, 4 and 8 busy processes. Each launch reads the next of several copies,
// so that it streams from memory; the two are timed in alternating rounds. A busy machine
// makes times spread: the median is what a user sees.
std::vector<figure> bench_busy(bool quick, std::size_t groups) {
  const std::size_t launch_bytes = groups * kStreamGroupBytes;
  const std::size_t copies = std::max<std::size_t>(2, (std::size_t(256) << 20) / launch_bytes + 1);
  const unsigned threads = worker_count();
  const tarsio::bench::Bytes data_bytes = tarsio::bench::allocateTouched(copies * launch_bytes, threads, 0x5a);
  const unsigned char* data = data_bytes.get();
  std::vector<std::uint64_t> sums(groups * 8);
  sycl::queue q;
  tarsio::bench::exact_half::Pool pool(threads);
  std::size_t next = 0;
  auto run_kernel = [&] {
    const unsigned char* p = data + (next++ % copies) * launch_bytes;
    const auto t0 = clock_type::now();
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<2>({groups, 1}, {1, 1}), StreamKernel{p, sums.data()});
    });
    q.wait_and_throw();
    return seconds_since(t0);
  };
  auto run_loop = [&] {
    const unsigned char* p = data + (next++ % copies) * launch_bytes;
    const auto t0 = clock_type::now();
    pool.run([&](unsigned t) {
      const std::size_t lo = groups * t / threads, hi = groups * (t + 1) / threads;
      for (std::size_t g = lo; g < hi; ++g)
        sums[g * 8] = tarsio::bench::readSlice(p + g * kStreamGroupBytes, kStreamGroupBytes);
    });
    return seconds_since(t0);
  };

  std::vector<figure> figures;
  const int rounds = quick ? 3 : 8, per_round = quick ? 10 : 20;
  for (unsigned hogs : {0u, 2u, 4u, 8u}) {
    busy_processes busy(hogs);
    std::vector<double> kernel_s, loop_s;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < per_round; ++i) kernel_s.push_back(run_kernel());
      for (int i = 0; i < per_round; ++i) loop_s.push_back(run_loop());
    }
    const double kernel = launch_bytes / median(kernel_s) / 1e9, loop = launch_bytes / median(loop_s) / 1e9;
    std::sort(kernel_s.begin(), kernel_s.end());
    std::sort(loop_s.begin(), loop_s.end());
    std::printf("stream %zu x 128 KiB, %u busy: launch median %.0f us (p90 %.0f), loop median %.0f us (p90 %.0f)\n",
                groups, hogs, kernel_s[kernel_s.size() / 2] * 1e6, kernel_s[kernel_s.size() * 9 / 10] * 1e6,
                loop_s[loop_s.size() / 2] * 1e6, loop_s[loop_s.size() * 9 / 10] * 1e6);
    figures.push_back({"stream " + std::to_string(groups) + " groups x 128 KiB, " + std::to_string(hogs) + " busy",
                       "bandwidth", kernel, "GB/s", "plain threads, same busy", loop, false, "ratio>=0.9",
                       kernel >= 0.9 * loop});
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  tarsio::bench::Options options;
  if (!tarsio::bench::parseOptions(argc, argv, options)) return 2;
  const char* csv = options.csv;
  const bool quick = options.quick;
  std::vector<figure> figures;
  figures.push_back(bench_barrier(quick));
  figures.push_back(bench_submit(quick));
  for (figure& f : bench_bandwidth(quick)) figures.push_back(f);
  for (std::size_t groups : {std::size_t(256), std::size_t(688)})
    for (figure& f : bench_busy(quick, groups)) figures.push_back(f);
  report(figures, csv);
  return 0;
}
