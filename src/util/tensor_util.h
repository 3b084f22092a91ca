// Images into and out of accelerator memory, and tensor dumps.
//
// Padders copy a caller's image into a fresh block of accelerator memory in
// the form the chip reads (row pitch, channel arrangement, signed pixels);
// readers turn the resizer's output back into the caller's image type.
// Unsigned pixels v are stored as (v - 128) mod 256 on the Q5, Q5A and Q6
// chips. None of these functions keeps state or takes a lock.
#ifndef SRC_UTIL_TENSOR_UTIL_H_
#define SRC_UTIL_TENSOR_UTIL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "model/opu_model_info.h"
#include "qx_dnn.h"
#include "qxrt/qxrt.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

// Largest block the padders ask for (the qxSys limit).
constexpr uint64_t kMaxPaddedBytes = 0x7FFFF000;

// Height and width (entries 1, 2 for NHWC; 2, 3 for NCHW) and channels
// (entry 3 for NHWC, 1 for NCHW). Another layout is traced and read as NHWC.
// Return 0.
int GetTensorHW(const qxDNNTensorShape* shape, int layout, int* height, int* width);
int GetTensorC(const qxDNNTensorShape* shape, int layout, int* channels);

// Padders. Each returns 0, QX_SYS_STATUS_NO_MEMORY when the block cannot be
// allocated (nothing written, `mem` unchanged), or -1 for shapes they cannot
// handle ("invalid padding shape", nothing allocated).
//
// Gray image rows to a pitch of W rounded up to 16 (non-cached memory); the
// pitch goes to entry 3 of alignedShape.
int TensorPaddingForY(qxDNNTensor* tensor, qxSysMem* mem);
// NV12 in sysMem[0] (Y then interleaved UV) to the padded NV12 form; with
// both optional results, the first image's UV plane addresses.
int TensorPaddingForNV12(qxDNNTensor* tensor, qxSysMem* mem, uint64_t* uvPhysAddr = nullptr,
                         uint64_t* uvVirtAddr = nullptr);
// NV12 with Y in sysMem[0] and UV in sysMem[1], to one block as above.
int TensorPaddingForNV12Sep(qxDNNTensor* tensor, qxSysMem* mem, uint64_t* uvPhysAddr = nullptr,
                            uint64_t* uvVirtAddr = nullptr);
// Gray image (caller tensorLayout NCHW) for a model input fed from memory, of
// accelerator feature `feature`: padded to the feature's aligned extents (in
// NCHW order for an NCHW_NATIVE feature) with the feature's element size,
// into a cached block that is then cleaned for the device. Entries 1 and 3
// of alignedShape get the aligned C and W. Returns 0, QX_SYS_STATUS_NO_MEMORY
// (nothing allocated), or -1: "Y must be NCHW layout" or a block above
// kMaxPaddedBytes (nothing allocated), or a failed runtime call (the block,
// once allocated, stays recorded in `mem` for the caller to free).
int TensorPaddingForYFromDDR(qxDNNTensor* tensor, qxSysMem* mem, qxrt_feature_handle_t feature);
// Three-channel packed or planar images into the form the chip and the model
// input layout need (N x Ha x Wa x Ca bytes of alignedShape). -1 also for a
// model input layout the chip cannot take ("unsupport layout convert, please
// contact Runtime!"); that block stays recorded in `mem`.
int TensorPaddingForPacked(qxDNNTensor* tensor, qxSysMem* mem, qxrt_layout_type_t layout,
                           bool forResize);
int TensorPaddingForPlanar(qxDNNTensor* tensor, qxSysMem* mem, qxrt_layout_type_t layout,
                           bool forResize);

// Row converters: h source rows of w pixels (rows back to back) into ha rows
// of wa pixels; each byte v becomes (v - offset) mod 256; the padding is 0.
// Four-byte interleaved result: c0 c1 c2 0.
void ConvertPackedTo8p4cs1WithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset);
void ConvertPlanarTo8p4cs1WithStride(const uint8_t* plane0, const uint8_t* plane1,
                                     const uint8_t* plane2, int8_t* dst, int h, int w, int ha,
                                     int wa, int offset);
// Planar result: planes at dst, dst + ha*wa, dst + 2*ha*wa.
void ConvertPackedToPlanarWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset);
void PlanarWithStride(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                      int8_t* dst, int h, int w, int ha, int wa, int offset);
// Three-byte packed result. The planar source's planes are src, src + h*w,
// src + 2*h*w.
void PackedWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa, int offset);
void ConvertPlanarToPackedWithStride(const uint8_t* src, int8_t* dst, int h, int w, int ha, int wa,
                                     int offset);

// Rewrites the resizer's output at `src` into `output` by its tensorType and
// cleans the written records' caches. A three-channel output is converted
// only when `staged` (the resizer wrote into a staging block). Returns 0 or
// the first failing flush status; -1 for an unknown type, extents outside
// 1 <= valid <= aligned, or a failed layout conversion; QX_DNN_STATUS_NO_MEMORY
// when a temporary array cannot be obtained. On failure nothing is written.
int ReFormatImage(const void* src, int validH, int validW, int alignedH, int alignedW,
                  qxDNNTensor* output, bool staged);

// Readers of the resizer's output for the configured chip: h x w valid
// pixels into rows `stride` bytes apart (stride is the aligned width, and
// alignedH the aligned height of the output). Statuses as ReFormatImage.
int GetYFromOPU(const void* src, int h, int w, int alignedH, uint8_t* dst, int stride);
int GetNv12FromOPU(const void* src, int h, int w, int alignedH, uint8_t* y, uint8_t* uv,
                   int stride);
int GetPackedFromOPU(const void* src, int h, int w, int alignedH, uint8_t* dst, int stride);
int GetPlanarFromOPU(const void* src, int h, int w, int alignedH, uint8_t* plane0,
                     uint8_t* plane1, uint8_t* plane2, int stride);
// Unpacks the Q6 resizer's blocked form (4 x 4 pixels x 8 channel bytes) into
// h x w x 3 unsigned bytes.
void ConvertNHCW4H4W8C4PEWToNHWC(const int8_t* src, int h, int w, std::vector<uint8_t>* out);

// Writes the tensor to stem + ".data.bin" and, with asText, stem +
// ".data.txt" (one value per line).
void DumpCpuTensor(const NDArray* tensor, std::string stem, bool asText);
// Writes one accelerator input as the run instance holds it: for a
// memory-fed input (source 0) aligned_byte_size bytes at `data` to
// ".data.bin"; for a pyramid-fed input (source 2) the Y plane to ".y.data.bin"
// and, when uv is not 0, the UV plane to ".uv.data.bin"; text twins with
// asText. Addresses are process addresses.
void DumpOpuInput(int32_t source, uint64_t data, uint64_t y, uint64_t uv,
                  const QxmModelInputFeatureInfo* info, std::string stem, bool asText);
// DumpOpuInput of the first record of the array that *infos points to; the
// plan binds the address of a slot it re-points per run. A null array is
// logged and dumps nothing.
void DumpOPUInputInfos(const qxrt_ri_input_info_t** infos, const QxmModelInputFeatureInfo* info,
                       std::string stem, bool asText);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_TENSOR_UTIL_H_
