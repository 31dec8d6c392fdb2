// Phased kernels: a work-group's phases run as loops over its work-items give what the
// same kernel gives as one fiber per work-item meeting at barriers; each work-item's
// part runs with its own context; checked execution finds the same faults (a race is
// two work-items on the same bytes within one phase); a barrier() inside a phase and a
// failing phase are errors of the launch, and the queue goes on.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using ::testing::HasSubstr;

constexpr auto kWriteBack = vx::cache_hint::write_back;
constexpr auto kCached = vx::cache_hint::cached;

// A value travels round the group: each round every work-item passes what it holds to
// its right-hand neighbour through SLM (one phase), then takes what its left-hand
// neighbour passed (the next phase). The result names the work-item, its group and the
// number of rounds, so any mix-up of ids, contexts or states shows.
struct PhasedRing : vx::phased_kernel<128 * 4> {
  std::uint32_t* out;
  int rounds;

  struct item_state {
    vx::simd<std::uint32_t, 1> held;
  };
  static std::string kernel_name() { return "phased_ring"; }

  template <typename Group>
  void phases(Group& g) const {
    const auto n = static_cast<std::uint32_t>(g.get_local_range(0) * g.get_local_range(1));
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
      s.held = static_cast<std::uint32_t>(item.get_group_linear_id() * 1000 + me);
    });
    for (int r = 0; r < rounds; ++r) {
      g.each([&](item_state& s, const sycl::nd_item<2>& item) {
        const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
        vx::slm_block_store<std::uint32_t, 1, 4>(4 * ((me + 1) % n), s.held);
      });
      g.barrier();
      g.each([&](item_state& s, const sycl::nd_item<2>& item) {
        s.held = vx::slm_block_load<std::uint32_t, 1, 4>(4 * static_cast<std::uint32_t>(item.get_local_linear_id())) +
                 1u;
      });
      g.barrier();
    }
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      const std::size_t at = item.get_global_id(0) * item.get_global_range(1) + item.get_global_id(1);
      vx::block_store<std::uint32_t, 1, kWriteBack, kWriteBack>(out + at, s.held);
    });
  }
  void operator()(sycl::nd_item<2> item) const { vx::run_phases(*this, item); }
  void run_group(sycl::detail::group_context& g) const { vx::run_phases(*this, g); }
};

struct ring_case {
  std::size_t local[2];
  int rounds;
};
void PrintTo(const ring_case& c, std::ostream* os) {
  *os << c.local[0] << "x" << c.local[1] << ", " << c.rounds << " rounds";
}

class PhasedRingBothWays : public ::testing::TestWithParam<ring_case> {};

