// The handler: what one command group records, and the checks parallel_for makes, in
// their order, before it records anything.

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

using sycl::detail::command_kind;
using sycl::detail::handler_access;
using sycl::detail::kernel_param_desc_t;

// The largest value each dimension of a global range, local range or offset may take; the cases
// below also hold products of dimensions and per-dimension sums of global and offset to it.
constexpr std::uint64_t kLimit = std::numeric_limits<std::int32_t>::max();  // 2^31 - 1

// The text expected with errc::runtime whenever a handler that already holds one action is given
// another.
const char* const kMultipleActions =
    "Attempt to set multiple actions for the command group. Command group must consist of a single kernel or "
    "explicit memory operation.";
// Expected with errc::nd_range when a global or local range, a product of its dimensions, or a
// global-plus-offset sum passes kLimit.
const char* const kRangeMessage =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";
// Expected with errc::nd_range when an offset dimension or the product of the offset's dimensions
// passes kLimit; the sum of global and offset gives kRangeMessage instead.
const char* const kOffsetMessage =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable offset check.";

// A vecra kernel whose record is a pointer, a pointer and a 64-bit value.
struct RecordedKernel : vx::kernel<1024> {
  const float* in;
  float* out;
  std::uint64_t count;
  // The test reads each field back from rec.args at params[i].offset, so these entries must
  // describe where in, out and count lie in the recorded copy: 0, 8 and 16 bytes in.
  static constexpr std::array<kernel_param_desc_t, 3> kernel_params = {{{3, 8, 0}, {3, 8, 8}, {1, 8, 16}}};
  // Becomes rec.kernel_name as given; an empty name is refused, as NamelessKernel shows.
  static std::string kernel_name() { return "recorded_kernel"; }
  void operator()(sycl::nd_item<2>) const {}
};

// A plain functor: no attribute, no descriptors, no name of its own.
struct PlainKernel {
  int value;
  void operator()(sycl::nd_item<2>) const {}
};

// Its empty name makes parallel_for fail with errc::kernel_not_supported, a check made after the
// second-action check and before the range checks.
struct NamelessKernel {
  static std::string kernel_name() { return ""; }
  void operator()(sycl::nd_item<2>) const {}
};

// Well inside every limit, for tests where only the kind or order of the action matters.
const nd_range<2> kSmall({64, 2}, {64, 1});

TEST(HandlerRecord, KernelLaunchRecordsGeometryCopyDescriptorsNameAndFlag) {
  auto h = handler_access::make();
  float in[4] = {};
  float out[4] = {};
  // The leading {} initialises the vx::kernel<1024> base; that base is what makes the launch vecra
  // with 1024 bytes of SLM.
  RecordedKernel k{{}, in, out, 12345};
  // A non-zero offset (7, 9) shows the offset is recorded along with the global and local ranges.
  const nd_range<2> r({128, 3}, {64, 1}, sycl::id<2>(7, 9));
  h->parallel_for(r, k);
  k.count = 1;  // the record holds a copy, taken at the call

  const auto& rec = handler_access::record(*h);
  EXPECT_EQ(rec.kind, command_kind::kernel);
  EXPECT_EQ(rec.range, r);
  EXPECT_EQ(rec.kernel_name, "recorded_kernel");
  EXPECT_TRUE(rec.vecra);
  EXPECT_EQ(rec.slm_bytes, 1024u);
  ASSERT_EQ(rec.param_count, 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rec.params[i], RecordedKernel::kernel_params[i]) << "entry " << i;

  // Each descriptor finds its field in the recorded copy.
  ASSERT_NE(rec.args, nullptr);
  // rec.args points at the copy of the functor; memcpy reads each field at its descriptor's offset
  // without assuming a type at that address.
  const auto* bytes = static_cast<const unsigned char*>(rec.args);
  const float* in_copy;
  float* out_copy;
  std::uint64_t count_copy;
  std::memcpy(&in_copy, bytes + rec.params[0].offset, sizeof in_copy);
  std::memcpy(&out_copy, bytes + rec.params[1].offset, sizeof out_copy);
  std::memcpy(&count_copy, bytes + rec.params[2].offset, sizeof count_copy);
  EXPECT_EQ(in_copy, in);
  EXPECT_EQ(out_copy, out);
  // 12345, not the 1 stored after the call, shows the copy was taken when parallel_for ran.
  EXPECT_EQ(count_copy, 12345u);
  // The recorded host-side copy; host_path_test runs it through rec.kernel->run().
  EXPECT_NE(rec.kernel, nullptr);
}

