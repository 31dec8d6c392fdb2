// What a command owns (the kernel's copy, the host function and whatever it captured)
// is released once the command has run, before it completes, and under no lock of the
// runtime: the owner of a captured object may need to call into the runtime, or to take
// a lock that a thread blocked in the runtime holds, to destroy it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

// Holds a token, as a kernel might hold a reference to what it works on.
struct HoldingKernel {
  std::shared_ptr<int> token;
  static std::string kernel_name() { return "holding_kernel"; }
  void operator()(sycl::nd_item<2>) const {}
};

struct owning_command {
  const char* name;
  // submits a command to `q` that owns `token` and returns its event
  std::function<sycl::event(sycl::queue&, std::shared_ptr<int>)> submit;
};
void PrintTo(const owning_command& c, std::ostream* os) { *os << c.name; }

const owning_command kOwningCommands[] = {
    {"host_task",
     [](sycl::queue& q, std::shared_ptr<int> token) {
       return q.submit([&](sycl::handler& h) { h.host_task([token] { ++*token; }); });
     }},
    {"kernel_of_many_groups",
     [](sycl::queue& q, std::shared_ptr<int> token) {
       return launch(q, nd_range<2>({64, 4}, {4, 2}), HoldingKernel{std::move(token)});
     }},
    {"copy_task_run_by_the_submitter",
     [](sycl::queue& q, std::shared_ptr<int> token) {
       return q.submit([&](sycl::handler& h) { h.ext_zentro_copy_task([token] { ++*token; }, 64); });
     }},
    {"copy_task_run_by_a_worker",
     [](sycl::queue& q, std::shared_ptr<int> token) {
       return q.submit([&](sycl::handler& h) { h.ext_zentro_copy_task([token] { ++*token; }, std::size_t{1} << 30); });
     }},
    {"empty_launch",
     [](sycl::queue& q, std::shared_ptr<int> token) {
       return launch(q, nd_range<2>({0, 4}, {1, 4}), HoldingKernel{std::move(token)});
     }},
};

class CommandOwnership : public ::testing::TestWithParam<owning_command> {};

TEST_P(CommandOwnership, IsReleasedBeforeTheCommandCompletes) {
  sycl::queue q;
  for (int i = 0; i < 50; ++i) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    sycl::event e = GetParam().submit(q, std::move(token));
    e.wait_and_throw();
    EXPECT_TRUE(watch.expired()) << "round " << i;
  }
}

// A captured object whose destructor, on whatever thread releases it, has another thread
// submit to the same queue and to a second one. Both submissions take the queue's lock
// and the scheduler's lock; were either held by the releasing thread, they could not
// return, and the destructor gives up waiting for them after a while (the submitting
// thread, detached, finishes once the lock is free).
struct needs_the_runtime {
  sycl::queue same;
  sycl::queue other;
  std::atomic<int>* stuck;
  ~needs_the_runtime() {
    auto submitted = std::make_shared<std::atomic<bool>>(false);
    std::thread([same = same, other = other, submitted]() mutable {
      same.submit([](sycl::handler&) {});
      launch(other, nd_range<2>({4, 1}, {1, 1}), HoldingKernel{});
      submitted->store(true);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!submitted->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    if (!submitted->load()) stuck->fetch_add(1);
  }
};

TEST_P(CommandOwnership, IsReleasedUnderNoRuntimeLock) {
  sycl::queue q, other;
  std::atomic<int> stuck{0};
  for (int i = 0; i < 20 && stuck.load() == 0; ++i) {
    auto token = std::shared_ptr<int>(new int(0), [&](int* p) {
      delete p;
      needs_the_runtime{q, other, &stuck};
    });
    GetParam().submit(q, std::move(token));
  }
  q.wait_and_throw();
  other.wait_and_throw();
  EXPECT_EQ(stuck.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandOwnership, ::testing::ValuesIn(kOwningCommands),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_test
