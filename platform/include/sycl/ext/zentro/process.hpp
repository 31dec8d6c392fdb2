#pragma once
// The runtime and the process it runs in. Its worker threads are started once, when the
// first command needs them; a child that fork() makes after that has none of them, so no
// command of the child could ever run. Every use of a device in such a child is refused
// (submission and waiting raise) instead of hanging; the child can still exit normally.

namespace sycl::ext::zentro {

// in_forked_child() holds in a process forked after the runtime had started its
// workers (in its children too).
bool in_forked_child();

// forked_child_message() says why a forked child cannot use the devices and what to do
// instead.
const char* forked_child_message();

}  // namespace sycl::ext::zentro
