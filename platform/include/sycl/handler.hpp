#pragma once
// sycl::handler: what one command group records. It holds at most one action: a kernel
// launch (parallel_for), an explicit copy (memcpy) or a host function (host_task), and
// the events the action waits for (depends_on).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "code_location.hpp"
#include "detail/kernel_traits.hpp"
#include "detail/work_item.hpp"
#include "device.hpp"
#include "event.hpp"
#include "kernel_desc.hpp"
#include "nd_item.hpp"
#include "nd_range.hpp"

namespace sycl {

class queue;

namespace detail {

// host_kernel_base is the handler's own copy of a kernel functor, callable per work-item
// and, for a phased kernel, per work-group.
class host_kernel_base {
 public:
  virtual ~host_kernel_base() = default;
  virtual void run(const nd_item<2>& item) const = 0;
  virtual void run_group(group_context& group) const = 0;
  virtual const void* args() const = 0;
};

template <typename KernelType>
class host_kernel final : public host_kernel_base {
 public:
  explicit host_kernel(const KernelType& k) : kernel_(k) {}
  void run(const nd_item<2>& item) const override { kernel_(item); }
  void run_group(group_context& group) const override {
    if constexpr (kernel_is_phased<KernelType>::value) kernel_.run_group(group);
  }
  const void* args() const override { return &kernel_; }

 private:
  KernelType kernel_;
};

// command_record is everything a command group recorded on its handler.
struct command_record {
  command_kind kind = command_kind::none;
  // kernel launch
  nd_range<2> range;
  std::shared_ptr<const host_kernel_base> kernel;
  std::string kernel_name;
  const kernel_param_desc_t* params = nullptr;
  std::size_t param_count = 0;
  const void* args = nullptr;
  bool vecra = false;
  bool phased = false;  // runs a work-group as loops (run_group) rather than per work-item
  std::uint32_t slm_bytes = 0;
  // memcpy and memset
  void* dst = nullptr;
  const void* src = nullptr;
  std::size_t bytes = 0;  // also what a copy task writes
  unsigned char fill = 0;  // memset
  // host_task
  std::function<void()> host_fn;
  // A host task that only copies or converts memory (handler::ext_zentro_copy_task):
  // any thread that reaches it may run it. Its `bytes` are what it writes.
  bool copy_task = false;
  // every action
  std::vector<event> deps;
  code_location location;
};

struct handler_access;

}  // namespace detail

class handler {
 public:
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // parallel_for() records one kernel launch over `range`. In this order it refuses a
  // second action (errc::runtime), checks the kernel's name, checks that every id of the
  // launch fits in a signed 32-bit integer (errc::nd_range), then records the geometry,
  // a copy of the functor, its argument descriptors, its name, its vecra flag and
  // whether it is phased.
  template <typename KernelName = void, typename KernelType>
  void parallel_for(nd_range<2> range, const KernelType& kernel) {
    ensure_no_action();
    std::string name = detail::kernel_name_of<KernelType>::get();
    verify_kernel_name(name);
    check_range_limits(range);
    auto copy = std::make_shared<const detail::host_kernel<KernelType>>(kernel);
    rec_.kind = detail::command_kind::kernel;
    rec_.range = range;
    rec_.args = copy->args();
    rec_.kernel = std::move(copy);
    rec_.params = detail::kernel_params_of<KernelType>::data();
    rec_.param_count = detail::kernel_params_of<KernelType>::size();
    rec_.vecra = detail::kernel_is_vecra<KernelType>::value;
    rec_.phased = detail::kernel_is_phased<KernelType>::value;
    rec_.slm_bytes = detail::kernel_slm_bytes<KernelType>::value;
    rec_.kernel_name = std::move(name);
  }

  // memcpy() records a copy of `bytes` bytes from `src` to `dst`, run in queue order.
  // A null pointer with a non-zero size is refused (errc::invalid) and records nothing.
  void memcpy(void* dst, const void* src, std::size_t bytes);

  // memset() records the filling of `bytes` bytes at `dst` with the byte `value`, run in
  // queue order. A null pointer with a non-zero size is refused (errc::invalid).
  void memset(void* dst, int value, std::size_t bytes);

  // host_task() records a host function run in queue order, on a worker thread; an
  // empty function is refused (errc::invalid). What the function throws becomes the
  // command's error.
  void host_task(std::function<void()> fn);

  // ext_zentro_copy_task() records `fn`, a host function that only copies or converts
  // memory, as a host task in queue order that any thread reaching it may run: a worker,
  // the thread that submits it to an idle queue, or a thread that waits for its queue.
  // The caller promises that `fn` runs no user code, needs no lock that a waiting thread
  // may hold (the interpreter lock among them), and destroys nothing of the caller's when
  // it goes. `bytes`, what it writes, lets the runtime leave a large one to a worker
  // rather than hold up the thread that submits it. An empty function is refused
  // (errc::invalid); what the function throws becomes the command's error.
  void ext_zentro_copy_task(std::function<void()> fn, std::size_t bytes);

  // depends_on() makes this command wait until `e` has completed.
  void depends_on(const event& e);
  void depends_on(const std::vector<event>& events);

 private:
  friend class queue;
  friend struct detail::handler_access;
  explicit handler(const device& dev, const detail::code_location& loc);

  void ensure_no_action() const;
  static void verify_kernel_name(const std::string& name);
  static void check_range_limits(const nd_range<2>& range);

  device device_;
  detail::command_record rec_;
};

namespace detail {
// handler_access lets tests make a bare handler and read what it recorded.
struct handler_access {
  static std::unique_ptr<handler> make(const device& dev = device(),
                                       const code_location& loc = code_location()) {
    return std::unique_ptr<handler>(new handler(dev, loc));
  }
  static const command_record& record(const handler& h) { return h.rec_; }
  static command_record& record_mut(handler& h) { return h.rec_; }
};
}  // namespace detail

}  // namespace sycl
