#pragma once
// Phased kernels: a work-group's program written once as barrier-separated phases over
// per-work-item state, which the runtime runs as plain loops over the group's work-items
// (no fiber, no stack and no switch per work-item) and which is still an ordinary kernel
// with barrier() calls for one work-item.
//
// A phased kernel functor derives from phased_kernel<SlmBytes>, names the state one
// work-item carries across barriers (`item_state`, default-initialised for each
// work-item when its group starts, destroyed when the group ends), and writes its
// work-group as
//
//   template <typename Group> void phases(Group& g) const {
//     for (std::uint32_t c = 0; c < chunks; ++c) {   // group-uniform control flow only
//       g.each([&](item_state& s, const sycl::nd_item<2>& item) { ... });
//       g.barrier();
//       g.each([&](item_state& s, const sycl::nd_item<2>& item) { ... });
//       g.barrier();
//     }
//   }
//
// Outside each() the program sees only what is the same for the whole group
// (the kernel's arguments, g.get_group(), g.get_group_range(), g.get_local_range()) and
// touches no memory: its control flow decides the phases of every work-item at once, so
// work-items cannot diverge at a barrier. They meet only at g.barrier(): checked
// execution reports two work-items touching the same shared-local-memory bytes between
// the same two barriers, one of them writing, as a race, and a shared-local-memory
// access outside each() (no work-item is current there) as an error. g.barrier() or
// g.each() inside a phase is an error of the launch in either form. A vx::barrier() call
// inside a phase is one too when the runtime runs the phases as loops (there is no other
// work-item to wait for); in the barrier form it is an ordinary barrier.
//
// A phase whose work-items are short and independent may run them in bundles instead:
//
//   g.each_bundled<4>([&](auto& b) {        // b: an item_bundle of b.size work-items
//     for (std::uint32_t j = 0; j < b.size; ++j) use(b.state(j), b.item(j));
//   });
//
// each_bundled<N>() hands its function N consecutive work-items at a time (in the order
// of each()), so that the kernel can interleave their bodies: their chains of dependent
// operations overlap, and what they share (an input they all read) is loaded once. The
// function is generic over the bundle's size: it is also called with bundles of one, for
// the work-items left over at the end of the group, in the barrier form, and for every
// work-item under checked execution, so that each access is checked against the
// work-item that makes it. Each work-item's body runs exactly once either way, and what
// a bundle computes for a work-item must be what that work-item computes alone. Within
// a bundle of several, its first work-item is current (the group's shared local memory
// is the same for all of them); nothing is checked there.
//
// The functor then defines its two entry points with run_phases(): operator()(nd_item),
// the barrier form that any runner (the fibers, a device) runs per work-item, and
// run_group(group_context&), the loop form, which the handler records and the runtime
// prefers. barrier_form<K> is K seen as a plain kernel, run on fibers.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "../../../detail/work_item.hpp"
#include "../../../nd_item.hpp"
#include "memory.hpp"

namespace sycl::ext::zentro::vecra {

// phased_kernel<SlmBytes> is the attribute of a phased vecra kernel.
template <std::uint32_t SlmBytes = 0>
struct phased_kernel : kernel<SlmBytes> {
  static constexpr bool is_phased_kernel = true;
};

// barrier_form<K> is phased kernel K as an ordinary kernel: the runtime runs its
// operator() on one fiber per work-item, meeting at real barriers.
template <typename K>
struct barrier_form : K {
  static constexpr bool is_phased_kernel = false;
};

// item_bundle<State, N> is N work-items of a group whose phase bodies run together:
// state(j) and item(j) are the state and the nd_item of its work-item j (j < N), in the
// order each() runs them.
template <typename State, std::uint32_t N>
class item_bundle {
 public:
  static constexpr std::uint32_t size = N;

  item_bundle(State* states, const sycl::nd_item<2>* items) : states_(states), items_(items) {}

  State& state(std::uint32_t j) const { return states_[j]; }
  const sycl::nd_item<2>& item(std::uint32_t j) const { return items_[j]; }

 private:
  State* states_;
  const sycl::nd_item<2>* items_;
};

// phase_loops<State> is the loop form of a work-group: each() runs its function for
// every work-item in turn, with that work-item's context current (ids, shared local
// memory, checked execution), and barrier() ends a phase. The nd_items and the states
// live in storage the group's runner keeps from one group to the next.
template <typename State>
class phase_loops {
 public:
  explicit phase_loops(sycl::detail::group_context& ctx) : ctx_(ctx) {
    constexpr std::size_t kItemBytes = (sizeof(sycl::nd_item<2>) + alignof(State) - 1) / alignof(State) * alignof(State);
    static_assert(alignof(State) <= 64, "work-item states are at most 64-byte aligned");
    auto* mem = static_cast<unsigned char*>(sycl::detail::phase_storage(ctx, ctx.size * (kItemBytes + sizeof(State))));
    items_ = reinterpret_cast<sycl::nd_item<2>*>(mem);
    states_ = reinterpret_cast<State*>(mem + ctx.size * kItemBytes);
    // The items are built from a copy of the range that nothing else can reach: the
    // stores into the items cannot change it, so the compiler computes its group range
    // (two divisions) once for the group instead of once per work-item.
    const nd_range<2> range = *ctx.range;
    const id<2> group(ctx.group[0], ctx.group[1]);
    for (std::uint32_t i = 0; i < ctx.size; ++i) {
      const sycl::detail::work_item_state& w = ctx.items[i];
      new (items_ + i) sycl::nd_item<2>(sycl::detail::make_nd_item(range, group, id<2>(w.local_id[0], w.local_id[1])));
      new (states_ + i) State;
    }
  }
  ~phase_loops() {
    if constexpr (!std::is_trivially_destructible_v<State>)
      for (std::uint32_t i = 0; i < ctx_.size; ++i) states_[i].~State();
  }
  phase_loops(const phase_loops&) = delete;
  phase_loops& operator=(const phase_loops&) = delete;

