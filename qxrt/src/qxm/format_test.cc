/*
 * Tests for the QXM image accessors and the layout check. Each test builds an image with
 * qxm_builder, writes it to bytes along with a layout of where every record landed, and checks the
 * qxrtInternal functions against those positions and rules. RichFile builds an image that uses
 * most optional parts. FeatureRecord cuts out one feature record for the per-feature rules.
 * Corruptions lists single damages, each of which the layout check and the verifier must refuse.
 * Standard error is captured around calls so that the number and the prefix of the reports can be
 * asserted as well as the return codes.
 */
#include "qxm/format.h"

#include <gtest/gtest.h>

#include <functional>

#include "qxm/qxm_test_util.h"
#include "qxm/verify.h"
#include "support/capture.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// Two models; the first has an extension block, three segments (accelerator
// with a dynamic call and an extra block, host with parameters, accelerator),
// three features with descriptions, an extra-instruction block.
qb::QxmFile RichFile(const std::string& march = "R31") {
  // Starts from the builder's default file for the given march; everything below is layered onto
  // model 0.
  qb::QxmFile f = qb::DefaultFile(march);
  qb::Model& m = f.models[0];
  m.description = "the first model";
  m.extension = true;
  m.extra_flag = 1;
  m.extra_block = qb::Bytes(16, 0x5A);
  qb::Feature mid;
  mid.name = "middle";
  mid.region = 3;
  mid.aligned = {1, 2, 2, 16};
  mid.valid = {1, 2, 2, 16};
  // Bit 4 is the flag that QuantisationRules ties to scale quantisation, matching the sixteen
  // scales set next.
  mid.flags = 1u << 4;
  // After the push below this feature becomes features[2], the one the "scales counted as 4 bytes"
  // corruption relies on for its 16 float scales.
  mid.SetScales(std::vector<float>(16, 0.5f));
  mid.description = "intermediate";
  m.features.push_back(mid);
  // The aligned extents 1·2·2·16 multiply to 64.
  m.intermediate_size = 64;  // exactly the middle feature
  m.features[0].description = "the input";
  // The first call becomes dynamic with an 8-byte extra block and is then duplicated, so segment 0
  // holds two calls with the same settings.
  m.segments[0].calls[0].dynamic = true;
  m.segments[0].calls[0].extra = qb::Bytes(8, 0x77);
  m.segments[0].calls.push_back(m.segments[0].calls[0]);
  // Segment 0 gets an extension with one region of interest and per-call extension records, so
  // every ROI and per-call accessor has something to find.
  m.segments[0].ext = qb::SegmentExt{};
  m.segments[0].ext->rois.push_back({{0, 0, 0, 0}, {1, 4, 4, 3}});
  m.segments[0].ext->call_exts = true;
  m.segments[0].section_refs[0] = qb::SectionRef{qb::SectionKind::kParam, 16};
  // A type-1 segment with 40 bytes of parameters and no calls; its extension keeps the default
  // settings, so it has no per-call records.
  qb::Segment host;
  host.type = 1;
  host.inputs = {1, 1};
  host.outputs = {2, 1};
  host.params = qb::Bytes(40, 0x11);
  host.ext = qb::SegmentExt{};
  m.segments.push_back(host);
  // The third segment copies segment 0 but keeps one static call and drops the ROIs and per-call
  // records. This lets the tests tell a segment with those parts from one without them.
  qb::Segment acc = m.segments[0];
  acc.calls.resize(1);
  acc.calls[0].dynamic = false;
  acc.ext->rois.clear();
  acc.ext->call_exts = false;
  m.segments.push_back(acc);
  // Gives an 8-byte extra block to any call that still lacks one.
  for (auto& s : m.segments)
    for (auto& c : s.calls)
      if (c.extra.empty()) c.extra = qb::Bytes(8, 0x66);
  // The second model stays at the builder defaults: no extension block and no feature
  // descriptions.
  f.models.push_back(qb::DefaultModel("model1"));
  return f;
}

// Reads the NUL-terminated name at p; the image must hold the terminator.
std::string NameAt(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Each march string written into the magic must map to its tag. Damaging the magic must fail
// silently and leave the output untouched.
TEST(QxmFormatTest, MarchFromMagic) {
  const struct {
    const char* march;
    uint32_t tag;
  } cases[] = {{"Q5 ", QXRT_MARCH_Q5}, {"Q5A", QXRT_MARCH_Q5A}, {"R31", QXRT_MARCH_R31}};
  for (const auto& c : cases) {
    qb::Written w = qb::Write(qb::DefaultFile(c.march));
    uint32_t march = 0;
    EXPECT_EQ(qxrtInternalGetQxmMarch(&march, w.bytes.data()), qxrtSuccess);
    EXPECT_EQ(march, c.tag);
    // Byte 15 lies inside the 16-byte magic; overwriting it makes the magic unrecognised.
    w.bytes[15] = '!';
    // A sentinel value, so the test can see that a failed lookup does not write the output.
    march = 7;
    std::string err = CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalGetQxmMarch(&march, w.bytes.data()), qxrtErrorIllegalQXM); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(march, 7u);
  }
  // A Q6 magic is refused, although QXRT_MARCH_Q6 exists as a tag used in the executor table
  // below.
  const char q6[] = "#Q6 qxm#########";
  uint32_t march = 0;
  EXPECT_EQ(qxrtInternalGetQxmMarch(&march, q6), qxrtErrorIllegalQXM);
}

