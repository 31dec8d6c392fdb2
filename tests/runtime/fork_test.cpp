// A child forked after the pool started has none of its workers: submitting and waiting
// raise errc::runtime there at once, and the child's copies of the parent's queues go
// without waiting, so that it exits normally.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <sycl/ext/zentro/process.hpp>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

struct NopKernel {
  static std::string kernel_name() { return "nop_kernel"; }
  void operator()(sycl::nd_item<2>) const {}
};

// The child's exit codes.
constexpr int kRefused = 10;     // the expected errc::runtime error
constexpr int kAccepted = 11;    // no error
constexpr int kOtherError = 12;  // some other error

struct child_case {
  const char* name;
  std::function<void(sycl::queue&, sycl::event&)> action;
  int expected;
};
void PrintTo(const child_case& c, std::ostream* os) { *os << c.name; }

// in_child() runs `action` in a forked child and returns its exit code, or -1 if the
// child had not exited after 20 seconds (then it is killed).
int in_child(const std::function<int()>& action) {
  const pid_t pid = fork();
  if (pid == 0) _exit(action());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class ForkedChild : public ::testing::TestWithParam<child_case> {};

TEST_P(ForkedChild, IsRefusedTheDeviceWithoutHanging) {
  sycl::queue q;
  sycl::event pending;
  std::atomic<bool> open{false};
  // The parent's queue is busy while the child runs.
  pending = q.submit([&](sycl::handler& h) {
    h.host_task([&] {
      while (!open.load()) std::this_thread::sleep_for(100us);
    });
  });
  const int code = in_child([&]() -> int {
    if (!sycl::ext::zentro::in_forked_child()) return kOtherError;
    try {
      GetParam().action(q, pending);
    } catch (const sycl::exception& e) {
      const bool says_why = std::string(e.what()).find("forked child process") != std::string::npos &&
                            e.code() == sycl::make_error_code(sycl::errc::runtime);
      return says_why ? kRefused : kOtherError;
    } catch (...) {
      return kOtherError;
    }
    return kAccepted;
  });
  open = true;
  q.wait_and_throw();
  EXPECT_EQ(code, GetParam().expected);
  EXPECT_FALSE(sycl::ext::zentro::in_forked_child());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ForkedChild,
    ::testing::Values(
        child_case{"submit_a_kernel",
                   [](sycl::queue& q, sycl::event&) { launch(q, nd_range<2>({4, 1}, {1, 1}), NopKernel{}); },
                   kRefused},
        child_case{"submit_a_host_task",
                   [](sycl::queue&, sycl::event&) {
                     sycl::queue fresh;
                     fresh.submit([](sycl::handler& h) { h.host_task([] {}); });
                   },
                   kRefused},
        child_case{"wait_for_the_queue", [](sycl::queue& q, sycl::event&) { q.wait(); }, kRefused},
        child_case{"wait_for_an_event", [](sycl::queue&, sycl::event& e) { e.wait_and_throw(); }, kRefused},
        child_case{"drop_a_copy_of_a_busy_queue",
                   [](sycl::queue& q, sycl::event&) {
                     // The child's own last handle of a copy of the busy queue.
                     sycl::queue copy = q;
                     q = sycl::queue();
                   },
                   kAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_test
