/*
 * Tests qxrtGetOutputCrcAndVerify on built models started under one run-instance id. zlib's crc32
 * serves as the expected CRC. The tests cover count checks done before any read, the covered-byte
 * rules for box, RCNN and dimension-sized outputs, reference and mismatch dumps with sanitised
 * names, logging by level, and when the CRC array is handed over.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/report.h"
#include "debug/output_test_util.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;
using output_test::Exists;
using output_test::Files;
using output_test::Out;
using output_test::Read;
using output_test::Started;
using output_test::TempDir;
namespace qb = qxm_builder;

constexpr uint32_t kId = 11;

// Seeded with 0 and matched against the runtime, so the CRC of zero bytes is 0.
uint32_t Zlib(const void* data, size_t n) {
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

// Holds the status, the captured error text, the copied CRCs and whether the pointer was written.
struct Result {
  int status = -1;
  std::string err;
  std::vector<uint32_t> crcs;
  bool handed_over = false;
};

// The pointer starts at a sentinel, so any write by the call shows as handover. The array is then
// copied using the model's output count and freed.
Result Verify(const uint32_t* expected, int32_t count, const char* prefix, uint32_t id = kId) {
  Result r;
  uint32_t* crcs = reinterpret_cast<uint32_t*>(0x10);
  r.status =
      Call(&r.err, [&] { return qxrtGetOutputCrcAndVerify(&crcs, id, expected, count, prefix); });
  r.handed_over = crcs != reinterpret_cast<uint32_t*>(0x10);
  if (r.handed_over) {
    uint32_t outputs = 0;
    qxrtGetOutputFeatureNumber(&outputs, qxrt_ri_table[id].model);
    r.crcs.assign(crcs, crcs + outputs);
    free(crcs);
  }
  return r;
}

// Three expected entries against two outputs fail before the box header of 17, whose low nibble is
// set, is read. This gives one report and no handover.
TEST(OutputCrc, ExpectedCountMustMatchBeforeAnyRead) {
  qb::Feature detection = Out("d", QXRT_ELEMENT_INT8, {1, 1, 4, 16}, 2);
  Started run({detection, Out("r", QXRT_ELEMENT_INT8, {1, 1, 1, 4})}, kId);
  run.Put<uint8_t>(0, {17, 0});  // invalid if it were read
  const uint32_t expected[3] = {0, 0, 0};
  Result r = Verify(expected, 3, nullptr);
  EXPECT_EQ(r.status, qxrtErrorOutputCrc32VerifyFail);
  EXPECT_TRUE(
      LoggedError(r.err, "Output verification fails. Expect number of outputs: 3, actual: 2\n"))
      << r.err;
  EXPECT_EQ(qxrt_test::Count(r.err, "qxrtErrorOutputCrc32VerifyFail\nfile="), 1u);
  EXPECT_EQ(r.err.find("Invalid DetectionPostProcess"), std::string::npos);
  EXPECT_FALSE(r.handed_over);

  run.Put<uint8_t>(0, {16, 0});
  // With a null expected array, the negative count is never checked.
  r = Verify(nullptr, -5, nullptr);  // the count is ignored
  EXPECT_EQ(r.status, qxrtSuccess) << r.err;
  EXPECT_TRUE(r.handed_over);
}

// The expected sizes follow the box rule: header 16 gives (1+1)*10 = 20 bytes, and 0x20 gives
// (2+1)*10 = 30.
TEST(OutputCrc, CoveredBytesOfBoxOutputs) {
  Started run({Out("d", QXRT_ELEMENT_INT8, {1, 1, 4, 16}, 2),
               Out("i", QXRT_ELEMENT_INT16, {1, 1, 4, 8}, 3)},
              kId);
  std::vector<uint8_t> d(64), i(64);
  for (size_t k = 0; k < 64; ++k)
    d[k] = static_cast<uint8_t>(k * 3 + 1), i[k] = static_cast<uint8_t>(k + 9);
  d[0] = 16, d[1] = 0;    // one box: 20 bytes
  i[0] = 0x20, i[1] = 0;  // two boxes: 30 bytes
  run.Put(0, d);
  run.Put(1, i);
  Result r = Verify(nullptr, 0, nullptr);
  ASSERT_EQ(r.status, qxrtSuccess) << r.err;
  EXPECT_EQ(r.crcs, (std::vector<uint32_t>{Zlib(d.data(), 20), Zlib(i.data(), 30)}));

  // Only byte 0 changes, to 17, which sets the low nibble and fails the whole call.
  run.Put<uint8_t>(0, {17});
  r = Verify(nullptr, 0, nullptr);
  EXPECT_EQ(r.status, qxrtErrorInvalidOutputData);
  EXPECT_TRUE(LoggedError(
      r.err,
      "Invalid DetectionPostProcess output received with invalid data in first two bytes: 17\n"))
      << r.err;
  EXPECT_FALSE(r.handed_over);
}

TEST(OutputCrc, CoveredBytesOfRcnnFloatOutputs) {
  qb::Feature f = Out("f", QXRT_ELEMENT_FLOAT32, {1, 1, 32, 6}, 3);
  f.SetShifts({});
  Started run({f}, kId);
  std::vector<float> values(32 * 6);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k);
  struct Case {
    float first;
    int status;
    uint64_t n;
  };
  // 48 is whole and a multiple of 24, giving 48+24 = 72. 47.5 is fractional, 36 leaves 12 over,
  // and NaN is not whole. -24 clamps to 0 and gives 24, while 1e12 is above 2^32.
  const Case kCases[] = {
      {48.0f, qxrtSuccess, 72},
      {47.5f, qxrtErrorInvalidOutputData, 0},
      {36.0f, qxrtErrorInvalidOutputData, 0},
      {NAN, qxrtErrorInvalidOutputData, 0},
      {-24.0f, qxrtSuccess, 24},
      {1e12f, qxrtErrorInvalidOutputData, 0},
  };
  for (const Case& c : kCases) {
    values[0] = c.first;
    run.Put(0, values);
    const Result r = Verify(nullptr, 0, nullptr);
    EXPECT_EQ(r.status, c.status) << c.first;
    if (c.status == qxrtSuccess) {
      ASSERT_EQ(r.crcs.size(), 1u);
      EXPECT_EQ(r.crcs[0], Zlib(values.data(), c.n)) << c.first;
    }
  }
  values[0] = 47.5f;
  run.Put(0, values);
  // The rejected float is logged with %.4f, hence 47.5000.
  EXPECT_TRUE(LoggedError(Verify(nullptr, 0, nullptr).err,
                          "Invalid RcnnPostProcess output received with invalid data in first two "
                          "bytes: 47.5000\n"));
}

// The int16 output covers 2*1*2*3*2 = 24 bytes. The second output's batch is set to 0, so it
// covers 0 bytes and has CRC 0, yet an empty dump file is still written.
TEST(OutputCrc, CoveredBytesOfRows) {
  qb::Feature full = Out("full", QXRT_ELEMENT_INT16, {2, 1, 2, 3});
  qb::Feature zero = Out("zero", QXRT_ELEMENT_INT8, {2, 1, 1, 2});
  zero.dyn_n = 0;
  Started run({full, zero}, kId);
  std::vector<int16_t> values(12);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int16_t>(k * 1000 - 5000);
  run.Put(0, values);
  run.SetDynamicN(0, 0);
  const std::string dir = TempDir();
  const std::string prefix = dir + "/ref";
  Result r = Verify(nullptr, 0, prefix.c_str());
  ASSERT_EQ(r.status, qxrtSuccess) << r.err;
  EXPECT_EQ(r.crcs, (std::vector<uint32_t>{Zlib(values.data(), 24), 0}));
  EXPECT_EQ(Files(dir),
            (std::vector<std::string>{"ref_crcorigin_qxdk_output0_size24_feature_full.dat",
                                      "ref_crcorigin_qxdk_output1_size0_feature_zero.dat"}));
  EXPECT_EQ(Read(dir + "/ref_crcorigin_qxdk_output0_size24_feature_full.dat"),
            std::string(reinterpret_cast<const char*>(values.data()), 24));
  EXPECT_EQ(Read(dir + "/ref_crcorigin_qxdk_output1_size0_feature_zero.dat"), "");

  // A negative batch is rejected; a batch of 3 gives 3*1*1*2 = 6 bytes.
  run.SetDynamicN(0, -1);
  r = Verify(nullptr, 0, nullptr);
  EXPECT_EQ(r.status, qxrtErrorInvalidOutputData);
  run.SetDynamicN(0, 3);  // more batches than the copy holds
  EXPECT_EQ(Verify(nullptr, 0, nullptr).status, qxrtErrorInvalidOutputData);
}

// Sub-byte elements have no byte size: the read-back refuses them.
TEST(OutputCrc, SubByteOutputsCannotBeRead) {
  qb::Feature nibbles = Out("nib", QXRT_ELEMENT_INT4, {1, 1, 1, 2});
  nibbles.field80 = 16;  // an explicit byte size
  Started run({nibbles}, kId);
  // The read-back fails before any CRC, and its status is returned as is.
  EXPECT_EQ(Verify(nullptr, 0, nullptr).status, qxrtErrorIllegalElementType);
}

// Three four-byte int8 outputs hold {k,1,2,3}. The first is named "a/x", so its dump name shows
// the '/' replaced.
class OutputCrcMismatch : public ::testing::Test {
 protected:
  OutputCrcMismatch()
      : run_({Out("a/x", QXRT_ELEMENT_INT8, {1, 1, 1, 4}),
              Out("b", QXRT_ELEMENT_INT8, {1, 1, 1, 4}), Out("c", QXRT_ELEMENT_INT8, {1, 1, 1, 4})},
             kId) {
    for (uint32_t k = 0; k < 3; ++k) {
      values_[k] = {static_cast<int8_t>(k), 1, 2, 3};
      run_.Put(k, values_[k]);
      crcs_[k] = Zlib(values_[k].data(), 4);
    }
  }
  // Resets the log level that MatchesAreLoggedAtLevel2 raises.
  void TearDown() override { qxrt_log_level.store(0); }
  Started run_;
  std::vector<int8_t> values_[3];
  uint32_t crcs_[3];
};

TEST_F(OutputCrcMismatch, WithAPrefixDumpsEachMismatch) {
  const std::string dir = TempDir();
  const std::string prefix = dir + "/run";
  // Flipping the low bit makes outputs 0 and 2 mismatch, while output 1 matches.
  const uint32_t expected[3] = {crcs_[0] ^ 1, crcs_[1], crcs_[2] ^ 1};
  const Result r = Verify(expected, 3, prefix.c_str());
  EXPECT_EQ(r.status, qxrtErrorOutputCrc32VerifyFail);
  // A mismatch is returned but never reported; all three CRCs are still handed over.
  EXPECT_FALSE(Reported(r.err, "qxrtErrorOutputCrc32VerifyFail")) << r.err;
  EXPECT_EQ(r.crcs, (std::vector<uint32_t>{crcs_[0], crcs_[1], crcs_[2]}));
  const std::string first = prefix + "_crcfail_qxdk_output0_size4_feature_a_x.dat";
  const std::string third = prefix + "_crcfail_qxdk_output2_size4_feature_c.dat";
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"run_crcfail_qxdk_output0_size4_feature_a_x.dat",
                                                  "run_crcfail_qxdk_output2_size4_feature_c.dat"}));
  EXPECT_EQ(Read(first), std::string("\0\1\2\3", 4));
  char line[512];
  snprintf(line, sizeof line,
           "output 0 crc mismatch. Expect %x, Actual %x. raw_dump_filename: %s\n", crcs_[0] ^ 1,
           crcs_[0], first.c_str());
  EXPECT_TRUE(LoggedError(r.err, line)) << r.err;
  snprintf(line, sizeof line,
           "output 2 crc mismatch. Expect %x, Actual %x. raw_dump_filename: %s\n", crcs_[2] ^ 1,
           crcs_[2], third.c_str());
  EXPECT_TRUE(LoggedError(r.err, line)) << r.err;
}

// Without a prefix a mismatch only logs, with no file name in the line.
TEST_F(OutputCrcMismatch, WithoutAPrefixOnlyLogs) {
  const uint32_t expected[3] = {crcs_[0], crcs_[1] ^ 2, crcs_[2]};
  const Result r = Verify(expected, 3, nullptr);
  EXPECT_EQ(r.status, qxrtErrorOutputCrc32VerifyFail);
  char line[256];
  snprintf(line, sizeof line, "output 1 crc mismatch. Expect %x, Actual %x\n", crcs_[1] ^ 2,
           crcs_[1]);
  EXPECT_TRUE(LoggedError(r.err, line)) << r.err;
}

// The match line goes to stdout only at level 2 and never to the error text.
TEST_F(OutputCrcMismatch, MatchesAreLoggedAtLevel2) {
  for (int level : {1, 2}) {
    qxrt_log_level.store(level);
    Result r;
    const std::string out = vrt_testing::CaptureStdout([&] { r = Verify(crcs_, 3, nullptr); });
    EXPECT_EQ(r.status, qxrtSuccess);
    char line[64];
    snprintf(line, sizeof line, "output 1 crc: %x\n", crcs_[1]);
    EXPECT_EQ(out.find(line) != std::string::npos, level == 2) << out;
    EXPECT_EQ(r.err.find("crc:"), std::string::npos);
  }
}

// The prefix lies under a regular file, so fopen fails with "Not a directory". This is a hard
// error, so nothing is handed over.
TEST_F(OutputCrcMismatch, UnwritableReferenceFile) {
  const std::string dir = TempDir();
  const std::string file = dir + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string prefix = file + "/ref";
  const Result r = Verify(nullptr, 0, prefix.c_str());
  EXPECT_EQ(r.status, qxrtErrorCannotOpenFile);
  EXPECT_TRUE(LoggedError(r.err, "Fail to open " + prefix +
                                     "_crcorigin_qxdk_output0_size4_feature_a_x.dat for writing: "
                                     "Not a directory\n"))
      << r.err;
  EXPECT_FALSE(r.handed_over);
}

// No outputs means success with the sentinel untouched, and the dump function writes no files.
TEST(OutputCrc, ModelWithoutOutputsLeavesTheTargetAlone) {
  const ri_test::Loaded loaded = ri_test::LoadModel(output_test::ModelOf({}), "Q5A");
  ri_test::Claim(kId, loaded.model);
  uint32_t* crcs = reinterpret_cast<uint32_t*>(0x10);
  const uint32_t none[1] = {0};
  EXPECT_EQ(qxrtGetOutputCrcAndVerify(&crcs, kId, none, 0, nullptr), qxrtSuccess);
  EXPECT_EQ(crcs, reinterpret_cast<uint32_t*>(0x10));
  const std::string dir = TempDir();
  EXPECT_EQ(qxrtDumpModelOutputToFile(dir.c_str(), "p", kId), qxrtSuccess);
  EXPECT_TRUE(Files(dir).empty());
  ri_test::Release(kId);
}

}  // namespace
