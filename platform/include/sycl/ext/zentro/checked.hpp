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

// Whether a launch runs under checks is decided at its submission, by the submitting
// thread's setting: that of the innermost block the thread has open (scoped_enable, or
// sarvenkit.checked() in Python), else the process's default. The default starts as
// SARVENKIT_CHECKED=1 in the environment says, for every thread. A block covers the
// launches its own thread submits while it is open, whatever other threads do.
//
// enabled() is the calling thread's setting; set_enabled() changes the default, which
// applies to threads with no block open.
bool enabled();
void set_enabled(bool on);

// open_block() opens a block of the calling thread with setting `on` and returns its
// token; close_block() closes it. Blocks need not close in the order they opened (two
// Python generators, say): the innermost block still open decides. A token that is not
// open on the calling thread is ignored.
std::uint64_t open_block(bool on);
void close_block(std::uint64_t token);

// scoped_enable is a block for the lifetime of the object, on the thread that made it.
class scoped_enable {
 public:
  explicit scoped_enable(bool on = true) : token_(open_block(on)) {}
  ~scoped_enable() { close_block(token_); }
  scoped_enable(const scoped_enable&) = delete;
  scoped_enable& operator=(const scoped_enable&) = delete;

 private:
  std::uint64_t token_;
};

// The registry of live device allocations. Under checks, a global transfer must lie
// inside one of them, on the launch's device. A launch sees the registry as it was when
// the launch was submitted: an allocation registered later is not live for it.
//
// register_allocation() of a base that is live already makes a new allocation there for
// the launches submitted from then on, while the launches submitted before keep the
// earlier one until they have run: an allocator may hand a block out again to the
// stream that released it while that stream's queued work still uses the block.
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
