/*
 * Runs ten elementwise operations under broadcasting for the ElementWiseBinaryBroadcast layer,
 * choosing the element type at run time. Init reads and checks the operation code and the argument
 * count. Forward checks counts, element types, the operation code and the broadcast shape before
 * it writes the output, then picks T through DispatchType and the kernel through RunBinary. MAX
 * and MIN go to Fold instead, which combines the inputs left to right through two step buffers.
 * The shapes and buffers sit in the instance scratch and are reused across calls; a std::bad_alloc
 * under Forward's try becomes -1.
 */
#include "layer/elementwise_binary_broadcast.h"

#include <stdint.h>

#include <new>
#include <vector>

#include "layer/elementwise_binary_broadcast_kernels.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace elemwise_binary_broadcast {

int CalBroadCastShape(const TShape& x_shape, const TShape& y_shape, TShape* out_shape) {
  if (x_shape == y_shape) {
    *out_shape = x_shape;
    return 0;
  }
  const uint32_t n = x_shape.ndim();
  const uint32_t m = y_shape.ndim();
  // The extents are gathered apart (in place up to rank 8) and assigned at
  // the end, as *out_shape may be one of the operands.
  const uint32_t rank = n > m ? n : m;
  // Ranks up to 8 use the stack array; a larger rank allocates, which may throw std::bad_alloc
  // (caught in Forward).
  uint32_t local[8];
  std::vector<uint32_t> large;
  uint32_t* result = local;
  if (rank > 8) {
    large.resize(rank);
    result = large.data();
  }
  // Equal ranks pair dimensions one to one: a 1 yields the other extent, even 0, and two unequal
  // extents neither of which is 1 fail.
  if (n == m) {
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t a = x_shape[j], b = y_shape[j];
      if (a == b) {
        result[j] = a;
      } else if (a == 1) {
        result[j] = b;
      } else if (b != 1) {
        VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
            << "CalBroadCastShape: x_shape is equal y_shape, But they can not broadcast";
        return -1;
      } else {
        result[j] = a;
      }
    }
  } else {
    // The longer shape's leading extents, then the right-aligned pairs.
    const TShape& longer = n > m ? x_shape : y_shape;
    // Example: x (2,3,1), y (3,4): lead 1 copies 2, then 3 with 3 gives 3 and 1 with 4 gives 4, so
    // the result is (2,3,4).
    const uint32_t lead = n > m ? n - m : m - n;
    std::copy(longer.begin(), longer.begin() + lead, result);
    for (uint32_t j = 0; j < (n > m ? m : n); ++j) {
      const uint32_t a = n > m ? x_shape[lead + j] : x_shape[j];
      const uint32_t b = n > m ? y_shape[j] : y_shape[lead + j];
      // A 1 on the x side takes y's extent, including 0; a 1 on the y side keeps x's.
      if (a == 1) {
        result[lead + j] = b;
      } else if (b == 1 || a == b) {
        result[lead + j] = a;
      } else {
        VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
            << "CalBroadCastShape: x_shape and y_shape can not broadcast";
        return -1;
      }
    }
  }
  out_shape->Assign(result, result + rank);
  return 0;
}

// ComputerPow<float>, compiled here once; RunBinary sends float POW through it.
int ComputerPow_f32(const TShape& x_shape, const float* x, const TShape& y_shape, const float* y,
                    const TShape& out_shape, float* out) {
  return ComputerPow<float>(x_shape, x, y_shape, y, out_shape, out);
}

}  // namespace elemwise_binary_broadcast

