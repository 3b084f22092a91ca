/*
 * Checks the model file writer by building files from defaults, writing them, and comparing bytes
 * at fixed header offsets with the positions reported in the returned layout. Write yields the
 * bytes together with a layout of model records, sections, features, segments and calls. The tests
 * cross-check that layout against the self-relative int32 offset fields in the records, read with
 * Peek. The helpers give a reference zlib CRC per section and resolve offset fields to absolute
 * positions. Each test varies one thing: march, model count, shared sections, flash alignment,
 * header length, extensions, version-dependent lengths, dynamic calls, or damaged bytes.
 */
#include "model_builder/qxm_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace qxm_builder {
namespace {

// Reference CRC: zlib crc32 seeded with 0 over the span. An empty span returns 0 directly.
uint32_t ZlibCrc(const Bytes& b, Span s) {
  return s.len == 0 ? 0
                    : static_cast<uint32_t>(crc32(0L, b.data() + s.pos, static_cast<uInt>(s.len)));
}

// Target of an int32 offset field at `field`, relative to `record`.
uint64_t Target(const Bytes& b, uint64_t record, uint32_t field) {
  // The field holds a signed displacement from the record start, sign-extended through int64 so
  // that negative values work. For example, record 200 with a stored -8 resolves to 192.
  return static_cast<uint64_t>(static_cast<int64_t>(record) + Peek<int32_t>(b, record + field));
}

void ExpectCrcsMatch(const Written& w) {
  // The order matches the section indices used in the layout: 0 instruction, 1 auxiliary, 2
  // parameter, 3 extra.
  const uint32_t crc_fields[4] = {mdl::kInstCrc, mdl::kAuxCrc, mdl::kParamCrc, mdl::kExtraCrc};
  for (const ModelLayout& ml : w.layout.models)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(Peek<uint32_t>(w.bytes, ml.record + crc_fields[k]),
                ZlibCrc(w.bytes, ml.sections[k]))
          << "section " << k;
}

TEST(QxmBuilderTest, DefaultFilePerMarch) {
  for (const char* march : {"Q5 ", "Q5A", "R31"}) {
    SCOPED_TRACE(march);
    const Written w = Write(DefaultFile(march));
    const Bytes& b = w.bytes;
    // One '#', the three-character march, "qxm" and nine '#' make exactly the 16 bytes compared.
    const std::string magic = std::string("#") + march + "qxm#########";
    EXPECT_EQ(std::memcmp(b.data(), magic.data(), 16), 0);
    // The header follows the 16-byte magic. This field equals the header length, because the model
    // table is expected right at 16 + 168.
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 88), 168u);
    // The size field counts the file without its 16-byte magic.
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 92), b.size() - 16);
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 96), 1u);
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 0), 3u);
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 4), 13u);
    EXPECT_EQ(Peek<uint32_t>(b, 16 + 8), 27u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 16 + 12), "3.13.27");
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 16 + 44), "3.27.4");

    const ModelLayout& ml = w.layout.models[0];
    EXPECT_EQ(w.layout.model_table, 16u + 168);
    // The model table takes 16 bytes per model, and the first record follows it directly.
    EXPECT_EQ(ml.record, 16u + 168 + 16 * 1);
    // Table entries are 64-bit offsets counted from the end of the magic, hence the subtraction of
    // 16.
    EXPECT_EQ(Peek<uint64_t>(b, 16 + 168), ml.record - 16);
    EXPECT_EQ(Peek<uint32_t>(b, ml.record + mdl::kLength), ml.length);
    EXPECT_EQ(ml.length % 8, 0u);
    EXPECT_EQ(Peek<uint32_t>(b, ml.record + mdl::kMarch), MarchTag(march));
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + Target(b, ml.record, mdl::kName)),
                 "model0");
    // In the default model, every one of the four sections is non-empty.
    for (const Span& s : ml.sections) EXPECT_GT(s.len, 0u);
    EXPECT_EQ(Target(b, ml.record, mdl::kInst), ml.sections[0].pos);
    EXPECT_EQ(Target(b, ml.record, mdl::kAux), ml.sections[1].pos);
    EXPECT_EQ(Target(b, ml.record, mdl::kParam), ml.sections[2].pos);
    EXPECT_EQ(Target(b, ml.record, mdl::kExtra), ml.sections[3].pos);
    // Of the section lengths, only the auxiliary one is checked here through a record field.
    EXPECT_EQ(Peek<uint32_t>(b, ml.record + mdl::kAuxLen), ml.sections[1].len);
    ExpectCrcsMatch(w);

    // Features: input with aligned C above valid C, handles as table runs.
    ASSERT_EQ(ml.features.size(), 2u);
    const uint64_t in = ml.features[0].record;
    EXPECT_EQ(Target(b, in, fea::kModel), ml.record);
    EXPECT_GT(Peek<uint32_t>(b, in + fea::kAligned + 12), Peek<uint32_t>(b, in + fea::kValid + 12));
    EXPECT_EQ(Target(b, ml.record, mdl::kInputs), ml.handle_table);
    EXPECT_EQ(Target(b, ml.record, mdl::kOutputs), ml.handle_table + 8);
    // The outputs run starts 8 bytes into the handle table, and its first handle is 1.
    EXPECT_EQ(Peek<int32_t>(b, ml.handle_table + 8), 1);

    // The call's instruction block lies in the instruction section.
    const SegmentLayout& sl = ml.segments[0];
    EXPECT_EQ(Target(b, sl.record, seg::kModel), ml.record);
    EXPECT_EQ(Target(b, sl.record, seg::kFunccalls), ml.funccall_table);
    const FunccallLayout& cl = sl.calls[0];
    EXPECT_EQ(Target(b, cl.record, fc::kInsts), cl.insts.pos);
    EXPECT_GE(cl.insts.pos, ml.sections[0].pos);
    EXPECT_LE(cl.insts.pos + cl.insts.len, ml.sections[0].pos + ml.sections[0].len);
    // The default call carries four instructions.
    EXPECT_EQ(Peek<uint32_t>(b, cl.record + fc::kInstCount), 4u);
    EXPECT_EQ(b[cl.insts.pos], 0x10);
  }
}

