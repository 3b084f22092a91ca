// The built tool run as a user runs it, over model files written by the
// model builder, in scratch working directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/model_fixtures_test_util.h"
#include "qx_dnn.h"
#include "tool_test_util.h"

namespace vrt_tool {
namespace {

namespace fx = vanto::dnn::fixtures;
namespace qb = qxm_builder;
using testing::Contains;
using testing::ReadText;
using testing::RunExecutable;
using testing::ScratchDir;
using vrt_testing::ChildResult;

// Standard output after the load report: what the mode printed.
std::string ModeOutput(const std::string& out) {
  // The load report ends with "ms.\n", and the mode's own output follows it.
  const std::string marker = "ms.\n";
  const size_t load = out.find("Load model to DDR cost ");
  // No load report means the run stopped before loading, so there is no mode output.
  if (load == std::string::npos) return "";
  return out.substr(out.find(marker, load) + marker.size());
}

// A model of every quantisation kind: a SHIFT input of four channels in
// layout code 1, then NONE, SCALE and SHIFT outputs.
qb::Model QuantiModel() {
  qb::Feature in = fx::Feat("in0", {1, 4, 4, 4}, {1, 4, 4, 16}, 1, 0, 1);
  in.SetShifts({1, 2, 3, 4});
  qb::Feature none = fx::Feat("none", {1, 1, 1, 3}, {1, 1, 1, 4}, 5);
  // Clearing quant leaves the feature with no quantisation, giving the NONE kind.
  none.quant.clear();
  qb::Feature scale = fx::Feat("scale", {1, 1, 1, 2}, {1, 1, 1, 16});
  scale.flags = 1u << 4;  // scale values in place of shifts
  scale.SetScales({0.5f, 0.25f});
  qb::Feature shift = fx::Feat("shift", {1, 1, 1, 2}, {1, 1, 1, 16});
  shift.SetShifts({5, 6});
  return fx::OpuModel("q", {in}, {none, scale, shift});
}

class Info : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = dir_.Write("plain.qxm", fx::QxmFile({fx::Simple("plain")}));
    quanti_ = dir_.Write("q.qxm", fx::QxmFile({QuantiModel()}));
  }
  ChildResult Run(std::vector<std::string> flags) {
    // Both files go into one --model_file, separated by a comma, ahead of the case's flags.
    flags.insert(flags.begin(), {"model_info", "--model_file=" + plain_ + "," + quanti_});
    return RunExecutable(flags, dir_.path());
  }
  ScratchDir dir_;
  std::string plain_, quanti_;
};

TEST_F(Info, TwoFilesPrintTheListThenEveryModel) {
  const ChildResult r = Run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The mode's output must match the golden text byte for byte.
  EXPECT_EQ(ModeOutput(r.out), ReadText(std::string(TOOL_TESTDATA_DIR) + "/model_info.txt"));
  // The runtime version is printed before the load report, so it is searched in the whole output.
  EXPECT_TRUE(Contains(r.out, "[DNN] Runtime version = ")) << r.out;
}