namespace {

using elemwise_binary_broadcast::storage_t;
namespace ebb = elemwise_binary_broadcast;

// Returned by GetType, passed to the attribute readers, and used as the prefix of every EBB_ERROR
// record.
constexpr char kType[] = "ElementWiseBinaryBroadcast";

#define EBB_ERROR VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << kType << " operator "

// Carries T into a generic lambda as a value; the lambda recovers it through decltype(tag)::type.
template <typename T>
struct TypeTag {
  using type = T;
};

// A numeric range test on the type codes; DispatchType still refuses any code outside its own
// switch.
bool IsSupportedType(int32_t type) { return type >= kBool && type <= kFloat64 && type != kFloat16; }

int RefuseType(int32_t type) {
  VANTO_LOG(LS_FATAL) << "Unknown type enum " << type;
  return -1;
}

// Calls fn(TypeTag<T>{}) for the element type of `type`, or logs "Unknown
// type enum " and returns -1 for kFloat16, kUnused and any other code.
template <typename Fn>
int DispatchType(int32_t type, Fn&& fn) {
  switch (type) {
    case kBool:
      return fn(TypeTag<bool>{});
    case kUint8:
      return fn(TypeTag<uint8_t>{});
    case kInt8:
      return fn(TypeTag<int8_t>{});
    case kUint16:
      return fn(TypeTag<uint16_t>{});
    case kInt16:
      return fn(TypeTag<int16_t>{});
    case kUint32:
      return fn(TypeTag<uint32_t>{});
    case kInt32:
      return fn(TypeTag<int32_t>{});
    case kUint64:
      return fn(TypeTag<uint64_t>{});
    case kInt64:
      return fn(TypeTag<int64_t>{});
    case kFloat32:
      return fn(TypeTag<float>{});
    case kFloat64:
      return fn(TypeTag<double>{});
    default:
      return RefuseType(type);
  }
}

// The tensor's elements as T (bool as bytes); null without storage or for
// another element type.
template <typename T>
storage_t<T>* Data(const NDArray* array) {
  if constexpr (std::is_same_v<T, bool>) {
    // RawData carries no element type, so this dtype test is what makes another type give null.
    return array->dtype() == kBool ? static_cast<uint8_t*>(array->RawData()) : nullptr;
  } else {
    return array->Dptr<T>();
  }
}

// One two-operand kernel call over whole tensors: x, y into out of shape
// `shape` (the broadcast shape of x and y). -1 when a tensor has no storage.
template <typename T, typename R, typename Kernel>
int RunKernel(const NDArray* x, const NDArray* y, const TShape& shape, storage_t<R>* out,
              Kernel kernel) {
  const storage_t<T>* xd = Data<T>(x);
  const storage_t<T>* yd = Data<T>(y);
  // Nothing is written when any of the three tensors lacks storage.
  if (xd == nullptr || yd == nullptr || out == nullptr) return -1;
  return kernel(x->Shape(), xd, y->Shape(), yd, shape, out);
}

// The two-input operations: the kernel of `op` for element type T.
template <typename T>
int RunBinary(int32_t op, const NDArray* x, const NDArray* y, const TShape& shape, NDArray* out) {
  // MAX and MIN never reach here because Forward hands them to Fold; they fall to default and give
  // -1.
  switch (op) {
    case ADD:
      return RunKernel<T, T>(x, y, shape, Data<T>(out),
                             ebb::ComputerHelper<ebb::binary_op_plus<T>, T, T>);
    case MUL:
      return RunKernel<T, T>(x, y, shape, Data<T>(out),
                             ebb::ComputerHelper<ebb::binary_op_multiplies<T>, T, T>);
    case DIV:
      return RunKernel<T, T>(x, y, shape, Data<T>(out),
                             ebb::ComputerHelper<ebb::binary_op_divides<T>, T, T>);
    case SUB:
      return RunKernel<T, T>(x, y, shape, Data<T>(out),
                             ebb::ComputerHelper<ebb::binary_op_minus<T>, T, T>);
    // ComputerPow has no scalar-base fast path, so a base of zero dimensions goes through the
    // general broadcast.
    case POW:
      if constexpr (std::is_same_v<T, float>) {
        return RunKernel<T, T>(x, y, shape, Data<T>(out), ebb::ComputerPow_f32);
      } else {
        return RunKernel<T, T>(x, y, shape, Data<T>(out), ebb::ComputerPow<T>);
      }
    // The comparisons write bytes of 0 or 1 into a bool output while reading operands of type T.
    case Equal:
      return RunKernel<T, bool>(x, y, shape, Data<bool>(out),
                                ebb::ComputerHelper<ebb::binary_op_equal<T>, T, bool>);
    case Less:
      return RunKernel<T, bool>(x, y, shape, Data<bool>(out),
                                ebb::ComputerHelper<ebb::binary_op_less<T>, T, bool>);
    case LessOrEqual:
      return RunKernel<T, bool>(x, y, shape, Data<bool>(out),
                                ebb::ComputerHelper<ebb::binary_op_lessorequal<T>, T, bool>);
    default:
      return -1;
  }
}

bool IsComparison(int32_t op) { return op == Equal || op == Less || op == LessOrEqual; }

}  // namespace

