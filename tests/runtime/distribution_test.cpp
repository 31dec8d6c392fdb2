// How a launch's work-groups are spread over the pool and the threads that wait: every
// work-group runs exactly once, with any number of workers (fewer or more than the
// groups), with waiting threads joining in, with failing groups and with many queues at
// once; and consecutive work-groups run one after another on one thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

// Counts the runs of each work-group and notes the thread of its last run; group
// `fail_group` (when set) throws after counting. A group lasts at least `busy`, as one
// that streams memory would.
struct CountKernel {
  std::atomic<int>* runs;
  std::thread::id* ran_on;
  std::size_t fail_group = ~std::size_t(0);
  std::chrono::microseconds busy{0};
  static std::string kernel_name() { return "count_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    if (item.get_local_linear_id() != 0) return;
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
    }
    const std::size_t g = item.get_group(1) * item.get_group_range(0) + item.get_group(0);
    runs[g].fetch_add(1, std::memory_order_relaxed);
    if (ran_on != nullptr) ran_on[g] = std::this_thread::get_id();
    if (g == fail_group) throw std::runtime_error("group " + std::to_string(g) + " failed");
  }
};

std::vector<int> counts(const std::vector<std::atomic<int>>& runs) {
  std::vector<int> out;
  for (const auto& r : runs) out.push_back(r.load());
  return out;
}

struct geometry {
  std::size_t groups0, groups1, local0;
};
void PrintTo(const geometry& g, std::ostream* os) { *os << g.groups0 << "x" << g.groups1 << "/" << g.local0; }

// From one group to many more than any pool has workers; two-dimensional group ranges.
const geometry kGeometries[] = {{1, 1, 1},  {2, 1, 4},   {7, 1, 1},   {8, 1, 2},   {9, 1, 1},
                                {17, 3, 1}, {256, 1, 4}, {688, 1, 1}, {33, 64, 1}, {5000, 1, 1}};

nd_range<2> range_of(const geometry& g) { return nd_range<2>({g.groups0 * g.local0, g.groups1}, {g.local0, 1}); }

enum class waiting { helping, polling };

class EveryGroupOnce : public ::testing::TestWithParam<std::tuple<geometry, waiting>> {};

TEST_P(EveryGroupOnce, RunsEveryWorkGroupExactlyOnce) {
  const auto [g, how] = GetParam();
  const std::size_t groups = g.groups0 * g.groups1;
  sycl::queue q;
  for (int launch_no = 0; launch_no < 3; ++launch_no) {
    std::vector<std::atomic<int>> runs(groups);
    sycl::event e = launch(q, range_of(g), CountKernel{runs.data(), nullptr});
    if (how == waiting::polling) {
      // Leaves every group to the workers.
      while (e.get_info<sycl::info::event::command_execution_status>() != sycl::info::event_command_status::complete)
        std::this_thread::sleep_for(50us);
    }
    q.wait_and_throw();
    EXPECT_EQ(counts(runs), std::vector<int>(groups, 1)) << "launch " << launch_no;
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EveryGroupOnce,
                         ::testing::Combine(::testing::ValuesIn(kGeometries),
                                            ::testing::Values(waiting::helping, waiting::polling)),
                         [](const auto& info) {
                           const geometry& g = std::get<0>(info.param);
                           return std::to_string(g.groups0) + "x" + std::to_string(g.groups1) + "_local" +
                                  std::to_string(g.local0) +
                                  (std::get<1>(info.param) == waiting::helping ? "_helping" : "_polling");
                         });

// More threads wait for one queue than a launch keeps slots for: the ones beyond take
// single groups, and still no group runs twice.
TEST(Helpers, ManyThreadsWaitingForOneQueueRunEveryGroupOnce) {
  constexpr std::size_t kGroups = 4000;
  constexpr int kWaiters = 12;
  sycl::queue q;
  for (int launch_no = 0; launch_no < 5; ++launch_no) {
    std::vector<std::atomic<int>> runs(kGroups);
    std::vector<std::thread::id> ran_on(kGroups);
    launch(q, nd_range<2>({kGroups, 1}, {1, 1}), CountKernel{runs.data(), ran_on.data()});
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) waiters.emplace_back([&] { q.wait(); });
    q.wait_and_throw();
    for (auto& th : waiters) th.join();
    EXPECT_EQ(counts(runs), std::vector<int>(kGroups, 1)) << "launch " << launch_no;
  }
}

