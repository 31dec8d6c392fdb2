// XpuGuardImpl: what PyTorch asks of a device type: current device, streams and events.
// Registered when the library loads, so that loading any module linked against it makes
// the XPU device usable.

#include <memory>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <sycl/event.hpp>
#include <sycl/handler.hpp>

#include "streams.hpp"

namespace sarvenkit {

namespace {

// XpuEvent is the state behind an event handle: the marker command of the last record.
struct XpuEvent {
  sycl::event marker;
  c10::DeviceIndex device_index;
};

struct XpuGuardImpl final : public c10::impl::DeviceGuardImplInterface {
  static constexpr c10::DeviceType static_type = c10::DeviceType::XPU;

  c10::DeviceType type() const override { return static_type; }

  c10::Device exchangeDevice(c10::Device d) const override {
    const c10::DeviceIndex index = resolve_device(d);
    const c10::DeviceIndex previous = current_device();
    set_current_device(index);
    return c10::Device(static_type, previous);
  }

  c10::Device getDevice() const override { return c10::Device(static_type, current_device()); }

  void setDevice(c10::Device d) const override { set_current_device(resolve_device(d)); }

  void uncheckedSetDevice(c10::Device d) const noexcept override {
    if (d.has_index()) set_current_device(d.index());
  }

  c10::Stream getStream(c10::Device d) const noexcept override {
    return current_stream(d.has_index() ? d.index() : current_device());
  }

  c10::Stream getDefaultStream(c10::Device d) const override { return default_stream(resolve_device(d)); }

  c10::Stream getStreamFromGlobalPool(c10::Device d, bool /*isHighPriority*/) const override {
    return stream_from_pool(resolve_device(d));
  }

  c10::Stream exchangeStream(c10::Stream s) const noexcept override { return exchange_stream(s); }

  c10::DeviceIndex deviceCount() const noexcept override { return device_count(); }

  // record() marks the point `stream` has reached with an empty command: in an in-order
  // queue it completes once everything submitted before it has.
  void record(void** event, const c10::Stream& stream, const c10::DeviceIndex device_index,
              const c10::EventFlag /*flag*/) const override {
    TORCH_CHECK(device_index == -1 || device_index == stream.device_index(), "event of xpu:",
                static_cast<int>(device_index), " cannot be recorded on a stream of xpu:",
                static_cast<int>(stream.device_index()));
    sycl::event marker = queue_of(stream).submit([](sycl::handler&) {});
    auto* state = static_cast<XpuEvent*>(*event);
    if (state == nullptr) {
      auto fresh = std::make_unique<XpuEvent>();
      state = fresh.get();
      *event = fresh.release();  // owned by the handle until destroyEvent()
    }
    state->marker = std::move(marker);
    state->device_index = stream.device_index();
  }

  // block() makes later work of `stream` wait for the event's last record, with an
  // empty command that depends on it.
  void block(void* event, const c10::Stream& stream) const override {
    if (event == nullptr) return;
    const sycl::event marker = static_cast<XpuEvent*>(event)->marker;
    queue_of(stream).submit([&](sycl::handler& h) { h.depends_on(marker); });
  }

  bool queryEvent(void* event) const override {
    if (event == nullptr) return true;
    return static_cast<XpuEvent*>(event)->marker.get_info<sycl::info::event::command_execution_status>() ==
           sycl::info::event_command_status::complete;
  }

  void destroyEvent(void* event, const c10::DeviceIndex /*device_index*/) const noexcept override {
    std::unique_ptr<XpuEvent> owned(static_cast<XpuEvent*>(event));
  }

  bool queryStream(const c10::Stream& stream) const override {
    const sycl::queue& q = queue_of(stream);
    return q.ext_zentro_completed() >= q.ext_zentro_submitted();
  }

  void synchronizeStream(const c10::Stream& stream) const override { queue_of(stream).wait(); }

  // The allocator already waits for every queue of a block's device before reuse.
  void recordDataPtrOnStream(const c10::DataPtr&, const c10::Stream&) const override {}
};

C10_REGISTER_GUARD_IMPL(XPU, XpuGuardImpl);

}  // namespace

}  // namespace sarvenkit