TEST_F(Info, ModelNameSelectsOneModelWithoutTheList) {
  const std::string all = ReadText(std::string(TOOL_TESTDATA_DIR) + "/model_info.txt");
  const ChildResult r = Run({"--model_name=q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string block = ModeOutput(r.out);
  EXPECT_FALSE(Contains(block, "This model file has")) << block;
  EXPECT_FALSE(Contains(block, "[model name]: plain")) << block;
  ASSERT_TRUE(Contains(block, "[model name]: q")) << block;
  // q is the second model, so its block is the tail of the two-model golden text.
  EXPECT_EQ(all.substr(all.size() - block.size()), block) << "the last block of the golden text";
}

TEST_F(Info, UnknownModelNameIsRefusedWithTheList) {
  // "Q" differs from "q" only in case, so name lookup is case-sensitive. The -1 status leaves as
  // 255.
  const ChildResult r = Run({"--model_name=Q"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(Contains(r.err,
                       "parameter error! model_name [Q] is not found;\nThis model file has 2 "
                       "model:\n[plain]\t[q]\t\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "get model information failed, error code:-1")) << r.err;
  EXPECT_EQ(ModeOutput(r.out), "");
}

// A one-model file whose input takes 45 bytes (48 once the allocation is
// rounded).
class Infer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The input is 1 x 3 x 5 x 3 = 45 bytes. The output's valid channels are 10, and its aligned
    // channels are 16.
    model_ = dir_.Write("m.qxm", fx::QxmFile({fx::OpuModel(
                                     "m", {fx::Feat("in", {1, 3, 5, 3}, {1, 3, 5, 3})},
                                     {fx::Feat("out", {1, 2, 2, 10}, {1, 2, 2, 16})})}));
    // The bytes 3i - 60 run from -60 to 72, each one distinct, so a dump that is shifted or padded
    // would differ.
    for (int i = 0; i < 45; ++i) input_.push_back(static_cast<char>(3 * i - 60));
    dir_.Write("in.bin", input_);
  }
  ChildResult Run(std::vector<std::string> flags, const std::string& model = "") {
    // An empty model argument means the fixture's own file.
    flags.insert(flags.begin(), {"infer", "--model_file=" + (model.empty() ? model_ : model)});
    return RunExecutable(flags, dir_.path());
  }
  ScratchDir dir_;
  std::string model_;
  std::string input_;
};

TEST_F(Infer, RunsOnceThenDumpsAndClassifies) {
  const ChildResult r =
      Run({"--input_file=in.bin", "--enable_dump", "--enable_cls_post_process", "--core_id=2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string rule(42, '-');
  const std::string out = ModeOutput(r.out);
  // rfind(x, 0) == 0 means the output starts with the file length, then a blank line, the rule and
  // the time.
  EXPECT_EQ(out.rfind("file length: 45\n\n" + rule + "\nInfer time: ", 0), 0u) << out;
  EXPECT_TRUE(Contains(out, " ms\n" + rule + "\n")) << out;
  EXPECT_TRUE(Contains(r.err, "Attention: please make sure model is for classfication")) << r.err;
  EXPECT_TRUE(Contains(r.err, "class result: [id]")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Dump path: ./model_infer_input_0.bin")) << r.err;
  // The dump holds the 45 bytes of the file, not the rounded allocation.
  EXPECT_EQ(dir_.Read("model_infer_input_0.bin"), input_) << "the file's bytes, not the rounding";
  // The output dump has 2 x 2 x 16 = 64 bytes, the aligned size rather than the 10 valid channels.
  EXPECT_EQ(dir_.Read("model_infer_output_0.bin").size(), 2u * 2 * 16);
}

TEST_F(Infer, RefusesAnAmbiguousModelOrAWrongFileCount) {
  const std::string two = dir_.Write("two.qxm", fx::QxmFile({fx::Simple("a"), fx::Simple("b")}));
  struct Case {
    std::vector<std::string> flags;
    std::string model;
    std::string error;
  } cases[] = {
      {{"--input_file=in.bin"},
       two,
       "parameter error! this model file has one more model, please set --model_name to ensure "
       "that the model runs correctly!"},
      {{"--input_file=in.bin", "--model_name=c"}, two, "parameter error! model_name [c] is not found;"},
      {{"--input_file=in.bin,in.bin"},
       "",
       "parameter error! input file size is mismatched with model input count;file size: "
       "2model input count: 1"},
      {{"--input_file=in.bin", "--enable_dump", "--dump_format=csv"},
       "",
       "parameter error! unsupport dump format: csv"},
  };
  // Every refusal is a parameter error: -1, exit code 255, and the generic inference failure line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ChildResult r = Run(c.flags, c.model);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_TRUE(Contains(r.err, "model inference failed, error code:-1")) << r.err;
  }
}

TEST_F(Infer, ThreeStageModelIsContinuedTwiceBeforeTheWait) {
  const std::string staged = dir_.Write("staged.qxm", fx::QxmFile({testing::ThreeStageModel()}));
  dir_.Write("in256.bin", std::string(4 * 4 * 16, '\x01'));
  const ChildResult info = RunExecutable({"model_info", "--model_file=" + staged}, dir_.path());
  // model_info reports all three stages before the staged model is run.
  ASSERT_TRUE(Contains(info.out, "stage count: 3\n")) << info.out << info.err;
  EXPECT_TRUE(Contains(info.out, "stage[0]: (0, 0, 3, 1)\nstage[1]: (0, 0, 3, 2)\n"
                                 "stage[2]: (0, 0, 3, 3)\n"))
      << info.out;
  const ChildResult r = Run({"--input_file=in256.bin"}, staged);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Infer time: ")) << r.out;
  // Without that warning, the tool itself continued the task through each later stage before
  // waiting.
  EXPECT_FALSE(Contains(r.err, "you also need to call qxDNNContinueTask")) << r.err;
}

// Inputs the model reads by a wider type than they are declared as: a
// CPU-side float or int64 input, and an accelerator float32 feature of one
// channel (a gray image to its callers). A raw file sized by the declared
// type is refused with the sizes the model reads, before any inference. A
// text file is read by the declared type and an NV12 file by its pixel
// format: the inference refuses the short memory. A file of the model's
// bytes runs.
TEST_F(Infer, InputFileHoldsWhatTheModelReads) {
  namespace ib = ir_builder;
  const std::string accelerator = dir_.Write(
      "a.qxm", fx::QxmFile({fx::OpuModel("a", {fx::Feat("in", {1, 4, 4, 1}, {1, 4, 4, 1}, 5)},
                                         {fx::Feat("out", {1, 2, 2, 10}, {1, 2, 2, 16})})}));
  dir_.Write("in256.bin", std::string(4 * 4 * 16, '\x01'));
  enum Refusal { kRuns, kByTheTool, kByTheInference };
  struct Case {
    int32_t elem;  // 0: the accelerator model
    int32_t input_type;
    std::string file;
    size_t bytes;  // of a raw file; a text file holds 256 values
    Refusal refusal;
    int64_t required;
  };
  // Required bytes are the 256 elements (1 x 4 x 4 x 16) times the model's element size: 4 x 256 =
  // 1024 for float and 8 x 256 = 2048 for int64. The accelerator's 16 one-channel float32 elements
  // need 16 x 4 = 64. An NV12 file of 384 bytes is 256 luma bytes plus 128 chroma bytes.
  const Case cases[] = {
      {ib::elem::kFloat, ib::input_type::kU8, "x.bin", 256, kByTheTool, 1024},
      {ib::elem::kFloat, ib::input_type::kGray, "x.bin", 256, kByTheTool, 1024},
      {ib::elem::kFloat, ib::input_type::kRgb, "x.bin", 256, kByTheTool, 1024},
      {ib::elem::kFloat, ib::input_type::kBgr, "x.bin", 256, kByTheTool, 1024},
      {ib::elem::kFloat, ib::input_type::kYuv444, "x.bin", 256, kByTheTool, 1024},
      {ib::elem::kFloat, ib::input_type::kNv12, "x.bin", 384, kByTheInference, 1024},
      {ib::elem::kInt64, ib::input_type::kU8, "x.bin", 256, kByTheTool, 2048},
      {ib::elem::kInt64, ib::input_type::kGray, "x.bin", 256, kByTheTool, 2048},
      {ib::elem::kInt64, ib::input_type::kNv12, "x.bin", 384, kByTheInference, 2048},
      {ib::elem::kInt64, ib::input_type::kF32, "x.bin", 1024, kByTheTool, 2048},
      {0, 0, "x.bin", 16, kByTheTool, 64},
      {ib::elem::kFloat, ib::input_type::kU8, "x.txt", 0, kByTheInference, 1024},
      {ib::elem::kFloat, ib::input_type::kU8, "x.bin", 1024, kRuns, 0},
      {0, 0, "x.bin", 64, kRuns, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elem) + " as " + std::to_string(c.input_type) + " from " +
                 c.file + " of " + std::to_string(c.bytes));
    const std::string model =
        c.elem == 0 ? accelerator : dir_.Write("cast.ir", fx::CastIr(c.elem, c.input_type));
    std::string content(c.bytes, '\0');
    // A text case has zero raw bytes and is filled with 256 "1 " values instead.
    for (int i = 0; c.bytes == 0 && i < 256; ++i) content += "1 ";
    dir_.Write(c.file, content);
    // The hybrid model's second input feeds its compiled node.
    const ChildResult r =
        Run({"--input_file=" + c.file + (c.elem == 0 ? "" : ",in256.bin")}, model);
    if (c.refusal == kRuns) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      continue;
    }
    // The exit code is the low byte of the runtime's bad-argument status, which the log shows as
    // -6000001.
    EXPECT_EQ(r.exit_code, static_cast<uint8_t>(QX_DNN_STATUS_BAD_ARGUMENT)) << r.err;
    EXPECT_TRUE(Contains(r.err, "model inference failed, error code:-6000001")) << r.err;
    const std::string required = std::to_string(c.required);
    // The text file's 256 values are read as 256 bytes by its u8 declared type, so 256 is the size
    // given.
    const std::string given = std::to_string(c.bytes == 0 ? 256 : c.bytes);
    if (c.refusal == kByTheInference) {
      EXPECT_TRUE(Contains(r.err, "input index 0's sys mem size is not enough, required: " +
                                      required + ", given: " + given))
          << r.err;
      EXPECT_TRUE(Contains(r.err, "qxDNNInfer failed, error code:-6000001")) << r.err;
      continue;
    }
    // In these refusals the valid size and the aligned size are both the required size.
    EXPECT_TRUE(Contains(
        r.err, "parameter error! input_file length does not match! file length: " + given +
                   "; input valid size: " + required + "; input aligned size: " + required))
        << r.err;
    // A tool refusal happens before any inference, so qxDNNInfer is never named.
    EXPECT_FALSE(Contains(r.err, "qxDNNInfer")) << r.err;
  }
}

// A compiled model whose host-side multiply-add reads six small model
// inputs, a few bytes each: ((C >> s2) + (A * B >> s1)) >> s3 per channel,
// B broadcast over h and w, C over h, saturated to int16.
TEST_F(Infer, SmallCompiledInputsRunFromFilesOfTheirValidSize) {
  std::vector<qb::Feature> inputs = {
      fx::Feat("A", {1, 2, 2, 4}, {1, 2, 2, 4}, 1),  // int8, 16 bytes
      fx::Feat("B", {1, 1, 1, 4}, {1, 1, 1, 4}, 2),  // int16, 8 bytes
      fx::Feat("C", {1, 1, 2, 4}, {1, 1, 2, 4}, 3),  // int32, 32 bytes
  };
  for (const char* name : {"s1", "s2", "s3"})
    inputs.push_back(fx::Feat(name, {1, 1, 1, 4}, {1, 1, 1, 4}, 1));  // int8, 4 bytes
  qb::Model m = fx::OpuModel("muladd", inputs, {fx::Feat("out", {1, 2, 2, 4}, {1, 2, 2, 4}, 2)});
  qb::Segment host;
  host.type = 2;
  host.inputs = m.inputs;
  host.outputs = m.outputs;
  // The model's only segment takes every input and output of the model.
  m.segments = {host};
  const std::string model = dir_.Write("muladd.qxm", fx::QxmFile({m}));

  const std::vector<int8_t> a = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, 100};
  const std::vector<int16_t> b = {300, -7, 1000, 2};
  const std::vector<int32_t> c = {64, -64, 1 << 20, 7, -1000, 33, 5, -5};
  // Shifts are per channel k. For example, s1 = 2 divides A * B by 4 for channel 2.
  const std::vector<int8_t> s1 = {0, 1, 2, 3}, s2 = {1, 0, 2, 1}, s3 = {0, 1, 0, 1};
  const auto bytes = [](const auto& values) {
    return std::string(reinterpret_cast<const char*>(values.data()),
                       values.size() * sizeof(values[0]));
  };
  dir_.Write("A.bin", bytes(a));
  dir_.Write("B.bin", bytes(b));
  dir_.Write("C.bin", bytes(c));
  dir_.Write("s1.bin", bytes(s1));
  dir_.Write("s2.bin", bytes(s2));
  dir_.Write("s3.bin", bytes(s3));
  std::vector<int16_t> expected;
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 2; ++w) {
      for (int k = 0; k < 4; ++k) {
        // B is indexed by k alone and C by w and k, so h does not select them. Trace for h=0, w=0,
        // k=0: (64 >> 1) + (1 x 300 >> 0) = 332, then >> 0 gives 332. For k=2: (2^20 >> 2) + (3 x
        // 1000 >> 2) = 262144 + 750, which saturates to 32767.
        const int32_t sum = (c[w * 4 + k] >> s2[k]) + ((a[(h * 2 + w) * 4 + k] * b[k]) >> s1[k]);
        expected.push_back(static_cast<int16_t>(std::clamp(sum >> s3[k], -32768, 32767)));
      }
    }
  }

  const ChildResult r =
      Run({"--input_file=A.bin,B.bin,C.bin,s1.bin,s2.bin,s3.bin", "--enable_dump"}, model);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "does not match")) << r.err;
  EXPECT_EQ(dir_.Read("model_infer_output_0.bin"), bytes(expected));
  // The dump of input 1 is B's file as given, 8 bytes.
  EXPECT_EQ(dir_.Read("model_infer_input_1.bin"), bytes(b)) << "the file's 8 bytes";

  // perf mode accepts the same small input files.
  const ChildResult perf =
      RunExecutable({"perf", "--model_file=" + model, "--frame_count=2", "--thread_num=1",
                     "--input_file=A.bin,B.bin,C.bin,s1.bin,s2.bin,s3.bin"},
                    dir_.path());
  EXPECT_EQ(perf.exit_code, 0) << perf.err;
}

