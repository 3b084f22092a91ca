/*
 * Checks the version queries against fixed expectations: the runtime and linked compiler values,
 * the compatibility and ordering rules, and the operator version table. It also decodes both parts
 * of a raw version record at an odd address and runs the tag and version queries on a file loaded
 * through HandLoaded. Output structs are often pre-filled with 0xAB, so a field that should be
 * zeroed or overwritten shows up as a failure. Stderr is captured around calls to assert how many
 * reports, if any, each path makes.
 */
#include "qxm/version.h"

#include <gtest/gtest.h>

#include "qxm/format.h"
#include "qxm/qxm_test_util.h"
#include "support/capture.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountReports;
using qxm_test::HandLoaded;
using vrt_testing::CaptureStderr;

// Builds a value with only the triple and kind set. The text fields stay empty, and the
// compatibility and compare functions never read them.
qxrt_version_t Value(uint32_t major, uint32_t minor, uint32_t patch, uint32_t kind) {
  qxrt_version_t v = {};
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  v.kind = kind;
  return v;
}

TEST(QxmVersionTest, ThisRuntime) {
  qxrt_version_t v;
  // The 0xAB fill lets the zero checks on the compiler fields prove that qxrtGetVersion clears
  // them.
  memset(&v, 0xAB, sizeof v);
  ASSERT_EQ(qxrtGetVersion(&v), qxrtSuccess);
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 13u);
  EXPECT_EQ(v.patch, 27u);
  EXPECT_STREQ(v.version, "3.13.27");
  EXPECT_EQ(v.kind, 0u);
  EXPECT_EQ(v.compiler_minor, 0u);
  EXPECT_EQ(v.compiler_patch, 0u);
  for (char c : v.compiler_version) EXPECT_EQ(c, 0);
  EXPECT_STREQ(qxrt_version, "3.13.27");
  EXPECT_STREQ(qxdk_compiler_version, "3.27.4");
  ASSERT_EQ(qxrtInternalGetLinkedCompilerVersion(&v), qxrtSuccess);
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 27u);
  EXPECT_EQ(v.patch, 4u);
  EXPECT_STREQ(v.version, "3.27.4");
  EXPECT_EQ(v.kind, 1u);
  const std::string err =
      CaptureStderr([] { EXPECT_EQ(qxrtGetVersion(nullptr), qxrtErrorMemoryOverflow); });
  EXPECT_EQ(CountReports(err), 1);
}

TEST(QxmVersionTest, Compatibility) {
  qxrt_version_t runtime;
  ASSERT_EQ(qxrtGetVersion(&runtime), qxrtSuccess);
  // Traced cases: 3.3 against the runtime's 3.13 fails because a minor up to 3 must match exactly.
  // Kind-2 values 1.4 and 1.5 pass because operator kinds compare majors only. 3.4 against 3.3
  // fails because b.minor is not above 3. 4.0 against 4.9.9 passes because majors from 4 need only
  // equal majors and kinds.
  const struct {
    qxrt_version_t a, b;
    enumqxrtError expected;
  } cases[] = {
      {Value(3, 13, 1, 0), runtime, qxrtSuccess},
      {Value(3, 5, 0, 0), runtime, qxrtSuccess},
      {Value(3, 3, 0, 0), runtime, qxrtErrorIncompatibleVersion},
      {Value(2, 13, 0, 0), runtime, qxrtErrorIncompatibleVersion},
      {Value(1, 4, 0, 0), Value(1, 5, 0, 0), qxrtErrorIncompatibleVersion},
      {Value(1, 4, 0, 2), Value(1, 5, 0, 2), qxrtSuccess},
      {Value(1, 4, 0, 0), Value(1, 4, 0, 1), qxrtErrorIncompatibleVersion},
      {Value(1, 4, 0, 0), Value(1, 4, 9, 0), qxrtSuccess},
      {Value(3, 3, 0, 0), Value(3, 3, 5, 0), qxrtSuccess},
      {Value(3, 4, 0, 0), Value(3, 3, 0, 0), qxrtErrorIncompatibleVersion},
      {Value(4, 0, 0, 0), Value(4, 9, 9, 0), qxrtSuccess},
      {Value(2, 0, 0, 2), Value(1, 0, 0, 2), qxrtErrorIncompatibleVersion},
  };
  for (const auto& c : cases) {
    const std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtIsCompatibleVersion(c.a, c.b), c.expected) << c.a.major << "." << c.a.minor;
    });
    // Compatibility answers are plain return codes, so nothing may reach stderr.
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(qxrtInternalCompareVersion(Value(3, 7, 0, 0), Value(3, 6, 99, 0)), 1);
  EXPECT_EQ(qxrtInternalCompareVersion(Value(3, 7, 0, 0), Value(3, 7, 0, 1)), 0);
  EXPECT_EQ(qxrtInternalCompareVersion(Value(3, 6, 99, 0), Value(3, 7, 0, 0)), -1);
}