TEST_P(PhasedRingBothWays, LoopsGiveWhatFibersGiveAndWhatTheRingMeans) {
  const ring_case& c = GetParam();
  const std::size_t n = c.local[0] * c.local[1];
  const nd_range<2> r({c.local[0] * 3, c.local[1] * 2}, {c.local[0], c.local[1]});
  device_buffer<std::uint32_t> loops(6 * n), fibers(6 * n);
  checked::scoped_enable checks;  // a phase boundary in the wrong place would be a race
  sycl::queue q;
  launch(q, r, PhasedRing{{}, loops.data(), c.rounds});
  launch(q, r, vx::barrier_form<PhasedRing>{{{}, fibers.data(), c.rounds}});
  q.wait_and_throw();
  for (std::size_t g0 = 0; g0 < 3 * c.local[0]; ++g0) {
    for (std::size_t g1 = 0; g1 < 2 * c.local[1]; ++g1) {
      const std::size_t at = g0 * 2 * c.local[1] + g1;
      const std::size_t group = (g0 / c.local[0]) * 2 + g1 / c.local[1];
      const std::size_t me = (g0 % c.local[0]) * c.local[1] + g1 % c.local[1];
      // Started `rounds` places to the left, one more per round.
      const std::size_t from = (me + n * 64 - c.rounds % n) % n;
      ASSERT_EQ(loops[at], group * 1000 + from + c.rounds) << "global id (" << g0 << ", " << g1 << ")";
      ASSERT_EQ(fibers[at], loops[at]) << "global id (" << g0 << ", " << g1 << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PhasedRingBothWays,
                         ::testing::Values(ring_case{{128, 1}, 3}, ring_case{{16, 8}, 5}, ring_case{{2, 3}, 7},
                                           ring_case{{1, 1}, 2}, ring_case{{64, 1}, 0}));

TEST(PhasedKernel, IsRecordedWithItsNameDescriptorsSlmAndFlags) {
  auto phased = sycl::detail::handler_access::make();
  phased->parallel_for(nd_range<2>({64, 1}, {64, 1}), PhasedRing{{}, nullptr, 1});
  const auto& rec = sycl::detail::handler_access::record(*phased);
  EXPECT_TRUE(rec.phased);
  EXPECT_TRUE(rec.vecra);
  EXPECT_EQ(rec.slm_bytes, 128u * 4);
  EXPECT_EQ(rec.kernel_name, "phased_ring");

  auto plain = sycl::detail::handler_access::make();
  plain->parallel_for(nd_range<2>({64, 1}, {64, 1}), vx::barrier_form<PhasedRing>{{{}, nullptr, 1}});
  const auto& fibers = sycl::detail::handler_access::record(*plain);
  EXPECT_FALSE(fibers.phased);
  EXPECT_TRUE(fibers.vecra);
  EXPECT_EQ(fibers.slm_bytes, rec.slm_bytes);
  EXPECT_EQ(fibers.kernel_name, rec.kernel_name);
}

TEST(PhasedKernel, RunOnTheHostStopsAtItsFirstBarrier) {
  std::vector<std::uint32_t> out(1);
  const PhasedRing ring{{}, out.data(), 1};
  const auto item = sycl::detail::make_nd_item(nd_range<2>({1, 1}, {1, 1}), sycl::id<2>(0, 0), sycl::id<2>(0, 0));
  EXPECT_SYCL_ERROR(ring(item), sycl::errc::feature_not_supported,
                    "This VECRA feature is not supported on HOST");
}

// ---- checked execution and errors -------------------------------------------------------

enum class phased_fault {
  none,                  // work-items 1 and 2 touch the same word in different phases
  write_write,           // ... both write it in one phase
  write_read,            // work-item 1 writes, work-item 2 reads it in one phase
  slm_outside,           // work-item 2 writes past the declared SLM
  global_outside,        // work-item 2 reads past its buffer
  barrier_inside_phase,  // work-item 2 calls barrier() inside a phase
  throws,                // work-item 2's phase throws
};

// Work-item (2, 0) of work-group (1, 0) is the culprit; work-item (1, 0) of the same
// group makes the first access where two are needed. Every work-item holds a counted
// resource in its state, which must be released whatever happens.
struct PhasedFaultKernel : vx::phased_kernel<64> {
  phased_fault f;
  const float* buf;  // 16 registered floats
  float* out;        // 16 registered floats
  std::atomic<int>* live;

  struct item_state {
    std::atomic<int>* live = nullptr;
    item_state() = default;
    item_state(const item_state&) = delete;
    ~item_state() {
      if (live != nullptr) live->fetch_sub(1);
    }
  };
  static std::string kernel_name() { return "phased_fault"; }

  template <typename Group>
  void phases(Group& g) const {
    const bool in_group = g.get_group(0) == 1;
    g.each([&](item_state& s, const sycl::nd_item<2>&) {
      live->fetch_add(1);
      s.live = live;
    });
    g.barrier();
    g.each([&](item_state&, const sycl::nd_item<2>& item) {
      const auto me = item.get_local_linear_id();
      if (!in_group || (me != 1 && me != 2)) return;
      const vx::simd<float, 1> v(static_cast<float>(me));
      switch (f) {
        case phased_fault::none:
          if (me == 1) vx::slm_block_store<float, 1, 4>(0, v);
          break;
        case phased_fault::write_write:
          vx::slm_block_store<float, 1, 4>(0, v);
          break;
        case phased_fault::write_read:
          if (me == 1) vx::slm_block_store<float, 1, 4>(0, v);
          if (me == 2) vx::slm_block_load<float, 1, 4>(0);
          break;
        case phased_fault::slm_outside:
          if (me == 2) vx::slm_block_store<float, 4, 16>(64, 0.0f);
          break;
        case phased_fault::global_outside:
          if (me == 2) vx::block_load<float, 16, kCached, kCached>(buf + 8);
          break;
        case phased_fault::barrier_inside_phase:
          if (me == 2) vx::barrier();
          break;
        case phased_fault::throws:
          if (me == 2) throw std::runtime_error("work-item 2 failed");
          break;
      }
    });
    g.barrier();
    g.each([&](item_state&, const sycl::nd_item<2>& item) {
      if (!in_group || item.get_local_linear_id() != 2) return;
      const auto seen = vx::slm_block_load<float, 1, 4>(0);  // what work-item 1 left, one phase later
      vx::block_store<float, 1, kWriteBack, kWriteBack>(out, seen);
    });
  }
  void operator()(sycl::nd_item<2> item) const { vx::run_phases(*this, item); }
  void run_group(sycl::detail::group_context& g) const { vx::run_phases(*this, g); }
};

struct phased_fault_case {
  const char* name;
  phased_fault f;
  const char* reason;
};
void PrintTo(const phased_fault_case& c, std::ostream* os) { *os << c.name; }

class PhasedFault : public ::testing::TestWithParam<phased_fault_case> {};

TEST_P(PhasedFault, IsTheLaunchsErrorAndEveryStateIsReleased) {
  const phased_fault_case& c = GetParam();
  device_buffer<float> buf(16, 16), out(16);
  std::atomic<int> live{0};
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({8, 1}, {4, 1}), PhasedFaultKernel{{}, c.f, buf.data(), out.data(), &live});
  if (c.f == phased_fault::throws) {
    EXPECT_THROW(q.wait_and_throw(), std::runtime_error);
  } else {
    const auto error = caught([&] { q.wait_and_throw(); });
    ASSERT_TRUE(error.has_value()) << "the fault went unnoticed";
    EXPECT_EQ(error->code(), sycl::make_error_code(sycl::errc::kernel));
    EXPECT_THAT(error->what(), HasSubstr("kernel phased_fault, work-group (1, 0), work-item (2, 0)"));
    EXPECT_THAT(error->what(), HasSubstr(c.reason));
  }
  EXPECT_EQ(live.load(), 0) << "a work-item's state was not destroyed";

  // The same queue runs a correct launch afterwards; one phase apart, the accesses are fine.
  launch(q, nd_range<2>({8, 1}, {4, 1}), PhasedFaultKernel{{}, phased_fault::none, buf.data(), out.data(), &live});
  q.wait_and_throw();
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PhasedFault,
    ::testing::Values(
        phased_fault_case{"write_write", phased_fault::write_write,
                          "shared-local-memory write at offset 0, size 4 races with work-item 1"},
        phased_fault_case{"write_read", phased_fault::write_read,
                          "shared-local-memory read at offset 0, size 4 races with work-item 1"},
        phased_fault_case{"slm_outside", phased_fault::slm_outside,
                          "shared-local-memory write at offset 64, size 16 lies outside the 64 bytes"},
        phased_fault_case{"global_outside", phased_fault::global_outside,
                          "lies outside every live allocation of device 0"},
        phased_fault_case{"barrier_inside_phase", phased_fault::barrier_inside_phase,
                          "barrier() called inside a phase of a phased kernel"},
        phased_fault_case{"throws", phased_fault::throws, nullptr}),
    [](const ::testing::TestParamInfo<phased_fault_case>& info) { return std::string(info.param.name); });

// ---- the group's program misusing its phases ----------------------------------------------

enum class phase_misuse {
  barrier_inside_each,  // work-item 2 (0 in a group of one) calls g.barrier() inside a phase
  each_inside_each,     // ... opens a phase inside a phase
  slm_write_before,     // the group's program writes SLM before its first phase
  slm_read_between,     // ... reads SLM between two phases
  slm_write_between,    // ... writes SLM between two phases
};

// Work-group 1 misuses its phases; each of its work-items then writes out the SLM word
// it saw, or -1 (as every work-item of work-group 0 does).
struct PhaseMisuseKernel : vx::phased_kernel<64> {
  phase_misuse m;
  float* out;

  struct item_state {
    float seen = -1;
  };
  static std::string kernel_name() { return "phase_misuse"; }

  template <typename Group>
  void phases(Group& g) const {
    const bool misuses = g.get_group(0) == 1;
    const std::size_t culprit = g.get_local_range(0) * g.get_local_range(1) > 2 ? 2 : 0;
    if (misuses && m == phase_misuse::slm_write_before) vx::slm_block_store<float, 1, 4>(0, 7.0f);
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      if (!misuses) return;
      const std::size_t me = item.get_local_linear_id();
      if (m == phase_misuse::slm_write_before) s.seen = vx::slm_block_load<float, 1, 4>(0)[0];
      if (m == phase_misuse::slm_read_between && me == 0) vx::slm_block_store<float, 1, 4>(0, 5.0f);
      if (m == phase_misuse::barrier_inside_each && me == culprit) g.barrier();
      if (m == phase_misuse::each_inside_each && me == culprit) g.each([](item_state&, const sycl::nd_item<2>&) {});
    });
    g.barrier();
    float between = -1;
    if (misuses && m == phase_misuse::slm_read_between) between = vx::slm_block_load<float, 1, 4>(0)[0];
    if (misuses && m == phase_misuse::slm_write_between) vx::slm_block_store<float, 1, 4>(0, 7.0f);
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      if (misuses && m == phase_misuse::slm_read_between) s.seen = between;
      if (misuses && m == phase_misuse::slm_write_between) s.seen = vx::slm_block_load<float, 1, 4>(0)[0];
      vx::block_store<float, 1, kWriteBack, kWriteBack>(out + item.get_global_id(0), s.seen);
    });
  }
  void operator()(sycl::nd_item<2> item) const { vx::run_phases(*this, item); }
  void run_group(sycl::detail::group_context& g) const { vx::run_phases(*this, g); }
};

