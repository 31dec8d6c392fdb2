// A thread that waits for a queue (queue::wait, event::wait) runs the work-groups of
// the queue's kernel launch that no worker has taken, in the workers' floating-point
// environment, and gets its own environment back, also when something fails after the
// kernel work; it never runs a host task. The pool's workers are all held by host tasks
// of other queues here, so what completes a launch can only be the waiter.

#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sycl/detail/fault_injection.hpp>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kDefaultMxcsr = 0x1f80;  // round to nearest, exceptions masked
constexpr unsigned kMxcsrFlags = 0x3f;        // the sticky exception flags

// Each work-group notes the thread it ran on and the control bits of its MXCSR.
struct NoteKernel {
  std::thread::id* ran_on;
  unsigned* mxcsr;
  static std::string kernel_name() { return "note_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    if (item.get_local_linear_id() != 0) return;
    ran_on[item.get_group(0)] = std::this_thread::get_id();
    mxcsr[item.get_group(0)] = _mm_getcsr() & ~kMxcsrFlags;
  }
};

struct waiting_way {
  const char* name;
  std::function<void(sycl::queue&, sycl::event&)> wait;
};
void PrintTo(const waiting_way& w, std::ostream* os) { *os << w.name; }

class Waiter : public ::testing::TestWithParam<waiting_way> {};

TEST_P(Waiter, RunsTheQueuesLaunchInTheWorkersEnvironment) {
  constexpr std::size_t kGroups = 64;
  std::vector<std::thread::id> ran_on(kGroups);
  std::vector<unsigned> mxcsr(kGroups, 0);
  sycl::queue q;
  hold_workers held;
  sycl::event e = launch(q, nd_range<2>({kGroups * 4, 1}, {4, 1}), NoteKernel{ran_on.data(), mxcsr.data()});
  const unsigned own = _mm_getcsr();
  // Round toward zero, flush to zero, denormals are zero: nothing a kernel may run under.
  _mm_setcsr((own & ~0x6000u) | 0x6000u | 0x8040u);
  const unsigned mine = _mm_getcsr();
  GetParam().wait(q, e);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(own);
  EXPECT_FALSE(held.released());
  EXPECT_EQ(after, mine);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(kGroups, std::this_thread::get_id()));
  EXPECT_EQ(mxcsr, std::vector<unsigned>(kGroups, kDefaultMxcsr));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Waiter,
    ::testing::Values(waiting_way{"queue_wait", [](sycl::queue& q, sycl::event&) { q.wait(); }},
                      waiting_way{"queue_wait_and_throw", [](sycl::queue& q, sycl::event&) { q.wait_and_throw(); }},
                      waiting_way{"event_wait", [](sycl::queue&, sycl::event& e) { e.wait(); }},
                      waiting_way{"event_wait_and_throw", [](sycl::queue&, sycl::event& e) { e.wait_and_throw(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaiterHelp, NeverRunsAHostTask) {
  sycl::queue q;
  std::thread::id ran_on;
  auto held = std::make_unique<hold_workers>();
  q.submit([&](sycl::handler& h) { h.host_task([&] { ran_on = std::this_thread::get_id(); }); });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->release();
  });
  q.wait();  // completes once a worker is free
  releaser.join();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  held.reset();
}

TEST(WaiterHelp, LeavesOtherQueuesLaunchesToTheWorkers) {
  sycl::queue mine, other;
  std::vector<std::thread::id> mine_ran_on(8), other_ran_on(8);
  std::vector<unsigned> mxcsr(16);
  hold_workers held;
  sycl::event theirs = launch(other, nd_range<2>({8, 1}, {1, 1}), NoteKernel{other_ran_on.data(), mxcsr.data()});
  launch(mine, nd_range<2>({8, 1}, {1, 1}), NoteKernel{mine_ran_on.data(), mxcsr.data() + 8});
  mine.wait();
  EXPECT_EQ(mine_ran_on, std::vector<std::thread::id>(8, std::this_thread::get_id()));
  EXPECT_NE(theirs.get_info<sycl::info::event::command_execution_status>(),
            sycl::info::event_command_status::complete);
  EXPECT_EQ(other_ran_on, std::vector<std::thread::id>(8));  // not one group
  held.release();
  other.wait_and_throw();
}

// Each work-item stages 16 floats in shared local memory and copies its neighbour's to
// global memory after a barrier (a group of one work-item copies its own).
struct SlmRoundTripKernel : vx::kernel<1024> {
  float* out;
  void operator()(sycl::nd_item<2> item) const {
    const auto lid = static_cast<std::uint32_t>(item.get_local_linear_id());
    const auto size = static_cast<std::uint32_t>(item.get_local_range(0));
    const auto global = static_cast<std::uint32_t>(item.get_global_id(0));
    vx::slm_block_store<float, 16>(64 * lid, vx::simd<float, 16>(static_cast<float>(global)));
    vx::fence<vx::fence_mask::local_barrier>();
    vx::barrier();
    const auto got = vx::slm_block_load<float, 16>(64 * ((lid + 1) % size));
    vx::block_store<float, 16, vx::cache_hint::write_back, vx::cache_hint::write_back>(out + 16 * global, got);
  }
};

// A waiter that ran a launch's work-groups is on the host again afterwards: a kernel's
// shared-local-memory access made on it reaches the host's scratch, which refuses what
// does not fit in it, never the memory of the groups it ran.
class WaiterBackOnTheHost : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WaiterBackOnTheHost, SharedLocalMemoryIsTheHostsScratchAgain) {
  constexpr std::size_t kGroups = 8;
  const std::size_t local = GetParam();
  std::vector<float> out(kGroups * local * 16, -1.0f);
  sycl::queue q;
  hold_workers held;
  launch(q, nd_range<2>({kGroups * local, 1}, {local, 1}), SlmRoundTripKernel{{}, out.data()});
  q.wait_and_throw();
  EXPECT_FALSE(held.released());
  for (std::size_t g = 0; g < kGroups * local; ++g) {
    const std::size_t from = g / local * local + (g % local + 1) % local;
    EXPECT_EQ(out[16 * g], static_cast<float>(from)) << g;
  }
  const std::uint32_t top = sycl::detail::kHostSlmBytes;
  EXPECT_THROW((vx::slm_block_load<std::uint32_t, 1, 4>(top)), sycl::exception);
  EXPECT_THROW((vx::slm_block_load<std::uint32_t, 4, 4>(top - 8)), sycl::exception);
}

