/*
 * Tests the debug file helpers in four groups. Reading instruction, funccall and virtual-funccall
 * files that may start with a 16-byte magic header. Dumping instruction streams named by
 * funccalls, and by physical funccalls. Dumping accelerator memory in chunks. ReadKind drives
 * every read: it captures standard error and checks that a refused read leaves the caller's
 * pointer and size as they were. Funccall puts a word stream into accelerator memory so that dump
 * files can be compared byte for byte with Words. Physical-funccall dumps read a reserved region
 * that exists only in the child process InRegionChild sets up, and the chunk test swaps the
 * table's write slot for CountingWrite while it runs.
 */
#include "debug/debug_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cnn_intf.h"
#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "debug/output_test_util.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using output_test::Exists;
using output_test::Read;
using output_test::TempDir;

// Cycles through 26 letters starting at `first`, so contents differ by position; for example
// Bytes(28) is "abc…z" followed by "ab".
std::string Bytes(size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(first + k % 26);
  return s;
}

// Every case writes to the same file.bin, and "wb" truncates it, so each case replaces the
// previous one's bytes.
std::string WriteFile(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/file.bin";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// data and size are filled only when status is qxrtSuccess; err always holds what the call printed
// to standard error.
struct ReadResult {
  int status = -1;
  std::string err;
  std::string data;
  uint32_t size = 0;
};

// The outputs are seeded with 0x10 and 77 so that a refused read can be checked for leaving both
// untouched; on success the returned buffer is copied and then released with free.
ReadResult ReadKind(const std::string& path, uint32_t kind) {
  ReadResult r;
  void* data = reinterpret_cast<void*>(0x10);
  uint32_t size = 77;
  r.status =
      Call(&r.err, [&] { return ReadFromFileByOptionalHeader(&data, &size, path.c_str(), kind); });
  if (r.status == qxrtSuccess) {
    r.data.assign(static_cast<const char*>(data), size);
    r.size = size;
    free(data);
  } else {
    EXPECT_EQ(data, reinterpret_cast<void*>(0x10));
    EXPECT_EQ(size, 77u);
  }
  return r;
}

// The size rule depends on the kind and on the header. Kind 0 needs a multiple of 16 bytes. Kind 1
// needs a multiple of 64. A headed kind 2 file needs whole records: 5472 bytes under the R31
// header, 3808 under Q5A and Q5. For example, 3808 + 16 payload bytes give 3824, which is not a
// multiple of 3808. A headerless kind 2 file falls back to the 16-byte rule.
TEST(DebugFileRead, Refusals) {
  const std::string dir = TempDir();
  struct Case {
    std::string bytes;
    uint32_t kind;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"#Q5 qxinst######", 0, "is empty or only contains the magic header without content\n"},
      {"", 1, "is empty or only contains the magic header without content\n"},
      {Bytes(24), 0, "(without header, if exists) is 24, not divisible by the DDR bus size 16\n"},
      {Bytes(7), 2, "(without header, if exists) is 7, not divisible by the DDR bus size 16\n"},
      {"#Q5 qxfunc######" + Bytes(80), 1,
       "(without header, if exists) is 80, not divisible by the required unit size 64\n"},
      // A headed virtual-funccall file holds whole stored records of its march.
      {"#R31qxvtfc######" + Bytes(48), 2,
       "(without header, if exists) is 48, not divisible by the required unit size 5472\n"},
      {"#Q5Aqxvtfc######" + Bytes(3808 + 16), 2,
       "(without header, if exists) is 3824, not divisible by the required unit size 3808\n"},
      {"#Q5 qxvtfc######" + Bytes(5472), 2,
       "(without header, if exists) is 5472, not divisible by the required unit size 3808\n"},
  };
  for (const Case& c : kCases) {
    const std::string path = WriteFile(dir, c.bytes);
    const ReadResult r = ReadKind(path, c.kind);
    EXPECT_EQ(r.status, qxrtErrorForDeveloper) << c.message;
    EXPECT_TRUE(LoggedError(r.err, path + " " + c.message)) << r.err;
  }
  // file.bin still holds the last case's bytes, so kind 3 is refused for its type and not for the
  // file's contents.
  ReadResult r = ReadKind(dir + "/file.bin", 3);
  EXPECT_EQ(r.status, qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(r.err, "Unsupported file type 3\n")) << r.err;
  // A missing file gives a different status, and its message is checked without the ERROR prefix.
  r = ReadKind(dir + "/missing.bin", 0);
  EXPECT_EQ(r.status, qxrtErrorCannotOpenFile);
  EXPECT_NE(r.err.find("Fail to open the file for reading(" + dir + "/missing.bin)"),
            std::string::npos)
      << r.err;
}