// Every accessor, given a record pointer, must return exactly the absolute position the writer
// noted in the layout.
TEST(QxmFormatTest, AccessorsGiveTheWrittenPositions) {
  const qb::Written w = qb::Write(RichFile());
  const uint8_t* b = w.bytes.data();
  const qb::ModelLayout& ml = w.layout.models[0];
  const uint8_t* m = b + ml.record;
  EXPECT_EQ(qxrtInternalGetModelInfoName(m), b + ml.name);
  EXPECT_EQ(qxrtInternalGetModelInstSection(m), b + ml.sections[0].pos);
  EXPECT_EQ(qxrtInternalGetModelAuxSection(m), b + ml.sections[1].pos);
  EXPECT_EQ(qxrtInternalGetModelDataBase(m), b + ml.sections[2].pos);
  EXPECT_EQ(qxrtInternalGetModelExtraInstSection(m), b + ml.sections[3].pos);
  // The layout notes the leading 32-bit word of the extra-instruction block; the block's data
  // starts 4 bytes after it.
  EXPECT_EQ(qxrtInternalGetModelExtraInstBlock(m), b + ml.extra_block_word + 4);
  EXPECT_EQ(qxrtInternalGetModelSegmentTable(m), b + ml.segment_table);
  EXPECT_EQ(qxrtInternalGetModelInfoExtend(m), b + ml.extension);
  EXPECT_EQ(qxrtInternalGetSegmentExtendInfoTable(m), b + ml.segment_ext_table);
  for (size_t s = 0; s < ml.segments.size(); ++s) {
    const qb::SegmentLayout& sl = ml.segments[s];
    const uint8_t* seg = b + sl.record;
    EXPECT_EQ(qxrtInternalGetSegmentInputFeatureHandles(seg), b + sl.inputs);
    EXPECT_EQ(qxrtInternalGetSegmentOutputFeatureHandles(seg), b + sl.outputs);
    // The type-1 segment has no calls, so its call table can't be compared; parameters are
    // compared only where the layout has a nonzero offset for them.
    if (!sl.calls.empty()) {
      EXPECT_EQ(qxrtInternalGetSegmentFunccalls(seg), b + sl.calls[0].record);
    }
    if (sl.params) {
      EXPECT_EQ(qxrtInternalGetSegmentOperatorParams(seg), b + sl.params);
    }
    EXPECT_EQ(qxrtInternalGetSegmentExtendInfo(seg), b + sl.ext);
    // A segment without per-call extension records must give a null pointer, not a position.
    EXPECT_EQ(qxrtInternalGetSegmentFunccallExtendInfos(seg),
              sl.call_exts ? b + sl.call_exts : nullptr);
    if (sl.rois) {
      // The ROI accessors take the segment's extension record, not the segment record itself.
      EXPECT_EQ(qxrtInternalGetSegmentRequiredInputRois(b + sl.ext), b + sl.rois);
      EXPECT_EQ(qxrtInternalGetSegmentRequiredInputHandles(b + sl.ext), b + sl.roi_handles);
    }
    for (const qb::FunccallLayout& cl : sl.calls) {
      EXPECT_EQ(qxrtInternalGetFunccallInsts(b + cl.record), b + cl.insts.pos);
      EXPECT_EQ(qxrtInternalGetFunccallExtraInsts(b + cl.record), b + cl.extra.pos);
    }
  }
  // A feature written without a description must yield null.
  for (const qb::FeatureLayout& fl : ml.features)
    EXPECT_EQ(qxrtInternalGetFeatureInfoDescription(b + fl.record),
              fl.description ? b + fl.description : nullptr);
  // The second model has no extension block and no feature descriptions.
  const uint8_t* m1 = b + w.layout.models[1].record;
  EXPECT_EQ(NameAt(qxrtInternalGetModelInfoName(m1)), "model1");
  EXPECT_EQ(qxrtInternalGetFeatureInfoDescription(b + w.layout.models[1].features[0].record),
            nullptr);
  EXPECT_EQ(qxrtInternalGetSegmentExtendInfo(b + w.layout.models[1].segments[0].record), nullptr);
}

