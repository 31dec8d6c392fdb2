// Checked execution: every faulty access of a small kernel becomes the error of its
// launch, naming kernel, work-group, work-item, address and size, and is not performed;
// accesses that keep the rules pass; per-byte access counts of checked launches.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using ::testing::HasSubstr;

constexpr auto kCached = vx::cache_hint::cached;
constexpr auto kWriteBack = vx::cache_hint::write_back;
// The SLM size FaultyKernel declares. The SLM faults are measured against it: for example, 8
// floats (32 bytes) at offset 48 end at byte 80, which is 16 bytes past the end.
constexpr std::uint32_t kSlmBytes = 64;
// The count of registered floats in `buf`, which is 256 bytes. A 16-float block at buf + 64 lies
// wholly past the end, and one at buf + 56 has its last 8 floats past the end.
constexpr std::size_t kBufFloats = 64;

// Each enumerator picks one branch of FaultyKernel::act. Each branch holds one access the checker
// must refuse. The exception is divergence, whose fault is the skipped barrier in operator().
enum class fault {
  global_read_outside,
  global_read_straddling,
  global_write_outside,
  global_write_straddling,
  global_read_misaligned,
  global_write_misaligned,
  global_read_other_device,
  slm_write_outside,
  slm_read_outside,
  slm_write_misaligned,
  slm_read_misaligned,
  slm_scatter_outside,
  slm_scatter_misaligned,
  slm_write_then_read,
  slm_read_then_write,
  slm_write_then_write,
  slm_overlapping_blocks,
  slm_block_over_a_word,
  divergence,
};

// Work-item (2, 0) of work-group (1, 0) is the culprit; where two work-items are needed,
// work-item (1, 0) of the same group makes the first access. With `observe` the culprit
// first zeroes SLM, catches its own fault and copies SLM out, so that a test sees what
// the refused access left.
struct FaultyKernel : vx::kernel<kSlmBytes> {
  fault f;
  bool observe;
  float* buf;          // kBufFloats registered floats, then unregistered slack
  const float* other;  // registered for device 1
  float* slm_copy;     // 16 registered floats
  // The name the launch error must contain, as "kernel faulty_kernel".
  static std::string kernel_name() { return "faulty_kernel"; }

  // Launched as two groups of four. The culprit is global item 6, and the partner is global item
  // 5.
  void operator()(sycl::nd_item<2> item) const {
    const bool in_group = item.get_group(0) == 1;
    const bool culprit = in_group && item.get_local_linear_id() == 2;
    const bool partner = in_group && item.get_local_linear_id() == 1;
    if (culprit && observe) {
      vx::slm_block_store<float, 16>(0, vx::simd<float, 16>(0.0f));
      try {
        act(culprit, partner);
      } catch (const sycl::exception&) {
      }
      // This copy runs after the refused access, so slm_copy shows only zeros if that access wrote
      // nothing to SLM.
      vx::block_store<float, 16, kWriteBack, kWriteBack>(slm_copy, vx::slm_block_load<float, 16>(0));
    } else {
      act(culprit, partner);
      // Here the culprit returns before the barrier its three group-mates reach, which the checker
      // must report as barrier divergence.
      if (f == fault::divergence && culprit) return;
    }
    // Every case except divergence reaches this barrier. It comes after act, so the partner's and
    // the culprit's accesses fall in the same barrier interval, which is what makes the race cases
    // races.
    vx::barrier();
  }