// A header is removed only when it matches the kind being read. Another kind's header, or sixteen
// '#', stays in the payload and counts toward the size: 16 + 16 = 32 passes the 16-byte rule. The
// last case starts with only 10 header-like bytes, so it is headerless: 10 + 38 = 48 passes the
// bus rule even though it is no record size.
TEST(DebugFileRead, PayloadsWithAndWithoutMagic) {
  const std::string dir = TempDir();
  struct Case {
    std::string bytes;
    uint32_t kind;
    std::string payload;
  };
  const std::string payload = Bytes(128);
  const std::vector<Case> kCases = {
      {Bytes(32), 1, Bytes(32)},                                            // headerless
      {"#Q5 qxfunc######" + payload, 1, payload},                           // header dropped
      {"#Q5Aqxinst######" + Bytes(8 * 4), 0, Bytes(32)},                    // kind 0, Q5A
      {"#Q5 qxfunc######" + Bytes(16), 0, "#Q5 qxfunc######" + Bytes(16)},  // another kind's
      {"################" + Bytes(16), 0, "################" + Bytes(16)},  // placeholder
      {"#R31qxvtfc######" + Bytes(5472), 2, Bytes(5472)},                   // one record
      {"#Q5 qxvtfc######" + Bytes(2 * 3808), 2, Bytes(2 * 3808)},           // two records
      {"#R31qxvtfc" + Bytes(38), 2, "#R31qxvtfc" + Bytes(38)},              // headerless: bus rule
  };
  for (const Case& c : kCases) {
    const ReadResult r = ReadKind(WriteFile(dir, c.bytes), c.kind);
    ASSERT_EQ(r.status, qxrtSuccess) << r.err;
    EXPECT_EQ(r.size, c.payload.size());
    EXPECT_EQ(r.data, c.payload);
  }
  // The table's ReadInstFromFile removes the inst header: 16 header bytes plus 16 payload bytes
  // return size 16.
  void* data = nullptr;
  uint32_t size = 0;
  const std::string path = WriteFile(dir, "#Q5 qxinst######" + Bytes(16));
  ASSERT_EQ(qxrt_debug.ReadInstFromFile(&data, &size, path.c_str()), qxrtSuccess);
  EXPECT_EQ(size, 16u);
  free(data);
}

// A Q5 funccall over its own stream in accelerator memory.
struct Funccall {
  qxrt_funccall_t fc = {};
  void* block = nullptr;
  // The constructor cannot use ASSERT, so allocation and upload failures are only recorded. The
  // funccall gets kind 2, the march, the block's address and the word count.
  Funccall(uint32_t march, const std::vector<uint64_t>& words) {
    EXPECT_EQ(qxrtInternalDeviceMalloc(&block, static_cast<uint32_t>(words.size() * 8), 0,
                                       QXRT_POOL_NONE),
              qxrtSuccess);
    EXPECT_EQ(
        qxrtInternalCopyCpuToOpu(block, words.data(), static_cast<uint32_t>(words.size() * 8)),
        qxrtSuccess);
    fc.kind = 2;
    fc.march = march;
    fc.inst_addr = reinterpret_cast<uintptr_t>(block);
    fc.inst_num = static_cast<uint32_t>(words.size());
  }
  ~Funccall() { qxrtInternalOpuMemFree(block); }
};

