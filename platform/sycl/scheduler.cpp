#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cfenv>
#include <memory>

#include <pthread.h>

#include <sycl/ext/zentro/process.hpp>

#include "group_runner.hpp"
#include "runtime.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sycl::detail {

namespace {

unsigned configured_workers() {
  if (const char* env = std::getenv("SARVENKIT_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// A worker that runs out of work spins this long before it sleeps, so that the next
// launch of a busy queue starts without a wake-up.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
// While a kernel launch waits in a queue, a worker that runs out of work spins up to this
// long: the copies and host tasks before it (a decode step's norms and rotary embedding
// between two matrix products, say) may keep the queue a few hundred microseconds from
// it, and a launch that starts on sleeping workers waits tens of microseconds for each
// wake-up, one after another. Bounded, since a host task may hold the queue for much
// longer.
constexpr auto kSpinWhileLaunchQueued = std::chrono::milliseconds(1);
// A yield that keeps a spinning worker off its core this long means that another thread
// wanted the core: the machine has more runnable threads than cores. There a worker that
// spins on only burns the share of a core that the system's scheduler grants it, next to
// the worker that finishes a launch or the thread that submits the next one, and the
// launch then finds it behind the other processes, where a worker woken from sleep would
// come first. For kCrowdedForNs after such a yield, workers spin no longer than
// kSpinBeforeSleep, launch queued or not, and nobody calls sleeping workers to spin (with
// 8 busy processes on 8 cores, a decode step took about 28 ms with them against 24).
constexpr auto kCrowdedYield = std::chrono::microseconds(50);
constexpr std::uint64_t kCrowdedForNs = 50'000'000;
// A spinning worker lets its core go this often. On a machine with more runnable threads
// than cores, the thread that submits the next launch may be waiting for exactly that
// core; the workers, which slept last, come first, and a worker that kept the core for
// its whole spin would hold the submitter off until it went to sleep itself, so that
// every launch started with wake-ups (three to five times the launch's own time at kv
// 128 on a busy machine).
constexpr auto kYieldWhileSpinning = std::chrono::microseconds(5);

// lock_spinning() locks `m`, trying a moment before it blocks. The scheduler's lock is
// held for a few hundred nanoseconds at a time, but the workers that an activation finds
// spinning all take it at once, and one that blocks on it is woken only after a wake-up
// of tens of microseconds once it is free: they would join the launch one wake-up after
// another.
std::unique_lock<std::mutex> lock_spinning(std::mutex& m) {
  constexpr int kTries = 256;
  for (int i = 0; i < kTries; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<std::mutex>(m);
}

// Set in a child forked after the pool started: the child has the parent's memory but
// only the thread that forked, none of the workers.
std::atomic<bool> forked_child{false};
void note_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

thread_local bool tls_worker = false;

}  // namespace

void refuse_in_forked_child() {
  if (forked_child.load(std::memory_order_relaxed))
    throw sycl::exception(errc::runtime, sycl::ext::zentro::forked_child_message());
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

scheduler& scheduler::get() {
  // Never destroyed: queues that outlive main() still need their workers to finish.
  static scheduler* instance = new scheduler();
  return *instance;
}

scheduler::scheduler() {
  pthread_atfork(nullptr, nullptr, &note_forked_child);
  const unsigned n = configured_workers();
  max_spinners_ = std::max(1u, n - 1);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] { worker_loop(i); });
    threads_.back().detach();
  }
}

void scheduler::activate(std::shared_ptr<command> cmd) {
  const std::size_t units = cmd->units;
  std::size_t sleeping = 0;
  {
    const std::unique_lock<std::mutex> lock = lock_spinning(m_);
    active_.push_back(std::move(cmd));
    generation_.fetch_add(1, std::memory_order_release);
    sleeping = sleepers_.load(std::memory_order_relaxed);
  }
  // Sleeping workers are called, as many as the command has units for. A spinning worker
  // is no reason to call fewer: it may take an earlier command, and then a command of
  // one unit would wait, with workers asleep, until some busy worker came free.
  if (sleeping == 0) return;
  if (units == 1) {
    cv_.notify_one();
  } else if (units >= sleeping) {
    cv_.notify_all();
  } else {
    for (std::size_t i = 0; i < units; ++i) cv_.notify_one();
  }
}

std::shared_ptr<command> scheduler::front_with_work(std::vector<std::shared_ptr<command>>& drained) {
  while (!active_.empty()) {
    std::shared_ptr<command>& front = active_.front();
    if (front->ranges.has_units()) return front;
    drained.push_back(std::move(front));
    active_.pop_front();
  }
  return nullptr;
}

void scheduler::call_spinners() {
  // A worker that goes to sleep just after this look is woken by the launch itself.
  if (sleepers_.load(std::memory_order_relaxed) == 0 || crowded()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    ++spin_calls_;
  }
  cv_.notify_all();
}

bool scheduler::spin_for_work(std::uint64_t seen) {
  unsigned spinning = spinners_.load(std::memory_order_relaxed);
  do {
    if (spinning >= max_spinners_) return false;
  } while (!spinners_.compare_exchange_weak(spinning, spinning + 1, std::memory_order_acq_rel));
  bool found = false;
  auto now = std::chrono::steady_clock::now();
  const auto spin_until = now + kSpinBeforeSleep;
  const auto queued_spin_until = now + kSpinWhileLaunchQueued;
  auto yield_at = now + kYieldWhileSpinning;
  while (!found) {
    for (int i = 0; i < 16 && !found; ++i) {
      found = generation_.load(std::memory_order_acquire) != seen;
      cpu_relax();
    }
    now = std::chrono::steady_clock::now();
    if (now >= spin_until &&
        (now >= queued_spin_until || launches_queued_.load(std::memory_order_relaxed) == 0 || crowded()))
      break;
    if (!found && now >= yield_at) {
      std::this_thread::yield();
      const auto back = std::chrono::steady_clock::now();
      if (back - now >= kCrowdedYield) note_crowded(kCrowdedForNs);
      yield_at = back + kYieldWhileSpinning;
    }
  }
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  return found;
}

std::shared_ptr<command> scheduler::take() {
  // Declared before every lock below, so that the commands drained under it are dropped
  // after it is released.
  std::vector<std::shared_ptr<command>> drained;
  for (;;) {
    std::uint64_t seen;
    {
      const std::unique_lock<std::mutex> lock = lock_spinning(m_);
      if (auto cmd = front_with_work(drained)) return cmd;
      seen = generation_.load(std::memory_order_relaxed);
    }
    drained.clear();
    if (spin_for_work(seen)) continue;
    std::unique_lock<std::mutex> lock(m_);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t calls = spin_calls_;
    std::shared_ptr<command> cmd;
    cv_.wait(lock, [&] { return (cmd = front_with_work(drained)) != nullptr || spin_calls_ != calls; });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (cmd) {
      lock.unlock();
      return cmd;
    }
    // Called to spin (call_spinners()).
  }
}

void scheduler::worker_loop(unsigned) {
  // Kernels run in the default floating-point environment (round to nearest, no
  // flush to zero, exceptions masked), whatever the thread that started the pool had.
  std::fesetenv(FE_DFL_ENV);
  tls_worker = true;
  group_runner runner;
  for (;;) {
    run_units(take(), runner, /*waiter=*/false);
  }
}

namespace {
// workers_fp_environment gives the thread the workers' floating-point environment for its
// lifetime and its own back after, however the scope is left.
class workers_fp_environment {
 public:
  workers_fp_environment() {
    std::fegetenv(&own_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~workers_fp_environment() { std::fesetenv(&own_); }
  workers_fp_environment(const workers_fp_environment&) = delete;
  workers_fp_environment& operator=(const workers_fp_environment&) = delete;

 private:
  std::fenv_t own_;
};
}  // namespace

void scheduler::split(command& cmd) const {
  // A spare slot or two for waiting threads that help.
  constexpr unsigned kHelperSlots = 2;
  cmd.ranges.reset(cmd.units, worker_count(), kHelperSlots);
}

bool scheduler::run_units(const std::shared_ptr<command>& cmd, group_runner& runner, bool waiter) {
  if (!waiter && !cmd->worker_came.load(std::memory_order_relaxed))
    cmd->worker_came.store(true, std::memory_order_relaxed);
  const unsigned slot = cmd->ranges.join();
  std::size_t unit;
  bool ran = false;
  // A waiting thread stands in for the pool only until a worker comes. A work-group, once
  // started, stays on its thread, and on a machine with more runnable threads than cores
  // the waiter (which polls, yields, and runs the caller's code in between) is the thread
  // most often descheduled in the middle of one: the launch then ends when the waiter
  // gets a core back, a time slice later (milliseconds), while workers that ran dry sit
  // idle. What the waiter leaves, workers take, its range included.
  while (!(waiter && cmd->worker_came.load(std::memory_order_relaxed)) && cmd->ranges.next(slot, unit)) {
    ran = true;
    // From here the unit counts as done however its work ends, so that the launch
    // completes and nobody waits for it in vain; what fails is the launch's error,
    // raised where the host waits for it.
    const unit_done done{cmd};
    try {
      if (!cmd->failed.load(std::memory_order_relaxed)) run_unit(*cmd, unit, runner);
      if (waiter) inject_fault(fault_point::after_waiters_unit, *cmd);
    } catch (...) {
      cmd->fail(std::current_exception());
    }
  }
  return ran;
}

bool scheduler::help(const std::shared_ptr<command>& cmd) {
  if (!cmd->ranges.has_units() || cmd->worker_came.load(std::memory_order_relaxed)) return false;
  thread_local std::unique_ptr<group_runner> runner;
  if (!runner) runner = std::make_unique<group_runner>();
  const workers_fp_environment fp;
  return run_units(cmd, *runner, /*waiter=*/true);
}

bool scheduler::on_worker() noexcept { return tls_worker; }

void scheduler::run_unit(command& cmd, std::size_t unit, group_runner& runner) {
  if (cmd.rec.kind != command_kind::kernel) {
    run_action(cmd);
    return;
  }
  if (cmd.event->start_ns.load(std::memory_order_relaxed) == 0) cmd.event->mark_running();
  try {
    runner.run_group(cmd, unit);
  } catch (...) {
    cmd.fail(std::current_exception());
  }
}

void scheduler::run_action(command& cmd) noexcept {
  if (cmd.event->start_ns.load(std::memory_order_relaxed) == 0) cmd.event->mark_running();
  try {
    switch (cmd.rec.kind) {
      case command_kind::memcpy:
        if (cmd.rec.bytes != 0) std::memmove(cmd.rec.dst, cmd.rec.src, cmd.rec.bytes);
        break;
      case command_kind::memset:
        if (cmd.rec.bytes != 0) std::memset(cmd.rec.dst, cmd.rec.fill, cmd.rec.bytes);
        break;
      case command_kind::host_task:
        cmd.rec.host_fn();
        break;
      case command_kind::kernel:
      case command_kind::none:
        break;
    }
  } catch (...) {
    cmd.fail(std::current_exception());
  }
}

void scheduler::finish_unit(const std::shared_ptr<command>& cmd) noexcept {
  if (cmd->units_done.fetch_add(1, std::memory_order_acq_rel) + 1 != cmd->units) return;
  // No unit runs any more: what the action owned goes now, on this thread and under no
  // lock, before the command completes (whoever waits for it still holds what it gave).
  cmd->take_action();
  cmd->queue->command_finished(cmd);
}

void command::fail(std::exception_ptr e) {
  std::lock_guard<std::mutex> lock(error_m);
  if (!error) error = std::move(e);
  failed.store(true, std::memory_order_relaxed);
}

}  // namespace sycl::detail

namespace sycl::ext::zentro {

bool in_forked_child() { return detail::forked_child.load(std::memory_order_relaxed); }

const char* forked_child_message() {
  return "The XPU runtime cannot be used in a forked child process: the parent had started its worker threads, "
         "which do not survive fork(). To use XPU devices with multiprocessing, use the 'spawn' start method.";
}

}  // namespace sycl::ext::zentro