  void act(bool culprit, bool partner) const {
    const vx::simd<float, 16> sevens(7.0f);
    // A byte view of `buf`, so that bytes + 2 is an address inside the registration that is not a
    // multiple of 4.
    auto* bytes = reinterpret_cast<char*>(buf);
    switch (f) {
      case fault::global_read_outside:
        if (culprit) (void)vx::block_load<float, 16, kCached, kCached>(buf + kBufFloats);
        break;
      case fault::global_read_straddling:
        // The block starts 32 bytes before the end, so half of it is inside `buf` and half is in
        // the slack. The whole access must be refused, not only its outer half.
        if (culprit) (void)vx::block_load<float, 16, kCached, kCached>(buf + kBufFloats - 8);
        break;
      case fault::global_write_outside:
        if (culprit) vx::block_store<float, 16, kWriteBack, kWriteBack>(buf + kBufFloats, sevens);
        break;
      case fault::global_write_straddling:
        if (culprit) vx::block_store<float, 16, kWriteBack, kWriteBack>(buf + kBufFloats - 8, sevens);
        break;
      case fault::global_read_misaligned:
        if (culprit) (void)vx::block_load<float, 16, kCached, kCached>(reinterpret_cast<float*>(bytes + 2));
        break;
      case fault::global_write_misaligned:
        if (culprit) vx::block_store<float, 16, kWriteBack, kWriteBack>(reinterpret_cast<float*>(bytes + 2), sevens);
        break;
      case fault::global_read_other_device:
        if (culprit) (void)vx::block_load<float, 16, kCached, kCached>(other);
        break;
      case fault::slm_write_outside:
        // Offset 48 is inside the 64 bytes and is 16-aligned, so only the end of the block lies
        // out of range.
        if (culprit) vx::slm_block_store<float, 8, 4>(48, sevens.select<8, 1>(0));
        break;
      case fault::slm_read_outside:
        // 4 floats (16 bytes) at offset 56 end at byte 72.
        if (culprit) (void)vx::slm_block_load<float, 4, 4>(56);
        break;
      case fault::slm_write_misaligned:
        // Offset 4 is in range, but the expected reason shows that a 16-byte block here must sit
        // on a 16-byte boundary.
        if (culprit) vx::slm_block_store<float, 4>(4, sevens.select<4, 1>(0));
        break;
      case fault::slm_read_misaligned:
        // Offset 8 is inside the SLM and 4-aligned, yet not 16-aligned, so alignment is the only
        // rule this block load breaks.
        if (culprit) (void)vx::slm_block_load<float, 4>(8);
        break;
      case fault::slm_scatter_outside: {
        vx::simd<std::uint32_t, 3> offsets;
        // Only the third lane, at offset 64, is out of range. Because the whole scatter must be
        // refused, lanes 0 and 1 must not land either; the observe path checks this.
        offsets[0] = 0, offsets[1] = 4, offsets[2] = 64;
        if (culprit) vx::slm_scatter<float, 3>(offsets, sevens.select<3, 1>(0));
        break;
      }
      case fault::slm_scatter_misaligned: {
        vx::simd<std::uint32_t, 2> offsets;
        // Lane 0 at offset 0 is valid, and lane 1 at byte 6 is not a multiple of 4.
        offsets[0] = 0, offsets[1] = 6;
        if (culprit) vx::slm_scatter<float, 2>(offsets, sevens.select<2, 1>(0));
        break;
      }
      case fault::slm_write_then_read:
        // The partner writes word 0, and the culprit reads it with no barrier between them. The
        // error must name the culprit's read and work-item 1.
        if (partner) vx::slm_block_store<float, 1, 4>(0, vx::simd<float, 1>(1.0f));
        if (culprit) (void)vx::slm_block_load<float, 1, 4>(0);
        break;
      case fault::slm_read_then_write:
        // Reads by several items pass, as CleanKernel shows, but a write to bytes another item
        // read in the same interval must be refused.
        if (partner) (void)vx::slm_block_load<float, 1, 4>(0);
        if (culprit) vx::slm_block_store<float, 1, 4>(0, vx::simd<float, 1>(1.0f));
        break;
      case fault::slm_write_then_write:
        if (partner) vx::slm_block_store<float, 1, 4>(0, vx::simd<float, 1>(1.0f));
        if (culprit) vx::slm_block_store<float, 1, 4>(0, vx::simd<float, 1>(2.0f));
        break;
      case fault::slm_overlapping_blocks:
        // The partner's block covers bytes 0–15, and the culprit's word at 12 overlaps only its
        // last 4 bytes. The message names byte 12 as the shared byte.
        if (partner) vx::slm_block_store<float, 4>(0, sevens.select<4, 1>(0));
        if (culprit) (void)vx::slm_block_load<float, 1, 4>(12);
        break;
      case fault::slm_block_over_a_word:
        // This is the reverse overlap: one word at 12 against a 16-byte read from 0. A conflict
        // must be found by byte, not by where each block starts.
        if (partner) vx::slm_block_store<float, 1, 4>(12, vx::simd<float, 1>(1.0f));
        if (culprit) (void)vx::slm_block_load<float, 4>(0);
        break;
      case fault::divergence:
        break;
    }
  }
};