// A failing group stops the groups not yet started: none runs twice, the failing one
// ran, the launch's error comes once, and the queue's next launch runs every group.
TEST(FailingGroups, NoGroupRunsTwiceAndTheErrorComesOnce) {
  for (std::size_t fail_group : {std::size_t(0), std::size_t(100), std::size_t(687)}) {
    constexpr std::size_t kGroups = 688;
    sycl::queue q;
    std::vector<std::atomic<int>> runs(kGroups);
    launch(q, nd_range<2>({kGroups, 1}, {1, 1}), CountKernel{runs.data(), nullptr, fail_group});
    int errors = 0;
    for (int i = 0; i < 2; ++i) {
      try {
        q.wait_and_throw();
      } catch (const std::runtime_error& e) {
        ++errors;
        EXPECT_EQ(std::string(e.what()), "group " + std::to_string(fail_group) + " failed");
      }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(runs[fail_group].load(), 1);
    for (std::size_t g = 0; g < kGroups; ++g) EXPECT_LE(runs[g].load(), 1) << "group " << g;

    std::vector<std::atomic<int>> again(kGroups);
    launch(q, nd_range<2>({kGroups, 1}, {1, 1}), CountKernel{again.data(), nullptr});
    q.wait_and_throw();
    EXPECT_EQ(counts(again), std::vector<int>(kGroups, 1)) << "after group " << fail_group << " failed";
  }
}

TEST(ManyQueues, LaunchesOfManyQueuesAtOnceRunEveryGroupOnce) {
  constexpr int kQueues = 8;
  constexpr int kLaunches = 40;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kQueues; ++t) {
    threads.emplace_back([&, t] {
      sycl::queue q;
      for (int i = 0; i < kLaunches; ++i) {
        const std::size_t groups = 1 + static_cast<std::size_t>((i * 37 + t * 11) % 300);
        auto runs = std::make_unique<std::vector<std::atomic<int>>>(groups);
        launch(q, nd_range<2>({groups, 1}, {1, 1}), CountKernel{runs->data(), nullptr});
        if (i % 2 == 0) q.wait();  // some launches complete while the next are submitted
        q.wait_and_throw();
        for (const auto& r : *runs) wrong.fetch_add(r.load() != 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Consecutive work-groups read consecutive memory: a thread takes them one after another,
// so that its reads stream. The launch changes threads between neighbouring groups only
// where a thread starts on its range or takes over part of another's (half of the largest
// left), a number of times that grows with the logarithm of the groups, not with them.
TEST(Order, NeighbouringWorkGroupsRunOnOneThread) {
  const unsigned threads = worker_count() + 1;  // the waiting thread helps
  for (std::size_t groups : {std::size_t(256), std::size_t(688), std::size_t(2048)}) {
    sycl::queue q;
    std::vector<std::atomic<int>> runs(groups);
    std::vector<std::thread::id> ran_on(groups);
    launch(q, nd_range<2>({groups, 1}, {1, 1}), CountKernel{runs.data(), ran_on.data(), ~std::size_t(0), 10us});
    q.wait_and_throw();
    std::size_t changes = 0;
    for (std::size_t g = 1; g < groups; ++g) changes += ran_on[g] != ran_on[g - 1];
    const std::size_t log_groups = 64 - __builtin_clzll(groups);
    EXPECT_LE(changes, 4 * threads * log_groups) << groups << " groups";
  }
}

}  // namespace
}  // namespace runtime_test
