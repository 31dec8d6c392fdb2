// unit_ranges, the executor's hand-out of a command's units: every unit goes to exactly
// one thread, whatever the number of threads and the moments they join or stop; a thread
// runs its own range front to back, consecutive units one after another; a thread whose
// range is empty takes the back half of the largest range left.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "unit_ranges.hpp"

namespace {

using sycl::detail::unit_ranges;

// One thread's view: its slot and the units it took, in order.
struct taker {
  unsigned slot;
  std::vector<std::size_t> took;
};

// drain() lets `takers` threads join one by one and take units in an order that a seed
// picks, on this thread, until none gets one: the interleavings of a launch without the
// races. Stopped threads (every `stop_every`-th take) never come back, as a descheduled
// worker would for the rest of a launch.
std::vector<taker> drain(unit_ranges& r, unsigned takers, std::uint64_t seed, unsigned stop_every) {
  std::vector<taker> ts;
  std::vector<bool> stopped(takers, false);
  std::uint64_t x = seed | 1;
  unsigned active = takers;
  for (unsigned step = 0; active > 0; ++step) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const unsigned t = static_cast<unsigned>(x % takers);
    if (stopped[t]) continue;
    while (ts.size() <= t) ts.push_back({r.join(), {}});
    std::size_t unit;
    if (!r.next(ts[t].slot, unit)) {
      stopped[t] = true;
      --active;
      continue;
    }
    ts[t].took.push_back(unit);  // a thread that got a unit runs it, even if it stops then
    if (stop_every != 0 && step % stop_every == stop_every - 1 && t + 1 < takers) {
      stopped[t] = true;
      --active;
    }
  }
  return ts;
}

struct split_case {
  std::size_t units;
  unsigned parts;
  unsigned spare;
  unsigned takers;
};

class UnitRanges : public ::testing::TestWithParam<split_case> {};

TEST_P(UnitRanges, EveryUnitGoesToExactlyOneThread) {
  const split_case c = GetParam();
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    for (unsigned stop_every : {0u, 5u}) {
      unit_ranges r;
      r.reset(c.units, c.parts, c.spare);
      std::vector<int> count(c.units, 0);
      for (const taker& t : drain(r, c.takers, seed * 7919, stop_every))
        for (std::size_t u : t.took) {
          ASSERT_LT(u, c.units);
          ++count[u];
        }
      // Units a stopped thread never asked for are taken by the others.
      EXPECT_EQ(count, std::vector<int>(c.units, 1)) << "seed " << seed << ", stop every " << stop_every;
      EXPECT_FALSE(r.has_units());
    }
  }
}

TEST_P(UnitRanges, AThreadWithASlotRunsLongRunsOfConsecutiveUnits) {
  const split_case c = GetParam();
  unit_ranges r;
  r.reset(c.units, c.parts, c.spare);
  std::size_t runs = 0;
  for (const taker& t : drain(r, c.takers, 12345, 0)) {
    if (t.slot == unit_ranges::kNoSlot) continue;  // threads beyond the slots take single units
    for (std::size_t i = 0; i < t.took.size(); ++i) runs += i == 0 || t.took[i] != t.took[i - 1] + 1;
  }
  // Each thread's own range is one run; each steal starts one more, and a steal takes
  // half of the largest range left, so that a range is split a logarithmic number of
  // times: far fewer runs than units once the ranges are long.
  const std::size_t log_units = 64 - __builtin_clzll(c.units + 1);
  EXPECT_LE(runs, std::max<std::size_t>(c.parts, c.takers) * log_units) << c.units << " units in " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnitRanges,
                         ::testing::Values(split_case{0, 4, 2, 3}, split_case{1, 1, 0, 1}, split_case{1, 8, 2, 5},
                                           split_case{5, 8, 2, 12}, split_case{7, 2, 0, 2},
                                           split_case{256, 8, 2, 1}, split_case{256, 8, 2, 9},
                                           split_case{256, 8, 2, 16}, split_case{688, 8, 2, 8},
                                           split_case{1000, 1, 2, 4}, split_case{4097, 3, 1, 7}),
                         [](const auto& info) {
                           const split_case& c = info.param;
                           return std::to_string(c.units) + "units_" + std::to_string(c.parts) + "parts_" +
                                  std::to_string(c.spare) + "spare_" + std::to_string(c.takers) + "threads";
                         });

TEST(UnitRangesOrder, EachThreadStartsOnARangeOfItsOwnAndRunsItFrontToBack) {
  unit_ranges r;
  r.reset(12, 3, 0);
  const unsigned a = r.join(), b = r.join(), c = r.join();
  std::vector<std::size_t> got_a, got_b, got_c;
  std::size_t unit;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(r.next(a, unit));
    got_a.push_back(unit);
    ASSERT_TRUE(r.next(b, unit));
    got_b.push_back(unit);
    ASSERT_TRUE(r.next(c, unit));
    got_c.push_back(unit);
  }
  EXPECT_EQ(got_a, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(got_b, (std::vector<std::size_t>{4, 5, 6, 7}));
  EXPECT_EQ(got_c, (std::vector<std::size_t>{8, 9, 10, 11}));
  EXPECT_FALSE(r.next(a, unit));
}

TEST(UnitRangesOrder, AnIdleThreadTakesTheBackHalfOfTheLargestRange) {
  unit_ranges r;
  r.reset(20, 2, 1);  // [0, 10) and [10, 20), one spare slot
  const unsigned owner = r.join(), late = r.join(), helper = r.join();
  std::size_t unit;
  ASSERT_TRUE(r.next(owner, unit));  // 0: [1, 10) and [10, 20) are left
  EXPECT_EQ(unit, 0u);
  // The helper has an empty slot: it takes [15, 20) of the larger range, 15 first.
  std::vector<std::size_t> helper_took;
  while (r.next(helper, unit) && helper_took.size() < 5) helper_took.push_back(unit);
  EXPECT_EQ(helper_took, (std::vector<std::size_t>{15, 16, 17, 18, 19}));
  // The late thread finds the front of its range untouched.
  ASSERT_TRUE(r.next(late, unit));
  EXPECT_EQ(unit, 10u);
}

TEST(UnitRangesOrder, ThreadsBeyondTheSlotsTakeSingleUnitsFromTheBack) {
  unit_ranges r;
  r.reset(8, 1, 0);
  const unsigned owner = r.join(), extra = r.join();
  EXPECT_EQ(extra, unit_ranges::kNoSlot);
  std::size_t unit;
  ASSERT_TRUE(r.next(extra, unit));
  EXPECT_EQ(unit, 7u);
  ASSERT_TRUE(r.next(owner, unit));
  EXPECT_EQ(unit, 0u);
  ASSERT_TRUE(r.next(extra, unit));
  EXPECT_EQ(unit, 6u);
}

// Threads that race for the units, more of them than slots, joining at once.
TEST(UnitRangesThreads, EveryUnitGoesToExactlyOneThread) {
  constexpr std::size_t kUnits = 100000;
  for (unsigned threads : {2u, 8u, 16u}) {
    unit_ranges r;
    r.reset(kUnits, 8, 2);
    std::vector<std::atomic<int>> count(kUnits);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        while (!go.load()) {
        }
        const unsigned slot = r.join();
        std::size_t unit;
        while (r.next(slot, unit)) count[unit].fetch_add(1, std::memory_order_relaxed);
      });
    go = true;
    for (auto& th : pool) th.join();
    std::size_t wrong = 0;
    for (auto& c : count) wrong += c.load() != 1;
    EXPECT_EQ(wrong, 0u) << threads << " threads";
  }
}

}  // namespace
