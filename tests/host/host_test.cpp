// The host side of both operators, below Python: the interpreter check, the submission
// sequence, the launchers' range limits and the promise never to wait on the device.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/zentro/checked.hpp>
#include <sycl/sycl.hpp>

#include "attention/sdp_xpu_kernel_fp16_vecra.hpp"
#include "common/xpu_submission.hpp"
#include "linear/linear_xpu_kernel_fp16_vecra.hpp"
#include "module/python_version.hpp"
#include "platform/sarvenkit/src/allocator.hpp"
#include "platform/sarvenkit/src/profiler.hpp"

namespace tarsio {

// Declared here so the ErrorLocation cases can call the two operator entry points straight from
// C++, where their argument checks run before anything reaches a queue.
at::Tensor linear_forward(at::Tensor input, at::Tensor weight);
at::Tensor sdp_forward(at::Tensor q, at::Tensor k, at::Tensor v);

namespace {

// Every queue lookup and tensor in these tests uses XPU device 0, so each before-and-after count
// refers to that device's current stream.
const c10::Device kXpu(c10::DeviceType::XPU, 0);

// A case pairs the version the module was built for with a full interpreter version string;
// matches is the expected result of python_version_matches.
struct VersionCase {
  const char* built_for;
  const char* running;
  bool matches;
};

// Makes gtest print a failing case as the two strings rather than as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.built_for << " vs " << c.running; }

class PythonVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersion, MatchesOnlyTheSameMinorVersion) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(python_version_matches(c.built_for, c.running), c.matches) << c.built_for << " vs " << c.running;
}

// The cases pin the rule to the minor number as a whole. "3.11" matches "3.11.2 …" and a bare
// "3.11", but not "3.1.4" (a shorter minor) or "3.110.0" (a longer one that shares the prefix
// "3.11").
INSTANTIATE_TEST_SUITE_P(Cases, PythonVersion,
                         testing::Values(VersionCase{"3.11", "3.11.2 (main, Apr 28 2025) [GCC 12.2.0]", true},
                                         VersionCase{"3.11", "3.11", true},
                                         VersionCase{"3.11", "3.1.4 (default)", false},
                                         VersionCase{"3.11", "3.110.0", false},
                                         VersionCase{"3.11", "3.10.12 (main)", false},
                                         VersionCase{"3.9", "3.9.18 (main)", true},
                                         VersionCase{"3.9", "3.10.0", false},
                                         VersionCase{"3.9", "3.8.10", false}));

// Tests read this count before and after a call to prove whether anything was enqueued, whatever
// the queue still has running.
std::uint64_t submitted(sycl::queue& q) { return q.ext_zentro_submitted(); }

// The HPU lookup must fail with PyTorch's not-linked error from current_xpu_queue itself, before
// any queue is returned.
TEST(Submission, DeviceTypeWithoutGuardFailsBeforeAnyQueue) {
  try {
    current_xpu_queue(c10::Device(c10::DeviceType::HPU, 0));
    FAIL() << "expected an error";
  } catch (const c10::Error& e) {
    EXPECT_NE(std::string(e.what()).find("PyTorch is not linked with support for hpu devices"), std::string::npos)
        << e.what();
  }
}

// The throwing command group must propagate its exception and leave no record. The empty
// submission that follows shows the session is recording, so the single record and the single
// added count both come from it.
TEST(Submission, ThrowingCommandGroupEnqueuesAndRecordsNothing) {
  sycl::queue& q = current_xpu_queue(kXpu);
  const std::uint64_t before = submitted(q);
  auto session = std::make_shared<sarvenkit::ProfileSession>();
  session->start();
  EXPECT_THROW(submit_xpu_kernel(q, [](sycl::handler&) { throw std::runtime_error("recording failed"); }),
               std::runtime_error);
  submit_xpu_kernel(q, [](sycl::handler&) {});  // the session does record what is submitted
  session->stop();
  EXPECT_EQ(session->records().size(), 1u);
  EXPECT_EQ(submitted(q), before + 1);
}

// exchangeStream returns the stream it replaced. Restoring it is what makes the last check hold,
// and it keeps later tests off the pool stream.
TEST(Submission, FollowsTheCurrentStream) {
  auto* guard = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  sycl::queue& first = current_xpu_queue(kXpu);
  const c10::Stream other = guard->getStreamFromGlobalPool(kXpu);
  const c10::Stream previous = guard->exchangeStream(other);
  sycl::queue& second = current_xpu_queue(kXpu);
  guard->exchangeStream(previous);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(current_xpu_queue(kXpu) == first);
}