TEST(QxmVersionTest, OperatorVersions) {
  const struct {
    uint32_t type;
    uint32_t major, minor, patch;
  } table[] = {{1, 1, 2, 0}, {12, 1, 2, 0}, {7, 1, 1, 0},  {16, 3, 0, 0}, {2, 1, 0, 0},
               {6, 1, 0, 0}, {8, 1, 0, 0},  {11, 1, 0, 0}, {13, 1, 0, 0}, {15, 1, 0, 0}};
  for (const auto& row : table) {
    qxrt_version_t v;
    ASSERT_EQ(qxrtInternalGetCpuOperatorRequiredVersion(&v, row.type), qxrtSuccess) << row.type;
    EXPECT_EQ(v.major, row.major);
    EXPECT_EQ(v.minor, row.minor);
    EXPECT_EQ(v.patch, row.patch);
    EXPECT_EQ(v.kind, 2u);
  }
  for (uint32_t bad : {0u, 17u, 0xFFFFFFFFu}) {
    qxrt_version_t v;
    // Pre-filling with 0xAB lets the memcmp below confirm that the whole struct was zeroed on
    // rejection.
    memset(&v, 0xAB, sizeof v);
    EXPECT_EQ(qxrtInternalGetCpuOperatorRequiredVersion(&v, bad), qxrtErrorIllegalCPUOperator);
    const qxrt_version_t zero = {};
    EXPECT_EQ(memcmp(&v, &zero, sizeof v), 0);
  }
  // A segment compiled with operator bytes 0, 7, 7 reads as 1.7.7.
  qb::QxmFile f = qb::DefaultFile();
  f.models[0].segments[0].type = 1;
  f.models[0].segments[0].op_major = 0;
  f.models[0].segments[0].op_minor = 7;
  f.models[0].segments[0].op_patch = 7;
  const qb::Written w = qb::Write(f);
  const qxrt_version_t seg =
      qxrtInternalGetSegmentOperatorVersion(w.bytes.data() + w.layout.models[0].segments[0].record);
  EXPECT_EQ(seg.major, 1u);
  EXPECT_EQ(seg.minor, 7u);
  EXPECT_EQ(seg.patch, 7u);
  EXPECT_STREQ(seg.version, "1.7.7");
  EXPECT_EQ(seg.kind, 2u);
  // Types 1 and 2 provide 1.2.0 and 1.0.0. Both pass against the segment's 1.7.7 because, for kind
  // 2, only the majors are compared, and both are 1.
  for (uint32_t type : {1u, 2u}) {
    qxrt_version_t provided;
    ASSERT_EQ(qxrtInternalGetCpuOperatorRequiredVersion(&provided, type), qxrtSuccess);
    EXPECT_EQ(qxrtIsCompatibleVersion(provided, seg), qxrtSuccess) << type;
  }
}