TEST(HandlerRecord, PlainFunctorIsNamedByItsTypeAndIsNoVecraKernel) {
  auto h = handler_access::make();
  h->parallel_for(kSmall, PlainKernel{5});
  const auto& rec = handler_access::record(*h);
  EXPECT_EQ(rec.kind, command_kind::kernel);
  EXPECT_FALSE(rec.vecra);
  EXPECT_EQ(rec.slm_bytes, 0u);
  EXPECT_EQ(rec.param_count, 0u);
  // Only a substring is checked, since the name is derived from the type and its exact spelling is
  // not fixed here.
  EXPECT_NE(rec.kernel_name.find("PlainKernel"), std::string::npos) << rec.kernel_name;
}

TEST(HandlerRecord, MemcpyHostTaskAndDependencies) {
  // Seven letters plus the terminating NUL, so sizeof src is 8 and all 8 bytes are recorded.
  char src[8] = "abcdefg";
  char dst[8] = {};
  auto h = handler_access::make();
  h->memcpy(dst, src, sizeof src);
  const auto& rec = handler_access::record(*h);
  EXPECT_EQ(rec.kind, command_kind::memcpy);
  EXPECT_EQ(rec.dst, dst);
  EXPECT_EQ(rec.src, src);
  EXPECT_EQ(rec.bytes, sizeof src);

  auto m = handler_access::make();
  m->memset(dst, 0x7f, 3);
  EXPECT_EQ(handler_access::record(*m).kind, command_kind::memset);
  EXPECT_EQ(handler_access::record(*m).dst, dst);
  EXPECT_EQ(handler_access::record(*m).fill, 0x7f);
  EXPECT_EQ(handler_access::record(*m).bytes, 3u);

  auto t = handler_access::make();
  sycl::event e;
  t->depends_on(e);
  // Dependencies accumulate and duplicates are kept: one event plus a vector of the same event
  // twice gives 3 entries.
  t->depends_on(std::vector<sycl::event>{e, e});
  t->host_task([] {});
  EXPECT_EQ(handler_access::record(*t).kind, command_kind::host_task);
  EXPECT_EQ(handler_access::record(*t).deps.size(), 3u);
}

TEST(HandlerRecord, BadMemoryOperationsAreRefusedAndRecordNothing) {
  char buf[4] = {};
  auto h = handler_access::make();
  const auto null_dst = caught([&] { h->memcpy(nullptr, buf, 4); });
  ASSERT_TRUE(null_dst.has_value());
  EXPECT_EQ(null_dst->code(), sycl::make_error_code(sycl::errc::invalid));
  const auto null_src = caught([&] { h->memcpy(buf, nullptr, 4); });
  ASSERT_TRUE(null_src.has_value());
  EXPECT_EQ(null_src->code(), sycl::make_error_code(sycl::errc::invalid));
  const auto null_fill = caught([&] { h->memset(nullptr, 0, 4); });
  ASSERT_TRUE(null_fill.has_value());
  EXPECT_EQ(null_fill->code(), sycl::make_error_code(sycl::errc::invalid));
  // An empty std::function is refused like a null pointer.
  const auto empty_task = caught([&] { h->host_task(std::function<void()>()); });
  ASSERT_TRUE(empty_task.has_value());
  EXPECT_EQ(empty_task->code(), sycl::make_error_code(sycl::errc::invalid));
  // After four refusals nothing was recorded, so the handler still takes an action below.
  EXPECT_EQ(handler_access::record(*h).kind, command_kind::none);

  h->memcpy(nullptr, nullptr, 0);  // copying nothing needs no memory
  EXPECT_EQ(handler_access::record(*h).kind, command_kind::memcpy);
}

// ---- a second action -----------------------------------------------------------------