// Builds the exact bytes a dump file holds for these words, in host byte order.
std::string Words(const std::vector<uint64_t>& words) {
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 8);
}

// A one-word Q5 stream is dumped as the two words {0, a}. The three-word Q5A stream {a, 0, b} is
// dumped as {a, 0, 0, b}. With the header flag the 16-byte magic naming the march is prepended.
// With the last flag also set, only the nonzero words a and b remain.
TEST(DebugFileDumpInsts, EvenCountsAndHeaders) {
  const std::string dir = TempDir();
  const std::string path = dir + "/insts.bin";
  const uint64_t a = uint64_t{7} << 58 | 5, b = uint64_t{9} << 58;
  Funccall one(QXRT_MARCH_Q5, {a});
  ASSERT_EQ(qxrt_debug.DumpInstByQxrtFunccall(&one.fc, 1, path.c_str(), false, false), qxrtSuccess);
  EXPECT_EQ(Read(path), Words({0, a}));
  ASSERT_EQ(qxrt_debug.DumpInstByQxrtFunccall(&one.fc, 1, path.c_str(), true, false), qxrtSuccess);
  EXPECT_EQ(Read(path), "#Q5 qxinst######" + Words({0, a}));

  Funccall three(QXRT_MARCH_Q5A, {a, 0, b});
  ASSERT_EQ(qxrt_debug.DumpInstByQxrtFunccall(&three.fc, 1, path.c_str(), false, false),
            qxrtSuccess);
  EXPECT_EQ(Read(path), Words({a, 0, 0, b}));
  ASSERT_EQ(qxrt_debug.DumpInstByQxrtFunccall(&three.fc, 1, path.c_str(), true, true), qxrtSuccess);
  EXPECT_EQ(Read(path), "#Q5Aqxinst######" + Words({a, b}));
}

TEST(DebugFileDumpInsts, Refusals) {
  const std::string dir = TempDir();
  const std::string path = dir + "/insts.bin";
  const uint64_t a = uint64_t{7} << 58;
  Funccall q5(QXRT_MARCH_Q5, {a, a}), q5a(QXRT_MARCH_Q5A, {a, a}), r31(QXRT_MARCH_R31, {1, 15});
  // The two funccalls are copied into one array so that a single dump sees two different marches.
  const qxrt_funccall_t mixed[2] = {q5.fc, q5a.fc};
  std::string err;
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.DumpInstByQxrtFunccall(mixed, 2, path.c_str(), false, false); }),
      qxrtErrorInvalidFunccall);
  EXPECT_TRUE(LoggedError(err, "March of funccalls are different\n")) << err;
  // The file holds the first funccall's two words, so the march mismatch is found after that
  // funccall was written.
  EXPECT_EQ(Read(path), Words({a, a}));
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DumpInstByQxrtFunccall(&r31.fc, 1, path.c_str(), true, false);
                 }),
            qxrtErrorFunctionNotImplemented);
  // Asking for an R31 header is refused, and the file is left truncated to empty.
  EXPECT_EQ(Read(path), "");
  const std::string none = dir + "/none.bin";
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DumpInstByQxrtFunccall(&q5.fc, 0, none.c_str(), false, false);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Fc number is zero\n"));
  // A count of zero is refused before the output file is created.
  EXPECT_FALSE(Exists(none));
}

// Physical funccalls need the reserved region: the driver stand-in's arena, in
// a child of its own (the region stays known for the process).
constexpr uint64_t kRegionStart = 0x90000000;
// The region spans 4 MiB, from 0x90000000 to 0x90400000, matching the 4 set in the child's
// environment.
constexpr uint64_t kRegionEnd = kRegionStart + (4u << 20);

