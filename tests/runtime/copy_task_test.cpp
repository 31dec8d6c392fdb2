// Where copies run: a small copy, fill or copy task runs on the thread that reaches it
// (the one that submits it to an idle queue, or a waiter that completed what came
// before), a large one or any other host task on a worker; wherever it runs it keeps its
// queue's order and waits for its dependencies, and its error is its command's, raised
// where the host waits, as any other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sycl/detail/fault_injection.hpp>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

using sycl::info::event_command_status;

// Largest copy that a thread other than a worker runs itself.
constexpr std::size_t kSmallBytes = std::size_t{256} << 10;

event_command_status status(const sycl::event& e) {
  return e.get_info<sycl::info::event::command_execution_status>();
}

// A one-work-item kernel that holds its queue until `open`, then stores `value` in
// `out` (a time limit keeps a failing test from hanging).
struct GateKernel {
  const std::atomic<bool>* open;
  std::uint32_t* out;
  std::size_t count;
  std::uint32_t value;
  static std::string kernel_name() { return "gate_kernel"; }
  void operator()(sycl::nd_item<2>) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!open->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (std::size_t i = 0; i < count; ++i) out[i] = value;
  }
};

// Every work-item folds `step` into its own slot: x = 3 x + step.
struct FoldKernel {
  std::uint32_t* x;
  std::uint32_t step;
  static std::string kernel_name() { return "fold_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    std::uint32_t& slot = x[item.get_global_id(0)];
    slot = slot * 3 + step;
  }
};

// ---- which thread runs it -----------------------------------------------------------------

// What a placement case submits to: a source of `bytes` bytes, a destination as large,
// and the thread the action ran on (copy and host tasks note it).
struct copy_buffers {
  explicit copy_buffers(std::size_t bytes) : src(bytes, 7), dst(bytes, 0) {}
  std::vector<unsigned char> src, dst;
  std::thread::id ran_on;
};

struct placement_case {
  const char* name;
  std::size_t bytes;
  std::function<sycl::event(sycl::queue&, copy_buffers&)> submit;
  bool here;  // runs on the thread that submits it to an idle queue
};
void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

sycl::event submit_memcpy(sycl::queue& q, copy_buffers& b) {
  return q.submit([&](sycl::handler& h) { h.memcpy(b.dst.data(), b.src.data(), b.src.size()); });
}
sycl::event submit_memset(sycl::queue& q, copy_buffers& b) {
  return q.submit([&](sycl::handler& h) { h.memset(b.dst.data(), 7, b.dst.size()); });
}
sycl::event submit_copy_task(sycl::queue& q, copy_buffers& b) {
  return q.submit([&](sycl::handler& h) {
    h.ext_zentro_copy_task(
        [&b] {
          b.ran_on = std::this_thread::get_id();
          std::memcpy(b.dst.data(), b.src.data(), b.src.size());
        },
        b.dst.size());
  });
}
sycl::event submit_host_task(sycl::queue& q, copy_buffers& b) {
  return q.submit([&](sycl::handler& h) {
    h.host_task([&b] {
      b.ran_on = std::this_thread::get_id();
      std::memcpy(b.dst.data(), b.src.data(), b.src.size());
    });
  });
}

const placement_case kPlacements[] = {
    {"small_memcpy", 4096, submit_memcpy, true},
    {"small_memset", 4096, submit_memset, true},
    {"small_copy_task", 4096, submit_copy_task, true},
    {"copy_task_at_the_limit", kSmallBytes, submit_copy_task, true},
    {"large_memcpy", kSmallBytes + 64, submit_memcpy, false},
    {"large_memset", kSmallBytes + 64, submit_memset, false},
    {"large_copy_task", kSmallBytes + 64, submit_copy_task, false},
    {"small_host_task", 4096, submit_host_task, false},
};

class CopyPlacement : public ::testing::TestWithParam<placement_case> {};

// Every worker is held, so an action that completes before they are released ran on the
// submitting thread.
TEST_P(CopyPlacement, OnAnIdleQueue) {
  const placement_case& c = GetParam();
  copy_buffers b(c.bytes);
  sycl::queue q;
  auto held = std::make_unique<hold_workers>();
  sycl::event e = c.submit(q, b);
  if (c.here) {
    EXPECT_TRUE(held->holding());
    EXPECT_EQ(status(e), event_command_status::complete);
    EXPECT_EQ(b.dst, b.src);
    if (b.ran_on != std::thread::id()) EXPECT_EQ(b.ran_on, std::this_thread::get_id());
  } else {
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(status(e), event_command_status::complete) << "ran with every worker held";
  }
  held.reset();
  e.wait_and_throw();
  EXPECT_EQ(b.dst, b.src);
  if (!c.here && b.ran_on != std::thread::id()) EXPECT_NE(b.ran_on, std::this_thread::get_id());
  EXPECT_EQ(q.ext_zentro_completed(), q.ext_zentro_submitted());
}

