// The built tool run as a user runs it, over model files written by the
// model builder, in scratch working directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/model_fixtures_test_util.h"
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
  const std::string marker = "ms.\n";
  const size_t load = out.find("Load model to DDR cost ");
  if (load == std::string::npos) return "";
  return out.substr(out.find(marker, load) + marker.size());
}

// A model of every quantisation kind: a SHIFT input of four channels in
// layout code 1, then NONE, SCALE and SHIFT outputs.
qb::Model QuantiModel() {
  qb::Feature in = fx::Feat("in0", {1, 4, 4, 4}, {1, 4, 4, 16}, 1, 0, 1);
  in.SetShifts({1, 2, 3, 4});
  qb::Feature none = fx::Feat("none", {1, 1, 1, 3}, {1, 1, 1, 4}, 5);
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
    flags.insert(flags.begin(), {"model_info", "--model_file=" + plain_ + "," + quanti_});
    return RunExecutable(flags, dir_.path());
  }
  ScratchDir dir_;
  std::string plain_, quanti_;
};

TEST_F(Info, TwoFilesPrintTheListThenEveryModel) {
  const ChildResult r = Run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ModeOutput(r.out), ReadText(std::string(TOOL_TESTDATA_DIR) + "/model_info.txt"));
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
  EXPECT_EQ(all.substr(all.size() - block.size()), block) << "the last block of the golden text";
}

TEST_F(Info, UnknownModelNameIsRefusedWithTheList) {
  const ChildResult r = Run({"--model_name=Q"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(Contains(r.err,
                       "parameter error! model_name [Q] is not found;\nThis model file has 2 "
                       "model:\n[plain]\t[q]\t\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "get model information failed, error code:-1")) << r.err;
  EXPECT_EQ(ModeOutput(r.out), "");
}

}  // namespace
}  // namespace vrt_tool
