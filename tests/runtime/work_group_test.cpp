// Work-groups: the work-items of a group share its shared local memory and meet at
// barriers; ids follow the launch geometry; a work-group that diverges at a barrier or
// fails is an error of its launch (never a hang), its waiting work-items are unwound,
// and the queue goes on. The launches spread their work-groups over the whole pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWriteBack = vx::cache_hint::write_back;

std::uint32_t linear_group(const sycl::nd_item<2>& item) {
  return static_cast<std::uint32_t>(item.get_group_linear_id());
}

// Every work-item stores a word that names it into its SLM slot; after the barrier it
// reads the slot of its mirror image in the group and writes that word out.
struct MirrorKernel : vx::kernel<128 * 4> {
  std::uint32_t* out;
  static std::string kernel_name() { return "mirror_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    const auto n = static_cast<std::uint32_t>(item.get_local_range(0) * item.get_local_range(1));
    const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
    vx::slm_block_store<std::uint32_t, 1, 4>(4 * me, vx::simd<std::uint32_t, 1>(linear_group(item) * 1000 + me));
    vx::barrier();
    const auto mirrored = vx::slm_block_load<std::uint32_t, 1, 4>(4 * (n - 1 - me));
    vx::block_store<std::uint32_t, 1, kWriteBack, kWriteBack>(out + linear_group(item) * n + me, mirrored);
  }
};

class SlmExchange : public ::testing::TestWithParam<std::array<std::size_t, 2>> {};

TEST_P(SlmExchange, ValuesStoredBeforeTheBarrierAreSeenByEveryWorkItemAfterIt) {
  const auto local = GetParam();
  const std::size_t n = local[0] * local[1];
  const std::size_t groups = 6;  // 3 x 2
  device_buffer<std::uint32_t> out(groups * n);
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({local[0] * 3, local[1] * 2}, {local[0], local[1]}), MirrorKernel{{}, out.data()});
  q.wait_and_throw();
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[g * n + i], g * 1000 + (n - 1 - i)) << "group " << g << ", work-item " << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SlmExchange,
                         ::testing::Values(std::array<std::size_t, 2>{128, 1}, std::array<std::size_t, 2>{1, 128},
                                           std::array<std::size_t, 2>{16, 8}, std::array<std::size_t, 2>{2, 3}));

// A value travels round the group: each round every work-item passes what it holds to
// its right-hand neighbour through SLM, with a barrier between the writes and the reads
// and another before the next round's writes.
struct RingKernel : vx::kernel<64 * 4> {
  std::uint32_t* out;
  int rounds;
  void operator()(sycl::nd_item<2> item) const {
    const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
    const auto n = static_cast<std::uint32_t>(item.get_local_range(0));
    vx::simd<std::uint32_t, 1> held(me);
    for (int r = 0; r < rounds; ++r) {
      vx::slm_block_store<std::uint32_t, 1, 4>(4 * ((me + 1) % n), held);
      vx::barrier();
      held = vx::slm_block_load<std::uint32_t, 1, 4>(4 * me) + 1u;
      vx::barrier();
    }
    vx::block_store<std::uint32_t, 1, kWriteBack, kWriteBack>(out + linear_group(item) * n + me, held);
  }
};

TEST(Barrier, ManyRoundsKeepTheGroupInStep) {
  constexpr std::uint32_t n = 64;
  constexpr int rounds = 50;
  device_buffer<std::uint32_t> out(4 * n);
  checked::scoped_enable checks;  // a missing barrier would be a race
  sycl::queue q;
  launch(q, nd_range<2>({4 * n, 1}, {n, 1}), RingKernel{{}, out.data(), rounds});
  q.wait_and_throw();
  for (std::uint32_t i = 0; i < 4 * n; ++i)
    ASSERT_EQ(out[i], ((i % n) + n * 10 - rounds) % n + rounds) << i;  // started rounds places to the left
}

TEST(Barrier, AGroupOfOneWorkItemPassesItsBarriers) {
  device_buffer<std::uint32_t> out(15);
  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({5, 3}, {1, 1}), RingKernel{{}, out.data(), 3});
  q.wait_and_throw();
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(out[i], 3u) << i;
}

// ---- ids -----------------------------------------------------------------------------------