// Groups of one work-item run without fibers, larger ones on fibers.
INSTANTIATE_TEST_SUITE_P(GroupSizes, WaiterBackOnTheHost, ::testing::Values(std::size_t{1}, std::size_t{4}));

// A waiter that slept through a command that it cannot help with (a host task) helps
// again with the launch after it: here nothing else can run that launch, since the one
// worker that ran the host task is taken by another queue's task the moment it is done.
TEST(WaiterHelp, HelpsAgainWithTheLaunchAfterAHostTask) {
  constexpr std::size_t kGroups = 32;
  std::vector<std::thread::id> ran_on(kGroups);
  std::vector<unsigned> mxcsr(kGroups);
  hold_workers held(worker_count() - 1);
  sycl::queue q, other;
  sycl::event task = q.submit([&](sycl::handler& h) { h.host_task([] { std::this_thread::sleep_for(30ms); }); });
  launch(q, nd_range<2>({kGroups, 1}, {1, 1}), NoteKernel{ran_on.data(), mxcsr.data()});
  // Takes the freed worker as the host task completes, before the launch after it
  // starts; held until the test releases it.
  std::atomic<bool> release_last{false};
  other.submit([&](sycl::handler& h) {
    h.depends_on(task);
    h.host_task([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!release_last.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    });
  });
  q.wait();
  release_last = true;
  other.wait();
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(kGroups, std::this_thread::get_id()));
}

// ---- the waiter stands in until a worker comes ---------------------------------------------

