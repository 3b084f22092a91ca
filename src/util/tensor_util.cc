/*
 * Moves images between host buffers and the padded layouts of the accelerator. The padders read a
 * tensor's valid and aligned shapes and allocate an accelerator block with the retrying allocator.
 * They then write each image into rows of the aligned width and record the padded width in
 * alignedShape. The readers take the resizer's output for the chip that Configuration reports,
 * view it through a PixelSource, and write Y, NV12, packed or planar bytes into caller buffers.
 * ReFormatImage picks the reader by tensor type and flushes the output. The dump helpers write
 * tensors and accelerator inputs to .data.bin and .data.txt files.
 */
#include "util/tensor_util.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "model/qxrt_check.h"
#include "util/configuration.h"
#include "util/memory_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

// Shifting by this maps an unsigned byte to the signed range by flipping its top bit: 0 becomes
// -128, 200 becomes 72, and 255 becomes 127.
constexpr int kSignedOffset = 128;

// With offset 0 a byte keeps its bits, so 200 is stored as -56.
inline int8_t Shift(uint8_t v, int offset) { return static_cast<int8_t>((v - offset) & 0xFF); }
inline uint8_t Unsigned(int8_t b) { return static_cast<uint8_t>(b) ^ 0x80; }

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

bool IsQ5(uint32_t chip) { return chip == QXRT_MARCH_Q5 || chip == QXRT_MARCH_Q5A; }

// Logs and returns -1, so that a failed validation can be returned directly.
int InvalidShape() {
  VANTO_LOG(LS_ERROR) << "invalid padding shape";
  return -1;
}

// Height, width and pitch of a gray or NV12 image; false when an extent is
// below 1 or the padded block would exceed kMaxPaddedBytes.
struct GrayGeometry {
  // n images of h x w valid pixels. stride is w rounded up to a multiple of 16, and bytes is the
  // whole block, which is one and a half planes for NV12.
  int n, h, w, stride;
  uint64_t bytes;
};

// n comes from dimension 0 in every layout. Example: n 2, h 50, w 100 gives stride 112, a plane of
// 11200 bytes, and 16800 bytes for NV12. The stride is checked before it is narrowed to int.
bool ReadGrayGeometry(const qxDNNTensor* tensor, bool nv12, GrayGeometry* g) {
  const qxDNNTensorProperties& p = tensor->properties;
  GetTensorHW(&p.validShape, p.tensorLayout, &g->h, &g->w);
  g->n = p.validShape.dimensions[0];
  if (g->n < 1 || g->h < 1 || g->w < 1) return false;
  const uint64_t stride = (static_cast<uint64_t>(g->w) + 15) & ~uint64_t{15};
  const uint64_t plane = static_cast<uint64_t>(g->n) * static_cast<uint64_t>(g->h) * stride;
  g->bytes = nv12 ? plane * 3 / 2 : plane;
  if (stride > INT32_MAX || g->bytes > kMaxPaddedBytes) return false;
  g->stride = static_cast<int>(stride);
  return true;
}

// Copies `rows` rows of w bytes (back to back) to rows `stride` apart: one
// copy when the rows need no padding.
void CopyRows(const uint8_t* src, uint8_t* dst, int rows, int w, int stride) {
  // Only w bytes of each row are written; the bytes between w and stride keep whatever the block
  // held. When the widths are equal, both sides are contiguous and one copy covers all rows.
  if (w == stride) {
    std::memcpy(dst, src, static_cast<size_t>(rows) * static_cast<size_t>(w));
    return;
  }
  for (int i = 0; i < rows; ++i) {
    std::memcpy(dst + static_cast<size_t>(i) * stride, src + static_cast<size_t>(i) * w, w);
  }
}

// NV12 into the padded form: per image H Y rows then H/2 UV rows, `stride`
// apart. y_step and uv_step are the source's distances between images.
int PadNv12(qxDNNTensor* tensor, qxSysMem* mem, const uint8_t* y_src, size_t y_step,
            const uint8_t* uv_src, size_t uv_step, uint64_t* uvPhysAddr, uint64_t* uvVirtAddr) {
  // Example: stride 112 and h 50 give y_plane 5600 and image 8400, so each image's UV rows start
  // 5600 bytes into it. An odd h copies h/2 UV rows, rounded down.
  GrayGeometry g;
  if (!ReadGrayGeometry(tensor, true, &g)) return InvalidShape();
  // A failed allocation returns its status before anything is written.
  const int status = qxSysAllocOPUMemWrapper(static_cast<uint32_t>(g.bytes), mem, false,
                                             kAllocAttempts, kAllocPauseMs);
  if (status != 0) return status;
  const size_t y_plane = static_cast<size_t>(g.stride) * g.h;
  const size_t image = 3 * y_plane / 2;
  uint8_t* dst = Bytes(mem->virtAddr);
  for (int n = 0; n < g.n; ++n) {
    uint8_t* out = dst + n * image;
    CopyRows(y_src + n * y_step, out, g.h, g.w, g.stride);
    CopyRows(uv_src + n * uv_step, out + y_plane, g.h / 2, g.w, g.stride);
  }
  // The UV addresses are those of the first image, and they are reported only when both outputs
  // are given.
  if (uvPhysAddr != nullptr && uvVirtAddr != nullptr) {
    *uvPhysAddr = mem->physAddr + y_plane;
    *uvVirtAddr = reinterpret_cast<uintptr_t>(mem->virtAddr) + y_plane;
  }
  // Dimension 3 is set whatever the layout.
  tensor->properties.alignedShape.dimensions[3] = g.stride;
  return 0;
}

