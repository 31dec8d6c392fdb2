#pragma once
// The XPU allocator: 64-byte aligned host memory, cached per device, and stream-ordered.
// A block a tensor releases is released on the stream that is current for its device on
// the releasing thread. If the only queue whose unfinished work may use the block is that
// stream's (work submitted to other queues since the block was handed out has all run),
// the block serves that stream's next requests at once: the stream's later work is
// ordered after its earlier work. Every other stream gets it, and the system gets it
// back, only once every queue that may use it has passed the point of release, so work
// still queued never touches memory that has been handed to someone else. As with
// streams elsewhere, a tensor used on another stream than the one it was allocated on
// must be ordered there by the caller (Stream.wait_stream) before that stream uses it.
// Every block held by a tensor, or released but not yet passed, is in the runtime's
// registry of live allocations; a block taken back early is a new allocation there for
// the launches submitted after it, while those queued before still see the old one.

#include <cstddef>
#include <cstdint>

#include <c10/core/Allocator.h>

namespace sarvenkit {

class XpuAllocator final : public c10::Allocator {
 public:
  // allocate() takes its block on the calling thread's current device.
  c10::DataPtr allocate(std::size_t nbytes) const override;
  c10::DataPtr allocate_on(c10::DeviceIndex device, std::size_t nbytes) const;
  c10::DeleterFnPtr raw_deleter() const override { return nullptr; }
};

XpuAllocator& xpu_allocator();

struct MemoryStats {
  std::size_t allocated_bytes = 0;       // blocks held by tensors
  std::size_t peak_allocated_bytes = 0;  // the most allocated_bytes has been
  std::size_t pending_bytes = 0;         // released, waiting for the queues
  std::size_t cached_bytes = 0;          // ready for reuse
  std::size_t reserved_bytes = 0;        // taken from the system: all of the above
  std::uint64_t system_allocations = 0;  // blocks taken from the system so far
};

MemoryStats memory_stats(c10::DeviceIndex device);

// reclaim_released() makes the released blocks of `device` that its queues have passed
// reusable, and drops them from the registry of live allocations. The allocator does
// this itself whenever it is asked for memory; synchronisation calls it so that a block
// stops counting as live as soon as the work that used it is known to be done.
void reclaim_released(c10::DeviceIndex device);

// empty_cache() returns every cached block to the system; blocks the queues have not
// passed yet stay.
void empty_cache();

}  // namespace sarvenkit