TEST_F(Infer, LoadFailureIsTheExitStatus) {
  // A model list ending in a comma fails at loading, before any load report is printed.
  const ChildResult r = Run({"--input_file=in.bin"}, model_ + ",");
  // The exit code is the low byte of the file-open status, which the log shows as -6000006.
  EXPECT_EQ(r.exit_code, static_cast<uint8_t>(QX_DNN_STATUS_FILE_OPEN_FAILED));
  EXPECT_TRUE(Contains(r.err, "qxDNNInitializeFromFiles failed, error code:-6000006")) << r.err;
  EXPECT_FALSE(Contains(r.out, "Load model to DDR cost")) << r.out;
}

TEST_F(Infer, ProfilerPathOfTheEnvironmentIsNotUsed) {
  ScratchDir elsewhere;
  const ChildResult r = RunExecutable({"model_info", "--model_file=" + model_}, dir_.path(),
                                      {{"QX_DNN_PROFILER_LOG_PATH", elsewhere.path()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The directory named by the environment stays empty, so the tool ignores that variable.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Files whose records all lie 1, 2 or 3 bytes past where the builder puts
// them (a longer header) describe and run exactly as the aligned file does.
qb::Bytes Shifted(std::vector<qb::Model> models, uint32_t shift) {
  qb::QxmFile f;
  f.SetMarch("R31");
  f.models = std::move(models);
  // Each extra header byte moves every record one byte further, so shifts 1 to 3 cover each
  // misalignment of a 4-byte boundary.
  f.header_length = 168 + shift;
  return qb::Write(f).bytes;
}

// A hybrid IR model: the default accelerator node from input "input0" to
// output "output0", and one CPU node of `op_type` (attributes scale 2 and
// axis 1) from the float input "x" of four values to output "z". The
// compiled model's records lie `shift` bytes past the builder's places.
std::string HybridWithCpuNode(const std::string& op_type, uint32_t shift = 0) {
  namespace ib = ir_builder;
  ib::Graph g;
  g.name = "cpu";
  g.input = {ib::ValueInfo::Of("input0", ib::elem::kInt8, {1, 4, 4, 3}),
             ib::ValueInfo::Of("x", ib::elem::kFloat, {1, 4})};
  g.input_type = {ib::input_type::kS8, ib::input_type::kF32};
  g.output = {ib::ValueInfo::Of("output0", ib::elem::kInt8, {1, 2, 2, 10}),
              ib::ValueInfo::Of("z", ib::elem::kFloat, {1, 4})};
  ib::Node opu;
  opu.name = "model0";
  opu.op_type = "OPU";
  opu.input = {"input0"};
  opu.output = {"output0"};
  ib::Node cpu;
  cpu.name = "op";
  cpu.op_type = op_type;
  cpu.input = {"x"};
  cpu.output = {"z"};
  cpu.attribute = {ib::Attribute::Float("scale", 2.0f), ib::Attribute::Int("axis", 1)};
  g.node = {opu, cpu};
  // The accelerator node's compiled model travels inside the IR as a packed initializer, shifted
  // like a plain file.
  g.initializer = {ib::Tensor::PackedQxm(fx::AsString(Shifted({fx::Simple("model0")}, shift)))};
  return fx::SingleIr(g);
}

TEST(Misaligned, ModelInfoAndInferMatchTheAlignedFile) {
  ScratchDir dir;
  dir.Write("in.bin", std::string(4 * 4 * 16, '\x05'));
  std::string info[4], output[4];
  for (uint32_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    const std::string model =
        dir.Write("m.qxm", Shifted({fx::Simple("plain"), QuantiModel()}, shift));
    const ChildResult i = RunExecutable({"model_info", "--model_file=" + model}, dir.path());
    ASSERT_EQ(i.exit_code, 0) << i.err;
    info[shift] = ModeOutput(i.out);
    const ChildResult r = RunExecutable({"infer", "--model_file=" + model, "--model_name=plain",
                                         "--input_file=in.bin", "--enable_dump"},
                                        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    output[shift] = dir.Read("model_infer_output_0.bin");
  }
  // The golden case must include the scale-quantised output, so every kind of record is compared.
  EXPECT_TRUE(Contains(info[0], "SCALE")) << info[0];
  // The same in an IR file, whose compiled node also runs a CPU branch.
  dir.Write("x.txt", std::string("1 2 3 4"));
  std::string ir[4];
  for (uint32_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    const std::string model = dir.Write("m.ir", HybridWithCpuNode("Softmax", shift));
    const ChildResult i = RunExecutable({"model_info", "--model_file=" + model}, dir.path());
    ASSERT_EQ(i.exit_code, 0) << i.err;
    const ChildResult r = RunExecutable(
        {"infer", "--model_file=" + model, "--input_file=in.bin,x.txt", "--enable_dump",
         "--dump_format=txt", "--dump_txt_axis=0", "--dump_precision=3"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ir[shift] = ModeOutput(i.out) + dir.Read("model_infer_output_0.txt") +
                dir.Read("model_infer_output_1.txt");
  }
  // This is the softmax of 1, 2, 3, 4: e^1 / (e^1 + e^2 + e^3 + e^4) = 2.718 / 84.79 ≈ 0.032.
  EXPECT_TRUE(Contains(ir[0], "0.032 0.087 0.237 0.644")) << ir[0];
  // Every shifted file must describe and compute exactly what the aligned file (shift 0) does.
  for (uint32_t shift = 1; shift < 4; ++shift) {
    EXPECT_EQ(info[shift], info[0]) << shift;
    EXPECT_EQ(output[shift], output[0]) << shift;
    EXPECT_EQ(ir[shift], ir[0]) << shift;
  }
}

class PlugIns : public ::testing::Test {
 protected:
  ChildResult Run(const std::string& op_type, std::vector<std::string> flags) {
    const std::string model = dir_.Write("cpu.ir", HybridWithCpuNode(op_type));
    // The accelerator input is 256 zero bytes. Only the CPU node's output is checked.
    dir_.Write("d.bin", std::string(4 * 4 * 16, '\0'));
    dir_.Write("x.txt", std::string("1 2 3 4"));
    flags.insert(flags.begin(), {"infer", "--model_file=" + model, "--input_file=d.bin,x.txt",
                                 "--enable_dump", "--dump_format=txt", "--dump_txt_axis=0",
                                 "--dump_precision=3"});
    return RunExecutable(flags, dir_.path());
  }
  ScratchDir dir_;
};

TEST_F(PlugIns, RegisteredOperatorRunsInAModel) {
  const ChildResult r = Run("Echo", {"--register_op=Echo=Echo_layer_creator",
                                     "--plugin_dir=" + std::string(TOOL_ECHO_PLUGIN)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The plug-in's output is each input value times the node's scale attribute, 2.
  EXPECT_EQ(dir_.Read("model_infer_output_1.txt"), "2.000 4.000 6.000 8.000 \n");
  EXPECT_EQ(dir_.Read("model_infer_input_1.txt"), "1 2 3 4 \n");
}

TEST_F(PlugIns, UnregisteringComesBeforeRegistering) {
  const ChildResult builtin = Run("Softmax", {});
  ASSERT_EQ(builtin.exit_code, 0) << builtin.err;
  EXPECT_EQ(dir_.Read("model_infer_output_1.txt"), "0.032 0.087 0.237 0.644 \n");

  // The built-in Softmax is unregistered first, so the plug-in creator can take its name.
  const ChildResult replaced =
      Run("Softmax", {"--unregister_op=Softmax", "--register_op=Softmax=Echo_layer_creator",
                      "--plugin_dir=" + std::string(TOOL_ECHO_PLUGIN)});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  // The same model now gives the plug-in's doubled values instead of the softmax.
  EXPECT_EQ(dir_.Read("model_infer_output_1.txt"), "2.000 4.000 6.000 8.000 \n");
}

TEST_F(PlugIns, RegistrationFailuresStopBeforeLoading) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--register_op=Echo=Echo_layer_creator"}, "parameter error! please set --plugin_dir!"},
      {{"--register_op=Echo=Echo_layer_creator,Other", "--plugin_dir=" + std::string(TOOL_ECHO_PLUGIN)},
       "parameter error! please check register_op!"},
      {{"--register_op=Echo=missing_creator", "--plugin_dir=" + std::string(TOOL_ECHO_PLUGIN)},
       "parameter error! not find missing_creator in plugin, please check!"},
  };
  // Each registration error stops the run before any model is loaded, with the -1 status leaving
  // as 255.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ChildResult r = Run("Echo", c.flags);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_FALSE(Contains(r.out, "Load model to DDR cost")) << r.out;
  }
}

}  // namespace
}  // namespace vrt_tool