struct ids {
  std::size_t global[2], local[2], group[2], group_range[2], local_range[2], global_range[2], offset[2];
  std::size_t local_linear, group_linear;
};

struct IdKernel {
  ids* out;
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t g0 = item.get_global_id(0) - item.get_offset()[0];
    const std::size_t g1 = item.get_global_id(1) - item.get_offset()[1];
    ids& r = out[g0 * item.get_global_range(1) + g1];
    for (int d = 0; d < 2; ++d) {
      r.global[d] = item.get_global_id(d);
      r.local[d] = item.get_local_id(d);
      r.group[d] = item.get_group(d);
      r.group_range[d] = item.get_group_range(d);
      r.local_range[d] = item.get_local_range(d);
      r.global_range[d] = item.get_global_range(d);
      r.offset[d] = item.get_offset()[d];
    }
    r.local_linear = item.get_local_linear_id();
    r.group_linear = item.get_group_linear_id();
  }
};

// expectIdsOf() launches IdKernel over `r` on `q` and checks every work-item's ids.
void expectIdsOf(sycl::queue& q, const nd_range<2>& r) {
  const auto G = r.get_global_range();
  const auto L = r.get_local_range();
  const auto O = r.get_offset();
  std::vector<ids> out(G.size());
  launch(q, r, IdKernel{out.data()});
  q.wait_and_throw();
  for (std::size_t i0 = 0; i0 < G[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < G[1]; ++i1) {
      const ids& got = out[i0 * G[1] + i1];
      const std::size_t i[2] = {i0, i1};
      for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(got.global[d], O[d] + i[d]);
        EXPECT_EQ(got.local[d], i[d] % L[d]);
        EXPECT_EQ(got.group[d], i[d] / L[d]);
        EXPECT_EQ(got.group_range[d], G[d] / L[d]);
        EXPECT_EQ(got.local_range[d], L[d]);
        EXPECT_EQ(got.global_range[d], G[d]);
        EXPECT_EQ(got.offset[d], O[d]);
      }
      EXPECT_EQ(got.local_linear, (i0 % L[0]) * L[1] + i1 % L[1]);
      EXPECT_EQ(got.group_linear, (i0 / L[0]) * (G[1] / L[1]) + i1 / L[1]);
    }
  }
}

class WorkItemIds : public ::testing::TestWithParam<nd_range<2>> {};

TEST_P(WorkItemIds, FollowTheGeometry) {
  sycl::queue q;
  expectIdsOf(q, GetParam());
}

// A worker keeps its work-items' contexts from one group to the next while the launch's
// layout stays; launches one after another with groups of the same size but other shapes
// must each find their own local ids.
TEST(WorkItemIdsInTurn, FollowEachLaunchsGeometry) {
  sycl::queue q;
  for (const nd_range<2>& r : {nd_range<2>({8, 6}, {4, 3}), nd_range<2>({6, 8}, {3, 4}), nd_range<2>({12, 4}, {12, 1}),
                               nd_range<2>({8, 6}, {4, 3}, sycl::id<2>(1, 2)), nd_range<2>({2, 24}, {1, 12})})
    expectIdsOf(q, r);
}

INSTANTIATE_TEST_SUITE_P(Geometries, WorkItemIds,
                         ::testing::Values(nd_range<2>({8, 6}, {4, 3}), nd_range<2>({8, 6}, {4, 3}, sycl::id<2>(5, 7)),
                                           nd_range<2>({1, 1}, {1, 1}), nd_range<2>({128, 2}, {64, 1}),
                                           nd_range<2>({3, 128}, {1, 128})));

// ---- divergence and failure -------------------------------------------------------------

enum class diverge { returns_early, one_more_barrier, half_return };

struct DivergingKernel {
  diverge how;
  std::uint32_t culprit;  // linear local id in work-group 1
  bool faulty;            // false: every work-item keeps to the same barriers
  std::atomic<int>* finished;
  static std::string kernel_name() { return "diverging_kernel"; }
  void operator()(sycl::nd_item<2> item) const {
    const auto me = item.get_local_linear_id();
    const bool bad_group = faulty && item.get_group(0) == 1;
    vx::barrier();
    if (bad_group) {
      if (how == diverge::returns_early && me == culprit) return;
      if (how == diverge::half_return && me % 2 == 1) return;
      if (how == diverge::one_more_barrier && me == culprit) vx::barrier();
    }
    vx::barrier();
    finished->fetch_add(1);
  }
};

