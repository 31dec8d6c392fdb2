// The boxed fallback: every operator without an XPU kernel runs its CPU kernel on the
// very memory of the XPU tensors, once the queues of their devices are idle, or, for a
// few checked calls (queued_call()), as a copy task in the turn of the current stream.

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <ATen/Parallel.h>
#include <c10/core/WrapDimMinimal.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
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

#include <sycl/handler.hpp>

#include "convert.hpp"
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

// differs_from_widened() tells whether one of the `n` floats of `wide` is not the
// widening of the Half value at its place in `half`. NaN counts as equal to NaN, since
// the widening may quiet a signalling NaN. Every call of a widened operator compares
// its Half arguments so, so the loop compares bits and looks closer only at a block
// with a difference.
bool differs_from_widened(const std::uint16_t* half, const float* wide, int64_t n) {
  auto differs_at = [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float a = c10::detail::fp16_ieee_to_fp32_value(half[i]), b = wide[i];
      if (std::memcmp(&a, &b, sizeof a) != 0 && !(std::isnan(a) && std::isnan(b))) return true;
    }
    return false;
  };
  std::atomic<bool> differs{false};
  at::parallel_for(0, n, kConvertGrain, [&](int64_t begin, int64_t end) {
    int64_t i = begin;
#if defined(__F16C__) && defined(__AVX512F__)
    constexpr int64_t kBlock = 32;
    // The widening of 16 Half values from half + j, as bits (the masked form, which
    // leaves no lane undefined).
    auto widened16 = [&](int64_t j) {
      return _mm512_castps_si512(
          _mm512_maskz_cvtph_ps(__mmask16(0xffff), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half + j))));
    };
    for (; i + kBlock <= end; i += kBlock) {
      const __mmask16 d0 = _mm512_cmpneq_epi32_mask(widened16(i), _mm512_loadu_si512(wide + i));
      const __mmask16 d1 = _mm512_cmpneq_epi32_mask(widened16(i + 16), _mm512_loadu_si512(wide + i + 16));
      if ((d0 | d1) != 0 && differs_at(i, i + kBlock)) {
        differs.store(true, std::memory_order_relaxed);
        return;
      }
    }
#elif defined(__F16C__) && defined(__AVX2__)
    constexpr int64_t kBlock = 8;
    for (; i + kBlock <= end; i += kBlock) {
      const __m256i a = _mm256_castps_si256(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half + i))));
      const __m256i same = _mm256_cmpeq_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide + i)));
      if (_mm256_movemask_epi8(same) != -1 && differs_at(i, i + kBlock)) {
        differs.store(true, std::memory_order_relaxed);
        return;
      }
    }
#endif
    if (differs_at(i, end)) differs.store(true, std::memory_order_relaxed);
  });
  return differs.load();
}

// raw() is `t` without its conjugate and negative bits: the memory as it is.
at::Tensor raw(const at::Tensor& t) {
  if (!t.is_conj() && !t.is_neg()) return t;
  at::Tensor r = t.alias();
  r._set_conj(false);
  r._set_neg(false);
  return r;
}

// view_over() is a CPU tensor over `storage` with the given element type and layout,
// carrying the conjugate and negative bits of `bits`, if defined.
at::Tensor view_over(const c10::Storage& storage, at::ScalarType dtype, c10::IntArrayRef sizes,
                     c10::IntArrayRef strides, int64_t offset, const at::Tensor& bits) {
  at::Tensor t = at::detail::make_tensor<c10::TensorImpl>(c10::Storage(storage), c10::DispatchKeySet(c10::DispatchKey::CPU),
                                                          c10::scalarTypeToTypeMeta(dtype));
  t.unsafeGetTensorImpl()->set_sizes_and_strides(sizes, strides, offset);
  if (bits.defined()) {
    t._set_conj(bits.is_conj());
    t._set_neg(bits.is_neg());
  }
  return t;
}

