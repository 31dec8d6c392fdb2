#include "allocator.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <c10/util/Exception.h>
#include <sycl/ext/zentro/checked.hpp>
#include <sycl/ext/zentro/process.hpp>

#include "streams.hpp"

namespace sarvenkit {

namespace {

namespace checked = sycl::ext::zentro::checked;

constexpr std::size_t kAlignment = 64;
// Larger requests are refused before any size arithmetic could overflow.
constexpr std::size_t kMaxRequest = std::size_t{1} << 48;

// size_class() rounds a request up to one of four sizes per power of two (at least 64
// bytes), so a cached block fits a range of requests and wastes at most a quarter.
std::size_t size_class(std::size_t n) {
  if (n <= kAlignment) return kAlignment;
  std::size_t power = std::size_t{1} << (63 - __builtin_clzll(n));
  const std::size_t step = std::max(power / 4, kAlignment);
  return (n + step - 1) / step * step;
}

// QueueMark is the position a queue had reached in submissions when a block was released.
struct QueueMark {
  sycl::queue* queue;
  std::uint64_t submitted;
};

constexpr int kNoStream = -1;

struct Block {
  void* ptr = nullptr;
  std::size_t size = 0;
  c10::DeviceIndex device = 0;
  // Per stream of the device, how many commands its queue had been given when the block
  // was handed out: only those after them can use the block. The stream that took it
  // back before its earlier work had run counts from 0, since that work used it too.
  std::array<std::uint64_t, kStreamsPerDevice> submitted_before{};
  // The queues that still had work using the block when it was released, and how far.
  std::vector<QueueMark> release_point;
  // The stream that released the block, when that stream's queue was the only one whose
  // work could still use it: its own later work is ordered after that, so it may take
  // the block back at once. Any other stream waits for release_point.
  int own_stream = kNoStream;

  bool passed() const {
    return std::all_of(release_point.begin(), release_point.end(),
                       [](const QueueMark& m) { return m.queue->ext_zentro_completed() >= m.submitted; });
  }

  // handed_out() notes where the queues of the device stand as the block goes to a
  // tensor on `stream`, `early` when the block's release point has not passed.
  void handed_out(int stream, bool early) {
    for (int id = 0; id < kStreamsPerDevice; ++id) {
      const sycl::queue* q = created_queue(device, id);
      submitted_before[id] = q == nullptr ? 0 : q->ext_zentro_submitted();
    }
    if (early) submitted_before[stream] = 0;
    release_point.clear();
    own_stream = kNoStream;
  }
};

using BlockPtr = std::unique_ptr<Block>;

struct DevicePool {
  std::mutex m;
  std::unordered_map<std::size_t, std::vector<BlockPtr>> cached;
  std::vector<BlockPtr> pending;
  MemoryStats stats;

  // reclaim() moves the pending blocks the queues have passed to the cache. Caller
  // holds m.
  void reclaim() {
    auto ready = std::stable_partition(pending.begin(), pending.end(), [](const BlockPtr& b) { return !b->passed(); });
    for (auto it = ready; it != pending.end(); ++it) {
      checked::unregister_allocation((*it)->ptr);
      stats.pending_bytes -= (*it)->size;
      stats.cached_bytes += (*it)->size;
      (*it)->release_point.clear();
      (*it)->own_stream = kNoStream;
      cached[(*it)->size].push_back(std::move(*it));
    }
    pending.erase(ready, pending.end());
  }

  void count_allocated(std::size_t size) {
    stats.allocated_bytes += size;
    stats.peak_allocated_bytes = std::max(stats.peak_allocated_bytes, stats.allocated_bytes);
  }