// A second model reuses the first model's parameter section. The writer must emit that section
// once: both records point to the same position and store the same CRC, while the instruction
// sections stay separate.
TEST(QxmBuilderTest, TwoModelsShareAParameterSection) {
  QxmFile f = DefaultFile("Q5A");
  f.models.push_back(DefaultModel("model1"));
  f.models[1].param = f.models[0].param;
  const Written w = Write(f);
  const Bytes& b = w.bytes;
  const ModelLayout& m0 = w.layout.models[0];
  const ModelLayout& m1 = w.layout.models[1];
  // With two models, the table grows to 32 bytes, so the first record starts 16 bytes later than
  // in the single-model file.
  EXPECT_EQ(m0.record, 16u + 168 + 16 * 2);
  EXPECT_EQ(m1.record, m0.record + m0.length);
  EXPECT_EQ(Target(b, m0.record, mdl::kParam), Target(b, m1.record, mdl::kParam));
  EXPECT_EQ(m0.sections[2].pos, m1.sections[2].pos);
  EXPECT_NE(m0.sections[0].pos, m1.sections[0].pos);
  EXPECT_EQ(Peek<uint32_t>(b, m0.record + mdl::kParamCrc),
            Peek<uint32_t>(b, m1.record + mdl::kParamCrc));
  // The second table slot, 8 bytes in, points at the second record.
  EXPECT_EQ(Peek<uint64_t>(b, w.layout.model_table + 8), m1.record - 16);
  ExpectCrcsMatch(w);
}

TEST(QxmBuilderTest, FlashLayoutWithTwoModels) {
  QxmFile f = DefaultFile("R31");
  f.flash = true;
  f.models.push_back(DefaultModel("model1"));
  const Written w = Write(f);
  const Bytes& b = w.bytes;
  const ModelLayout& m0 = w.layout.models[0];
  const ModelLayout& m1 = w.layout.models[1];
  // In flash layout the header length field reads 176. The first record then starts at 16 + 176 +
  // 32 = 224.
  EXPECT_EQ(Peek<uint32_t>(b, 16 + 88), 176u);
  EXPECT_EQ(m0.record, 224u);
  EXPECT_EQ(w.layout.first_record, 224u);
  EXPECT_EQ(m1.record, 224u + m0.length);
  // Rounds up to a multiple of m. For example, round(70000, 65536) gives 131072, and round(224,
  // 16) stays 224.
  auto round = [](uint64_t v, uint64_t m) { return (v + m - 1) / m * m; };
  // The instruction area starts at the first 64 KiB boundary after the records, each record padded
  // to 16 bytes. Small default records put it at 65536.
  const uint64_t inst_area = round(224 + round(m0.length, 16) + round(m1.length, 16), 65536);
  EXPECT_EQ(w.layout.inst_area, inst_area);
  EXPECT_EQ(inst_area, 65536u);
  EXPECT_EQ(m0.sections[0].pos, inst_area);
  // The instruction sections of the two models are laid out back to back.
  EXPECT_EQ(m1.sections[0].pos, inst_area + m0.sections[0].len);
  const uint64_t inst_sum =
      Peek<uint32_t>(b, m0.record + mdl::kInstLen) + Peek<uint32_t>(b, m1.record + mdl::kInstLen);
  // The parameter area starts at the next 64 KiB boundary after both instruction sections.
  EXPECT_EQ(w.layout.param_area, round(inst_area + inst_sum, 65536));
  EXPECT_EQ(m0.sections[2].pos, w.layout.param_area);
  EXPECT_EQ(Peek<uint32_t>(b, 16 + 92), b.size() - 16);
  ExpectCrcsMatch(w);
}