// A waiter that completes a launch (no worker is free to) runs the small copy after it
// itself and returns; a host task after the launch it leaves to the workers.
TEST_P(CopyPlacement, AfterALaunchTheWaiterCompletes) {
  const placement_case& c = GetParam();
  copy_buffers b(c.bytes);
  std::vector<std::uint32_t> x(16, 1);
  sycl::queue q;
  auto held = std::make_unique<hold_workers>();
  launch(q, nd_range<2>({16, 1}, {1, 1}), FoldKernel{x.data(), 2});
  sycl::event e = c.submit(q, b);
  std::thread releaser;
  if (!c.here) {
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      held->release();
    });
  }
  q.wait();
  if (c.here) {
    EXPECT_TRUE(held->holding()) << "the wait returned only once a worker came free";
    if (b.ran_on != std::thread::id()) EXPECT_EQ(b.ran_on, std::this_thread::get_id());
  } else {
    releaser.join();
    if (b.ran_on != std::thread::id()) EXPECT_NE(b.ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(b.dst, b.src);
  EXPECT_EQ(x, std::vector<std::uint32_t>(16, 5));
  held.reset();
  q.wait_and_throw();
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyPlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- order ----------------------------------------------------------------------------

// A copy behind a kernel that is still running waits for it, and what comes after waits
// for the copy, be the copy small or large.
TEST(CopyOrder, ACopyWaitsForTheKernelBeforeItAndHoldsUpWhatFollows) {
  for (const std::size_t count : {std::size_t{64}, kSmallBytes / 4 + 16}) {
    std::vector<std::uint32_t> a(count, 0), b(count, 0), c(count, 0);
    std::atomic<bool> open{false};
    sycl::queue q;
    sycl::event gated = launch(q, nd_range<2>({1, 1}, {1, 1}), GateKernel{&open, a.data(), count, 5});
    sycl::event copied = q.submit([&](sycl::handler& h) { h.memcpy(b.data(), a.data(), count * 4); });
    std::thread::id task_ran_on;
    sycl::event converted = q.submit([&](sycl::handler& h) {
      h.ext_zentro_copy_task(
          [&] {
            task_ran_on = std::this_thread::get_id();
            for (std::size_t i = 0; i < count; ++i) c[i] = b[i] + 1;
          },
          count * 4);
    });
    launch(q, nd_range<2>({count, 1}, {1, 1}), FoldKernel{c.data(), 1});
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(status(copied), event_command_status::complete) << count;
    EXPECT_NE(status(converted), event_command_status::complete) << count;
    EXPECT_EQ(b, std::vector<std::uint32_t>(count, 0)) << "the copy overtook the kernel before it";
    open = true;
    q.wait_and_throw();
    EXPECT_EQ(b, std::vector<std::uint32_t>(count, 5));
    EXPECT_EQ(c, std::vector<std::uint32_t>(count, 19)) << "the kernel after the copies overtook them";
    EXPECT_NE(task_ran_on, std::thread::id());
  }
}

// A copy that depends on another queue's kernel waits for it, even when its own queue is
// idle; a copy on a third, idle queue runs at once meanwhile.
TEST(CopyOrder, ACopyWaitsForTheKernelOfAnotherQueueItDependsOn) {
  constexpr std::size_t kCount = 64;
  std::vector<std::uint32_t> a(kCount, 0), b(kCount, 0), other(kCount, 0);
  const std::vector<std::uint32_t> nines(kCount, 9);
  std::atomic<bool> open{false};
  sycl::queue producer, consumer, third;
  sycl::event produced = launch(producer, nd_range<2>({1, 1}, {1, 1}), GateKernel{&open, a.data(), kCount, 3});
  sycl::event copied = consumer.submit([&](sycl::handler& h) {
    h.depends_on(produced);
    h.ext_zentro_copy_task([&] { std::memcpy(b.data(), a.data(), kCount * 4); }, kCount * 4);
  });
  sycl::event independent =
      third.submit([&](sycl::handler& h) { h.memcpy(other.data(), nines.data(), kCount * 4); });
  EXPECT_EQ(status(independent), event_command_status::complete) << "an idle queue's copy waited for another queue";
  EXPECT_EQ(other, nines);
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(status(copied), event_command_status::complete);
  EXPECT_EQ(b, std::vector<std::uint32_t>(kCount, 0));
  open = true;
  consumer.wait_and_throw();
  EXPECT_EQ(b, std::vector<std::uint32_t>(kCount, 3));
  producer.wait_and_throw();
}

// Threads submit kernels and copy tasks that fold into state of their own, to one queue
// they share and to one each: every thread's work on either queue keeps its order.
TEST(CopyOrder, SeveralThreadsKeepTheirOrderOnSharedAndOwnQueues) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr std::size_t kSlots = 8;
  sycl::queue shared;
  std::vector<std::vector<std::uint32_t>> on_shared(kThreads, std::vector<std::uint32_t>(kSlots, 1));
  std::vector<std::vector<std::uint32_t>> on_own(kThreads, std::vector<std::uint32_t>(kSlots, 1));
  auto submit_round = [](sycl::queue& q, std::vector<std::uint32_t>& x, int i) {
    const auto step = static_cast<std::uint32_t>(i);
    if (i % 2 == 0) {
      launch(q, nd_range<2>({kSlots, 1}, {1, 1}), FoldKernel{x.data(), step});
    } else {
      q.submit([&x, step](sycl::handler& h) {
        h.ext_zentro_copy_task(
            [&x, step] {
              for (auto& v : x) v = v * 3 + step;
            },
            x.size() * 4);
      });
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sycl::queue own;
      for (int i = 0; i < kRounds; ++i) {
        submit_round(shared, on_shared[t], i);
        submit_round(own, on_own[t], i);
      }
      own.wait_and_throw();
    });
  }
  for (auto& th : threads) th.join();
  shared.wait_and_throw();
  std::uint32_t expected = 1;
  for (int i = 0; i < kRounds; ++i) expected = expected * 3 + static_cast<std::uint32_t>(i);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(on_shared[t], std::vector<std::uint32_t>(kSlots, expected)) << "thread " << t;
    EXPECT_EQ(on_own[t], std::vector<std::uint32_t>(kSlots, expected)) << "thread " << t;
  }
}

