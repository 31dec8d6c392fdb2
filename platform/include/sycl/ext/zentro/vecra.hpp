#pragma once
// The vecra explicit-SIMD extension: one work-item is one hardware thread working on
// whole vectors.

#include "../../half.hpp"
#include "../../nd_item.hpp"
#include "vecra/memory.hpp"
#include "vecra/phased.hpp"
#include "vecra/simd.hpp"
