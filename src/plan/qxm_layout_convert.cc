#include "plan/qxm_layout_convert.h"

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "model/qxrt_check.h"
#include "qx_dnn.h"
#include "vantolog/logging.h"
#include "vrt/neon.h"

namespace vanto {
namespace dnn {
namespace {

INPUT_LAYOUT_Fallback_QXRT_Convert input_default_convert;
OUTPUT_LAYOUT_Fallback_QXRT_Convert output_default_convert;

qxrt_dims_t ToDims(const qxrt_dimension_t& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w),
          static_cast<int32_t>(d.c)};
}

int RefuseLayout(qxrt_layout_type_t layout) {
  VANTO_LOG(LS_ERROR) << "layout only support: " << 0 << ", " << 2
                      << "; given: " << static_cast<uint32_t>(layout);
  return QX_DNN_STATUS_TASK_FAILED;
}

// Makes *tensor a view of its own storage with the planned shape and type.
void ViewAs(NDArray* tensor, const ShapeType* shape_type) {
  if (shape_type != nullptr) *tensor = tensor->AsArray(shape_type->shape_, shape_type->dtype_);
}

// a * b * ...; false on overflow of 64 bits.
bool MulChecked(uint64_t* product, uint64_t factor) {
  return !__builtin_mul_overflow(*product, factor, product);
}

// The extents of an NCHW helper call, in bytes, checked against the tensor.
struct NchwWalk {
  uint64_t batches = 0;       // min(tensor N, aligned n)
  uint64_t channels = 0;      // tensor C
  uint64_t rows = 0;          // tensor H
  uint64_t row_bytes = 0;     // tensor W x element size
  uint64_t pitch = 0;         // aligned w x element size
  uint64_t plane = 0;         // aligned h x pitch
  uint64_t batch = 0;         // aligned c x plane
  uint64_t total = 0;         // aligned n x batch
  bool dense_rows = false;    // tensor W == aligned w
  bool dense_planes = false;  // and tensor H == aligned h
  bool dense = false;         // and tensor C == aligned c
};

// False, after a record, when the tensor cannot be walked against the
// aligned block n, c, h, w with `element_size`-byte elements.
bool PlanNchwWalk(const NDArray& tensor, const char* what, uint64_t n, uint64_t c, uint64_t h,
                  uint64_t w, uint64_t element_size, NchwWalk* walk) {
  const TShape& shape = tensor.Shape();
  if (shape.ndim() != 4) {
    VANTO_LOG(LS_ERROR) << what << ": tensor " << shape << " is not 4-D NCHW";
    return false;
  }
  if (shape[1] > c || shape[2] > h || shape[3] > w) {
    VANTO_LOG(LS_ERROR) << what << ": tensor " << shape << " exceeds aligned (" << n << ',' << c
                        << ',' << h << ',' << w << ')';
    return false;
  }
  walk->batches = std::min<uint64_t>(shape[0], n);
  walk->channels = shape[1];
  walk->rows = shape[2];
  walk->row_bytes = shape[3] * element_size;
  walk->pitch = w * element_size;
  walk->plane = walk->pitch;
  walk->batch = c;
  walk->total = n;
  if (!MulChecked(&walk->plane, h) || !MulChecked(&walk->batch, walk->plane) ||
      !MulChecked(&walk->total, walk->batch)) {
    VANTO_LOG(LS_ERROR) << what << ": aligned size overflows";
    return false;
  }
  walk->dense_rows = shape[3] == w;
  walk->dense_planes = walk->dense_rows && shape[2] == h;
  walk->dense = walk->dense_planes && shape[1] == c;
  return true;
}

// 16-byte vectors of the compiler's vector extension: plain shifts and ors
// that every target maps onto its vector unit.
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint64_t U64x2 __attribute__((vector_size(16)));

// Reverses the bytes of each kElementSize-byte element of 16 bytes: halves
// are exchanged from the widest element down to 16 bits.
template <int kElementSize>
inline void SwapBlock(uint8_t* dst, const uint8_t* src) {
  U64x2 v;
  std::memcpy(&v, src, 16);
  if (kElementSize == 8) v = (v << 32) | (v >> 32);
  U32x4 w = (U32x4)v;  // same bits, other lanes
  if (kElementSize >= 4) w = (w << 16) | (w >> 16);
  U16x8 h = (U16x8)w;
  h = (h << 8) | (h >> 8);
  std::memcpy(dst, &h, 16);
}

// Copies `bytes` bytes (whole elements), reversing each element's bytes:
// 16 bytes at a time, then element by element.
template <int kElementSize>
void CopySwapped(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  uint64_t i = 0;
  for (; i + 16 <= bytes; i += 16) SwapBlock<kElementSize>(dst + i, src + i);
  for (; i < bytes; i += kElementSize) {
    for (int b = 0; b < kElementSize; ++b) dst[i + b] = src[i + kElementSize - 1 - b];
  }
}

// Copies `bytes` bytes, reversing each element of `element_size` bytes when
// `swap` is set.
inline void CopyElements(uint8_t* dst, const uint8_t* src, uint64_t bytes, uint64_t element_size,
                         bool swap) {
  if (!swap || element_size == 1) {
    std::memcpy(dst, src, bytes);
  } else if (element_size == 2) {
    CopySwapped<2>(dst, src, bytes);
  } else if (element_size == 4) {
    CopySwapped<4>(dst, src, bytes);
  } else {
    CopySwapped<8>(dst, src, bytes);
  }
}

// Writes padded rows of `row_bytes` valid bytes followed by zeros up to
// `pitch` bytes, each destination byte once, in 16-byte stores instead of a
// memcpy and a memset per row: short rows spend most of their time in the
// calls. The chunk holding the end of the valid bytes, and a last chunk
// reaching `pitch` (stored over the one before with the same bytes), are
// picked by a table lookup from the row's last 16 valid bytes, so nothing
// past the row is read. For rows of 16 to kMaxRow valid bytes.
class RowPadder {
 public:
  static constexpr uint64_t kMaxRow = 1024;

