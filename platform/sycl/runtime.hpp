#pragma once
// Runtime internals shared by the executor's sources: events, commands, queues and the
// worker pool. Nothing outside platform/sycl includes this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sycl/detail/fault_injection.hpp>
#include <sycl/detail/work_item.hpp>
#include <sycl/ext/zentro/checked.hpp>
#include <sycl/sycl.hpp>

#include "unit_ranges.hpp"

namespace sycl::detail {

std::uint64_t now_ns();

// refuse_in_forked_child() raises errc::runtime in a child forked after the workers
// started: whatever it submitted or waited for would never run.
void refuse_in_forked_child();

// poll_before_sleeping() polls `done` before a waiter blocks: briefly with pause
// instructions (short commands finish within microseconds), then, since a kernel launch
// takes up to a few milliseconds and waking a sleeping thread costs tens of
// microseconds, for up to two milliseconds more, yielding the core to the workers at
// every look. At every look it first lets `help` work (run work-groups the waiter is
// waiting for); after work done the polling starts afresh. It returns whether `done`
// became true.
template <typename Done, typename Help>
bool poll_before_sleeping(Done done, Help help) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    if (help()) {
      i = 0;
      continue;
    }
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  constexpr std::uint64_t kYieldingPollNs = 2'000'000;
  std::uint64_t until = now_ns() + kYieldingPollNs;
  while (now_ns() < until) {
    if (done()) return true;
    if (help()) {
      until = now_ns() + kYieldingPollNs;
      continue;
    }
    std::this_thread::yield();
  }
  return done();
}

// inject_fault() calls the hook that set_fault_hook() installed, if any.
struct command;
void inject_fault(fault_point where, const command& cmd);

// The count of completed commands of one queue, shared with the queue's events.
using completion_counter = std::atomic<std::uint64_t>;

// event_impl is the state of one command. It is complete exactly when its queue has
// counted it complete (the counter has reached its position `seq`), so that an event's
// status and its queue's count never disagree.
class queue_impl;

class event_impl {
 public:
  event_impl(command_info info, std::shared_ptr<const completion_counter> queue_completed,
             std::weak_ptr<queue_impl> queue);

  const command_info& info() const { return info_; }
  info::event_command_status status() const {
    if (queue_completed_->load(std::memory_order_acquire) >= seq) return info::event_command_status::complete;
    return static_cast<info::event_command_status>(status_.load(std::memory_order_acquire));
  }
  bool complete() const { return status() == info::event_command_status::complete; }

  void wait();
  // take_error() hands out the error once; later calls see none.
  std::exception_ptr take_error();

  void mark_running();
  // finish() records the outcome and the end time; the event completes when its queue
  // then counts it. publish() afterwards wakes the waiters and runs the callbacks.
  void finish(std::exception_ptr error);
  void publish();
  // on_complete() runs `fn` once the event completes; at once if it has.
  void on_complete(std::function<void()> fn);

  std::uint64_t submit_ns = 0;
  std::atomic<std::uint64_t> start_ns{0};
  std::atomic<std::uint64_t> end_ns{0};
  std::uint64_t seq = ~std::uint64_t(0);  // position in the queue, set at submission

 private:
  command_info info_;
  std::shared_ptr<const completion_counter> queue_completed_;
  std::weak_ptr<queue_impl> queue_;  // whose launches a waiter helps with
  std::atomic<int> status_{static_cast<int>(info::event_command_status::submitted)};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> callbacks_;
  std::exception_ptr error_;
  bool error_taken_ = false;
};

struct command;

// launch_state is what checked execution knows of the launch a work-item belongs to.
struct launch_state {
  command* cmd;
};

// checked_violation() makes `what` the error of the work-item's launch, naming kernel,
// work-group and work-item, and throws it; the violating access is never performed.
// The launch fails even if kernel code catches the exception.
[[noreturn]] void checked_violation(work_item_state* w, const std::string& what);

// begin_checked_launch() is the version of the registry of live allocations that a
// checked launch submitted now sees; end_checked_launch() says that the launch has run,
// so that the allocations only it could still see are forgotten.
std::uint64_t begin_checked_launch();
void end_checked_launch(std::uint64_t seen);

