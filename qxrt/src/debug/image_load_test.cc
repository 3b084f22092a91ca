/*
 * These tests exercise qxrt_debug.qxrtInternalReadGrayOrNV12ToOpu. Each test writes raw bytes to a
 * temporary file, loads them through Read and copies the device planes back with DeviceBytes. It
 * then compares the rows at the plane's pitch (the stride) with the bytes of the file. Load starts
 * with status -1 and both outputs at 77, so a test can tell whether the loader wrote them. Success
 * paths free the planes they get, and the split-board tests run in a child process so that their
 * march configuration stays out of the other tests.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "debug/output_test_util.h"
#include "opu_standin.h"
#include "support/child_process.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::SplitBoard;

// Every call writes to the same name in TempDir, so each call replaces the previous test file and
// returns the same path.
std::string WriteFile(const std::vector<uint8_t>& bytes) {
  const std::string path = output_test::TempDir() + "/image.raw";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// Fills n bytes with first, first + 1, and so on, wrapping modulo 256; Counting(6) is {1, 2, 3, 4,
// 5, 6}.
std::vector<uint8_t> Counting(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(first + k);
  return bytes;
}

// Reads n bytes at a device address back into host memory, so a test can see what the loader
// placed on the device.
std::vector<uint8_t> DeviceBytes(uint64_t address, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(qxrtInternalCopyOpuToCpu(out.data(), reinterpret_cast<void*>(address),
                                     static_cast<uint32_t>(n)),
            qxrtSuccess);
  return out;
}

// 77 is a sentinel: an output still at 77 after a call was never written by the loader.
struct Load {
  int status = -1;
  std::string err;
  uint64_t y = 77, uv = 77;
};

// The UV output is passed only for NV12, so gray loads must leave l.uv at 77. Call runs the loader
// and fills l.err, which the tests search with LoggedError.
Load Read(const std::string& path, bool nv12, uint32_t height, uint32_t width, uint32_t stride,
          uint32_t batch, bool has_stride, bool larger = false) {
  Load l;
  l.status = Call(&l.err, [&] {
    return qxrt_debug.qxrtInternalReadGrayOrNV12ToOpu(&l.y, nv12 ? &l.uv : nullptr, path.c_str(),
                                                      height, width, stride, batch, has_stride,
                                                      larger);
  });
  return l;
}

// Row r of a plane: its first `width` bytes.
std::vector<uint8_t> Row(const std::vector<uint8_t>& plane, size_t pitch, size_t r, size_t width) {
  // The pitch is the plane's row step on the device. Only the first width bytes are taken, so the
  // padding between rows is never compared.
  return std::vector<uint8_t>(plane.begin() + r * pitch, plane.begin() + r * pitch + width);
}

// A 2 x 3 gray image at stride 4 comes from a 6-byte file. On the device it fills 2 rows of pitch
// 4, 8 bytes, with {1, 2, 3} and {4, 5, 6} at offsets 0 and 4.
TEST(ImageLoad, GrayRowsAtTheStride) {
  const Load l = Read(WriteFile(Counting(6)), false, 2, 3, 4, 1, false);
  ASSERT_EQ(l.status, qxrtSuccess) << l.err;
  EXPECT_EQ(l.uv, 77u);
  const std::vector<uint8_t> y = DeviceBytes(l.y, 8);
  EXPECT_EQ(Row(y, 4, 0, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Row(y, 4, 1, 3), (std::vector<uint8_t>{4, 5, 6}));
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(l.y));
}

// NV12 3 x 3 at stride 4, two images: Y part 12, UV part 8 per image.
void ExpectNv12Planes(const Load& l, const std::vector<uint8_t>& file_with_stride) {
  ASSERT_EQ(l.status, qxrtSuccess) << l.err;
  const std::vector<uint8_t> y = DeviceBytes(l.y, 24), uv = DeviceBytes(l.uv, 16);
  // Image b starts at b * 20 in the strided file: 12 bytes of Y (3 rows of 4), then 8 bytes of UV
  // (2 rows of 4). On the device, Y row r of image b is row b * 3 + r and UV row r is row b * 2 +
  // r.
  for (size_t b = 0; b < 2; ++b) {
    for (size_t r = 0; r < 3; ++r) {
      const auto* row = &file_with_stride[b * 20 + r * 4];
      EXPECT_EQ(Row(y, 4, b * 3 + r, 3), std::vector<uint8_t>(row, row + 3)) << b << r;
    }
    for (size_t r = 0; r < 2; ++r) {
      const auto* row = &file_with_stride[b * 20 + 12 + r * 4];
      EXPECT_EQ(Row(uv, 4, b * 2 + r, 4), std::vector<uint8_t>(row, row + 4)) << b << r;
    }
  }
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(l.y));
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(l.uv));
}

TEST(ImageLoad, Nv12WithAndWithoutStrideInTheFile) {
  // Two strided images of 20 bytes each make 40 bytes.
  const std::vector<uint8_t> with_stride = Counting(40);
  ExpectNv12Planes(Read(WriteFile(with_stride), true, 3, 3, 4, 2, true), with_stride);
  // The same images without stride: Y rows of 3 bytes, UV rows of 4.
  std::vector<uint8_t> packed;
  // Each packed image holds 3 Y rows of 3 bytes plus the 8 UV bytes, 17 bytes, so two images make
  // 34.
  for (size_t b = 0; b < 2; ++b) {
    for (size_t r = 0; r < 3; ++r) {
      packed.insert(packed.end(), &with_stride[b * 20 + r * 4], &with_stride[b * 20 + r * 4 + 3]);
    }
    packed.insert(packed.end(), &with_stride[b * 20 + 12], &with_stride[b * 20 + 20]);
  }
  ASSERT_EQ(packed.size(), 34u);
  ExpectNv12Planes(Read(WriteFile(packed), true, 3, 3, 4, 2, false), with_stride);
  // Width equal to the stride needs no re-layout.
  const std::vector<uint8_t> square = Counting(40, 50);
  // With width 4 equal to stride 4, the 40-byte file already has the device layout and is compared
  // against itself.
  ExpectNv12Planes(Read(WriteFile(square), true, 3, 4, 4, 2, false), square);
}

TEST(ImageLoad, FileLengths) {
  std::vector<uint8_t> bytes = Counting(7);
  // A 7-byte file for a 2 x 3 gray image (6 bytes) is rejected before l.y is written.
  Load l = Read(WriteFile(bytes), false, 2, 3, 4, 1, false);
  EXPECT_EQ(l.status, qxrtErrorInvalidConfig);
  EXPECT_TRUE(LoggedError(
      l.err, "Expect the file size of the image without stride to be 6 for gray image, but 7\n"))
      << l.err;
  EXPECT_EQ(l.y, 77u);  // untouched
  // With the last argument true, the same 7-byte file loads and only its first 6 bytes are used.
  l = Read(WriteFile(bytes), false, 2, 3, 4, 1, false, true);
  ASSERT_EQ(l.status, qxrtSuccess) << l.err;
  EXPECT_EQ(Row(DeviceBytes(l.y, 8), 4, 1, 3), (std::vector<uint8_t>{4, 5, 6}));
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(l.y));
  // Even with the last argument true, a 39-byte file is rejected when 40 are needed, so that flag
  // admits longer files only.
  bytes.resize(39);
  l = Read(WriteFile(bytes), true, 3, 3, 4, 2, true, true);
  EXPECT_EQ(l.status, qxrtErrorInvalidConfig);
  EXPECT_TRUE(LoggedError(
      l.err, "Expect the file size of the image with stride to be 40 for NV12 image, but 39\n"))
      << l.err;
}

TEST(ImageLoad, ArgumentChecks) {
  const std::string path = WriteFile(Counting(6));
  const struct {
    uint32_t height, width, stride, batch;
    const char* message;
  } kCases[] = {
      {2, 5, 4, 1, "Image width should be less or equal to stride, but 5 and 4\n"},
      {0, 3, 4, 1, "Image height should be positive, but 0\n"},
      {2, 0, 4, 1, "Image width should be positive, but 0\n"},
      {2, 3, 4, 0, "Image batch size should be positive, but 0\n"},
  };
  // Each case breaks exactly one argument and must log exactly its own message.
  for (const auto& c : kCases) {
    const Load l = Read(path, false, c.height, c.width, c.stride, c.batch, false);
    EXPECT_EQ(l.status, qxrtErrorInvalidConfig) << c.message;
    EXPECT_TRUE(LoggedError(l.err, c.message)) << l.err;
  }
  opu_standin_stats before = {}, after = {};
  opu_standin_get_stats(&before);
  // 65536 rows at pitch 65536 in a batch of 2 make 2^33 bytes. The stats show this is rejected
  // before any device allocation.
  const Load l = Read(path, false, 65536, 1, 65536, 2, false);
  EXPECT_EQ(l.status, qxrtErrorInvalidConfig);
  opu_standin_get_stats(&after);
  EXPECT_EQ(after.allocs, before.allocs);
}

TEST(ImageLoad, SplitBoardReLaysThroughStaging) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        // The Q6 march with SplitBoard gives a board without a unified address space, and the
        // loader must still lay out rows at stride 8 (16 bytes for 2 rows).
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        EXPECT_FALSE(qxrt::UnifiedAddressSpace());
        const Load l = Read(WriteFile(Counting(6)), false, 2, 3, 8, 1, false);
        EXPECT_EQ(l.status, qxrtSuccess) << l.err;
        const std::vector<uint8_t> y = DeviceBytes(l.y, 16);
        EXPECT_EQ(Row(y, 8, 0, 3), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(Row(y, 8, 1, 3), (std::vector<uint8_t>{4, 5, 6}));
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

TEST(ImageLoad, FailedCopyReleasesEverything) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        // 34 bytes are the packed NV12 3 x 3 batch of 2 from Nv12WithAndWithoutStrideInTheFile.
        const std::string path = WriteFile(Counting(34));
        opu_standin_stats before = {}, after = {};
        opu_standin_get_stats(&before);
        opu_standin_fail(OPU_STANDIN_FAIL_MEMCPY, 2, 1);  // the UV plane's copy
        const Load l = Read(path, true, 3, 3, 4, 2, false);
        // After the injected copy failure, both outputs must be zeroed and the counts of live
        // device and CPU blocks unchanged, so every buffer the load took is released.
        EXPECT_EQ(l.status, qxrtErrorOPUCPUMemcpyFail);
        EXPECT_EQ(l.y, 0u);
        EXPECT_EQ(l.uv, 0u);
        opu_standin_get_stats(&after);
        EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);
        EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

}  // namespace