// content_differs() tells whether the CPU tensor `copy`, made from the XPU tensor
// `original` of the same sizes (in its element type, or in float for Half), holds
// other values than it.
bool content_differs(const at::Tensor& original, const at::Tensor& copy) {
  TORCH_INTERNAL_ASSERT(original.sizes() == copy.sizes());
  if (original.numel() == 0) return false;  // nothing to compare, and maybe no memory to point at
  at::Tensor o = raw(cpu_alias(original)), c = raw(copy);
  if (!same_dense_layout(o, c)) {
    o = o.contiguous();
    c = c.contiguous();
  }
  if (o.scalar_type() == at::kHalf && c.scalar_type() == at::kFloat)
    return differs_from_widened(static_cast<const std::uint16_t*>(o.data_ptr()), static_cast<const float*>(c.data_ptr()),
                                o.numel());
  TORCH_INTERNAL_ASSERT(o.scalar_type() == c.scalar_type());
  return std::memcmp(o.data_ptr(), c.data_ptr(), o.numel() * o.element_size()) != 0;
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

// The layout a CPU tensor has when a kernel receives it, to tell afterwards whether the
// kernel resized it or gave it other memory.
class Layout {
 public:
  explicit Layout(const at::Tensor& t)
      : sizes_(t.sizes()), strides_(t.strides()), offset_(t.storage_offset()), data_(t.storage().data()) {}
  bool kept_by(const at::Tensor& t) const {
    return t.sizes() == c10::IntArrayRef(sizes_) && t.strides() == c10::IntArrayRef(strides_) &&
           t.storage_offset() == offset_ && t.storage().data() == data_;
  }

 private:
  c10::DimVector sizes_, strides_;
  int64_t offset_;
  const void* data_;
};

// extent() is the number of elements from the first element of `t` to its last one.
int64_t extent(const at::Tensor& t) {
  int64_t last = 0;
  for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
  return last + 1;
}

bool has_zero_stride(const at::Tensor& t) {
  for (int64_t d = 0; d < t.dim(); ++d)
    if (t.stride(d) == 0 && t.size(d) > 1) return true;
  return false;
}

// private_copies() gives each of the XPU tensors `tensors` a CPU copy whose element type
// is types[i]. Tensors that view one storage as one element type share one copy of the
// memory they span, each with its own offset, sizes and strides, so that a kernel sees
// the same overlaps among them, and within each of them, as among the originals. A
// lone view with gaps between its elements is copied alone and compactly, so that a
// thin slice of a large tensor does not cost a copy of the tensor.
std::vector<at::Tensor> private_copies(const std::vector<at::Tensor>& tensors, const std::vector<at::ScalarType>& types) {
  struct Group {
    c10::StorageImpl* storage;
    at::ScalarType from, to;
    int64_t begin, end;
    c10::SmallVector<std::size_t, 4> members;
  };
  c10::SmallVector<Group, 4> groups;
  std::vector<at::Tensor> copies(tensors.size());
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const at::Tensor& t = tensors[i];
    if (t.numel() == 0) {
      copies[i] = at::empty_strided(t.sizes(), t.strides(), at::TensorOptions().dtype(types[i]));
      continue;
    }
    c10::StorageImpl* storage = t.storage().unsafeGetStorageImpl();
    const int64_t begin = t.storage_offset(), end = begin + extent(t);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.storage == storage && g.from == t.scalar_type() && g.to == types[i];
    });
    if (g == groups.end()) {
      groups.push_back({storage, t.scalar_type(), types[i], begin, end, {}});
      g = groups.end() - 1;
    }
    g->begin = std::min(g->begin, begin);
    g->end = std::max(g->end, end);
    g->members.push_back(i);
  }
  for (const Group& g : groups) {
    const at::Tensor& first = tensors[g.members.front()];
    const bool one_view = std::all_of(g.members.begin(), g.members.end(), [&](std::size_t i) {
      return tensors[i].storage_offset() == first.storage_offset() && tensors[i].sizes() == first.sizes() &&
             tensors[i].strides() == first.strides();
    });
    const bool dense = first.is_non_overlapping_and_dense();
    if (one_view && (dense || (g.end - g.begin > first.numel() && !has_zero_stride(first)))) {
      const at::Tensor source = raw(cpu_alias(first));
      const at::TensorOptions options = source.options().dtype(g.to);
      at::Tensor copy = dense ? at::empty_strided(source.sizes(), source.strides(), options)
                              : at::empty_like(source, options, at::MemoryFormat::Preserve);
      convert(copy, source);
      for (std::size_t k = 1; k < g.members.size(); ++k)  // the same view again, say as an out= argument
        copies[g.members[k]] = view_over(copy.storage(), g.to, copy.sizes(), copy.strides(), 0, first);
      copy._set_conj(first.is_conj());
      copy._set_neg(first.is_neg());
      copies[g.members.front()] = std::move(copy);
    } else {
      const at::Tensor span =
          view_over(cpu_storage_alias(first.storage()), g.from, {g.end - g.begin}, {1}, g.begin, at::Tensor());
      const at::Tensor copy = at::empty({g.end - g.begin}, at::TensorOptions().dtype(g.to));
      convert(copy, span);
      for (std::size_t i : g.members) {
        const at::Tensor& t = tensors[i];
        copies[i] = view_over(copy.storage(), g.to, t.sizes(), t.strides(), t.storage_offset() - g.begin, t);
      }
    }
  }
  return copies;
}

