// The in-order queue: submission runs the command group on the caller's thread and
// enqueues its one action, or nothing at all; commands run one after another, kernels,
// copies and host tasks alike; launches the device cannot run are refused at submission;
// an empty launch completes having run nothing; dependencies across queues hold.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A one-work-item kernel that appends `value` to a log.
struct AppendKernel {
  // The kernel and the host tasks in the ordering test append through the same length counter, so
  // the log records how the two kinds of command interleave. The counter is bumped without
  // atomics, which only works because each launch has one work-item and commands run one at a
  // time.
  int* log;
  int* length;
  int value;
  void operator()(sycl::nd_item<2>) const { log[(*length)++] = value; }
};

// Every work-item folds `step` into its own slot: x = 3 x + step, so the result
// depends on the order of the launches.
struct FoldKernel {
  std::uint32_t* x;
  std::uint32_t step;
  void operator()(sycl::nd_item<2> item) const {
    // The slot is the row-major index of the work-item. With global range {8, 4}, item (2, 3) maps
    // to 2 * 4 + 3 = 11, so each of the 32 slots belongs to exactly one work-item.
    std::uint32_t& slot = x[item.get_global_id(0) * item.get_global_range(1) + item.get_global_id(1)];
    // The fold does not commute. Starting from 1, steps 1 then 4 give (1*3+1)*3+4 = 16, while
    // steps 4 then 1 give (1*3+4)*3+1 = 22. Unsigned arithmetic wraps mod 2^32, and the host-side
    // expectation wraps the same way.
    slot = slot * 3 + step;
  }
};