// command is one enqueued action and its progress. A kernel launch has one unit per
// work-group, a copy or host task one unit, a command without action none. The threads
// that run it take its units from `ranges`.
struct command {
  command_record rec;
  std::shared_ptr<event_impl> event;
  std::shared_ptr<queue_impl> queue;
  unsigned device = 0;
  bool checked = false;
  std::uint64_t registry_seen = 0;  // a checked launch: see begin_checked_launch()
  std::size_t units = 0;
  std::size_t groups_dim0 = 0;
  unit_ranges ranges;
  std::atomic<std::size_t> units_done{0};
  // Set once a worker of the pool has come to run units: from then on a waiting thread
  // starts none (see scheduler::help()).
  std::atomic<bool> worker_came{false};
  std::atomic<bool> failed{false};
  // A kernel launch waiting in its queue's pending list, counted by the scheduler (see
  // scheduler::count_queued_launch()); guarded by the queue's lock.
  bool counted_queued = false;
  std::mutex error_m;
  std::exception_ptr error;
  launch_state checks{this};

  // fail() keeps the first error of the command and stops its remaining units.
  void fail(std::exception_ptr e);

  // take_action() hands out what the command owns for its action (the kernel's copy,
  // the host function and what it captured, the events it waited for) once no unit
  // runs any more. The caller drops it outside every runtime lock, before the command
  // completes: a captured tensor may belong to Python, and destroying it takes the
  // interpreter lock, which a thread may hold while it waits for one of ours.
  struct owned_action {
    std::shared_ptr<const host_kernel_base> kernel;
    std::function<void()> host_fn;
    std::vector<sycl::event> deps;
  };
  owned_action take_action() { return {std::move(rec.kernel), std::move(rec.host_fn), std::move(rec.deps)}; }
};

class queue_impl : public std::enable_shared_from_this<queue_impl> {
 public:
  explicit queue_impl(device dev);

  event submit(command_record rec);
  void wait();
  std::exception_ptr take_first_error();
  // command_finished() completes `cmd` once its last unit is done, and starts what comes
  // next on the queue.
  void command_finished(const std::shared_ptr<command>& cmd) noexcept;
  // help() runs, on the calling thread, work-groups of the queue's kernel launch that no
  // worker has taken yet; true when it ran any. Waiting threads call it instead of only
  // polling. It runs kernel work-groups alone, never a host task: a host task may need
  // what the waiter holds (the interpreter lock, say).
  bool help();

  device dev;
  const std::uint64_t id;
  std::atomic<std::uint64_t> submitted{0};
  const std::shared_ptr<completion_counter> completed = std::make_shared<completion_counter>(0);

 private:
  // run_from() starts `cmd` and, while they need no worker, the commands after it. A
  // command that cannot be started completes with that error, and the queue goes on.
  void run_from(std::shared_ptr<command> cmd) noexcept;
  // start() dispatches `cmd`: it defers it until its dependencies complete, or hands it
  // to the workers, or finds nothing to run, or leaves it to the calling thread to run
  // (runs_here()).
  enum class start_outcome { handed_over, nothing_to_run, run_here };
  start_outcome start(const std::shared_ptr<command>& cmd);
  // retire() completes `cmd` with its outcome and returns the command that goes next.
  std::shared_ptr<command> retire(const std::shared_ptr<command>& cmd, std::exception_ptr error) noexcept;

  std::mutex m_;
  std::condition_variable idle_cv_;
  std::deque<std::shared_ptr<command>> pending_;
  bool running_ = false;
  // The queue's kernel launch in the scheduler, if any (a queue has one command there
  // at a time), for waiters to help with; has_launch_ lets them look without m_.
  std::shared_ptr<command> launch_;
  std::atomic<bool> has_launch_{false};
  std::uint64_t launches_started_ = 0;  // kernel launches started; guarded by m_
  std::vector<std::shared_ptr<event_impl>> failed_events_;
};

class group_runner;