bool is_dtype_argument(const c10::Argument& arg) {
  // The schema's type of a dtype is int (its "fake" type); the real one says ScalarType.
  const c10::TypePtr& type = arg.real_type();
  if (type->kind() == c10::TypeKind::OptionalType)
    return type->castRaw<c10::OptionalType>()->getElementType()->kind() == c10::TypeKind::ScalarTypeType;
  return type->kind() == c10::TypeKind::ScalarTypeType;
}

bool is_dtype(const c10::Argument& arg, const c10::IValue& v, at::ScalarType type) {
  return is_dtype_argument(arg) && v.isInt() && static_cast<at::ScalarType>(v.toInt()) == type;
}

bool is_scalar_argument(const c10::Argument& arg) {
  const c10::TypePtr& type = arg.type();
  if (type->kind() == c10::TypeKind::OptionalType)
    return type->castRaw<c10::OptionalType>()->getElementType()->kind() == c10::TypeKind::NumberType;
  return type->kind() == c10::TypeKind::NumberType;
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
    half |= is_dtype(arg, args[i], at::kHalf);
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

// argument_types() spells the types of a call's arguments (element types of tensors,
// dtype arguments, kinds of scalars): whether the CPU refuses Half is a matter of the
// kernel that these select with the operator, so what a call teaches decides nothing
// for a call of other types, such as one with an explicit float dtype.
std::string argument_types(const c10::FunctionSchema& schema, const std::vector<c10::IValue>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const c10::Argument& arg = schema.arguments()[i];
    const c10::IValue& v = args[i];
    if (is_dtype_argument(arg)) {
      s += v.isInt() ? static_cast<char>('A' + v.toInt()) : '-';
    } else if (is_scalar_argument(arg)) {
      s += v.isDouble() ? 'f' : v.isInt() ? 'i' : v.isBool() ? 'b' : v.isNone() ? '-' : 'c';
    } else {
      for_each_tensor(v, [&](const at::Tensor& t) {
        s += t.defined() ? static_cast<char>('A' + static_cast<int>(t.scalar_type())) : '-';
      });
    }
    s += ',';
  }
  return s;
}

