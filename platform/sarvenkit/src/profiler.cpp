/*
 * Collects device command timings into profiling sessions. xpu::profiler_record passes each event
 * to every session in a process-wide registry, and an active ProfileSession queues it.
 * resolve_recorded later waits on the queued events and turns completed ones into KernelRecords.
 * stop unregisters the session before draining its queue. Sessions must be owned by shared_ptr,
 * since start registers them through shared_from_this.
 */
#include "profiler.hpp"

#include <algorithm>
#include <atomic>

#include <sarvenkit/xpu.hpp>

#include "streams.hpp"

namespace sarvenkit {

namespace {

struct ActiveSessions {
  std::mutex m;
  std::vector<std::shared_ptr<ProfileSession>> sessions;
  // Read without the lock, so that a record outside any session costs one load.
  std::atomic<std::size_t> count{0};
};

ActiveSessions& active_sessions() {
  // Allocated once and never deleted, so the registry stays valid during static destruction.
  static auto* a = new ActiveSessions();
  return *a;
}

// resolve() is the record of a completed command.
KernelRecord resolve(std::string label, const sycl::event& event) {
  KernelRecord r;
  r.label = std::move(label);
  r.command = sycl::detail::describe(event);
  r.stream = stream_of_queue(r.command.device, r.command.queue_id);
  r.start_ns = event.get_profiling_info<sycl::info::event_profiling::command_start>();
  r.end_ns = event.get_profiling_info<sycl::info::event_profiling::command_end>();
  // Profiling counters are nanoseconds: start 1000 and end 251000 give 250.0 microseconds.
  r.duration_us = static_cast<double>(r.end_ns - r.start_ns) / 1e3;
  return r;
}

}  // namespace

void ProfileSession::start() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // A second start returns here, so the session is never pushed into the registry twice.
    if (active_) return;
    active_ = true;
  }
  ActiveSessions& a = active_sessions();
  std::lock_guard<std::mutex> lock(a.m);
  a.sessions.push_back(shared_from_this());
  a.count.store(a.sessions.size(), std::memory_order_release);
}

void ProfileSession::stop() {
  {
    ActiveSessions& a = active_sessions();
    std::lock_guard<std::mutex> lock(a.m);
    // Removes all entries for this session; for a session never started the list is unchanged.
    a.sessions.erase(std::remove(a.sessions.begin(), a.sessions.end(), shared_from_this()), a.sessions.end());
    a.count.store(a.sessions.size(), std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    active_ = false;
  }
  resolve_recorded();
}

bool ProfileSession::active() const {
  std::lock_guard<std::mutex> lock(m_);
  return active_;
}

std::vector<KernelRecord> ProfileSession::records() {
  resolve_recorded();
  std::lock_guard<std::mutex> lock(m_);
  return resolved_;
}

void ProfileSession::add(std::string label, const sycl::event& event) {
  std::lock_guard<std::mutex> lock(m_);
  if (active_) pending_.push_back({std::move(label), event});
}

void ProfileSession::resolve_recorded() {
  // Events are copied under the lock and waited on without it, so concurrent add calls are not
  // blocked by the wait.
  std::vector<sycl::event> recorded;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const Pending& p : pending_) recorded.push_back(p.event);
  }
  for (sycl::event& e : recorded) e.wait();
  std::lock_guard<std::mutex> lock(m_);
  // Pops only from the front while complete, so records keep recording order.
  while (!pending_.empty() && pending_.front().event.get_info<sycl::info::event::command_execution_status>() ==
                                  sycl::info::event_command_status::complete) {
    resolved_.push_back(resolve(std::move(pending_.front().label), pending_.front().event));
    pending_.pop_front();
  }
}

}  // namespace sarvenkit

namespace xpu {

void profiler_record(std::string label, sycl::event& event) {
  sarvenkit::ActiveSessions& a = sarvenkit::active_sessions();
  if (a.count.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<sarvenkit::ProfileSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(a.m);
    // Copying lets add run outside the registry lock; a session stopped meanwhile drops the event
    // because add checks active_.
    sessions = a.sessions;
  }
  for (auto& s : sessions) s->add(label, event);
}

}  // namespace xpu
