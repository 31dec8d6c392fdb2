#pragma once
// Checked execution: launches run with every global block transfer, every shared-local-
// memory access and every barrier checked. A violating access is not performed; it
// becomes an error on the launch, raised where the host waits. Tests can also count,
// per byte of a registered allocation, the reads and writes of checked launches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sycl::ext::zentro::checked {

// enabled() starts as SARVENKIT_CHECKED=1 in the environment says; a launch runs under
// checks when they are enabled at its submission.
bool enabled();
void set_enabled(bool on);

class scoped_enable {
 public:
  explicit scoped_enable(bool on = true) : previous_(enabled()) { set_enabled(on); }
  ~scoped_enable() { set_enabled(previous_); }
  scoped_enable(const scoped_enable&) = delete;
  scoped_enable& operator=(const scoped_enable&) = delete;

 private:
  bool previous_;
};

// The registry of live device allocations. Under checks, a global transfer must lie
// inside one of them, on the launch's device.
void register_allocation(const void* base, std::size_t bytes, unsigned device);
void unregister_allocation(const void* base);
bool is_registered(const void* base);

// access_counter counts, per byte of [base, base + bytes), how often checked launches
// read and wrote it while the counter lives.
class access_counter {
 public:
  access_counter(const void* base, std::size_t bytes);
  ~access_counter();
  access_counter(const access_counter&) = delete;
  access_counter& operator=(const access_counter&) = delete;

  std::vector<std::uint32_t> reads() const;
  std::vector<std::uint32_t> writes() const;
  void reset();

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace sycl::ext::zentro::checked