  std::size_t get_group(int d) const { return ctx_.group[d]; }
  std::size_t get_group_range(int d) const { return ctx_.range->get_group_range()[d]; }
  std::size_t get_local_range(int d) const { return ctx_.range->get_local_range()[d]; }

  // each() runs fn(state, item) for every work-item, then makes the group's program
  // current again.
  template <typename Fn>
  void each(Fn&& fn) {
    if (in_each_) sycl::detail::phase_misuse(sycl::detail::current_work_item(), sycl::detail::kEachInsidePhase);
    in_each_ = true;
    // Read before the loop, so that every access of the phase, inside conditions or after
    // them, finds the (const) value already read instead of calling for it again.
    std::byte* const unchecked = sycl::detail::unchecked_slm();
    asm("" : : "r"(unchecked));
    for (std::uint32_t i = 0; i < ctx_.size; ++i) {
      sycl::detail::set_current_work_item(&ctx_.items[i]);
      fn(states_[i], static_cast<const sycl::nd_item<2>&>(items_[i]));
    }
    in_each_ = false;
    sycl::detail::set_current_work_item(ctx_.program);
  }

  // each_bundled<N>() runs fn(bundle) over the group's work-items: bundles of N
  // consecutive work-items, then bundles of one for those left over; under checked
  // execution bundles of one throughout, each work-item current in its own.
  template <std::uint32_t N, typename Fn>
  void each_bundled(Fn&& fn) {
    static_assert(N >= 1, "a bundle holds at least one work-item");
    if (in_each_) sycl::detail::phase_misuse(sycl::detail::current_work_item(), sycl::detail::kEachInsidePhase);
    in_each_ = true;
    std::byte* const unchecked = sycl::detail::unchecked_slm();
    asm("" : : "r"(unchecked));
    std::uint32_t i = 0;
    if (unchecked != nullptr) {
      for (; i + N <= ctx_.size; i += N) {
        sycl::detail::set_current_work_item(&ctx_.items[i]);
        item_bundle<State, N> bundle(states_ + i, items_ + i);
        fn(bundle);
      }
    }
    for (; i < ctx_.size; ++i) {
      sycl::detail::set_current_work_item(&ctx_.items[i]);
      item_bundle<State, 1> bundle(states_ + i, items_ + i);
      fn(bundle);
    }
    in_each_ = false;
    sycl::detail::set_current_work_item(ctx_.program);
  }

  // barrier() ends a phase: every work-item has run it.
  void barrier() {
    if (in_each_) sycl::detail::phase_misuse(sycl::detail::current_work_item(), sycl::detail::kBarrierInsidePhase);
    if (ctx_.items[0].checked != nullptr) sycl::detail::phase_barrier(ctx_);
  }

 private:
  sycl::detail::group_context& ctx_;
  sycl::nd_item<2>* items_;
  State* states_;
  bool in_each_ = false;
};

// phase_item<State> is the barrier form: the phases of the one work-item that runs it,
// with a real barrier between them.
template <typename State>
class phase_item {
 public:
  explicit phase_item(const sycl::nd_item<2>& item) : item_(item), w_(sycl::detail::current_work_item()) {
    between_phases(true);
  }
  ~phase_item() { between_phases(false); }
  phase_item(const phase_item&) = delete;
  phase_item& operator=(const phase_item&) = delete;

  std::size_t get_group(int d) const { return item_.get_group(d); }
  std::size_t get_group_range(int d) const { return item_.get_group_range(d); }
  std::size_t get_local_range(int d) const { return item_.get_local_range(d); }

  template <typename Fn>
  void each(Fn&& fn) {
    if (in_each_) sycl::detail::phase_misuse(w_, sycl::detail::kEachInsidePhase);
    in_each_ = true;
    between_phases(false);
    fn(state_, item_);
    between_phases(true);
    in_each_ = false;
  }
  // each_bundled<N>() is each() with the work-item as a bundle of one.
  template <std::uint32_t N, typename Fn>
  void each_bundled(Fn&& fn) {
    static_assert(N >= 1, "a bundle holds at least one work-item");
    each([&](State& s, const sycl::nd_item<2>& item) {
      item_bundle<State, 1> bundle(&s, &item);
      fn(bundle);
    });
  }
  // barrier() fences global and shared local memory, then waits for the group.
  void barrier() {
    if (in_each_) sycl::detail::phase_misuse(w_, sycl::detail::kBarrierInsidePhase);
    fence<fence_mask::global_coherent_fence | fence_mask::local_barrier>();
    vecra::barrier();
  }

 private:
  void between_phases(bool outside) {
    if (w_ != nullptr) w_->between_phases = outside;
  }

  const sycl::nd_item<2>& item_;
  sycl::detail::work_item_state* w_;  // null on the host
  State state_;
  bool in_each_ = false;
};

// run_phases() runs the phases of kernel k: as loops over the work-group that `ctx`
// describes, or for the one work-item `item`.
template <typename K>
void run_phases(const K& k, sycl::detail::group_context& ctx) {
  phase_loops<typename K::item_state> g(ctx);
  k.phases(g);
}
template <typename K>
void run_phases(const K& k, const sycl::nd_item<2>& item) {
  phase_item<typename K::item_state> g(item);
  k.phases(g);
}

}  // namespace sycl::ext::zentro::vecra