// ---- errors ------------------------------------------------------------------------------

std::thread::id fault_thread;

void fail_copy_tasks(sycl::detail::fault_point where, const sycl::detail::command_info& command) {
  if (where == sycl::detail::fault_point::command_start && command.kind == sycl::detail::command_kind::host_task &&
      std::this_thread::get_id() == fault_thread)
    throw std::runtime_error("copy task failed");
}

struct error_case {
  const char* name;
  std::size_t bytes;
  bool injected;  // fails as it starts (fault injection) rather than in its function
};
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class CopyTaskError : public ::testing::TestWithParam<error_case> {};

// submit() returns; the error is the command's, raised once by the event or by the queue,
// and the queue goes on.
TEST_P(CopyTaskError, IsRaisedWhereTheHostWaitsAndTheQueueGoesOn) {
  const error_case& c = GetParam();
  for (const bool by_event : {true, false}) {
    sycl::queue q;
    std::vector<std::uint32_t> after(8, 0);
    fault_thread = std::this_thread::get_id();
    if (c.injected) sycl::detail::set_fault_hook(&fail_copy_tasks);
    sycl::event e;
    const auto submitted = caught([&] {
      e = q.submit([&](sycl::handler& h) {
        h.ext_zentro_copy_task([] { throw std::runtime_error("copy task failed"); }, c.bytes);
      });
    });
    sycl::detail::set_fault_hook(nullptr);
    EXPECT_FALSE(submitted.has_value());
    launch(q, nd_range<2>({8, 1}, {1, 1}), FoldKernel{after.data(), 4});
    bool raised = false;
    try {
      if (by_event)
        e.wait_and_throw();
      else
        q.wait_and_throw();
    } catch (const std::runtime_error& error) {
      raised = std::string(error.what()) == "copy task failed";
    }
    EXPECT_TRUE(raised) << (by_event ? "event" : "queue");
    EXPECT_NO_THROW(e.wait_and_throw());
    EXPECT_NO_THROW(q.wait_and_throw());
    EXPECT_EQ(after, std::vector<std::uint32_t>(8, 4)) << "a failed copy stopped the queue";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyTaskError,
                         ::testing::Values(error_case{"run_by_the_submitter", 64, false},
                                           error_case{"run_by_a_worker", kSmallBytes + 64, false},
                                           error_case{"failing_as_the_submitter_starts_it", 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_test