TEST(QxmBuilderTest, OddHeaderTagAndTableOrder) {
  QxmFile f = DefaultFile();
  // An odd header length of 107 still leaves room for the tag at 16 + 104, so the tag string "xy"
  // is read at byte 120.
  f.header_length = 107;
  f.tag = "xy";
  f.models.push_back(DefaultModel("model1"));
  f.table_order = std::vector<uint32_t>{1, 0};
  const Written w = Write(f);
  const Bytes& b = w.bytes;
  EXPECT_EQ(w.layout.tag, 16u + 104);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 120), "xy");
  // The records follow the 107-byte header and the 32-byte table. This puts the first record at
  // 155, an odd position, which the next line confirms.
  EXPECT_EQ(w.layout.models[0].record, 16u + 107 + 32);
  EXPECT_EQ(w.layout.models[0].record % 2, 1u);
  // The table lists the second record first.
  EXPECT_EQ(Peek<uint64_t>(b, 16 + 107), w.layout.models[1].record - 16);
  EXPECT_EQ(Peek<uint64_t>(b, 16 + 107 + 8), w.layout.models[0].record - 16);
  EXPECT_EQ(w.layout.models[1].table_entry, 16u + 107);

  // With a header length of exactly 104, there is no room for the tag, and its layout position
  // reads 0.
  f.header_length = 104;
  EXPECT_EQ(Write(f).layout.tag, 0u);
}

TEST(QxmBuilderTest, ExtensionBlockAndSegmentExtension) {
  QxmFile f = DefaultFile("R31");
  Model& m = f.models[0];
  m.extension = true;
  SegmentExt e;
  e.group = 4;
  // Two regions of four ints, 16 bytes per entry. Offsets 12 and 16 + 12 read each entry's last
  // int.
  e.rois.push_back({{0, 0, 0, 2}, {1, 10, 10, 3}});
  e.roi_handles_first = 0;
  e.call_exts = true;
  e.funccall_exts.resize(1);
  e.funccall_exts[0].time_bound = 900;
  m.segments[0].ext = e;
  const Written w = Write(f);
  const Bytes& b = w.bytes;
  const ModelLayout& ml = w.layout.models[0];
  // Enabling the extension puts these three fixed bytes at record offsets 357 to 359.
  EXPECT_EQ(b[ml.record + 357], 0x23);
  EXPECT_EQ(b[ml.record + 358], 0x53);
  EXPECT_EQ(b[ml.record + 359], 0x97);
  // The 1024-byte extension block holds a marker word at offset 0, its length at offset 4, and
  // another marker in its last word at offset 1020.
  EXPECT_EQ(Peek<uint32_t>(b, ml.extension), 0x27182818u);
  EXPECT_EQ(Peek<uint32_t>(b, ml.extension + 4), 1024u);
  EXPECT_EQ(Peek<uint32_t>(b, ml.extension + 1020), 0x31415926u);
  EXPECT_GE(ml.length, 1472u);
  EXPECT_EQ(Target(b, ml.extension, ext::kSegExtTable), ml.segment_ext_table);
  const SegmentLayout& sl = ml.segments[0];
  EXPECT_EQ(sl.ext, ml.segment_ext_table);
  EXPECT_EQ(Peek<uint32_t>(b, sl.ext + sext::kGroup), 4u);
  EXPECT_EQ(Target(b, sl.ext, sext::kRois), sl.rois);
  EXPECT_EQ(Peek<int32_t>(b, sl.rois + 12), 2);
  EXPECT_EQ(Peek<int32_t>(b, sl.rois + 16 + 12), 3);
  EXPECT_EQ(Target(b, sl.ext, sext::kRoiHandles), ml.handle_table);
  EXPECT_EQ(Target(b, sl.ext, sext::kCallExts), sl.call_exts);
  EXPECT_EQ(Peek<uint32_t>(b, sl.call_exts + fext::kTimeBound), 900u);
  // The 1024 bytes starting at the call extensions must lie inside the model record.
  EXPECT_LE(sl.call_exts + 1024, ml.record + ml.length);
}

