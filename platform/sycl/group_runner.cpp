#include "group_runner.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace sycl::detail {

namespace {
// ThreadSanitizer keeps a context per fiber (the calls it is in, its clock) and must be
// told each switch just before it happens; a switch orders what the fiber left did before
// what the one it enters does, as the switch itself does. A stack's context serves every
// work-item that runs on the stack: one that finishes leaves its entry function for good
// without returning, which the sanitizer is told, so that its record of the calls the
// fiber is in stays as deep as the calls really are.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_func_exit();
void* tsan_current_fiber() { return __tsan_get_current_fiber(); }
void* tsan_new_fiber() { return __tsan_create_fiber(0); }
void tsan_drop_fiber(void* fiber) { __tsan_destroy_fiber(fiber); }
void tsan_switch_to(void* fiber) { __tsan_switch_to_fiber(fiber, 0); }
void tsan_leave_entry_for_good() { __tsan_func_exit(); }
#else
void* tsan_current_fiber() { return nullptr; }
void* tsan_new_fiber() { return nullptr; }
void tsan_drop_fiber(void*) {}
void tsan_switch_to(void*) {}
void tsan_leave_entry_for_good() {}
#endif

#if defined(__SANITIZE_ADDRESS__)
void sanitizer_start_switch(void** fake_stack, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}
void sanitizer_finish_switch(void* fake_stack, const void** bottom, std::size_t* size) {
  __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
}
// A finished work-item never returns through its frames: their poison must go before
// its stack serves another work-item.
void sanitizer_fresh_stack(const void* bottom, std::size_t size) { ASAN_UNPOISON_MEMORY_REGION(bottom, size); }
#else
void sanitizer_start_switch(void**, const void*, std::size_t) {}
void sanitizer_finish_switch(void*, const void**, std::size_t*) {}
void sanitizer_fresh_stack(const void*, std::size_t) {}
#endif
}  // namespace

__thread work_item_state* tls_work_item = nullptr;
__thread std::byte* tls_unchecked_slm = nullptr;

std::byte* unchecked_slm() { return tls_unchecked_slm; }

// The two switches below are jump_fcontext() without saving and restoring the SSE and
// x87 control words: the work-items of a group share their worker's floating-point
// environment, as a group of one work-item does. Their frame is Boost's (six
// callee-saved registers above the two control-word slots, the return address on top),
// so they start contexts that make_fcontext() built; a context they suspend is resumed
// only by them.
//
// zsycl_resume_fcontext() enters the other side with a return, zsycl_jump_fcontext()
// with an indirect jump. A work-item that waits at a barrier stopped in the call that a
// work-item arriving at the same barrier makes: resumed by a return, it pops exactly
// what that call pushed, and the processor's return predictions stay right for the
// returns that follow (after an indirect jump every one of them would mispredict). Any
// other switch (a fresh context, the scheduler, a finished work-item) goes to a place
// that the caller's return address does not predict, and jumps.
extern "C" fctx::transfer_t zsycl_resume_fcontext(fctx::fcontext_t to, void* data);
extern "C" fctx::transfer_t zsycl_jump_fcontext(fctx::fcontext_t to, void* data);
asm(R"(
  # Saves the callee-saved registers in a frame under the return address, leaves the
  # frame in %rax, enters the frame at %rdi and restores its registers; the frame's
  # return address is then at (%rsp).
  .macro zsycl_exchange_frames
  leaq -0x38(%rsp), %rsp
  movq %r12, 0x8(%rsp)
  movq %r13, 0x10(%rsp)
  movq %r14, 0x18(%rsp)
  movq %r15, 0x20(%rsp)
  movq %rbx, 0x28(%rsp)
  movq %rbp, 0x30(%rsp)
  movq %rsp, %rax
  movq %rdi, %rsp
  movq 0x8(%rsp), %r12
  movq 0x10(%rsp), %r13
  movq 0x18(%rsp), %r14
  movq 0x20(%rsp), %r15
  movq 0x28(%rsp), %rbx
  movq 0x30(%rsp), %rbp
  leaq 0x38(%rsp), %rsp
  movq %rsi, %rdx
  movq %rax, %rdi
  .endm

  .text
  .p2align 4
  .globl zsycl_resume_fcontext
  .hidden zsycl_resume_fcontext
  .type zsycl_resume_fcontext, @function
zsycl_resume_fcontext:
  zsycl_exchange_frames
  ret
  .size zsycl_resume_fcontext, .-zsycl_resume_fcontext

  .p2align 4
  .globl zsycl_jump_fcontext
  .hidden zsycl_jump_fcontext
  .type zsycl_jump_fcontext, @function
zsycl_jump_fcontext:
  zsycl_exchange_frames
  popq %r8
  jmp *%r8
  .size zsycl_jump_fcontext, .-zsycl_jump_fcontext
)");