// What the groups of a hand-over launch share. The waiter's first group waits until a
// worker has begun one (releasing the held workers first, if any), so that the waiter is
// in the middle of a group when the first worker comes; the first group a worker begins
// may wait in turn until every other group has run, as a worker descheduled in the middle
// of one does. Each wait ends at a time limit, so that a failing test cannot hang.
struct handover_state {
  static constexpr std::size_t kGroups = 64;
  std::thread::id waiter = std::this_thread::get_id();
  hold_workers* held = nullptr;
  bool stall_workers_first = false;
  enum class failing { none, waiters_first, workers_first } fail = failing::none;
  std::atomic<bool> waiter_began{false}, worker_began{false}, timed_out{false};
  std::atomic<std::size_t> done{0};
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kGroups);
  std::vector<std::thread::id> ran_on = std::vector<std::thread::id>(kGroups);

  template <typename Until>
  void wait_until(Until until) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!until()) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        return;
      }
    }
  }
  std::size_t waiters_groups() const {
    return static_cast<std::size_t>(std::count(ran_on.begin(), ran_on.end(), waiter));
  }
};

struct HandoverKernel {
  handover_state* s;
  static std::string kernel_name() { return "handover_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t g = item.get_group(0);
    s->runs[g].fetch_add(1);
    s->ran_on[g] = std::this_thread::get_id();
    const bool on_waiter = std::this_thread::get_id() == s->waiter;
    if (on_waiter && !s->waiter_began.exchange(true)) {
      if (s->held != nullptr) s->held->release();
      s->wait_until([this] { return s->worker_began.load(); });
      if (s->fail == handover_state::failing::waiters_first) throw std::runtime_error("waiter's group failed");
    } else if (!on_waiter && !s->worker_began.exchange(true)) {
      if (s->stall_workers_first)
        s->wait_until([this] { return s->done.load() == handover_state::kGroups - 1; });
      if (s->fail == handover_state::failing::workers_first) throw std::runtime_error("worker's group failed");
    }
    s->done.fetch_add(1);
  }
};

struct handover_case {
  const char* name;
  bool workers_held;  // the waiter begins alone
  bool stall_workers_first;
  handover_state::failing fail;
};
void PrintTo(const handover_case& c, std::ostream* os) { *os << c.name; }

class WaiterHandsOver : public ::testing::TestWithParam<handover_case> {};

