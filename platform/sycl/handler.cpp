/*
 * Records a command group's single action in rec_ and checks its arguments beforehand. It throws
 * sycl::exception on a second action, a null pointer with a nonzero byte count, an empty kernel
 * name or an empty host function. It also rejects an nd_range whose components, their products or
 * global-plus-offset exceed the int32 limit, and it demangles names.
 */
#include <sycl/handler.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <string>

#include <sycl/exception.hpp>

namespace sycl {

namespace detail {
std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, or null with a nonzero status on failure; the
  // mangled text is then returned unchanged, and std::free(nullptr) does nothing.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = (status == 0 && name != nullptr) ? name : mangled;
  std::free(name);
  return result;
}
}  // namespace detail

namespace {
constexpr std::uint64_t kIdLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

const char* const kRangeMessage =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";
const char* const kOffsetMessage =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable offset check.";

// fits() holds when both components and their product are at most 2^31 - 1. The product
// is only formed once both factors are known to be small, so it cannot wrap.
bool fits(std::uint64_t a, std::uint64_t b) { return a <= kIdLimit && b <= kIdLimit && a * b <= kIdLimit; }
}  // namespace

handler::handler(const device& dev, const detail::code_location& loc) : device_(dev) { rec_.location = loc; }

// Every action setter calls this first, so a command group ends up with at most one action;
// command_kind::none means none has been set yet.
void handler::ensure_no_action() const {
  if (rec_.kind != detail::command_kind::none)
    throw sycl::exception(errc::runtime,
                          "Attempt to set multiple actions for the command group. Command group must consist of a "
                          "single kernel or explicit memory operation.");
}

void handler::verify_kernel_name(const std::string& name) {
  if (name.empty()) throw sycl::exception(errc::kernel_not_supported, "A kernel needs a name");
}

void handler::check_range_limits(const nd_range<2>& r) {
  const range<2> global = r.get_global_range();
  const range<2> local = r.get_local_range();
  const id<2> offset = r.get_offset();
  if (!fits(global[0], global[1])) throw sycl::exception(errc::nd_range, kRangeMessage);
  if (!fits(local[0], local[1])) throw sycl::exception(errc::nd_range, kRangeMessage);
  if (!fits(offset[0], offset[1])) throw sycl::exception(errc::nd_range, kOffsetMessage);
  // After fits(), each component is at most 2^31 - 1, so the sum cannot wrap in 64 bits; for
  // example, global 2^31 - 1 with offset 1 is rejected.
  for (int d = 0; d < 2; ++d)
    if (global[d] + offset[d] > kIdLimit) throw sycl::exception(errc::nd_range, kRangeMessage);
}

void handler::memcpy(void* dst, const void* src, std::size_t bytes) {
  ensure_no_action();
  // A zero-byte copy accepts null pointers.
  if (bytes != 0 && (dst == nullptr || src == nullptr))
    throw sycl::exception(errc::invalid, "memcpy of " + std::to_string(bytes) + " bytes with a null " +
                                             (dst == nullptr ? "destination" : "source"));
  rec_.kind = detail::command_kind::memcpy;
  rec_.dst = dst;
  rec_.src = src;
  rec_.bytes = bytes;
}

void handler::memset(void* dst, int value, std::size_t bytes) {
  ensure_no_action();
  if (bytes != 0 && dst == nullptr)
    throw sycl::exception(errc::invalid, "memset of " + std::to_string(bytes) + " bytes with a null destination");
  rec_.kind = detail::command_kind::memset;
  rec_.dst = dst;
  // As with std::memset, only the low byte of value is kept: 257 fills with 1.
  rec_.fill = static_cast<unsigned char>(value);
  rec_.bytes = bytes;
}

void handler::host_task(std::function<void()> fn) {
  ensure_no_action();
  if (!fn) throw sycl::exception(errc::invalid, "host_task without a function");
  rec_.kind = detail::command_kind::host_task;
  rec_.host_fn = std::move(fn);
}

void handler::ext_zentro_copy_task(std::function<void()> fn, std::size_t bytes) {
  // Going through host_task() applies its checks and the single-action rule before the copy_task
  // flag and byte count are recorded.
  host_task(std::move(fn));
  rec_.copy_task = true;
  rec_.bytes = bytes;
}

// Dependencies accumulate without the single-action check; duplicates are kept.
void handler::depends_on(const event& e) { rec_.deps.push_back(e); }

void handler::depends_on(const std::vector<event>& events) {
  rec_.deps.insert(rec_.deps.end(), events.begin(), events.end());
}

}  // namespace sycl