// Marks that it ran.
template <std::uint32_t SlmBytes>
struct MarkKernel : vx::kernel<SlmBytes> {
  std::atomic<int>* runs;
  // The refusal messages in the device-limit cases are expected to contain this name. The SlmBytes
  // argument handed to vx::kernel is the shared-local-memory size those cases vary.
  static std::string kernel_name() { return "mark_kernel"; }
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

// A host task that holds its queue until the test opens the gate.
struct gate {
  // The test thread writes this flag while a host task on a runtime thread reads it, so it is
  // atomic.
  std::atomic<bool> open{false};
  void wait() const {
    // The 30 s deadline lets a gate that is never opened release its queue, so a failing test ends
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!open.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
};

// This polls the event's status every 100 us until the limit runs out. A short limit asserts that
// a command is still held back; a long one asserts that it finishes.
bool completes_within(sycl::event& e, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (e.get_info<sycl::info::event::command_execution_status>() == sycl::info::event_command_status::complete)
      return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// The index cycles through three command kinds. i % 3 == 0 is a one-item kernel append (334 of
// them), 1 is a fold over 32 slots (333), and 2 is a host-task append (333). That gives 667 log
// entries in all.
TEST(QueueOrder, ThousandSubmissionsRunInSubmissionOrder) {
  constexpr int kSubmissions = 1000;
  constexpr std::size_t kSlots = 8 * 4;
  sycl::queue q;
  std::vector<int> log(kSubmissions, -1);
  int length = 0;
  std::vector<std::uint32_t> x(kSlots, 1);
  std::vector<std::uint32_t> expected(kSlots, 1);
  std::vector<int> expected_log;
  for (int i = 0; i < kSubmissions; ++i) {
    switch (i % 3) {
      case 0:
        launch(q, nd_range<2>({1, 1}, {1, 1}), AppendKernel{log.data(), &length, i});
        expected_log.push_back(i);
        break;
      case 1:
        launch(q, nd_range<2>({8, 4}, {2, 2}), FoldKernel{x.data(), static_cast<std::uint32_t>(i)});
        for (auto& v : expected) v = v * 3 + static_cast<std::uint32_t>(i);
        break;
      default:
        // The host task captures i by value, since the loop variable changes before the task runs.
        // The log and counter are captured by reference so it appends to the same log the kernels
        // use.
        q.submit([&, i](sycl::handler& h) { h.host_task([&, i] { log[length++] = i; }); });
        expected_log.push_back(i);
        break;
    }
  }
  q.wait_and_throw();
  // The log was sized for all 1000 submissions, but only the 667 appends write to it, so the
  // untouched -1 tail is cut off before comparing.
  log.resize(length);
  EXPECT_EQ(log, expected_log);
  EXPECT_EQ(x, expected);
  // Every submission is counted, whether kernel, fold or host task.
  EXPECT_EQ(q.ext_zentro_submitted(), static_cast<std::uint64_t>(kSubmissions));
  EXPECT_EQ(q.ext_zentro_completed(), static_cast<std::uint64_t>(kSubmissions));
}

TEST(QueueOrder, CopiesAndHostTasksTakeTheirTurn) {
  sycl::queue q;
  std::vector<std::uint32_t> a(32, 0), b(32, 0), c(32, 0);
  std::vector<std::uint32_t> seen;
  // Zeroed input with step 5 gives 0*3+5 = 5. The second fold with step 1 turns that into 5*3+1 =
  // 16.
  launch(q, nd_range<2>({32, 1}, {8, 1}), FoldKernel{a.data(), 5});  // a = 5
  q.submit([&](sycl::handler& h) { h.memcpy(b.data(), a.data(), a.size() * sizeof(std::uint32_t)); });
  // The snapshot must equal the copied values. That proves the host task ran after the memcpy and
  // before the memset that zeroes b's first four elements.
  q.submit([&](sycl::handler& h) { h.host_task([&] { seen = b; }); });
  q.submit([&](sycl::handler& h) { h.memset(b.data(), 0, 4 * sizeof(std::uint32_t)); });
  launch(q, nd_range<2>({32, 1}, {8, 1}), FoldKernel{a.data(), 1});  // a = 16
  q.submit([&](sycl::handler& h) { h.memcpy(c.data(), a.data(), a.size() * sizeof(std::uint32_t)); });
  q.wait_and_throw();
  EXPECT_EQ(seen, std::vector<std::uint32_t>(32, 5));
  std::vector<std::uint32_t> zeroed_head(32, 5);
  std::fill(zeroed_head.begin(), zeroed_head.begin() + 4, 0u);
  EXPECT_EQ(b, zeroed_head);
  EXPECT_EQ(c, std::vector<std::uint32_t>(32, 16));
}

TEST(QueueOrder, CopiesOfAQueueShareItsOrder) {
  sycl::queue q;
  // A copy shares the queue's identity and order, while a freshly constructed queue gets a
  // different id.
  sycl::queue copy = q;
  EXPECT_TRUE(copy == q);
  EXPECT_EQ(copy.ext_zentro_id(), q.ext_zentro_id());
  EXPECT_NE(sycl::queue().ext_zentro_id(), q.ext_zentro_id());
  std::vector<int> log(2, -1);
  int length = 0;
  gate g;
  // The host task blocks q until the gate opens. The kernel submitted through the copy must wait
  // behind it, giving the log {0, 1}.
  q.submit([&](sycl::handler& h) { h.host_task([&] { g.wait(); log[length++] = 0; }); });
  launch(copy, nd_range<2>({1, 1}, {1, 1}), AppendKernel{log.data(), &length, 1});
  // The gate is opened before waiting. Otherwise copy.wait() would stall until the gate's 30 s
  // deadline.
  g.open = true;
  copy.wait();
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
}

TEST(QueueOrder, QueuesOnSeveralThreadsShareThePoolAndKeepTheirOwnOrder) {
  constexpr int kQueues = 4;
  constexpr int kSubmissions = 200;
  std::vector<std::vector<std::uint32_t>> state(kQueues, std::vector<std::uint32_t>(16, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kQueues; ++t) {
    // Each thread owns a queue and a state vector. Step i + t differs per queue, so work landing
    // in the wrong queue or the wrong order would change the result.
    threads.emplace_back([&, t] {
      sycl::queue q;
      for (int i = 0; i < kSubmissions; ++i)
        launch(q, nd_range<2>({4, 4}, {2, 2}), FoldKernel{state[t].data(), static_cast<std::uint32_t>(i + t)});
      q.wait_and_throw();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kQueues; ++t) {
    std::uint32_t expected = 1;
    for (int i = 0; i < kSubmissions; ++i) expected = expected * 3 + static_cast<std::uint32_t>(i + t);
    EXPECT_EQ(state[t], std::vector<std::uint32_t>(16, expected)) << "queue " << t;
  }
}

// The block ends without a wait. The destructor of the last copy must join the host task, which is
// still sleeping, so done must already be true afterwards.
TEST(QueueLifetime, TheLastCopyJoinsTheQueuesWork) {
  std::atomic<bool> done{false};
  {
    sycl::queue q;
    q.submit([&](sycl::handler& h) {
      h.host_task([&] {
        std::this_thread::sleep_for(20ms);
        done = true;
      });
    });
  }
  EXPECT_TRUE(done.load());
}

// ---- a command group that fails leaves nothing behind -----------------------------------

struct failing_group {
  const char* name;
  // The group receives the handler and the counter its action would bump if it ever ran.
  std::function<void(sycl::handler&, std::atomic<int>*)> group;
};
// Test names and failure messages show the case name rather than the struct's bytes.
void PrintTo(const failing_group& c, std::ostream* os) { *os << c.name; }

class FailingCommandGroup : public ::testing::TestWithParam<failing_group> {};

TEST_P(FailingCommandGroup, LeavesSubmitAndEnqueuesNothing) {
  sycl::queue q;
  std::atomic<int> runs{0};
  // A first launch sets the baseline: runs is 1, and the two counters are read after it completes.
  launch(q, nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, &runs});
  q.wait();
  const auto submitted = q.ext_zentro_submitted();
  const auto completed = q.ext_zentro_completed();

  bool threw = false;
  try {
    q.submit([&](sycl::handler& h) { GetParam().group(h, &runs); });
  } catch (...) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  // A refused or throwing group is never counted as submitted.
  EXPECT_EQ(q.ext_zentro_submitted(), submitted);
  // This must not throw. Any asynchronous error left by the failed group would surface here.
  q.wait_and_throw();
  EXPECT_EQ(q.ext_zentro_completed(), completed);
  // runs stays at 1, so the kernel or host task recorded before the failure was discarded rather
  // than run.
  EXPECT_EQ(runs.load(), 1) << "the failed command group's action ran";

  // The queue goes on as before.
  launch(q, nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, &runs});
  q.wait_and_throw();
  EXPECT_EQ(runs.load(), 2);
}

// These are globals so the capture-less lambdas in the cases can reach them.
char copy_src[64];
char copy_dst[64];

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCommandGroup,
    ::testing::Values(
        failing_group{"throws_after_a_kernel",
                      [](sycl::handler& h, std::atomic<int>* runs) {
                        h.parallel_for(nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, runs});
                        // The action is already recorded when the group throws.
                        throw std::runtime_error("command group failed");
                      }},
        failing_group{"throws_after_a_copy",
                      [](sycl::handler& h, std::atomic<int>*) {
                        h.memcpy(copy_dst, copy_src, sizeof copy_src);
                        throw std::runtime_error("command group failed");
                      }},
        failing_group{"throws_after_a_host_task",
                      [](sycl::handler& h, std::atomic<int>* runs) {
                        h.host_task([runs] { runs->fetch_add(1); });
                        throw 42;
                      }},
        failing_group{"second_action",
                      [](sycl::handler& h, std::atomic<int>* runs) {
                        // A second action in one group is refused, even though each action alone
                        // is valid.
                        h.parallel_for(nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, runs});
                        h.memcpy(copy_dst, copy_src, sizeof copy_src);
                      }},
        failing_group{"range_out_of_limits",
                      [](sycl::handler& h, std::atomic<int>* runs) {
                        // A global range of 2^31 work-items in one dimension is expected to be
                        // rejected.
                        h.parallel_for(nd_range<2>({std::size_t(1) << 31, 1}, {1, 1}), MarkKernel<0>{{}, runs});
                      }},
        failing_group{"work_group_above_the_device",
                      [](sycl::handler& h, std::atomic<int>* runs) {
                        // 129 work-items in a group exceeds the 128 that the limit cases show the
                        // device allows.
                        h.parallel_for(nd_range<2>({129, 1}, {129, 1}), MarkKernel<0>{{}, runs});
                      }}),
    [](const ::testing::TestParamInfo<failing_group>& info) { return std::string(info.param.name); });

// ---- device limits, checked at submission ------------------------------------------------

struct limit_case {
  const char* name;
  std::size_t global[2];
  std::size_t local[2];
  // Each case picks its shared-local-memory size through the submit_mark instantiation it points
  // to.
  sycl::event (*submit)(sycl::queue&, const nd_range<2>&, std::atomic<int>*);
  // When refused is false, code and says are not read.
  bool refused;
  sycl::errc code;
  const char* says;  // a part of the message
};
void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

template <std::uint32_t Slm>
sycl::event submit_mark(sycl::queue& q, const nd_range<2>& r, std::atomic<int>* runs) {
  return launch(q, r, MarkKernel<Slm>{{}, runs});
}

class DeviceLimits : public ::testing::TestWithParam<limit_case> {};

TEST_P(DeviceLimits, AreEnforcedAtSubmission) {
  const limit_case& c = GetParam();
  const nd_range<2> r({c.global[0], c.global[1]}, {c.local[0], c.local[1]});
  sycl::queue q;
  std::atomic<int> runs{0};
  if (c.refused) {
    // caught runs the lambda and yields the exception it threw, if any, with its error code and
    // message.
    const auto error = caught([&] { c.submit(q, r, &runs); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), sycl::make_error_code(c.code)) << error->what();
    EXPECT_THAT(error->what(), HasSubstr("mark_kernel"));
    EXPECT_THAT(error->what(), HasSubstr(c.says));
    // A launch refused at submission is never counted.
    EXPECT_EQ(q.ext_zentro_submitted(), 0u);
  } else {
    c.submit(q, r, &runs).wait_and_throw();
    // One run per work-item is expected. For example, {16, 32} gives 512, and the empty ranges
    // give 0.
    EXPECT_EQ(runs.load(), static_cast<int>(c.global[0] * c.global[1]));
  }
}

// 129 and 16 * 9 = 144 work-items exceed the 128 limit. 33280 bytes of shared local memory passes,
// but 33281 fails with memory_allocation instead of nd_range. 100 is not a multiple of 64. An
// empty global range is accepted even with a zero local range, an oversized group or too much
// shared memory, and it runs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLimits,
    ::testing::Values(
        limit_case{"work_group_of_128", {256, 1}, {128, 1}, submit_mark<0>, false, {}, ""},
        limit_case{"work_group_of_8x16", {16, 32}, {8, 16}, submit_mark<0>, false, {}, ""},
        limit_case{"work_group_of_129", {129, 1}, {129, 1}, submit_mark<0>, true, sycl::errc::nd_range,
                   "a work-group of 129 work-items exceeds the device's limit of 128"},
        limit_case{"work_group_of_16x9", {16, 9}, {16, 9}, submit_mark<0>, true, sycl::errc::nd_range,
                   "a work-group of 144 work-items"},
        limit_case{"slm_at_the_limit", {64, 1}, {64, 1}, submit_mark<33280>, false, {}, ""},
        limit_case{"slm_above_the_limit", {64, 1}, {64, 1}, submit_mark<33281>, true, sycl::errc::memory_allocation,
                   "declares 33281 bytes of shared local memory; the device has 33280"},
        limit_case{"local_not_dividing", {100, 1}, {64, 1}, submit_mark<0>, true, sycl::errc::nd_range,
                   "the local range {64, 1} does not divide the global range {100, 1}"},
        limit_case{"local_zero_global_not_empty", {64, 1}, {0, 1}, submit_mark<0>, true, sycl::errc::nd_range,
                   "the local range {0, 1} has a zero component"},
        limit_case{"empty_global_with_zero_local", {0, 64}, {0, 0}, submit_mark<0>, false, {}, ""},
        limit_case{"empty_global_with_oversized_group", {0, 1}, {256, 1}, submit_mark<33281>, false, {}, ""}),
    [](const ::testing::TestParamInfo<limit_case>& info) { return std::string(info.param.name); });

