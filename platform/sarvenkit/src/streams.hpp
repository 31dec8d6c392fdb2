#pragma once
// The XPU devices of this process and their streams. Every device has a default stream
// (id 0) and a pool of kPoolStreams streams (ids 1 to kPoolStreams) handed out round
// robin; each stream is one in-order sycl::queue, created on first use and kept for
// the life of the process. The current device and the current stream of each device
// are per thread, as PyTorch expects of a device guard.

#include <cstdint>
#include <exception>
#include <functional>

#include <c10/core/Device.h>
#include <c10/core/Stream.h>
#include <sycl/queue.hpp>

namespace sarvenkit {

constexpr c10::DeviceIndex kMaxDevices = 64;
constexpr c10::StreamId kPoolStreams = 32;
constexpr int kStreamsPerDevice = 1 + static_cast<int>(kPoolStreams);
static_assert(kStreamsPerDevice <= 256, "a thread keeps its current stream ids in bytes");

// device_count() is SARVENKIT_DEVICE_COUNT (1 to kMaxDevices, default 1), read once.
c10::DeviceIndex device_count() noexcept;

// check_device_index() raises c10::Error unless 0 <= index < device_count().
void check_device_index(c10::DeviceIndex index);

// resolve_device() is the index of an XPU device, the current device when `device`
// names none; raises c10::Error for another device type or an index out of range.
c10::DeviceIndex resolve_device(const c10::Device& device);

c10::DeviceIndex current_device() noexcept;
void set_current_device(c10::DeviceIndex index) noexcept;

// DeviceSwitch makes `index` the calling thread's current device for its lifetime.
class DeviceSwitch {
 public:
  explicit DeviceSwitch(c10::DeviceIndex index) : previous_(current_device()) { set_current_device(index); }
  ~DeviceSwitch() { set_current_device(previous_); }
  DeviceSwitch(const DeviceSwitch&) = delete;
  DeviceSwitch& operator=(const DeviceSwitch&) = delete;

 private:
  c10::DeviceIndex previous_;
};

c10::Stream current_stream(c10::DeviceIndex index) noexcept;
// exchange_stream() makes `stream` current for its device on this thread and returns
// the stream that was.
c10::Stream exchange_stream(c10::Stream stream) noexcept;
c10::Stream default_stream(c10::DeviceIndex index) noexcept;
c10::Stream stream_from_pool(c10::DeviceIndex index) noexcept;

// refuse_in_forked_child() raises, in a child forked after the runtime started its
// workers, the error that says the device cannot be used there. Everything that would
// submit or wait calls it first, before any lock that another thread of the parent may
// have held when it forked.
void refuse_in_forked_child();

// queue_of() is the queue behind `stream` (see xpu::get_queue_from_stream).
sycl::queue& queue_of(const c10::Stream& stream);
inline sycl::queue& current_queue(c10::DeviceIndex index) { return queue_of(current_stream(index)); }

// created_queue() is the queue of stream `id` of `device`, or null while nobody has
// used that stream. Lock-free: the allocator calls it on every release.
sycl::queue* created_queue(c10::DeviceIndex device, int id) noexcept;

// stream_of_queue() is the id of the stream whose queue has runtime id `queue_id`, or
// -1 when the queue is not one of ours.
c10::StreamId stream_of_queue(unsigned device, std::uint64_t queue_id) noexcept;

// wait_device() waits for every queue of the device; launch errors stay for
// collect_errors().
void wait_device(c10::DeviceIndex index);

// submit_behind_queued_work() calls `submit`, which submits to `queue`, and returns true
// when `queue` is the device's only queue and has work queued; else it returns false and
// calls nothing. What `submit` queues may then write memory after the call returns: the
// queue of any other stream of the device, when it is first used, waits for `queue`
// first, so that whatever is submitted there sees those writes.
bool submit_behind_queued_work(c10::DeviceIndex index, sycl::queue& queue, const std::function<void()>& submit);

// collect_errors() waits for every queue of the device and keeps the first launch error
// of each (a queue forgets the others) for raise_kept_error().
void collect_errors(c10::DeviceIndex index);

// raise_kept_error() raises the oldest kept error of the device, if any, and forgets
// it: errors found together are raised by successive calls, so none is lost.
void raise_kept_error(c10::DeviceIndex index);

}  // namespace sarvenkit