namespace {

// Thrown out of a barrier to unwind a work-item whose group has already failed.
struct fiber_cancelled {};

constexpr std::size_t kSlmAlloc = (device::local_mem_size + 63) / 64 * 64;
// Distinct cache-line offsets of the work-items' stack tops (64 sets of a 48 KiB L1).
constexpr std::size_t kStackColours = 64;

std::string describe_item(const command& cmd, const std::size_t group[2], const work_item_state* w) {
  std::ostringstream s;
  s << "kernel " << cmd.event->info().kernel_name << ", work-group (" << group[0] << ", " << group[1] << "), ";
  if (w->local_linear == kGroupProgram)
    s << "its program outside each()";
  else
    s << "work-item (" << w->local_id[0] << ", " << w->local_id[1] << ")";
  return s.str();
}

// fill_words() stores `value` into n words, eight at a time where it can.
void fill_words(std::uint64_t* p, std::size_t n, const std::uint64_t value) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) p[i + j] = value;
  for (; i < n; ++i) p[i] = value;
}

}  // namespace

fiber_stack::fiber_stack(std::size_t bytes) {
  guard_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size_ = bytes + guard_;
  base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base_ == MAP_FAILED) throw std::bad_alloc();
  // The lowest page stays inaccessible: a work-item that overflows its stack faults
  // instead of writing over its neighbour's.
  mprotect(base_, guard_, PROT_NONE);
  // The mapping may lie where an earlier stack lay, whose poison the sanitizer's shadow
  // still holds.
  sanitizer_fresh_stack(bottom(), usable());
}

fiber_stack::~fiber_stack() { munmap(base_, size_); }

group_runner::group_runner()
    : slm_(static_cast<std::byte*>(std::aligned_alloc(64, kSlmAlloc))) {
  if (slm_ == nullptr) throw std::bad_alloc();
  items_.resize(device::max_work_group_size);
  slots_.resize(device::max_work_group_size);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].runner = this;
    slots_[i].item = &items_[i];
  }
}

group_runner::~group_runner() {
  for (fresh_context& f : fresh_) tsan_drop_fiber(f.tsan_fiber);
  std::free(slm_);
  std::free(phase_storage_);
}

void group_runner::run_group(command& cmd, std::size_t group) {
  const nd_range<2>& r = cmd.rec.range;
  const std::size_t l0 = r.get_local_range()[0];
  const std::size_t l1 = r.get_local_range()[1];
  const std::size_t n = l0 * l1;
  cmd_ = &cmd;
  group_[0] = group % cmd.groups_dim0;
  group_[1] = group / cmd.groups_dim0;
  group_failed_ = false;
  ++epoch_;
  if (cmd.checked && shadow_.size() < kSlmAlloc) shadow_.resize(kSlmAlloc);

  // What a work-item's context holds besides its group is the same for every group of a
  // launch: written when the layout differs from the last group's (a worker runs many
  // groups of one launch in a row), not for every group.
  launch_layout layout{n, l1, cmd.rec.slm_bytes, cmd.checked ? &cmd.checks : nullptr};
  const bool same_layout = layout == layout_;
  for (std::size_t i = 0; i < n; ++i) {
    work_item_state& w = items_[i];
    if (!same_layout) {
      w.slm = slm_;
      w.slm_bytes = layout.slm_bytes;
      w.checked = layout.checked;
      w.group = this;
      w.local_linear = static_cast<std::uint32_t>(i);
      w.group_size = static_cast<std::uint32_t>(n);
      w.local_id[0] = i / l1;
      w.local_id[1] = i % l1;
    }
    w.group_id[0] = group_[0];
    w.group_id[1] = group_[1];
    w.between_phases = false;
  }
  layout_ = layout;

  // For the whole group, however it ends: its accesses find its memory without looking at
  // the work-item, unless the launch runs under checks.
  struct unchecked_slm_scope {
    explicit unchecked_slm_scope(std::byte* slm) { tls_unchecked_slm = slm; }
    ~unchecked_slm_scope() { tls_unchecked_slm = nullptr; }
    unchecked_slm_scope(const unchecked_slm_scope&) = delete;
    unchecked_slm_scope& operator=(const unchecked_slm_scope&) = delete;
  } unchecked(cmd.checked ? nullptr : slm_);

  if (cmd.rec.phased) {
    program_ = items_[0];
    program_.local_linear = kGroupProgram;
    program_.between_phases = true;
    run_phased(n);
  } else if (n == 1) {
    tls_work_item = &items_[0];
    run_item(slots_[0]);
    tls_work_item = nullptr;
  } else {
    run_fibers(n);
  }
  cmd_ = nullptr;
}