// Result forms of the three-channel padders.
enum class ColorForm { kInterleaved4, kPacked3, kPlanar, kNone };

// The output form, and the offset handed to each converter; offset 0 copies bytes unchanged.
struct ColorPlan {
  ColorForm form;
  int offset;
};

// The chip type wins over the other inputs. A Q5 or Q6 chip ignores forResize and layout, so a Q5
// resize input still gets four bytes per pixel shifted by 128. After the chip, forResize beats the
// layout. NHWC_NATIVE and NCHW_NATIVE are the only other layouts with a plan.
ColorPlan ChooseColorPlan(uint32_t chip, qxrt_layout_type_t layout, bool forResize,
                          bool packedSource) {
  if (IsQ5(chip)) return {ColorForm::kInterleaved4, kSignedOffset};
  if (chip == QXRT_MARCH_Q6) return {ColorForm::kPlanar, kSignedOffset};
  if (forResize) {
    VANTO_LOG(LS_TRACE) << "padding for roiresize";
    return {ColorForm::kPacked3, 0};
  }
  const char* const source = packedSource ? "packed" : "planner";
  if (layout == NHWC_NATIVE) {
    VANTO_LOG(LS_TRACE) << "input tensor padding " << source << " to NHWC!";
    return {ColorForm::kPacked3, kSignedOffset};
  }
  if (layout == NCHW_NATIVE) {
    VANTO_LOG(LS_TRACE) << "input tensor padding " << source << " to NCHW!";
    return {ColorForm::kPlanar, kSignedOffset};
  }
  return {ColorForm::kNone, 0};
}

int PadColor(qxDNNTensor* tensor, qxSysMem* mem, qxrt_layout_type_t layout, bool forResize,
             bool packedSource) {
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  const qxDNNTensorProperties& p = tensor->properties;
  int h, w, ha, wa, ca;
  GetTensorHW(&p.validShape, p.tensorLayout, &h, &w);
  GetTensorHW(&p.alignedShape, p.tensorLayout, &ha, &wa);
  GetTensorC(&p.alignedShape, p.tensorLayout, &ca);
  const int n = p.alignedShape.dimensions[0];

  // The conversion writes Ha x Wa x (4 or 3) bytes per image.
  const ColorPlan plan = ChooseColorPlan(chip, layout, forResize, packedSource);
  // Each converter writes 4 or 3 bytes per pixel, so the aligned channel count must hold at least
  // that many.
  const int min_channels = plan.form == ColorForm::kInterleaved4 ? 4 : 3;
  // Negative extents are clamped to 0 before the unsigned multiplication so they cannot wrap into
  // a huge size; the check below then rejects them. Example: ha 4, wa 8, ca 4 and n 2 give 128
  // bytes per image and 256 in all.
  const uint64_t image = static_cast<uint64_t>(std::max(ha, 0)) * std::max(wa, 0) * std::max(ca, 0);
  const uint64_t total = image * static_cast<uint64_t>(std::max(n, 0));
  if (n < 1 || h < 1 || w < 1 || h > ha || w > wa || ca < min_channels || total > kMaxPaddedBytes) {
    return InvalidShape();
  }
  const int status = qxSysAllocOPUMemWrapper(static_cast<uint32_t>(total), mem, false,
                                             kAllocAttempts, kAllocPauseMs);
  if (status != 0) return status;
  if (plan.form == ColorForm::kNone) {
    VANTO_LOG(LS_ERROR) << "unsupport layout convert, please contact Runtime!";
    return -1;
  }

  // Source images are compact, 3 x h x w bytes each, while destination images step by the aligned
  // image size. When ca exceeds the channels written, the converters leave the rest of each image
  // as allocated.
  const size_t src_image = 3 * static_cast<size_t>(h) * w;
  const size_t plane = static_cast<size_t>(h) * w;
  const uint8_t* src = Bytes(tensor->sysMem[0].virtAddr);
  int8_t* dst = static_cast<int8_t*>(mem->virtAddr);
  for (int i = 0; i < n; ++i, src += src_image, dst += image) {
    switch (plan.form) {
      case ColorForm::kInterleaved4:
        if (packedSource) {
          ConvertPackedTo8p4cs1WithStride(src, dst, h, w, ha, wa, plan.offset);
        } else {
          // A planar source holds three h x w planes back to back.
          ConvertPlanarTo8p4cs1WithStride(src, src + plane, src + 2 * plane, dst, h, w, ha, wa,
                                          plan.offset);
        }
        break;
      case ColorForm::kPacked3:
        if (packedSource) {
          PackedWithStride(src, dst, h, w, ha, wa, plan.offset);
        } else {
          ConvertPlanarToPackedWithStride(src, dst, h, w, ha, wa, plan.offset);
        }
        break;
      case ColorForm::kPlanar:
        if (packedSource) {
          ConvertPackedToPlanarWithStride(src, dst, h, w, ha, wa, plan.offset);
        } else {
          PlanarWithStride(src, src + plane, src + 2 * plane, dst, h, w, ha, wa, plan.offset);
        }
        break;
      case ColorForm::kNone:
        break;
    }
  }
  return 0;
}

