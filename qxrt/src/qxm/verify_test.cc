/*
 * Exercises CRC verification of whole model-file images written by the qxm_builder helpers, and
 * the once-per-section helper on a bare dynamic array. Most cases write a file, may flip one byte
 * inside a section span taken from the writer's layout, then run qxrtVerifyQXM with stderr
 * captured. They check both the returned code and how many reports were printed. The cases cover
 * valid files of three march strings, null input and unknown magic, zero-length sections, a
 * parameter section shared by two models, single damaged sections and the version-dependent
 * auxiliary length.
 */
#include "qxm/verify.h"

#include <gtest/gtest.h>

#include "core/dyn_array.h"
#include "qxm/qxm_test_util.h"
#include "support/capture.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// Runs the public entry point with stderr captured into `err`, so callers can count the reports a
// failure produces.
enumqxrtError Verify(const qb::Bytes& bytes, std::string* err) {
  enumqxrtError status = qxrtSuccess;
  *err = CaptureStderr([&] { status = qxrtVerifyQXM(bytes.data()); });
  return status;
}

qb::QxmFile TwoModelsSharingParams() {
  qb::QxmFile f = qb::DefaultFile("Q5A");
  f.models.push_back(qb::DefaultModel("model1"));
  // Both models refer to the same parameter section, giving one (address, length) pair that the
  // verifier meets twice.
  f.models[1].param = f.models[0].param;
  return f;
}

TEST(QxmVerifyTest, ValidFiles) {
  for (const char* march : {"Q5 ", "Q5A", "R31"}) {
    const qb::Written w = qb::Write(qb::DefaultFile(march));
    EXPECT_EQ(qxrtVerifyQXM(w.bytes.data()), qxrtSuccess) << march;
    EXPECT_EQ(qxrtInternalVerifyQXMWithSize(w.bytes.data(), w.bytes.size()), qxrtSuccess);
  }
  qb::QxmFile flash = TwoModelsSharingParams();
  flash.flash = true;
  EXPECT_EQ(qxrtVerifyQXM(qb::Write(flash).bytes.data()), qxrtSuccess);
}

TEST(QxmVerifyTest, RefusesNullAndUnknownMagic) {
  std::string err =
      CaptureStderr([] { EXPECT_EQ(qxrtVerifyQXM(nullptr), qxrtErrorMemoryOverflow); });
  EXPECT_EQ(CountReports(err), 1);
  qb::QxmFile f = qb::DefaultFile();
  f.SetMarch("Q6 ");
  EXPECT_EQ(Verify(qb::Write(f).bytes, &err), qxrtErrorIllegalQXM);
  EXPECT_EQ(CountReports(err), 1);
}

TEST(QxmVerifyTest, EmptySectionsAreNotChecksummed) {
  qb::QxmFile f = qb::DefaultFile();
  qb::Model& m = f.models[0];
  m.segments[0].calls.clear();
  m.inst = m.aux = m.param = m.extra = nullptr;
  // The stored CRCs are arbitrary: with every length 0, none of them is ever compared.
  m.crc = {0xDEAD, 0xBEEF, 0x1234, 0x5678};
  const qb::Written w = qb::Write(f);
  for (const qb::Span& s : w.layout.models[0].sections) ASSERT_EQ(s.len, 0u);
  std::string err;
  EXPECT_EQ(Verify(w.bytes, &err), qxrtSuccess);
}

TEST(QxmVerifyTest, SharedSectionIsCheckedOnceWithTheFirstCrc) {
  qb::QxmFile f = TwoModelsSharingParams();
  f.models[1].crc[static_cast<int>(qb::SectionKind::kParam)] = 0x12345678;
  std::string err;
  // Model 0's parameter CRC is correct and is recorded first, so model 1's wrong CRC for the same
  // pair is never looked at.
  EXPECT_EQ(Verify(qb::Write(f).bytes, &err), qxrtSuccess);
  // The other way round the first model's CRC is the wrong one.
  f.models[1].crc[static_cast<int>(qb::SectionKind::kParam)].reset();
  f.models[0].crc[static_cast<int>(qb::SectionKind::kParam)] = 0x12345678;
  EXPECT_EQ(Verify(qb::Write(f).bytes, &err), qxrtErrorQXMCRC32VerifyFail);
}

TEST(QxmVerifyTest, DamagedSectionsFailWithOneReport) {
  const qb::Written w = qb::Write(TwoModelsSharingParams());
  struct {
    size_t model;
    qb::SectionKind kind;
  } const damage[] = {{1, qb::SectionKind::kExtra},
                      {0, qb::SectionKind::kInst},
                      {1, qb::SectionKind::kAux},
                      {0, qb::SectionKind::kParam}};
  for (const auto& d : damage) {
    qb::Bytes b = w.bytes;
    const qb::Span s = w.layout.models[d.model].sections[static_cast<int>(d.kind)];
    // Flipping the last byte of the span changes that section's CRC. Whichever section is hit,
    // verification stops there and reports exactly once.
    b[s.pos + s.len - 1] ^= 0x01;
    std::string err;
    EXPECT_EQ(Verify(b, &err), qxrtErrorQXMCRC32VerifyFail);
    EXPECT_EQ(CountReports(err), 1);
    EXPECT_EQ(CountOccurrences(err, "qxrtErrorQXMCRC32VerifyFail\n"), 1);
  }
}

TEST(QxmVerifyTest, AuxiliaryLengthFollowsTheModelVersion) {
  qb::QxmFile f = qb::DefaultFile();
  f.models[0].version = qb::Version::Preset("3.6.9");
  f.models[0].aux = qb::MakeSection(qb::Bytes(40, 3));  // +168 = 5
  f.models[0].aux_len_field = 8;                        // not read below 3.7.0
  const qb::Written w = qb::Write(f);
  qb::Bytes b = w.bytes;
  // Byte 39 lies past the 8 bytes the length field states. The expected mismatch therefore shows
  // that, for a 3.6.9 model, the checked length does not come from that field.
  b[w.layout.models[0].sections[1].pos + 39] ^= 1;
  std::string err;
  EXPECT_EQ(Verify(b, &err), qxrtErrorQXMCRC32VerifyFail);
}

TEST(QxmVerifyTest, SectionOnceSkipsKnownPairs) {
  qxrt_dyn_array_t verified = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&verified, sizeof(qxrt_verified_section_t), 0), qxrtSuccess);
  const uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint32_t crc = 0xCBF43926;  // CRC-32 of "123456789"
  EXPECT_EQ(qxrtInternalVerifySectionCrc32Once(data, 9, crc, &verified), qxrtSuccess);
  EXPECT_EQ(verified.count, 1u);
  // The stored CRC of 0 is never compared, because the pair (data, 9) was recorded by the previous
  // call.
  EXPECT_EQ(qxrtInternalVerifySectionCrc32Once(data, 9, 0, &verified), qxrtSuccess);  // seen
  // Length 8 forms a new pair, so its CRC is computed and cannot match 0. The failed pair is not
  // added, which is why the count below stays 1.
  EXPECT_EQ(qxrtInternalVerifySectionCrc32Once(data, 8, 0, &verified), qxrtErrorQXMCRC32VerifyFail);
  EXPECT_EQ(qxrtInternalVerifySectionCrc32Once(data, 0, 1, &verified), qxrtSuccess);
  EXPECT_EQ(verified.count, 1u);
  qxrtInternalDynArrayDestroy(&verified);
}

}  // namespace