// The extension lookup must return null when the block is absent or damaged. The absent case is
// silent, while damage logs one line per lookup.
TEST(QxmFormatTest, ExtensionBlockLookup) {
  qb::Written w = qb::Write(RichFile());
  const qb::ModelLayout& ml = w.layout.models[0];
  const uint8_t* m = w.bytes.data() + ml.record;
  // No mark: none, silently.
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetModelInfoExtend(w.bytes.data() + w.layout.models[1].record), nullptr);
  });
  EXPECT_EQ(err, "");
  // End marker wrong: one line per lookup.
  qb::Poke<uint32_t>(w.bytes, ml.extension + 1020, 0x31415927);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetModelInfoExtend(m), nullptr);
    // Two lookups must log two lines, so the failure is reported on every call and not just once.
    EXPECT_EQ(qxrtInternalGetModelInfoExtend(m), nullptr);
  });
  EXPECT_EQ(CountOccurrences(err, "Corrupted model info detected"), 2);
  EXPECT_EQ(CountOccurrences(err, "[QXRT ERROR]"), 2);
  // These error lines must not count as reports under CountReports.
  EXPECT_EQ(CountReports(err), 0);
  // Block size 1023.
  qb::Poke<uint32_t>(w.bytes, ml.extension + 1020, 0x31415926);
  qb::Poke<uint32_t>(w.bytes, ml.extension + 4, 1023);
  // The segment-extension table is looked up through the same block, so it must report the same
  // corruption.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtInternalGetSegmentExtendInfoTable(m), nullptr); });
  EXPECT_EQ(CountOccurrences(err, "Corrupted model info detected"), 1);
}

// The segment-extension lookup must refuse pointers that are not real segment records, even when
// the owner offset at +4 points back to the model.
TEST(QxmFormatTest, SegmentExtensionLookupRefusesStrayPointers) {
  const qb::Written w = qb::Write(RichFile());
  const uint8_t* b = w.bytes.data();
  const qb::ModelLayout& ml = w.layout.models[0];
  // 36 bytes into the table, with a +4 that leads back to the model.
  qb::Bytes copy = w.bytes;
  // Segment records are 72 bytes, so 36 bytes in falls in the middle of the first record.
  const uint64_t mid = ml.segment_table + 36;
  // Makes the owner offset at +4 lead back to the model record, so only the position check can
  // refuse this pointer.
  qb::Poke<int32_t>(copy, mid + 4, static_cast<int32_t>(ml.record - mid));
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalGetSegmentExtendInfo(copy.data() + mid), nullptr); });
  EXPECT_NE(err.find("Unaligned semgnet info access detected."), std::string::npos);
  // Index = count (3): the record after the table, whose +4 still leads to
  // the model. Copy the last segment one slot further in a scratch buffer.
  copy = w.bytes;
  // Slot 3 of a three-segment table is the first position past its end.
  const uint64_t past = ml.segment_table + 72 * 3;
  // The copied record is otherwise well formed, so only the index check can refuse it.
  std::memcpy(copy.data() + past, copy.data() + ml.segments[2].record, 72);
  qb::Poke<int32_t>(copy, past + 4, static_cast<int32_t>(ml.record - past));
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalGetSegmentExtendInfo(copy.data() + past), nullptr); });
  EXPECT_NE(err.find("Invalid segment number 3 dected"), std::string::npos);
  // Per-call records: none when +24 is 0.
  EXPECT_EQ(qxrtInternalGetSegmentFunccallExtendInfos(b + ml.segments[1].record), nullptr);
  EXPECT_NE(qxrtInternalGetSegmentFunccallExtendInfos(b + ml.segments[0].record), nullptr);
}

// Executor classes by segment type 0 to 16. Q5A shares the Q5 table, unknown and Q6 marches give 0
// for every type, and type 17, past the table, also gives 0.
TEST(QxmFormatTest, ExecutorClassTable) {
  const uint32_t q5[17] = {1, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0, 0};
  const uint32_t r31[17] = {1, 2, 2, 0, 3, 2, 2, 0, 2, 2, 2, 4, 0, 2, 3, 4, 2};
  for (uint32_t t = 0; t < 17; ++t) {
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(t, QXRT_MARCH_Q5), q5[t]) << t;
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(t, QXRT_MARCH_Q5A), q5[t]) << t;
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(t, QXRT_MARCH_R31), r31[t]) << t;
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(t, QXRT_MARCH_UNKNOWN), 0u) << t;
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(t, QXRT_MARCH_Q6), 0u) << t;
  }
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_R31})
    EXPECT_EQ(qxrtInternalGetSegmentExecutor(17, march), 0u);
}

