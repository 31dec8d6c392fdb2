#pragma once
// unit_ranges hands out the units [0, n) of one command to the threads that run it.
//
// The units start split into contiguous ranges, one per worker. A thread that joins
// claims the next unclaimed range and takes its units from the front, one at a time, so
// that consecutive units (work-groups that read consecutive memory) run on one thread, in
// order, and the hardware prefetchers and a kernel's prefetch of its next group's data
// serve it. A thread whose range is empty steals the back half of the largest range left
// and goes on from there, so the pieces shrink toward the end of the launch.
//
// A thread never holds a unit it has not started: whatever a late, slow or descheduled
// thread (or one that never joins) has left in its range, another one takes over. On a
// busy machine a launch then waits for a descheduled thread only if it stopped inside a
// unit. A unit is handed out exactly once, whatever the number of threads that join.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sycl::detail {

class unit_ranges {
 public:
  // No thread holds a range of its own: it steals one unit at a time from the others.
  static constexpr unsigned kNoSlot = ~0u;

  unit_ranges() = default;
  unit_ranges(const unit_ranges&) = delete;
  unit_ranges& operator=(const unit_ranges&) = delete;

  // reset() splits [0, units) into `parts` ranges of nearly equal size (fewer when there
  // are fewer units) and keeps `spare` empty slots for threads that join beyond them.
  // Not thread-safe: called before the command is shared.
  void reset(std::size_t units, unsigned parts, unsigned spare);

  // join() gives a thread that starts on the command the slot it takes its units from.
  unsigned join() {
    const unsigned slot = joined_.fetch_add(1, std::memory_order_relaxed);
    return slot < slots_ ? slot : kNoSlot;
  }

  // next() takes the next unit for the thread with slot `slot` (from join()): the front
  // of its own range, else the back half of the largest range left, whose rest becomes
  // its own. False once no range has a unit left.
  bool next(unsigned slot, std::size_t& unit);

  // has_units() is false once a thread found every range empty.
  bool has_units() const { return !drained_.load(std::memory_order_relaxed); }

 private:
  // A range [begin, end) packed into one word, so that its owner taking from the front
  // and a thief taking from the back agree through one compare-and-swap. Units fit in 32
  // bits: a launch has at most 2^31 - 1 work-groups.
  static std::uint64_t pack(std::uint32_t begin, std::uint32_t end) { return std::uint64_t(end) << 32 | begin; }
  static std::uint32_t begin_of(std::uint64_t r) { return static_cast<std::uint32_t>(r); }
  static std::uint32_t end_of(std::uint64_t r) { return static_cast<std::uint32_t>(r >> 32); }

  // Each range on a cache line of its own: its owner updates it at every unit.
  struct alignas(64) slot {
    std::atomic<std::uint64_t> range{0};
  };

  bool pop_front(unsigned slot, std::size_t& unit);
  bool steal(unsigned slot, std::size_t& unit);

  unsigned slots_ = 0;
  // One slot lives inline, so that a command of one unit (a copy, a host task, a small
  // launch) allocates nothing more.
  slot single_;
  std::unique_ptr<slot[]> many_;
  slot* ranges_ = &single_;
  std::atomic<unsigned> joined_{0};
  std::atomic<bool> drained_{false};
  // Steals begun and ended: a thread that found every range empty trusts it only if no
  // steal was under way meanwhile.
  std::atomic<std::uint64_t> steals_begun_{0};
  std::atomic<std::uint64_t> steals_ended_{0};
};

}  // namespace sycl::detail