// ---- empty launches ---------------------------------------------------------------------

TEST(EmptyLaunch, CompletesInQueueOrderHavingRunNothing) {
  sycl::queue q;
  std::atomic<int> runs{0};
  gate g;
  q.submit([&](sycl::handler& h) { h.host_task([&] { g.wait(); }); });
  // The global range {0, 4} has zero work-items, so the launch has nothing to execute. It must
  // still take its place in queue order.
  sycl::event empty = launch(q, nd_range<2>({0, 4}, {1, 1}), MarkKernel<0>{{}, &runs});
  // While the gate holds the queue, the empty launch must not report complete.
  EXPECT_FALSE(completes_within(empty, 20ms)) << "an empty launch overtook the command before it";
  g.open = true;
  EXPECT_TRUE(completes_within(empty, 30s));
  EXPECT_EQ(runs.load(), 0);
  // Even an empty launch carries profiling timestamps, with start no later than end.
  EXPECT_LE(empty.get_profiling_info<sycl::info::event_profiling::command_start>(),
            empty.get_profiling_info<sycl::info::event_profiling::command_end>());
  // A non-empty launch afterwards runs all 4 work-items, showing the queue carries on.
  launch(q, nd_range<2>({4, 1}, {2, 1}), MarkKernel<0>{{}, &runs}).wait_and_throw();
  EXPECT_EQ(runs.load(), 4);
}