// A feature record built by the writer, for the feature rules.
qb::Bytes FeatureRecord(const qb::Feature& feature) {
  // Writes a default file with feature 0 replaced and copies the first 100 bytes from that
  // feature's record. The written image must extend at least 100 bytes past the record.
  qb::QxmFile f = qb::DefaultFile();
  f.models[0].features[0] = feature;
  const qb::Written w = qb::Write(f);
  const uint64_t at = w.layout.models[0].features[0].record;
  return qb::Bytes(w.bytes.begin() + at, w.bytes.begin() + at + 100);
}

// Each case sets some feature fields, then checks the status, the size and the number of reports
// from the aligned-byte-size rule.
TEST(QxmFormatTest, FeatureAlignedByteSize) {
  struct Case {
    const char* what;
    std::function<void(qb::Feature&)> set;
    enumqxrtError status;
    uint32_t size;
    int reports;
  };
  const Case cases[] = {
      {"explicit 0xFFFFFFFF", [](qb::Feature& f) { f.field80 = 0xFFFFFFFF; }, qxrtSuccess, 0, 0},
      {"explicit 100", [](qb::Feature& f) { f.field80 = 100; }, qxrtSuccess, 112, 0},
      {"+80 = 0 falls back to +72", [](qb::Feature& f) { f.field72 = 200; }, qxrtSuccess, 208, 0},
      {"pyramid takes +72",
       [](qb::Feature& f) {
         // With source 2 the +72 value (64) is taken as it is, and the 999 at +80 is ignored.
         f.source = 2;
         f.field72 = 64;
         f.field80 = 999;
       },
       qxrtSuccess, 64, 0},
      {"resizer does not fall back",
       [](qb::Feature& f) {
         // With source 1 the 200 at +72 is not used, and the size comes from the extents instead.
         f.source = 1;
         f.field72 = 200;
         f.aligned = {1, 1, 1, 4};
       },
       qxrtSuccess, 16, 0},
      {"run-length doubles the elements",
       [](qb::Feature& f) {
         f.aligned = {1, 2, 3, 4};
         f.extra_per_batch = 8;
         f.flags = 1u << 5;
       },
       qxrtSuccess, 64, 0},
      {"sub-byte elements add 0",
       [](qb::Feature& f) {
         f.aligned = {2, 2, 3, 4};
         f.extra_per_batch = 8;
         f.elem_type = 13;
       },
       qxrtSuccess, 16, 0},
      {"element type 17", [](qb::Feature& f) { f.elem_type = 17; }, qxrtErrorIllegalElementType, 0,
       1},
      {"explicit 0xFFFFFFF8", [](qb::Feature& f) { f.field80 = 0xFFFFFFF8; },
       qxrtErrorNumericOverflow, 0, 1},
      {"explicit 0xFFFFFFF0", [](qb::Feature& f) { f.field80 = 0xFFFFFFF0; }, qxrtSuccess,
       0xFFFFFFF0, 0},
      {"extents above 2^32",
       [](qb::Feature& f) {
         // 65536·65536·2 = 2^33, which does not fit in 32 bits.
         f.aligned = {1, 65536, 65536, 2};
       },
       qxrtErrorNumericOverflow, 0, 1},
      {"batch pushes above 2^32",
       [](qb::Feature& f) {
         // The batch and height extents alone multiply to 2^32, one past the 32-bit range.
         f.aligned = {0x10000, 0x10000, 1, 1};
       },
       qxrtErrorNumericOverflow, 0, 1},
      {"largest extents",
       [](qb::Feature& f) {
         f.aligned = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
         f.elem_type = 4;
         f.flags = 1u << 6;
       },
       qxrtErrorNumericOverflow, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::Feature f;
    // Every case starts from 1×1×1×1 aligned extents before its own setter runs.
    f.aligned = {1, 1, 1, 1};
    c.set(f);
    const qb::Bytes rec = FeatureRecord(f);
    uint32_t size = 12345;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        CaptureStderr([&] { status = qxrtInternalGetFeatureAlignedByteSize(&size, rec.data()); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(size, c.status == qxrtSuccess ? c.size : 12345u);
    EXPECT_EQ(CountReports(err), c.reports);
  }
}

// Quantisation type and value counts come from the flag bits and the element type.
TEST(QxmFormatTest, QuantisationRules) {
  qb::Feature f;
  f.valid = {2, 3, 4, 5};
  f.elem_type = 5;
  f.flags = (1u << 3) | (1u << 4);
  qb::Bytes rec = FeatureRecord(f);
  // Both flag bits together with element type 5 give no quantisation and zero counts.
  EXPECT_EQ(qxrtInternalGetFeatureQuantiType(rec.data()), QXRT_QUANTI_NONE);
  EXPECT_EQ(qxrtInternalGetFeatureShiftValueCount(rec.data()), 0u);
  EXPECT_EQ(qxrtInternalGetFeatureScaleValueCount(rec.data()), 0u);
  f.elem_type = 1;
  f.flags = 1u << 4;
  rec = FeatureRecord(f);
  EXPECT_EQ(qxrtInternalGetFeatureQuantiType(rec.data()), QXRT_QUANTI_SCALE);
  // The scale count 5 matches the last valid extent of {2, 3, 4, 5}.
  EXPECT_EQ(qxrtInternalGetFeatureScaleValueCount(rec.data()), 5u);
  EXPECT_EQ(qxrtInternalGetFeatureShiftValueCount(rec.data()), 0u);
  f.flags = 1u << 3;
  rec = FeatureRecord(f);
  EXPECT_EQ(qxrtInternalGetFeatureQuantiType(rec.data()), QXRT_QUANTI_SHIFT);
  // The shift count 2 matches the first valid extent.
  EXPECT_EQ(qxrtInternalGetFeatureShiftValueCount(rec.data()), 2u);
  EXPECT_EQ(qxrtInternalGetFeatureScaleValueCount(rec.data()), 0u);
}

// The auxiliary-section length depends on the model version. Below 3.7.0 it comes from the
// hardware-perf word count, and from 3.7.0 it comes from the explicit length field.
TEST(QxmFormatTest, AuxiliaryLengthByModelVersion) {
  qb::QxmFile f = qb::DefaultFile();
  f.models[0].version = qb::Version::Preset("3.6.9");
  f.models[0].hw_perf_words = 5;
  f.models[0].aux_len_field = 77;
  qb::Written w = qb::Write(f);
  // Five words of 8 bytes give 40; the 77 is ignored below 3.7.0.
  EXPECT_EQ(qxrtInternalGetModelAuxSectionLength(w.bytes.data() + w.layout.models[0].record), 40u);
  f.models[0].version = qb::Version::Preset("3.7.0");
  w = qb::Write(f);
  EXPECT_EQ(qxrtInternalGetModelAuxSectionLength(w.bytes.data() + w.layout.models[0].record), 77u);
}

// The name lookups must succeed inside each table and refuse the first value past it without
// touching the output.
TEST(QxmFormatTest, NameTables) {
  const char* name = "untouched";
  // Region type 7 is inside the table, but its name is the empty string.
  EXPECT_EQ(qxrtInternalGetRegionTypeName(&name, 7), qxrtSuccess);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(qxrtInternalGetRegionTypeName(&name, 12), qxrtSuccess);
  EXPECT_STREQ(name, "inst_region");
  name = "untouched";
  EXPECT_EQ(qxrtInternalGetRegionTypeName(&name, 13), qxrtErrorIllegalRegionType);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(qxrtInternalGetRegisterTypeName(&name, 17), qxrtSuccess);
  EXPECT_STREQ(name, "HW_PERF_SIZE");
  name = "untouched";
  EXPECT_EQ(qxrtInternalGetRegisterTypeName(&name, 18), qxrtErrorIllegalRegisterType);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(qxrtGetInputSourceName(&name, QXRT_INPUT_SOURCE_PYRAMID), qxrtSuccess);
  EXPECT_STREQ(name, "pyramid");
  std::string err = CaptureStderr([&] {
    // An unknown input source is refused silently, and the previous name stays in place.
    EXPECT_EQ(qxrtGetInputSourceName(&name, static_cast<qxrt_input_source_t>(3)),
              qxrtErrorIllegalInputSourceType);
  });
  EXPECT_EQ(err, "");
  EXPECT_STREQ(name, "pyramid");
  err = CaptureStderr([&] {
    // A null output pointer is refused with exactly one report.
    EXPECT_EQ(qxrtGetInputSourceName(nullptr, QXRT_INPUT_SOURCE_DDR), qxrtErrorMemoryOverflow);
  });
  EXPECT_EQ(CountReports(err), 1);
  // rfind with position 0 tests that the captured output starts with the error name.
  EXPECT_EQ(err.rfind("qxrtErrorMemoryOverflow\n", 0), 0u);
}

// Flash images place the model records first and then the instruction and parameter areas. The
// accessors and qxrtInternalGetFlashLayout must agree on these offsets.
TEST(QxmFormatTest, FlashOffsets) {
  // Records of exactly 1000 and 1500 bytes (a description pads them).
  qb::QxmFile f = qb::DefaultFile("Q5 ");
  f.flash = true;
  f.models.clear();
  for (int i = 0; i < 2; ++i) {
    qb::Model m;
    m.name = i ? "m1" : "m0";
    m.description = std::string(i ? 1043 : 543, 'd');
    m.inst = qb::MakeSection(qb::Bytes(i ? 300 : 100, 1));
    if (i == 1) m.raw.Set<uint32_t>(qb::mdl::kLength, 1500);  // the last record: 1504 written
    f.models.push_back(m);
  }
  const qb::Written w = qb::Write(f);
  ASSERT_EQ(w.layout.models[0].length, 1000u);
  // +136 is the record's length field, and it must read back the forced 1500.
  ASSERT_EQ(qb::Peek<uint32_t>(w.bytes, w.layout.models[1].record + 136), 1500u);
  const uint8_t* image = w.bytes.data();
  EXPECT_EQ(qxrtInternalGetFirstModelInfoOffset(image), 224u);
  // The instruction area is expected at 65536 and the parameter area at 131072, both multiples of
  // 64 KiB, far past the 224 + 1000 + 1504 bytes of records.
  EXPECT_EQ(qxrtInternalGetFlashInstOffset(image), 65536u);
  EXPECT_EQ(qxrtInternalGetFlashParamOffset(image), 131072u);
  EXPECT_EQ(w.layout.inst_area, 65536u);
  EXPECT_EQ(w.layout.param_area, 131072u);
  uint64_t first = 0, inst = 0, param = 0;
  EXPECT_EQ(qxrtInternalGetFlashLayout(&first, &inst, &param, image, w.bytes.size()), qxrtSuccess);
  EXPECT_EQ(first, 224u);
  EXPECT_EQ(inst, 65536u);
  EXPECT_EQ(param, 131072u);
  // A walk that leaves the buffer is refused.
  qb::Bytes bad = w.bytes;
  // A huge length in the first record, at 224 + 136, makes the step to the next record leave the
  // buffer.
  qb::Poke<uint32_t>(bad, 224 + 136, 0x7FFFFFF0);
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetFlashLayout(&first, &inst, &param, bad.data(), bad.size()),
              qxrtErrorIllegalQXM);
  });
  EXPECT_EQ(CountReports(err), 1);
  // A 100-byte size is too small for the walk to succeed.
  EXPECT_EQ(qxrtInternalGetFlashLayout(&first, &inst, &param, image, 100), qxrtErrorIllegalQXM);
}