ElementWiseBinaryBroadcast::~ElementWiseBinaryBroadcast() = default;

std::string ElementWiseBinaryBroadcast::GetType() const { return kType; }

// A failing read of the required "eltwise_type" returns its status at once; the "num_args" status
// is returned only after every check below passes.
int ElementWiseBinaryBroadcast::Init(const AttributeMap& attributes) {
  const int type_status = ReadValue(attributes, &eltwise_type_, "eltwise_type", kType);
  if (type_status != 0) return type_status;
  int num_args = 2;
  const int args_status = ReadValueWithDefault(attributes, &num_args, "num_args", 2, kType);
  // Stored before the checks, so GetInputCount reports this value even when Init returns -1.
  num_args_ = static_cast<uint32_t>(num_args);
  // The unsigned cast rejects negative codes and codes above 9 in one comparison: -1 becomes
  // 4294967295.
  if (static_cast<uint32_t>(eltwise_type_) > LessOrEqual) return -1;
  // MAX and MIN fold any count of at least 1; every other operation takes exactly 2.
  if (eltwise_type_ == MAX || eltwise_type_ == MIN) {
    if (num_args < 1) {
      EBB_ERROR << "num_args_ should be >= 1";
      return -1;
    }
  } else if (num_args != 2) {
    EBB_ERROR << "num_args_ should be == 2";
    return -1;
  }
  return args_status;
}