// The child returns 1 when any gtest failure was recorded inside it. The parent checks the exit
// code and prints the child's output when the child failed.
void InRegionChild(const std::function<void()>& body) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_ARENA_MB"] = "4";
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// Only the low 32 bits of phys are kept. R31 uses the r31 layout, while Q5 and Q5A share the q5
// layout.
qxrt_physical_funccall_t Physical(uint32_t march, uint64_t phys, uint32_t inst_num) {
  qxrt_physical_funccall_t pfc = {};
  if (march == QXRT_MARCH_R31) {
    pfc.r31.inst_addr = static_cast<uint32_t>(phys);
    pfc.r31.inst_num = inst_num;
  } else {
    pfc.q5.inst_addr = static_cast<uint32_t>(phys);
    pfc.q5.inst_num = inst_num;
  }
  return pfc;
}

// Points the physical funccall at the physical address of the block that Funccall uploaded.
qxrt_physical_funccall_t Physical(uint32_t march, const Funccall& fc) {
  return Physical(march, opu_mem_phyaddr(fc.block), fc.fc.inst_num);
}

// For each march, streams of 4 and 6 words are dumped back to back with no padding, since both
// counts are even. With the header flag, one march-specific magic comes before both streams.
TEST(DebugFileDumpPhysical, WholeStreamsThroughTheReservedRegion) {
  InRegionChild([] {
    const std::string dir = TempDir();
    const std::string path = dir + "/insts.bin";
    const std::vector<uint64_t> s1 = {1, 2, 3, 4}, s2 = {5, 0, 0, 6, 7, 8};
    for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A, QXRT_MARCH_R31}) {
      SCOPED_TRACE(march);
      Funccall a(march, s1), b(march, s2);
      const qxrt_physical_funccall_t pfcs[2] = {Physical(march, a), Physical(march, b)};
      ASSERT_EQ(qxrt_debug.DumpInstByPhysicalFunccall(pfcs, 2, march, path.c_str(), false),
                qxrtSuccess);
      EXPECT_EQ(Read(path), Words(s1) + Words(s2));
      ASSERT_EQ(qxrt_debug.DumpInstByPhysicalFunccall(pfcs, 2, march, path.c_str(), true),
                qxrtSuccess);
      const char* magic = march == QXRT_MARCH_Q5    ? "#Q5 qxinst######"
                          : march == QXRT_MARCH_Q5A ? "#Q5Aqxinst######"
                                                    : "#R31qxinst######";
      EXPECT_EQ(Read(path), magic + Words(s1) + Words(s2));
    }
  });
}

// The second record starts 16 bytes before kRegionEnd and is 3 words (24 bytes) long, so it ends 8
// bytes outside the region. It is refused even though the first record was already written.
TEST(DebugFileDumpPhysical, StreamsLeavingTheRegionAreNotRead) {
  InRegionChild([] {
    const std::string dir = TempDir();
    const std::string path = dir + "/insts.bin";
    Funccall a(QXRT_MARCH_Q5, {1, 2});
    // Runs 8 bytes past the region's end; the whole stream would fit the mapping's last page.
    const qxrt_physical_funccall_t past[2] = {Physical(QXRT_MARCH_Q5, a),
                                              Physical(QXRT_MARCH_Q5, kRegionEnd - 16, 3)};
    std::string err;
    EXPECT_EQ(Call(&err,
                   [&] {
                     return qxrt_debug.DumpInstByPhysicalFunccall(past, 2, QXRT_MARCH_Q5,
                                                                  path.c_str(), true);
                   }),
              qxrtErrorForDeveloper);
    EXPECT_EQ(Read(path), "#Q5 qxinst######" + Words({1, 2}));  // the earlier record stays
    // One start lies 8 bytes before the region and the other exactly at its end; both are refused,
    // and the file is left truncated to empty.
    for (uint64_t phys : {kRegionStart - 8, kRegionEnd}) {
      const qxrt_physical_funccall_t outside = Physical(QXRT_MARCH_Q5, phys, 2);
      EXPECT_EQ(Call(&err,
                     [&] {
                       return qxrt_debug.DumpInstByPhysicalFunccall(&outside, 1, QXRT_MARCH_Q5,
                                                                    path.c_str(), true);
                     }),
                qxrtErrorForDeveloper);
      EXPECT_EQ(Read(path), "");
    }
  });
}

