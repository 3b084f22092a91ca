/*
 * Validates caller tensors, resize control records and regions before a task uses them, returning
 * kOk or kBad and leaving decisions in out-parameters. Model-input checks run InputValidityCheck,
 * then PaddingValidityCheck (with CheckShapeEqual and CheckMemReusableDirectly) to decide whether
 * the runtime pads, then MemValidityCheck to prove the caller's memory holds the aligned shape.
 * Resize tensors take a second path: layout and NV12 evenness, then a per-chip expected aligned
 * shape that decides padding, then the same memory check. Region checks compute 64-bit region
 * extents and dispatch on the chip to per-family rules, most of them bounding a 16.16 fixed-point
 * resizer step. Chip facts come either from the caller or from the configuration singleton on each
 * call.
 */
#include "util/validate_util.h"

#include <cstdint>
#include <limits>
#include <sstream>

#include "qxrt/qxrt_core.h"
#include "util/configuration.h"
#include "util/tensor_util.h"
#include "vantolog/logging.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

constexpr qxDNNStatus kOk = QX_DNN_STATUS_OK;
constexpr qxDNNStatus kBad = QX_DNN_STATUS_BAD_ARGUMENT;

// NV12 in both of its forms: one buffer, or Y and UV planes in sysMem[0] and sysMem[1].
bool IsNv12(int type) {
  return type == QX_DNN_IMG_TYPE_NV12 || type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
}
// Image types that carry exactly three channels per pixel in their valid shape.
bool IsThreeChannelImage(int type) {
  return type == QX_DNN_IMG_TYPE_YUV444 || type == QX_DNN_IMG_TYPE_RGB ||
         type == QX_DNN_IMG_TYPE_BGR;
}
// Q5 and Q5A follow the same resize and region rules everywhere in this file.
bool IsQ5Family(uint32_t chip) { return chip == QXRT_MARCH_Q5 || chip == QXRT_MARCH_Q5A; }

// Same numDimensions (0..8) and the same extents in use.
bool SameExtents(const qxDNNTensorShape& a, const qxDNNTensorShape& b) {
  if (a.numDimensions != b.numDimensions) return false;
  // Both counts are already equal, so checking a alone keeps the loop inside both dimension
  // arrays; a count outside the range is treated as unequal rather than read.
  if (a.numDimensions < 0 || a.numDimensions > QX_DNN_MAX_DIMENSIONS) return false;
  for (int i = 0; i < a.numDimensions; ++i) {
    if (a.dimensions[i] != b.dimensions[i]) return false;
  }
  return true;
}

// Height and width of a shape; both stay 0 if the helper does not write them.
struct Extents {
  int h = 0;
  int w = 0;
};
// Where H and W sit depends on the layout; GetTensorHW picks the indices, so callers need not know
// NCHW from NHWC.
Extents HeightWidth(const qxDNNTensorShape& shape, int layout) {
  Extents e;
  GetTensorHW(&shape, layout, &e.h, &e.w);
  return e;
}
// Starts at 0, so a layout the helper cannot read yields 0 channels, which the callers reject as
// below 1.
int Channels(const qxDNNTensorShape& shape, int layout) {
  int c = 0;
  GetTensorC(&shape, layout, &c);
  return c;
}

// Width index of a 4-D shape: 2 for NHWC, 3 for any other layout.
int WidthIndex(int layout) { return layout == QX_DNN_LAYOUT_NHWC ? 2 : 3; }

// Multiplies with overflow detection; on overflow it saturates to the sign of the true product,
// e.g. MulSat(INT64_MAX, 2) gives INT64_MAX, so a byte total compared with memSize fails instead
// of wrapping to a small value.
int64_t MulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Rounds x up to the next multiple of m, e.g. AlignUp(100, 16) = 115 / 16 * 16 = 112; m must be
// positive.
int64_t AlignUp(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

}  // namespace

// Reads the singleton on every call, so a changed configuration is seen by the next check.
ChipFacts CurrentChipFacts() {
  const Configuration* config = Configuration::GetInstance();
  return ChipFacts{config->GetChipType(), config->GetImageChannelAlignment()};
}