struct phase_misuse_case {
  const char* name;
  phase_misuse m;
  const char* error;  // what the launch's error says, or null: none, and only under checks
  float seen;         // what the misusing group's work-items see without checks
};
void PrintTo(const phase_misuse_case& c, std::ostream* os) { *os << c.name; }

// How the runtime runs a phased kernel's work-group: its phases as loops over the
// work-items, or the barrier form, on fibers or (a group of one) on the worker's stack.
struct runner_form {
  const char* name;
  bool loops;
  std::size_t local;
};
void PrintTo(const runner_form& f, std::ostream* os) { *os << f.name; }

class PhaseMisuse : public ::testing::TestWithParam<std::tuple<phase_misuse_case, runner_form, bool>> {};

TEST_P(PhaseMisuse, IsAnErrorOfTheLaunchInEveryFormOrUnderChecks) {
  const auto& [c, form, checks_on] = GetParam();
  device_buffer<float> out(2 * form.local);
  checked::scoped_enable checks(checks_on);
  sycl::queue q;
  const nd_range<2> r({2 * form.local, 1}, {form.local, 1});
  if (form.loops)
    launch(q, r, PhaseMisuseKernel{{}, c.m, out.data()});
  else
    launch(q, r, vx::barrier_form<PhaseMisuseKernel>{{{}, c.m, out.data()}});
  const auto error = caught([&] { q.wait_and_throw(); });
  if (c.error != nullptr || checks_on) {
    ASSERT_TRUE(error.has_value()) << "the misuse went unnoticed";
    EXPECT_EQ(error->code(), sycl::make_error_code(sycl::errc::kernel));
    EXPECT_THAT(error->what(), HasSubstr("kernel phase_misuse, work-group (1, 0)"));
    EXPECT_THAT(error->what(), HasSubstr(c.error != nullptr ? c.error : "outside each()"));
    if (c.error != nullptr) {
      const std::string culprit = form.local > 2 ? "work-item (2, 0)" : "work-item (0, 0)";
      EXPECT_THAT(error->what(), HasSubstr(culprit));
    }
    return;
  }
  ASSERT_FALSE(error.has_value()) << error->what();
  for (std::size_t i = 0; i < 2 * form.local; ++i)
    EXPECT_EQ(out[i], i < form.local ? -1.0f : c.seen) << "work-item " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, PhaseMisuse,
    ::testing::Combine(
        ::testing::Values(
            phase_misuse_case{"barrier_inside_each", phase_misuse::barrier_inside_each,
                              "barrier() called inside a phase of a phased kernel", 0},
            phase_misuse_case{"each_inside_each", phase_misuse::each_inside_each,
                              "each() called inside a phase of a phased kernel", 0},
            phase_misuse_case{"slm_write_before", phase_misuse::slm_write_before, nullptr, 7.0f},
            phase_misuse_case{"slm_read_between", phase_misuse::slm_read_between, nullptr, 5.0f},
            phase_misuse_case{"slm_write_between", phase_misuse::slm_write_between, nullptr, 7.0f}),
        ::testing::Values(runner_form{"loops", true, 4}, runner_form{"loops_of_one", true, 1},
                          runner_form{"fibers", false, 4}, runner_form{"one_work_item", false, 1}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
             (std::get<2>(info.param) ? "_checked" : "_unchecked");
    });

// ---- bundles of work-items -------------------------------------------------------------

// A phase run in bundles of N: each work-item's state first gets its id (each()), then
// the bundled phase counts its runs, notes the size of the bundle it ran in and writes
// its own id and its group's through its own nd_item; work-item `culprit` of group 1, if
// any, also reads past `buf` there. Another each() then writes what every state saw.
template <std::uint32_t N>
struct BundledKernel : vx::phased_kernel<64> {
  std::uint32_t* out;  // per work-item: 4 words
  const float* buf;    // 16 registered floats
  int culprit;         // -1: none

  struct item_state {
    std::uint32_t id = ~0u;
    std::uint32_t runs = 0;
    std::uint32_t bundle = 0;
    std::uint32_t wrong = 0;  // ran with another work-item's nd_item
  };
  static std::string kernel_name() { return "bundled"; }

  template <typename Group>
  void phases(Group& g) const {
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      s.id = static_cast<std::uint32_t>(item.get_local_linear_id());
    });
    g.barrier();
    g.template each_bundled<N>([&](auto& b) {
      for (std::uint32_t j = 0; j < b.size; ++j) {
        item_state& s = b.state(j);
        const sycl::nd_item<2>& item = b.item(j);
        const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
        s.runs += 1;
        s.bundle = b.size;
        s.wrong += s.id != me;
        if (g.get_group(0) == 1 && static_cast<int>(me) == culprit)
          vx::block_load<float, 16, kCached, kCached>(buf + 8);
      }
    });
    g.barrier();
    g.each([&](item_state& s, const sycl::nd_item<2>& item) {
      const std::size_t at = 4 * (item.get_global_id(0) * item.get_global_range(1) + item.get_global_id(1));
      const std::uint32_t seen[4] = {s.runs, s.bundle, s.wrong, static_cast<std::uint32_t>(item.get_group_linear_id())};
      const vx::simd<std::uint32_t, 4> v(seen, vx::element_aligned);
      vx::block_store<std::uint32_t, 4, kWriteBack, kWriteBack>(out + at, v);
    });
  }
  void operator()(sycl::nd_item<2> item) const { vx::run_phases(*this, item); }
  void run_group(sycl::detail::group_context& g) const { vx::run_phases(*this, g); }
};