  // release_cached() returns every cached block to the system. Caller holds m.
  void release_cached() {
    for (auto& [size, blocks] : cached) {
      for (BlockPtr& b : blocks) {
        std::free(b->ptr);
        stats.cached_bytes -= b->size;
        stats.reserved_bytes -= b->size;
      }
    }
    cached.clear();
  }
};

// Pools are never destroyed: tensors are still released during interpreter shutdown.
std::array<DevicePool, kMaxDevices>& pools() {
  static auto* p = new std::array<DevicePool, kMaxDevices>();
  return *p;
}

// release_block() runs on the thread that drops the last reference to the block, whose
// current stream of the device is the stream that releases it.
void release_block(void* ctx) {
  BlockPtr block(static_cast<Block*>(ctx));
  // A forked child runs no queue, and its copy of a block is its own: back to the system
  // at once, without the pool's lock, which a thread of the parent may have held.
  if (sycl::ext::zentro::in_forked_child()) {
    std::free(block->ptr);
    return;
  }
  const int releasing = static_cast<int>(current_stream(block->device).id());
  // A queue's unfinished work may use the block if any of it came after the block was
  // handed out (work that came before cannot know it), and on the releasing stream.
  for (int id = 0; id < kStreamsPerDevice; ++id) {
    sycl::queue* q = created_queue(block->device, id);
    if (q == nullptr) continue;
    const std::uint64_t submitted = q->ext_zentro_submitted();
    if (q->ext_zentro_completed() >= submitted) continue;
    if (id != releasing && submitted <= block->submitted_before[id]) continue;
    block->release_point.push_back({q, submitted});
  }
  if (block->release_point.size() == 1 && block->release_point[0].queue == created_queue(block->device, releasing))
    block->own_stream = releasing;
  DevicePool& pool = pools()[block->device];
  std::lock_guard<std::mutex> lock(pool.m);
  pool.stats.allocated_bytes -= block->size;
  if (block->release_point.empty()) {
    checked::unregister_allocation(block->ptr);
    pool.stats.cached_bytes += block->size;
    const std::size_t size = block->size;
    pool.cached[size].push_back(std::move(block));
  } else {
    pool.stats.pending_bytes += block->size;
    pool.pending.push_back(std::move(block));
  }
}

// take_block() is a block of `size` bytes for a tensor on `stream` that the pool holds,
// or null: one that the stream itself released, though its queue may not have passed
// the release (it stays registered, so the new allocation shadows it for the launches
// queued before), else one that every queue has passed. Caller holds pool.m.
BlockPtr take_block(DevicePool& pool, std::size_t size, int stream) {
  if (!pool.pending.empty()) pool.reclaim();
  for (auto it = pool.pending.rbegin(); it != pool.pending.rend(); ++it) {
    if ((*it)->size != size || (*it)->own_stream != stream) continue;
    BlockPtr b = std::move(*it);
    pool.pending.erase(std::next(it).base());
    pool.stats.pending_bytes -= size;
    b->handed_out(stream, true);
    return b;
  }
  auto it = pool.cached.find(size);
  if (it == pool.cached.end() || it->second.empty()) return nullptr;
  BlockPtr b = std::move(it->second.back());
  it->second.pop_back();
  pool.stats.cached_bytes -= size;
  b->handed_out(stream, false);
  return b;
}

void* system_alloc(DevicePool& pool, c10::DeviceIndex device, std::size_t size) {
  if (void* p = std::aligned_alloc(kAlignment, size)) return p;
  // Out of memory: give the cache back, let the queues finish what holds released
  // blocks, give those back too, and try once more.
  wait_device(device);
  {
    std::lock_guard<std::mutex> lock(pool.m);
    pool.reclaim();
    pool.release_cached();
  }
  return std::aligned_alloc(kAlignment, size);
}

}  // namespace

c10::DataPtr XpuAllocator::allocate(std::size_t nbytes) const { return allocate_on(current_device(), nbytes); }

c10::DataPtr XpuAllocator::allocate_on(c10::DeviceIndex device, std::size_t nbytes) const {
  refuse_in_forked_child();
  check_device_index(device);
  const c10::Device where(c10::DeviceType::XPU, device);
  if (nbytes == 0) return c10::DataPtr(nullptr, where);
  TORCH_CHECK_WITH(OutOfMemoryError, nbytes <= kMaxRequest, "XPU out of memory: cannot allocate ", nbytes,
                   " bytes on ", where);
  const std::size_t size = size_class(nbytes);
  const int stream = static_cast<int>(current_stream(device).id());
  DevicePool& pool = pools()[device];

  BlockPtr block;
  {
    std::lock_guard<std::mutex> lock(pool.m);
    block = take_block(pool, size, stream);
    if (block) pool.count_allocated(size);
  }
  if (!block) {
    void* p = system_alloc(pool, device, size);
    TORCH_CHECK_WITH(OutOfMemoryError, p != nullptr, "XPU out of memory: cannot allocate ", nbytes, " bytes on ",
                     where);
    block = std::make_unique<Block>();
    block->ptr = p;
    block->size = size;
    block->device = device;
    block->handed_out(stream, false);
    std::lock_guard<std::mutex> lock(pool.m);
    pool.stats.reserved_bytes += size;
    pool.stats.system_allocations += 1;
    pool.count_allocated(size);
  }
  checked::register_allocation(block->ptr, nbytes, static_cast<unsigned>(device));
  void* ptr = block->ptr;
  return c10::DataPtr(ptr, block.release(), &release_block, where);
}

XpuAllocator& xpu_allocator() {
  static XpuAllocator allocator;
  return allocator;
}

MemoryStats memory_stats(c10::DeviceIndex device) {
  refuse_in_forked_child();
  check_device_index(device);
  DevicePool& pool = pools()[device];
  std::lock_guard<std::mutex> lock(pool.m);
  pool.reclaim();
  return pool.stats;
}

void reclaim_released(c10::DeviceIndex device) {
  refuse_in_forked_child();
  check_device_index(device);
  DevicePool& pool = pools()[device];
  std::lock_guard<std::mutex> lock(pool.m);
  pool.reclaim();
}

void empty_cache() {
  refuse_in_forked_child();
  for (c10::DeviceIndex d = 0; d < device_count(); ++d) {
    DevicePool& pool = pools()[d];
    std::lock_guard<std::mutex> lock(pool.m);
    pool.reclaim();
    pool.release_cached();
  }
}

namespace {
struct RegisterXpuAllocator {
  RegisterXpuAllocator() { c10::SetAllocator(c10::DeviceType::XPU, &xpu_allocator()); }
};
RegisterXpuAllocator register_xpu_allocator;
}  // namespace

}  // namespace sarvenkit