int ElementWiseBinaryBroadcast::Forward(const std::vector<NDArray*>& inputs,
                                        std::vector<NDArray*>& outputs) {
  const bool fold = eltwise_type_ == MAX || eltwise_type_ == MIN;
  if (fold && inputs.empty()) {
    EBB_ERROR << "bottom_blobs size should be >= 1";
    return -1;
  }
  if (!fold && inputs.size() != 2) {
    EBB_ERROR << "bottom_blobs size should be == 2";
    return -1;
  }
  if (outputs.size() != 1) {
    EBB_ERROR << "top_blobs size != 1";
    return -1;
  }
  const NDArray* x = inputs[0];
  NDArray* out = outputs[0];
  const int32_t dtype = x->dtype();
  // Only input 1 is compared here; Fold checks each further input at its own step.
  if (inputs.size() > 1 && inputs[1]->dtype() != dtype) {
    EBB_ERROR << "inputs dtype should be equal";
    return -1;
  }
  // Codes 0 to 6 (ADD to MIN) keep the input type. Before Init the code is -1, which casts above 6
  // and is refused at the range check below.
  if (static_cast<uint32_t>(eltwise_type_) <= MIN && out->dtype() != dtype) {
    EBB_ERROR << "input dtype is not equal output dtype";
    return -1;
  }
  if (IsComparison(eltwise_type_) && out->dtype() != kBool) {
    EBB_ERROR << "output dtype should be bool";
    return -1;
  }
  if (static_cast<uint32_t>(eltwise_type_) > LessOrEqual) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "op_name: ElementWiseBinaryBroadcast. msg: only support ADD, MAX, MUL, DIV, SUB, POW, "
           "MIN, Equal.";
    return -1;
  }
  if (!IsSupportedType(dtype)) return RefuseType(dtype);
  // The scratch lease, the shape work, step buffer allocation and the kernels may all throw
  // std::bad_alloc, which this block turns into -1.
  try {
    if (fold) return Fold(inputs, out);
    const NDArray* y = inputs[1];
    InstanceScratch<Scratch>::Lease scratch(&scratch_);
    TShape& shape = scratch->shape;
    // CalBroadCastShape logs its own error record, so no further record is written here.
    if (ebb::CalBroadCastShape(x->Shape(), y->Shape(), &shape) != 0) return -1;
    // Counts in 64 bits: a broadcast of 2^32 elements or more must not match
    // an output through the wrapped 32-bit count.
    if (!HoldsElements(out->Shape(), ElementCount(shape))) {
      EBB_ERROR << "output shape error";
      return -1;
    }
    const int32_t op = eltwise_type_;
    // Instantiates RunBinary for each supported T; the element type was already vetted at the
    // IsSupportedType check.
    return DispatchType(dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      return RunBinary<T>(op, x, y, shape, out);
    });
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// MAX / MIN: R = input 0; R = f(R, input k) for k = 1, 2, ...; out = R.
// Each step writes into one of the instance's two step buffers (grown when a
// step needs more), reading the other or input 0; the result is copied out
// at the end, so an output sharing an input's storage is safe.
int ElementWiseBinaryBroadcast::Fold(const std::vector<NDArray*>& inputs, NDArray* output) {
  const int32_t dtype = inputs[0]->dtype();
  const bool is_max = eltwise_type_ == MAX;
  // The running value R starts as input 0's raw bytes; a tensor without storage is refused.
  const void* running = inputs[0]->RawData();
  if (running == nullptr) return -1;
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  TShape& running_shape = scratch->running_shape;
  TShape& shape = scratch->shape;
  running_shape = inputs[0]->Shape();
  int written = -1;  // the step buffer holding R, or -1 for input 0
  for (size_t k = 1; k < inputs.size(); ++k) {
    const NDArray* next = inputs[k];
    // The running shape grows with each input: running (3) against (2,1) broadcasts to (2,3).
    if (ebb::CalBroadCastShape(running_shape, next->Shape(), &shape) != 0) return -1;
    // Every later input must share input 0's element type.
    if (inputs[0]->dtype() != next->dtype()) {
      EBB_ERROR << "MAX's input shape is error.";
      return -1;
    }
    // No output holds 2^32 elements or more: the step buffer would be sized
    // by the wrapped count.
    if (ElementCount(shape) >= kTooManyElements) {
      EBB_ERROR << "output shape error";
      return -1;
    }
    // The target alternates 0, 1, 0, ..., so a step never writes the buffer that holds the R it
    // reads: step 1 reads input 0 and writes buffer 0, step 2 reads buffer 0 and writes buffer 1.
    const int target = written == 0 ? 1 : 0;
    NDArray& step = scratch->steps[target];
    const int status = DispatchType(dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const auto* r = static_cast<const storage_t<T>*>(running);
      const storage_t<T>* n = Data<T>(next);
      if (n == nullptr) return -1;
      // The 32-bit count is exact because shapes of 2^32 or more elements were refused just above.
      const uint32_t count = shape.ProdSize();
      // A buffer is replaced only when it is missing, of another type, too small or without
      // storage; a larger one is reused and only its first count elements are written.
      if (!step.HasChunk() || step.dtype() != dtype || step.Shape()[0] < count ||
          step.RawData() == nullptr) {
        // Replacing buffer target leaves the other buffer, which running may point into,
        // untouched.
        step = NDArray(TShape{count}, static_cast<TypeFlag>(dtype));
      }
      storage_t<T>* out = Data<T>(&step);
      if (out == nullptr) return -1;
      // R is the first operand, so whenever x < y is false (ties, or NaN on either side) the
      // running element stays.
      return is_max ? ebb::ComputerHelper<ebb::binary_op_max<T>, T, T>(running_shape, r,
                                                                       next->Shape(), n, shape, out)
                    : ebb::ComputerHelper<ebb::binary_op_min<T>, T, T>(
                          running_shape, r, next->Shape(), n, shape, out);
    });
    // A failing step returns before the state advances, and the output is never written.
    if (status != 0) return status;
    running = step.RawData();
    written = target;
    running_shape = shape;
  }
  // The final shape must equal the output's exactly; with one input no step runs, and input 0's
  // shape and bytes are used.
  if (!(running_shape == output->Shape())) {
    EBB_ERROR << "output shape error";
    return -1;
  }
  // Copies from the last step buffer, or from input 0 when there was only one input; a failed copy
  // gives -1.
  return output->SyncCopyFrom(running, running_shape.ProdSize()) ? 0 : -1;
}

// Registers ElementWiseBinaryBroadcast with the layer registry.
VANTO_REGISTER_LAYER(ElementWiseBinaryBroadcast);

}  // namespace dnn
}  // namespace vanto
