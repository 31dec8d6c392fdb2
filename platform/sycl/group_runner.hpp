#pragma once
// group_runner runs work-groups on one worker thread. The work-items of a group are
// fibers on stacks of their own, switched at the barrier; a group of one work-item runs
// on the worker's stack. It also keeps the per-byte shadow of shared local memory that
// checked execution uses to find races between work-items.

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime.hpp"

namespace sycl::detail {

namespace fctx = boost::context::detail;

class fiber_stack {
 public:
  explicit fiber_stack(std::size_t bytes);
  ~fiber_stack();
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;
  void* top() const { return static_cast<char*>(base_) + size_; }
  std::size_t usable() const { return size_ - guard_; }

 private:
  void* base_;
  std::size_t size_;
  std::size_t guard_;
};

// live_allocation is the registered allocation [lo, hi) of `device` that a worker's
// checked accesses found last, valid while the registry's version is `version`.
struct live_allocation {
  std::uint64_t version = 0;
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  unsigned device = 0;
};

class group_runner {
 public:
  group_runner();
  ~group_runner();

  // run_group() runs every work-item of work-group `group` of `cmd`; a fault becomes
  // the command's error.
  void run_group(command& cmd, std::size_t group);

  void barrier(work_item_state* w);
  [[noreturn]] void fault(const work_item_state* w, const std::string& what);
  live_allocation& last_allocation() { return last_allocation_; }
  void check_slm(work_item_state* w, std::uint32_t offset, std::size_t bytes, std::size_t align,
                 access_kind kind);

  // The stack of one work-item's fiber.
  static constexpr std::size_t kStackBytes = 256 * 1024;

 private:
  enum class fiber_state : std::uint8_t { fresh, waiting, finished };
  struct slot {
    group_runner* runner = nullptr;
    fctx::fcontext_t ctx = nullptr;
    fiber_state state = fiber_state::fresh;
    bool cancel = false;
    work_item_state item;
  };
  struct shadow_byte {
    std::uint32_t epoch = 0;
    std::int16_t writer = -1;
    std::int16_t reader = -1;  // -1 none, -2 several
  };

  static void fiber_entry(fctx::transfer_t t);
  void run_item(slot& s);
  void run_fibers(std::size_t n);
  void cancel_waiting();

  command* cmd_ = nullptr;
  std::size_t group_[2] = {0, 0};
  std::byte* slm_;
  std::vector<slot> slots_;
  std::vector<std::unique_ptr<fiber_stack>> stacks_;
  fctx::fcontext_t sched_ = nullptr;
  bool group_failed_ = false;
  std::uint32_t epoch_ = 0;
  std::vector<shadow_byte> shadow_;
  live_allocation last_allocation_;
};

}  // namespace sycl::detail
