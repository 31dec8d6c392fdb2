// Autocast on the XPU device: inside torch.autocast('xpu', dtype=torch.float16) matrix
// products and convolutions run in half, operators that lose too much in half
// (reductions, exponentials, norms, losses) in float, and operators that mix the two
// in the wider type. The operators and their policies are those PyTorch gives its own
// GPU backend; every other operator passes through unchanged.
//
// The kernels are boxed: each casts the XPU floating-point tensors among the arguments
// (through autocast's cache, so a weight is cast once per autocast region) and calls
// the operator again with autocast off for this device.

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>

#include <optional>

namespace sarvenkit {

namespace {

constexpr c10::DeviceType kDevice = c10::DeviceType::XPU;

bool eligible(const at::Tensor& t) {
  return t.defined() && t.device().type() == kDevice && t.is_floating_point() && t.scalar_type() != at::kDouble;
}

// for_each_eligible() calls fn on every tensor of `v` (alone, in a list, or in a list of
// optional tensors) that autocast would cast.
template <typename F>
void for_each_eligible(const c10::IValue& v, F&& fn) {
  if (v.isTensor()) {
    if (eligible(v.toTensor())) fn(v.toTensor());
  } else if (v.isList()) {
    for (const c10::IValue& e : v.toListRef()) for_each_eligible(e, fn);
  }
}

// cast() is `v` with its eligible tensors of another floating type cast to `to`.
c10::IValue cast(const c10::IValue& v, at::ScalarType to) {
  if (v.isTensor()) return at::autocast::cached_cast(to, v.toTensor(), kDevice);
  if (v.isTensorList()) {
    c10::List<at::Tensor> out;
    for (const at::Tensor& t : v.toTensorList()) out.push_back(at::autocast::cached_cast(to, t, kDevice));
    return out;
  }
  if (v.isList()) {
    c10::List<c10::IValue> list = v.toList();
    c10::impl::GenericList out(list.elementType());
    for (const c10::IValue& e : list) out.push_back(cast(e, to));
    return out;
  }
  return v;
}

enum class Policy {
  kLowerPrecision,  // cast to the autocast type (half)
  kFloat,           // cast to float
  kFloatResult,     // ask for a float result through the operator's dtype argument
  kPromote,         // cast to the widest floating type among the arguments
};

// Autocast works on the arguments at the top of the stack; `Call` wraps them.
struct Call {
  const c10::FunctionSchema& schema;
  torch::jit::Stack& stack;
  std::size_t begin;

  Call(const c10::OperatorHandle& op, torch::jit::Stack* s)
      : schema(op.schema()), stack(*s), begin(s->size() - op.schema().arguments().size()) {}

  c10::IValue* begin_args() { return stack.data() + begin; }
  c10::IValue* end_args() { return stack.data() + stack.size(); }

  void cast_all(at::ScalarType to) {
    for (c10::IValue* v = begin_args(); v != end_args(); ++v) *v = cast(*v, to);
  }

  // widest() is the type mixed floating arguments promote to: the autocast type unless
  // some eligible argument is wider.
  at::ScalarType widest(at::ScalarType lower) {
    at::ScalarType to = lower;
    for (c10::IValue* v = begin_args(); v != end_args(); ++v)
      for_each_eligible(*v, [&](const at::Tensor& t) { to = at::promote_types(to, t.scalar_type()); });
    return to;
  }

  // first_tensor_eligible() tells whether the first tensor argument would be cast.
  bool first_tensor_eligible() {
    for (c10::IValue* v = begin_args(); v != end_args(); ++v)
      if (v->isTensor()) return eligible(v->toTensor());
    return false;
  }

