/*
 * Turns a QxmFile spec tree into a file image plus a Layout that records where every record,
 * table, section and block landed. Write first merges the models' sections by pointer identity,
 * copies them, and appends each call's instruction, patch and extra blocks to those copies. It
 * then plans each model record with PlanModel and Packer and assigns file positions: records
 * follow the header and model table, and sections come after them, either 64-byte aligned or in 64
 * KiB flash areas. Finally it fills a zero buffer with the header, table, sections and every
 * record field. Pointers inside records are stored as signed 32-bit distances (Rel), each model's
 * CRCs are taken once the sections are in the buffer, and raw pokes run last on each record so
 * they override the typed fields.
 */
#include "model_builder/qxm_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>

namespace qxm_builder {
namespace {

// Rounds v up to the next multiple of m, which must be nonzero; for example RoundUp(13, 8) is 16
// and RoundUp(16, 8) stays 16.
uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Compares major first and then minor, ignoring patch, so 3.6.9 and 2.13.0 count as below while
// 3.7.0 and 3.13.27 do not.
bool Below370(const Version& v) {
  if (v.major != 3) return v.major < 3;
  if (v.minor != 7) return v.minor < 7;
  return false;  // 3.7.x, patch >= 0
}

// Places pieces one after another inside a record, each on an 8-byte boundary
// relative to the record start.
class Packer {
 public:
  // start is the size of the record's fixed part, so the first piece lands right after it.
  explicit Packer(uint64_t start) : end_(start) {}
  // Aligns only the start of each piece; its length is not padded until the next Take or End.
  // Example: end_ 448, Take(6) returns 448 and leaves end_ at 454, and the next Take(16) returns
  // 456.
  uint64_t Take(uint64_t len) {
    uint64_t at = RoundUp(end_, 8);
    end_ = at + len;
    return at;
  }
  // Record lengths therefore always come out as multiples of 8.
  uint64_t End() const { return RoundUp(end_, 8); }