  static bool Fits(uint64_t row_bytes, uint64_t pitch) {
    return row_bytes >= 16 && row_bytes <= kMaxRow && pitch >= row_bytes;
  }

  RowPadder(uint64_t row_bytes, uint64_t pitch)
      : row_bytes_(row_bytes),
        pitch_(pitch),
        boundary_(Lookup(row_bytes & ~uint64_t{15})),
        end_(Lookup(pitch - 16)) {}

  void Row(uint8_t* dst, const uint8_t* src) const {
    uint64_t o = 0;
    for (; o + 16 <= row_bytes_; o += 16) vst1q_u8(dst + o, vld1q_u8(src + o));
    const uint8x16_t last = vld1q_u8(src + row_bytes_ - 16);
    if (o < row_bytes_ && o + 16 <= pitch_) {
      vst1q_u8(dst + o, vqtbl1q_u8(last, boundary_));
      o += 16;
    }
    for (; o + 16 <= pitch_; o += 16) vst1q_u8(dst + o, vdupq_n_u8(0));
    if (o < pitch_) vst1q_u8(dst + pitch_ - 16, vqtbl1q_u8(last, end_));
  }

 private:
  // Lane i of the chunk at `offset`: the valid byte offset + i as an index
  // into the last 16 valid bytes, or out of range (a zero) past them.
  uint8x16_t Lookup(uint64_t offset) const {
    uint8_t lanes[16];
    for (uint64_t i = 0; i < 16; ++i) {
      const uint64_t p = offset + i;
      lanes[i] = p < row_bytes_ ? static_cast<uint8_t>(p + 16 - row_bytes_) : 0xff;
    }
    return vld1q_u8(lanes);
  }

  uint64_t row_bytes_, pitch_;
  uint8x16_t boundary_, end_;
};

// Storage bytes of one element of a feature (sub-byte types take a byte).
uint64_t FeatureElementSize(qxrt_element_type_t type) {
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, type) != qxrtSuccess) return 0;
  return (bits + 7) / 8;
}

bool DimsBytes(const qxrt_dimension_t& d, uint64_t element_size, uint64_t* bytes) {
  *bytes = element_size;
  return MulChecked(bytes, d.n) && MulChecked(bytes, d.h) && MulChecked(bytes, d.w) &&
         MulChecked(bytes, d.c);
}