// Formats a pointer as the error message does: "address 0x" followed by lowercase hex with no
// padding.
std::string hex_address(const void* p) {
  std::ostringstream s;
  s << "address 0x" << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return s.str();
}

struct fault_case {
  const char* name;
  fault f;
  bool observe;
  const char* reason;
  // This may be null for the race and divergence cases, where only `reason` is matched.
  std::string (*where)(const float* buf, const float* other);  // the access as the error names it
};
// Lets GoogleTest print a parameter by its name instead of its raw bytes.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class CheckedFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(CheckedFault, IsTheLaunchsErrorAndIsNotPerformed) {
  const fault_case& c = GetParam();
  // `buf` gets slack after its 64 floats. The slack is read below to catch stores that spilled
  // past the end.
  device_buffer<float> buf(kBufFloats, 16);
  device_buffer<float> slm_copy(16);
  std::vector<float> other_storage(16);
  // 64 bytes registered for device 1. A read there is inside a live allocation, but not one of
  // device 0, the only device the expected message names.
  checked::register_allocation(other_storage.data(), 64, 1);
  // The -1 prefill makes an observe case fail if the culprit never copied SLM out.
  for (std::size_t i = 0; i < 16; ++i) slm_copy[i] = -1.0f;

  checked::scoped_enable checks;
  sycl::queue q;
  launch(q, nd_range<2>({8, 1}, {4, 1}),
         FaultyKernel{{}, c.f, c.observe, buf.data(), other_storage.data(), slm_copy.data()});
  // `error` holds what wait_and_throw raised, if anything.
  const auto error = caught([&] { q.wait_and_throw(); });
  // Dropped right after the launch, before other_storage goes out of scope.
  checked::unregister_allocation(other_storage.data());

  ASSERT_TRUE(error.has_value()) << "the fault went unnoticed";
  EXPECT_EQ(error->code(), sycl::make_error_code(sycl::errc::kernel));
  const std::string what = error->what();
  EXPECT_THAT(what, HasSubstr("kernel faulty_kernel, work-group (1, 0), work-item (2, 0)"));
  EXPECT_THAT(what, HasSubstr(c.reason));
  if (c.where != nullptr) {
    EXPECT_THAT(what, HasSubstr(c.where(buf.data(), other_storage.data())));
  }
  // A second wait must not raise the same error again.
  EXPECT_NO_THROW(q.wait_and_throw()) << "the error was raised twice";

  // Nothing was written: not the buffer, not the memory beside it, not SLM.
  for (std::size_t i = 0; i < kBufFloats; ++i) ASSERT_EQ(buf[i], 0.0f) << "buffer float " << i;
  // The straddling and outside stores must leave the slack zero as well, so none of their lanes
  // may be performed.
  for (std::size_t i = 0; i < buf.slack_size(); ++i) ASSERT_EQ(buf.slack()[i], 0.0f) << "float " << i << " past the end";
  // Only the observe cases, which are the SLM bounds, alignment and scatter faults, copied SLM
  // out.
  if (c.observe) {
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(slm_copy[i], 0.0f) << "SLM float " << i;
  }
}

// Size 64 is the 16 floats of each global block in bytes.
std::string at_end(const float* buf, const float*) { return hex_address(buf + kBufFloats) + ", size 64"; }
std::string before_end(const float* buf, const float*) { return hex_address(buf + kBufFloats - 8) + ", size 64"; }
std::string misaligned(const float* buf, const float*) {
  return hex_address(reinterpret_cast<const char*>(buf) + 2) + ", size 64";
}
std::string on_other(const float*, const float* other) { return hex_address(other) + ", size 64"; }
// For example, slm_at<48, 32> gives "offset 48, size 32".
template <int Offset, int Size>
std::string slm_at(const float*, const float*) {
  return "offset " + std::to_string(Offset) + ", size " + std::to_string(Size);
}