 private:
  uint64_t end_;
};

// Where a model's pieces lie, relative to its record start.
struct FeaturePlan {
  // Offsets are relative to the record start; 0 means the piece is absent, which is unambiguous
  // because the packer never starts below 448.
  uint64_t name = 0, quant = 0, description = 0;
};
struct SegmentPlan {
  uint64_t params = 0, ext = 0, rois = 0, call_exts = 0;
  uint64_t first_call = 0;  // index into the model's call table
};
struct ModelPlan {
  uint64_t name = 0, description = 0, handle_table = 0, feature_table = 0;
  uint64_t segment_table = 0, funccall_table = 0, segment_ext_table = 0;
  uint32_t call_count = 0;
  std::vector<FeaturePlan> features;
  std::vector<SegmentPlan> segments;
  // Packer::End(), a multiple of 8, which Write also uses to place the next record.
  uint64_t length = 0;
};

// Adds one byte for the NUL that PutText writes.
uint64_t TextSize(const std::string& s) { return s.size() + 1; }

// Fixes the order of the variable pieces: name, description, handle table (8 bytes per feature),
// feature table, each feature's name/quant/description, segment table, one shared funccall table,
// segment extension table, then each segment's params, ROIs and call extensions. Write fills
// exactly these offsets, so the two must change together.
ModelPlan PlanModel(const Model& m) {
  ModelPlan p;
  // The fixed part is 448 bytes, or 1472 when the 1024-byte extension block follows it.
  Packer pk(m.extension ? mdl::kExtSize : mdl::kBaseSize);
  p.name = pk.Take(TextSize(m.name));
  if (m.description) p.description = pk.Take(TextSize(*m.description));
  p.handle_table = pk.Take(8ull * m.features.size());
  p.feature_table = pk.Take(uint64_t{fea::kSize} * m.features.size());
  for (const Feature& f : m.features) {
    FeaturePlan fp;
    fp.name = pk.Take(TextSize(f.name));
    // An empty quant reserves nothing and leaves the offset 0, and Write then leaves the record's
    // quant field 0.
    if (!f.quant.empty()) fp.quant = pk.Take(f.quant.size());
    if (f.description) fp.description = pk.Take(TextSize(*f.description));
    p.features.push_back(fp);
  }
  p.segment_table = pk.Take(uint64_t{seg::kSize} * m.segments.size());
  // One call table holds the calls of all segments back to back.
  for (const Segment& s : m.segments) p.call_count += static_cast<uint32_t>(s.calls.size());
  p.funccall_table = pk.Take(uint64_t{fc::kSize} * p.call_count);
  if (m.extension) p.segment_ext_table = pk.Take(uint64_t{sext::kSize} * m.segments.size());
  uint32_t call = 0;
  for (const Segment& s : m.segments) {
    SegmentPlan sp;
    // Running count of earlier segments' calls; with segments of 2 and 3 calls, the second segment
    // starts at entry 2.
    sp.first_call = call;
    call += static_cast<uint32_t>(s.calls.size());
    if (!s.params.empty()) sp.params = pk.Take(s.params.size());
    if (m.extension && s.ext) {
      // 32 bytes per Roi: four int32 starts followed by four int32 sizes.
      if (!s.ext->rois.empty()) sp.rois = pk.Take(32ull * s.ext->rois.size());
      // Reserves one extension record per call, whatever the length of funccall_exts, and nothing
      // when the segment has no calls.
      if (s.ext->call_exts && !s.calls.empty())
        sp.call_exts = pk.Take(uint64_t{fext::kSize} * s.calls.size());
    }
    p.segments.push_back(sp);
  }
  p.length = pk.End();
  return p;
}

// Writes the bytes and a trailing NUL at pos with no bounds check, relying on the room TextSize
// reserved in the plan.
void PutText(Bytes& b, uint64_t pos, const std::string& s) {
  std::memcpy(b.data() + pos, s.data(), s.size());
  b[pos + s.size()] = 0;
}

// Text shorter than 32 bytes gets its termination from the zero-filled buffer, since only the text
// bytes are copied.
void PutVersion(Bytes& b, uint64_t pos, const Version& v) {
  Poke<uint32_t>(b, pos + ver::kMajor, v.major);
  Poke<uint32_t>(b, pos + ver::kMinor, v.minor);
  Poke<uint32_t>(b, pos + ver::kPatch, v.patch);
  std::memcpy(b.data() + pos + ver::kText, v.text.data(), std::min<size_t>(v.text.size(), 32));
  std::memcpy(b.data() + pos + ver::kCompilerText, v.compiler_text.data(),
              std::min<size_t>(v.compiler_text.size(), 32));
  Poke<uint32_t>(b, pos + ver::kCompilerMajor, v.compiler_major);
  Poke<uint32_t>(b, pos + ver::kCompilerMinor, v.compiler_minor);
  Poke<uint32_t>(b, pos + ver::kCompilerPatch, v.compiler_patch);
}

// Applies pokes in list order, so a later poke wins over an earlier one at the same bytes. The
// bound checked is the whole buffer, not the record, so a poke may reach past its record; anything
// beyond the buffer throws out_of_range.
void Apply(Bytes& b, uint64_t base, const RawPokes& raw) {
  for (const RawPoke& p : raw.pokes) {
    if (base + p.offset + p.bytes.size() > b.size()) throw std::out_of_range("raw poke");
    std::memcpy(b.data() + base + p.offset, p.bytes.data(), p.bytes.size());
  }
}

// Signed distance from from to target, e.g. target 600 from record 448 gives 152; a target before
// from gives a negative value. Distances outside int32 throw length_error.
int32_t Rel(uint64_t target, uint64_t from) {
  int64_t d = static_cast<int64_t>(target) - static_cast<int64_t>(from);
  if (d < INT32_MIN || d > INT32_MAX) throw std::length_error("offset does not fit int32");
  return static_cast<int32_t>(d);
}

// The final bytes of every distinct section, with the blocks the models'
// calls append to them.
struct SectionBuild {
  // A copy of the section's bytes plus appended blocks; pos is its file position, set during
  // placement.
  Bytes bytes;
  uint64_t pos = 0;
};
struct CallBlocks {
  std::array<int64_t, 3> at{-1, -1, -1};  // insts, patch, extra: offset inside the section
  std::array<uint64_t, 3> len{};
};

}  // namespace

// Leaves the compiler fields empty and zero; the text is the three numbers joined by dots.
Version Version::Of(uint32_t major, uint32_t minor, uint32_t patch) {
  Version v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
  v.text = text;
  return v;
}

// Only "3.13.27" carries compiler fields; the other presets come from Of, and any other name
// throws invalid_argument.
Version Version::Preset(const std::string& name) {
  if (name == "3.13.27") {
    Version v = Of(3, 13, 27);
    v.compiler_text = "3.27.4";
    v.compiler_major = 3;
    v.compiler_minor = 27;
    v.compiler_patch = 4;
    return v;
  }
  static const struct {
    const char* name;
    uint32_t a, b, c;
  } kPresets[] = {{"3.7.0", 3, 7, 0},
                  {"3.6.9", 3, 6, 9},
                  {"3.5.0", 3, 5, 0},
                  {"3.3.0", 3, 3, 0},
                  {"2.13.0", 2, 13, 0}};
  for (const auto& p : kPresets)
    if (name == p.name) return Of(p.a, p.b, p.c);
  throw std::invalid_argument("unknown version preset " + name);
}

// Models holding this same pointer end up sharing one section in the file.
SectionPtr MakeSection(Bytes bytes) {
  auto s = std::make_shared<Section>();
  s->bytes = std::move(bytes);
  return s;
}

// One byte per shift, replacing any earlier quant bytes.
void Feature::SetShifts(const std::vector<uint8_t>& shifts) { quant = shifts; }
// Four bytes per float in host byte order, so 3 scales give 12 bytes. An empty list leaves quant
// empty, and the guard skips memcpy on empty data.
void Feature::SetScales(const std::vector<float>& scales) {
  quant.resize(scales.size() * 4);
  if (!scales.empty()) std::memcpy(quant.data(), scales.data(), quant.size());
}

// 1 + 3 + 3 + 9 characters make exactly the 16 magic bytes. Any march not exactly three characters
// long throws.
std::array<uint8_t, 16> MagicFor(const std::string& march) {
  if (march.size() != 3) throw std::invalid_argument("march must have three letters");
  std::string text = "#" + march + "qxm#########";
  std::array<uint8_t, 16> m{};
  std::memcpy(m.data(), text.data(), 16);
  return m;
}

// Packs the three letters into the low 24 bits, first letter lowest, with the top byte 0; "Q5 "
// gives 0x51 | 0x35 << 8 | 0x20 << 16 = 0x203551.
uint32_t MarchTag(const std::string& march) {
  if (march.size() != 3) throw std::invalid_argument("march must have three letters");
  return uint32_t{uint8_t(march[0])} | uint32_t{uint8_t(march[1])} << 8 |
         uint32_t{uint8_t(march[2])} << 16;
}

void QxmFile::SetMarch(const std::string& march) { magic = MagicFor(march); }

std::string QxmFile::March() const {
  for (const char* m : {"Q5 ", "Q5A", "R31", "Q6 "})
    if (magic == MagicFor(m)) return m;
  return "???";
}

// An empty range returns 0 without calling zlib; otherwise zlib crc32 seeded with 0, with the
// length narrowed to uInt.
uint32_t Crc32(const uint8_t* data, size_t len) {
  if (len == 0) return 0;
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(len)));
}

