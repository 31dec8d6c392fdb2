#include "unit_ranges.hpp"

#include <thread>

namespace sycl::detail {

void unit_ranges::reset(std::size_t units, unsigned parts, unsigned spare) {
  if (units < parts) parts = static_cast<unsigned>(units);
  // A single unit needs no spare: a thread beyond its slot takes it from the back.
  slots_ = units <= 1 ? parts : parts + spare;
  if (slots_ > 1) {
    many_ = std::make_unique<slot[]>(slots_);
    ranges_ = many_.get();
  }
  for (unsigned i = 0; i < parts; ++i)
    ranges_[i].range.store(pack(static_cast<std::uint32_t>(units * i / parts),
                                static_cast<std::uint32_t>(units * (i + 1) / parts)),
                           std::memory_order_relaxed);
  joined_.store(0, std::memory_order_relaxed);
  steals_begun_.store(0, std::memory_order_relaxed);
  steals_ended_.store(0, std::memory_order_relaxed);
  drained_.store(units == 0, std::memory_order_relaxed);
}

bool unit_ranges::next(unsigned slot, std::size_t& unit) {
  return (slot != kNoSlot && pop_front(slot, unit)) || steal(slot, unit);
}

bool unit_ranges::pop_front(unsigned slot, std::size_t& unit) {
  std::atomic<std::uint64_t>& r = ranges_[slot].range;
  std::uint64_t cur = r.load(std::memory_order_relaxed);
  while (begin_of(cur) < end_of(cur)) {
    if (r.compare_exchange_weak(cur, pack(begin_of(cur) + 1, end_of(cur)), std::memory_order_acq_rel)) {
      unit = begin_of(cur);
      return true;
    }
  }
  return false;
}

bool unit_ranges::steal(unsigned slot, std::size_t& unit) {
  unsigned looks_on_the_move = 0;
  for (;;) {
    // A thief takes units out of one slot before it puts them into its own: a look at the
    // slots in between may miss them. Only a look during which no steal was under way
    // (the steals begun by its end all ended before its start) may find every range empty.
    const std::uint64_t ended_before = steals_ended_.load(std::memory_order_seq_cst);
    unsigned victim = 0;
    std::uint64_t seen = 0;
    std::uint32_t most = 0;
    for (unsigned i = 0; i < slots_; ++i) {
      const std::uint64_t r = ranges_[i].range.load(std::memory_order_relaxed);
      if (end_of(r) - begin_of(r) > most) {
        victim = i;
        seen = r;
        most = end_of(r) - begin_of(r);
      }
    }
    if (most == 0) {
      if (steals_begun_.load(std::memory_order_seq_cst) != ended_before) {
        // A steal takes nanoseconds, unless its thief lost its core in the middle.
        if (++looks_on_the_move % 64 == 0) std::this_thread::yield();
        continue;
      }
      drained_.store(true, std::memory_order_relaxed);
      return false;
    }
    // The back half, the larger one for an odd count: its owner, if it runs at all, is
    // busy with the unit before its front.
    const std::uint32_t take = slot == kNoSlot ? 1 : (most + 1) / 2;
    const std::uint32_t from = end_of(seen) - take;
    steals_begun_.fetch_add(1, std::memory_order_seq_cst);
    const bool took =
        ranges_[victim].range.compare_exchange_strong(seen, pack(begin_of(seen), from), std::memory_order_seq_cst);
    // Only this thread fills its own slot, and only once it is empty: no other thread
    // changes an empty range.
    if (took && take > 1) ranges_[slot].range.store(pack(from + 1, end_of(seen)), std::memory_order_seq_cst);
    steals_ended_.fetch_add(1, std::memory_order_seq_cst);
    if (!took) continue;
    unit = from;
    return true;
  }
}

}  // namespace sycl::detail
