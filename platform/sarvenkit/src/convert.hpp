#pragma once
// Copies between CPU tensors that stand for device memory (aliases, private copies),
// with fast paths for what the device's copies and its fallback convert on every call
// of a decode step: Half to and from float, and plain copies of one dense layout.

#include <ATen/ATen.h>

namespace sarvenkit {

// Elements per task of a conversion's loop over threads.
constexpr int64_t kConvertGrain = int64_t{1} << 16;

// same_dense_layout() tells whether both tensors have one dense layout: their elements
// lie in numel() places from data_ptr() on, in the same order in both.
bool same_dense_layout(const at::Tensor& a, const at::Tensor& b);

// convert() copies the CPU tensor `src` into the CPU tensor `dst` (of src's sizes, or
// sizes src broadcasts to), with the values and bits that dst.copy_(src) gives. Over
// one dense layout and disjoint memory it converts Half to and from float with F16C in
// one pass, rounding to nearest even, and a NaN to Half as PyTorch does (the quiet NaN
// of its sign), and it copies one element type with memcpy; anything else, including
// what copy_() refuses (overlapping memory), goes to copy_().
void convert(const at::Tensor& dst, const at::Tensor& src);

}  // namespace sarvenkit
