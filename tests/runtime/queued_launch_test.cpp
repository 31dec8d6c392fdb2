// What keeps workers awake for a launch to come. The scheduler's count of kernel launches
// that wait in a queue behind earlier work, for which idle workers spin longer: a launch
// counts while it waits and leaves the count when its queue takes it up, however it then
// ends (it runs, its start fails, it waits for another queue first, the work before it
// failed), so that the count never stays up (workers would spin for nothing) nor drops
// below the launches that wait. And the calls that wake sleeping workers to spin: when a
// launch is queued, and when the host runs a copy on an idle queue.

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using sycl::detail::scheduler;

struct TouchKernel {
  std::atomic<int>* runs;
  static std::string kernel_name() { return "touch_kernel"; }
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1, std::memory_order_relaxed); }
};

struct DoomedKernel {
  static std::string kernel_name() { return "doomed_kernel"; }
  void operator()(sycl::nd_item<2>) const {}
};

void fail_doomed_launches(sycl::detail::fault_point where, const sycl::detail::command_info& command) {
  if (where == sycl::detail::fault_point::command_start && command.kernel_name == DoomedKernel::kernel_name())
    throw std::runtime_error("doomed launch failed");
}

// gate is a host task that holds its queue until open() (or a time limit, so that a
// failing test cannot hang).
class gate {
 public:
  explicit gate(sycl::queue& q)
      : open_(std::make_shared<std::atomic<bool>>(false)), started_(std::make_shared<std::atomic<bool>>(false)) {
    q.submit([&, open = open_, started = started_](sycl::handler& h) {
      h.host_task([open, started] {
        started->store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!open->load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
    });
  }
  ~gate() { open(); }
  void open() { open_->store(true); }
  // wait_started() returns once a worker runs the gate.
  void wait_started() const {
    while (!started_->load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<std::atomic<bool>> started_;
};

const nd_range<2> kFourGroups({4, 1}, {1, 1});

struct queued_case {
  const char* name;
  // Submits behind the gate on `q` (`other` is a second queue, gated too) and returns
  // the launches that then wait.
  std::function<unsigned(sycl::queue& q, sycl::queue& other, std::atomic<int>& runs)> submit;
  int runs;  // work-groups of TouchKernel that run in the end
};
void PrintTo(const queued_case& c, std::ostream* os) { *os << c.name; }

const queued_case kQueuedCases[] = {
    {"one launch",
     [](sycl::queue& q, sycl::queue&, std::atomic<int>& runs) {
       launch(q, kFourGroups, TouchKernel{&runs});
       return 1u;
     },
     4},
    {"three launches on two queues",
     [](sycl::queue& q, sycl::queue& other, std::atomic<int>& runs) {
       launch(q, kFourGroups, TouchKernel{&runs});
       launch(other, kFourGroups, TouchKernel{&runs});
       launch(q, kFourGroups, TouchKernel{&runs});
       return 3u;
     },
     12},
    {"an empty launch, a copy and a host task",
     [](sycl::queue& q, sycl::queue&, std::atomic<int>& runs) {
       launch(q, nd_range<2>({0, 1}, {1, 1}), TouchKernel{&runs});
       static int from = 1, to = 0;
       q.submit([&](sycl::handler& h) { h.memcpy(&to, &from, sizeof from); });
       q.submit([&](sycl::handler& h) { h.host_task([&runs] { runs.fetch_add(1); }); });
       return 0u;
     },
     1},
    {"a launch after a failing host task",
     [](sycl::queue& q, sycl::queue&, std::atomic<int>& runs) {
       q.submit([&](sycl::handler& h) { h.host_task([] { throw std::runtime_error("host task failed"); }); });
       launch(q, kFourGroups, TouchKernel{&runs});
       return 1u;
     },
     4},
    {"a launch that waits for another queue",
     [](sycl::queue& q, sycl::queue& other, std::atomic<int>& runs) {
       const sycl::event before = launch(other, kFourGroups, TouchKernel{&runs});
       q.submit([&](sycl::handler& h) {
         h.depends_on(before);
         h.parallel_for(kFourGroups, TouchKernel{&runs});
       });
       return 2u;
     },
     8},
    {"a launch whose start fails",
     [](sycl::queue& q, sycl::queue&, std::atomic<int>& runs) {
       launch(q, kFourGroups, DoomedKernel{});
       launch(q, kFourGroups, TouchKernel{&runs});
       return 2u;
     },
     4},
};

class QueuedLaunches : public ::testing::TestWithParam<queued_case> {};

TEST_P(QueuedLaunches, CountWhileTheyWaitAndLeaveTheCountHoweverTheyEnd) {
  const queued_case& c = GetParam();
  scheduler& pool = scheduler::get();
  ASSERT_EQ(pool.launches_queued(), 0u) << "left over from an earlier test";
  sycl::detail::set_fault_hook(&fail_doomed_launches);
  std::atomic<int> runs{0};
  {
    sycl::queue q;
    sycl::queue other;
    gate held(q);
    gate other_held(other);
    const unsigned waiting = c.submit(q, other, runs);
    EXPECT_EQ(pool.launches_queued(), waiting);
    held.open();
    other_held.open();
    try {
      q.wait_and_throw();
    } catch (const std::exception&) {
      // The failures the cases make are the queues' to raise; the count is what matters.
    }
    other.wait();
  }
  sycl::detail::set_fault_hook(nullptr);
  EXPECT_EQ(pool.launches_queued(), 0u);
  EXPECT_EQ(runs.load(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedLaunches, ::testing::ValuesIn(kQueuedCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---- calls to spin ----------------------------------------------------------------

// all_asleep() waits until every worker of the pool but `busy` sleeps (they do once they
// have spun out), within a time limit; false if they did not.
bool all_asleep(unsigned busy = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scheduler::get().sleeping_workers() < worker_count() - busy) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct spin_call_case {
  const char* name;
  std::function<void(sycl::queue& q)> act;
  std::optional<bool> calls;  // calls sleeping workers to spin; none: the case checks it
  bool crowded = false;       // on a machine that counts as crowded
};
void PrintTo(const spin_call_case& c, std::ostream* os) { *os << c.name; }

int copy_from = 7, copy_to = 0;

const spin_call_case kSpinCallCases[] = {
    {"a copy on an idle queue",
     [](sycl::queue& q) { q.submit([&](sycl::handler& h) { h.memcpy(&copy_to, &copy_from, sizeof copy_from); }); },
     true},
    {"a copy task on an idle queue",
     [](sycl::queue& q) {
       q.submit([&](sycl::handler& h) { h.ext_zentro_copy_task([] { copy_to = copy_from; }, sizeof copy_from); });
     },
     true},
    {"a launch queued behind a host task",
     [](sycl::queue& q) {
       gate held(q);
       held.wait_started();
       ASSERT_TRUE(all_asleep(/*busy=*/1));
       // A pool of one worker has nobody left to call.
       const std::uint64_t before = scheduler::get().spin_calls();
       const bool any_asleep = scheduler::get().sleeping_workers() > 0;
       static std::atomic<int> runs{0};
       launch(q, kFourGroups, TouchKernel{&runs});
       EXPECT_EQ(scheduler::get().spin_calls() != before, any_asleep);
     },
     std::nullopt},
    // Its activation wakes the workers it needs; a host task is the workers' to run.
    {"a launch on an idle queue",
     [](sycl::queue& q) {
       static std::atomic<int> runs{0};
       launch(q, kFourGroups, TouchKernel{&runs});
     },
     false},
    {"a host task", [](sycl::queue& q) { q.submit([&](sycl::handler& h) { h.host_task([] {}); }); }, false},
    // Called workers would take cores from the threads that have work.
    {"a copy on an idle queue of a crowded machine",
     [](sycl::queue& q) { q.submit([&](sycl::handler& h) { h.memcpy(&copy_to, &copy_from, sizeof copy_from); }); },
     false, /*crowded=*/true},
    {"a launch queued behind a host task on a crowded machine",
     [](sycl::queue& q) {
       gate held(q);
       held.wait_started();
       ASSERT_TRUE(all_asleep(/*busy=*/1));
       static std::atomic<int> runs{0};
       launch(q, kFourGroups, TouchKernel{&runs});
     },
     false, /*crowded=*/true},
};

class SpinCalls : public ::testing::TestWithParam<spin_call_case> {};

TEST_P(SpinCalls, WakeSleepingWorkersAheadOfALaunch) {
  const spin_call_case& c = GetParam();
  scheduler& pool = scheduler::get();
  sycl::queue q;
  ASSERT_TRUE(all_asleep());
  // Crowded for longer than any case takes, and no longer after it.
  pool.note_crowded(c.crowded ? 60'000'000'000 : 0);
  const std::uint64_t before = pool.spin_calls();
  c.act(q);
  if (c.calls) EXPECT_EQ(pool.spin_calls() != before, *c.calls);
  pool.note_crowded(0);
  q.wait_and_throw();
  // Called workers go back to sleep once they have spun out.
  EXPECT_TRUE(all_asleep());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpinCalls, ::testing::ValuesIn(kSpinCallCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace runtime_test