// Runs in this process rather than under InRegionChild; each call is refused on its arguments.
TEST(DebugFileDumpPhysical, Refusals) {
  const std::string dir = TempDir();
  const std::string path = dir + "/insts.bin";
  const qxrt_physical_funccall_t pfc = Physical(QXRT_MARCH_Q5, kRegionStart, 2);
  std::string err;
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DumpInstByPhysicalFunccall(&pfc, 0, QXRT_MARCH_Q5,
                                                                path.c_str(), false);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Fc number is zero\n")) << err;
  // An unknown march is refused without an ERROR line and before the file is created.
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DumpInstByPhysicalFunccall(&pfc, 1, QXRT_MARCH_UNKNOWN,
                                                                path.c_str(), false);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(err.find("[QXRT ERROR]"), std::string::npos) << err;
  EXPECT_FALSE(Exists(path));
  // A march the conversion does not know: its status, and an empty file.
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DumpInstByPhysicalFunccall(&pfc, 1, QXRT_MARCH_Q6,
                                                                path.c_str(), true);
                 }),
            qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(Read(path), "");
}

// write_sizes records the size passed to each hooked write, and real_write keeps the original slot
// so that CountingWrite can forward to it.
std::vector<uint32_t> write_sizes;
enumqxrtError (*real_write)(const void*, uint32_t, qxrt_fstream_t*, const char*) = nullptr;
enumqxrtError CountingWrite(const void* data, uint32_t size, qxrt_fstream_t* stream,
                            const char* header) {
  write_sizes.push_back(size);
  return real_write(data, size, stream, header);
}

// A 5 MiB dump is written as one 4 MiB write followed by a 1 MiB write. A zero-size dump makes no
// write at all but still creates an empty file. The slot is restored at the end because qxrt_debug
// is shared by every later test in the process.
TEST(DebugFileDumpMem, FourMiBChunks) {
  const uint32_t size = 5u << 20;
  void* block = nullptr;
  ASSERT_EQ(qxrtInternalDeviceMalloc(&block, size, 0, QXRT_POOL_NONE), qxrtSuccess);
  std::string bytes = Bytes(size);
  ASSERT_EQ(qxrtInternalCopyCpuToOpu(block, bytes.data(), size), qxrtSuccess);
  const std::string dir = TempDir();
  real_write = qxrt_debug.qxrtInternalWriteBinaryToFstreamWithErrHeader;
  qxrt_debug.qxrtInternalWriteBinaryToFstreamWithErrHeader = &CountingWrite;
  EXPECT_EQ(
      qxrtInternalDumpOpuMem(reinterpret_cast<uintptr_t>(block), size, (dir + "/mem.bin").c_str()),
      qxrtSuccess);
  EXPECT_EQ(write_sizes, (std::vector<uint32_t>{4u << 20, 1u << 20}));
  EXPECT_TRUE(Read(dir + "/mem.bin") == bytes);
  write_sizes.clear();
  EXPECT_EQ(
      qxrtInternalDumpOpuMem(reinterpret_cast<uintptr_t>(block), 0, (dir + "/empty.bin").c_str()),
      qxrtSuccess);
  EXPECT_TRUE(write_sizes.empty());
  EXPECT_EQ(Read(dir + "/empty.bin"), "");
  qxrt_debug.qxrtInternalWriteBinaryToFstreamWithErrHeader = real_write;
  qxrtInternalOpuMemFree(block);
}

}  // namespace