// HalfRefusers remembers the calls (operator and argument_types()) whose CPU kernel
// refused Half arguments and ran once widened to float. Learning it once matters: the
// CPU's refusal is an exception that captures a backtrace, milliseconds per call.
class HalfRefusers {
 public:
  bool contains(const c10::OperatorName& op, const std::string& types) const {
    std::shared_lock<std::shared_mutex> lock(m_);
    const auto it = calls_.find(op);
    return it != calls_.end() && it->second.count(types) != 0;
  }
  void add(const c10::OperatorName& op, const std::string& types) {
    std::unique_lock<std::shared_mutex> lock(m_);
    calls_[op].insert(types);
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<c10::OperatorName, std::unordered_set<std::string>> calls_;
};

HalfRefusers& half_refusers() {
  static HalfRefusers refusers;
  return refusers;
}

// refuses_the_type() tells whether the CPU's error `e` says that its kernel has no Half
// form ("\"addmm_impl_cpu_\" not implemented for 'Half'"), rather than that Half cannot
// hold what the call asks for ("n cannot be greater than 2049 for Half type", which
// float could hold and rounding back to Half would then get wrong).
bool refuses_the_type(const c10::Error& e) {
  std::string message = e.what_without_backtrace();
  std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
  if (message.find("half") == std::string::npos) return false;
  for (const char* refusal : {"not implemented", "not supported", "does not support", "unsupported"})
    if (message.find(refusal) != std::string::npos) return true;
  return false;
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

// KernelArguments builds what a CPU kernel runs on for a call of an XPU operator, and
// afterwards makes the caller's tensors hold what the kernel wrote into what stood for
// them: into the arguments the schema marks as written, and into any other, since CPU
// kernels write some arguments their schema does not mark (batch norm's running
// statistics).
class KernelArguments {
 public:
  KernelArguments(const c10::FunctionSchema& schema, std::vector<c10::IValue> originals)
      : schema_(schema), originals_(std::move(originals)) {}

  const std::vector<c10::IValue>& originals() const { return originals_; }

  // aliases() are the arguments with every XPU tensor replaced by a CPU alias of its
  // memory: the kernel writes the device's memory itself.
  std::vector<c10::IValue> aliases() {
    stand_ins_.clear();
    stand_ins_.reserve(originals_.size());
    std::vector<c10::IValue> args;
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      args.push_back(map_tensors(originals_[i], [&](const at::Tensor& t) {
        return is_xpu(t) ? stand_in(i, t, aliases_.alias(t), /*copy=*/false) : t;
      }));
    }
    return on_cpu(std::move(args));
  }

  // widened() are the arguments with Half tensors replaced by float copies and a dtype
  // argument of Half made float. When a dtype argument asks for Half, the floating
  // inputs of other types are rounded to Half first, as an operator with a dtype casts
  // its input to it before it computes. With `all_private`, every other XPU tensor is a
  // copy too: nothing the kernel writes reaches the device before settle().
  std::vector<c10::IValue> widened(bool all_private) {
    stand_ins_.clear();
    stand_ins_.reserve(originals_.size());
    bool half_dtype = false;
    for (std::size_t i = 0; i < originals_.size(); ++i) half_dtype |= is_dtype(schema_.arguments()[i], originals_[i], at::kHalf);

    std::vector<at::Tensor> wanted;
    std::vector<at::ScalarType> types;
    auto copied = [&](const c10::Argument& arg, const at::Tensor& t) {
      if (!t.defined() || (half_dtype && rounds_to_half(arg, t))) return false;
      return t.scalar_type() == at::kHalf || (all_private && is_xpu(t));
    };
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      for_each_tensor(originals_[i], [&](const at::Tensor& t) {
        if (!copied(schema_.arguments()[i], t)) return;
        wanted.push_back(t);
        types.push_back(t.scalar_type() == at::kHalf ? at::kFloat : t.scalar_type());
      });
    }
    const std::vector<at::Tensor> copies = private_copies(wanted, types);

    std::vector<c10::IValue> args;
    std::size_t next = 0;
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      const c10::Argument& arg = schema_.arguments()[i];
      if (is_dtype(arg, originals_[i], at::kHalf)) {
        args.emplace_back(static_cast<int64_t>(at::kFloat));
        continue;
      }
      args.push_back(map_tensors(originals_[i], [&](const at::Tensor& t) -> at::Tensor {
        if (copied(arg, t)) return stand_in(i, t, copies[next++], /*copy=*/true);
        if (t.defined() && half_dtype && rounds_to_half(arg, t))  // a fresh input, standing for nothing
          return (is_xpu(t) ? cpu_alias(t) : t).to(at::kHalf).to(at::kFloat);
        return is_xpu(t) ? stand_in(i, t, aliases_.alias(t), /*copy=*/false) : t;
      }));
    }
    return on_cpu(std::move(args));
  }

  // settle() makes each caller's tensor that the kernel wrote through what stood for
  // it hold what the kernel left there, in its own element type, and keeps which
  // kernel tensor stood for which caller's tensor. Arguments the schema marks as
  // written go last: they may be resized, and where they overlap another argument,
  // what the kernel wrote into them is what stays.
  void settle() {
    for (const bool written : {false, true}) {
      for (const StandIn& s : stand_ins_) {
        if (s.written != written) continue;
        original_of_.emplace_back(s.used.unsafeGetTensorImpl(), s.original);
        if (s.copy) {
          const bool kept = s.layout.kept_by(s.used) && s.original.sizes() == s.used.sizes();
          if (!written && kept && !content_differs(s.original, s.used)) continue;
          if (kept)
            convert(raw(cpu_alias(s.original)), raw(s.used));
          else
            write_back(s.original, s.used);
        } else if (written) {
          if (is_xpu(s.original)) {
            write_back(s.original, s.used);
          } else if (!s.original.is_same(s.used)) {
            if (s.original.sizes() != s.used.sizes()) s.original.resize_(s.used.sizes());
            s.original.copy_(s.used);
          }
        }
      }
    }
  }

  // original_of() is the caller's tensor that the kernel tensor `used` stood for, or
  // null.
  const at::Tensor* original_of(const at::Tensor& used) const {
    for (const auto& [impl, original] : original_of_)
      if (impl == used.unsafeGetTensorImpl()) return &original;
    return nullptr;
  }

  const Aliases& aliases_of_storages() const { return aliases_; }

 private:
  // A tensor of the caller and what the kernel got for it.
  struct StandIn {
    at::Tensor original, used;
    Layout layout;  // used's layout when the kernel got it
    bool copy;      // used is a private copy, not an alias
    bool written;   // the schema marks the argument as written
  };

  // rounds_to_half() tells whether the tensor `t` of the argument `arg` is an input that
  // a dtype argument of Half casts before the operator computes.
  static bool rounds_to_half(const c10::Argument& arg, const at::Tensor& t) {
    return !arg.is_out() && at::isFloatingType(t.scalar_type()) && t.scalar_type() != at::kHalf;
  }

  // stand_in() notes that the kernel gets `used` for the tensor `original` of the
  // argument `index`, and returns it.
  at::Tensor stand_in(std::size_t index, const at::Tensor& original, const at::Tensor& used, bool copy) {
    const c10::AliasInfo* info = schema_.arguments()[index].alias_info();
    stand_ins_.push_back({original, used, Layout(used), copy, info != nullptr && info->isWrite()});
    return used;
  }

  // on_cpu() is `args` with the XPU devices among them made the CPU.
  static std::vector<c10::IValue> on_cpu(std::vector<c10::IValue> args) {
    for (c10::IValue& v : args)
      if (v.isDevice() && v.toDevice().type() == c10::DeviceType::XPU) v = c10::Device(c10::DeviceType::CPU);
    return args;
  }

  const c10::FunctionSchema& schema_;
  const std::vector<c10::IValue> originals_;
  Aliases aliases_;
  std::vector<StandIn> stand_ins_;
  std::vector<std::pair<c10::TensorImpl*, at::Tensor>> original_of_;
};