// A launch whose geometry breaks the 32-bit id limits is refused inside its command
// group: the runtime's nd_range error, nothing enqueued.
void expect_nd_range_refusal(const std::function<void()>& launch) {
  sycl::queue& q = current_xpu_queue(kXpu);
  const std::uint64_t before = submitted(q);
  auto session = std::make_shared<sarvenkit::ProfileSession>();
  session->start();
  try {
    launch();
    FAIL() << "expected the range check to refuse the launch";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::nd_range);
    EXPECT_STREQ(e.what(),
                 "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range "
                 "check.");
  }
  // Stopping only after the catch lets the empty record list and the unchanged count show that the
  // refusal left nothing behind.
  session->stop();
  EXPECT_TRUE(session->records().empty());
  EXPECT_EQ(submitted(q), before);
}

// A launch that passes the range check runs; under checked execution its first access
// through the null pointers below fails, and the launch reports that instead.
void expect_range_accepted(const std::function<void()>& launch) {
  // Checked execution is on only for this scope. A launch whose null pointers would otherwise go
  // unnoticed surfaces as an errc::kernel exception at wait_and_throw.
  sycl::ext::zentro::checked::scoped_enable checks;
  sycl::queue& q = current_xpu_queue(kXpu);
  const std::uint64_t before = submitted(q);
  launch();
  // One added submission means the range check passed and the command was enqueued; the failure
  // appears only when the queue is waited on.
  EXPECT_EQ(submitted(q), before + 1);
  try {
    q.wait_and_throw();
    FAIL() << "expected the checked launch to fail on its first access";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::kernel);
    EXPECT_NE(std::string(e.what()).find("outside every live allocation"), std::string::npos) << e.what();
  }
}

// With the other arguments fixed, 524288 (2^19) in the fifth argument is refused and 524287 is
// accepted, which pins the boundary exactly.
TEST(LauncherRanges, HalfSingleBlockAtTheLimit) {
  expect_nd_range_refusal(
      [] { sdp_xpu_kernel_fp16(nullptr, nullptr, nullptr, nullptr, 524288, 32, 128, kXpu, 0, 0); });
  expect_range_accepted([] { sdp_xpu_kernel_fp16(nullptr, nullptr, nullptr, nullptr, 524287, 32, 128, kXpu, 0, 0); });
}

TEST(LauncherRanges, HalfChunkedAtTheLimit) {
  expect_nd_range_refusal(
      [] { sdp_xpu_kernel_fp16(nullptr, nullptr, nullptr, nullptr, 1 << 20, 32, 129, kXpu, 0, 0); });
}

// The single-precision launcher can cross the limit two independent ways: 2^20 in the fifth
// argument or 2^25 in the sixth. 2^20 - 1 in the fifth is still accepted.
TEST(LauncherRanges, SinglePrecisionAtTheLimit) {
  expect_nd_range_refusal([] { sdp_xpu_kernel_fp32(nullptr, nullptr, nullptr, nullptr, 1 << 20, 32, 1, kXpu); });
  expect_nd_range_refusal(
      [] { sdp_xpu_kernel_fp32(nullptr, nullptr, nullptr, nullptr, 1, std::uint64_t(1) << 25, 1, kXpu); });
  expect_range_accepted([] { sdp_xpu_kernel_fp32(nullptr, nullptr, nullptr, nullptr, (1 << 20) - 1, 32, 1, kXpu); });
}

TEST(LauncherRanges, LinearGeometryBeyondTheLimit) {
  // 2^25 groups of 16 features give a global range of 2^31.
  expect_nd_range_refusal([] {
    // 2^29 features in groups of 16 give 2^25 groups. The existing note's 2^31 is one past the
    // largest int, 2^31 - 1.
    qlinear_xpu_kernel_fp16<c10::Half>(nullptr, nullptr, nullptr, 1, std::uint64_t(1) << 29, 4096, kXpu);
  });
}

