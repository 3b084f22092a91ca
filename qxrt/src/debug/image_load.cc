// Loading a batch of gray or NV12 images from a raw file into new
// accelerator memory, rows at a given stride (slot 41 of qxrt_debug).
#include <string.h>

#include "core/config.h"
#include "core/fstream.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::debug::ErrorLinePrefix;
using qxrt::debug::PrefixedFile;

// Flags passed to both the accelerator allocation and the staging view.
constexpr uint32_t kImageAllocFlags = 1;
// Every size passed to the 32-bit allocation and copy calls must stay below this.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Rounds an odd count up, 5 to 6, for the row width of the NV12 UV plane.
uint64_t Even(uint64_t n) { return n + (n & 1); }

#define IMAGE_LOG_ERROR(...) \
  qxrtInternalLogError(__LINE__, "qxrtInternalReadGrayOrNV12ToOpu", __VA_ARGS__)

// The sizes of one load, all in 64 bits.
struct ImageSizes {
  bool nv12;
  uint64_t row;              // bytes of a Y row in the file
  uint64_t uv_rows;          // UV rows of one image
  uint64_t y_part, uv_part;  // bytes of one image's planes in the file
  uint64_t image;            // bytes of one image in the file
  uint64_t expected;         // bytes of the file
  // Bytes of each plane in accelerator memory, where every row takes the stride (rounded up to
  // even for UV) whatever the file's row length.
  uint64_t y_buffer, uv_buffer;
};

// One plane in accelerator memory with its CPU view.
struct Plane {
  void* opu = nullptr;
  void* cpu = nullptr;
  enumqxrtError Allocate(uint64_t bytes) {
    // The 32-bit cast is exact because the caller refuses any buffer of 4 GiB or more.
    const uint32_t size = static_cast<uint32_t>(bytes);
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalDeviceMalloc)(
        &opu, size, kImageAllocFlags, QXRT_POOL_NONE));
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
        &cpu, size, kImageAllocFlags, QXRT_POOL_NONE, opu));
    return qxrtSuccess;
  }
  enumqxrtError Store(uint64_t bytes) const {
    QXRT_RETURN_IF_ERROR(
        DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(opu, cpu, static_cast<uint32_t>(bytes)));
    return qxrtSuccess;
  }
  // Drops only the CPU view; the accelerator memory stays for the caller.
  void ReleaseView() {
    if (cpu != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(cpu);
    cpu = nullptr;
  }
  // Both pointers are reset, so Free after ReleaseView, or a second Free, calls nothing again.
  void Free() {
    ReleaseView();
    if (opu != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuMemFree)(opu);
    opu = nullptr;
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(cpu); }
};

// Packs the given part of every image (at offset within the image) into
// the plane, then stores it.
enumqxrtError FillPlane(Plane* plane, uint64_t buffer_bytes, const uint8_t* file,
                        const ImageSizes& sizes, uint32_t batch, uint64_t offset, uint64_t part) {
  QXRT_RETURN_IF_ERROR(plane->Allocate(buffer_bytes));
  for (uint32_t b = 0; b < batch; ++b) {
    // Image b's part starts at b * sizes.image + offset in the file and lands at b * part in the
    // plane, so the parts of all images lie back to back.
    memcpy(plane->bytes() + b * part, file + b * sizes.image + offset, part);
  }
  QXRT_RETURN_IF_ERROR(plane->Store(buffer_bytes));
  return qxrtSuccess;
}