// asks_for_float() tells whether a dtype argument of the call asks for float results.
bool asks_for_float(const c10::FunctionSchema& schema, const std::vector<c10::IValue>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (is_dtype(schema.arguments()[i], args[i], at::kFloat)) return true;
  return false;
}

// How the out tensor of an operator that queued_call() may queue is sized: like the
// broadcast of its inputs, like its input reduced over the dimensions it is given, or like
// its inputs joined along one dimension.
enum class OutShape { kBroadcast, kReduced, kJoined };

// A call that queued_call() may queue: how its out tensor is sized, and whether the CPU
// kernel takes Half as it is (this PyTorch's element-wise arithmetic, pow, mean and cat
// do; its exponentials, trigonometric functions, rsqrt and silu run widened, through the
// waiting path).
struct Queueable {
  Queueable(OutShape shape, bool takes_half) : shape(shape), takes_half(takes_half) {}

  OutShape shape;
  bool takes_half;
  // Set once Python has given the operator a kernel (a CPU one in place of ATen's, say):
  // Python code must run on the caller's thread, never on a queue's.
  mutable std::atomic<bool> python_kernel{false};
};

// queueable_operator() tells whether a call of `name` may run on a queue in its turn, and
// how. These are the out= forms of structured operators, which the dispatcher reaches
// with the out tensor that their meta function made, or with the caller's; queued_call()
// checks what their CPU kernels would refuse, so that none refuses a call that a queue
// would only report late. Their CPU kernels run only ATen's own code (no user code, no
// interpreter lock), unless Python gave the operator a kernel of its own
// (note_python_kernel()): such an operator is not queued any more.
const Queueable* find_queueable(const c10::OperatorName& name) {
  static const std::unordered_map<c10::OperatorName, Queueable> operators = [] {
    std::unordered_map<c10::OperatorName, Queueable> m;
    for (const char* op : {"add", "sub", "mul", "div", "neg"})
      m.try_emplace(c10::OperatorName(std::string("aten::") + op, "out"), OutShape::kBroadcast, true);
    for (const char* op : {"rsqrt", "silu", "exp", "cos", "sin"})
      m.try_emplace(c10::OperatorName(std::string("aten::") + op, "out"), OutShape::kBroadcast, false);
    m.try_emplace(c10::OperatorName("aten::pow", "Tensor_Scalar_out"), OutShape::kBroadcast, true);
    m.try_emplace(c10::OperatorName("aten::pow", "Tensor_Tensor_out"), OutShape::kBroadcast, true);
    m.try_emplace(c10::OperatorName("aten::mean", "out"), OutShape::kReduced, true);
    m.try_emplace(c10::OperatorName("aten::cat", "out"), OutShape::kJoined, true);
    return m;
  }();
  const auto it = operators.find(name);
  return it == operators.end() ? nullptr : &it->second;
}

