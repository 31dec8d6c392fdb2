// The scheduler's count of kernel launches that wait in a queue behind earlier work, which
// keeps idle workers spinning for them: a launch counts while it waits and leaves the
// count when its queue takes it up, however it then ends (it runs, its start fails, it
// waits for another queue first, the work before it failed), so that the count never
// stays up (workers would spin for nothing) nor drops below the launches that wait.

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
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
  explicit gate(sycl::queue& q) : open_(std::make_shared<std::atomic<bool>>(false)) {
    q.submit([&, open = open_](sycl::handler& h) {
      h.host_task([open] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!open->load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
    });
  }
  ~gate() { open(); }
  void open() { open_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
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

}  // namespace
}  // namespace runtime_test