// Writes ha rows of `pitch` bytes: the first h from row(i, out) (which
// fills `used` bytes), the rest of each row and the rows below zero.
template <typename RowFn>
void FillRows(int8_t* dst, int h, int ha, size_t pitch, size_t used, RowFn row) {
  // Requires used <= pitch and h <= ha. Example: wa 8 and w 5 with 4 bytes per pixel give a pitch
  // of 32, with 20 bytes from row() and 12 zeros per row.
  for (int i = 0; i < h; ++i) {
    int8_t* out = dst + i * pitch;
    row(i, out);
    std::memset(out + used, 0, pitch - used);
  }
  // Zeroes all ha - h rows below the image in one call; when h equals ha this writes nothing.
  std::memset(dst + h * pitch, 0, (ha - h) * pitch);
}

// Three planes of ha x wa bytes from three channel sources with per-pixel
// step `step` (1 for planes, 3 for packed pixels).
void ToPlanes(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, size_t step, int8_t* dst,
              int h, int w, int ha, int wa, int offset) {
  // The three channels go to planes ha x wa bytes apart. A packed source passes pointers 0, 1 and
  // 2 bytes into the pixels with step 3. So with w 5, row 2 starts 30 bytes in, and channel k of
  // pixel j sits at 3j + k in that row.
  const uint8_t* channels[3] = {c0, c1, c2};
  const size_t plane = static_cast<size_t>(ha) * wa;
  const size_t row_step = step * w;
  for (int k = 0; k < 3; ++k) {
    const uint8_t* c = channels[k];
    FillRows(dst + k * plane, h, ha, wa, w, [&](int i, int8_t* out) {
      const uint8_t* in = c + i * row_step;
      for (int j = 0; j < w; ++j) out[j] = Shift(in[j * step], offset);
    });
  }
}

}  // namespace

// NCHW reads height and width from dimensions 2 and 3. Every other layout is read as NHWC, from
// dimensions 1 and 2, with a trace message for non-native layouts. Always returns 0.
int GetTensorHW(const qxDNNTensorShape* shape, int layout, int* height, int* width) {
  if (layout == QX_DNN_LAYOUT_NCHW) {
    *height = shape->dimensions[2];
    *width = shape->dimensions[3];
    return 0;
  }
  if (layout != QX_DNN_LAYOUT_NHWC) {
    VANTO_LOG(LS_TRACE) << "layout is not native! Read dimension information according to NHWC";
  }
  *height = shape->dimensions[1];
  *width = shape->dimensions[2];
  return 0;
}

// Channels come from dimension 1 for NCHW and from dimension 3 otherwise, matching GetTensorHW.
int GetTensorC(const qxDNNTensorShape* shape, int layout, int* channels) {
  if (layout == QX_DNN_LAYOUT_NCHW) {
    *channels = shape->dimensions[1];
    return 0;
  }
  if (layout != QX_DNN_LAYOUT_NHWC) {
    VANTO_LOG(LS_TRACE) << "layout is not native! Read dimension information according to NHWC";
  }
  *channels = shape->dimensions[3];
  return 0;
}

// The compact source images sit one after another, making n x h rows of w bytes. Destination
// images sit h x stride apart, so all rows go in a single CopyRows. Example: n 2, h 3, w 20 copies
// 6 rows into a 32-byte stride.
int TensorPaddingForY(qxDNNTensor* tensor, qxSysMem* mem) {
  GrayGeometry g;
  if (!ReadGrayGeometry(tensor, false, &g)) return InvalidShape();
  const int status = qxSysAllocOPUMemWrapper(static_cast<uint32_t>(g.bytes), mem, false,
                                             kAllocAttempts, kAllocPauseMs);
  if (status != 0) return status;
  CopyRows(Bytes(tensor->sysMem[0].virtAddr), Bytes(mem->virtAddr), g.n * g.h, g.w, g.stride);
  tensor->properties.alignedShape.dimensions[3] = g.stride;
  return 0;
}

// One buffer holds each image as its Y plane followed by its UV rows. Both planes therefore step
// by 1.5 x h x w per image, and UV starts h x w bytes in. Example: h 4 and w 6 give y_plane 24 and
// image 36.
int TensorPaddingForNV12(qxDNNTensor* tensor, qxSysMem* mem, uint64_t* uvPhysAddr,
                         uint64_t* uvVirtAddr) {
  GrayGeometry g;
  if (!ReadGrayGeometry(tensor, true, &g)) return InvalidShape();
  const uint8_t* src = Bytes(tensor->sysMem[0].virtAddr);
  const size_t y_plane = static_cast<size_t>(g.h) * g.w;
  const size_t image = 3 * y_plane / 2;
  return PadNv12(tensor, mem, src, image, src + y_plane, image, uvPhysAddr, uvVirtAddr);
}