enum class action { kernel, memcpy, host_task };

void record_action(sycl::handler& h, action a, const nd_range<2>& r = kSmall) {
  // Static so the recorded pointers stay valid after return; the kernel's null pointers do not
  // matter because it is never run.
  static char src[16];
  static char dst[16];
  switch (a) {
    case action::kernel:
      h.parallel_for(r, RecordedKernel{{}, nullptr, nullptr, 1});
      break;
    case action::memcpy:
      h.memcpy(dst, src, sizeof src);
      break;
    case action::host_task:
      h.host_task([] {});
      break;
  }
}

// Combine gives all nine pairs, including the same action twice.
class SecondAction : public ::testing::TestWithParam<std::tuple<action, action>> {};

TEST_P(SecondAction, IsRefusedWithTheRuntimeErrorAndTheFirstStays) {
  const auto [first, second] = GetParam();
  auto h = handler_access::make();
  record_action(*h, first);
  // A copy by value, since record() returns a reference that would show any change made by the
  // refused call.
  const sycl::detail::command_record before = handler_access::record(*h);

  EXPECT_SYCL_ERROR(record_action(*h, second), sycl::errc::runtime, kMultipleActions);
  const auto& after = handler_access::record(*h);
  EXPECT_EQ(after.kind, before.kind);
  EXPECT_EQ(after.kernel, before.kernel);
  EXPECT_EQ(after.kernel_name, before.kernel_name);
  EXPECT_EQ(after.range, before.range);
  EXPECT_EQ(after.dst, before.dst);
  EXPECT_EQ(after.bytes, before.bytes);
}

INSTANTIATE_TEST_SUITE_P(AllPairs, SecondAction,
                         ::testing::Combine(::testing::Values(action::kernel, action::memcpy, action::host_task),
                                            ::testing::Values(action::kernel, action::memcpy, action::host_task)));

// A memcpy then a nameless kernel fails with the second-action error, not
// errc::kernel_not_supported, so the action check comes before the name check.
TEST(HandlerChecks, SecondActionIsCheckedBeforeTheName) {
  auto h = handler_access::make();
  record_action(*h, action::memcpy);
  EXPECT_SYCL_ERROR(h->parallel_for(kSmall, NamelessKernel{}), sycl::errc::runtime, kMultipleActions);
}

// A second kernel with a global range of 2^31 fails with the second-action error, not
// errc::nd_range, so the action check precedes the range checks.
TEST(HandlerChecks, SecondActionIsCheckedBeforeTheRange) {
  auto h = handler_access::make();
  record_action(*h, action::kernel);
  EXPECT_SYCL_ERROR(record_action(*h, action::kernel, nd_range<2>({kLimit + 1, 1}, {1, 1})), sycl::errc::runtime,
                    kMultipleActions);
}

