#pragma once
// A small vecra kernel for the package's own tests, launched the way kernel launchers
// do. No PyTorch headers: it compiles like any kernel.

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace sarvenkit::testing {

constexpr std::uint32_t kScaleSlmBytes = 128;
constexpr std::size_t kScaleFloatsPerGroup = 64;

// submit_scale() submits y[i] = factor * x[i] for n floats (a multiple of
// kScaleFloatsPerGroup) on `queue`, reporting `site` as its launch site.
sycl::event submit_scale(sycl::queue& queue, const float* x, float* y, std::size_t n, float factor,
                         const sycl::detail::code_location& site);

}  // namespace sarvenkit::testing