// For the older version, a 37-byte auxiliary section is padded to 40, and hardware-perf reads 5.
// From 3.7.0 on, the section keeps its 37 bytes, kAuxLen states 37, and hardware-perf reads 0.
TEST(QxmBuilderTest, AuxiliaryLengthFollowsTheModelVersion) {
  QxmFile f = DefaultFile();
  f.models[0].version = Version::Preset("3.6.9");
  f.models[0].aux = MakeSection(Bytes(37, 1));
  Written w = Write(f);
  const ModelLayout& ml = w.layout.models[0];
  EXPECT_EQ(ml.sections[1].len, 40u);  // padded to 8-byte units
  EXPECT_EQ(Peek<uint32_t>(w.bytes, ml.record + mdl::kHwPerf), 5u);
  EXPECT_EQ(Peek<uint32_t>(w.bytes, ml.record + mdl::kVersion + 4), 6u);

  f.models[0].version = Version::Preset("3.7.0");
  w = Write(f);
  EXPECT_EQ(w.layout.models[0].sections[1].len, 37u);
  EXPECT_EQ(Peek<uint32_t>(w.bytes, w.layout.models[0].record + mdl::kHwPerf), 0u);
  EXPECT_EQ(Peek<uint32_t>(w.bytes, w.layout.models[0].record + mdl::kAuxLen), 37u);
}

TEST(QxmBuilderTest, DynamicCallsPlacePatchWordsAndExtraBlocks) {
  QxmFile f = DefaultFile();
  Model& m = f.models[0];
  m.extra_flag = 1;
  m.extra_block = Bytes(24, 0xEE);
  Funccall& c = m.segments[0].calls[0];
  c.dynamic = true;
  c.extra = Bytes(16, 0xAB);
  const Written w = Write(f);
  const Bytes& b = w.bytes;
  const ModelLayout& ml = w.layout.models[0];
  const FunccallLayout& cl = ml.segments[0].calls[0];
  EXPECT_EQ(b[cl.record + fc::kDynamic], 1);
  // A dynamic call gets four 8-byte patch words inside the auxiliary section.
  EXPECT_EQ(cl.patch.len, 4u * 8);
  EXPECT_EQ(Target(b, cl.record, fc::kPatch), cl.patch.pos);
  EXPECT_GE(cl.patch.pos, ml.sections[1].pos);
  EXPECT_LE(cl.patch.pos + cl.patch.len, ml.sections[1].pos + ml.sections[1].len);
  EXPECT_EQ(Target(b, cl.record, fc::kExtra), cl.extra.pos);
  EXPECT_EQ(b[cl.extra.pos], 0xAB);
  // The model's extra-block field is an offset from the start of the extra section. The block's
  // bytes follow a 4-byte word at that position and must fit within kExtraLen.
  const uint32_t at = Peek<uint32_t>(b, ml.record + mdl::kExtraBlock);
  EXPECT_EQ(ml.sections[3].pos + at, ml.extra_block_word);
  EXPECT_EQ(b[ml.extra_block_word + 4], 0xEE);
  EXPECT_LE(at + 4, Peek<uint32_t>(b, ml.record + mdl::kExtraLen));
  ExpectCrcsMatch(w);
}

TEST(QxmBuilderTest, DamageAndRepair) {
  Written w = Write(DefaultFile());
  const ModelLayout& ml = w.layout.models[0];
  // Flipping one bit of the parameter section makes its stored CRC stale until RefreshCrc
  // recomputes it for model 0.
  w.bytes[ml.sections[2].pos] ^= 1;
  EXPECT_NE(Peek<uint32_t>(w.bytes, ml.record + mdl::kParamCrc), ZlibCrc(w.bytes, ml.sections[2]));
  RefreshCrc(w.bytes, w.layout, 0, SectionKind::kParam);
  ExpectCrcsMatch(w);
  // Peek and Poke throw when the access would run past the end. Here a 4-byte write 3 bytes before
  // the end and an 8-byte read at the end both do.
  EXPECT_THROW(Poke<uint32_t>(w.bytes, w.bytes.size() - 3, 1), std::out_of_range);
  EXPECT_THROW(Peek<uint64_t>(w.bytes, w.bytes.size()), std::out_of_range);

  QxmFile f = DefaultFile();
  // Raw field overrides win over computed values: the record length stays 1000 and the size field
  // stays 5.
  f.models[0].raw.Set<uint32_t>(mdl::kLength, 1000);
  f.file_size_field = 5;
  const Written d = Write(f);
  EXPECT_EQ(Peek<uint32_t>(d.bytes, d.layout.models[0].record + mdl::kLength), 1000u);
  EXPECT_EQ(Peek<uint32_t>(d.bytes, 16 + 92), 5u);
}

}  // namespace
}  // namespace qxm_builder