// With no earlier action, a nameless kernel on an out-of-limit range gets
// errc::kernel_not_supported: the name is checked before the range.
TEST(HandlerChecks, NameIsCheckedBeforeTheRange) {
  auto h = handler_access::make();
  const auto error = caught([&] { h->parallel_for(nd_range<2>({kLimit + 1, 1}, {1, 1}), NamelessKernel{}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), sycl::make_error_code(sycl::errc::kernel_not_supported)) << error->what();
  EXPECT_EQ(handler_access::record(*h).kind, command_kind::none);
}

// ---- range limits --------------------------------------------------------------------

struct range_case {
  const char* name;
  std::uint64_t global[2];
  std::uint64_t local[2];
  std::uint64_t offset[2];
  // Null means the launch is accepted; otherwise the text expected with errc::nd_range.
  const char* message;  // null: the launch is recorded
};
// Gives gtest the case name in failure output.
void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

class RangeLimits : public ::testing::TestWithParam<range_case> {};

// A refused launch leaves kind none, no kernel and an empty name, so the checks run before the
// functor copy and name are recorded.
TEST_P(RangeLimits, AreCheckedBeforeAnythingIsRecorded) {
  const range_case& c = GetParam();
  const nd_range<2> r({c.global[0], c.global[1]}, {c.local[0], c.local[1]}, sycl::id<2>(c.offset[0], c.offset[1]));
  auto h = handler_access::make();
  if (c.message == nullptr) {
    h->parallel_for(r, RecordedKernel{{}, nullptr, nullptr, 1});
    EXPECT_EQ(handler_access::record(*h).kind, command_kind::kernel);
    EXPECT_EQ(handler_access::record(*h).range, r);
  } else {
    EXPECT_SYCL_ERROR(h->parallel_for(r, RecordedKernel{{}, nullptr, nullptr, 1}), sycl::errc::nd_range, c.message);
    const auto& rec = handler_access::record(*h);
    EXPECT_EQ(rec.kind, command_kind::none);
    EXPECT_EQ(rec.kernel, nullptr);
    EXPECT_TRUE(rec.kernel_name.empty());
  }
}

// One past kLimit, the smallest refused value.
constexpr std::uint64_t kOver = kLimit + 1;  // 2^31
const char* const kRange = kRangeMessage;
const char* const kOffset = kOffsetMessage;

// Worked limits: 2048*1048575 = 2^31-2048 passes while 2048*1048576 = 2^31 fails; 2^32*2^32 would
// wrap to 0 in 64 bits yet must fail; 65536*32768 = 2^31 fails for local and offset products
// alike; 2^30 + (2^30-1) = kLimit passes, 2^30 + 2^30 fails with the range text. Global and local
// are checked before the offset, the offset before the sum, and zero-sized ranges pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeLimits,
    ::testing::Values(
        range_case{"global0_at_limit", {kLimit, 1}, {1, 1}, {0, 0}, nullptr},
        range_case{"global0_over", {kOver, 1}, {1, 1}, {0, 0}, kRange},
        range_case{"global1_at_limit", {1, kLimit}, {1, 1}, {0, 0}, nullptr},
        range_case{"global1_over", {1, kOver}, {1, 1}, {0, 0}, kRange},
        range_case{"global_product_below", {2048, 1048575}, {64, 1}, {0, 0}, nullptr},
        range_case{"global_product_over", {2048, 1048576}, {64, 1}, {0, 0}, kRange},
        range_case{"global_product_would_wrap", {std::uint64_t(1) << 32, std::uint64_t(1) << 32}, {1, 1}, {0, 0},
                   kRange},
        range_case{"local0_at_limit", {kLimit, 1}, {kLimit, 1}, {0, 0}, nullptr},
        range_case{"local0_over", {1, 1}, {kOver, 1}, {0, 0}, kRange},
        range_case{"local1_over", {1, 1}, {1, kOver}, {0, 0}, kRange},
        range_case{"local_product_over", {1, 1}, {65536, 32768}, {0, 0}, kRange},
        range_case{"offset0_at_limit", {0, 1}, {1, 1}, {kLimit, 0}, nullptr},
        range_case{"offset0_over", {0, 1}, {1, 1}, {kOver, 0}, kOffset},
        range_case{"offset1_over", {1, 0}, {1, 1}, {0, kOver}, kOffset},
        range_case{"offset_product_over", {0, 0}, {1, 1}, {65536, 32768}, kOffset},
        range_case{"sum0_at_limit", {std::uint64_t(1) << 30, 1}, {1, 1}, {(std::uint64_t(1) << 30) - 1, 0}, nullptr},
        range_case{"sum0_over", {std::uint64_t(1) << 30, 1}, {1, 1}, {std::uint64_t(1) << 30, 0}, kRange},
        range_case{"sum1_over", {1, kLimit}, {1, 1}, {0, 1}, kRange},
        range_case{"global_before_offset", {kOver, 1}, {1, 1}, {kOver, 0}, kRange},
        range_case{"local_before_offset", {1, 1}, {kOver, 1}, {kOver, 0}, kRange},
        range_case{"offset_before_sum", {kLimit, 1}, {1, 1}, {kOver, 0}, kOffset},
        range_case{"zero_global", {0, 5}, {0, 0}, {0, 0}, nullptr},
        range_case{"zero_everything", {0, 0}, {0, 0}, {0, 0}, nullptr}),
    [](const ::testing::TestParamInfo<range_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_test
