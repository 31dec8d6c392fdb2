// The boxed fallback: every operator without an XPU kernel runs its CPU kernel on the
// very memory of the XPU tensors, once the queues of their devices are idle.

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu_alias.hpp"
#include "streams.hpp"

namespace sarvenkit {

namespace {

bool is_xpu(const at::Tensor& t) { return t.defined() && t.device().type() == c10::DeviceType::XPU; }

// map_tensors() is `v` with every tensor in it (alone, in a list, or in a list of
// optional tensors) replaced by fn(tensor).
template <typename F>
c10::IValue map_tensors(const c10::IValue& v, F&& fn) {
  if (v.isTensor()) return fn(v.toTensor());
  if (v.isTensorList()) {
    c10::List<at::Tensor> out;
    for (const at::Tensor& t : v.toTensorList()) out.push_back(fn(t));
    return out;
  }
  if (v.isList()) {
    c10::List<c10::IValue> list = v.toList();
    c10::impl::GenericList out(list.elementType());
    for (const c10::IValue& e : list) out.push_back(map_tensors(e, fn));
    return out;
  }
  return v;
}

template <typename F>
void for_each_tensor(const c10::IValue& v, F&& fn) {
  if (v.isTensor()) {
    fn(v.toTensor());
  } else if (v.isTensorList()) {
    for (const at::Tensor& t : v.toTensorList()) fn(t);
  } else if (v.isList()) {
    for (const c10::IValue& e : v.toList()) for_each_tensor(e, fn);
  }
}

// for_each_pair() calls fn(a, b) for the tensors at the same places of `a` and `b`.
template <typename F>
void for_each_pair(const c10::IValue& a, const c10::IValue& b, F&& fn) {
  std::vector<at::Tensor> as, bs;
  for_each_tensor(a, [&](const at::Tensor& t) { as.push_back(t); });
  for_each_tensor(b, [&](const at::Tensor& t) { bs.push_back(t); });
  TORCH_INTERNAL_ASSERT(as.size() == bs.size());
  for (std::size_t i = 0; i < as.size(); ++i) fn(as[i], bs[i]);
}

bool lacks_half_kernel(const c10::Error& e) {
  return std::string(e.what_without_backtrace()).find("not implemented for 'Half'") != std::string::npos;
}

// Aliases keeps one CPU storage per XPU storage, so that arguments sharing memory keep
// sharing it, and results that are views of an argument can be mapped back.
class Aliases {
 public:
  at::Tensor alias(const at::Tensor& t) {
    c10::StorageImpl* key = t.storage().unsafeGetStorageImpl();
    auto it = by_xpu_.find(key);
    if (it == by_xpu_.end()) {
      it = by_xpu_.emplace(key, cpu_storage_alias(t.storage())).first;
      storages_.push_back({it->second, t});
    }
    return cpu_alias(t, it->second);
  }

  // xpu_tensor_of() is an XPU tensor whose memory a CPU storage still stands for, or
  // null.
  const at::Tensor* xpu_tensor_of(const c10::Storage& cpu) const {
    for (const auto& [alias, xpu] : storages_)
      if (alias.unsafeGetStorageImpl() == cpu.unsafeGetStorageImpl() && alias.data() == xpu.storage().data())
        return &xpu;
    return nullptr;
  }

 private:
  std::unordered_map<c10::StorageImpl*, c10::Storage> by_xpu_;
  std::vector<std::pair<c10::Storage, at::Tensor>> storages_;
};

bool same_view(const at::Tensor& a, const at::Tensor& b) {
  return a.data_ptr() == b.data_ptr() && a.sizes() == b.sizes() && a.strides() == b.strides() &&
         a.dtype() == b.dtype();
}

// write_back() makes the XPU tensor `xpu` hold what the operator left in `used`, the
// CPU tensor it was given for it: nothing to do when `used` still is an alias of it,
// else a resize and a copy.
void write_back(const at::Tensor& xpu, const at::Tensor& used) {
  if (same_view(xpu, used)) return;
  at::Tensor source = used;
  if (used.storage().data() == xpu.storage().data()) source = used.clone();
  if (xpu.sizes() != source.sizes()) xpu.resize_(source.sizes());
  xpu.copy_(source);
}

c10::IValue widen_half(const c10::IValue& v) {
  return map_tensors(v, [](const at::Tensor& t) {
    return t.defined() && t.scalar_type() == at::kHalf ? t.to(at::kFloat) : t;
  });
}

c10::IValue widen_dtype_argument(const c10::Argument& arg, const c10::IValue& v) {
  const bool is_dtype = arg.type()->kind() == c10::TypeKind::OptionalType
                            ? arg.type()->castRaw<c10::OptionalType>()->getElementType()->kind() ==
                                  c10::TypeKind::ScalarTypeType
                            : arg.type()->kind() == c10::TypeKind::ScalarTypeType;
  if (is_dtype && v.isInt() && static_cast<at::ScalarType>(v.toInt()) == at::kHalf)
    return static_cast<int64_t>(at::kFloat);
  return widen_half(v);
}

}  // namespace

void xpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  const c10::FunctionSchema& schema = op.schema();
  const std::size_t num_args = schema.arguments().size();
  const std::size_t begin = stack->size() - num_args;

  // The devices involved; the first one receives new results.
  std::vector<c10::DeviceIndex> devices;
  auto note = [&](c10::DeviceIndex index) {
    if (std::find(devices.begin(), devices.end(), index) == devices.end()) devices.push_back(index);
  };
  for (std::size_t i = begin; i < stack->size(); ++i) {
    const c10::IValue& v = (*stack)[i];
    for_each_tensor(v, [&](const at::Tensor& t) {
      if (is_xpu(t)) note(t.device().index());
    });
    if (v.isDevice() && v.toDevice().type() == c10::DeviceType::XPU) note(resolve_device(v.toDevice()));
  }
  TORCH_CHECK(!devices.empty(), schema.name(), ": no XPU tensor or device among the arguments");
  TORCH_CHECK(devices.size() == 1, "Expected all tensors to be on the same device, but found at least two devices, xpu:",
              static_cast<int>(devices[0]), " and xpu:", static_cast<int>(devices[1]), "! (when checking arguments of ",
              schema.name(), ")");
  const c10::Device target(c10::DeviceType::XPU, devices.front());
  for (c10::DeviceIndex d : devices) wait_device(d);

  std::vector<c10::IValue> originals(stack->begin() + begin, stack->end());
  Aliases aliases;
  for (std::size_t i = begin; i < stack->size(); ++i) {
    c10::IValue& v = (*stack)[i];
    if (v.isDevice() && v.toDevice().type() == c10::DeviceType::XPU) {
      v = c10::Device(c10::DeviceType::CPU);
      continue;
    }
    v = map_tensors(v, [&](const at::Tensor& t) { return is_xpu(t) ? aliases.alias(t) : t; });
  }
  std::vector<c10::IValue> used(stack->begin() + begin, stack->end());

  bool widened = false;
  try {
    op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
  } catch (const c10::Error& e) {
    bool has_half = false;
    for (const c10::IValue& v : used)
      for_each_tensor(v, [&](const at::Tensor& t) { has_half |= t.defined() && t.scalar_type() == at::kHalf; });
    if (!has_half || !lacks_half_kernel(e)) throw;
    // The CPU kernel has no Half kernel: run it in float and round the results.
    stack->resize(begin);
    for (std::size_t i = 0; i < num_args; ++i) used[i] = widen_dtype_argument(schema.arguments()[i], used[i]);
    stack->insert(stack->end(), used.begin(), used.end());
    widened = true;
    op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
  }

  // Arguments the operator writes: make the originals hold the results.
  std::vector<std::pair<c10::TensorImpl*, at::Tensor>> original_of;
  for (std::size_t i = 0; i < num_args; ++i) {
    const c10::AliasInfo* info = schema.arguments()[i].alias_info();
    const bool written = info != nullptr && info->isWrite();
    for_each_pair(originals[i], used[i], [&](const at::Tensor& orig, const at::Tensor& u) {
      if (!orig.defined() || !u.defined()) return;
      original_of.emplace_back(u.unsafeGetTensorImpl(), orig);
      if (!written) return;
      if (is_xpu(orig)) {
        write_back(orig, u);
      } else if (!orig.is_same(u)) {
        if (orig.sizes() != u.sizes()) orig.resize_(u.sizes());
        orig.copy_(u);
      }
    });
  }

  // Results: an argument comes back as its original, a view of an argument's memory as
  // the same view of the XPU storage, anything else as a copy on the target device.
  const std::size_t num_returns = schema.returns().size();
  for (std::size_t i = stack->size() - num_returns; i < stack->size(); ++i) {
    (*stack)[i] = map_tensors((*stack)[i], [&](const at::Tensor& r) -> at::Tensor {
      if (!r.defined() || is_xpu(r)) return r;
      for (const auto& [impl, orig] : original_of)
        if (impl == r.unsafeGetTensorImpl()) return orig;
      if (const at::Tensor* xpu = aliases.xpu_tensor_of(r.storage()))
        return xpu_view(*xpu, r.dtype(), r.sizes(), r.strides(), r.storage_offset());
      const at::ScalarType dtype = widened && r.scalar_type() == at::kFloat ? at::kHalf : r.scalar_type();
      return r.to(r.options().device(target).dtype(dtype));
    });
  }
}

}  // namespace sarvenkit
