#pragma once
// Profiling sessions: while one is active, xpu::profiler_record() hands it the events of
// submitted commands; the session resolves each into a KernelRecord (what the command
// was, where it ran, when) once its records are read or it ends.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sycl/event.hpp>

namespace sarvenkit {

// KernelRecord is one command handed to xpu::profiler_record(): its label, what the
// runtime says the command was (kernel name, geometry, descriptors, launch site, device)
// and when it ran.
struct KernelRecord {
  std::string label;
  sycl::detail::command_info command;
  std::int64_t stream = -1;  // -1: a queue that is not behind an XPU stream
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  double duration_us = 0;
};

// Thread-safety: every member may be called from any thread. stop() and records() wait
// for commands holding no lock of the session, so that add() (a launcher, which may
// hold the interpreter lock) and active() never wait for kernels.
class ProfileSession : public std::enable_shared_from_this<ProfileSession> {
 public:
  // start() makes the session active; starting an active session does nothing.
  void start();
  // stop() ends the session and resolves its records (waiting for their commands).
  void stop();
  bool active() const;

  // records() waits for the commands recorded so far and returns every record, in the
  // order they were recorded: those and any later ones that have completed.
  std::vector<KernelRecord> records();

  void add(std::string label, const sycl::event& event);

 private:
  struct Pending {
    std::string label;
    sycl::event event;
  };
  // resolve_recorded() waits, under no lock, for the commands recorded so far, then moves
  // the records at the front of pending_ whose commands have completed to resolved_, in
  // order. Records added meanwhile wait behind them; threads that resolve at once move
  // each record once.
  void resolve_recorded();

  mutable std::mutex m_;
  bool active_ = false;
  std::deque<Pending> pending_;
  std::vector<KernelRecord> resolved_;
};

}  // namespace sarvenkit
