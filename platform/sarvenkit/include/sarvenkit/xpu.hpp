#pragma once
// What kernel launchers need from sarvenkit: the SYCL queue behind a PyTorch XPU stream,
// and the profiler record of a submitted command. Only light PyTorch headers here, so
// that launchers compile quickly.

#include <string>

#include <c10/core/Stream.h>
#include <sycl/event.hpp>
#include <sycl/queue.hpp>

namespace xpu {

// get_queue_from_stream() returns the one in-order queue behind `stream`, created on
// first use on the stream's device. The reference stays valid for the life of the
// process. Raises c10::Error for a stream that is not an XPU stream of this process
// (wrong device type, device index out of range, unknown stream id). Thread-safe.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// profiler_record() appends {label, event} to every active profiling session and does
// nothing when none is active. It never waits: the session keeps the event and reads
// the command's start and end times when its records are read or it ends.
// Thread-safe.
void profiler_record(std::string label, sycl::event& event);

}  // namespace xpu