std::string ShapeText(const qxDNNTensorShape& shape) {
  int n = shape.numDimensions;
  if (n < 0) n = 0;
  // Clamps the count so a corrupt numDimensions still prints without reading past the array.
  if (n > QX_DNN_MAX_DIMENSIONS) n = QX_DNN_MAX_DIMENSIONS;
  std::ostringstream out;
  out << "(";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out << ",";
    out << shape.dimensions[i];
  }
  // A one-extent shape gets a trailing comma, as in "(5,)", so it is not read as a plain number.
  if (n == 1) out << ",";
  out << ")";
  return out.str();
}

int GetElementSize(int type) {
  // Every value at or below the BGR image type, negatives included, counts as one byte per element
  // before the tensor types are looked at.
  if (type <= QX_DNN_IMG_TYPE_BGR) return 1;
  switch (type) {
    case QX_DNN_TENSOR_TYPE_S8:
    case QX_DNN_TENSOR_TYPE_U8:
      return 1;
    case QX_DNN_TENSOR_TYPE_F16:
    case QX_DNN_TENSOR_TYPE_S16:
    case QX_DNN_TENSOR_TYPE_U16:
      return 2;
    case QX_DNN_TENSOR_TYPE_F32:
    case QX_DNN_TENSOR_TYPE_S32:
    case QX_DNN_TENSOR_TYPE_U32:
      return 4;
    case QX_DNN_TENSOR_TYPE_F64:
    case QX_DNN_TENSOR_TYPE_S64:
    case QX_DNN_TENSOR_TYPE_U64:
      return 8;
    default:
      VANTO_LOG(LS_ERROR) << "input tensor type not support";
      return -1;
  }
}

bool CheckShapeEqual(qxDNNTensorShape a, qxDNNTensorShape b, qxrt_input_source_t source,
                     int layout) {
  if (source == QXRT_INPUT_SOURCE_DDR) return SameExtents(a, b);
  // Index of H: 1 for NHWC, 2 otherwise; W follows it. Channels and numDimensions are not compared
  // for these sources.
  const int hi = layout == QX_DNN_LAYOUT_NHWC ? 1 : 2;
  return a.dimensions[0] == b.dimensions[0] && a.dimensions[hi] == b.dimensions[hi] &&
         a.dimensions[hi + 1] == b.dimensions[hi + 1];
}

bool CheckMemReusableDirectly(const qxDNNTensorProperties& given,
                              const qxDNNTensorProperties& model, uint32_t mem_size) {
  const int layout = given.tensorLayout;
  // Only NCHW qualifies; every other layout means the runtime must pad.
  if (layout != QX_DNN_LAYOUT_NCHW) return false;
  const Extents valid = HeightWidth(given.validShape, layout);
  const Extents aligned = HeightWidth(model.alignedShape, layout);
  // The caller's valid H and W must already equal the model's aligned ones, so at most the channel
  // extent differs.
  if (valid.h != aligned.h || valid.w != aligned.w) return false;
  const int c = Channels(model.alignedShape, layout);
  const int element = GetElementSize(model.tensorType);
  // Zero or negative extents, or an unknown type (element -1), refuse reuse before any product is
  // formed.
  if (aligned.h < 1 || aligned.w < 1 || c < 1 || element < 1) return false;
  // Bytes of the model's aligned tensor, saturated; e.g. 224 x 224 x 4 channels x 1 byte = 200704,
  // which a 150528-byte buffer of 3 channels cannot hold.
  const int64_t bytes = MulSat(MulSat(MulSat(aligned.h, aligned.w), c), element);
  return bytes <= static_cast<int64_t>(mem_size);
}

qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& given,
                                 const qxDNNTensorProperties& model, bool* padding,
                                 qxrt_input_source_t source, uint32_t mem_size) {
  const int layout = given.tensorLayout;
  auto equal = [source, layout](const qxDNNTensorShape& a, const qxDNNTensorShape& b) {
    return CheckShapeEqual(a, b, source, layout);
  };
  // Case one: the caller's tensor is unpadded. It needs no padding if it already has the model's
  // aligned shape, or if its memory can be used as that shape; otherwise the runtime pads.
  if (equal(given.alignedShape, given.validShape)) {
    *padding = equal(given.validShape, model.alignedShape)
                   ? false
                   : !CheckMemReusableDirectly(given, model, mem_size);
    return kOk;
  }
  // Case two: the caller padded it exactly as the model needs.
  if (equal(given.alignedShape, model.alignedShape)) {
    *padding = false;
    return kOk;
  }
  const int wi = WidthIndex(layout);
  const int aligned_w = given.alignedShape.dimensions[wi];
  // Case three, only for non-memory sources: any stride that is a multiple of 16, at most 8192 and
  // not below the valid width is accepted with the same N; e.g. valid width 600 with stride 640
  // passes.
  if (source != QXRT_INPUT_SOURCE_DDR &&
      given.validShape.dimensions[0] == given.alignedShape.dimensions[0] &&
      aligned_w % 16 == 0 && aligned_w <= 8192 && aligned_w >= given.validShape.dimensions[wi]) {
    *padding = false;
    return kOk;
  }
  VANTO_LOG(LS_ERROR) << "input alignedShape is not equal to validShape, so input should add "
                         "correct padding outside, "
                      << "but aligned shape not equal to model required alignedShape, required "
                         "alignedshape: "
                      << ShapeText(model.alignedShape)
                      << ", given alignedshape: " << ShapeText(given.alignedShape);
  // Refused; *padding keeps whatever the caller put there.
  return kBad;
}

qxDNNStatus MemValidityCheck(const qxDNNTensor* tensor) {
  const qxDNNTensorProperties& p = tensor->properties;
  const int layout = p.tensorLayout;
  const Extents aligned = HeightWidth(p.alignedShape, layout);
  const Extents valid = HeightWidth(p.validShape, layout);
  // N is taken from the first extent whatever the layout.
  const int64_t n = p.alignedShape.dimensions[0];
  const int64_t ah = aligned.h;
  const int64_t aw = aligned.w;
  // Sizes come from the caller: every extent used must be at least 1 and the
  // valid image must lie inside the aligned one (rows are read at the
  // aligned stride), so that no product can reach past the memory.
  bool extents_ok = n >= 1 && ah >= 1 && aw >= 1 && valid.h >= 1 && valid.h <= ah &&
                    valid.w >= 1 && valid.w <= aw;

  int64_t size = 0;
  const int type = p.tensorType;
  if (type == QX_DNN_IMG_TYPE_NV12) {
    // Y plane plus an interleaved UV plane of half its size: 1.5 bytes per pixel, e.g. 1 x 1080 x
    // 1920 gives 3110400.
    size = MulSat(MulSat(MulSat(n, ah), aw), 3) / 2;
  } else if (type == QX_DNN_IMG_TYPE_NV12_SEPARATE) {
    int64_t uv = 0;
    // With two or more images every plane row is counted at full stride, and the UV plane is half
    // the Y plane.
    if (n >= 2) {
      size = MulSat(MulSat(n, ah), aw);
      uv = size / 2;
    } else {
      // One image: the last row of each plane needs only its valid width.
      size = (ah - 1) * aw + valid.w;
      // UV has half the rows; e.g. ah 4, aw 32, valid width 30 gives Y 3 x 32 + 30 = 126 and UV 1
      // x 32 + 30 = 62.
      uv = (ah / 2 - 1) * aw + valid.w;
    }
    // The UV plane is checked first and against the second memory block.
    if (uv > static_cast<int64_t>(tensor->sysMem[1].memSize)) {
      VANTO_LOG(LS_ERROR) << "tensor aligned shape size(uv_length) is " << uv
                          << ", but tensor qxSysMem memSize(sysMem[1]) is "
                          << tensor->sysMem[1].memSize
                          << ", tensor qxSysMem memSize should >= tensor aligned shape size!";
      return kBad;
    }
  } else {
    const int64_t ac = Channels(p.alignedShape, layout);
    // Only the general path needs a channel extent, so only it requires one of at least 1.
    extents_ok = extents_ok && ac >= 1;
    size = MulSat(MulSat(MulSat(n, ah), aw), ac);
  }

  const int element = GetElementSize(type);
  if (element < 0) {
    VANTO_LOG(LS_ERROR) << "input tensor type not support";
    return kBad;
  }
  const int64_t bytes = MulSat(size, element);
  // One test covers both bad extents and a short first memory block.
  if (!extents_ok || bytes > static_cast<int64_t>(tensor->sysMem[0].memSize)) {
    VANTO_LOG(LS_ERROR) << "tensor aligned shape size is " << bytes
                        << ", but tensor qxSysMem memSize is " << tensor->sysMem[0].memSize
                        << ", tensor qxSysMem memSize should >= tensor aligned shape size!";
    return kBad;
  }
  return kOk;
}

qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, const qxDNNTensorProperties& model,
                               bool* padding, qxrt_input_source_t source) {
  const qxDNNTensorProperties& given = tensor->properties;
  // Resizer sources skip the layout, shape and padding checks; the flag is only ever set here,
  // never cleared.
  if (source == QXRT_INPUT_SOURCE_RESIZER) {
    // The resizer reads rows of any valid size; only the stride matters.
    if (HeightWidth(given.alignedShape, given.tensorLayout).w % 16 != 0) *padding = true;
  } else {
    if (given.tensorLayout != model.tensorLayout) {
      VANTO_LOG(LS_ERROR) << "input tensor layout dose not match layout of model, required: "
                          << model.tensorLayout << ", given: " << given.tensorLayout;
      return kBad;
    }
    // The valid shape must match the model's in count and every extent, before padding is
    // considered.
    if (!SameExtents(given.validShape, model.validShape)) {
      VANTO_LOG(LS_ERROR) << "input valid shape dose not match the input shape of model, "
                             "required: "
                          << ShapeText(model.validShape)
                          << ", given: " << ShapeText(given.validShape);
      return kBad;
    }
    const qxDNNStatus status =
        PaddingValidityCheck(given, model, padding, source, tensor->sysMem[0].memSize);
    if (status != kOk) return status;
    VANTO_LOG(LS_TRACE) << (*padding ? "need add padding internally" : "input do not need padding");
  }
  // Every source, resizer included, must still have enough memory for its aligned shape.
  const qxDNNStatus status = MemValidityCheck(tensor);
  if (status != kOk) return status;
  VANTO_LOG(LS_TRACE) << "input validity check pass";
  return kOk;
}

qxDNNStatus ResizeCtrlParamValidityCheck(const qxDNNResizeCtrlParam* param) {
  // The unsigned cast turns a negative id into a large value, so one comparison rejects both
  // negatives and ids above 2; e.g. -1 becomes 4294967295.
  if (static_cast<uint32_t>(param->opuCoreId) > 2) {
    VANTO_LOG(LS_ERROR) << "unkown opu core id, opuCoreId should be in [" << 0 << ", " << 2
                        << ", given: " << param->opuCoreId;
    return kBad;
  }
  // Same cast trick: the priority must lie in 0..255.
  if (static_cast<uint32_t>(param->priority) > 255) {
    VANTO_LOG(LS_ERROR) << "priority exceeds limit, the priority should be between " << 0
                        << " and " << 255 << ", but input is " << param->priority;
    return kBad;
  }
  VANTO_LOG(LS_TRACE) << "resize ctrl param validity check pass";
  return kOk;
}

qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& props, tensorPropertiesType kind,
                                 bool* padding, int height, int width,
                                 qxDNNTensorShape* expected, const ChipFacts& chip) {
  const qxDNNTensorShape& valid = props.validShape;
  // Resize works on one image at a time.
  if (valid.dimensions[0] != 1) {
    VANTO_LOG(LS_ERROR) << "please make sure n of valid shape is 1, given: "
                        << valid.dimensions[0];
    return kBad;
  }
  // Written before the layout check, so a refused layout leaves *expected partly filled.
  expected->dimensions[0] = 1;
  expected->numDimensions = 4;

  const int layout = props.tensorLayout;
  if (layout != QX_DNN_LAYOUT_NHWC && layout != QX_DNN_LAYOUT_NCHW) {
    VANTO_LOG(LS_ERROR) << "unsupport tensor layout for resize, given: " << layout;
    return kBad;
  }
  // Channels of the valid shape: index 1 in NCHW, 3 in NHWC.
  const int channels = valid.dimensions[layout == QX_DNN_LAYOUT_NCHW ? 1 : 3];
  const int type = props.tensorType;
  const bool input = kind == kResizeInputTensor;
  int64_t c = 0;
  int64_t eh = height;
  int64_t ew = 0;
  if (type == QX_DNN_IMG_TYPE_Y) {
    if (channels != 1) {
      VANTO_LOG(LS_ERROR) << "tensor type is Y, the channel of valid shape must be 1, given: "
                          << channels;
      return kBad;
    }
    c = 1;
    ew = AlignUp(width, 16);
  } else if (IsNv12(type)) {
    if (channels < 3) {
      VANTO_LOG(LS_ERROR) << "tensor type is NV12/NV12 SEPARATE, "
                          << "the channel of valid shape must be greater than or equal to 3, "
                             "given: "
                          << channels;
      return kBad;
    }
    c = 3;
    ew = AlignUp(width, 16);
  } else if (IsThreeChannelImage(type)) {
    if (channels != 3) {
      VANTO_LOG(LS_ERROR) << "tensor type is BGR/RGB/YUV444, "
                          << "the channel of valid shape must be 3, given: " << channels;
      return kBad;
    }
    // Three-channel images: the expected channel count and alignment depend on the chip and, on Q6
    // and other chips, on the resize side.
    if (IsQ5Family(chip.chip_type)) {
      c = chip.image_channel_alignment;
      ew = AlignUp(width, 8);
    } else if (chip.chip_type == QXRT_MARCH_Q6) {
      c = chip.image_channel_alignment;
      if (input) {
        // Q6 input: widths above 63 round to 64, smaller ones to 16, e.g. 100 to 128 and 40 to 48.
        ew = width > 63 ? AlignUp(width, 64) : AlignUp(width, 16);
      } else {
        eh = AlignUp(height, 4);
        ew = AlignUp(width, 16);
      }
    } else if (input) {
      c = 3;
      ew = AlignUp(width, 16);
    } else {
      // Other chips' output: 4 channels, height to a multiple of 2 and width to 32, e.g. 101 x 300
      // becomes 102 x 320.
      c = 4;
      eh = AlignUp(height, 2);
      ew = AlignUp(width, 32);
    }
  } else {
    VANTO_LOG(LS_ERROR) << "unsupport tensor type for resize";
    return kBad;
  }
  // Rounding is done in 64 bits and can pass the int32 range, e.g. width 2147483647 aligned to 16
  // gives 2147483648; it is rejected before the narrowing casts.
  if (eh > std::numeric_limits<int32_t>::max() || ew > std::numeric_limits<int32_t>::max()) {
    VANTO_LOG(LS_ERROR) << "resize image is too large, height: " << height
                        << ", width: " << width;
    return kBad;
  }
  const bool nchw = layout == QX_DNN_LAYOUT_NCHW;
  // Expected shape is (1, c, eh, ew) in NCHW and (1, eh, ew, c) in NHWC.
  expected->dimensions[1] = static_cast<int32_t>(nchw ? c : eh);
  expected->dimensions[2] = static_cast<int32_t>(nchw ? eh : ew);
  expected->dimensions[3] = static_cast<int32_t>(nchw ? ew : c);

  *padding = false;
  const qxDNNTensorShape& aligned = props.alignedShape;
  const bool matches_expected = SameExtents(aligned, *expected);
  // An unpadded tensor whose shape differs from the expected one is padded by the runtime; one
  // that already matches falls through with *padding false.
  if (SameExtents(aligned, valid)) {
    if (!matches_expected) {
      *padding = true;  // the runtime pads the tensor itself
      return kOk;
    }
  } else if (!matches_expected) {
    VANTO_LOG(LS_ERROR) << "padding, but is invalid. the aligned shape should be: ["
                        << expected->dimensions[0] << "x" << expected->dimensions[1] << "x"
                        << expected->dimensions[2] << "x" << expected->dimensions[3] << "],"
                        << "but aligned shape is: [" << aligned.dimensions[0] << "x"
                        << aligned.dimensions[1] << "x" << aligned.dimensions[2] << "x"
                        << aligned.dimensions[3] << "]"
                        << ", please make sure your input valid shape and aligned shape is "
                           "correct!";
    return kBad;
  }
  // On R31 a three-channel NCHW input is padded by the runtime even when its shape already
  // matches.
  if (chip.chip_type == QXRT_MARCH_R31 && input && IsThreeChannelImage(type) && nchw) {
    *padding = true;
  }
  return kOk;
}