struct bundle_case {
  const char* name;
  std::size_t local[2];
  std::uint32_t n;  // bundle size: 1, 3 or 4
};
void PrintTo(const bundle_case& c, std::ostream* os) { *os << c.name; }

class Bundled : public ::testing::TestWithParam<std::tuple<bundle_case, runner_form, bool>> {};

template <typename Fn>
void withBundleSize(std::uint32_t n, Fn&& fn) {
  if (n == 1) fn(std::integral_constant<std::uint32_t, 1>{});
  if (n == 3) fn(std::integral_constant<std::uint32_t, 3>{});
  if (n == 4) fn(std::integral_constant<std::uint32_t, 4>{});
}

TEST_P(Bundled, EveryWorkItemRunsOnceWithItsOwnStateAndIds) {
  const auto& [c, form, checks_on] = GetParam();
  const std::size_t n = c.local[0] * c.local[1];
  const nd_range<2> r({c.local[0] * 2, c.local[1]}, {c.local[0], c.local[1]});
  device_buffer<std::uint32_t> out(4 * 2 * n);
  device_buffer<float> buf(16, 16);
  checked::scoped_enable checks(checks_on);
  sycl::queue q;
  withBundleSize(c.n, [&](auto N) {
    BundledKernel<N()> k{{}, out.data(), buf.data(), -1};
    if (form.loops)
      launch(q, r, k);
    else
      launch(q, r, vx::barrier_form<BundledKernel<N()>>{k});
  });
  q.wait_and_throw();
  // Bundles of N run in the loop form without checks, as long as N work-items are left.
  const bool bundles = form.loops && !checks_on;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const std::size_t g0 = i / (c.local[1]), g1 = i % c.local[1];
    const std::size_t me = (g0 % c.local[0]) * c.local[1] + g1;
    const std::uint32_t bundle = bundles && me < n / c.n * c.n ? c.n : 1;
    EXPECT_EQ(out[4 * i], 1u) << "runs of work-item " << i;
    EXPECT_EQ(out[4 * i + 1], bundle) << "bundle of work-item " << i;
    EXPECT_EQ(out[4 * i + 2], 0u) << "work-item " << i << " saw another's state";
    EXPECT_EQ(out[4 * i + 3], g0 / c.local[0]) << "group of work-item " << i;
  }
}