Written Write(const QxmFile& file) {
  const size_t n = file.models.size();
  // The header starts at file offset 16, right after the magic; an explicit header_length
  // overrides the 176/168 default, and anything below 100 is rejected.
  const uint32_t h = file.header_length.value_or(file.flash ? 176u : 168u);
  if (h < 100) throw std::invalid_argument("header length below 100");

  // Record order = spec order; table order may permute it.
  std::vector<uint32_t> table_order(n);
  std::iota(table_order.begin(), table_order.end(), 0);
  if (file.table_order) {
    // Only the size of the override is checked against the model count.
    table_order = *file.table_order;
    if (table_order.size() != n) throw std::invalid_argument("table_order size");
  }

  // Sections: collect distinct sections in first-use order, then append call
  // blocks and extra blocks.
  std::map<const Section*, size_t> section_index;
  std::vector<SectionBuild> sections;
  // Per model, the index into sections for inst, aux, param and extra, in SectionKind order.
  std::vector<std::array<size_t, 4>> model_sections(n);
  // Keeps the per-model empty sections alive for the whole call, so their addresses stay valid and
  // distinct as map keys.
  std::vector<std::vector<std::shared_ptr<Section>>> owned(n);
  for (size_t i = 0; i < n; ++i) {
    const Model& m = file.models[i];
    const SectionPtr refs[4] = {m.inst, m.aux, m.param, m.extra};
    for (int k = 0; k < 4; ++k) {
      const Section* s = refs[k].get();
      // A null pointer gets a fresh section, so two models with null pointers never share one.
      if (s == nullptr) {  // the model's own empty section
        owned[i].push_back(std::make_shared<Section>());
        s = owned[i].back().get();
      }
      auto it = section_index.find(s);
      if (it == section_index.end()) {
        it = section_index.emplace(s, sections.size()).first;
        // Copies the spec's bytes, so appending blocks never changes the caller's sections.
        sections.push_back({s->bytes, 0});
      }
      model_sections[i][k] = it->second;
    }
  }
  // Indexed [model][segment][call], in the same order the record loop walks later.
  std::vector<std::vector<std::vector<CallBlocks>>> blocks(n);
  std::vector<int64_t> extra_block_at(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const Model& m = file.models[i];
    // References stay valid because sections no longer grows; a shared section collects blocks
    // from several models in model order.
    Bytes& inst = sections[model_sections[i][0]].bytes;
    Bytes& aux = sections[model_sections[i][1]].bytes;
    Bytes& extra = sections[model_sections[i][3]].bytes;
    // Pads the section to 8 before the data and returns where the data starts; the data itself is
    // not padded. For a 64-byte section and 32 instruction bytes it returns 64 and leaves the size
    // at 96.
    auto append = [](Bytes& sec, const Bytes& data) {
      sec.resize(RoundUp(sec.size(), 8));
      int64_t at = static_cast<int64_t>(sec.size());
      sec.insert(sec.end(), data.begin(), data.end());
      return at;
    };
    // Writes a 4-byte length word at an aligned offset with the block right after it;
    // extra_block_at records the word's offset, not the block's.
    if (!m.extra_block.empty()) {
      Bytes word(4);
      const uint32_t len = static_cast<uint32_t>(m.extra_block.size());
      std::memcpy(word.data(), &len, 4);
      extra_block_at[i] = append(extra, word);
      extra.insert(extra.end(), m.extra_block.begin(), m.extra_block.end());
    }
    blocks[i].resize(m.segments.size());
    for (size_t s = 0; s < m.segments.size(); ++s) {
      for (const Funccall& c : m.segments[s].calls) {
        CallBlocks cb;
        if (!c.insts.empty()) cb.at[0] = append(inst, c.insts), cb.len[0] = c.insts.size();
        Bytes patch = c.patch_words;
        // A dynamic call with no patch words gets inst_count * 8 zero bytes; with 32 instruction
        // bytes and no inst_count that is 4 * 8 = 32 bytes.
        if (c.dynamic && patch.empty())
          patch.assign(uint64_t{c.inst_count.value_or(uint32_t(c.insts.size() / 8))} * 8, 0);
        if (!patch.empty()) cb.at[1] = append(aux, patch), cb.len[1] = patch.size();
        if (!c.extra.empty()) cb.at[2] = append(extra, c.extra), cb.len[2] = c.extra.size();
        blocks[i][s].push_back(cb);
      }
    }
  }
  // Below 3.7.0 the auxiliary length is counted in 8-byte units.
  for (size_t i = 0; i < n; ++i) {
    // Uses the model's own version when set, which can differ from the file's.
    const Version& v = file.models[i].version.value_or(file.version);
    if (Below370(v)) {
      Bytes& aux = sections[model_sections[i][1]].bytes;
      // Padding the aux section to 8 bytes makes the aux length / 8 default written at +168 exact.
      aux.resize(RoundUp(aux.size(), 8));
    }
  }

  std::vector<ModelPlan> plans;
  for (const Model& m : file.models) plans.push_back(PlanModel(m));

  // Positions.
  Written out;
  Layout& L = out.layout;
  L.header_length = h;
  L.model_table = 16ull + h;
  // The tag starts at header +104, so a header of at least 105 bytes leaves room for one tag byte.
  if (h >= 105) L.tag = 16 + hdr::kTag;
  // Records start after 16 bytes reserved per model following the model table.
  uint64_t pos = 16ull + h + 16ull * n;
  L.first_record = pos;
  L.models.resize(n);
  // Records lie back to back in spec order, not in table order.
  for (size_t i = 0; i < n; ++i) {
    L.models[i].record = pos;
    L.models[i].length = static_cast<uint32_t>(plans[i].length);
    pos += plans[i].length;
  }
  std::vector<bool> placed(sections.size(), false);
  // A shared section is placed at its first use only; later models reuse that position.
  auto place_once = [&](size_t idx, uint64_t align) {
    if (placed[idx]) return;
    pos = RoundUp(pos, align);
    sections[idx].pos = pos;
    pos += sections[idx].bytes.size();
    placed[idx] = true;
  };
  // Flash layout example: one model with a 176-byte header and a 1000-byte record puts the record
  // at 208; 208 + RoundUp(1000, 16) = 1216 rounds up to inst_area 65536. The instruction sections
  // are packed there, and parameters start at the next 64 KiB boundary, followed by aux and extra
  // at 8-byte alignment.
  if (file.flash) {
    uint64_t records = 0;
    for (const ModelPlan& p : plans) records += RoundUp(p.length, 16);
    L.inst_area = RoundUp(L.first_record + records, 65536);
    pos = L.inst_area;
    uint64_t inst_sum = 0;
    for (size_t i = 0; i < n; ++i) {
      place_once(model_sections[i][0], 1);
      inst_sum += sections[model_sections[i][0]].bytes.size();
    }
    L.param_area = RoundUp(L.inst_area + inst_sum, 65536);
    pos = L.param_area;
    for (size_t i = 0; i < n; ++i) place_once(model_sections[i][2], 1);
    for (size_t i = 0; i < n; ++i) place_once(model_sections[i][1], 8);
    for (size_t i = 0; i < n; ++i) place_once(model_sections[i][3], 8);
  } else {
    // Per model the order is inst, param, aux, extra, each at a 64-byte boundary.
    for (size_t i = 0; i < n; ++i)
      for (int k : {0, 2, 1, 3}) place_once(model_sections[i][k], 64);
  }
  // The file ends at the last section's last byte, with no trailing padding.
  L.file_size = pos;

  Bytes& b = out.bytes;
  // Zero-filling means unwritten fields, padding and absent pieces all read as 0.
  b.assign(pos, 0);
  std::memcpy(b.data(), file.magic.data(), 16);
  PutVersion(b, 16 + hdr::kVersion, file.version);
  Poke<uint32_t>(b, 16 + hdr::kModelTable, h);
  // The default counts every byte after the 16-byte magic.
  Poke<uint32_t>(b, 16 + hdr::kFileSize,
                 file.file_size_field.value_or(static_cast<uint32_t>(pos - 16)));
  Poke<uint32_t>(b, 16 + hdr::kModelCount, static_cast<uint32_t>(n));
  if (L.tag) {
    // Room runs from the tag to the end of the header (64 bytes with the default 168-byte header),
    // so a longer tag is cut. The NUL is written only if it fits.
    const uint64_t room = 16ull + h - L.tag;
    const size_t len = std::min<uint64_t>(file.tag.size(), room);
    std::memcpy(b.data() + L.tag, file.tag.data(), len);
    if (file.tag_terminated && len < room) b[L.tag + len] = 0;
  }
  for (size_t t = 0; t < n; ++t) {
    // Slot t of the table holds model table_order[t]; the stored value is the record position
    // minus 16, so it counts from the header start.
    const uint32_t i = table_order[t];
    L.models[i].table_entry = L.model_table + 8 * t;
    Poke<uint64_t>(b, L.models[i].table_entry, L.models[i].record - 16);
  }
  // Copies sections before the records are filled, so the CRCs below cover the appended blocks.
  for (const SectionBuild& s : sections)
    if (!s.bytes.empty()) std::memcpy(b.data() + s.pos, s.bytes.data(), s.bytes.size());

  for (size_t i = 0; i < n; ++i) {
    const Model& m = file.models[i];
    const ModelPlan& p = plans[i];
    ModelLayout& ml = L.models[i];
    const uint64_t r = ml.record;
    const Version& v = m.version.value_or(file.version);
    for (int k = 0; k < 4; ++k) {
      const SectionBuild& s = sections[model_sections[i][k]];
      // Models sharing a section get identical spans here, including blocks appended by other
      // models.
      ml.sections[k] = {s.pos, s.bytes.size()};
    }
    auto sec = [&](SectionKind k) { return ml.sections[static_cast<int>(k)]; };

    ml.name = r + p.name;
    PutText(b, ml.name, m.name);
    Poke<int32_t>(b, r + mdl::kName, Rel(ml.name, r));
    Poke<uint32_t>(b, r + mdl::kMarch,
                   MarchTag(m.march.value_or(file.March() == "???" ? "Q5 " : file.March())));
    Poke<uint32_t>(b, r + mdl::kLength, static_cast<uint32_t>(p.length));
    const uint32_t aux_len = static_cast<uint32_t>(sec(SectionKind::kAux).len);
    Poke<int32_t>(b, r + mdl::kInst, Rel(sec(SectionKind::kInst).pos, r));
    Poke<uint32_t>(b, r + mdl::kHwPerf, m.hw_perf_words.value_or(Below370(v) ? aux_len / 8 : 0));
    Poke<uint32_t>(b, r + mdl::kInstLen, static_cast<uint32_t>(sec(SectionKind::kInst).len));
    Poke<int32_t>(b, r + mdl::kAux, Rel(sec(SectionKind::kAux).pos, r));
    Poke<int32_t>(b, r + mdl::kParam, Rel(sec(SectionKind::kParam).pos, r));
    Poke<uint32_t>(b, r + mdl::kParamLen, static_cast<uint32_t>(sec(SectionKind::kParam).len));
    Poke<int32_t>(b, r + mdl::kExtra, Rel(sec(SectionKind::kExtra).pos, r));
    Poke<uint32_t>(b, r + mdl::kExtraLen, static_cast<uint32_t>(sec(SectionKind::kExtra).len));
    if (extra_block_at[i] >= 0) {
      // The record stores the length word's offset inside the extra section, while the layout
      // keeps its file position.
      Poke<uint32_t>(b, r + mdl::kExtraBlock, static_cast<uint32_t>(extra_block_at[i]));
      ml.extra_block_word = sec(SectionKind::kExtra).pos + extra_block_at[i];
    }
    ml.handle_table = r + p.handle_table;
    ml.feature_table = r + p.feature_table;
    ml.segment_table = r + p.segment_table;
    ml.funccall_table = r + p.funccall_table;
    Poke<int32_t>(b, r + mdl::kHandleTable, Rel(ml.handle_table, r));
    Poke<uint32_t>(b, r + mdl::kFeatureCount, static_cast<uint32_t>(m.features.size()));
    Poke<int32_t>(b, r + mdl::kFeatureTable, Rel(ml.feature_table, r));
    Poke<int32_t>(b, r + mdl::kSegmentTable, Rel(ml.segment_table, r));
    Poke<uint32_t>(b, r + mdl::kSegmentCount, static_cast<uint32_t>(m.segments.size()));
    Poke<int32_t>(b, r + mdl::kFunccallTable, Rel(ml.funccall_table, r));
    Poke<uint32_t>(b, r + mdl::kFunccallCount, p.call_count);
    // Runs are turned into handle-table positions at 8 bytes per entry, so first 1 lies 8 bytes
    // into the table.
    ml.inputs = ml.handle_table + 8ull * m.inputs.first;
    ml.outputs = ml.handle_table + 8ull * m.outputs.first;
    Poke<int32_t>(b, r + mdl::kInputs, Rel(ml.inputs, r));
    Poke<uint32_t>(b, r + mdl::kInputCount, m.inputs.count);
    Poke<int32_t>(b, r + mdl::kOutputs, Rel(ml.outputs, r));
    Poke<uint32_t>(b, r + mdl::kOutputCount, m.outputs.count);
    Poke<uint32_t>(b, r + mdl::kIntermediate, m.intermediate_size);
    Poke<uint32_t>(b, r + mdl::kHeap, m.heap_size);
    Poke<uint32_t>(b, r + mdl::kField320, m.field320);
    Poke<uint32_t>(b, r + mdl::kAuxLen, m.aux_len_field.value_or(aux_len));
    if (m.description) {
      ml.description = r + p.description;
      PutText(b, ml.description, *m.description);
      Poke<int32_t>(b, r + mdl::kDescription, Rel(ml.description, r));
    }
    b[r + mdl::kCoreNumber] = m.core_number;
    b[r + mdl::kPeNumber] = m.pe_number;
    b[r + mdl::kRefuse] = m.refuse;
    b[r + mdl::kExtraFlag] = m.extra_flag;
    b[r + mdl::kHwPerfFlag] = m.hw_perf_flag;
    PutVersion(b, r + mdl::kVersion, v);
    // The segment extension table pointer is stored relative to the extension block, not to the
    // record.
    if (m.extension) {
      b[r + mdl::kExtMark] = 0x23;
      b[r + mdl::kExtMark + 1] = 0x53;
      b[r + mdl::kExtMark + 2] = 0x97;
      ml.extension = r + mdl::kExtBlock;
      ml.segment_ext_table = r + p.segment_ext_table;
      Poke<uint32_t>(b, ml.extension + ext::kBegin, ext::kBeginMarker);
      Poke<uint32_t>(b, ml.extension + ext::kSize, ext::kBlockSize);
      Poke<int32_t>(b, ml.extension + ext::kSegExtTable, Rel(ml.segment_ext_table, ml.extension));
      Poke<uint32_t>(b, ml.extension + ext::kEnd, ext::kEndMarker);
    }

    // Feature-handle table and features.
    std::vector<int32_t> handles(m.features.size());
    std::iota(handles.begin(), handles.end(), 0);
    // The size must match the feature count because PlanModel reserved 8 bytes per feature; only
    // the low 4 bytes of each 8-byte entry are written.
    if (m.handle_table) handles = *m.handle_table;
    if (handles.size() != m.features.size()) throw std::invalid_argument("handle_table size");
    for (size_t e = 0; e < handles.size(); ++e)
      Poke<int32_t>(b, ml.handle_table + 8 * e, handles[e]);
    for (size_t f = 0; f < m.features.size(); ++f) {
      const Feature& fe = m.features[f];
      const FeaturePlan& fp = p.features[f];
      FeatureLayout fl;
      fl.record = ml.feature_table + uint64_t{fea::kSize} * f;
      const uint64_t q = fl.record;
      fl.name = r + fp.name;
      PutText(b, fl.name, fe.name);
      // Feature pointers are distances from the feature record q, not from the model record.
      Poke<int32_t>(b, q + fea::kName, Rel(fl.name, q));
      Poke<uint32_t>(b, q + fea::kIndex, fe.index.value_or(static_cast<uint32_t>(f)));
      // A back pointer to the owning record, therefore negative.
      Poke<int32_t>(b, q + fea::kModel, Rel(r, q));
      if (!fe.quant.empty()) {
        fl.quant = r + fp.quant;
        std::memcpy(b.data() + fl.quant, fe.quant.data(), fe.quant.size());
        Poke<int32_t>(b, q + fea::kQuant, Rel(fl.quant, q));
      }
      for (int d = 0; d < 4; ++d) {
        Poke<uint32_t>(b, q + fea::kAligned + 4 * d, fe.aligned[d]);
        Poke<uint32_t>(b, q + fea::kValid + 4 * d, fe.valid[d]);
      }
      Poke<uint32_t>(b, q + fea::kExtraPerBatch, fe.extra_per_batch);
      Poke<uint32_t>(b, q + fea::kElemType, fe.elem_type);
      Poke<uint32_t>(b, q + fea::kLayout, fe.layout);
      Poke<uint32_t>(b, q + fea::kSource, fe.source);
      Poke<uint32_t>(b, q + fea::kRegion, fe.region);
      Poke<uint32_t>(b, q + fea::kDataOffset, fe.data_offset);
      Poke<uint32_t>(b, q + fea::kField72, fe.field72);
      Poke<uint32_t>(b, q + fea::kField76, fe.field76);
      Poke<uint32_t>(b, q + fea::kField80, fe.field80);
      Poke<uint32_t>(b, q + fea::kOpType, fe.op_type);
      Poke<int32_t>(b, q + fea::kDynN, fe.dyn_n);
      Poke<uint32_t>(b, q + fea::kFlags, fe.flags);
      if (fe.description) {
        fl.description = r + fp.description;
        PutText(b, fl.description, *fe.description);
        Poke<int32_t>(b, q + fea::kDescription, Rel(fl.description, q));
      }
      // Raw pokes come after every typed field of the feature, so they override them.
      Apply(b, q, fe.raw);
      ml.features.push_back(fl);
    }

    // Segments, their calls and extension records.
    for (size_t s = 0; s < m.segments.size(); ++s) {
      const Segment& sg = m.segments[s];
      const SegmentPlan& sp = p.segments[s];
      SegmentLayout sl;
      sl.record = ml.segment_table + uint64_t{seg::kSize} * s;
      const uint64_t q = sl.record;
      Poke<int32_t>(b, q + seg::kModel, Rel(r, q));
      Poke<uint32_t>(b, q + seg::kType, sg.type);
      b[q + seg::kCoreMask] = sg.core_mask;
      b[q + seg::kOpMajor] = sg.op_major;
      b[q + seg::kOpMinor] = sg.op_minor;
      b[q + seg::kOpPatch] = sg.op_patch;
      // Each present reference stores the referenced section's file position plus its offset,
      // measured from the segment record; absent ones stay 0.
      const uint32_t ref_fields[3] = {seg::kSection16, seg::kSection28, seg::kSection32};
      for (int k = 0; k < 3; ++k) {
        if (!sg.section_refs[k]) continue;
        const Span sec_span = ml.sections[static_cast<int>(sg.section_refs[k]->kind)];
        Poke<int32_t>(b, q + ref_fields[k], Rel(sec_span.pos + sg.section_refs[k]->offset, q));
      }
      sl.inputs = ml.handle_table + 8ull * sg.inputs.first;
      sl.outputs = ml.handle_table + 8ull * sg.outputs.first;
      Poke<int32_t>(b, q + seg::kInputs, Rel(sl.inputs, q));
      Poke<int32_t>(b, q + seg::kOutputs, Rel(sl.outputs, q));
      Poke<uint32_t>(b, q + seg::kInputCount, sg.inputs.count);
      Poke<uint32_t>(b, q + seg::kOutputCount, sg.outputs.count);
      const uint64_t first_call = ml.funccall_table + uint64_t{fc::kSize} * sp.first_call;
      // A segment without calls keeps a zero pointer, although first_call is still computed.
      if (!sg.calls.empty()) Poke<int32_t>(b, q + seg::kFunccalls, Rel(first_call, q));
      Poke<uint32_t>(b, q + seg::kFunccallCount, static_cast<uint32_t>(sg.calls.size()));
      if (!sg.params.empty()) {
        sl.params = r + sp.params;
        std::memcpy(b.data() + sl.params, sg.params.data(), sg.params.size());
        Poke<int32_t>(b, q + seg::kParams, Rel(sl.params, q));
      }
      Poke<uint32_t>(b, q + seg::kParamSize,
                     sg.field68.value_or(static_cast<uint32_t>(sg.params.size())));

      for (size_t c = 0; c < sg.calls.size(); ++c) {
        const Funccall& call = sg.calls[c];
        const CallBlocks& cb = blocks[i][s][c];
        FunccallLayout fl;
        fl.record = first_call + uint64_t{fc::kSize} * c;
        const uint64_t x = fl.record;
        // Instruction blocks live in the inst section, patch blocks in aux and extra blocks in
        // extra; a block's file position is its section's position plus the block's offset inside
        // it.
        const SectionKind kinds[3] = {SectionKind::kInst, SectionKind::kAux, SectionKind::kExtra};
        Span* spans[3] = {&fl.insts, &fl.patch, &fl.extra};
        const uint32_t fields[3] = {fc::kInsts, fc::kPatch, fc::kExtra};
        for (int k = 0; k < 3; ++k) {
          if (cb.at[k] < 0) continue;
          *spans[k] = {ml.sections[static_cast<int>(kinds[k])].pos + cb.at[k], cb.len[k]};
          Poke<int32_t>(b, x + fields[k], Rel(spans[k]->pos, x));
        }
        Poke<uint32_t>(b, x + fc::kInstCount,
                       call.inst_count.value_or(static_cast<uint32_t>(call.insts.size() / 8)));
        Poke<uint32_t>(b, x + fc::kInstLen, static_cast<uint32_t>(call.insts.size()));
        b[x + fc::kCore] = call.core;
        Poke<uint16_t>(b, x + fc::kRoiFlag, call.roi_flag);
        Poke<uint32_t>(b, x + fc::kInputIndex, call.input_index);
        for (int d = 0; d < 4; ++d) Poke<int32_t>(b, x + fc::kWindow + 4 * d, call.window[d]);
        Poke<uint32_t>(b, x + fc::kTime, call.time_us);
        // Registers start at +52, 36 bytes each, so 32 of them end at 52 + 32 * 36 = 1204, the
        // dynamic byte.
        if (call.registers.size() > fc::kRegisterCount) throw std::invalid_argument("registers");
        for (size_t g = 0; g < call.registers.size(); ++g) {
          const Register& reg = call.registers[g];
          const uint64_t y = x + fc::kRegisters + uint64_t{fc::kRegisterSize} * g;
          Poke<uint32_t>(b, y, reg.type);
          Poke<uint32_t>(b, y + 4, reg.literal);
          Poke<uint32_t>(b, y + 8, reg.sub_index);
          Poke<uint32_t>(b, y + 12, reg.count);
          Poke<uint32_t>(b, y + 16, reg.unit);
          std::memcpy(b.data() + y + 20, reg.rest.data(), 16);
        }
        b[x + fc::kDynamic] = call.dynamic ? 1 : 0;
        b[x + fc::kFlag1205] = call.flag1205;
        b[x + fc::kBatchOffset] = call.batch_offset;
        Apply(b, x, call.raw);
        sl.calls.push_back(fl);
      }

      // Written only when both the model has an extension block and the segment has ext; otherwise
      // the table space stays zero.
      if (m.extension && sg.ext) {
        const SegmentExt& e = *sg.ext;
        sl.ext = ml.segment_ext_table + uint64_t{sext::kSize} * s;
        const uint64_t y = sl.ext;
        Poke<uint32_t>(b, y + sext::kGroup, e.group);
        if (!e.rois.empty()) {
          sl.rois = r + sp.rois;
          for (size_t k = 0; k < e.rois.size(); ++k)
            for (int d = 0; d < 4; ++d) {
              Poke<int32_t>(b, sl.rois + 32 * k + 4 * d, e.rois[k].start[d]);
              Poke<int32_t>(b, sl.rois + 32 * k + 16 + 4 * d, e.rois[k].size[d]);
            }
          Poke<int32_t>(b, y + sext::kRois, Rel(sl.rois, y));
          // ROI handles are written only together with non-empty ROIs.
          sl.roi_handles = ml.handle_table + 8ull * e.roi_handles_first;
          Poke<int32_t>(b, y + sext::kRoiHandles, Rel(sl.roi_handles, y));
        }
        Poke<uint32_t>(b, y + sext::kRoiCount, static_cast<uint32_t>(e.rois.size()));
        if (sp.call_exts) {
          sl.call_exts = r + sp.call_exts;
          Poke<int32_t>(b, y + sext::kCallExts, Rel(sl.call_exts, y));
          for (size_t c = 0; c < sg.calls.size(); ++c) {
            // Missing entries use FunccallExt defaults.
            const FunccallExt fe = c < e.funccall_exts.size() ? e.funccall_exts[c] : FunccallExt{};
            const uint64_t z = sl.call_exts + uint64_t{fext::kSize} * c;
            Poke<uint32_t>(b, z + fext::kTimeBound, fe.time_bound);
            Poke<uint32_t>(b, z + fext::kMinKept, fe.min_kept);
            b[z + fext::kFlag] = fe.flag;
            Apply(b, z, fe.raw);
            // sl.calls already holds one entry per call from the loop above.
            sl.calls[c].ext = z;
          }
        }
        Poke<uint32_t>(b, y + sext::kDynFlag, e.dyn_flag);
        Poke<uint32_t>(b, y + sext::kDynNIndex, e.dyn_n_index);
        Poke<uint32_t>(b, y + sext::kDynUnit, e.dyn_unit);
        Poke<uint32_t>(b, y + sext::kDynMax, e.dyn_max);
        Apply(b, y, e.raw);
      }
      // Applied after the segment's calls and extension records; pokes are relative to the segment
      // record.
      Apply(b, q, sg.raw);
      ml.segments.push_back(sl);
    }
    // Applied after every segment extension record, so it can override them as well.
    if (m.extension) Apply(b, ml.extension, m.ext_raw);

    // Stored CRCs, then raw pokes (which may override them).
    const uint32_t crc_fields[4] = {mdl::kInstCrc, mdl::kAuxCrc, mdl::kParamCrc, mdl::kExtraCrc};
    for (int k = 0; k < 4; ++k) {
      const Span sp = ml.sections[k];
      // Taken over this model's spans in the finished buffer; a stored override replaces the
      // computed value.
      Poke<uint32_t>(b, r + crc_fields[k], m.crc[k].value_or(Crc32(b.data() + sp.pos, sp.len)));
    }
    // Runs last for the model and can overwrite even the CRCs just stored.
    Apply(b, r, m.raw);
  }
  return out;
}