// Rows `from_pitch` apart become rows `to_pitch` apart in a new plane.
enumqxrtError Relayout(Plane* plane, uint64_t buffer_bytes, uint64_t rows, uint64_t from_pitch,
                       uint64_t to_pitch) {
  // Rows move to wider spacing, so the result goes into a separate plane while the source is read.
  Plane wide;
  enumqxrtError status = wide.Allocate(buffer_bytes);
  if (status == qxrtSuccess) {
    for (uint64_t n = 0; n < rows; ++n) {
      // Each row copies from_pitch bytes, the full source row; with width 5 and stride 8, rows at
      // 0, 5, 10 move to 0, 8, 16.
      memcpy(wide.bytes() + n * to_pitch, plane->bytes() + n * from_pitch, from_pitch);
    }
    status = wide.Store(buffer_bytes);
  }
  // On failure the new plane is freed and the old one kept, so the caller still frees it.
  if (status != qxrtSuccess) {
    wide.Free();
    return QXRT_REPORT(status);
  }
  // On success the old plane, view and memory both, is freed and replaced.
  plane->Free();
  *plane = wide;
  return qxrtSuccess;
}

enumqxrtError CheckArguments(uint32_t height, uint32_t width, uint32_t stride, uint32_t batch) {
  // width <= stride is checked first; once width is also positive, stride is positive too.
  if (width > stride) {
    IMAGE_LOG_ERROR("Image width should be less or equal to stride, but %u and %u\n", width,
                    stride);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  if (height == 0) {
    IMAGE_LOG_ERROR("Image height should be positive, but %u\n", height);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  if (width == 0) {
    IMAGE_LOG_ERROR("Image width should be positive, but %u\n", width);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  if (batch == 0) {
    IMAGE_LOG_ERROR("Image batch size should be positive, but %u\n", batch);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  return qxrtSuccess;
}

// Worked example: NV12, height 3, width 5, stride 8, batch 2, file without stride give row 5,
// uv_rows 2, y_part 15, uv_part 6 * 2 = 12, image 27, expected 54, y_buffer 48 and uv_buffer 32.
ImageSizes SizesOf(bool nv12, uint32_t height, uint32_t width, uint32_t stride, uint32_t batch,
                   bool file_has_stride) {
  ImageSizes s;
  s.nv12 = nv12;
  s.row = file_has_stride ? stride : width;
  // Odd heights round up: 3 rows of Y need 2 rows of UV.
  s.uv_rows = (uint64_t{height} + 1) / 2;
  s.y_part = s.row * height;
  s.uv_part = nv12 ? Even(s.row) * s.uv_rows : 0;
  s.image = s.y_part + s.uv_part;
  s.expected = s.image * batch;
  s.y_buffer = uint64_t{height} * batch * stride;
  s.uv_buffer = nv12 ? s.uv_rows * batch * Even(stride) : 0;
  return s;
}

// The file's bytes in a host buffer (malloc hook), cleared past the
// expected length. Once the file's length is accepted, the outputs are
// cleared, before anything is allocated for them.
enumqxrtError ReadImageFile(uint8_t** out, const char* path, const ImageSizes& sizes,
                            bool file_has_stride, bool allow_larger_file, uint64_t* y_opu_addr,
                            uint64_t* uv_opu_addr) {
  uint64_t length_value = 0;
  uint64_t* length = &length_value;
  PrefixedFile file("qxrtInternalReadGrayOrNV12ToOpu");
  QXRT_RETURN_IF_ERROR(file.Open(path, "rb"));
  enumqxrtError status;
  {
    const ErrorLinePrefix header(__LINE__, "qxrtInternalReadGrayOrNV12ToOpu");
    status = qxrtInternalGetFstreamSizeWithErrHeader(length, file.stream(), header.text);
  }
  // The file must have exactly the expected size, or be larger when allow_larger_file is set; only
  // the first expected bytes are used.
  if (status == qxrtSuccess && *length != sizes.expected &&
      !(allow_larger_file && *length > sizes.expected)) {
    // expected is below 4 GiB here, so its 32-bit cast in the message keeps its value.
    IMAGE_LOG_ERROR("Expect the file size of the image %s stride to be %u for %s image, but %zu\n",
                    file_has_stride ? "with" : "without", static_cast<uint32_t>(sizes.expected),
                    sizes.nv12 ? "NV12" : "gray", static_cast<size_t>(*length));
    status = qxrtErrorInvalidConfig;
  }
  uint8_t* bytes = nullptr;
  if (status == qxrtSuccess) {
    *y_opu_addr = 0;
    if (uv_opu_addr != nullptr) *uv_opu_addr = 0;
    bytes = static_cast<uint8_t*>(qxrtInternalHookMalloc(*length != 0 ? *length : 1));
    if (bytes == nullptr) status = qxrtErrorMemoryAllocationFail;
  }
  if (status == qxrtSuccess) {
    const ErrorLinePrefix header(__LINE__, "qxrtInternalReadGrayOrNV12ToOpu");
    status =
        qxrtInternalReadBinaryFromFstreamWithErrHeader(bytes, *length, file.stream(), header.text);
  }
  // The file is closed on every path once it has opened; a read error takes precedence over a
  // close error.
  const enumqxrtError closed = file.Close();
  if (status == qxrtSuccess) status = closed;
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(bytes);
    return QXRT_REPORT(status);
  }
  // Clears any bytes past the expected length; none when the file is exactly the expected size.
  memset(bytes + sizes.expected, 0, *length - sizes.expected);
  *out = bytes;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalReadGrayOrNV12ToOpu(uint64_t* y_opu_addr, uint64_t* uv_opu_addr,
                                              const char* path, uint32_t height, uint32_t width,
                                              uint32_t stride, uint32_t batch, bool file_has_stride,
                                              bool allow_larger_file) {
  // Sizes are checked before the pointers, so a bad size is reported as a config error even when
  // the outputs are null.
  QXRT_RETURN_IF_ERROR(CheckArguments(height, width, stride, batch));
  if (y_opu_addr == nullptr || path == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // A non-null uv_opu_addr selects NV12 and adds the UV plane.
  const ImageSizes sizes =
      SizesOf(uv_opu_addr != nullptr, height, width, stride, batch, file_has_stride);
  // The file size and both plane sizes must fit the 32-bit sizes that Plane passes on.
  if (sizes.expected >= kFourGiB || sizes.y_buffer >= kFourGiB || sizes.uv_buffer >= kFourGiB) {
    IMAGE_LOG_ERROR("Images of %u x %u at stride %u, batch %u, reach 4 GiB\n", height, width,
                    stride, batch);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  uint8_t* file = nullptr;
  QXRT_RETURN_IF_ERROR(ReadImageFile(&file, path, sizes, file_has_stride, allow_larger_file,
                                     y_opu_addr, uv_opu_addr));

  Plane y, uv;
  enumqxrtError status = FillPlane(&y, sizes.y_buffer, file, sizes, batch, 0, sizes.y_part);
  if (status == qxrtSuccess && sizes.nv12) {
    status = FillPlane(&uv, sizes.uv_buffer, file, sizes, batch, sizes.y_part, sizes.uv_part);
  }
  // A file without stride is packed at width per row, so both planes are rebuilt at stride
  // spacing; a file with stride, or a width equal to the stride, needs no move.
  if (status == qxrtSuccess && !file_has_stride && width != stride) {
    status = Relayout(&y, sizes.y_buffer, uint64_t{height} * batch, width, stride);
    if (status == qxrtSuccess && sizes.nv12) {
      status = Relayout(&uv, sizes.uv_buffer, sizes.uv_rows * batch, Even(width), Even(stride));
    }
  }
  // The host copy of the file is no longer needed once the planes are stored.
  qxrtInternalHookFree(file);
  if (status != qxrtSuccess) {
    y.Free();
    uv.Free();
    return QXRT_REPORT(status);
  }
  // Only the CPU views are dropped; the accelerator memory passes to the caller, and its addresses
  // are returned as integers.
  y.ReleaseView();
  uv.ReleaseView();
  *y_opu_addr = reinterpret_cast<uintptr_t>(y.opu);
  if (uv_opu_addr != nullptr) *uv_opu_addr = reinterpret_cast<uintptr_t>(uv.opu);
  return qxrtSuccess;
}

}  // extern "C"