// ---- Layout check -----------------------------------------------------------

struct Corruption {
  const char* what;
  std::function<void(qb::Bytes&, const qb::Layout&)> apply;
};

// Record-relative position of an absolute one.
int32_t Rel(uint64_t abs, uint64_t record) { return static_cast<int32_t>(abs - record); }

// Each entry damages one field of the RichFile image. Header fields are addressed from byte 16,
// and the others are addressed from a record's start.
std::vector<Corruption> Corruptions() {
  using B = qb::Bytes;
  using L = qb::Layout;
  auto rec = [](const L& l) { return l.models[0].record; };
  auto len = [](const L& l) { return l.models[0].length; };
  return {
      {"header length 99", [](B& b, const L&) { qb::Poke<uint32_t>(b, 16 + 88, 99); }},
      {"header 100 with a huge count",
       [](B& b, const L&) {
         qb::Poke<uint32_t>(b, 16 + 88, 100);
         qb::Poke<uint32_t>(b, 16 + 96, 0xFFFFFFFF);
       }},
      {"model table past the end",
       [](B& b, const L&) {
         qb::Poke<uint32_t>(b, 16 + 96, static_cast<uint32_t>(b.size() / 16));
       }},
      {"table entry with upper bits",
       [](B& b, const L& l) { qb::Poke<uint32_t>(b, l.model_table + 4, 1); }},
      {"record past the end",
       [](B& b, const L& l) { qb::Poke<uint64_t>(b, l.model_table, b.size() - 16 - 447); }},
      {"record length below 448",
       [=](B& b, const L& l) { qb::Poke<uint32_t>(b, rec(l) + 136, 440); }},
      {"extension mark with a short record",
       [=](B& b, const L& l) { qb::Poke<uint32_t>(b, rec(l) + 136, 1464); }},
      {"record length past the end",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 136, static_cast<uint32_t>(b.size()));
       }},
      {"name outside",
       [=](B& b, const L& l) { qb::Poke<int32_t>(b, rec(l) + 128, static_cast<int32_t>(len(l))); }},
      {"name unterminated",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 128, static_cast<int32_t>(len(l)) - 1);
         b[rec(l) + len(l) - 1] = 'x';
       }},
      {"feature-handle table outside",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 216, static_cast<int32_t>(len(l)) - 16);
       }},
      {"feature table outside",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 224, static_cast<int32_t>(len(l)) - 100);
       }},
      {"segment table outside",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 232, static_cast<int32_t>(len(l)) - 72);
       }},
      {"funccall table outside",
       [=](B& b, const L& l) { qb::Poke<int32_t>(b, rec(l) + 240, -1208); }},
      {"input list too long",
       [=](B& b, const L& l) { qb::Poke<uint32_t>(b, rec(l) + 276, 100000); }},
      {"output list before the record",
       [=](B& b, const L& l) { qb::Poke<int32_t>(b, rec(l) + 280, -8); }},
      {"description outside",
       [=](B& b, const L& l) { qb::Poke<int32_t>(b, rec(l) + 344, static_cast<int32_t>(len(l))); }},
      {"feature name outside",
       [](B& b, const L& l) { qb::Poke<int32_t>(b, l.models[0].features[0].record, 1 << 30); }},
      {"quantisation values outside",
       [=](B& b, const L& l) {
         const uint64_t f = l.models[0].features[0].record;
         qb::Poke<int32_t>(b, f + 12, Rel(rec(l) + len(l) - 2, f));
       }},
      {"scales counted as 4 bytes",
       [=](B& b, const L& l) {
         const uint64_t f = l.models[0].features[2].record;  // 16 float scales
         qb::Poke<int32_t>(b, f + 12, Rel(rec(l) + len(l) - 60, f));
       }},
      {"feature description outside",
       [](B& b, const L& l) {
         qb::Poke<int32_t>(b, l.models[0].features[0].record + 96, -(1 << 30));
       }},
      {"segment input list too long",
       [](B& b, const L& l) {
         qb::Poke<uint32_t>(b, l.models[0].segments[0].record + 48, 100000);
       }},
      {"segment parameters outside",
       [](B& b, const L& l) {
         qb::Poke<uint32_t>(b, l.models[0].segments[1].record + 68, 100000);
       }},
      {"segment-extension table outside",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, l.models[0].extension + 8,
                           Rel(rec(l) + len(l) - 100, l.models[0].extension));
       }},
      {"regions of interest outside",
       [](B& b, const L& l) { qb::Poke<uint32_t>(b, l.models[0].segments[0].ext + 20, 100000); }},
      {"per-call extensions outside",
       [=](B& b, const L& l) {
         const uint64_t e = l.models[0].segments[0].ext;
         qb::Poke<int32_t>(b, e + 24, Rel(rec(l) + len(l) - 1024, e));
       }},
      {"call run off the 1208 grid",
       [](B& b, const L& l) {
         const uint64_t s = l.models[0].segments[0].record;
         qb::Poke<int32_t>(b, s + 56, qb::Peek<int32_t>(b, s + 56) + 8);
       }},
      {"call reached twice",
       [](B& b, const L& l) {
         const uint64_t s = l.models[0].segments[2].record;
         qb::Poke<int32_t>(b, s + 56, Rel(l.models[0].funccall_table, s));
       }},
      {"call not reached",
       [](B& b, const L& l) { qb::Poke<uint32_t>(b, l.models[0].segments[2].record + 60, 0); }},
      {"segment owner off",
       [](B& b, const L& l) {
         const uint64_t s = l.models[0].segments[1].record;
         qb::Poke<int32_t>(b, s + 4, qb::Peek<int32_t>(b, s + 4) + 8);
       }},
      {"feature owner off",
       [](B& b, const L& l) {
         const uint64_t f = l.models[0].features[1].record;
         qb::Poke<int32_t>(b, f + 8, qb::Peek<int32_t>(b, f + 8) - 4);
       }},
      {"feature-handle table over the segment table (valid entries)",
       [=](B& b, const L& l) {
         const uint64_t segments = l.models[0].segment_table;
         qb::Poke<int32_t>(b, rec(l) + 216, Rel(segments, rec(l)));
         for (uint64_t e = 0; e < l.models[0].features.size(); ++e)
           qb::Poke<int32_t>(b, segments + 8 * e, 0);
       }},
      {"feature-handle table over the fixed part",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 216, 8);
         for (uint64_t e = 0; e < l.models[0].features.size(); ++e)
           qb::Poke<int32_t>(b, rec(l) + 8 + 8 * e, 0);
       }},
      {"handle entry = feature count",
       [](B& b, const L& l) { qb::Poke<int32_t>(b, l.models[0].handle_table + 8, 3); }},
      {"negative handle entry",
       [](B& b, const L& l) { qb::Poke<int32_t>(b, l.models[0].handle_table, -1); }},
      {"instruction section past the end",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 172, static_cast<uint32_t>(b.size()));
       }},
      {"parameter section before the file",
       [=](B& b, const L& l) {
         qb::Poke<int32_t>(b, rec(l) + 188, -static_cast<int32_t>(rec(l)) - 1);
       }},
      {"auxiliary length past the end",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 324, static_cast<uint32_t>(b.size()));
       }},
      {"auxiliary length in 8-byte units below 3.7.0",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 360 + 4, 6);
         qb::Poke<uint32_t>(b, rec(l) + 168, static_cast<uint32_t>(b.size() / 8));
       }},
      {"extra section past the end",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 204, static_cast<uint32_t>(b.size()));
       }},
      {"call instructions past the end",
       [](B& b, const L& l) {
         qb::Poke<uint32_t>(b, l.models[0].segments[0].calls[0].record + 8, 1u << 30);
       }},
      {"dynamic call patch words past the end",
       [](B& b, const L& l) {
         qb::Poke<uint32_t>(b, l.models[0].segments[0].calls[0].record + 4, 1u << 28);
       }},
      {"patch words past the end of a call whose dynamic byte is 2",
       [](B& b, const L& l) {
         const uint64_t c = l.models[0].segments[0].calls[0].record;
         qb::Poke<uint8_t>(b, c + 1204, 2);
         qb::Poke<uint32_t>(b, c + 4, 1u << 28);
       }},
      {"call extra block outside",
       [](B& b, const L& l) {
         const uint64_t c = l.models[0].segments[2].calls[0].record;
         qb::Poke<int32_t>(b, c + 16, Rel(b.size(), c));
       }},
      {"segment section offset outside",
       [](B& b, const L& l) {
         qb::Poke<int32_t>(b, l.models[0].segments[0].record + 28, -(1 << 30));
       }},
      {"extra block position at the section end",
       [=](B& b, const L& l) {
         qb::Poke<uint32_t>(b, rec(l) + 212, qb::Peek<uint32_t>(b, rec(l) + 204) - 3);
       }},
      {"second model damaged",
       [](B& b, const L& l) { qb::Poke<int32_t>(b, l.models[1].record + 128, -1); }},
  };
}