// Same check with the chip read from the configuration.
qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& props, tensorPropertiesType kind,
                                 bool* padding, int height, int width,
                                 qxDNNTensorShape* expected) {
  return PaddingValidityCheck(props, kind, padding, height, width, expected, CurrentChipFacts());
}

namespace {

// The checks both resize tensors share before their padding check.
qxDNNStatus CheckResizeLayoutAndEvenness(const qxDNNTensorProperties& props, Extents* valid) {
  // Refused before HeightWidth, so *valid is only written for a real layout.
  if (props.tensorLayout == QX_DNN_LAYOUT_NONE) {
    VANTO_LOG(LS_ERROR) << "the tensor layout is QX_DNN_LAYOUT_NONE,please set correct layout "
                           "for your tensor";
    return kBad;
  }
  *valid = HeightWidth(props.validShape, props.tensorLayout);
  // NV12 chroma covers 2 x 2 pixel blocks, so both valid extents must be even.
  if (IsNv12(props.tensorType) && (valid->h % 2 != 0 || valid->w % 2 != 0)) {
    VANTO_LOG(LS_ERROR) << "img nv12: height and width must be multiples of 2, "
                        << "but input height:" << valid->h << ", input width: " << valid->w;
    return kBad;
  }
  return kOk;
}

}  // namespace

qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, bool* padding,
                               qxDNNTensorShape* padded, const ChipFacts& chip) {
  const qxDNNTensorProperties& props = tensor->properties;
  // Only image types are accepted for resize; every tensor type lies above BGR.
  if (props.tensorType > QX_DNN_IMG_TYPE_BGR) {
    VANTO_LOG(LS_ERROR) << "resize type: " << props.tensorType << " not support yet, valid range: ["
                        << 0 << ", " << 5 << "]";
    return kBad;
  }
  Extents valid;
  qxDNNStatus status = CheckResizeLayoutAndEvenness(props, &valid);
  if (status != kOk) return status;
  // The valid H and W found above become the size the expected aligned shape is built from.
  status = PaddingValidityCheck(props, kResizeInputTensor, padding, valid.h, valid.w, padded, chip);
  if (status != kOk) return status;
  VANTO_LOG(LS_TRACE) << (*padding ? "we need add padding internally"
                                   : "input is already add padding");
  // Runs after the padding decision, so the memory must hold the caller's aligned shape even when
  // the runtime pads.
  status = MemValidityCheck(tensor);
  if (status != kOk) return status;
  VANTO_LOG(LS_TRACE) << "input validity check pass";
  return kOk;
}

qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, bool* padding,
                               qxDNNTensorShape* padded) {
  return InputValidityCheck(tensor, padding, padded, CurrentChipFacts());
}

qxDNNStatus OutputValidityCheck(const qxDNNTensor* output, const qxDNNTensor* input,
                                bool* padding, const ChipFacts& chip) {
  const qxDNNTensorProperties& props = output->properties;
  const int input_type = input->properties.tensorType;
  // The resizer does not convert types, so output must match input.
  if (props.tensorType != input_type) {
    VANTO_LOG(LS_ERROR) << "only support the same tensor type of input and output, input: "
                        << input_type << ", output: " << props.tensorType;
    return kBad;
  }
  Extents valid;
  qxDNNStatus status = CheckResizeLayoutAndEvenness(props, &valid);
  if (status != kOk) return status;
  // The output's expected shape is needed only for the decision and is discarded.
  qxDNNTensorShape scratch{};
  status = PaddingValidityCheck(props, kResizeOutputTensor, padding, valid.h, valid.w, &scratch,
                                chip);
  if (status != kOk) return status;
  // The resizer writes gray and NV12 output into the runtime's own buffer.
  if (input_type == QX_DNN_IMG_TYPE_Y || IsNv12(input_type)) *padding = true;
  VANTO_LOG(LS_TRACE) << (*padding ? "we need remove padding internally"
                                   : "output need padding, we don't need remove");
  status = MemValidityCheck(output);
  if (status != kOk) return status;
  VANTO_LOG(LS_TRACE) << "output validity check pass";
  return kOk;
}