// Under checks only, and every case's group has a work-item 2.
class BundledUnderChecks : public ::testing::TestWithParam<std::tuple<bundle_case, runner_form>> {};

TEST_P(BundledUnderChecks, AnAccessIsTheFaultOfTheWorkItemThatMadeIt) {
  const auto& [c, form] = GetParam();
  const nd_range<2> r({c.local[0] * 2, c.local[1]}, {c.local[0], c.local[1]});
  device_buffer<std::uint32_t> out(4 * 2 * c.local[0] * c.local[1]);
  device_buffer<float> buf(16, 16);
  checked::scoped_enable checks;
  sycl::queue q;
  withBundleSize(c.n, [&](auto N) {
    BundledKernel<N()> k{{}, out.data(), buf.data(), 2};
    if (form.loops)
      launch(q, r, k);
    else
      launch(q, r, vx::barrier_form<BundledKernel<N()>>{k});
  });
  const auto error = caught([&] { q.wait_and_throw(); });
  ASSERT_TRUE(error.has_value()) << "the access went unnoticed";
  const std::string culprit = c.local[1] == 1 ? "work-item (2, 0)" : "work-item (0, 2)";
  EXPECT_THAT(error->what(), HasSubstr("kernel bundled, work-group (1, 0), " + culprit));
  EXPECT_THAT(error->what(), HasSubstr("lies outside every live allocation of device 0"));
}