// Tensors that claim more than the kernels' 32-bit offsets reach, over a small real
// allocation: the refusal comes before anything is read.
TEST(LinearOperator, RefusesSizesBeyondThirtyTwoBitOffsets) {
  const auto options = at::TensorOptions().device(kXpu).dtype(at::kHalf);
  // Only 64 halves are really allocated. Any read through the oversized views below would leave
  // the allocation, so the test relies on the refusal coming first.
  at::Tensor backing = at::zeros({64}, options);
  const auto huge = [&](at::IntArrayRef sizes) {
    return at::for_blob(backing.data_ptr(), sizes).options(options).target_device(kXpu).make_tensor();
  };
  struct Case {
    at::Tensor input, weight;
  };
  // 524304 x 4096 = 2,147,549,184 halves, which is 4,295,098,368 bytes, just over 2^32. 195084 x
  // 11008 = 2,147,484,672 halves, 1024 past 2^31, so both weights cross the limit only barely.
  const Case cases[] = {
      {huge({1, 4096}), huge({524304, 4096})},   // weight of more than 4 GiB
      {huge({1, 11008}), huge({195084, 11008})},  // likewise for K = 11008
  };
  for (const Case& c : cases) {
    sycl::queue& q = current_xpu_queue(kXpu);
    const std::uint64_t before = submitted(q);
    try {
      linear_xpu_forward(c.input, c.weight);
      FAIL() << "expected a refusal for weight " << c.weight.sizes();
    } catch (const c10::Error& e) {
      EXPECT_NE(e.msg().find("4 GiB"), std::string::npos) << e.msg();
    }
    // Checked per case: a refusal must not enqueue a partial launch.
    EXPECT_EQ(submitted(q), before);
  }
}

TEST(AttentionOperator, RefusesOffsetsBeyondThirtyTwoBits) {
  const auto options = at::TensorOptions().device(kXpu).dtype(at::kHalf);
  at::Tensor q = at::zeros({1, 32, 1, 128}, options);
  // Only 128 halves back the cache. Its batch stride of 32 << 27 = 2^32 elements and head stride
  // of 2^27 describe offsets far past them, so only an early refusal keeps this from reading
  // outside the allocation.
  at::Tensor backing = at::zeros({128}, options);
  // A cache whose heads stand 2^27 elements apart: head 31 starts 7.75 GiB in.
  at::Tensor kv = at::for_blob(backing.data_ptr(), {1, 32, 3, 128})
                      .strides({std::int64_t(32) << 27, std::int64_t(1) << 27, 128, 1})
                      .options(options)
                      .target_device(kXpu)
                      .make_tensor();
  sycl::queue& queue = current_xpu_queue(kXpu);
  const std::uint64_t before = submitted(queue);
  try {
    sdp_xpu_forward(q, kv, kv);
    FAIL() << "expected a refusal";
  } catch (const c10::Error& e) {
    EXPECT_NE(e.msg().find("4 GiB"), std::string::npos) << e.msg();
  }
  EXPECT_EQ(submitted(queue), before);
}

// Called from C++, the dispatcher launches only the kernels of the types they read:
// another type gets an error naming it, with nothing allocated or enqueued.
TEST(AttentionDispatch, RefusesTypesWithoutAKernel) {
  // bfloat16, double and int each must be refused, and the message must name the type.
  for (const at::ScalarType type : {at::kBFloat16, at::kDouble, at::kInt}) {
    const auto options = at::TensorOptions().device(kXpu).dtype(type);
    at::Tensor q = at::zeros({1, 2, 1, 128}, options);
    at::Tensor kv = at::zeros({1, 2, 3, 128}, options);
    sycl::queue& queue = current_xpu_queue(kXpu);
    // Settles the zero fills before the baselines are taken, so only the dispatch call could move
    // the submission count or allocated bytes.
    queue.wait();
    const std::uint64_t before = submitted(queue);
    const std::size_t allocated = sarvenkit::memory_stats(0).allocated_bytes;
    try {
      sdp_xpu_dispatch(q, kv, kv, 1, 2, 3, 256, kv.stride(0), kv.stride(1));
      FAIL() << "expected a refusal for " << type;
    } catch (const c10::Error& e) {
      EXPECT_NE(e.msg().find(std::string("got ") + c10::toString(type) + "; nothing was launched"),
                std::string::npos)
          << e.msg();
    }
    EXPECT_EQ(submitted(queue), before);
    // An unchanged allocated_bytes on device 0 shows the refusal came before any output or scratch
    // allocation.
    EXPECT_EQ(sarvenkit::memory_stats(0).allocated_bytes, allocated);
  }
}

TEST(LinearOperator, ReturnsWhileTheQueueIsBusy) {
  const auto options = at::TensorOptions().device(kXpu).dtype(at::kHalf);
  at::Tensor x = at::ones({2, 4096}, options);
  at::Tensor w = at::ones({16, 4096}, options);
  sycl::queue& q = current_xpu_queue(kXpu);
  q.wait();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The host task blocks until release is set. Until then the queue cannot finish this task, and
  // the forward pass is enqueued while it is still pending.
  q.submit([&](sycl::handler& h) { h.host_task([released] { released.wait(); }); });
  const std::uint64_t before = submitted(q);
  at::Tensor out = linear_xpu_forward(x, w);
  EXPECT_EQ(submitted(q), before + 1);
  // A completed count below the pre-launch count proves linear_xpu_forward returned without
  // waiting for the device.
  EXPECT_LT(q.ext_zentro_completed(), before);  // the holding task is still running
  release.set_value();
  q.wait_and_throw();
  // Each output is 4096 products of 1 x 1. Their sum, 4096 = 2^12, is exact in half, so at::equal
  // can demand exact values in the {2, 16} result, whose 16 is the weight's row count.
  EXPECT_TRUE(at::equal(out.cpu(), at::full({2, 16}, 4096.0, at::kHalf)));
}

