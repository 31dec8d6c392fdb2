#pragma once
// Fault injection, for the runtime's tests of what a failure does where none happens in
// normal running: after a unit of a kernel launch that a waiting thread ran for its
// queue (on that thread), and as a command starts (on the thread that submitted it, or
// on the one that completed what it waited for, possibly a waiter). A hook that throws
// there makes a failure at that point.

#include "../event.hpp"

namespace sycl::detail {

enum class fault_point { after_waiters_unit, command_start };

using fault_hook = void (*)(fault_point where, const command_info& command);

// set_fault_hook() installs `hook` for the whole process (null: none) and returns the
// one it replaces.
fault_hook set_fault_hook(fault_hook hook);

}  // namespace sycl::detail