// ---- dependencies across queues ----------------------------------------------------------

struct ReadPlusOneKernel {
  const int* in;
  int* out;
  void operator()(sycl::nd_item<2>) const { *out = *in + 1; }
};

TEST(Dependencies, ACommandWaitsForAnEventOfAnotherQueue) {
  sycl::queue producer;
  sycl::queue consumer;
  gate g;
  int value = 0;
  int result = 0;
  int later = 0;
  // The producer's value only becomes 41 once the gate opens, so reading it earlier would give 1
  // instead of 42.
  sycl::event produced = producer.submit([&](sycl::handler& h) {
    h.host_task([&] {
      g.wait();
      value = 41;
    });
  });
  sycl::event consumed = consumer.submit([&](sycl::handler& h) {
    // The dependency spans queues. The consumer's kernel must wait for the producer's host task.
    h.depends_on(produced);
    h.parallel_for(nd_range<2>({1, 1}, {1, 1}), ReadPlusOneKernel{&value, &result});
  });
  // In order behind the waiting command, without a dependency of its own.
  sycl::event after = launch(consumer, nd_range<2>({1, 1}, {1, 1}), ReadPlusOneKernel{&result, &later});
  EXPECT_FALSE(completes_within(consumed, 20ms));
  // The command queued behind the held one is also not complete, even though it has no dependency
  // of its own.
  EXPECT_NE(after.get_info<sycl::info::event::command_execution_status>(), sycl::info::event_command_status::complete);
  g.open = true;
  // Only the consumer is waited on. The producer's event must still be complete, because the
  // consumer depended on it.
  consumer.wait_and_throw();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(later, 43);
  EXPECT_EQ(produced.get_info<sycl::info::event::command_execution_status>(),
            sycl::info::event_command_status::complete);
}

TEST(Dependencies, CompletedAndEmptyEventsHoldNothingUp) {
  sycl::queue q;
  sycl::queue other;
  std::atomic<int> runs{0};
  sycl::event done = launch(other, nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, &runs});
  done.wait();
  q.submit([&](sycl::handler& h) {
     // Neither an already-completed event nor a default-constructed event may block the kernel, so
     // runs goes from 1 to 2.
     h.depends_on({done, sycl::event()});
     h.parallel_for(nd_range<2>({1, 1}, {1, 1}), MarkKernel<0>{{}, &runs});
   }).wait_and_throw();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace runtime_test