const auto kBundleCases =
    ::testing::Values(bundle_case{"11x4_by_4", {11, 4}, 4}, bundle_case{"64_by_3", {64, 1}, 3},
                      bundle_case{"5_by_4", {5, 1}, 4}, bundle_case{"3_by_4", {3, 1}, 4}, bundle_case{"8_by_1", {8, 1}, 1});
const auto kBundleForms = ::testing::Values(runner_form{"loops", true, 0}, runner_form{"fibers", false, 0});

INSTANTIATE_TEST_SUITE_P(Bundles, Bundled, ::testing::Combine(kBundleCases, kBundleForms, ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) ? "_checked" : "_unchecked");
                         });
INSTANTIATE_TEST_SUITE_P(Bundles, BundledUnderChecks, ::testing::Combine(kBundleCases, kBundleForms),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The barrier form on fibers finds the same race.
TEST(PhasedFault, TheBarrierFormFindsTheSameRace) {
  device_buffer<float> buf(16), out(16);
  std::atomic<int> live{0};
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({8, 1}, {4, 1}),
         vx::barrier_form<PhasedFaultKernel>{{{}, phased_fault::write_write, buf.data(), out.data(), &live}});
  const auto error = caught([&] { q.wait_and_throw(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->what(), HasSubstr("work-item (2, 0)"));
  EXPECT_THAT(error->what(), HasSubstr("races with work-item 1"));
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace runtime_test