// A phased kernel runs the whole group here, its phases as loops over the work-items;
// the kernel makes each work-item's context current before that work-item's part.
void group_runner::run_phased(std::size_t n) {
  group_context ctx{&cmd_->rec.range, {group_[0], group_[1]}, items_.data(), static_cast<std::uint32_t>(n),
                    &program_};
  phased_ = true;
  tls_work_item = &program_;
  try {
    cmd_->rec.kernel->run_group(ctx);
  } catch (...) {
    group_failed_ = true;
    cmd_->fail(std::current_exception());
  }
  phased_ = false;
  tls_work_item = nullptr;
}

void* group_runner::phase_storage(std::size_t bytes) {
  if (bytes > phase_storage_bytes_) {
    const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    void* grown = std::aligned_alloc(64, rounded);
    if (grown == nullptr) throw std::bad_alloc();
    std::free(phase_storage_);
    phase_storage_ = grown;
    phase_storage_bytes_ = rounded;
  }
  return phase_storage_;
}

void group_runner::run_item(slot& s) {
  try {
    const nd_item<2> item = make_nd_item(cmd_->rec.range, id<2>(group_[0], group_[1]),
                                         id<2>(s.item->local_id[0], s.item->local_id[1]));
    cmd_->rec.kernel->run(item);
  } catch (const fiber_cancelled&) {
    // The group failed elsewhere; this work-item only unwinds.
  } catch (...) {
    group_failed_ = true;
    cmd_->fail(std::current_exception());
  }
}

// Inlined into their callers: the return after a switch must not need a return address
// that the other side's calls pushed, or every switch pays for a mispredicted return.
// Every switch hands over the slot it leaves (null: the scheduler), so that the side it
// reaches can record where that one stopped.
__attribute__((always_inline)) inline void group_runner::arrived(fctx::transfer_t t) {
  if (t.data == nullptr)
    sched_ = t.fctx;
  else
    static_cast<slot*>(t.data)->ctx = t.fctx;
}

__attribute__((always_inline)) inline void group_runner::to_fiber(slot& s) {
  void* fake_stack = nullptr;
  tls_work_item = s.item;
  sanitizer_start_switch(&fake_stack, s.stack_bottom, s.stack_size);
  tsan_switch_to(s.tsan_fiber);
  const fctx::transfer_t t = zsycl_jump_fcontext(s.ctx, nullptr);
  sanitizer_finish_switch(fake_stack, nullptr, nullptr);
  arrived(t);
}

// A round runs the work-items in order, each up to its next barrier or its end: one
// switch per work-item instead of two through the scheduler.
__attribute__((always_inline)) inline void group_runner::pass_on(slot& from, bool done) {
  void* fake_stack = nullptr;
  const std::size_t next = from.item->local_linear + 1;
  fctx::transfer_t t;
  if (next < fibers_ && !group_failed_) {
    slot& to = slots_[next];
    tls_work_item = to.item;
    sanitizer_start_switch(done ? nullptr : &fake_stack, to.stack_bottom, to.stack_size);
    tsan_switch_to(to.tsan_fiber);
    if (!done && to.state == fiber_state::waiting)
      t = zsycl_resume_fcontext(to.ctx, &from);
    else
      t = zsycl_jump_fcontext(to.ctx, &from);
  } else {
    sanitizer_start_switch(done ? nullptr : &fake_stack, sched_stack_bottom_, sched_stack_size_);
    tsan_switch_to(sched_tsan_fiber_);
    t = zsycl_jump_fcontext(sched_, &from);
  }
  sanitizer_finish_switch(fake_stack, nullptr, nullptr);
  arrived(t);
}