// The Y planes in sysMem[0] step by h x w, and the UV planes in sysMem[1] step by half that.
int TensorPaddingForNV12Sep(qxDNNTensor* tensor, qxSysMem* mem, uint64_t* uvPhysAddr,
                            uint64_t* uvVirtAddr) {
  GrayGeometry g;
  if (!ReadGrayGeometry(tensor, true, &g)) return InvalidShape();
  const size_t y_plane = static_cast<size_t>(g.h) * g.w;
  return PadNv12(tensor, mem, Bytes(tensor->sysMem[0].virtAddr), y_plane,
                 Bytes(tensor->sysMem[1].virtAddr), y_plane / 2, uvPhysAddr, uvVirtAddr);
}

int TensorPaddingForYFromDDR(qxDNNTensor* tensor, qxSysMem* mem, qxrt_feature_handle_t feature) {
  qxrt_dimension_t aligned = {};
  qxrt_dimension_t valid = {};
  qxrt_layout_type_t layout = NHWC_NATIVE;
  // Any failed query of the feature returns -1 before anything is allocated.
  if (QxrtFailed(qxrtGetFeatureAlignedDimension(&aligned, feature)) ||
      QxrtFailed(qxrtGetFeatureValidDimension(&valid, feature)) ||
      QxrtFailed(qxrtGetFeatureLayoutType(&layout, feature))) {
    return -1;
  }
  // The tensor's layout must be NCHW, even when the feature's own layout is NHWC_NATIVE.
  if (tensor->properties.tensorLayout != QX_DNN_LAYOUT_NCHW) {
    VANTO_LOG(LS_ERROR) << "Y must be NCHW layout";
    return -1;
  }
  // The runtime pads positionally: an NCHW_NATIVE feature is padded in
  // N, C, H, W order.
  auto order = [layout](const qxrt_dimension_t& d) -> qxrt_dims_t {
    const auto n = static_cast<int32_t>(d.n), h = static_cast<int32_t>(d.h),
               w = static_cast<int32_t>(d.w), c = static_cast<int32_t>(d.c);
    return layout == NCHW_NATIVE ? qxrt_dims_t{n, c, h, w} : qxrt_dims_t{n, h, w, c};
  };
  qxrt_element_type_t type = QXRT_ELEMENT_UNKNOWN;
  uint32_t feature_bytes = 0;
  uint32_t element_bits = 0;
  if (QxrtFailed(qxrtGetFeatureElementType(&type, feature)) ||
      QxrtFailed(qxrtGetFeatureAlignedTotalByteSize(&feature_bytes, feature)) ||
      QxrtFailed(qxrtGetElementBitSize(&element_bits, type))) {
    return -1;
  }
  // Storage bytes per element (sub-byte types take one) times the extents,
  // or the feature's own size, whichever is larger.
  uint64_t bytes = (uint64_t{element_bits} + 7) / 8;
  for (uint32_t extent : {aligned.n, aligned.h, aligned.w, aligned.c}) {
    if (__builtin_mul_overflow(bytes, uint64_t{extent}, &bytes)) return InvalidShape();
  }
  bytes = std::max<uint64_t>(bytes, feature_bytes);
  if (bytes > kMaxPaddedBytes) return InvalidShape();
  // The memory is cached, so the CPU's padded writes are cleaned to memory before the device reads
  // them. A failed padding or flush returns -1.
  const int status = qxSysAllocOPUMemWrapper(static_cast<uint32_t>(bytes), mem, true,
                                             kAllocAttempts, kAllocPauseMs);
  if (status != 0) return status;
  if (QxrtFailed(qxrtAddPadding(mem->virtAddr, order(aligned), tensor->sysMem[0].virtAddr,
                                order(valid), type)) ||
      qxSysFlushMem(mem, QX_SYS_FLUSH_CLEAN) != 0) {
    return -1;
  }
  // The aligned channels and width go to NCHW positions 1 and 3.
  tensor->properties.alignedShape.dimensions[1] = static_cast<int32_t>(aligned.c);
  tensor->properties.alignedShape.dimensions[3] = static_cast<int32_t>(aligned.w);
  return 0;
}

int TensorPaddingForPacked(qxDNNTensor* tensor, qxSysMem* mem, qxrt_layout_type_t layout,
                           bool forResize) {
  return PadColor(tensor, mem, layout, forResize, true);
}

int TensorPaddingForPlanar(qxDNNTensor* tensor, qxSysMem* mem, qxrt_layout_type_t layout,
                           bool forResize) {
  return PadColor(tensor, mem, layout, forResize, false);
}

