#pragma once
// The SYCL 2020 subset this platform provides: what the module's launchers and kernels use.

#include "code_location.hpp"
#include "device.hpp"
#include "event.hpp"
#include "exception.hpp"
#include "half.hpp"
#include "handler.hpp"
#include "kernel_desc.hpp"
#include "native.hpp"
#include "nd_item.hpp"
#include "nd_range.hpp"
#include "queue.hpp"
#include "range.hpp"
