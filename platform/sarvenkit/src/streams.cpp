#include "streams.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include <c10/util/Exception.h>
#include <sycl/ext/zentro/process.hpp>

namespace sarvenkit {

namespace {

c10::DeviceIndex read_device_count() {
  const char* env = std::getenv("SARVENKIT_DEVICE_COUNT");
  if (env == nullptr || *env == '\0') return 1;
  char* end = nullptr;
  const long n = std::strtol(env, &end, 10);
  if (end == env || *end != '\0' || n < 1 || n > kMaxDevices) {
    std::fprintf(stderr, "sarvenkit: SARVENKIT_DEVICE_COUNT=%s is not a whole number from 1 to %d; using 1 device\n",
                 env, static_cast<int>(kMaxDevices));
    return 1;
  }
  return static_cast<c10::DeviceIndex>(n);
}

struct DeviceQueues {
  std::array<std::atomic<sycl::queue*>, kStreamsPerDevice> queues{};
  std::array<std::atomic<std::uint64_t>, kStreamsPerDevice> queue_ids{};
  // The ids of the streams whose queues exist, in the order they were created: the
  // first `created` entries. Whoever waits for a device looks at those alone.
  std::array<std::atomic<std::uint8_t>, kStreamsPerDevice> created_ids{};
  std::atomic<int> created{0};
  std::atomic<std::uint32_t> next_pool_stream{0};
  // Taken by submit_behind_queued_work() and by the creation of the device's second
  // queue, which waits for the first one if anything was submitted behind its work.
  std::mutex behind_m;
  bool submitted_behind = false;
  std::mutex errors_m;
  std::deque<std::exception_ptr> kept_errors;
};

// Registry owns every queue. It is never destroyed: a queue joins its work when it
// goes, and tensors released during interpreter shutdown still ask for their queues.
struct Registry {
  std::array<DeviceQueues, kMaxDevices> devices;
  std::mutex create_m;
  std::deque<std::unique_ptr<sycl::queue>> owned;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Small on purpose: the library's thread-local storage comes out of glibc's static TLS.
thread_local c10::DeviceIndex tls_current_device = 0;
thread_local std::array<std::uint8_t, kMaxDevices> tls_current_streams{};

void check_stream(const c10::Stream& stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU, "expected an XPU stream, got a stream of ",
              stream.device_type());
  check_device_index(stream.device_index());
  TORCH_CHECK(stream.id() >= 0 && stream.id() < kStreamsPerDevice, "stream id ", stream.id(),
              " is not a stream of xpu:", static_cast<int>(stream.device_index()), " (ids 0 to ", kPoolStreams, ")");
}

}  // namespace

c10::DeviceIndex device_count() noexcept {
  static const c10::DeviceIndex count = read_device_count();
  return count;
}

void check_device_index(c10::DeviceIndex index) {
  TORCH_CHECK(index >= 0 && index < device_count(), "XPU device index ", static_cast<int>(index),
              " is out of range: this process has ", static_cast<int>(device_count()),
              " XPU device(s) (set SARVENKIT_DEVICE_COUNT for more)");
}

c10::DeviceIndex resolve_device(const c10::Device& device) {
  TORCH_CHECK(device.type() == c10::DeviceType::XPU, "expected an XPU device, got ", device);
  const c10::DeviceIndex index = device.has_index() ? device.index() : current_device();
  check_device_index(index);
  return index;
}

c10::DeviceIndex current_device() noexcept { return tls_current_device; }
void set_current_device(c10::DeviceIndex index) noexcept { tls_current_device = index; }

// A device index beyond every possible device has only its default stream here;
// queue_of() refuses it with a clear error when it is used.
bool indexable(c10::DeviceIndex index) { return index >= 0 && index < kMaxDevices; }

c10::Stream current_stream(c10::DeviceIndex index) noexcept {
  if (index < 0) index = current_device();
  const c10::StreamId id = indexable(index) ? tls_current_streams[index] : 0;
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, index), id);
}

c10::Stream exchange_stream(c10::Stream stream) noexcept {
  const c10::DeviceIndex index = stream.device_index();
  const c10::Stream previous = current_stream(index);
  if (indexable(index) && stream.id() >= 0 && stream.id() < kStreamsPerDevice)
    tls_current_streams[index] = static_cast<std::uint8_t>(stream.id());
  return previous;
}

c10::Stream default_stream(c10::DeviceIndex index) noexcept {
  return c10::Stream(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::XPU, index));
}

c10::Stream stream_from_pool(c10::DeviceIndex index) noexcept {
  const std::uint32_t n = registry().devices[index].next_pool_stream.fetch_add(1, std::memory_order_relaxed);
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, index),
                     1 + static_cast<c10::StreamId>(n % kPoolStreams));
}