// Each pixel becomes four bytes, the fourth being zero, in rows 4 x wa bytes apart; the columns
// from w on and the rows from h on are zero. Example with offset 128: pixel (10, 20, 30) becomes
// (-118, -108, -98, 0).
void ConvertPackedTo8p4cs1WithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset) {
  FillRows(dst, h, ha, 4 * static_cast<size_t>(wa), 4 * static_cast<size_t>(w),
           [&](int i, int8_t* out) {
             const uint8_t* in = src + 3 * static_cast<size_t>(i) * w;
             for (int j = 0; j < w; ++j) {
               out[4 * j] = Shift(in[3 * j], offset);
               out[4 * j + 1] = Shift(in[3 * j + 1], offset);
               out[4 * j + 2] = Shift(in[3 * j + 2], offset);
               out[4 * j + 3] = 0;
             }
           });
}

// Gives the same output from three compact h x w planes, reading pixel j of row i at i x w + j in
// each plane.
void ConvertPlanarTo8p4cs1WithStride(const uint8_t* plane0, const uint8_t* plane1,
                                     const uint8_t* plane2, int8_t* dst, int h, int w, int ha,
                                     int wa, int offset) {
  FillRows(dst, h, ha, 4 * static_cast<size_t>(wa), 4 * static_cast<size_t>(w),
           [&](int i, int8_t* out) {
             const size_t row = static_cast<size_t>(i) * w;
             for (int j = 0; j < w; ++j) {
               out[4 * j] = Shift(plane0[row + j], offset);
               out[4 * j + 1] = Shift(plane1[row + j], offset);
               out[4 * j + 2] = Shift(plane2[row + j], offset);
               out[4 * j + 3] = 0;
             }
           });
}

void ConvertPackedToPlanarWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset) {
  ToPlanes(src, src + 1, src + 2, 3, dst, h, w, ha, wa, offset);
}

void PlanarWithStride(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                      int8_t* dst, int h, int w, int ha, int wa, int offset) {
  ToPlanes(plane0, plane1, plane2, 1, dst, h, w, ha, wa, offset);
}

// Each row's 3 x w bytes are shifted one for one, and the rest of the 3 x wa pitch and all rows
// below are zero.
void PackedWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa, int offset) {
  const size_t used = 3 * static_cast<size_t>(w);
  FillRows(dst, h, ha, 3 * static_cast<size_t>(wa), used, [&](int i, int8_t* out) {
    const uint8_t* in = src + i * used;
    for (size_t k = 0; k < used; ++k) out[k] = Shift(in[k], offset);
  });
}

// src holds three compact planes, and each output pixel interleaves the bytes at the same position
// in the three.
void ConvertPlanarToPackedWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset) {
  const size_t plane = static_cast<size_t>(h) * w;
  FillRows(dst, h, ha, 3 * static_cast<size_t>(wa), 3 * static_cast<size_t>(w),
           [&](int i, int8_t* out) {
             const size_t row = static_cast<size_t>(i) * w;
             for (int j = 0; j < w; ++j) {
               out[3 * j] = Shift(src[row + j], offset);
               out[3 * j + 1] = Shift(src[plane + row + j], offset);
               out[3 * j + 2] = Shift(src[2 * plane + row + j], offset);
             }
           });
}

// ---- Readers ---------------------------------------------------------------

namespace {

// Pixels of the resizer's output as three channel bytes, unsigned.
struct PixelSource {
  // At reads channel c of pixel (i, j) at i x row_pitch + j x pixel_step + c. flip undoes the 128
  // shift, so a stored 0x80 reads as 0 and 0x00 reads as 128.
  const uint8_t* base;
  size_t row_pitch;
  size_t pixel_step;
  bool flip;  // stored signed: add 128
  uint8_t At(int i, int j, int c) const {
    const uint8_t b = base[i * row_pitch + j * pixel_step + c];
    return flip ? b ^ 0x80 : b;
  }
};

// The resizer's output of the configured chip as a PixelSource: Q5/Q5A in
// place, Q6 and others through a temporary array in `temp`. Returns 0 or the
// failure (nothing written yet).
int OpenSource(const void* src, int h, int w, const char* kemra_what, std::vector<uint8_t>* temp,
               PixelSource* out) {
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  if (IsQ5(chip)) {
    // Q5 output is read where it lies: four bytes per pixel, in rows of w rounded up to 8 pixels,
    // so w 10 gives a 64-byte pitch.
    const size_t w8 = (static_cast<size_t>(w) + 7) & ~size_t{7};
    *out = {Bytes(src), 4 * w8, 4, true};
    return 0;
  }
  try {
    if (chip == QXRT_MARCH_Q6) {
      VANTO_LOG(LS_TRACE) << "get " << kemra_what << " for kemra1";
      // The Q6 conversion already flips the signed bytes, so its compact three-byte pixels are
      // read unchanged.
      ConvertNHCW4H4W8C4PEWToNHWC(static_cast<const int8_t*>(src), h, w, temp);
      *out = {temp->data(), 3 * static_cast<size_t>(w), 3, false};
      return 0;
    }
    VANTO_LOG(LS_TRACE) << "get " << kemra_what << " for kemra2";
    // Other chips convert through qxrtConvertLayout, with h rounded up to even and w rounded up to
    // 32. Example: h 5 and w 40 give a 6 x 64 x 4 = 1536-byte array with a 256-byte pitch.
    const int h2 = (h + 1) & ~1;
    const int w32 = (w + 31) & ~31;
    temp->assign(static_cast<size_t>(h2) * w32 * 4, 0);
    const enumqxrtError status =
        qxrtConvertLayout(temp->data(), NHWC_NATIVE, src, NHCW_2H32W4C, QXRT_ELEMENT_UINT8,
                          qxrt_dims_t{1, h2, w32, 4}, false);
    if (status != qxrtSuccess) return -1;
    *out = {temp->data(), 4 * static_cast<size_t>(w32), 4, false};
    return 0;
  } catch (const std::bad_alloc&) {
    // Growing temp can throw; that becomes QX_DNN_STATUS_NO_MEMORY.
    return QX_DNN_STATUS_NO_MEMORY;
  }
}

// Extents the readers accept: at least one row and one column, h within alignedH and w within the
// stride.
bool ValidReaderExtents(int h, int w, int alignedH, int stride) {
  return h >= 1 && h <= alignedH && w >= 1 && w <= stride;
}

void WriteY(const PixelSource& s, int rows, int cols, uint8_t* y, int stride) {
  for (int i = 0; i < rows; ++i) {
    uint8_t* out = y + static_cast<size_t>(i) * stride;
    for (int j = 0; j < cols; ++j) out[j] = s.At(i, j, 0);
  }
}

void WritePlanes(const PixelSource& s, int h, int w, uint8_t* const planes[3], size_t pitch) {
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < h; ++i) {
      uint8_t* out = planes[k] + i * pitch;
      for (int j = 0; j < w; ++j) out[j] = s.At(i, j, k);
    }
  }
}

}  // namespace

