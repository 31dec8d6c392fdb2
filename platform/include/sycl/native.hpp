#pragma once
// sycl::native: the device's fast elementary functions.

#include <cmath>

namespace sycl::native {

inline float exp2(float x) { return std::exp2(x); }

}  // namespace sycl::native
