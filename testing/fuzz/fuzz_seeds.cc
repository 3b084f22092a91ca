// Writes the seed corpora of the fuzz targets: compiled and IR model files
// from the model builder, and the example generator's models, input and
// images behind the tensor headers the reader targets expect.
//
// Usage: fuzz_seeds <examples directory> <corpus directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_seeds_infer.h"
#include "model/model_fixtures_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace fx = vanto::dnn::fixtures;
namespace qb = qxm_builder;
namespace ib = ir_builder;

using Seeds = std::map<std::string, std::string>;  // file name -> bytes

// Reads the whole file as raw bytes; a file that cannot be opened throws, which main reports and
// turns into exit status 1.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Str(const qb::Bytes& bytes) { return fx::AsString(bytes); }

// Builds one compiled file from the given models, tagged "seed"; the defaults give an R31 file
// with a 168-byte header, the length the shifted seeds step past.
qb::Bytes File(std::vector<qb::Model> models, const std::string& march = "R31",
               uint32_t header_length = 168, bool flash = false) {
  qb::QxmFile f;
  f.SetMarch(march);
  f.models = std::move(models);
  f.header_length = header_length;
  f.flash = flash;
  // A flash file always gets a 176-byte header, whatever header_length the caller passed.
  if (flash) f.header_length = 176;
  f.tag = "seed";
  return qb::Write(f).bytes;
}

// Two outputs, one of them with scale values, and a model extension block.
qb::Model QuantModel() {
  qb::Feature in = fx::Feat("in", {1, 4, 4, 3}, {1, 4, 4, 16});
  qb::Feature scale = fx::Feat("scale", {1, 1, 1, 2}, {1, 1, 1, 16});
  // Flag bit 4 goes on the one output that carries scale values, as QuantisedModel in
  // fuzz_seeds_infer.cc does for its scaled output.
  scale.flags = 1u << 4;
  scale.SetScales({0.5f, 0.25f});
  qb::Feature shift = fx::Feat("shift", {1, 2, 2, 10}, {1, 2, 2, 16});
  qb::Model m = fx::OpuModel("quant", {in}, {scale, shift});
  m.extension = true;
  m.segments[0].ext = qb::SegmentExt{};
  return m;
}

// The example file is kept byte for byte next to the built ones; main writes this same map into
// two target corpora.
Seeds CompiledSeeds(const std::string& example) {
  Seeds s;
  s["example.qxm"] = example;
  // R31 only: the first file a process loads fixes the march of every later one.
  s["default.qxm"] = Str(qb::Write(qb::DefaultFile("R31")).bytes);
  s["two_models.qxm"] = Str(File({fx::Simple("a"), QuantModel()}));
  s["two_cores.qxm"] = Str(File({fx::OpuModel("c", {fx::Feat("i", {1, 4, 4, 3}, {1, 4, 4, 16})},
                                              {fx::Feat("o", {1, 2, 2, 10}, {1, 2, 2, 16})}, 2)}));
  // Three copies of the two-model file with a header of 168 plus shift bytes: shift 2, for
  // example, writes shifted_2.qxm with a 170-byte header.
  for (uint32_t shift = 1; shift < 4; ++shift)
    s["shifted_" + std::to_string(shift) + ".qxm"] =
        Str(File({fx::Simple("a"), QuantModel()}, "R31", 168 + shift));
  s["flash.qxm"] = Str(File({fx::Simple("a")}, "R31", 176, true));
  return s;
}

// The IR seeds embed a generated R31 compiled file three ways: in one hybrid graph, with a
// 171-byte header, and as the same bytes shared by both graphs of a packed file.
Seeds IrSeeds(const std::string& example_ir, const std::string& example_qxm) {
  Seeds s;
  s["example.ir"] = example_ir;
  s["example.qxm"] = example_qxm;
  const qb::Bytes qxm = File({fx::Simple("model0")});
  s["hybrid.ir"] = fx::SingleIr(fx::HybridGraph("hybrid", qxm));
  s["shifted.ir"] =
      fx::SingleIr(fx::HybridGraph("shifted", File({fx::Simple("model0")}, "R31", 171)));
  s["packed.ir"] = fx::PackedIr({fx::HybridGraph("g0", qxm), fx::HybridGraph("g1", qxm)}, 2);
  return s;
}