// Writes h x w compact three-byte pixels with the top bit flipped. out is cleared, and it is
// replaced by a larger reservation only when its capacity is short, so a reused vector does not
// reallocate. The source keeps rows in groups of four, each group wp x 32 bytes, where wp is w
// rounded up to 16. Within a group, row i%4 starts 32 x (i%4) bytes in, and pixel j lies (j/4) x
// 128 + (j%4) x 8 bytes into that row. Example: w 20, i 5 and j 6 give 1024 + 32 + 128 + 16 =
// 1200.
void ConvertNHCW4H4W8C4PEWToNHWC(const int8_t* src, int h, int w, std::vector<uint8_t>* out) {
  const size_t need = static_cast<size_t>(h) * w * 3;
  out->clear();
  if (out->capacity() < need) {
    std::vector<uint8_t> fresh;
    fresh.reserve(need);
    out->swap(fresh);
  }
  const size_t wp = (static_cast<size_t>(w) + 15) & ~size_t{15};
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  for (int i = 0; i < h; ++i) {
    const uint8_t* row = s + (i / 4) * wp * 32 + (i % 4) * 32;
    for (int j = 0; j < w; ++j) {
      const uint8_t* px = row + (j / 4) * 128 + (j % 4) * 8;
      out->push_back(px[0] ^ 0x80);
      out->push_back(px[1] ^ 0x80);
      out->push_back(px[2] ^ 0x80);
    }
  }
}

// Writes channel 0 of each pixel into rows stride bytes apart. Nothing is written when validation
// or the source fails.
int GetYFromOPU(const void* src, int h, int w, int alignedH, uint8_t* dst, int stride) {
  if (!ValidReaderExtents(h, w, alignedH, stride)) return -1;
  std::vector<uint8_t> temp;
  PixelSource s;
  const int status = OpenSource(src, h, w, "Y", &temp, &s);
  if (status != 0) return status;
  WriteY(s, h, w, dst, stride);
  return 0;
}

int GetNv12FromOPU(const void* src, int h, int w, int alignedH, uint8_t* y, uint8_t* uv,
                   int stride) {
  if (!ValidReaderExtents(h, w, alignedH, stride)) return -1;
  std::vector<uint8_t> temp;
  PixelSource s;
  const int status = OpenSource(src, h, w, "NV12", &temp, &s);
  if (status != 0) return status;
  // Q5 reads whole 2 x 2 squares only; the others every row, with U and V
  // from each even row and column, kept inside the UV plane.
  const bool squares = IsQ5(Configuration::GetInstance()->GetChipType());
  // Q5 drops an odd last row and column, so h 5 and w 7 write 4 x 6 Y bytes.
  const int rows = squares ? h & ~1 : h;
  const int cols = squares ? w & ~1 : w;
  WriteY(s, rows, cols, y, stride);
  // UV row k comes from pixel row 2k. The row count rounds up and is capped at alignedH / 2: 5
  // rows give 3 UV rows, or 2 when alignedH is 5.
  const int uv_rows = std::min((rows + 1) / 2, alignedH / 2);
  for (int k = 0; k < uv_rows; ++k) {
    uint8_t* out = uv + static_cast<size_t>(k) * stride;
    // U comes from channel 1 at even column j, and V from channel 2 of the same pixel at j + 1. V
    // is skipped when j + 1 reaches the stride, as it does for an odd w equal to the stride.
    for (int j = 0; j < cols; j += 2) {
      out[j] = s.At(2 * k, j, 1);
      if (j + 1 < stride) out[j + 1] = s.At(2 * k, j, 2);
    }
  }
  return 0;
}