// message must equal e.msg() as a whole. location must appear in what() right after "Exception
// raised from ", in the form function at file:line.
struct LocationCase {
  const char* name;
  std::function<void()> call;
  const char* message;
  const char* location;
};

// Only the name is printed; the std::function member has no printable form.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

// Each refusal names the function, source file and line it is known by, wherever the
// code stands.
class ErrorLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(ErrorLocation, NamesFunctionFileAndLine) {
  const LocationCase& c = GetParam();
  try {
    c.call();
    FAIL() << "expected " << c.message;
  } catch (const c10::Error& e) {
    EXPECT_EQ(e.msg(), c.message);
    EXPECT_NE(std::string(e.what()).find(std::string("Exception raised from ") + c.location), std::string::npos)
        << e.what();
  }
}

// These helpers make zero tensors: xpu() on device 0 in any type, half by default, and cpu() in
// half on the host.
at::Tensor xpu(at::IntArrayRef sizes, at::ScalarType type = at::kHalf) {
  return at::zeros(sizes, at::TensorOptions().device(kXpu).dtype(type));
}
at::Tensor cpu(at::IntArrayRef sizes) { return at::zeros(sizes, at::kHalf); }

INSTANTIATE_TEST_SUITE_P(
    Checks, ErrorLocation,
    testing::Values(
        LocationCase{"InputOnCpu", [] { linear_forward(cpu({1, 4096}), xpu({16, 4096})); },
                     "input must be a XPU tensor", "linear_forward at linear_xpu_fp16:45"},
        LocationCase{"InputStrided", [] { linear_forward(xpu({4096, 2}).t(), xpu({16, 4096})); },
                     "input must be contiguous", "linear_forward at linear_xpu_fp16:45"},
        LocationCase{"WeightOnCpu", [] { linear_forward(xpu({1, 4096}), cpu({16, 4096})); },
                     "weights must be a XPU tensor", "linear_forward at linear_xpu_fp16:46"},
        LocationCase{"WeightStrided", [] { linear_forward(xpu({1, 4096}), xpu({4096, 16}).t()); },
                     "weights must be contiguous", "linear_forward at linear_xpu_fp16:46"},
        LocationCase{"QOnCpu", [] { sdp_forward(cpu({1, 2, 1, 128}), xpu({1, 2, 3, 128}), xpu({1, 2, 3, 128})); },
                     "q must be a XPU tensor", "sdp_forward at linear_xpu_fp16:56"},
        LocationCase{"KOnCpu", [] { sdp_forward(xpu({1, 2, 1, 128}), cpu({1, 2, 3, 128}), xpu({1, 2, 3, 128})); },
                     "k must be a XPU tensor", "sdp_forward at linear_xpu_fp16:57"},
        LocationCase{"VOnCpu", [] { sdp_forward(xpu({1, 2, 1, 128}), xpu({1, 2, 3, 128}), cpu({1, 2, 3, 128})); },
                     "v must be a XPU tensor", "sdp_forward at linear_xpu_fp16:58"},
        LocationCase{"QLen", [] { sdp_forward(xpu({1, 2, 2, 128}), xpu({1, 2, 3, 128}), xpu({1, 2, 3, 128})); },
                     "q_len must be 1 for this kernel impl", "sdp_xpu_forward at sdp_xpu_kernel_fp16_vecra:630"},
        LocationCase{"HeadSize", [] { sdp_forward(xpu({1, 2, 1, 64}), xpu({1, 2, 3, 64}), xpu({1, 2, 3, 64})); },
                     "hidden dim must be 128 for this kernel impl", "sdp_xpu_forward at sdp_xpu_kernel_fp16_vecra:631"},
        LocationCase{"ElementType",
                     [] { linear_forward(xpu({1, 4096}, at::kBFloat16), xpu({16, 4096}, at::kBFloat16)); },
                     "\"qlinear_forward_xpu\" not implemented for 'BFloat16'",
                     "operator() at linear_xpu_kernel_fp16_vecra:459"}),
    [](const testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarsio
