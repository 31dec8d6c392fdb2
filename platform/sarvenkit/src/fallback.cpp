// The boxed fallback: every operator without an XPU kernel runs its CPU kernel on the
// very memory of the XPU tensors, once the queues of their devices are idle.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <torch/library.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#endif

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

// convert() copies the CPU tensor `src` into the CPU tensor `dst` of the same sizes.
// Between Half and float over one dense layout it converts the memory in one pass with
// F16C, rounding to nearest even as PyTorch's copy does: the widened path of a Half
// operator converts its operands and results on every call, and PyTorch's copy costs
// several times the conversion at the sizes of a decode step.
void convert(const at::Tensor& dst, const at::Tensor& src) {
#if defined(__F16C__) && defined(__AVX__)
  const at::ScalarType from = src.scalar_type(), to = dst.scalar_type();
  const bool half_float = (from == at::kHalf && to == at::kFloat) || (from == at::kFloat && to == at::kHalf);
  if (half_float && src.sizes() == dst.sizes() && src.strides() == dst.strides() &&
      src.is_non_overlapping_and_dense() && !src.is_conj() && !src.is_neg() && !dst.is_neg()) {
    // One dense layout: the elements lie in numel() places from data_ptr() on, in the
    // same order in both tensors.
    const int64_t n = src.numel();
    constexpr int64_t kGrain = int64_t{1} << 16;
    if (from == at::kHalf) {
      const auto* in = static_cast<const std::uint16_t*>(src.data_ptr());
      auto* out = static_cast<float*>(dst.data_ptr());
      at::parallel_for(0, n, kGrain, [&](int64_t begin, int64_t end) {
        int64_t i = begin;
        for (; i + 8 <= end; i += 8)
          _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        for (; i < end; ++i) out[i] = c10::detail::fp16_ieee_to_fp32_value(in[i]);
      });
    } else {
      const auto* in = static_cast<const float*>(src.data_ptr());
      auto* out = static_cast<std::uint16_t*>(dst.data_ptr());
      at::parallel_for(0, n, kGrain, [&](int64_t begin, int64_t end) {
        int64_t i = begin;
        for (; i + 8 <= end; i += 8)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                           _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        for (; i < end; ++i) out[i] = c10::detail::fp16_ieee_from_fp32_value(in[i]);
      });
    }
    return;
  }
#endif
  dst.copy_(src);
}

// to_device() is a fresh XPU tensor on `target` holding `r` as `dtype`, with r's strides
// where they are dense. The device's queues have nothing for fresh memory, so it is
// filled from the host at once.
at::Tensor to_device(const at::Tensor& r, c10::Device target, at::ScalarType dtype) {
  const at::TensorOptions options = r.options().device(target).dtype(dtype);
  at::Tensor out = r.is_non_overlapping_and_dense() ? at::empty_strided(r.sizes(), r.strides(), options)
                                                    : at::empty(r.sizes(), options);
  convert(cpu_alias(out), r);
  return out;
}

// widened() is a float copy of the Half CPU tensor `t`, in t's layout where it is dense.
at::Tensor widened(const at::Tensor& t) {
  if (!t.is_non_overlapping_and_dense() || t.is_conj() || t.is_neg()) return t.to(at::kFloat);
  at::Tensor out = at::empty_strided(t.sizes(), t.strides(), t.options().dtype(at::kFloat));
  convert(out, t);
  return out;
}

// write_back() makes the XPU tensor `xpu` hold what the operator left in `used`, the
// CPU tensor it was given for it: nothing to do when `used` still is an alias of it,
// else a copy (after a resize, which queues the move of the old contents, the copy
// goes through the queue behind it).
void write_back(const at::Tensor& xpu, const at::Tensor& used) {
  if (same_view(xpu, used)) return;
  at::Tensor source = used;
  if (used.storage().data() == xpu.storage().data()) source = used.clone();
  if (xpu.sizes() != source.sizes()) {
    xpu.resize_(source.sizes());
    xpu.copy_(source);
  } else {
    convert(cpu_alias(xpu), source);
  }
}

bool is_dtype_argument(const c10::Argument& arg) {
  // The schema's type of a dtype is int (its "fake" type); the real one says ScalarType.
  const c10::TypePtr& type = arg.real_type();
  if (type->kind() == c10::TypeKind::OptionalType)
    return type->castRaw<c10::OptionalType>()->getElementType()->kind() == c10::TypeKind::ScalarTypeType;
  return type->kind() == c10::TypeKind::ScalarTypeType;
}

bool is_half_dtype(const c10::Argument& arg, const c10::IValue& v) {
  return is_dtype_argument(arg) && v.isInt() && static_cast<at::ScalarType>(v.toInt()) == at::kHalf;
}

// widen() is an argument with its Half tensors converted to float and a dtype argument
// of Half made float.
c10::IValue widen(const c10::Argument& arg, const c10::IValue& v) {
  if (is_half_dtype(arg, v)) return static_cast<int64_t>(at::kFloat);
  return map_tensors(v, [](const at::Tensor& t) {
    return t.defined() && t.scalar_type() == at::kHalf ? widened(t) : t;
  });
}

// How the arguments of a call involve Half: not at all; through its Half tensors or a
// dtype argument; or through Half inputs beside inputs of another floating type. Out=
// tensors receive what the inputs give and zero-dimensional ones are scalars to type
// promotion, so neither makes a call mixed.
enum class HalfUse { kNone, kOnly, kMixed };

HalfUse half_use(const c10::FunctionSchema& schema, const std::vector<c10::IValue>& args) {
  bool half = false, half_input = false, other_floating = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const c10::Argument& arg = schema.arguments()[i];
    half |= is_half_dtype(arg, args[i]);
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      if (!t.defined()) return;
      const bool input = !arg.is_out() && t.dim() > 0;
      if (t.scalar_type() == at::kHalf) {
        half = true;
        half_input |= input;
      } else if (at::isFloatingType(t.scalar_type())) {
        other_floating |= input;
      }
    });
  }
  if (half_input && other_floating) return HalfUse::kMixed;
  return half ? HalfUse::kOnly : HalfUse::kNone;
}

// HalfRefusers remembers the operators whose CPU kernel refused Half arguments and ran
// once widened to float. Learning it once per operator matters: the CPU's refusal is an
// exception that captures a backtrace, milliseconds per call.
class HalfRefusers {
 public:
  bool contains(const c10::OperatorName& op) const {
    std::shared_lock<std::shared_mutex> lock(m_);
    return names_.count(op) != 0;
  }
  void add(const c10::OperatorName& op) {
    std::unique_lock<std::shared_mutex> lock(m_);
    names_.insert(op);
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_set<c10::OperatorName> names_;
};

HalfRefusers& half_refusers() {
  static HalfRefusers refusers;
  return refusers;
}

// Operators whose schema takes CPU tensors beside XPU ones on purpose: index tensors may
// stay on the CPU, as they may for other devices.
bool takes_cpu_tensors(const c10::FunctionSchema& schema, const c10::Argument& arg) {
  if (arg.name() != "indices") return false;
  const std::string& name = schema.name();
  return name == "aten::index" || name == "aten::index_put_" || name == "aten::index_put" ||
         name == "aten::_index_put_impl_";
}

// check_devices() refuses a call whose tensors lie on several XPU devices, or on an XPU
// device and the CPU (zero-dimensional CPU tensors aside: they are scalars), and returns
// the one XPU device involved.
c10::DeviceIndex check_devices(const c10::FunctionSchema& schema, const c10::IValue* args) {
  std::vector<c10::DeviceIndex> devices;
  const c10::Argument* cpu_argument = nullptr;
  auto note = [&](c10::DeviceIndex index) {
    if (std::find(devices.begin(), devices.end(), index) == devices.end()) devices.push_back(index);
  };
  for (std::size_t i = 0; i < schema.arguments().size(); ++i) {
    const c10::IValue& v = args[i];
    const c10::Argument& arg = schema.arguments()[i];
    for_each_tensor(v, [&](const at::Tensor& t) {
      if (is_xpu(t))
        note(t.device().index());
      else if (t.defined() && t.device().is_cpu() && t.dim() > 0 && cpu_argument == nullptr &&
               !takes_cpu_tensors(schema, arg))
        cpu_argument = &arg;
    });
    if (v.isDevice() && v.toDevice().type() == c10::DeviceType::XPU) note(resolve_device(v.toDevice()));
  }
  TORCH_CHECK(!devices.empty(), schema.name(), ": no XPU tensor or device among the arguments");
  TORCH_CHECK(devices.size() == 1, "Expected all tensors to be on the same device, but found at least two devices, xpu:",
              static_cast<int>(devices[0]), " and xpu:", static_cast<int>(devices[1]), "! (when checking arguments of ",
              schema.name(), ")");
  TORCH_CHECK(cpu_argument == nullptr,
              "Expected all tensors to be on the same device, but found at least two devices, xpu:",
              static_cast<int>(devices[0]), " and cpu! (when checking argument ", cpu_argument->name(), " of ",
              schema.name(), ")");
  return devices.front();
}

}  // namespace

void xpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  const c10::FunctionSchema& schema = op.schema();
  const std::size_t num_args = schema.arguments().size();
  const std::size_t begin = stack->size() - num_args;

  // The device receives new results; the CPU kernels run once its queues are idle.
  const c10::Device target(c10::DeviceType::XPU, check_devices(schema, stack->data() + begin));
  wait_device(target.index());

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

  // Half arguments of an operator whose CPU kernel refuses Half run in float, and the
  // results are rounded. An operator's first refusal teaches it; a refusal of mixed
  // floating types is the caller's type error, taught nothing and passed on.
  const HalfUse half = half_use(schema, used);
  auto run_widened = [&] {
    stack->resize(begin);
    for (std::size_t i = 0; i < num_args; ++i) used[i] = widen(schema.arguments()[i], used[i]);
    stack->insert(stack->end(), used.begin(), used.end());
    op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
  };
  bool widened = false;
  if (half != HalfUse::kNone && half_refusers().contains(schema.operator_name())) {
    widened = true;
    run_widened();
  } else {
    try {
      op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
    } catch (const c10::Error&) {
      if (half != HalfUse::kOnly) throw;
      const std::exception_ptr refusal = std::current_exception();
      try {
        run_widened();
      } catch (const c10::Error&) {
        std::rethrow_exception(refusal);  // not a matter of Half: the CPU's own error
      }
      widened = true;
      half_refusers().add(schema.operator_name());
    }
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
      return to_device(r, target, widened && r.scalar_type() == at::kFloat ? at::kHalf : r.scalar_type());
    });
  }
}

namespace {

// The CPU runs a few operators through kernels of its own where a device without them
// runs a composite of other operators (group and layer norm, stack, addr). A composite
// can hand the CPU's kernels what the CPU's own path never does: the group norm of an
// empty batch reaches native_batch_norm as a tensor without channels, which its CPU
// kernel divides by. The XPU device runs such operators through their CPU kernels too.
class CpuKernelOperators {
 public:
  CpuKernelOperators() : library_(torch::Library::IMPL, "aten", c10::DispatchKey::XPU, __FILE__, __LINE__) {
    c10::Dispatcher& dispatcher = c10::Dispatcher::singleton();
    for (const c10::OperatorName& name : dispatcher.getRegistrationsForDispatchKey(c10::DispatchKey::CPU)) {
      if (name.name.rfind("aten::", 0) != 0) continue;
      const c10::optional<c10::OperatorHandle> op = dispatcher.findOp(name);
      if (!op || !op->hasKernelForDispatchKey(c10::DispatchKey::CompositeExplicitAutograd) ||
          op->hasKernelForDispatchKey(c10::DispatchKey::XPU))
        continue;
      const std::string qualified = name.overload_name.empty() ? name.name : name.name + "." + name.overload_name;
      library_.impl(qualified.c_str(), torch::CppFunction::makeFromBoxedFunction<&xpu_fallback>());
    }
  }

 private:
  torch::Library library_;
};

const CpuKernelOperators cpu_kernel_operators;

}  // namespace

}  // namespace sarvenkit