// For tests that edit section bytes after Write: it recomputes one stored CRC from the span in
// layout, and an out-of-range model index throws from at().
void RefreshCrc(Bytes& bytes, const Layout& layout, size_t model, SectionKind kind) {
  const uint32_t crc_fields[4] = {mdl::kInstCrc, mdl::kAuxCrc, mdl::kParamCrc, mdl::kExtraCrc};
  const ModelLayout& ml = layout.models.at(model);
  const Span sp = ml.sections[static_cast<int>(kind)];
  Poke<uint32_t>(bytes, ml.record + crc_fields[static_cast<int>(kind)],
                 Crc32(bytes.data() + sp.pos, sp.len));
}

// Input quant has 3 shifts for its 3 valid channels and output quant 10 for its 10; the 32
// instruction bytes give a default inst_count of 4.
Model DefaultModel(const std::string& name) {
  Model m;
  m.name = name;
  Feature in;
  in.name = "input0";
  in.aligned = {1, 4, 4, 16};
  in.valid = {1, 4, 4, 3};
  in.region = 1;
  in.source = 0;
  in.SetShifts({2, 3, 4});
  Feature out;
  out.name = "output0";
  out.aligned = {1, 2, 2, 16};
  out.valid = {1, 2, 2, 10};
  out.region = 2;
  out.SetShifts(std::vector<uint8_t>(10, 5));
  m.features = {in, out};
  m.inputs = {0, 1};
  m.outputs = {1, 1};
  Segment s;
  s.type = 0;
  s.core_mask = 1;
  s.inputs = {0, 1};
  s.outputs = {1, 1};
  Funccall c;
  for (int k = 0; k < 4 * 8; ++k) c.insts.push_back(static_cast<uint8_t>(0x10 + k));
  c.time_us = 500;
  c.registers = {{1, 0, 0, 0, 0, {}}, {2, 0, 0, 0, 0, {}}};
  s.calls.push_back(c);
  m.segments.push_back(s);
  Bytes param(256), aux(64), extra(32);
  // Each section gets its own byte pattern, so the sections are non-empty and differ from one
  // another.
  for (size_t k = 0; k < param.size(); ++k) param[k] = static_cast<uint8_t>(k * 7 + 1);
  for (size_t k = 0; k < aux.size(); ++k) aux[k] = static_cast<uint8_t>(k * 3 + 2);
  for (size_t k = 0; k < extra.size(); ++k) extra[k] = static_cast<uint8_t>(k * 5 + 3);
  m.param = MakeSection(param);
  m.aux = MakeSection(aux);
  m.extra = MakeSection(extra);
  m.inst = MakeSection(Bytes(64, 0));  // the call's block is appended after these bytes
  return m;
}

// Keeps the QxmFile default version and header length, and sets only the magic and one default
// model.
QxmFile DefaultFile(const std::string& march) {
  QxmFile f;
  f.SetMarch(march);
  f.models.push_back(DefaultModel());
  return f;
}

}  // namespace qxm_builder