qxDNNStatus OutputValidityCheck(const qxDNNTensor* output, const qxDNNTensor* input,
                                bool* padding) {
  return OutputValidityCheck(output, input, padding, CurrentChipFacts());
}

qxDNNStatus RoiValidityCheck(const qxDNNTensor* image, const qxDNNRoi* roi) {
  // A null region means the whole image and always passes.
  if (roi != nullptr) {
    const Extents valid = HeightWidth(image->properties.validShape, image->properties.tensorLayout);
    // Coordinates are inclusive and must lie inside the valid image, e.g. with width 640 right may
    // be at most 639.
    if (roi->left < 0 || roi->left >= valid.w || roi->right < 0 || roi->right >= valid.w) {
      VANTO_LOG(LS_ERROR) << "left: " << roi->left << " and " << "right: " << roi->right
                          << ", should be in [0, " << valid.w << ").";
      return kBad;
    }
    if (roi->top < 0 || roi->top >= valid.h || roi->bottom < 0 || roi->bottom >= valid.h) {
      VANTO_LOG(LS_ERROR) << "top: " << roi->top << " and " << "bottom: " << roi->bottom
                          << ", should be in [0, " << valid.h << ").";
      return kBad;
    }
    // Strict order, so a region is at least 2 x 2 pixels.
    if (roi->left >= roi->right || roi->top >= roi->bottom) {
      VANTO_LOG(LS_ERROR) << "right: " << roi->right << " should be larger than left: "
                          << roi->left << ", bottom: " << roi->bottom
                          << " should be larger than top: " << roi->top;
      return kBad;
    }
  }
  VANTO_LOG(LS_TRACE) << "roi validity check pass";
  return kOk;
}