const Queueable* queueable_operator(const c10::OperatorName& name) {
  const Queueable* queueable = find_queueable(name);
  return queueable == nullptr || queueable->python_kernel.load(std::memory_order_acquire) ? nullptr : queueable;
}

// joined_sizes() are the sizes of `inputs` joined along `dim`, or nothing when they
// cannot be joined as they are (an empty or mismatching input, which the CPU handles
// on its own terms).
c10::optional<c10::DimVector> joined_sizes(const std::vector<at::Tensor>& inputs, int64_t dim) {
  if (inputs.empty() || inputs[0].dim() == 0) return c10::nullopt;
  c10::DimVector sizes(inputs[0].sizes().begin(), inputs[0].sizes().end());
  dim = c10::maybe_wrap_dim(dim, static_cast<int64_t>(sizes.size()));
  sizes[dim] = 0;
  for (const at::Tensor& t : inputs) {
    if (t.dim() != static_cast<int64_t>(sizes.size()) || t.numel() == 0) return c10::nullopt;
    for (int64_t d = 0; d < t.dim(); ++d)
      if (d != dim && t.size(d) != sizes[d]) return c10::nullopt;
    sizes[dim] += t.size(dim);
  }
  return sizes;
}

// reduced_sizes() are the sizes of `self` reduced over `dims` (every dimension when
// none is given).
c10::DimVector reduced_sizes(const at::Tensor& self, c10::IntArrayRef dims, bool keepdim) {
  std::vector<bool> reduced(self.dim(), dims.empty());
  for (int64_t d : dims) reduced[c10::maybe_wrap_dim(d, self.dim())] = true;
  c10::DimVector sizes;
  for (int64_t d = 0; d < self.dim(); ++d) {
    if (!reduced[d])
      sizes.push_back(self.size(d));
    else if (keepdim)
      sizes.push_back(1);
  }
  return sizes;
}

// out_sized_as_computed() tells whether `out` already has the sizes the operator gives
// its result, so that its CPU kernel will not resize it.
bool out_sized_as_computed(OutShape shape, const c10::FunctionSchema& schema, const c10::IValue* args,
                           const std::vector<at::Tensor>& inputs, const at::Tensor& out) {
  switch (shape) {
    case OutShape::kBroadcast: {
      c10::DimVector sizes;
      for (const at::Tensor& t : inputs) sizes = at::infer_size_dimvector(sizes, t.sizes());
      return out.sizes() == c10::IntArrayRef(sizes);
    }
    case OutShape::kReduced: {
      const c10::optional<int> dim_index = schema.argumentIndexWithName("dim");
      const c10::optional<int> keepdim_index = schema.argumentIndexWithName("keepdim");
      if (!dim_index || !keepdim_index || inputs.size() != 1) return false;
      const c10::IValue& dims = args[*dim_index];
      if (!dims.isIntList() || !args[*keepdim_index].isBool()) return false;
      return out.sizes() == c10::IntArrayRef(reduced_sizes(inputs[0], dims.toIntVector(), args[*keepdim_index].toBool()));
    }
    case OutShape::kJoined: {
      const c10::optional<int> dim_index = schema.argumentIndexWithName("dim");
      if (!dim_index || !args[*dim_index].isInt()) return false;
      const c10::optional<c10::DimVector> sizes = joined_sizes(inputs, args[*dim_index].toInt());
      return sizes && out.sizes() == c10::IntArrayRef(*sizes);
    }
  }
  return false;
}