// Once a worker has come, the waiter begins no further group: what it leaves, the workers
// run, each group once, also past a stalled worker's group and after a failure.
TEST_P(WaiterHandsOver, BeginsNoGroupOnceAWorkerCame) {
  const handover_case& c = GetParam();
  if (c.stall_workers_first && worker_count() < 2) GTEST_SKIP() << "a stalled worker's groups need another worker";
  handover_state s;
  s.stall_workers_first = c.stall_workers_first;
  s.fail = c.fail;
  std::optional<hold_workers> held;
  if (c.workers_held) s.held = &held.emplace();
  sycl::queue q;
  launch(q, nd_range<2>({handover_state::kGroups, 1}, {1, 1}), HandoverKernel{&s});
  std::string error;
  try {
    q.wait_and_throw();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_FALSE(s.timed_out.load());
  EXPECT_LE(s.waiters_groups(), 1u);
  if (c.workers_held) {
    EXPECT_EQ(s.waiters_groups(), 1u);
  }
  for (std::size_t g = 0; g < handover_state::kGroups; ++g) EXPECT_LE(s.runs[g].load(), 1) << "group " << g;
  switch (c.fail) {
    case handover_state::failing::none:
      EXPECT_EQ(error, "");
      EXPECT_EQ(s.done.load(), handover_state::kGroups);
      break;
    case handover_state::failing::waiters_first:
      EXPECT_EQ(error, "waiter's group failed");
      break;
    case handover_state::failing::workers_first:
      EXPECT_EQ(error, "worker's group failed");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaiterHandsOver,
    ::testing::Values(handover_case{"held_workers_come", true, false, handover_state::failing::none},
                      handover_case{"free_workers", false, false, handover_state::failing::none},
                      handover_case{"stalled_worker", false, true, handover_state::failing::none},
                      handover_case{"held_and_stalled", true, true, handover_state::failing::none},
                      handover_case{"waiters_group_fails", true, false, handover_state::failing::waiters_first},
                      handover_case{"workers_group_fails", true, false, handover_state::failing::workers_first}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a failure after the kernel work -----------------------------------------------------

// A kernel that only has a name, for the commands around the launch.
template <int Which>
struct NamedKernel {
  static std::string kernel_name() { return Which == 0 ? "next_kernel" : "dependent_kernel"; }
  void operator()(sycl::nd_item<2>) const {}
};

// The injected fault: the `on_call`-th time the waiting thread passes `where` for a
// command named `kernel`, the hook throws.
struct fault_case {
  const char* name;
  sycl::detail::fault_point where;
  const char* kernel;
  int on_call;
  const char* failing;  // the command whose error it becomes: launch, next or dependent
};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

const fault_case* injected;
std::thread::id fault_thread;
std::atomic<int> fault_calls{0};

void inject(sycl::detail::fault_point where, const sycl::detail::command_info& command) {
  if (std::this_thread::get_id() != fault_thread || where != injected->where || command.kernel_name != injected->kernel)
    return;
  if (fault_calls.fetch_add(1) + 1 == injected->on_call) throw std::runtime_error("injected fault");
}

// waiter_with_a_fault() is the exit code of a process that waits for a launch of 64
// work-groups, followed on its queue by another launch and awaited by a launch of a
// second queue, while a fault is injected: 0 when the wait returned with the thread's
// floating-point environment, the fault became the error of the command it hit and of
// no other, and both queues went on.
int waiter_with_a_fault(const fault_case& c) {
  alarm(30);  // a hang kills the process
  constexpr std::size_t kGroups = 64;
  std::vector<std::thread::id> ran_on(kGroups);
  std::vector<unsigned> mxcsr(kGroups, 0);
  sycl::queue q, other;
  auto held = std::make_unique<hold_workers>();
  sycl::event launched = launch(q, nd_range<2>({kGroups * 4, 1}, {4, 1}), NoteKernel{ran_on.data(), mxcsr.data()});
  sycl::event next = launch(q, nd_range<2>({4, 1}, {4, 1}), NamedKernel<0>{});
  sycl::event dependent = other.submit([&](sycl::handler& h) {
    h.depends_on(launched);
    h.parallel_for(nd_range<2>({4, 1}, {4, 1}), NamedKernel<1>{});
  });
  injected = &c;
  fault_thread = std::this_thread::get_id();
  sycl::detail::set_fault_hook(&inject);
  const unsigned own = _mm_getcsr();
  _mm_setcsr((own & ~0x6000u) | 0x6000u | 0x8040u);
  const unsigned mine = _mm_getcsr();
  bool wait_threw = false;
  try {
    q.wait();
  } catch (...) {
    wait_threw = true;
  }
  const unsigned after = _mm_getcsr();
  _mm_setcsr(own);
  sycl::detail::set_fault_hook(nullptr);
  if (wait_threw) return 2;
  if (after != mine) return 3;
  if (fault_calls.load() < c.on_call) return 4;  // the fault was never injected
  held->release();
  auto failed = [](sycl::event& e) {
    try {
      e.wait_and_throw();
    } catch (const std::runtime_error& error) {
      return std::string(error.what()) == "injected fault";
    }
    return false;
  };
  const std::string failing = c.failing;
  if (failed(launched) != (failing == "launch")) return 5;
  if (failed(next) != (failing == "next")) return 6;
  if (failed(dependent) != (failing == "dependent")) return 7;
  // Both queues go on.
  q.wait_and_throw();
  other.wait_and_throw();
  launch(q, nd_range<2>({kGroups * 4, 1}, {4, 1}), NoteKernel{ran_on.data(), mxcsr.data()});
  launch(other, nd_range<2>({4, 1}, {4, 1}), NamedKernel<1>{});
  q.wait_and_throw();
  other.wait_and_throw();
  held.reset();
  return 0;
}

class WaiterFault : public ::testing::TestWithParam<fault_case> {};

// In a process of its own: before, such a fault left the launch unfinished for good.
TEST_P(WaiterFault, TheLaunchCompletesAndTheWaiterGetsItsEnvironmentBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(waiter_with_a_fault(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WaiterFault,
    ::testing::Values(
        fault_case{"after_the_waiters_first_unit", sycl::detail::fault_point::after_waiters_unit, "note_kernel", 1,
                   "launch"},
        fault_case{"after_the_launchs_last_unit", sycl::detail::fault_point::after_waiters_unit, "note_kernel", 64,
                   "launch"},
        fault_case{"starting_the_next_launch", sycl::detail::fault_point::command_start, "next_kernel", 1, "next"},
        fault_case{"starting_another_queues_launch_that_waited", sycl::detail::fault_point::command_start,
                   "dependent_kernel", 1, "dependent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_test
