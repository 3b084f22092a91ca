/*
 * Checks dump and restore of accelerator-memory ranges through a file stream. It runs on the
 * default unified board, and in a child process on a Q6 split board, where a staging buffer sits
 * between CPU and accelerator memory. Stream opens a temporary file for both writing and reading.
 * Range owns an allocated range filled with a known byte pattern and can set or fetch its
 * contents. RoundTrip dumps two ranges, clears them, rewinds, and restores them in the same order.
 */
#include "debug/device_mem_dump.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "debug/output_test_util.h"
#include "support/child_process.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::SplitBoard;

// A file stream opened for writing and reading through the runtime.
struct Stream {
  qxrt_fstream_t stream = {};
  std::string path;
  Stream() {
    path = output_test::TempDir() + "/ranges.bin";
    EXPECT_EQ(qxrt_debug.qxrtInternalOpenFstreamWithErrHeader(&stream, path.c_str(), "w+b", ""),
              qxrtSuccess);
  }
  ~Stream() { qxrt_debug.qxrtInternalCloseFstreamWithErrHeader(&stream, ""); }
  // Reads the position of the stream's underlying FILE, so a test can see how many bytes the dumps
  // wrote.
  long Position() const { return ftell(stream.file); }
};

struct Range {
  void* opu = nullptr;
  std::vector<uint8_t> bytes;
  // The pattern seed + 7k wraps modulo 256. It is uploaded at construction, so bytes mirrors the
  // device contents from the start.
  Range(uint32_t size, uint8_t seed) : bytes(size) {
    EXPECT_EQ(qxrtInternalDeviceMalloc(&opu, size, 0, QXRT_POOL_NONE), qxrtSuccess);
    for (uint32_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 7);
    Set(bytes);
  }
  ~Range() { qxrtInternalOpuMemFree(opu); }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(opu); }
  void Set(const std::vector<uint8_t>& values) const {
    EXPECT_EQ(qxrtInternalCopyCpuToOpu(opu, values.data(), static_cast<uint32_t>(values.size())),
              qxrtSuccess);
  }
  std::vector<uint8_t> Get() const {
    std::vector<uint8_t> out(bytes.size());
    EXPECT_EQ(qxrtInternalCopyOpuToCpu(out.data(), opu, static_cast<uint32_t>(out.size())),
              qxrtSuccess);
    return out;
  }
};

// Two ranges dumped into one stream come back when restored from its start.
void RoundTrip() {
  Stream s;
  Range a(300, 1), b(4096, 9);
  ASSERT_EQ(qxrt_debug.DumpDeviceMemoryToFile(&s.stream, a.address(), 300), qxrtSuccess);
  ASSERT_EQ(qxrt_debug.DumpDeviceMemoryToFile(&s.stream, b.address(), 4096), qxrtSuccess);
  // 300 + 4096 = 4396: the two ranges sit back to back in the file with nothing between them.
  EXPECT_EQ(s.Position(), 4396);
  a.Set(std::vector<uint8_t>(300, 0));
  b.Set(std::vector<uint8_t>(4096, 0));
  // The file carries no sizes or headers, so restores must use the same order and sizes as the
  // dumps.
  rewind(s.stream.file);
  ASSERT_EQ(qxrt_debug.RestoreDeviceMemoryFromFile(&s.stream, a.address(), 300), qxrtSuccess);
  ASSERT_EQ(qxrt_debug.RestoreDeviceMemoryFromFile(&s.stream, b.address(), 4096), qxrtSuccess);
  EXPECT_EQ(a.Get(), a.bytes);
  EXPECT_EQ(b.Get(), b.bytes);
}

TEST(DeviceMemDump, RangesComeBackOnAUnifiedBoard) { RoundTrip(); }

TEST(DeviceMemDump, RangesComeBackOnASplitBoard) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        EXPECT_FALSE(qxrt::UnifiedAddressSpace());
        RoundTrip();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// The file holds only 100 bytes, so restoring 256 hits EOF at position 0. Because the copy to the
// device is skipped after the handler fails, target keeps its pattern.
TEST(DeviceMemDump, ShortStreamLeavesTheRangeOnASplitBoard) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        Stream s;
        Range small(100, 3), target(256, 5);
        EXPECT_EQ(qxrt_debug.DumpDeviceMemoryToFile(&s.stream, small.address(), 100), qxrtSuccess);
        rewind(s.stream.file);
        std::string err;
        EXPECT_EQ(Call(&err,
                       [&] {
                         return qxrt_debug.RestoreDeviceMemoryFromFile(&s.stream, target.address(),
                                                                       256);
                       }),
                  qxrtErrorCannotOpenFile);
        EXPECT_NE(err.find("Fail to read 256 bytes from pos 0 from " + s.path + ": Unexpected EOF"),
                  std::string::npos)
            << err;
        EXPECT_EQ(target.Get(), target.bytes);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// Address 0 is refused even with size 0. A real address with size 0 reads and writes nothing,
// leaving the position at 0.
TEST(DeviceMemDump, EmptyAndNullRanges) {
  Stream s;
  Range a(16, 1);
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.DumpDeviceMemoryToFile(&s.stream, 0, 0); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.RestoreDeviceMemoryFromFile(&s.stream, 0, 0); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(qxrt_debug.DumpDeviceMemoryToFile(&s.stream, a.address(), 0), qxrtSuccess);
  EXPECT_EQ(qxrt_debug.RestoreDeviceMemoryFromFile(&s.stream, a.address(), 0), qxrtSuccess);
  EXPECT_EQ(s.Position(), 0);
}

}  // namespace