int GetPackedFromOPU(const void* src, int h, int w, int alignedH, uint8_t* dst, int stride) {
  if (!ValidReaderExtents(h, w, alignedH, stride)) return -1;
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  if (IsQ5(chip)) VANTO_LOG(LS_TRACE) << "get BGR for Y5/6";
  std::vector<uint8_t> temp;
  PixelSource s;
  const int status = OpenSource(src, h, w, "BGR/YUV444/RGB", &temp, &s);
  if (status != 0) return status;
  // The Q6 pixels are already compact, so h x w x 3 bytes are copied straight across.
  if (chip == QXRT_MARCH_Q6) {
    std::memcpy(dst, temp.data(), temp.size());  // compact: the stride is not used
    return 0;
  }
  // Other chips write rows 3 x stride bytes apart, so here stride counts pixels.
  for (int i = 0; i < h; ++i) {
    uint8_t* out = dst + 3 * static_cast<size_t>(i) * stride;
    for (int j = 0; j < w; ++j) {
      out[3 * j] = s.At(i, j, 0);
      out[3 * j + 1] = s.At(i, j, 1);
      out[3 * j + 2] = s.At(i, j, 2);
    }
  }
  return 0;
}

int GetPlanarFromOPU(const void* src, int h, int w, int alignedH, uint8_t* plane0, uint8_t* plane1,
                     uint8_t* plane2, int stride) {
  if (!ValidReaderExtents(h, w, alignedH, stride)) return -1;
  std::vector<uint8_t> temp;
  PixelSource s;
  const int status = OpenSource(src, h, w, "BGR/YUV444/RGB", &temp, &s);
  if (status != 0) return status;
  // The Q6 planes are compact (rows w apart).
  const bool q6 = Configuration::GetInstance()->GetChipType() == QXRT_MARCH_Q6;
  uint8_t* const planes[3] = {plane0, plane1, plane2};
  WritePlanes(s, h, w, planes, q6 ? w : stride);
  return 0;
}

int ReFormatImage(const void* src, int validH, int validW, int alignedH, int alignedW,
                  qxDNNTensor* output, bool staged) {
  // Fills the output tensor from the resizer's output according to the image type, then cleans the
  // written memory. NV12 puts UV alignedH x alignedW bytes after Y in sysMem[0], while
  // NV12_SEPARATE writes UV to sysMem[1] and flushes both. Color types are written only when
  // staged and for NHWC or NCHW; otherwise the call returns 0 with nothing written or flushed.
  // Unknown types give -1.
  const int type = output->properties.tensorType;
  const int layout = output->properties.tensorLayout;
  uint8_t* out0 = Bytes(output->sysMem[0].virtAddr);
  // Clamped so that negative extents cannot wrap the unsigned product.
  const size_t plane = static_cast<size_t>(std::max(alignedH, 0)) * std::max(alignedW, 0);
  int status;
  switch (type) {
    case QX_DNN_IMG_TYPE_Y:
      status = GetYFromOPU(src, validH, validW, alignedH, out0, alignedW);
      break;
    case QX_DNN_IMG_TYPE_NV12:
      status = GetNv12FromOPU(src, validH, validW, alignedH, out0, out0 + plane, alignedW);
      break;
    case QX_DNN_IMG_TYPE_NV12_SEPARATE:
      status = GetNv12FromOPU(src, validH, validW, alignedH, out0,
                              Bytes(output->sysMem[1].virtAddr), alignedW);
      if (status != 0) return status;
      status = qxSysFlushMem(&output->sysMem[0], QX_SYS_FLUSH_CLEAN);
      if (status != 0) return status;
      return qxSysFlushMem(&output->sysMem[1], QX_SYS_FLUSH_CLEAN);
    case QX_DNN_IMG_TYPE_YUV444:
    case QX_DNN_IMG_TYPE_RGB:
    case QX_DNN_IMG_TYPE_BGR:
      if (!staged) return 0;
      if (layout == QX_DNN_LAYOUT_NHWC) {
        status = GetPackedFromOPU(src, validH, validW, alignedH, out0, alignedW);
      } else if (layout == QX_DNN_LAYOUT_NCHW) {
        status = GetPlanarFromOPU(src, validH, validW, alignedH, out0, out0 + plane,
                                  out0 + 2 * plane, alignedW);
      } else {
        return 0;
      }
      break;
    default:
      VANTO_LOG(LS_ERROR) << "can't handle image type: " << type;
      return -1;
  }
  if (status != 0) return status;
  return qxSysFlushMem(&output->sysMem[0], QX_SYS_FLUSH_CLEAN);
}

// ---- Dumps -----------------------------------------------------------------