void group_runner::fiber_entry(fctx::transfer_t t) {
  work_item_state* w = tls_work_item;
  group_runner* self = w->group;
  slot& s = self->slots_[w->local_linear];
  if (t.data == nullptr)  // started by the scheduler: where its stack is, for the way back
    sanitizer_finish_switch(nullptr, &self->sched_stack_bottom_, &self->sched_stack_size_);
  else
    sanitizer_finish_switch(nullptr, nullptr, nullptr);
  self->arrived(t);
  self->run_item(s);
  s.state = fiber_state::finished;
  tsan_leave_entry_for_good();
  self->pass_on(s, true);
  std::abort();  // a finished fiber is never resumed
}

void group_runner::run_fibers(std::size_t n) {
  while (stacks_.size() < n) {
    // Stacks start at page boundaries, so their tops would all fall into the same cache
    // sets and evict one another at every switch; each work-item's starts a few lines
    // lower than its neighbour's.
    const std::size_t colour = (stacks_.size() % kStackColours) * 64;
    auto stack = std::make_unique<fiber_stack>(kStackBytes);
    fresh_context& fresh = fresh_.emplace_back();
    fresh.size = stack->usable() - colour;
    fresh.ctx = fctx::make_fcontext(static_cast<char*>(stack->top()) - colour, fresh.size, &group_runner::fiber_entry);
    std::memcpy(fresh.frame, fresh.ctx, sizeof fresh.frame);
    fresh.tsan_fiber = tsan_new_fiber();
    stacks_.push_back(std::move(stack));
  }
  sched_tsan_fiber_ = tsan_current_fiber();
  for (std::size_t i = 0; i < n; ++i) {
    slots_[i].tsan_fiber = fresh_[i].tsan_fiber;
    slots_[i].state = fiber_state::fresh;
    slots_[i].cancel = false;
    slots_[i].stack_bottom = stacks_[i]->bottom();
    slots_[i].stack_size = fresh_[i].size;
    // The poison an earlier work-item left on the stack goes first: the frame is put
    // back where its frames stood.
    sanitizer_fresh_stack(slots_[i].stack_bottom, slots_[i].stack_size);
    // A fresh context is the frame make_fcontext() wrote for this stack, put back.
    std::memcpy(fresh_[i].ctx, fresh_[i].frame, sizeof fresh_[i].frame);
    slots_[i].ctx = fresh_[i].ctx;
  }
  fibers_ = n;
  for (;;) {
    // Every work-item of a round is waiting or fresh: a round that ends some of them
    // while others wait is the last one.
    to_fiber(slots_[0]);
    tls_work_item = nullptr;
    std::size_t waiting = 0;
    std::size_t finished = 0;
    const slot* first_finished = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      const slot& s = slots_[i];
      if (s.state == fiber_state::finished) {
        ++finished;
        if (first_finished == nullptr) first_finished = &s;
      } else if (s.state == fiber_state::waiting) {
        ++waiting;
      }
    }
    if (group_failed_) break;
    if (waiting == 0) return;
    if (finished > 0) {
      std::ostringstream msg;
      msg << "barrier divergence in " << describe_item(*cmd_, group_, first_finished->item)
          << ": the work-item ended while " << waiting << " work-items of its group wait at a barrier";
      group_failed_ = true;
      cmd_->fail(std::make_exception_ptr(sycl::exception(errc::kernel, msg.str())));
      break;
    }
    ++epoch_;  // every work-item has arrived: the barrier opens
  }
  cancel_waiting();
}

void group_runner::cancel_waiting() {
  for (auto& s : slots_) {
    if (s.state != fiber_state::waiting) continue;
    s.cancel = true;
    to_fiber(s);
  }
  tls_work_item = nullptr;
  for (auto& s : slots_) s.state = fiber_state::fresh;
}

void group_runner::barrier(work_item_state* w) {
  if (phased_) {
    // The loops run every work-item's phase to its end before the next phase: a barrier
    // inside a phase has no other work-item to wait for and is the kernel's error.
    launch_error(w, w->between_phases ? kBarrierOutsidePhases : kBarrierInsidePhase);
  }
  if (w->group_size == 1) {
    ++epoch_;
    return;
  }
  slot& s = slots_[w->local_linear];
  s.state = fiber_state::waiting;
  pass_on(s, false);
  if (s.cancel) throw fiber_cancelled{};
}

void group_runner::fault(const work_item_state* w, const std::string& what) {
  launch_error(w, "checked execution: " + what);
}

void group_runner::launch_error(const work_item_state* w, const std::string& what) {
  const sycl::exception error(errc::kernel, what + " in " + describe_item(*cmd_, group_, w));
  group_failed_ = true;
  cmd_->fail(std::make_exception_ptr(error));
  throw error;
}

