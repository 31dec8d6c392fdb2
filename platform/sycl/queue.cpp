#include <sycl/queue.hpp>

#include <new>
#include <utility>

#include <sycl/ext/zentro/process.hpp>

#include "runtime.hpp"

namespace sycl {

namespace detail {

namespace {
std::atomic<std::uint64_t> next_queue_id{1};

std::string braces(const range<2>& r) { return "{" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + "}"; }

// validate_launch() refuses, before anything is enqueued, a non-empty launch that the
// device cannot run: a local range with a zero component or one that does not divide
// the global range, a work-group above the device's size, or more shared local memory
// than a work-group has.
void validate_launch(const command_record& rec) {
  if (rec.kind != command_kind::kernel) return;
  const range<2> global = rec.range.get_global_range();
  const range<2> local = rec.range.get_local_range();
  if (global.size() == 0) return;  // an empty launch runs no work-group
  const std::string kernel = "Kernel " + rec.kernel_name + ": ";
  if (local[0] == 0 || local[1] == 0)
    throw sycl::exception(errc::nd_range, kernel + "the local range " + braces(local) +
                                              " has a zero component while the global range " + braces(global) +
                                              " is not empty");
  if (global[0] % local[0] != 0 || global[1] % local[1] != 0)
    throw sycl::exception(errc::nd_range, kernel + "the local range " + braces(local) +
                                              " does not divide the global range " + braces(global));
  if (local.size() > device::max_work_group_size)
    throw sycl::exception(errc::nd_range, kernel + "a work-group of " + std::to_string(local.size()) +
                                              " work-items exceeds the device's limit of " +
                                              std::to_string(device::max_work_group_size));
  if (rec.slm_bytes > device::local_mem_size)
    throw sycl::exception(errc::memory_allocation, kernel + "a work-group declares " + std::to_string(rec.slm_bytes) +
                                                       " bytes of shared local memory; the device has " +
                                                       std::to_string(device::local_mem_size));
}
std::atomic<fault_hook> installed_fault_hook{nullptr};

// A copy task of at most this many bytes runs on a thread that submits or waits for it
// rather than on a worker: handing it over costs a worker's wake-up and a hand-off
// between cores, tens of microseconds, more than such a copy takes.
constexpr std::size_t kCopyTaskBytesHere = std::size_t{256} << 10;

// runs_here() tells whether the thread that starts `cmd`, an action with nothing left
// to wait for, runs it itself rather than handing it to the workers: a copy, a fill or a
// copy task, which run nothing of the user's and need no lock. A worker runs one of any
// size, since it would take it from the pool next anyway, after waking another worker
// for it. Any other thread (one that submits to an idle queue, or one that waits and
// completed what came before) runs only a small one, since a large one would hold up a
// thread that may have more to submit. Other host tasks go to the workers: they may
// need what the thread holds (the interpreter lock, say), or wait for work queued on
// the pool before them.
bool runs_here(const command& cmd) {
  if (cmd.units != 1) return false;
  const command_kind kind = cmd.rec.kind;
  const bool own_copy = kind == command_kind::memcpy || kind == command_kind::memset ||
                        (kind == command_kind::host_task && cmd.rec.copy_task);
  return own_copy && (scheduler::on_worker() || cmd.rec.bytes <= kCopyTaskBytesHere);
}
}  // namespace

fault_hook set_fault_hook(fault_hook hook) { return installed_fault_hook.exchange(hook); }

void inject_fault(fault_point where, const command& cmd) {
  if (fault_hook hook = installed_fault_hook.load(std::memory_order_acquire)) hook(where, cmd.event->info());
}

// queue_handle joins the queue's work when the last copy of a sycl::queue goes.
class queue_handle {
 public:
  explicit queue_handle(std::shared_ptr<queue_impl> impl) : impl(std::move(impl)) {}
  // A forked child has no workers to wait for: its copies of the parent's queues just go.
  ~queue_handle() {
    if (!sycl::ext::zentro::in_forked_child()) impl->wait();
  }
  std::shared_ptr<queue_impl> impl;
};

queue_impl::queue_impl(device d) : dev(d), id(next_queue_id.fetch_add(1)) {}

event queue_impl::submit(command_record rec) {
  refuse_in_forked_child();
  command_info info;
  info.kind = rec.kind;
  info.kernel_name = std::move(rec.kernel_name);  // the event keeps the one copy
  info.range = rec.range;
  info.params.assign(rec.params, rec.params + rec.param_count);
  info.vecra = rec.vecra;
  info.slm_bytes = rec.slm_bytes;
  info.file = rec.location.fileName() ? rec.location.fileName() : "";
  info.function = rec.location.functionName() ? rec.location.functionName() : "";
  info.line = rec.location.lineNumber();
  info.column = rec.location.columnNumber();
  info.device = dev.ext_zentro_index();
  info.queue_id = id;

  auto cmd = std::make_shared<command>();
  cmd->event = std::make_shared<event_impl>(std::move(info), completed, weak_from_this());
  cmd->queue = shared_from_this();
  cmd->device = dev.ext_zentro_index();
  cmd->checked = sycl::ext::zentro::checked::enabled();
  switch (rec.kind) {
    case command_kind::kernel: {
      const range<2> groups = rec.range.get_group_range();
      cmd->groups_dim0 = groups[0];
      cmd->units = rec.range.get_global_range().size() == 0 ? 0 : groups.size();
      break;
    }
    case command_kind::memcpy:
    case command_kind::memset:
    case command_kind::host_task:
      cmd->units = 1;
      break;
    case command_kind::none:
      cmd->units = 0;
      break;
  }
  scheduler::get().split(*cmd);
  cmd->rec = std::move(rec);
  if (cmd->checked && cmd->rec.kind == command_kind::kernel) cmd->registry_seen = begin_checked_launch();
  event ev(cmd->event);

  bool queued = false;
  bool launch_queued = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    cmd->event->seq = submitted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (running_) {
      pending_.push_back(std::move(cmd));
      queued = true;
      // Counted under m_, so that retire() cannot take it out of the count before it is in.
      command& last = *pending_.back();
      if (last.rec.kind == command_kind::kernel && last.units != 0) {
        scheduler::get().count_queued_launch();
        last.counted_queued = launch_queued = true;
      }
    } else {
      running_ = true;  // pending_ is empty: this command goes next
    }
  }
  if (launch_queued) scheduler::get().call_spinners();
  if (!queued) run_from(std::move(cmd));
  return ev;
}

void queue_impl::run_from(std::shared_ptr<command> cmd) noexcept {
  while (cmd) {
    std::exception_ptr error;
    try {
      switch (start(cmd)) {
        case start_outcome::handed_over:
          return;
        case start_outcome::nothing_to_run:
          break;
        case start_outcome::run_here: {
          // A copy that the host runs on an idle queue often comes just before its
          // launches (a decode step's input and its norm's conversions): sleeping workers
          // are called to spin, so that the launch finds them awake.
          if (!scheduler::on_worker()) scheduler::get().call_spinners();
          scheduler::run_action(*cmd);
          std::lock_guard<std::mutex> lock(cmd->error_m);
          error = std::move(cmd->error);
          break;
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
    cmd->event->mark_running();
    cmd->take_action();  // dropped here, under no lock
    cmd = retire(cmd, std::move(error));
  }
}

queue_impl::start_outcome queue_impl::start(const std::shared_ptr<command>& cmd) {
  for (const event& dep : cmd->rec.deps) {
    const auto& impl = dep.ext_zentro_impl();
    if (impl && !impl->complete()) {
      auto self = shared_from_this();
      impl->on_complete([self, cmd] { self->run_from(cmd); });
      return start_outcome::handed_over;
    }
  }
  inject_fault(fault_point::command_start, *cmd);
  if (cmd->units == 0) return start_outcome::nothing_to_run;
  if (runs_here(*cmd)) return start_outcome::run_here;
  if (cmd->rec.kind == command_kind::kernel) {
    std::shared_ptr<command> previous;  // none: retire() took it; dropped outside m_ anyway
    std::lock_guard<std::mutex> lock(m_);
    previous = std::exchange(launch_, cmd);
    has_launch_.store(true, std::memory_order_release);
    ++launches_started_;
    idle_cv_.notify_all();  // a sleeping waiter can help with it
  }
  scheduler::get().activate(cmd);
  return start_outcome::handed_over;
}

bool queue_impl::help() {
  if (!has_launch_.load(std::memory_order_acquire)) return false;
  std::shared_ptr<command> cmd;
  {
    std::lock_guard<std::mutex> lock(m_);
    cmd = launch_;
  }
  return cmd && scheduler::help(cmd);
}

std::shared_ptr<command> queue_impl::retire(const std::shared_ptr<command>& cmd, std::exception_ptr error) noexcept {
  const bool failed = error != nullptr;
  if (cmd->checked && cmd->rec.kind == command_kind::kernel) end_checked_launch(cmd->registry_seen);
  cmd->event->finish(std::move(error));
  std::shared_ptr<command> next;
  std::shared_ptr<command> launch;  // dropped after m_ is released
  {
    std::lock_guard<std::mutex> lock(m_);
    if (launch_ == cmd) {
      launch = std::move(launch_);
      has_launch_.store(false, std::memory_order_relaxed);
    }
    if (failed) {
      try {
        failed_events_.push_back(cmd->event);
      } catch (const std::bad_alloc&) {
        // The queue forgets the error; the event keeps it for its own wait_and_throw().
      }
    }
    completed->fetch_add(1, std::memory_order_release);  // the event is complete from here
    idle_cv_.notify_all();
    if (pending_.empty()) {
      running_ = false;
    } else {
      next = std::move(pending_.front());
      pending_.pop_front();
      if (std::exchange(next->counted_queued, false)) scheduler::get().launch_dequeued();
    }
  }
  cmd->event->publish();
  return next;
}

void queue_impl::command_finished(const std::shared_ptr<command>& cmd) noexcept {
  std::exception_ptr error;
  {
    // The event keeps the error from here; the command, dropped on whatever thread
    // holds it last, keeps none.
    std::lock_guard<std::mutex> lock(cmd->error_m);
    error = std::move(cmd->error);
  }
  run_from(retire(cmd, std::move(error)));
}

void queue_impl::wait() {
  refuse_in_forked_child();
  const std::uint64_t target = submitted.load(std::memory_order_acquire);
  auto done = [&] { return completed->load(std::memory_order_acquire) >= target; };
  if (done()) return;  // an idle queue, the common case of the fallback's waits
  // Asleep until the queue's next kernel launch starts (after a host task it could not
  // help with, say), then polling and helping again. The count of launches is taken
  // before it polls, so that a launch that starts while it polls does not find it asleep.
  for (;;) {
    std::uint64_t seen_launches;
    {
      std::lock_guard<std::mutex> lock(m_);
      seen_launches = launches_started_;
    }
    if (poll_before_sleeping(done, [&] { return help(); })) return;
    std::unique_lock<std::mutex> lock(m_);
    idle_cv_.wait(lock, [&] { return done() || launches_started_ != seen_launches; });
    if (done()) return;
  }
}

std::exception_ptr queue_impl::take_first_error() {
  std::vector<std::shared_ptr<event_impl>> failed;
  {
    std::lock_guard<std::mutex> lock(m_);
    failed.swap(failed_events_);
  }
  std::exception_ptr first;
  for (auto& e : failed) {
    std::exception_ptr err = e->take_error();
    if (!first) first = err;
  }
  return first;
}

}  // namespace detail

queue::queue() : queue(device()) {}

queue::queue(const device& dev) {
  auto impl = std::make_shared<detail::queue_impl>(dev);
  auto handle = std::make_shared<detail::queue_handle>(impl);
  impl_ = std::shared_ptr<detail::queue_impl>(handle, impl.get());
}

event queue::submit(const std::function<void(handler&)>& cgf, const detail::code_location& loc) {
  handler h(impl_->dev, loc);
  cgf(h);
  detail::command_record& rec = detail::handler_access::record_mut(h);
  detail::validate_launch(rec);
  rec.location = loc;
  return impl_->submit(std::move(rec));
}

void queue::wait() { impl_->wait(); }

void queue::wait_and_throw() {
  impl_->wait();
  if (std::exception_ptr e = impl_->take_first_error()) std::rethrow_exception(e);
}

device queue::get_device() const { return impl_->dev; }
std::uint64_t queue::ext_zentro_submitted() const { return impl_->submitted.load(std::memory_order_acquire); }
std::uint64_t queue::ext_zentro_completed() const { return impl_->completed->load(std::memory_order_acquire); }
std::uint64_t queue::ext_zentro_id() const { return impl_->id; }

}  // namespace sycl
