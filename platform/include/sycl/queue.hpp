#pragma once
// sycl::queue: an in-order queue of one device. Copies of a queue share one queue; the
// last copy to go waits for the queue's work before it lets go.

#include <cstdint>
#include <functional>
#include <memory>

#include "code_location.hpp"
#include "device.hpp"
#include "event.hpp"
#include "handler.hpp"

namespace sycl {

namespace detail {
class queue_impl;
}

class queue {
 public:
  queue();
  explicit queue(const device& dev);

  // submit() runs the command group on the calling thread, then enqueues its one action
  // and returns its event. An exception from the command group, or a launch the device
  // cannot run, leaves submit() and nothing is enqueued.
  event submit(const std::function<void(handler&)>& cgf,
               const detail::code_location& loc = detail::code_location::current());

  // wait() returns once every command submitted so far has completed.
  void wait();
  // wait_and_throw() waits, then raises the first error met by a command of this queue
  // since the last wait_and_throw(), and forgets the others.
  void wait_and_throw();

  device get_device() const;

  // Position in the queue: commands submitted so far, and commands completed so far.
  // A command is complete once every command submitted before it is complete.
  std::uint64_t ext_zentro_submitted() const;
  std::uint64_t ext_zentro_completed() const;
  // A number that names this queue for as long as the process runs.
  std::uint64_t ext_zentro_id() const;

  bool operator==(const queue& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<detail::queue_impl> impl_;
};

}  // namespace sycl