// The reasons quote different parts of one message. Some match its head, "global read at address",
// and some its tail, "lies outside every live allocation of device 0". Together the cases check
// the whole wording. The final lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckedFault,
    ::testing::Values(
        fault_case{"global_read_outside", fault::global_read_outside, false,
                   "global read at address", at_end},
        fault_case{"global_read_straddling", fault::global_read_straddling, false,
                   "lies outside every live allocation of device 0", before_end},
        fault_case{"global_write_outside", fault::global_write_outside, false,
                   "lies outside every live allocation of device 0", at_end},
        fault_case{"global_write_straddling", fault::global_write_straddling, false,
                   "global write at address", before_end},
        fault_case{"global_read_misaligned", fault::global_read_misaligned, false, "is not aligned to 4 bytes",
                   misaligned},
        fault_case{"global_write_misaligned", fault::global_write_misaligned, false, "is not aligned to 4 bytes",
                   misaligned},
        fault_case{"global_read_other_device", fault::global_read_other_device, false,
                   "lies outside every live allocation of device 0", on_other},
        fault_case{"slm_write_outside", fault::slm_write_outside, true,
                   "shared-local-memory write at offset 48, size 32 lies outside the 64 bytes the kernel declares",
                   slm_at<48, 32>},
        fault_case{"slm_read_outside", fault::slm_read_outside, true,
                   "shared-local-memory read at offset 56, size 16 lies outside the 64 bytes", slm_at<56, 16>},
        fault_case{"slm_write_misaligned", fault::slm_write_misaligned, true, "is not aligned to 16 bytes",
                   slm_at<4, 16>},
        fault_case{"slm_read_misaligned", fault::slm_read_misaligned, true, "is not aligned to 16 bytes",
                   slm_at<8, 16>},
        fault_case{"slm_scatter_outside", fault::slm_scatter_outside, true, "lies outside the 64 bytes",
                   slm_at<64, 4>},
        fault_case{"slm_scatter_misaligned", fault::slm_scatter_misaligned, true, "is not aligned to 4 bytes",
                   slm_at<6, 4>},
        fault_case{"slm_write_then_read", fault::slm_write_then_read, false,
                   "shared-local-memory read at offset 0, size 4 races with work-item 1", nullptr},
        fault_case{"slm_read_then_write", fault::slm_read_then_write, false,
                   "shared-local-memory write at offset 0, size 4 races with work-item 1", nullptr},
        fault_case{"slm_write_then_write", fault::slm_write_then_write, false,
                   "shared-local-memory write at offset 0, size 4 races with work-item 1", nullptr},
        fault_case{"slm_overlapping_blocks", fault::slm_overlapping_blocks, false,
                   "races with work-item 1 (byte 12", nullptr},
        fault_case{"slm_block_over_a_word", fault::slm_block_over_a_word, false,
                   "shared-local-memory read at offset 0, size 16 races with work-item 1 (byte 12", nullptr},
        fault_case{"divergence", fault::divergence, false, "barrier divergence", nullptr}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

// Harmless as it happens on this machine, the same faults pass without checks.
TEST(CheckedSwitch, OffLetsTheSameKernelsRunUnchecked) {
  device_buffer<float> buf(kBufFloats, 16);
  device_buffer<float> slm_copy(16);
  // Turns checks off for this thread's launches until `off` is destroyed.
  checked::scoped_enable off(false);
  sycl::queue q;
  // These four faults only read misaligned memory or race inside SLM. None of them stores outside
  // an allocation.
  for (fault f : {fault::global_read_misaligned, fault::slm_read_misaligned, fault::slm_write_then_read,
                  fault::slm_write_then_write}) {
    // `other` is null because none of these cases reads it.
    launch(q, nd_range<2>({8, 1}, {4, 1}), FaultyKernel{{}, f, false, buf.data(), nullptr, slm_copy.data()});
    EXPECT_NO_THROW(q.wait_and_throw());
  }
}

TEST(CheckedSwitch, ChecksApplyFromTheSubmissionThatSawThemOn) {
  {
    checked::scoped_enable on;
    EXPECT_TRUE(checked::enabled());
    {
      // An inner block overrides the outer one and gives the outer setting back when it closes.
      checked::scoped_enable off(false);
      EXPECT_FALSE(checked::enabled());
    }
    EXPECT_TRUE(checked::enabled());
  }
  device_buffer<float> buf(kBufFloats, 16);
  sycl::queue q;
  sycl::event e;
  {
    checked::scoped_enable on;
    // The block closes before the wait, yet the launch still faults. The setting is taken when the
    // launch is submitted, not when it runs.
    e = launch(q, nd_range<2>({8, 1}, {4, 1}),
               FaultyKernel{{}, fault::global_read_misaligned, false, buf.data(), nullptr, nullptr});
  }
  EXPECT_THROW(e.wait_and_throw(), sycl::exception);
}

// A block is its own thread's: another thread's launches keep that thread's setting,
// whatever blocks are open elsewhere, and each thread's blocks may close in any order.
TEST(CheckedSwitch, ABlockCoversTheLaunchesOfItsOwnThread) {
  device_buffer<float> buf(kBufFloats, 16);
  auto submit_fault = [&](sycl::queue& q) {
    return launch(q, nd_range<2>({8, 1}, {4, 1}),
                  FaultyKernel{{}, fault::global_read_misaligned, false, buf.data(), nullptr, nullptr});
  };
  sycl::queue q;
  // This thread keeps checks on for the whole test.
  checked::scoped_enable on;
  bool other_saw = true;
  sycl::event other_launch;
  std::thread other([&] {
    checked::scoped_enable off(false);
    other_saw = checked::enabled();
    // This launch runs unchecked even though the main thread has checks on.
    other_launch = submit_fault(q);
  });
  other.join();
  EXPECT_TRUE(checked::enabled());
  EXPECT_FALSE(other_saw);
  EXPECT_NO_THROW(other_launch.wait_and_throw());
  // The main thread's own launches are still checked after the other thread's block has closed.
  EXPECT_THROW(submit_fault(q).wait_and_throw(), sycl::exception);

  // The default, read on a fresh thread because this thread has a block open.
  const bool initial = [] {
    bool seen = false;
    std::thread([&] { seen = checked::enabled(); }).join();
    return seen;
  }();
  std::thread([&] {
    // open_block returns an id, which close_block takes. Blocks may close in any order.
    const std::uint64_t outer = checked::open_block(initial);
    const std::uint64_t inner = checked::open_block(!initial);
    checked::close_block(outer);
    EXPECT_EQ(checked::enabled(), !initial);  // the inner block still decides
    checked::close_block(outer);              // closed already: ignored
    EXPECT_EQ(checked::enabled(), !initial);
    checked::close_block(inner);
    EXPECT_EQ(checked::enabled(), initial);  // back to the default
  }).join();
}

TEST(CheckedSwitch, FollowsTheEnvironment) {
  const char* env = std::getenv("SARVENKIT_CHECKED");
  // Checks are on by default only when SARVENKIT_CHECKED is exactly "1". Unset or any other value
  // means off.
  EXPECT_EQ(checked::enabled(), env != nullptr && std::string(env) == "1");
}

// Accesses that keep the rules pass: reads of the same bytes by many work-items, a write
// and its reads separated by a barrier, and every access inside registered memory.
struct CleanKernel : vx::kernel<256> {
  const float* in;
  float* out;
  void operator()(sycl::nd_item<2> item) const {
    const auto me = static_cast<std::uint32_t>(item.get_local_linear_id());
    // Item 0 fills SLM bytes 0–63 from `in`. The barrier orders this write before everyone's read.
    if (me == 0) vx::slm_block_store<float, 16>(0, vx::block_load<float, 16, kCached, kCached>(in));
    vx::barrier();
    const auto shared = vx::slm_block_load<float, 16>(0);  // read by everyone
    // Each of the 32 items writes its own word at bytes 64–191. No two writes overlap, and all
    // stay inside the 256 bytes. me % 16 picks a lane, so item k writes in[k % 16].
    vx::slm_block_store<float, 1, 4>(64 + 4 * me, shared.select<1, 1>(me % 16));
    vx::barrier();
    // Bytes 64–127 are the words of items 0–15, which hold in[0..15], so `out` must equal `in`.
    if (me == 0) vx::block_store<float, 16, kWriteBack, kWriteBack>(out, vx::slm_block_load<float, 16>(64));
  }
};

TEST(CheckedRules, AccessesThatKeepThemPass) {
  device_buffer<float> in(16);
  device_buffer<float> out(16);
  for (std::size_t i = 0; i < 16; ++i) in[i] = static_cast<float>(i) + 0.5f;
  checked::scoped_enable checks;
  sycl::queue q;
  // One group of 32, so all items share one SLM and the barriers cover every one of them.
  launch(q, nd_range<2>({32, 1}, {32, 1}), CleanKernel{{}, in.data(), out.data()});
  q.wait_and_throw();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], in[i]);
}