struct divergence_case {
  const char* name;
  diverge how;
  std::size_t local;
  std::uint32_t culprit;
  const char* names;  // the work-item the error names
};
void PrintTo(const divergence_case& c, std::ostream* os) { *os << c.name; }

class BarrierDivergence : public ::testing::TestWithParam<divergence_case> {};

TEST_P(BarrierDivergence, IsAnErrorOfTheLaunchAndTheQueueGoesOn) {
  const divergence_case& c = GetParam();
  sycl::queue q;
  std::atomic<int> finished{0};
  launch(q, nd_range<2>({3 * c.local, 1}, {c.local, 1}), DivergingKernel{c.how, c.culprit, true, &finished});
  const auto error = caught([&] { q.wait_and_throw(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), sycl::make_error_code(sycl::errc::kernel));
  EXPECT_THAT(error->what(), HasSubstr("barrier divergence"));
  EXPECT_THAT(error->what(), HasSubstr("kernel diverging_kernel, work-group (1, 0), " + std::string(c.names)));

  // The same queue runs a correct launch afterwards.
  finished = 0;
  launch(q, nd_range<2>({3 * c.local, 1}, {c.local, 1}), DivergingKernel{c.how, c.culprit, false, &finished});
  q.wait_and_throw();
  EXPECT_EQ(finished.load(), static_cast<int>(3 * c.local));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarrierDivergence,
    ::testing::Values(divergence_case{"first_returns_early", diverge::returns_early, 64, 0, "work-item (0, 0)"},
                      divergence_case{"last_returns_early", diverge::returns_early, 64, 63, "work-item (63, 0)"},
                      divergence_case{"half_return", diverge::half_return, 128, 0, "work-item (1, 0)"},
                      divergence_case{"pair_one_more_barrier", diverge::one_more_barrier, 2, 1, "work-item (0, 0)"},
                      divergence_case{"one_more_barrier", diverge::one_more_barrier, 32, 5, "work-item (0, 0)"}),
    [](const ::testing::TestParamInfo<divergence_case>& info) { return std::string(info.param.name); });

// Each work-item holds a resource across its barriers; one of them fails while the
// others wait, and every resource must be released.
struct UnwindingKernel {
  std::atomic<int>* live;
  std::atomic<int>* made;
  struct resource {
    std::atomic<int>* live;
    explicit resource(std::atomic<int>* l) : live(l) { live->fetch_add(1); }
    ~resource() { live->fetch_sub(1); }
  };
  void operator()(sycl::nd_item<2> item) const {
    resource held(live);
    made->fetch_add(1);
    vx::barrier();
    if (item.get_local_linear_id() == 5) throw std::runtime_error("work-item 5 failed");
    vx::barrier();
  }
};

TEST(WorkGroupFailure, UnwindsTheWaitingWorkItems) {
  sycl::queue q;
  std::atomic<int> live{0};
  std::atomic<int> made{0};
  launch(q, nd_range<2>({64, 1}, {64, 1}), UnwindingKernel{&live, &made});
  try {
    q.wait_and_throw();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work-item 5 failed");
  }
  EXPECT_EQ(made.load(), 64);
  EXPECT_EQ(live.load(), 0) << "a waiting work-item was abandoned without unwinding";
}

// ---- the pool ------------------------------------------------------------------------------

// Each work-group arrives, then waits until as many groups as there are workers have
// arrived: only a pool whose workers all run at once gets there.
struct RendezvousKernel {
  std::atomic<unsigned>* arrived;
  unsigned expected;
  std::atomic<unsigned>* met;
  void operator()(sycl::nd_item<2>) const {
    arrived->fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (arrived->load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (arrived->load() >= expected) met->fetch_add(1);
  }
};

TEST(Pool, ALaunchSpreadsItsWorkGroupsOverEveryWorker) {
  const unsigned workers = worker_count();
  sycl::queue q;
  std::atomic<unsigned> arrived{0};
  std::atomic<unsigned> met{0};
  launch(q, nd_range<2>({workers, 1}, {1, 1}), RendezvousKernel{&arrived, workers, &met});
  q.wait_and_throw();
  EXPECT_EQ(met.load(), workers);
}

}  // namespace
}  // namespace runtime_test
