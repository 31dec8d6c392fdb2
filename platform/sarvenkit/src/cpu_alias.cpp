/*
 * Builds CPU tensors and storages over the bytes of XPU storages, and XPU views of them, sharing
 * the memory instead of copying it.
 */
#include "cpu_alias.hpp"

#include <c10/core/CPUAllocator.h>

namespace sarvenkit {

c10::Storage cpu_storage_alias(const c10::Storage& storage) {
  // The DataPtr carries no deleter, so the bytes stay owned by `storage`; the CPU allocator only
  // serves a later resize.
  return c10::Storage(c10::make_intrusive<c10::StorageImpl>(
      c10::StorageImpl::use_byte_size_t(), storage.nbytes(),
      c10::DataPtr(const_cast<void*>(storage.data()), c10::Device(c10::DeviceType::CPU)), c10::GetCPUAllocator(),
      /*resizable=*/true));
}

at::Tensor cpu_alias(const at::Tensor& t, c10::Storage cpu_storage) {
  at::Tensor alias = at::detail::make_tensor<c10::TensorImpl>(std::move(cpu_storage),
                                                              c10::DispatchKeySet(c10::DispatchKey::CPU), t.dtype());
  alias.unsafeGetTensorImpl()->set_sizes_and_strides(t.sizes(), t.strides(), t.storage_offset());
  // The conjugate and negative bits go along, so CPU kernels see the values `t` stands for.
  alias._set_conj(t.is_conj());
  alias._set_neg(t.is_neg());
  return alias;
}

at::Tensor xpu_view(const at::Tensor& base, caffe2::TypeMeta dtype, c10::IntArrayRef sizes, c10::IntArrayRef strides,
                    int64_t storage_offset) {
  // Built from base's storage and key set, the view is an XPU tensor that keeps that storage
  // alive.
  at::Tensor view = at::detail::make_tensor<c10::TensorImpl>(c10::TensorImpl::VIEW, c10::Storage(base.storage()),
                                                             base.key_set(), dtype);
  view.unsafeGetTensorImpl()->set_sizes_and_strides(sizes, strides, storage_offset);
  return view;
}

}  // namespace sarvenkit