// scalar_on_cpu() tells whether `t` is a zero-dimensional CPU tensor, which operators
// take beside XPU tensors as a scalar (`x + 1` passes one).
bool scalar_on_cpu(const at::Tensor& t) { return t.device().is_cpu() && t.dim() == 0; }

// own_scalar() is a copy of the zero-dimensional CPU tensor `t`, wrapped number or not as
// `t` is (type promotion tells them apart), that no one else holds.
at::Tensor own_scalar(const at::Tensor& t) {
  at::Tensor copy = t.clone();
  copy.unsafeGetTensorImpl()->set_wrapped_number(t.unsafeGetTensorImpl()->is_wrapped_number());
  return copy;
}

// queued_call() runs the call on the stack, if it may, as a copy task on the current
// stream of `device` and leaves its result, its out tensor, on the stack; else it
// returns false and has changed nothing. It may when the stream's queue has work queued
// and is the device's only queue (the call then sees every earlier write, as one that
// waits for the device does, and submit_behind_queued_work() has any other stream's work
// see what it writes), the operator is one of queueable_operator(), every tensor is a
// float or double XPU tensor (or Half, where the CPU kernel takes it) of that one type
// without conjugate or negative bit
// (zero-dimensional CPU tensors aside: scalars), and the out tensor is dense, sized as
// the operator sizes it and in none of the inputs' storages: its CPU kernel then has
// nothing to refuse, and writes nothing but the out tensor. The task holds CPU aliases
// of the XPU tensors, copies of the scalars and values, nothing of the caller's, so any
// thread may run it and drop it; the allocator keeps the memory until the queue has
// passed it. An error that the kernel still meets (no memory, say) is the stream's, raised
// by sarvenkit.synchronize() as a kernel's is.
bool queued_call(const c10::OperatorHandle& op, torch::jit::Stack* stack, std::size_t begin, c10::DeviceIndex device) {
  const c10::FunctionSchema& schema = op.schema();
  const Queueable* queueable = queueable_operator(schema.operator_name());
  if (queueable == nullptr || schema.returns().size() != 1) return false;
  sycl::queue& queue = current_queue(device);
  if (queue.ext_zentro_submitted() == queue.ext_zentro_completed()) return false;  // the call runs at once anyway

  const c10::IValue* args = stack->data() + begin;
  const std::size_t num_args = stack->size() - begin;
  std::vector<at::Tensor> inputs;
  at::Tensor out;
  c10::optional<at::ScalarType> type;
  bool eligible = true;
  for (std::size_t i = 0; i < num_args && eligible; ++i) {
    const c10::Argument& arg = schema.arguments()[i];
    if ((is_dtype_argument(arg) && !args[i].isNone()) || args[i].isDevice()) eligible = false;
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      if (!t.defined() || (scalar_on_cpu(t) && !arg.is_out())) return;
      const at::ScalarType st = t.scalar_type();
      const bool computed = st == at::kFloat || st == at::kDouble || (st == at::kHalf && queueable->takes_half);
      if (!is_xpu(t) || t.device().index() != device || !computed ||
          (type && *type != st) || t.is_conj() || t.is_neg()) {
        eligible = false;
        return;
      }
      type = st;
      if (!arg.is_out())
        inputs.push_back(t);
      else if (out.defined())
        eligible = false;
      else
        out = t;
    });
  }
  if (!eligible || !out.defined() || !out.is_non_overlapping_and_dense()) return false;
  for (const at::Tensor& t : inputs)
    if (t.storage().is_alias_of(out.storage())) return false;
  try {
    if (!out_sized_as_computed(queueable->shape, schema, args, inputs, out)) return false;
  } catch (const c10::Error&) {
    return false;  // shapes that do not go together, or a dimension out of range: the CPU says so
  }

  Aliases aliases;
  std::vector<c10::IValue> kernel_args;
  kernel_args.reserve(num_args);
  for (std::size_t i = 0; i < num_args; ++i)
    kernel_args.push_back(map_tensors(args[i], [&](const at::Tensor& t) {
      if (!t.defined()) return t;
      return scalar_on_cpu(t) ? own_scalar(t) : aliases.alias(t);
    }));
  const bool queued = submit_behind_queued_work(device, queue, [&] {
    queue.submit([&](sycl::handler& h) {
      h.ext_zentro_copy_task(host_action([op, kernel_args = std::move(kernel_args)]() mutable {
                               torch::jit::Stack kernel_stack = std::move(kernel_args);
                               op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), &kernel_stack);
                             }),
                             out.nbytes());
    });
  });
  if (!queued) return false;
  stack->resize(begin);
  stack->emplace_back(std::move(out));
  return true;
}

}  // namespace