namespace {

// The resizer's 16.16 fixed-point step from src to dst pixels; the largest
// int32 when dst is 1 (no step can be formed).
int32_t ResizerStep(int64_t src, int64_t dst) {
  // Returning the largest int32 makes a destination of 1 fail both step ranges used below.
  if (dst == 1) return std::numeric_limits<int32_t>::max();
  const int64_t divisor = dst - 1;
  // Rounded division in double: e.g. src 100, dst 50 gives (99 x 65536 + 24) / 49, about 132410.
  const double sum = static_cast<double>(src - 1) * 65536.0 + static_cast<double>(divisor / 2);
  return vrt::SaturatingCast<int32_t>(sum / static_cast<double>(divisor));
}

// Both steps within [low, high]; a destination extent below 1 always fails.
bool CheckSteps(int64_t w, int64_t h, int dst_h, int dst_w, int32_t low, int32_t high,
                const char* range_text) {
  // Steps are formed before the test so the error record can print them even when a destination is
  // below 1.
  const int32_t h_step = ResizerStep(h, dst_h);
  const int32_t w_step = ResizerStep(w, dst_w);
  if (dst_h >= 1 && dst_w >= 1 && h_step >= low && h_step <= high && w_step >= low &&
      w_step <= high) {
    return true;
  }
  VANTO_LOG(LS_ERROR) << "invalid roi, ((src-1) * 2^16 + (dst - 1) / 2) / (dst - 1) must be in "
                         "the range of "
                      << range_text << "src_w: " << w << ", src_h: " << h << ", dst_w: " << dst_w
                      << ", dst_h: " << dst_h << ", h_step: " << h_step
                      << ", w_step: " << w_step;
  return false;
}

bool ValidRoiForQ5(const qxDNNRoi& roi, int64_t w, int64_t h, int dst_h, int dst_w) {
  // Even left and top with odd right and bottom make width and height even, as the extents are
  // inclusive.
  if (roi.left % 2 != 0 || roi.top % 2 != 0 || roi.right % 2 == 0 || roi.bottom % 2 == 0) {
    VANTO_LOG(LS_ERROR) << "roi's left and top must be even, right and bottom must be odd, "
                        << "left: " << roi.left << ", top: " << roi.top
                        << ", right: " << roi.right << ", bottom: " << roi.bottom;
    return false;
  }
  // Extents from 16 to 255, matching the half-open range in the message.
  if (w < 16 || w > 255 || h < 16 || h > 255) {
    VANTO_LOG(LS_ERROR) << "invalid roi, width & hight must be in range [16, 256), "
                        << "width: " << w << ", height: " << h;
    return false;
  }
  // Scale in (0.5, 8] in both directions.
  if (!(w < 2 * int64_t{dst_w} && h < 2 * int64_t{dst_h} && dst_w <= 8 * w && dst_h <= 8 * h)) {
    VANTO_LOG(LS_ERROR) << "invalid roi, scale must be in range (0.5, 8], "
                        << "width: " << w << ", height: " << h << ", dst_w: " << dst_w
                        << ", dst_h: " << dst_h << ", h_scale: "
                        << static_cast<double>(static_cast<float>(dst_h) / static_cast<float>(h))
                        << ", w_scale: "
                        << static_cast<double>(static_cast<float>(dst_w) / static_cast<float>(w));
    return false;
  }
  return true;
}

bool ValidRoiForQ6(const qxDNNRoi& roi, int64_t w, int64_t h, int dst_h, int dst_w) {
  // Vertices may lie outside the image but within a signed 14-bit range.
  auto in_range = [](int32_t v) { return v >= -8192 && v <= 8191; };
  if (!in_range(roi.left) || !in_range(roi.top) || !in_range(roi.right) ||
      !in_range(roi.bottom)) {
    VANTO_LOG(LS_ERROR) << "The vertex of roi must be in the range of [(-8192,-8192), "
                           "(8191,8191)], "
                        << "top: " << roi.top << ", left : " << roi.left
                        << ", right: " << roi.right << ", bottom: " << roi.bottom;
    return false;
  }
  if (w < 1 || h < 1) {
    VANTO_LOG(LS_ERROR) << "roi not match, width or height should be larger than 0, "
                        << "width: " << w << ", height: " << h;
    return false;
  }
  if (w % 2 != 0 || h % 2 != 0) {
    VANTO_LOG(LS_ERROR) << "roi's width and height must be even, "
                        << "width: " << w << ", height: " << h;
    return false;
  }
  // A step of 262144 is 4 x 65536, so about a fourfold shrink is the most allowed; growing needs a
  // step of at least 1.
  return CheckSteps(w, h, dst_h, dst_w, 1, 262144, "[1, 262144], ");
}

bool ValidRoiForOtherChips(int64_t w, int64_t h, int dst_h, int dst_w) {
  // Other chips bound the extents to 2..4096 and allow a step of 0 up to 262143.
  if (w < 2 || w > 4096 || h < 2 || h > 4096) {
    VANTO_LOG(LS_ERROR) << "roi not match, width and height should be in the range of [2, 4096], "
                        << "width: " << w << ", height: " << h;
    return false;
  }
  return CheckSteps(w, h, dst_h, dst_w, 0, 262143, "[0, 262143], ");
}

}  // namespace

bool ValidRoiForRoiInfer(const qxDNNRoi& roi, int dst_h, int dst_w, const ChipFacts& chip) {
  // In 64 bits: the true extents of any int32 region.
  const int64_t w = int64_t{roi.right} - roi.left + 1;
  // Computed in 64 bits: with right INT32_MAX and left INT32_MIN the width is 2^32, which int32
  // cannot hold.
  const int64_t h = int64_t{roi.bottom} - roi.top + 1;
  // Q5 family, then Q6; every other chip takes the generic rules.
  if (IsQ5Family(chip.chip_type)) return ValidRoiForQ5(roi, w, h, dst_h, dst_w);
  if (chip.chip_type == QXRT_MARCH_Q6) return ValidRoiForQ6(roi, w, h, dst_h, dst_w);
  return ValidRoiForOtherChips(w, h, dst_h, dst_w);
}

// Same check with the chip read from the configuration.
bool ValidRoiForRoiInfer(const qxDNNRoi& roi, int dst_h, int dst_w) {
  return ValidRoiForRoiInfer(roi, dst_h, dst_w, CurrentChipFacts());
}

}  // namespace dnn
}  // namespace vanto
