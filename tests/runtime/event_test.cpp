// Events: a command completes whether or not anyone waits; its status and times can be
// read at any point; an error met while it ran is kept on it and raised once, by the
// event's or the queue's wait_and_throw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
using sycl::info::event_command_status;
using ::testing::HasSubstr;

// Reads the status through get_info only, so the polling loops below observe the command without
// waiting on it.
event_command_status status(const sycl::event& e) {
  return e.get_info<sycl::info::event::command_execution_status>();
}

// poll_until_complete() never waits on the event: it only reads its status.
bool poll_until_complete(const sycl::event& e) {
  // A command that never completes makes the helper return false after 30 s, so the test fails its
  // assertion instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (status(e) != event_command_status::complete) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The empty braces in each StoreKernel{{}, ...} initialise the vx::kernel<> base, which comes
// first in aggregate initialisation; describe() reports vecra as true for this kernel.
struct StoreKernel : vx::kernel<> {
  int* out;
  int value;
  static std::string kernel_name() { return "store_kernel"; }
  void operator()(sycl::nd_item<2> item) const { out[item.get_global_id(0)] = value; }
};

// Work-group `bad_group` fails; the others store their ids.
struct FailingKernel {
  int* out;
  std::size_t bad_group;
  const char* message;
  static std::string kernel_name() { return "failing_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    // Every work-item of the bad group throws; with 64 items in groups of 8, bad_group 3 covers
    // global ids 24 to 31, and every other item stores 1.
    if (item.get_group(0) == bad_group) throw sycl::exception(sycl::errc::kernel, message);
    out[item.get_global_id(0)] = 1;
  }
};

TEST(EventCompletion, CompletesWithoutAnyoneWaiting) {
  sycl::queue q;
  std::vector<int> out(256, 0);
  // 256 items in groups of 16 make 16 work-groups; nothing waits on the queue, so the workers
  // alone must complete them.
  sycl::event e = launch(q, nd_range<2>({256, 1}, {16, 1}), StoreKernel{{}, out.data(), 7});
  ASSERT_TRUE(poll_until_complete(e));
  EXPECT_EQ(out, std::vector<int>(256, 7));  // what completed is visible
  EXPECT_EQ(q.ext_zentro_completed(), 1u);
}

// Whoever sees an event complete also sees its queue count it, and the other way round.
TEST(EventCompletion, StatusAndTheQueuesCountAgree) {
  sycl::queue q;
  std::vector<int> out(1, 0);
  // Each pass checks both directions: first that status complete implies the count, then that the
  // count implies status complete. The counter steps twice per pass, so 2000 gives 1000 passes and
  // i always equals the number of launches so far.
  for (std::uint64_t i = 1; i <= 2000; ++i) {
    sycl::event e = launch(q, nd_range<2>({1, 1}, {1, 1}), StoreKernel{{}, out.data(), 1});
    while (status(e) != event_command_status::complete) {
    }
    ASSERT_EQ(q.ext_zentro_completed(), i);
    sycl::event f = launch(q, nd_range<2>({1, 1}, {1, 1}), StoreKernel{{}, out.data(), 2});
    ++i;
    while (q.ext_zentro_completed() < i) {
    }
    ASSERT_EQ(status(f), event_command_status::complete);
  }
}

TEST(EventCompletion, StatusFollowsTheCommandThroughTheQueue) {
  sycl::queue q;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // The host task holds the in-order queue until `release`, so the kernel behind it must stay
  // submitted; `started` tells the test when the task is running.
  sycl::event first = q.submit([&](sycl::handler& h) {
    h.host_task([&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  std::vector<int> out(1, 0);
  sycl::event second = launch(q, nd_range<2>({1, 1}, {1, 1}), StoreKernel{{}, out.data(), 3});
  while (!started) std::this_thread::yield();
  EXPECT_EQ(status(first), event_command_status::running);
  EXPECT_EQ(status(second), event_command_status::submitted);
  // Holding the task for 5 ms before releasing it is what makes its command_end minus
  // command_start at least 5,000,000 ns.
  std::this_thread::sleep_for(5ms);
  release = true;
  ASSERT_TRUE(poll_until_complete(second));
  EXPECT_EQ(status(first), event_command_status::complete);

  const auto submit = first.get_profiling_info<sycl::info::event_profiling::command_submit>();
  const auto start = first.get_profiling_info<sycl::info::event_profiling::command_start>();
  const auto end = first.get_profiling_info<sycl::info::event_profiling::command_end>();
  EXPECT_LE(submit, start);
  EXPECT_GE(end - start, 5'000'000u) << "the host task ran at least 5 ms";
  // In an in-order queue the kernel may start only after the host task has ended.
  EXPECT_LE(end, second.get_profiling_info<sycl::info::event_profiling::command_start>());
}

// A default-constructed event stands for no command: it reports complete, its waits return at
// once, and describe() gives kind none.
TEST(EventCompletion, ADefaultEventIsComplete) {
  sycl::event e;
  EXPECT_EQ(status(e), event_command_status::complete);
  e.wait();
  e.wait_and_throw();
  EXPECT_EQ(sycl::detail::describe(e).kind, sycl::detail::command_kind::none);
}

TEST(EventDescription, TellsWhatWasSubmittedAndWhere) {
  sycl::queue q;
  std::vector<int> out(64, 0);
  // __LINE__ + 1 is the line of the submit call, which describe() should report as the command's
  // source location.
  const auto line = static_cast<std::uint32_t>(__LINE__ + 1);
  sycl::event e = q.submit([&](sycl::handler& h) { h.parallel_for(nd_range<2>({64, 1}, {32, 1}), StoreKernel{{}, out.data(), 1}); });
  e.wait();
  const auto info = sycl::detail::describe(e);
  EXPECT_EQ(info.kind, sycl::detail::command_kind::kernel);
  EXPECT_EQ(info.kernel_name, "store_kernel");
  EXPECT_EQ(info.range, nd_range<2>({64, 1}, {32, 1}));
  EXPECT_TRUE(info.vecra);
  EXPECT_EQ(info.queue_id, q.ext_zentro_id());
  EXPECT_EQ(info.device, 0u);
  EXPECT_THAT(info.file, HasSubstr("event_test.cpp"));
  EXPECT_EQ(info.line, line);
  ASSERT_EQ(info.params.size(), 0u);
}

// ---- errors ------------------------------------------------------------------------------

TEST(EventErrors, AKernelsErrorIsRaisedOnceByTheEvent) {
  sycl::queue q;
  std::vector<int> out(64, 0);
  sycl::event e = launch(q, nd_range<2>({64, 1}, {8, 1}), FailingKernel{out.data(), 3, "group 3 failed"});
  // A plain wait only blocks; the kernel's error stays on the event until wait_and_throw.
  e.wait();  // waiting alone raises nothing
  EXPECT_EQ(status(e), event_command_status::complete);
  EXPECT_SYCL_ERROR(e.wait_and_throw(), sycl::errc::kernel, "group 3 failed");
  // Once the event has raised the error, neither the event nor its queue raises it again.
  EXPECT_NO_THROW(e.wait_and_throw());
  EXPECT_NO_THROW(q.wait_and_throw()) << "the queue raised an error the event already raised";
}

TEST(EventErrors, TheQueueRaisesItsFirstErrorOnceAndGoesOn) {
  sycl::queue q;
  std::vector<int> out(64, 0);
  sycl::event first = launch(q, nd_range<2>({64, 1}, {8, 1}), FailingKernel{out.data(), 0, "first failure"});
  sycl::event second = launch(q, nd_range<2>({64, 1}, {8, 1}), FailingKernel{out.data(), 7, "second failure"});
  std::vector<int> after(16, 0);
  launch(q, nd_range<2>({16, 1}, {16, 1}), StoreKernel{{}, after.data(), 9});
  q.wait();  // raises nothing
  // Only the first failure is raised; the second launch's error is not raised by the later queue
  // wait, and the launch after both still runs.
  EXPECT_SYCL_ERROR(q.wait_and_throw(), sycl::errc::kernel, "first failure");
  EXPECT_NO_THROW(q.wait_and_throw());
  EXPECT_NO_THROW(first.wait_and_throw());
  EXPECT_EQ(after, std::vector<int>(16, 9)) << "a failed launch stopped the queue";
}

TEST(EventErrors, AHostTasksExceptionIsItsCommandsError) {
  sycl::queue q;
  // The exception thrown by the host task's function comes back from wait_and_throw with its own
  // type and message.
  sycl::event e = q.submit([](sycl::handler& h) { h.host_task([] { throw std::runtime_error("host task failed"); }); });
  try {
    e.wait_and_throw();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "host task failed");
  }
}

}  // namespace
}  // namespace runtime_test