  // ask_float_result() sets the operator's dtype argument to float, unless the caller
  // chose one.
  void ask_float_result() {
    for (std::size_t i = 0; i < schema.arguments().size(); ++i) {
      if (schema.arguments()[i].name() == "dtype" && stack[begin + i].isNone())
        stack[begin + i] = static_cast<int64_t>(at::kFloat);
    }
  }
};

template <Policy P>
void autocast_boxed(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  c10::impl::ExcludeDispatchKeyGuard no_autocast(c10::DispatchKey::AutocastXPU);
  Call call(op, stack);
  const at::ScalarType lower = at::autocast::get_autocast_xpu_dtype();
  switch (P) {
    case Policy::kLowerPrecision:
      call.cast_all(lower);
      break;
    case Policy::kFloat:
      call.cast_all(at::kFloat);
      break;
    case Policy::kFloatResult:
      // An input autocast would not cast keeps its own promotion.
      if (call.first_tensor_eligible()) call.ask_float_result();
      break;
    case Policy::kPromote:
      call.cast_all(call.widest(lower));
      break;
  }
  op.callBoxed(stack);
}

// binary_cross_entropy in half loses what the sigmoid before it gives: autocast refuses
// it, as it does on other devices.
void refuse_binary_cross_entropy(const c10::OperatorHandle&, torch::jit::Stack*) {
  TORCH_CHECK(false,
              "torch.nn.functional.binary_cross_entropy and torch.nn.BCELoss are unsafe to autocast: a sigmoid "
              "before them in half loses the precision they need. Use "
              "torch.nn.functional.binary_cross_entropy_with_logits or torch.nn.BCEWithLogitsLoss, which combine "
              "the two and are safe under autocast, or compute the loss outside the autocast region.");
}

template <Policy P>
torch::CppFunction policy() {
  return torch::CppFunction::makeFromBoxedFunction<&autocast_boxed<P>>();
}

}  // namespace

TORCH_LIBRARY_IMPL(_, AutocastXPU, m) { m.fallback(torch::CppFunction::makeFallthrough()); }

TORCH_LIBRARY_IMPL(aten, AutocastXPU, m) {
  for (const char* name :
       {"_convolution.deprecated", "_convolution", "conv1d", "conv2d", "conv3d", "conv_tbc", "conv_transpose1d",
        "conv_transpose2d.input", "conv_transpose3d.input", "convolution", "cudnn_convolution",
        "cudnn_convolution_transpose", "prelu", "addmm", "addmv", "addr", "matmul", "einsum", "mm", "mv", "linear",
        "addbmm", "baddbmm", "bmm", "chain_matmul", "linalg_multi_dot", "_thnn_fused_lstm_cell",
        "_thnn_fused_gru_cell", "lstm_cell", "gru_cell", "rnn_tanh_cell", "rnn_relu_cell"})
    m.impl(name, policy<Policy::kLowerPrecision>());

  for (const char* name :
       {"acos", "asin", "cosh", "erfinv", "exp", "expm1", "log", "log10", "log2", "log1p", "reciprocal", "rsqrt",
        "sinh", "tan", "pow.Tensor_Scalar", "pow.Tensor_Tensor", "pow.Scalar", "softplus", "layer_norm",
        "native_layer_norm", "group_norm", "frobenius_norm", "frobenius_norm.dim", "nuclear_norm", "nuclear_norm.dim",
        "norm.Scalar", "norm.ScalarOpt_dim", "norm.names_ScalarOpt_dim", "cosine_similarity", "poisson_nll_loss",
        "cosine_embedding_loss", "nll_loss", "nll_loss2d", "hinge_embedding_loss", "kl_div", "l1_loss",
        "smooth_l1_loss", "huber_loss", "mse_loss", "margin_ranking_loss", "multilabel_margin_loss",
        "soft_margin_loss", "triplet_margin_loss", "multi_margin_loss", "binary_cross_entropy_with_logits", "dist",
        "pdist", "cdist", "renorm", "logsumexp"})
    m.impl(name, policy<Policy::kFloat>());

  for (const char* name : {"prod", "prod.dim_int", "prod.dim_Dimname", "softmax.int", "softmax.Dimname",
                           "log_softmax.int", "log_softmax.Dimname", "cumprod", "cumprod.dimname", "cumsum",
                           "cumsum.dimname", "sum", "sum.dim_IntList", "sum.dim_DimnameList"})
    m.impl(name, policy<Policy::kFloatResult>());

  for (const char* name : {"addcdiv", "addcmul", "atan2", "bilinear", "cross", "dot", "grid_sampler", "index_put",
                           "tensordot", "scatter_add", "cat", "stack", "index_copy"})
    m.impl(name, policy<Policy::kPromote>());

  m.impl("binary_cross_entropy", torch::CppFunction::makeFromBoxedFunction<&refuse_binary_cross_entropy>());
}

}  // namespace sarvenkit