// A tensor header of the reader targets (see fuzz_support.h).
std::string Header(uint8_t type, std::array<uint8_t, 4> valid_minus_1, std::array<uint8_t, 4> pad,
                   bool nchw = false) {
  // Lays out ten bytes: type, a layout byte (1 for NCHW, else 0), four dimensions each stored
  // minus one, and four padding values. For f32_txt the first byte is 13 | 0x80 = 0x8D and the
  // dimensions read 1x1x1x4, the four numbers of its text.
  std::string h = {static_cast<char>(type), static_cast<char>(nchw ? 1 : 0)};
  for (uint8_t v : valid_minus_1) h += static_cast<char>(v);
  for (uint8_t p : pad) h += static_cast<char>(p);
  return h;
}

// Both name the same high bit of the type byte, set for the text payloads below and the JPEG
// payloads in ImageSeeds; every type value used here stays under 0x80.
constexpr uint8_t kText = 0x80, kJpeg = 0x80;

// Each payload matches its header: s8_txt (1x2x2x2) holds eight numbers, u16_txt (1x1x2x1) two,
// nv12_bin six bytes for a 2x2 image, f64_bin_nchw two elements in 16 bytes.
Seeds TensorSeeds(const std::string& data_bin) {
  Seeds s;
  // The example input: int8 NHWC 1x16x16x3, channels padded to 4.
  s["example_bin"] = Header(8, {0, 15, 15, 2}, {0, 0, 0, 1}) + data_bin;
  s["f32_txt"] = Header(13 | kText, {0, 0, 0, 3}, {0, 0, 0, 0}) + "1 2.5 -3 4e2\n";
  s["s8_txt"] = Header(8 | kText, {0, 1, 1, 1}, {0, 0, 0, 0}) + "1 -2 3 -4 5 -6 7 -8";
  s["u16_txt"] = Header(12 | kText, {0, 0, 1, 0}, {0, 0, 0, 0}) + "65535 7";
  s["nv12_bin"] = Header(1, {0, 1, 1, 0}, {0, 0, 0, 0}) + std::string(6, '\x10');
  s["nv12_separate_bin"] = Header(2, {0, 1, 1, 0}, {0, 0, 0, 0}) + std::string(6, '\x20');
  s["f64_bin_nchw"] = Header(16, {0, 0, 0, 1}, {0, 0, 0, 0}, true) + std::string(16, '\x3f');
  return s;
}

Seeds ImageSeeds(const std::string& png, const std::string& jpeg) {
  Seeds s;
  const char* names[] = {"y", "nv12", "nv12_separate", "yuv444", "rgb", "bgr"};
  // names is indexed by type, so the bound 5 and the six names must stay in step. Every type gets
  // the same PNG declared 1x8x8x3 and the same JPEG declared 1x16x12x3, the JPEG one NCHW only for
  // type 4.
  for (uint8_t type = 0; type <= 5; ++type) {
    s[std::string(names[type]) + "_png"] = Header(type, {0, 7, 7, 2}, {0, 0, 0, 0}) + png;
    s[std::string(names[type]) + "_jpg"] =
        Header(type | kJpeg, {0, 15, 11, 2}, {0, 0, 0, 0}, type == 4) + jpeg;
  }
  return s;
}

void WriteAll(const fs::path& dir, const Seeds& seeds) {
  // Creates missing parent directories as well; files already there under the same names are
  // truncated and rewritten, other files stay.
  fs::create_directories(dir);
  for (const auto& [name, bytes] : seeds)
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 for wrong arguments, 1 for any exception from reading, building or writing, 0
  // otherwise.
  if (argc != 3) {
    std::cerr << "usage: fuzz_seeds <examples directory> <corpus directory>\n";
    return 2;
  }
  try {
    const fs::path examples = argv[1], corpus = argv[2];
    const std::string qxm = Read(examples / "accel_only.qxm");
    const Seeds compiled = CompiledSeeds(qxm);
    WriteAll(corpus / "qxm_verify_load", compiled);
    WriteAll(corpus / "qxm_model_info", compiled);
    WriteAll(corpus / "qxm_infer", vrt_fuzz::InferSeeds());
    WriteAll(corpus / "ir_load", IrSeeds(Read(examples / "hybrid_colour.ir"), qxm));
    WriteAll(corpus / "tensor_reader", TensorSeeds(Read(examples / "data.bin")));
    WriteAll(corpus / "image_reader",
             ImageSeeds(Read(examples / "red.png"), Read(examples / "green.jpg")));
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