// Images from the builder must pass the check for each march and for RichFile. With an odd header
// length every record lands at an odd position, and the image must still pass, so the check
// requires no record alignment.
TEST(QxmFormatTest, LayoutCheckAcceptsBuilderFiles) {
  for (const char* march : {"Q5 ", "Q5A", "R31"}) {
    const qb::Written w = qb::Write(qb::DefaultFile(march));
    EXPECT_EQ(qxrtInternalCheckQxmLayout(w.bytes.data(), w.bytes.size()), qxrtSuccess) << march;
  }
  qb::QxmFile f = RichFile();
  EXPECT_EQ(qxrtInternalCheckQxmLayout(qb::Write(f).bytes.data(), qb::Write(f).bytes.size()),
            qxrtSuccess);
  // Odd header length: every record at an odd position.
  f.header_length = 107;
  f.tag = "xy";
  const qb::Written odd = qb::Write(f);
  ASSERT_EQ(odd.layout.models[0].record % 2, 1u);
  EXPECT_EQ(qxrtInternalCheckQxmLayout(odd.bytes.data(), odd.bytes.size()), qxrtSuccess);
  EXPECT_EQ(qxrtVerifyQXM(odd.bytes.data()), qxrtSuccess);
  // One byte short.
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalCheckQxmLayout(odd.bytes.data(), odd.bytes.size() - 1),
              qxrtErrorIllegalQXM);
  });
  EXPECT_GE(CountReports(err), 1);
}

