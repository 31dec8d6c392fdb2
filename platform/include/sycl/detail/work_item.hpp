#pragma once
// The context of the work-item running on this thread, reachable from vecra functions
// without passing it around. Null on a thread that runs no launch: a kernel functor
// called directly on the host.

#include <cstddef>
#include <cstdint>

#include "../nd_range.hpp"

namespace sycl::detail {

class group_runner;
struct launch_state;

struct work_item_state {
  std::byte* slm = nullptr;           // the work-group's shared local memory
  std::uint32_t slm_bytes = 0;        // what the kernel declared
  launch_state* checked = nullptr;    // non-null when the launch runs under checks
  group_runner* group = nullptr;      // runs the barrier
  std::uint32_t local_linear = 0;     // linear local id
  std::uint32_t group_size = 1;       // work-items in the group
  std::size_t group_id[2] = {0, 0};
  std::size_t local_id[2] = {0, 0};
  // A phased kernel's group program runs outside each(), where no work-item is current
  // and shared local memory is out of reach.
  bool between_phases = false;
};

// kGroupProgram is the local id of the context that is current while a phased kernel's
// work-group runs its program as loops, outside each(): it stands for no work-item.
constexpr std::uint32_t kGroupProgram = ~std::uint32_t(0);

// Initial-exec: every block transfer reads it, so it must cost one load. __thread (no
// dynamic initialisation) spares each access the check for a thread-local initialiser.
extern __thread work_item_state* tls_work_item __attribute__((tls_model("initial-exec")));

// current_work_item() reads the variable with the one instruction pair that the linker can
// always rewrite for an executable: left to itself, GCC may load the variable's offset
// through a vector register under register pressure, which no linker can relax.
inline work_item_state* current_work_item() {
#if defined(__x86_64__) && defined(__GNUC__)
  work_item_state* w;
  asm volatile("movq _ZN4sycl6detail13tls_work_itemE@gottpoff(%%rip), %0\n\tmovq %%fs:(%0), %0" : "=r"(w));
  return w;
#else
  return tls_work_item;
#endif
}

// The shared local memory of the work-group that runs on this thread when its launch runs
// without checks; null on the host and under checks. A kernel's accesses test it alone
// and take their checked or host form only when it is null. It changes with the
// work-group, not with the work-item (every work-item of a group shares the group's
// memory), and only in the runtime's group_runner, around the call into the kernel.
extern __thread std::byte* tls_unchecked_slm __attribute__((tls_model("initial-exec")));

// unchecked_slm() is tls_unchecked_slm. It is declared const, and is so for every caller:
// no code that calls it runs while the variable changes (the runtime sets it before it
// calls into a kernel's work-group, in another translation unit, and clears it after).
// So the compiler reads it once for a kernel's phase, or its whole work-group, instead of
// once per access.
[[gnu::const]] std::byte* unchecked_slm();

// set_current_work_item() makes `w` the thread's current work-item, through the same
// instruction pair as current_work_item(), for the same reason.
inline void set_current_work_item(work_item_state* w) {
#if defined(__x86_64__) && defined(__GNUC__)
  std::uintptr_t slot;
  asm volatile("movq _ZN4sycl6detail13tls_work_itemE@gottpoff(%%rip), %0\n\tmovq %1, %%fs:(%0)"
               : "=&r"(slot)
               : "r"(w)
               : "memory");
#else
  tls_work_item = w;
#endif
}

enum class access_kind : std::uint8_t { read, write };

// Checked-execution hooks, called only when current_work_item()->checked is set. A
// violation throws, so the access is never performed. Cold: a kernel's accesses keep
// their registers across the call they almost never make.
[[gnu::cold]] void check_global_access(work_item_state* w, const void* addr, std::size_t bytes,
                                       access_kind kind);
[[gnu::cold]] void check_slm_access(work_item_state* w, std::uint32_t offset, std::size_t bytes,
                                    std::size_t align, access_kind kind);

// group_context is what the runtime hands a phased kernel to run one work-group as loops:
// the launch's geometry, the group, the contexts of its `size` work-items, and the
// context that is current outside each() (see kGroupProgram).
struct group_context {
  const nd_range<2>* range;
  std::size_t group[2];
  work_item_state* items;
  std::uint32_t size;
  work_item_state* program;
};
// phase_storage() is `bytes` bytes, 64-byte aligned, for the work-item states of the
// group that `g` describes; valid until the group ends.
void* phase_storage(const group_context& g, std::size_t bytes);
// phase_barrier() ends a phase of that group: checked execution's accesses after it
// never race with those before it.
void phase_barrier(const group_context& g);

inline constexpr const char* kBarrierInsidePhase =
    "barrier() called inside a phase of a phased kernel (its work-items meet only between phases)";
inline constexpr const char* kEachInsidePhase =
    "each() called inside a phase of a phased kernel (phases follow one another)";
inline constexpr const char* kBarrierOutsidePhases =
    "vecra barrier() called by a phased kernel's group program outside each() (its phases end at g.barrier())";

// phase_misuse() raises `what`, a misuse of a phased kernel's phases by the work-item
// (or group program) `w`, as the error of its launch; on the host (w null) it raises it.
[[noreturn]] void phase_misuse(work_item_state* w, const char* what);

// barrier_wait() suspends the work-item until every work-item of its group has arrived.
void barrier_wait(work_item_state* w);
// host_barrier() is what a barrier does outside a launch: it raises.
[[noreturn]] void host_barrier();
// host_slm() is where `bytes` bytes at `offset` lie in the scratch that a kernel functor
// called on the host uses as its shared local memory, so that it runs up to its first
// barrier. An access beyond the scratch raises errc::invalid.
std::byte* host_slm(std::uint32_t offset, std::size_t bytes);
constexpr std::uint32_t kHostSlmBytes = 65536;

}  // namespace sycl::detail
