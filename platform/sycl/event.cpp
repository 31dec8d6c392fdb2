#include <sycl/event.hpp>

#include <utility>

#include "runtime.hpp"

namespace sycl {

namespace detail {

event_impl::event_impl(command_info info, std::shared_ptr<const completion_counter> queue_completed,
                       std::weak_ptr<queue_impl> queue)
    : submit_ns(now_ns()), info_(std::move(info)), queue_completed_(std::move(queue_completed)), queue_(std::move(queue)) {}

void event_impl::wait() {
  refuse_in_forked_child();
  // The queue's launches up to this event's command come first: helping with them
  // brings it closer.
  const std::shared_ptr<queue_impl> queue = queue_.lock();
  if (poll_before_sleeping([&] { return complete(); }, [&] { return queue && queue->help(); })) return;
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return complete(); });
}

std::exception_ptr event_impl::take_error() {
  std::lock_guard<std::mutex> lock(m_);
  if (error_taken_) return nullptr;
  error_taken_ = true;
  // The runtime keeps no reference: the exception goes with the thread that took it,
  // which has read it, never on a worker that drops the command later.
  return std::exchange(error_, nullptr);
}

void event_impl::mark_running() {
  std::uint64_t expected = 0;
  if (start_ns.compare_exchange_strong(expected, now_ns())) {
    int submitted = static_cast<int>(info::event_command_status::submitted);
    status_.compare_exchange_strong(submitted, static_cast<int>(info::event_command_status::running));
  }
}

void event_impl::finish(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(m_);
  error_ = std::move(error);
  if (start_ns.load() == 0) start_ns.store(now_ns());
  end_ns.store(now_ns());
}

void event_impl::publish() {
  std::vector<std::function<void()>> callbacks;
  {
    // Taken after the queue counted the event, so no waiter misses the wake-up.
    std::lock_guard<std::mutex> lock(m_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
}

void event_impl::on_complete(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!complete()) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

command_info describe(const event& e) {
  const auto& impl = e.ext_zentro_impl();
  return impl ? impl->info() : command_info{};
}

}  // namespace detail

void event::wait() {
  if (impl_) impl_->wait();
}

void event::wait_and_throw() {
  if (!impl_) return;
  impl_->wait();
  if (std::exception_ptr e = impl_->take_error()) std::rethrow_exception(e);
}

template <>
info::event_command_status event::get_info<info::event::command_execution_status>() const {
  return impl_ ? impl_->status() : info::event_command_status::complete;
}

template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_submit>() const {
  return impl_ ? impl_->submit_ns : 0;
}

template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_start>() const {
  return impl_ ? impl_->start_ns.load() : 0;
}

template <>
std::uint64_t event::get_profiling_info<info::event_profiling::command_end>() const {
  return impl_ ? impl_->end_ns.load() : 0;
}

}  // namespace sycl
