#pragma once
// group_runner runs work-groups on one worker thread. A phased kernel runs a group's
// phases as loops over its work-items on the worker's stack. Otherwise the work-items of
// a group are fibers on stacks of their own, switched at the barrier; a group of one
// work-item runs on the worker's stack. It also keeps the per-byte shadow of shared local memory that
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
  void* bottom() const { return static_cast<char*>(base_) + guard_; }
  std::size_t usable() const { return size_ - guard_; }

 private:
  void* base_;
  std::size_t size_;
  std::size_t guard_;
};

// live_allocation is the registered allocation [lo, hi) of `device` that a worker's
// checked accesses found last, valid while the registry's version is `version`, for the
// launches that saw a version from `born` up to (not including) `died`.
struct live_allocation {
  std::uint64_t version = 0;
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  unsigned device = 0;
  std::uint64_t born = 0;
  std::uint64_t died = 0;
};

class group_runner {
 public:
  group_runner();
  ~group_runner();

  // run_group() runs every work-item of work-group `group` of `cmd`; a fault becomes
  // the command's error.
  void run_group(command& cmd, std::size_t group);

  void barrier(work_item_state* w);
  // phase_storage() is at least `bytes` bytes, kept for the phased groups this runner runs.
  void* phase_storage(std::size_t bytes);
  // next_epoch() separates the shared-local-memory accesses before it from those after.
  void next_epoch() { ++epoch_; }
  [[noreturn]] void fault(const work_item_state* w, const std::string& what);
  // launch_error() makes `what`, said of work-item `w`, the error of the launch and throws it.
  [[noreturn]] void launch_error(const work_item_state* w, const std::string& what);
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
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    work_item_state* item = nullptr;
    void* tsan_fiber = nullptr;  // the sanitizer's context of its stack (see fresh_context)
  };
  // The shadow of one SLM byte, packed into one word so that a block whose bytes all
  // share one shadow is checked and updated as a whole: the epoch (barrier round) of the
  // accesses it records, the work-item that wrote it, and the one that read it.
  struct shadow_byte {
    std::uint32_t epoch;
    std::int16_t writer;  // -1 none
    std::int16_t reader;  // -1 none, -2 several
    static shadow_byte unpack(std::uint64_t w) {
      return {static_cast<std::uint32_t>(w >> 32), static_cast<std::int16_t>(w >> 16), static_cast<std::int16_t>(w)};
    }
    std::uint64_t pack() const {
      return std::uint64_t(epoch) << 32 | std::uint64_t(static_cast<std::uint16_t>(writer)) << 16 |
             static_cast<std::uint16_t>(reader);
    }
  };
  // shadow_after() is the shadow of a byte after work-item `me` accessed it, or, when
  // the access races with another work-item, that work-item (-2: several) in `other`.
  bool shadow_after(std::uint64_t before, std::int16_t me, access_kind kind, std::uint64_t* after, int* other) const;

  static void fiber_entry(fctx::transfer_t t);
  // to_fiber() switches from the scheduler to work-item `s` and returns when control
  // comes back to the scheduler. pass_on() leaves work-item `from` (for good when it is
  // done) for the next work-item of the round, directly, or for the scheduler after the
  // last one or once the group failed. arrived() records where the side that switched
  // here stopped. They tell the address sanitizer about each switch when the build uses it.
  void to_fiber(slot& s);
  void pass_on(slot& from, bool done);
  void arrived(fctx::transfer_t t);
  void run_item(slot& s);
  void run_phased(std::size_t n);
  void run_fibers(std::size_t n);
  void cancel_waiting();

  command* cmd_ = nullptr;
  std::size_t group_[2] = {0, 0};
  std::size_t fibers_ = 0;  // work-items of the group running as fibers
  std::byte* slm_;
  std::vector<work_item_state> items_;  // the work-items' contexts, side by side
  // launch_layout is what the work-items' contexts hold of the launch whose group ran
  // last, apart from the group: its size, local range 1, shared local memory and checks.
  struct launch_layout {
    std::size_t size = 0;
    std::size_t local1 = 0;
    std::uint32_t slm_bytes = 0;
    launch_state* checked = nullptr;
    bool operator==(const launch_layout& o) const {
      return size == o.size && local1 == o.local1 && slm_bytes == o.slm_bytes && checked == o.checked;
    }
  };
  launch_layout layout_;
  work_item_state program_;             // current outside each() of a phased kernel's loops
  std::vector<slot> slots_;
  std::vector<std::unique_ptr<fiber_stack>> stacks_;
  // fresh_context is what make_fcontext() made of a stack once: the context and a copy
  // of the frame it wrote (the saved registers and the entry, at the context), which a
  // run of the stack overwrites and the next work-item on it gets back.
  struct fresh_context {
    fctx::fcontext_t ctx = nullptr;
    std::size_t size = 0;
    unsigned char frame[64];
    void* tsan_fiber = nullptr;  // ThreadSanitizer's context of the stack, in such a build
  };
  std::vector<fresh_context> fresh_;
  fctx::fcontext_t sched_ = nullptr;
  const void* sched_stack_bottom_ = nullptr;
  std::size_t sched_stack_size_ = 0;
  void* sched_tsan_fiber_ = nullptr;
  bool group_failed_ = false;
  bool phased_ = false;  // a phased kernel's group is running
  void* phase_storage_ = nullptr;
  std::size_t phase_storage_bytes_ = 0;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint64_t> shadow_;
  live_allocation last_allocation_;
};

}  // namespace sycl::detail