TEST(QxmVersionTest, PartsOfAFullRecord) {
  // The extra leading byte puts the record at an odd address, which exercises unaligned reads.
  uint8_t record[1 + 88] = {};  // odd position
  uint8_t* r = record + 1;
  // Offsets used below: 0, 4 and 8 hold the runtime triple and 12 its 32-byte text. 44 holds the
  // compiler text, and 76, 80 and 84 the compiler major, minor and patch.
  qxrt::Store<uint32_t>(r, 0, 3);
  qxrt::Store<uint32_t>(r, 4, 6);
  qxrt::Store<uint32_t>(r, 8, 9);
  memset(r + 12, 'v', 32);  // no NUL inside the field
  memcpy(r + 44, "3.27.4", 6);
  qxrt_version_t v;
  qxrtInternalGetRuntimeVersionOf(&v, r);
  EXPECT_EQ(v.minor, 6u);
  EXPECT_EQ(std::string(v.version), std::string(31, 'v'));
  EXPECT_EQ(v.kind, 0u);
  qxrtInternalGetCompilerVersionOf(&v, r);  // compiler major 0: the runtime part
  EXPECT_EQ(v.kind, 0u);
  EXPECT_EQ(v.patch, 9u);
  // A nonzero compiler major at offset 76 switches the decoder to the compiler part.
  qxrt::Store<uint32_t>(r, 76, 3);
  qxrt::Store<uint32_t>(r, 80, 27);
  qxrt::Store<uint32_t>(r, 84, 4);
  qxrtInternalGetCompilerVersionOf(&v, r);
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 27u);
  EXPECT_EQ(v.patch, 4u);
  EXPECT_STREQ(v.version, "3.27.4");
  EXPECT_EQ(v.kind, 1u);
}

TEST(QxmVersionTest, FileVersionsAndTag) {
  struct Case {
    uint32_t header;
    std::string tag;
    bool terminated;
    enumqxrtError status;
  };
  // A header of 104 fails and 105 passes, so the tag starts at byte 104 and one byte suffices for
  // an empty tag. The last case fills its 8 tag bytes without a NUL and so counts as no tag.
  const Case cases[] = {
      {104, "", true, qxrtErrorIncompatibleVersion},
      {105, "", true, qxrtSuccess},  // one tag byte: the empty text
      {107, "xy", true, qxrtSuccess},
      {176, "abc", true, qxrtSuccess},
      {112, "12345678", false, qxrtErrorIncompatibleVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    qb::QxmFile f = qb::DefaultFile();
    f.header_length = c.header;
    f.tag = c.tag;
    f.tag_terminated = c.terminated;
    f.models[0].version = qb::Version::Preset("3.7.0");
    const qb::Written w = qb::Write(f);
    HandLoaded file(w.bytes);
    // The sentinel shows that the tag pointer is left untouched on every failure.
    const char* tag = "unchanged";
    const std::string err =
        CaptureStderr([&] { EXPECT_EQ(qxrtGetQxmTag(&tag, file.qxm()), c.status); });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(tag, c.status == qxrtSuccess ? c.tag.c_str() : "unchanged");

    qxrt_version_t v = {};
    EXPECT_EQ(qxrtGetQxmQxrtVersion(&v, file.qxm()), qxrtSuccess);
    EXPECT_STREQ(v.version, "3.13.27");
    EXPECT_EQ(v.kind, 0u);
    EXPECT_EQ(qxrtInternalGetQxmCompilerVersion(&v, file.qxm()), qxrtSuccess);
    EXPECT_STREQ(v.version, "3.27.4");
    EXPECT_EQ(v.kind, 1u);
    EXPECT_EQ(qxrtGetModelQxrtVersion(&v, file.model(0)), qxrtSuccess);
    EXPECT_STREQ(v.version, "3.7.0");
    EXPECT_EQ(v.minor, 7u);
    // The file-level queries read only the slot bits.
    EXPECT_EQ(qxrtGetQxmQxrtVersion(&v, file.qxm() & ~(1ull << 63)), qxrtSuccess);
  }
  qxrt_version_t v = {};
  const char* tag = nullptr;
  std::string err = CaptureStderr([&] {
    // The lookup rejects these handles, and both queries return its error without any report.
    EXPECT_EQ(qxrtGetQxmQxrtVersion(&v, qxrtInternalMakeQxmHandle(0x7fff)),
              qxrtErrorIllegalQXMHandle);
    EXPECT_EQ(qxrtGetQxmTag(&tag, qxrtInternalMakeQxmHandle(0x7fff)), qxrtErrorIllegalQXMHandle);
    EXPECT_EQ(qxrtGetQxmQxrtVersion(&v, qxrtInternalMakeQxmHandle(12)), qxrtErrorIllegalQXMHandle);
  });
  EXPECT_EQ(err, "");
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtGetQxmTag(nullptr, 0), qxrtErrorMemoryOverflow);
    EXPECT_EQ(qxrtGetModelQxrtVersion(&v, 0), qxrtErrorInvalidModelHandle);
  });
  EXPECT_EQ(CountReports(err), 3);  // null tag; resolver and the query
}

}  // namespace