// Reads one block of `in`; the sum goes out through a plain store, which is not checked.
struct ReadKernel : vx::kernel<> {
  const float* in;
  float* sum;
  void operator()(sycl::nd_item<2>) const {
    // `sum` can be host memory because only this block load is checked.
    const auto v = vx::block_load<float, 16, kCached, kCached>(in);
    *sum = v[0] + v[15];
  }
};

TEST(CheckedRules, AnUnregisteredAllocationIsNoLongerLive) {
  device_buffer<float> in(16);
  float sum = -1;
  checked::scoped_enable checks;
  sycl::queue q;
  EXPECT_TRUE(checked::is_registered(in.data()));
  launch(q, nd_range<2>({1, 1}, {1, 1}), ReadKernel{{}, in.data(), &sum});
  q.wait_and_throw();  // the allocation was the last one the worker found
  // The buffer starts zeroed, so v[0] + v[15] is 0.
  EXPECT_EQ(sum, 0.0f);
  checked::unregister_allocation(in.data());
  EXPECT_FALSE(checked::is_registered(in.data()));
  // The same read is refused once the registration is gone.
  launch(q, nd_range<2>({1, 1}, {1, 1}), ReadKernel{{}, in.data(), &sum});
  const auto error = caught([&] { q.wait_and_throw(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->what(), HasSubstr("global read at " + hex_address(in.data()) + ", size 64"));
  // Puts back the registration that `in` had, with all of its bytes on device 0.
  checked::register_allocation(in.data(), in.bytes(), 0);
}

// ---- the registry as a launch sees it --------------------------------------------------------

enum class registry_change {
  none,
  shrunk_after_submission,   // registered again, smaller, while the launch is queued
  shrunk_before_submission,  // ... before the launch is submitted
  unregistered_after_submission,
  registered_after_submission,  // unregistered until the launch is queued
};

struct registry_case {
  const char* name;
  registry_change change;
  // Whether the queued launch must fail.
  bool faults;
};
void PrintTo(const registry_case& c, std::ostream* os) { *os << c.name; }

class RegistryAtSubmission : public ::testing::TestWithParam<registry_case> {};

// A launch reads the second half of a 32-float buffer while its queue is held by a host
// task; the buffer's registration changes before or after the launch is submitted.
TEST_P(RegistryAtSubmission, DecidesWhatALaunchMayTouch) {
  const registry_case& c = GetParam();
  device_buffer<float> buf(32);
  float sum = -1;
  checked::scoped_enable checks;
  sycl::queue q;
  std::atomic<bool> open{false};
  // The host task holds the queue until `open` is set, so the launch stays queued while its
  // buffer's registration changes.
  q.submit([&](sycl::handler& h) {
    h.host_task([&] {
      while (!open.load()) std::this_thread::yield();
    });
  });
  // Registering the same base again with 64 bytes leaves floats 16–31, the bytes this launch
  // reads, outside.
  auto shrink = [&] { checked::register_allocation(buf.data(), 16 * sizeof(float), 0); };
  if (c.change == registry_change::shrunk_before_submission) shrink();
  if (c.change == registry_change::registered_after_submission) checked::unregister_allocation(buf.data());
  // Reads bytes 64–127 of `buf`.
  launch(q, nd_range<2>({1, 1}, {1, 1}), ReadKernel{{}, buf.data() + 16, &sum});
  if (c.change == registry_change::shrunk_after_submission) shrink();
  if (c.change == registry_change::unregistered_after_submission) checked::unregister_allocation(buf.data());
  if (c.change == registry_change::registered_after_submission)
    checked::register_allocation(buf.data(), buf.bytes(), 0);
  // Releases the host task, so the held launch now runs.
  open = true;
  const auto error = caught([&] { q.wait_and_throw(); });
  EXPECT_EQ(error.has_value(), c.faults) << (error ? error->what() : "no error");
  if (error) {
    EXPECT_THAT(error->what(), HasSubstr("global read at " + hex_address(buf.data() + 16) + ", size 64"));
  }

  // A launch submitted now sees the buffer as it is registered now.
  checked::register_allocation(buf.data(), 16 * sizeof(float), 0);
  // Shrunk again before this submission, so this launch must fail.
  launch(q, nd_range<2>({1, 1}, {1, 1}), ReadKernel{{}, buf.data() + 16, &sum});
  EXPECT_TRUE(caught([&] { q.wait_and_throw(); }).has_value());
  // Full size again before submission, so this read must pass.
  checked::register_allocation(buf.data(), buf.bytes(), 0);
  launch(q, nd_range<2>({1, 1}, {1, 1}), ReadKernel{{}, buf.data() + 16, &sum});
  EXPECT_FALSE(caught([&] { q.wait_and_throw(); }).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RegistryAtSubmission,
    ::testing::Values(registry_case{"unchanged", registry_change::none, false},
                      registry_case{"shrunk_after_submission", registry_change::shrunk_after_submission, false},
                      registry_case{"shrunk_before_submission", registry_change::shrunk_before_submission, true},
                      registry_case{"unregistered_after_submission", registry_change::unregistered_after_submission,
                                    true},
                      registry_case{"registered_after_submission", registry_change::registered_after_submission,
                                    true}),
    [](const ::testing::TestParamInfo<registry_case>& info) { return std::string(info.param.name); });

// ---- access counting ------------------------------------------------------------------------

// Work-item g reads its 16 floats twice and writes 4 floats at 8 g.
struct CountingKernel : vx::kernel<> {
  const float* in;
  float* out;
  void operator()(sycl::nd_item<2> item) const {
    const std::size_t g = item.get_global_id(0);
    // The two loads read the same 64 bytes, so each byte of `in` is read twice.
    const auto a = vx::block_load<float, 16, kCached, kCached>(in + 16 * g);
    const auto b = vx::block_load<float, 16, vx::cache_hint::uncached, vx::cache_hint::uncached>(in + 16 * g);
    // 16 bytes at byte 32 g. The next 16 bytes of each 32-byte stride are never written.
    vx::block_store<float, 4, kWriteBack, kWriteBack>(out + 8 * g, vx::simd<float, 4>((a + b).select<4, 1>(0)));
  }
};

TEST(AccessCounter, CountsEachByteOfCheckedLaunches) {
  constexpr std::size_t kItems = 16;
  device_buffer<float> in(16 * kItems);
  device_buffer<float> out(8 * kItems);
  checked::access_counter in_counts(in.data(), in.bytes());
  checked::access_counter out_counts(out.data(), out.bytes());
  // A third counter over bytes 100–199 of `in`, overlapping in_counts. It still sees every read
  // there.
  checked::access_counter middle(reinterpret_cast<char*>(in.data()) + 100, 100);
  sycl::queue q;
  {
    checked::scoped_enable checks;
    launch(q, nd_range<2>({kItems, 1}, {4, 1}), CountingKernel{{}, in.data(), out.data()});
    q.wait_and_throw();
  }
  EXPECT_EQ(in_counts.reads(), std::vector<std::uint32_t>(in.bytes(), 2));
  EXPECT_EQ(in_counts.writes(), std::vector<std::uint32_t>(in.bytes(), 0));
  EXPECT_EQ(middle.reads(), std::vector<std::uint32_t>(100, 2));
  std::vector<std::uint32_t> written(out.bytes(), 0);
  for (std::size_t g = 0; g < kItems; ++g)
    for (std::size_t b = 0; b < 16; ++b) written[32 * g + b] = 1;
  EXPECT_EQ(out_counts.writes(), written);
  EXPECT_EQ(out_counts.reads(), std::vector<std::uint32_t>(out.bytes(), 0));

  // Unchecked launches are not counted; reset() starts again from zero.
  {
    checked::scoped_enable off(false);
    launch(q, nd_range<2>({kItems, 1}, {4, 1}), CountingKernel{{}, in.data(), out.data()});
    q.wait_and_throw();
  }
  // Still 2: the unchecked launch added nothing.
  EXPECT_EQ(in_counts.reads(), std::vector<std::uint32_t>(in.bytes(), 2));
  // Clears the counts, so later checked launches count from zero.
  in_counts.reset();
  EXPECT_EQ(in_counts.reads(), std::vector<std::uint32_t>(in.bytes(), 0));
}

}  // namespace
}  // namespace runtime_test