// scheduler is the process's one pool of worker threads. Active commands are served in
// the order they became active; the workers of a launch share its work-groups.
class scheduler {
 public:
  static scheduler& get();
  void activate(std::shared_ptr<command> cmd);
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }
  // help() runs the units of kernel launch `cmd` that are left on the calling thread, with
  // a group runner of the thread's own and the workers' floating-point environment,
  // until a worker of the pool comes to the launch; true when it ran any. However a
  // unit's work ends, the unit counts as done (an error becomes the launch's) and the
  // thread gets its own environment back.
  static bool help(const std::shared_ptr<command>& cmd);
  // split() divides the units of `cmd`, which no other thread sees yet, among the workers.
  void split(command& cmd) const;
  // on_worker() tells whether the calling thread is one of the pool's workers.
  static bool on_worker() noexcept;
  // count_queued_launch() and launch_dequeued() count the kernel launches that wait in
  // a queue behind earlier work (a queue calls them under its lock). While any does, a
  // worker that runs out of work spins longer before it sleeps, so that the launch,
  // however long the copies and host tasks before it take, finds its workers awake
  // rather than paying for waking them one after another. call_spinners(), after a launch
  // was queued or as the host runs a copy on an idle queue (see queue_impl::run_from()),
  // wakes sleeping workers to spin for what comes next. launches_queued(),
  // sleeping_workers() and spin_calls() are for tests.
  void count_queued_launch() noexcept { launches_queued_.fetch_add(1, std::memory_order_relaxed); }
  void launch_dequeued() noexcept { launches_queued_.fetch_sub(1, std::memory_order_relaxed); }
  void call_spinners();
  // note_crowded() makes the machine count as crowded from now for `ns` nanoseconds (0:
  // no longer); crowded() tells whether it does. A spinning worker notes it when a yield
  // kept it off its core long (see kCrowdedYield in scheduler.cpp): workers then spin no
  // longer while a launch is queued, and call_spinners() calls nobody.
  void note_crowded(std::uint64_t ns) noexcept {
    crowded_until_ns_.store(ns == 0 ? 0 : now_ns() + ns, std::memory_order_relaxed);
  }
  bool crowded() const noexcept { return now_ns() < crowded_until_ns_.load(std::memory_order_relaxed); }
  unsigned launches_queued() const noexcept { return launches_queued_.load(std::memory_order_relaxed); }
  unsigned sleeping_workers() const noexcept { return sleepers_.load(std::memory_order_relaxed); }
  std::uint64_t spin_calls() {
    std::lock_guard<std::mutex> lock(m_);
    return spin_calls_;
  }
  // run_action() runs the one unit of `cmd`, a copy, fill or host task that no other
  // thread sees, on the calling thread; what it throws becomes the command's error.
  static void run_action(command& cmd) noexcept;

 private:
  scheduler();
  void worker_loop(unsigned index);
  std::shared_ptr<command> take();
  // run_units() runs units of `cmd` on the calling thread until none is left to take
  // or, for a waiting thread's help (`waiter`), until a worker has come; true when it
  // ran any. Each unit taken counts as done however its work ends; an error becomes the
  // launch's.
  static bool run_units(const std::shared_ptr<command>& cmd, group_runner& runner, bool waiter);
  static void run_unit(command& cmd, std::size_t unit, group_runner& runner);
  // finish_unit() counts a unit of `cmd` done; the last one completes the command.
  static void finish_unit(const std::shared_ptr<command>& cmd) noexcept;
  // unit_done counts a unit done when it goes, however the unit's work ended.
  struct unit_done {
    const std::shared_ptr<command>& cmd;
    ~unit_done() { finish_unit(cmd); }
  };

  // front_with_work() moves drained commands from the front of active_ to `drained`
  // and returns the first one with units left, or null. Called with m_ held; the caller
  // drops `drained` after releasing m_, since the last reference to a command may be
  // among them.
  std::shared_ptr<command> front_with_work(std::vector<std::shared_ptr<command>>& drained);
  // spin_for_work() spins, if fewer than max_spinners_ do, until an activation after
  // `seen` or a timeout (longer while a launch is queued); true when it saw one.
  bool spin_for_work(std::uint64_t seen);

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<command>> active_;
  // Bumped by every activation, so that spinning workers see new work without the lock.
  std::atomic<std::uint64_t> generation_{0};
  // Workers blocked on cv_: changed under m_, read without it by call_spinners().
  std::atomic<unsigned> sleepers_{0};
  std::uint64_t spin_calls_ = 0;  // call_spinners() calls; guarded by m_
  // Workers spinning for new work. All but one of the pool may spin, so that the thread
  // that submits keeps a core of its own; a launch of a few hundred microseconds then
  // finds its workers awake instead of paying for waking half of them.
  std::atomic<unsigned> spinners_{0};
  unsigned max_spinners_ = 1;
  std::atomic<unsigned> launches_queued_{0};
  std::atomic<std::uint64_t> crowded_until_ns_{0};  // see note_crowded()
  std::vector<std::thread> threads_;
};

}  // namespace sycl::detail