void note_python_kernel(const std::string& name, const std::string& overload) {
  if (const Queueable* queueable = find_queueable(c10::OperatorName(name, overload)))
    queueable->python_kernel.store(true, std::memory_order_release);
}

void xpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  const c10::FunctionSchema& schema = op.schema();
  const std::size_t num_args = schema.arguments().size();
  const std::size_t begin = stack->size() - num_args;

  // The device receives new results; the CPU kernels run once its queues are idle.
  const c10::Device target(c10::DeviceType::XPU, check_devices(schema, stack->data() + begin));
  if (queued_call(op, stack, begin, target.index())) return;
  wait_device(target.index());

  KernelArguments args(schema, std::vector<c10::IValue>(stack->begin() + begin, stack->end()));
  auto run = [&](std::vector<c10::IValue> kernel_args) {
    stack->resize(begin);
    stack->insert(stack->end(), std::make_move_iterator(kernel_args.begin()), std::make_move_iterator(kernel_args.end()));
    op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
  };

  // Half arguments of a call whose CPU kernel refuses Half run in float, and the results
  // are rounded. A refusal counts, and is learnt for the operator and the call's
  // argument types, only when the same call succeeds with Half made float and nothing
  // else changed: the copies keep the arguments' overlaps and values, so an error the
  // CPU gives for those comes again and the CPU's own error is raised; so is an error
  // about what Half cannot hold (refuses_the_type()). Until the run
  // counts it writes only private copies, so a call that fails changes nothing. A
  // refusal of mixed floating types is the caller's type error, passed on untried.
  const HalfUse half = half_use(schema, args.originals());
  const std::string types = half == HalfUse::kNone ? std::string() : argument_types(schema, args.originals());
  bool widened = false;
  if (half != HalfUse::kNone && half_refusers().contains(schema.operator_name(), types)) {
    widened = true;
    run(args.widened(/*all_private=*/false));
  } else {
    try {
      run(args.aliases());
    } catch (const c10::Error& e) {
      if (half != HalfUse::kOnly || !refuses_the_type(e)) throw;
      const std::exception_ptr refusal = std::current_exception();
      try {
        run(args.widened(/*all_private=*/true));
      } catch (const c10::Error&) {
        std::rethrow_exception(refusal);  // not a matter of Half: the CPU's own error
      }
      widened = true;
      half_refusers().add(schema.operator_name(), types);
    }
  }
  args.settle();

  // Results: an argument comes back as its original, a view of an argument's memory as
  // the same view of the XPU storage, anything else as a copy on the target device. A
  // float result of a widened run is rounded to Half, unless the call asked for float.
  const bool round_to_half = widened && !asks_for_float(schema, args.originals());
  const std::size_t num_returns = schema.returns().size();
  for (std::size_t i = stack->size() - num_returns; i < stack->size(); ++i) {
    (*stack)[i] = map_tensors((*stack)[i], [&](const at::Tensor& r) -> at::Tensor {
      if (!r.defined() || is_xpu(r)) return r;
      if (const at::Tensor* original = args.original_of(r)) return *original;
      if (const at::Tensor* xpu = args.aliases_of_storages().xpu_tensor_of(r.storage()))
        return xpu_view(*xpu, r.dtype(), r.sizes(), r.strides(), r.storage_offset());
      return to_device(r, target, round_to_half && r.scalar_type() == at::kFloat ? at::kHalf : r.scalar_type());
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