bool ShapeBytes(const ShapeType& shape, uint64_t* bytes) {
  *bytes = TypeSizeOf(shape.dtype_);
  for (uint32_t e : shape.shape_) {
    if (!MulChecked(bytes, e)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const qxrt_dimension_t& d) {
  return os << '(' << d.n << ',' << d.h << ',' << d.w << ',' << d.c << ')';
}

int Refuse(std::string* why, const std::ostringstream& text) {
  if (why != nullptr) *why = text.str();
  return QX_DNN_STATUS_BAD_MODEL;
}

// The checks shared by inputs and outputs (see the header).
int CheckConversion(const QxmModelFeatureInfo& info, qxrt_layout_type_t layout,
                    uint32_t aligned_byte_size, const ShapeType& shape, std::string* why) {
  std::ostringstream text;
  const qxrt_dimension_t& a = info.aligned_dims;
  const qxrt_dimension_t& v = info.valid_dims;
  if (v.n > a.n || v.h > a.h || v.w > a.w || v.c > a.c) {
    text << "valid dims " << v << " exceed aligned dims " << a;
    return Refuse(why, text);
  }
  const uint64_t element_size = FeatureElementSize(info.element_type);
  uint64_t aligned_bytes = 0;
  if (!DimsBytes(a, element_size, &aligned_bytes) || aligned_bytes > aligned_byte_size) {
    text << "aligned dims " << a << " exceed aligned byte size " << aligned_byte_size;
    return Refuse(why, text);
  }
  if (TypeSizeOf(shape.dtype_) != element_size) {
    text << "tensor element size " << TypeSizeOf(shape.dtype_) << " differs from feature's "
         << element_size;
    return Refuse(why, text);
  }
  if (layout == NCHW_NATIVE || layout == NHCW_4H4W8C_4PEN) {
    const TShape& s = shape.shape_;
    if (s.ndim() != 4 || s[1] > a.c || s[2] > a.h || s[3] > a.w) {
      text << "tensor " << s << " does not fit aligned NCHW (" << a.n << ',' << a.c << ',' << a.h
           << ',' << a.w << ')';
      return Refuse(why, text);
    }
  } else if (layout == NHWC_NATIVE) {
    uint64_t tensor_bytes = 0;
    uint64_t valid_bytes = 0;
    if (!ShapeBytes(shape, &tensor_bytes) || !DimsBytes(v, element_size, &valid_bytes) ||
        tensor_bytes < valid_bytes) {
      text << "tensor " << shape.shape_ << " is smaller than valid dims " << v;
      return Refuse(why, text);
    }
  }
  return 0;
}

}  // namespace

QxmNodeInputLayoutCovertBase* const InputLayoutConvertFactory::fallback_qxrt_convert_ =
    &input_default_convert;
QxmNodeOutputLayoutCovertBase* const OutPutLayoutConvertFactory::fallback_qxrt_convert_ =
    &output_default_convert;

bool QxmNodeInputLayoutCovertBase::NeedPaddingBuffer(const QxmModelInputFeatureInfo*) {
  return true;
}

int QxmNodeInputLayoutCovertBase::AddPaddingWithNCHW(const NDArray* tensor, void* output, int n,
                                                     int c, int h, int w) {
  const auto* src = static_cast<const uint8_t*>(tensor->RawData());
  auto* dst = static_cast<uint8_t*>(output);
  const uint64_t es = TypeSizeOf(tensor->dtype());
  NchwWalk walk;
  if (src == nullptr || dst == nullptr || es == 0 || n < 0 || c < 0 || h < 0 || w < 0) {
    VANTO_LOG(LS_ERROR) << "add padding with NCHW: tensor or output without data";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  if (!PlanNchwWalk(*tensor, "add padding with NCHW", n, c, h, w, es, &walk)) {
    return QX_DNN_STATUS_TASK_FAILED;
  }
  // Every destination byte is written once: valid bytes copied, the rest
  // zeroed behind them.
  const uint64_t copied = walk.batches * walk.batch;
  if (walk.dense) {
    std::memcpy(dst, src, copied);
  } else if (walk.dense_planes) {
    const uint64_t valid = walk.channels * walk.plane;
    for (uint64_t i = 0; i < walk.batches; ++i) {
      std::memcpy(dst + i * walk.batch, src + i * valid, valid);
      std::memset(dst + i * walk.batch + valid, 0, walk.batch - valid);
    }
  } else {
    const bool short_rows = RowPadder::Fits(walk.row_bytes, walk.pitch);
    const RowPadder padder(short_rows ? walk.row_bytes : 16, short_rows ? walk.pitch : 16);
    for (uint64_t i = 0; i < walk.batches; ++i) {
      uint8_t* batch = dst + i * walk.batch;
      for (uint64_t j = 0; j < walk.channels; ++j) {
        uint8_t* row = batch + j * walk.plane;
        for (uint64_t k = 0; k < walk.rows; ++k, row += walk.pitch, src += walk.row_bytes) {
          if (short_rows) {
            padder.Row(row, src);
            continue;
          }
          std::memcpy(row, src, walk.row_bytes);
          std::memset(row + walk.row_bytes, 0, walk.pitch - walk.row_bytes);
        }
        std::memset(row, 0, walk.plane - walk.rows * walk.pitch);
      }
      const uint64_t used = walk.channels * walk.plane;
      std::memset(batch + used, 0, walk.batch - used);
    }
  }
  std::memset(dst + copied, 0, walk.total - copied);
  return 0;
}

bool INPUT_LAYOUT_Fallback_QXRT_Convert::NeedPaddingBuffer(const QxmModelInputFeatureInfo* info) {
  return info->big_endian;
}

int INPUT_LAYOUT_Fallback_QXRT_Convert::Convert(NDArray* tensor, const ShapeType* shape_type,
                                                void* padding_buffer, void* output,
                                                const QxmModelInputFeatureInfo* info) {
  VANTO_LOG(LS_TRACE) << "input layout Fallback_QXRT_Convert";
  ViewAs(tensor, shape_type);
  const qxrt_dims_t aligned = ToDims(info->aligned_dims);
  // Big-endian features are built in the padding buffer, then byte-reversed
  // into accelerator memory.
  void* padded = info->big_endian ? padding_buffer : output;
  switch (info->layout) {
    case NHWC_NATIVE:
      VANTO_RETURN_IF_QXRT_FAILED(qxrtAddPadding(padded, aligned, tensor->RawData(),
                                                 ToDims(info->valid_dims), info->element_type));
      break;
    case NCHW_NATIVE: {
      const qxrt_dimension_t& a = info->aligned_dims;
      const int status =
          AddPaddingWithNCHW(tensor, padded, static_cast<int>(a.n), static_cast<int>(a.c),
                             static_cast<int>(a.h), static_cast<int>(a.w));
      if (status != 0) return status;
      break;
    }
    default:
      return RefuseLayout(info->layout);
  }
  if (info->big_endian) {
    VANTO_RETURN_IF_QXRT_FAILED(qxrtConvertLayout(output, info->layout, padding_buffer,
                                                  info->layout, info->element_type, aligned, true));
  }
  return 0;
}

int QxmNodeOutputLayoutCovertBase::RemovePaddingWithNCHW(const void* source, unsigned n, unsigned c,
                                                         unsigned h, unsigned w, int element_size,
                                                         NDArray* tensor, bool swap_bytes) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(tensor->RawData());
  const uint64_t es = TypeSizeOf(tensor->dtype());
  NchwWalk walk;
  if (src == nullptr || dst == nullptr || es == 0) {
    VANTO_LOG(LS_ERROR) << "remove padding with NCHW: source or tensor without data";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  if (element_size < 0 || static_cast<uint64_t>(element_size) != es) {
    VANTO_LOG(LS_ERROR) << "remove padding with NCHW: element size " << element_size
                        << " differs from the tensor's " << es;
    return QX_DNN_STATUS_TASK_FAILED;
  }
  if (!PlanNchwWalk(*tensor, "remove padding with NCHW", n, c, h, w, es, &walk)) {
    return QX_DNN_STATUS_TASK_FAILED;
  }
  if (walk.dense) {
    CopyElements(dst, src, walk.batches * walk.batch, es, swap_bytes);
  } else if (walk.dense_planes) {
    const uint64_t valid = walk.channels * walk.plane;
    for (uint64_t i = 0; i < walk.batches; ++i) {
      CopyElements(dst + i * valid, src + i * walk.batch, valid, es, swap_bytes);
    }
  } else {
    for (uint64_t i = 0; i < walk.batches; ++i) {
      for (uint64_t j = 0; j < walk.channels; ++j) {
        const uint8_t* row = src + i * walk.batch + j * walk.plane;
        for (uint64_t k = 0; k < walk.rows; ++k, row += walk.pitch, dst += walk.row_bytes) {
          CopyElements(dst, row, walk.row_bytes, es, swap_bytes);
        }
      }
    }
  }
  return 0;
}

bool QxmNodeOutputLayoutCovertBase::NeedPaddingBuffer(const QxmModelOutputFeatureInfo*) {
  return true;
}

bool OUTPUT_LAYOUT_Fallback_QXRT_Convert::NeedPaddingBuffer(const QxmModelOutputFeatureInfo* info) {
  if (info->skip_remove_padding) return false;
  if (info->layout == NHWC_NATIVE) return info->big_endian;
  return info->layout == NHCW_4H4W8C_4PEN;
}

int OUTPUT_LAYOUT_Fallback_QXRT_Convert::ConvertToTensor(const void* output, void* padding_buffer,
                                                         NDArray* tensor,
                                                         const ShapeType* shape_type,
                                                         const QxmModelOutputFeatureInfo* info) {
  VANTO_LOG(LS_TRACE) << "output layout Fallback_QXRT_Convert";
  VANTO_LOG(LS_TRACE) << "opu node [" << info->tensor_name << "] layout is "
                      << static_cast<uint32_t>(info->layout);
  ViewAs(tensor, shape_type);
  if (info->skip_remove_padding) {
    VANTO_LOG(LS_TRACE) << "opu node [" << info->tensor_name
                        << "] output convert skip remove padding.";
    if (!tensor->HasChunk()) {
      VANTO_LOG(LS_ERROR) << "opu node [" << info->tensor_name << "] output tensor is empty";
      return QX_DNN_STATUS_TASK_FAILED;
    }
    tensor->ResetPtr(const_cast<void*>(output));
    return 0;
  }
  const qxrt_dims_t aligned = ToDims(info->aligned_dims);
  const qxrt_dimension_t& a = info->aligned_dims;
  const int element_size = static_cast<int>(TypeSizeOf(tensor->dtype()));
  switch (info->layout) {
    case NHWC_NATIVE: {
      const void* source = output;
      if (info->big_endian) {
        VANTO_RETURN_IF_QXRT_FAILED(qxrtConvertLayout(
            padding_buffer, NHWC_NATIVE, output, NHWC_NATIVE, info->element_type, aligned, true));
        source = padding_buffer;
      }
      VANTO_RETURN_IF_QXRT_FAILED(qxrtRemovePadding(tensor->RawData(), ToDims(info->valid_dims),
                                                    source, aligned, info->element_type));
      return 0;
    }
    case NCHW_NATIVE:
      return RemovePaddingWithNCHW(output, a.n, a.c, a.h, a.w, element_size, tensor,
                                   info->big_endian);
    case NHCW_4H4W8C_4PEN:
      VANTO_RETURN_IF_QXRT_FAILED(qxrtConvertLayout(padding_buffer, NCHW_NATIVE, output,
                                                    NHCW_4H4W8C_4PEN, info->element_type, aligned,
                                                    info->big_endian));
      return RemovePaddingWithNCHW(padding_buffer, a.n, a.c, a.h, a.w, element_size, tensor, false);
    default:
      return RefuseLayout(info->layout);
  }
}

int CheckInputConversion(const QxmModelInputFeatureInfo& info, const ShapeType& shape,
                         std::string* why) {
  return CheckConversion(info, info.layout, info.aligned_byte_size, shape, why);
}

int CheckOutputConversion(const QxmModelOutputFeatureInfo& info, const ShapeType& shape,
                          std::string* why) {
  if (!info.skip_remove_padding) {
    return CheckConversion(info, info.layout, info.aligned_byte_size, shape, why);
  }
  uint64_t bytes = 0;
  if (!ShapeBytes(shape, &bytes) || bytes > info.aligned_byte_size) {
    std::ostringstream text;
    text << "tensor " << shape.shape_ << " exceeds the output's aligned byte size "
         << info.aligned_byte_size;
    return Refuse(why, text);
  }
  return 0;
}

}  // namespace dnn
}  // namespace vanto
