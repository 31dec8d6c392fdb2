#pragma once
// What the runtime's tests share: launching one functor, buffers registered as live
// device allocations for checked execution, holding the pool's workers, and catching a
// sycl::exception to look at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sycl/ext/zentro/checked.hpp>
#include <sycl/ext/zentro/vecra.hpp>
#include <sycl/sycl.hpp>

namespace runtime_test {

namespace vx = sycl::ext::zentro::vecra;
namespace checked = sycl::ext::zentro::checked;

using sycl::nd_range;
using sycl::range;

// launch() submits one kernel launch of `kernel` over `r` on `q`.
template <typename Kernel>
sycl::event launch(sycl::queue& q, const nd_range<2>& r, const Kernel& kernel) {
  return q.submit([&](sycl::handler& h) { h.parallel_for(r, kernel); });
}

// The pool size this process runs with (SARVENKIT_NUM_THREADS, else one per core).
inline unsigned worker_count() {
  if (const char* env = std::getenv("SARVENKIT_NUM_THREADS")) return static_cast<unsigned>(std::atoi(env));
  return std::max(1u, std::thread::hardware_concurrency());
}

// device_buffer<T> is 64-byte aligned memory of `count` elements (zeroed), registered
// as a live allocation of device 0 while it lives, as sarvenkit's allocator would do.
// `slack` elements after the registered ones belong to no allocation: a kernel that
// runs past the end lands there, where a test can see whether it wrote.
template <typename T>
class device_buffer {
 public:
  explicit device_buffer(std::size_t count, std::size_t slack = 0) : count_(count), slack_(slack) {
    const std::size_t bytes = ((count + slack) * sizeof(T) + 63) / 64 * 64;
    data_.reset(static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)));
    std::memset(static_cast<void*>(data_.get()), 0, bytes == 0 ? 64 : bytes);
    checked::register_allocation(data_.get(), count * sizeof(T), 0);
  }
  ~device_buffer() { checked::unregister_allocation(data_.get()); }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return count_ * sizeof(T); }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  // The unregistered elements just past the end.
  T* slack() { return data_.get() + count_; }
  std::size_t slack_size() const { return slack_; }

 private:
  struct free_deleter {
    void operator()(T* p) const { std::free(p); }
  };
  std::size_t count_;
  std::size_t slack_;
  std::unique_ptr<T, free_deleter> data_;
};

// hold_workers holds `n` workers of the pool (every one by default) in a host task of a
// queue of its own each until release() (or a time limit, so that a failing test cannot
// hang).
class hold_workers {
 public:
  explicit hold_workers(unsigned n = worker_count()) : state_(std::make_shared<state>()) {
    for (unsigned i = 0; i < n; ++i) {
      queues_.emplace_back();
      queues_.back().submit([&, s = state_](sycl::handler& h) {
        h.host_task([s] {
          s->held.fetch_add(1);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!s->released.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          s->let_go.fetch_add(1);
        });
      });
    }
    while (state_->held.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~hold_workers() {
    release();
    for (auto& q : queues_) q.wait();
  }
  void release() { state_->released = true; }
  bool released() const { return state_->released.load(); }
  // holding() tells whether every worker is still held (none released, none let go at
  // the time limit).
  bool holding() const { return !released() && state_->let_go.load() == 0; }

 private:
  struct state {
    std::atomic<unsigned> held{0};
    std::atomic<bool> released{false};
    std::atomic<unsigned> let_go{0};
  };
  std::shared_ptr<state> state_;
  std::vector<sycl::queue> queues_;
};

// caught() runs `fn` and returns the sycl::exception it raised, if any.
inline std::optional<sycl::exception> caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const sycl::exception& e) {
    return e;
  }
  return std::nullopt;
}

// expect_error() checks that `error` happened, with code `ec` and exactly `message`.
inline void expect_error(const std::optional<sycl::exception>& error, sycl::errc ec, const std::string& message,
                         const char* what) {
  ASSERT_TRUE(error.has_value()) << "no sycl::exception from " << what;
  EXPECT_EQ(error->code(), sycl::make_error_code(ec)) << error->what();
  EXPECT_EQ(std::string(error->what()), message);
}

#define EXPECT_SYCL_ERROR(stmt, ec, message) \
  ::runtime_test::expect_error(::runtime_test::caught([&] { stmt; }), ec, message, #stmt)

}  // namespace runtime_test