// Every corruption must make the layout check fail with IllegalQXM, and its output must start with
// that error name.
TEST(QxmFormatTest, LayoutCheckRefusesEachCorruption) {
  const qb::Written good = qb::Write(RichFile());
  ASSERT_EQ(qxrtInternalCheckQxmLayout(good.bytes.data(), good.bytes.size()), qxrtSuccess);
  for (const Corruption& c : Corruptions()) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each corruption, so damage never piles up across cases.
    qb::Bytes b = good.bytes;
    c.apply(b, good.layout);
    std::string err = CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalCheckQxmLayout(b.data(), b.size()), qxrtErrorIllegalQXM); });
    EXPECT_GE(CountReports(err), 1);
    EXPECT_EQ(err.rfind("qxrtErrorIllegalQXM\n", 0), 0u);
    // The verifier runs the same check first: 12, not 6, although a section
    // byte is damaged too.
    b[good.layout.models[0].sections[2].pos] ^= 0xFF;
    err = CaptureStderr([&] { EXPECT_EQ(qxrtVerifyQXM(b.data()), qxrtErrorIllegalQXM); });
    EXPECT_GE(CountReports(err), 1);
    // The CRC failure must not be reported at all, because the layout error stops the verifier
    // first.
    EXPECT_EQ(err.find("qxrtErrorQXMCRC32VerifyFail"), std::string::npos);
  }
}

// Images far too small for a header must each be refused with exactly one report, with no read
// past the given size.
TEST(QxmFormatTest, LayoutCheckOnTinyImages) {
  const qb::Written w = qb::Write(qb::DefaultFile());
  for (uint64_t size : {0ull, 16ull, 100ull, 119ull}) {
    std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalCheckQxmLayout(w.bytes.data(), size), qxrtErrorIllegalQXM) << size;
    });
    EXPECT_EQ(CountReports(err), 1);
  }
}

}  // namespace