namespace {

// Input sources of a run-instance input.
constexpr int32_t kInputFromMemory = 0;
constexpr int32_t kInputFromPyramid = 2;

// One value per line, each line flushed.
template <typename T, typename Print = T>
void WriteTextValues(std::ostream& out, const uint8_t* data, uint64_t count) {
  // Each value is copied out with memcpy, so data needs no alignment. Print makes int8_t and
  // uint8_t print as numbers rather than characters, and std::endl flushes every line.
  for (uint64_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    out << static_cast<Print>(v) << std::endl;
  }
}

void WriteBinary(const std::string& path, const uint8_t* data, uint64_t bytes) {
  // Truncates any earlier file; null data leaves the file empty.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (data != nullptr)
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// A plane of unsigned bytes as binary and, with asText, as text.
void DumpPlane(const std::string& stem, const uint8_t* data, uint64_t bytes, bool asText) {
  // Writes stem.data.bin and, when asText is set, stem.data.txt with one unsigned value per line.
  WriteBinary(stem + ".data.bin", data, bytes);
  if (!asText) return;
  std::ofstream text(stem + ".data.txt", std::ios::trunc);
  if (data != nullptr) WriteTextValues<uint8_t, unsigned>(text, data, bytes);
}

}  // namespace

void DumpCpuTensor(const NDArray* tensor, std::string stem, bool asText) {
  VANTO_LOG(LS_TRACE) << "save tensor for bin file begin...";
  // The shape string is built only when trace messages are logged; shape {1, 3, 4} reads (1, 3, 4,
  // ).
  if (rtc::LogMessage::Loggable(rtc::LS_TRACE)) {
    std::string shape = "(";
    for (unsigned int e : tensor->Shape()) shape += std::to_string(e) + ", ";
    shape += ")";
    VANTO_LOG(LS_TRACE) << "Tensor shape: " << shape;
  }
  {
    // Scoped so that each file is closed before its end message is logged.
    std::ofstream bin(stem + ".data.bin", std::ios::binary | std::ios::trunc);
    tensor->Save(&bin, false);
  }
  VANTO_LOG(LS_TRACE) << "save tensor for bin file end";
  if (!asText) return;
  VANTO_LOG(LS_TRACE) << "save tensor for txt file begin...";
  {
    std::ofstream text(stem + ".data.txt", std::ios::trunc);
    tensor->Save(&text, true);
  }
  VANTO_LOG(LS_TRACE) << "save tensor for txt file end";
}

void DumpOpuInput(int32_t source, uint64_t data, uint64_t y, uint64_t uv,
                  const QxmModelInputFeatureInfo* info, std::string stem, bool asText) {
  VANTO_LOG(LS_TRACE) << "opu op input dump begin ...";
  VANTO_LOG(LS_TRACE) << "opu op element type is " << static_cast<uint32_t>(info->element_type);
  VANTO_LOG(LS_TRACE) << "opu op input source is " << source;
  // data is an address carried as an integer.
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
  if (source == kInputFromMemory) {
    // aligned_byte_size bytes are dumped. The text counts are that size divided by the element
    // width, so 64 bytes give 32 int16 values.
    const uint64_t size = info->aligned_byte_size;
    WriteBinary(stem + ".data.bin", bytes, size);
    if (asText) {
      std::ofstream text(stem + ".data.txt", std::ios::trunc);
      // Null data takes the default branch, which logs an error instead of reading.
      switch (bytes == nullptr ? QXRT_ELEMENT_UNKNOWN : info->element_type) {
        case QXRT_ELEMENT_INT8:
          WriteTextValues<int8_t, int>(text, bytes, size);
          break;
        case QXRT_ELEMENT_INT16:
          WriteTextValues<int16_t>(text, bytes, size / 2);
          break;
        case QXRT_ELEMENT_INT32:
          WriteTextValues<int32_t>(text, bytes, size / 4);
          break;
        default:
          VANTO_LOG(LS_ERROR) << "runtime onw only support dump qxm op DDR input and output when "
                                 "element_type is [int8,,int16,int32]!";
          break;
      }
    }
  } else if (source == kInputFromPyramid) {
    // Pyramid input is a Y plane of aligned h x w bytes and, when uv is nonzero, h/2 x w UV bytes.
    // Example: h 5 and w 8 give 40 and 16 bytes.
    const uint64_t h = info->aligned_dims.h;
    const uint64_t w = info->aligned_dims.w;
    DumpPlane(stem + ".y", reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(y)), h * w,
              asText);
    if (uv != 0) {
      DumpPlane(stem + ".uv", reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(uv)),
                h / 2 * w, asText);
    }
  } else {
    VANTO_LOG(LS_ERROR) << "runtime onw only support dump qxm op input and output when input "
                           "source is DDR or pyramid!";
  }
  VANTO_LOG(LS_TRACE) << "opu op input dump end.";
}

void DumpOPUInputInfos(const qxrt_ri_input_info_t** infos, const QxmModelInputFeatureInfo* info,
                       std::string stem, bool asText) {
  // Only the first record is dumped. A null list or a null first record logs an error and returns.
  const qxrt_ri_input_info_t* first = infos == nullptr ? nullptr : *infos;
  if (first == nullptr) {
    VANTO_LOG(LS_ERROR) << "opu op input dump: no input record for " << stem;
    return;
  }
  DumpOpuInput(first->input_source, first->feature_ptr, first->y_ptr, first->uv_ptr, info,
               std::move(stem), asText);
}

}  // namespace dnn
}  // namespace vanto