void group_runner::check_slm(work_item_state* w, std::uint32_t offset, std::size_t bytes, std::size_t align,
                             access_kind kind) {
  const char* verb = kind == access_kind::read ? "read" : "write";
  auto where = [&] {
    std::ostringstream s;
    s << "shared-local-memory " << verb << " at offset " << offset << ", size " << bytes;
    return s.str();
  };
  if (w->between_phases)
    fault(w, where() + " lies outside each() of a phased kernel, where no work-item is current");
  const bool misaligned = (align & (align - 1)) == 0 ? (offset & (align - 1)) != 0 : offset % align != 0;
  if (misaligned)
    fault(w, where() + " is not aligned to " + std::to_string(align) + " bytes");
  if (std::uint64_t(offset) + bytes > w->slm_bytes)
    fault(w, where() + " lies outside the " + std::to_string(w->slm_bytes) + " bytes the kernel declares");
  const auto me = static_cast<std::int16_t>(w->local_linear);
  auto race = [&](std::size_t byte, int other) {
    std::ostringstream s;
    s << where() << " races with ";
    if (other >= 0)
      s << "work-item " << other;
    else
      s << "other work-items";
    s << " (byte " << byte << ", no barrier between the accesses)";
    fault(w, s.str());
  };
  if (bytes == 0) return;
  std::uint64_t* shadow = shadow_.data() + offset;
  std::uint64_t after;
  int other;
  // Most blocks were last touched as a whole: one shadow for all their bytes.
  if (std::memcmp(shadow, shadow + 1, (bytes - 1) * sizeof *shadow) == 0) {
    if (!shadow_after(shadow[0], me, kind, &after, &other)) race(offset, other);
    fill_words(shadow, bytes, after);
    return;
  }
  for (std::size_t b = 0; b < bytes; ++b) {
    if (!shadow_after(shadow[b], me, kind, &after, &other)) race(offset + b, other);
    shadow[b] = after;
  }
}

bool group_runner::shadow_after(std::uint64_t before, std::int16_t me, access_kind kind, std::uint64_t* after,
                                int* other) const {
  shadow_byte sh = shadow_byte::unpack(before);
  if (sh.epoch != epoch_) sh = shadow_byte{epoch_, -1, -1};
  const bool other_wrote = sh.writer >= 0 && sh.writer != me;
  const bool other_read = sh.reader == -2 || (sh.reader >= 0 && sh.reader != me);
  if (other_wrote || (kind == access_kind::write && other_read)) {
    *other = other_wrote ? sh.writer : sh.reader;
    return false;
  }
  if (kind == access_kind::write)
    sh.writer = me;
  else
    sh.reader = (sh.reader == -1 || sh.reader == me) ? me : -2;
  *after = sh.pack();
  return true;
}

void barrier_wait(work_item_state* w) { w->group->barrier(w); }

void phase_misuse(work_item_state* w, const char* what) {
  if (w == nullptr) throw sycl::exception(errc::kernel, what);
  w->group->launch_error(w, what);
}

void* phase_storage(const group_context& g, std::size_t bytes) { return g.items[0].group->phase_storage(bytes); }

void phase_barrier(const group_context& g) { g.items[0].group->next_epoch(); }

void checked_violation(work_item_state* w, const std::string& what) { w->group->fault(w, what); }

void host_barrier() {
  throw sycl::exception(errc::feature_not_supported, "This VECRA feature is not supported on HOST");
}

std::byte* host_slm(std::uint32_t offset, std::size_t bytes) {
  if (std::uint64_t(offset) + bytes > kHostSlmBytes)
    throw sycl::exception(errc::invalid, "shared-local-memory access at offset " + std::to_string(offset) +
                                             ", size " + std::to_string(bytes) + " lies beyond the host's " +
                                             std::to_string(kHostSlmBytes) + " bytes");
  // On the heap: a 64 KiB thread_local would not fit in the static TLS that glibc gives
  // a dlopen'ed library (the runtime is one, inside libsarvenkit.so, since it uses
  // initial-exec TLS).
  struct scratch_block {
    std::byte* bytes = static_cast<std::byte*>(std::aligned_alloc(64, kHostSlmBytes));
    ~scratch_block() { std::free(bytes); }
  };
  static thread_local scratch_block scratch;
  return scratch.bytes + offset;
}

void check_slm_access(work_item_state* w, std::uint32_t offset, std::size_t bytes, std::size_t align,
                      access_kind kind) {
  w->group->check_slm(w, offset, bytes, align, kind);
}

}  // namespace sycl::detail