void refuse_in_forked_child() {
  TORCH_CHECK(!sycl::ext::zentro::in_forked_child(), sycl::ext::zentro::forked_child_message());
}

sycl::queue& queue_of(const c10::Stream& stream) {
  refuse_in_forked_child();
  check_stream(stream);
  DeviceQueues& dev = registry().devices[stream.device_index()];
  const auto id = static_cast<std::size_t>(stream.id());
  if (sycl::queue* q = dev.queues[id].load(std::memory_order_acquire)) return *q;

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.create_m);
  if (sycl::queue* q = dev.queues[id].load(std::memory_order_acquire)) return *q;
  {
    // Work submitted behind queued work wrote memory after its caller went on; the new
    // queue's work, which nothing orders after it, must see those writes.
    std::lock_guard<std::mutex> behind(dev.behind_m);
    if (dev.submitted_behind) {
      dev.queues[dev.created_ids[0].load(std::memory_order_relaxed)].load(std::memory_order_acquire)->wait();
      dev.submitted_behind = false;
    }
  }
  r.owned.push_back(std::make_unique<sycl::queue>(sycl::device(static_cast<unsigned>(stream.device_index()))));
  sycl::queue* q = r.owned.back().get();
  dev.queue_ids[id].store(q->ext_zentro_id(), std::memory_order_relaxed);
  dev.queues[id].store(q, std::memory_order_release);
  const int n = dev.created.load(std::memory_order_relaxed);
  dev.created_ids[n].store(static_cast<std::uint8_t>(id), std::memory_order_relaxed);
  dev.created.store(n + 1, std::memory_order_release);
  return *q;
}

sycl::queue* created_queue(c10::DeviceIndex device, int id) noexcept {
  return registry().devices[device].queues[id].load(std::memory_order_acquire);
}

c10::StreamId stream_of_queue(unsigned device, std::uint64_t queue_id) noexcept {
  if (device >= static_cast<unsigned>(kMaxDevices)) return -1;
  const DeviceQueues& dev = registry().devices[device];
  for (int id = 0; id < kStreamsPerDevice; ++id) {
    if (dev.queues[id].load(std::memory_order_acquire) != nullptr &&
        dev.queue_ids[id].load(std::memory_order_relaxed) == queue_id)
      return id;
  }
  return -1;
}

void wait_device(c10::DeviceIndex index) {
  refuse_in_forked_child();
  const DeviceQueues& dev = registry().devices[index];
  const int created = dev.created.load(std::memory_order_acquire);
  for (int i = 0; i < created; ++i)
    dev.queues[dev.created_ids[i].load(std::memory_order_relaxed)].load(std::memory_order_acquire)->wait();
}

bool submit_behind_queued_work(c10::DeviceIndex index, sycl::queue& queue, const std::function<void()>& submit) {
  DeviceQueues& dev = registry().devices[index];
  std::lock_guard<std::mutex> lock(dev.behind_m);
  if (dev.created.load(std::memory_order_acquire) != 1 ||
      dev.queues[dev.created_ids[0].load(std::memory_order_relaxed)].load(std::memory_order_acquire) != &queue ||
      queue.ext_zentro_submitted() == queue.ext_zentro_completed())
    return false;
  dev.submitted_behind = true;
  // Under behind_m, so that no second queue appears between the look and the submission.
  // Should the queue drain in between, the submitted task runs here, under behind_m: it
  // runs ATen's CPU kernels on aliases and takes no lock of ours.
  submit();
  return true;
}

void collect_errors(c10::DeviceIndex index) {
  refuse_in_forked_child();
  check_device_index(index);
  std::deque<std::exception_ptr> found;
  for (int id = 0; id < kStreamsPerDevice; ++id) {
    sycl::queue* q = created_queue(index, id);
    if (q == nullptr) continue;
    try {
      q->wait_and_throw();
    } catch (...) {
      found.push_back(std::current_exception());
    }
  }
  DeviceQueues& dev = registry().devices[index];
  std::lock_guard<std::mutex> lock(dev.errors_m);
  dev.kept_errors.insert(dev.kept_errors.end(), found.begin(), found.end());
}

void raise_kept_error(c10::DeviceIndex index) {
  check_device_index(index);
  DeviceQueues& dev = registry().devices[index];
  std::exception_ptr first;
  {
    std::lock_guard<std::mutex> lock(dev.errors_m);
    if (dev.kept_errors.empty()) return;
    first = dev.kept_errors.front();
    dev.kept_errors.pop_front();
  }
  std::rethrow_exception(first);
}

}  // namespace sarvenkit

namespace xpu {

sycl::queue& get_queue_from_stream(c10::Stream stream) { return sarvenkit::queue_of(stream); }

}  // namespace xpu
