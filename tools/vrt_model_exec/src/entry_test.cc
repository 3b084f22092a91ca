/*
 * Tests the tool's entry. Most cases run RunTool in a child process through RunEntry, because
 * gflags and glog are set up once per process and RunTool changes the environment. The child
 * prints whether the profiler variable is set after RunTool, so each case shows whether the run
 * got as far as setting it. Usage output is compared byte for byte with a reference file. Other
 * cases cover split, the operator registration helpers called in this process with the flags set
 * directly, and the exit statuses of the built executable.
 */
#include "entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "flags.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "tool_test_util.h"

namespace vrt_tool {
namespace {

namespace fs = std::filesystem;
using vrt_testing::ChildOptions;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

using testing::Contains;
using testing::ReadText;
using testing::RunExecutable;

// The reference usage text is read from the test data directory.
std::string Usage() { return ReadText(std::string(TOOL_TESTDATA_DIR) + "/usage.txt"); }

// Runs the tool's entry in a child process (flags and logging are set once
// per process). After it returns, the child prints the profiler variable.
ChildResult RunEntry(std::vector<std::string> args, ChildOptions options = {}) {
  // The variable is removed in the child first, so "profile unset" in the output means RunTool
  // returned before setting it.
  options.unset_env.push_back("QX_DNN_PROFILER_LOG_PATH");
  return RunInChild(
      [&args] {
        // The program name is put in front and the array ends with a null pointer, as main
        // receives it. The pointers refer into args, which outlives the call.
        args.insert(args.begin(), "vrt_model_exec");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int status = RunTool(static_cast<int>(args.size()), argv.data());
        const char* profile = getenv("QX_DNN_PROFILER_LOG_PATH");
        std::cout << (profile ? "profile=[" + std::string(profile) + "]" : "profile unset");
        return status;
      },
      options);
}

TEST(Usage, IsByteEqualToTheReference) { EXPECT_EQ(UsageText(), Usage()); }

TEST(Entry, HelpAndVersionAreAnsweredBeforeAnyFlag) {
  const std::string usage = Usage();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {{}, 255, usage},
      {{"-h"}, 0, usage},
      {{"--help", "--model_file=x"}, 0, usage},
      {{"-v"}, 0, "1.8.1\n"},
      {{"--version"}, 0, "1.8.1\n"},
      {{"run"},
       255,
       "\x1b[40;31m parameter error! please specify execution type: \"model_info\", \"infer\" or "
       "\"perf\"! \x1b[0m\n" +
           usage},
      {{"-x", "model_info"},
       255,
       "\x1b[40;31m parameter error! please specify execution type: \"model_info\", \"infer\" or "
       "\"perf\"! \x1b[0m\n" +
           usage},
  };
  // None of these runs reaches the variable or logging, so standard error stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const ChildResult r = RunEntry(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out + "profile unset");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, HelpAfterTheModeGoesToTheFlagLibrary) {
  // After a mode word, "-h" goes to gflags, so the tool's usage is not printed. The run cannot
  // succeed because no model was given.
  const ChildResult r = RunEntry({"infer", "-h"});
  EXPECT_FALSE(Contains(r.out, "vrt_model_exec [Option...] [Parameter]")) << r.out;
  EXPECT_FALSE(r.exited && r.exit_code == 0) << "no model was given";
}

TEST(Entry, MissingModelOrInputFileShowsTheUsage) {
  const std::string usage = Usage();
  const ChildResult no_model = RunEntry({"model_info"});
  EXPECT_EQ(no_model.exit_code, 255);
  EXPECT_TRUE(Contains(no_model.err, "parameter error! please set --model_file!")) << no_model.err;
  // The model check comes before the variable is set, so the output is the argv echo, the usage
  // and "profile unset".
  EXPECT_EQ(no_model.out, "vrt_model_exec model_info\n" + usage + "profile unset");

  const ChildResult no_input = RunEntry({"infer", "--model_file=m.qxm"});
  EXPECT_EQ(no_input.exit_code, 255);
  EXPECT_TRUE(Contains(no_input.err, "parameter error! please set --input_file!")) << no_input.err;
  EXPECT_TRUE(Contains(no_input.out, usage));
  // The input check comes after the variable is set, so it is present and empty.
  EXPECT_TRUE(Contains(no_input.out, "profile=[]")) << "set, to empty, without the flag";

  const ChildResult perf = RunEntry({"perf", "--model_file=m.qxm"});
  // perf does not need --input_file, so no error names it.
  EXPECT_FALSE(Contains(perf.err, "--input_file")) << perf.err;
}

TEST(Entry, ErrorRecordsGoThroughGlogToStandardError) {
  // "--model_file=" leaves the flag empty, which counts as missing.
  const ChildResult r = RunEntry({"model_info", "--model_file=", "--core_id=2"});
  // glog's prefix: severity letter, date, time, thread, file and line.
  EXPECT_TRUE(Contains(r.err, "E")) << r.err;
  EXPECT_TRUE(Contains(r.err, "] parameter error! please set --model_file!")) << r.err;
  EXPECT_TRUE(Contains(r.out, "vrt_model_exec model_info --model_file= --core_id=2\n")) << r.out;
}

class ProfilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vrt_profile_XXXXXX";
    // mkdtemp replaces the Xs in place, giving each test its own new directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProfilePath, MissingDirectoryOrRegularFileIsRefusedWithoutUsage) {
  std::ofstream(dir_ + "/file") << "x";
  // Both fail because profiler.log cannot be created in a missing directory or inside a regular
  // file.
  for (const std::string& path : {dir_ + "/absent", dir_ + "/file"}) {
    SCOPED_TRACE(path);
    const ChildResult r = RunEntry({"model_info", "--model_file=m.qxm", "--profile_path=" + path});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(Contains(r.err, "parameter error! profile_path: " + path + " does not exsit!"))
        << r.err;
    // Unlike a missing model file, a bad profile path does not print the usage.
    EXPECT_FALSE(Contains(r.out, "Usage:"));
  }
}

TEST_F(ProfilePath, ExistingDirectoryGetsAnEmptyProfilerLogAndTheVariable) {
  // The old content must be gone afterwards, because the check opens the log with truncation.
  std::ofstream(dir_ + "/profiler.log") << "old record";
  const ChildResult r = RunEntry({"perf", "--model_file=m.qxm", "--profile_path=" + dir_});
  EXPECT_TRUE(Contains(r.err, "profile_path: " + dir_ + " exsit!")) << r.err;
  EXPECT_TRUE(Contains(r.out, "profile=[" + dir_ + "]")) << r.out;
  EXPECT_TRUE(fs::exists(dir_ + "/profiler.log"));
  EXPECT_EQ(fs::file_size(dir_ + "/profiler.log"), 0u);
}

TEST_F(ProfilePath, EnvironmentValueIsReplacedWhenTheFlagIsAbsent) {
  // The inherited value is set in the child before RunTool. Without the flag it must come back
  // empty, and no profiler.log is made in the directory it named.
  const ChildResult r = RunInChild([this] {
    setenv("QX_DNN_PROFILER_LOG_PATH", dir_.c_str(), 1);
    std::string a0 = "vrt_model_exec", a1 = "perf", a2 = "--model_file=m.qxm";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    RunTool(3, argv);
    std::cout << "[" << getenv("QX_DNN_PROFILER_LOG_PATH") << "]";
    return 0;
  });
  EXPECT_TRUE(Contains(r.out, "[]")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ + "/profiler.log"));
}

TEST_F(ProfilePath, IsFolderExistCreatesOrEmptiesTheLog) {
  // is_folder_exist has no process-wide side effects, so it is called directly here.
  EXPECT_TRUE(is_folder_exist(dir_));
  EXPECT_EQ(fs::file_size(dir_ + "/profiler.log"), 0u);
  EXPECT_FALSE(is_folder_exist(dir_ + "/absent"));
}

// A limit of 0 behaves like no limit, because the size would have to reach -1.
TEST(Split, KeepsEveryPieceAndAppends) {
  struct Case {
    std::string text;
    char delim;
    int max;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,c", ',', -1, {"a", "b", "c"}},
      {"a,,b,", ',', -1, {"a", "", "b", ""}},
      {"", ',', -1, {""}},
      {",", ',', -1, {"", ""}},
      {"A=sym", '=', -1, {"A", "sym"}},
      {"a,b,c,d", ',', 3, {"a", "b", "c,d"}},
      {"a,b", ',', 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out;
    split(c.text, c.delim, out, c.max);
    EXPECT_EQ(out, c.pieces);
  }
  // out is not cleared, so the pieces follow "kept".
  std::vector<std::string> out = {"kept"};
  split("x,y", ',', out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// Sets the registration flags for one test and restores them.
class RegisterOp : public ::testing::Test {
 protected:
  // The flags are process-wide globals, so each test clears them so that values do not carry over
  // into the next test.
  void TearDown() override {
    FLAGS_register_op.clear();
    FLAGS_unregister_op.clear();
    FLAGS_plugin_dir.clear();
  }
  // Records each registration and keeps whatever the helper wrote to standard error.
  int Apply() {
    int status = 0;
    err_ = vrt_testing::CaptureStderr([&] {
      status = apply_register_op([this](const std::string& type, void* creator) {
        registered_.emplace_back(type, creator);
      });
    });
    return status;
  }
  std::vector<std::pair<std::string, void*>> registered_;
  std::string err_;
};

using Creator = const char* (*)();

TEST_F(RegisterOp, NeedsAPluginDirectory) {
  FLAGS_register_op = "A=tool_test_creator";
  EXPECT_EQ(Apply(), -1);
  EXPECT_TRUE(Contains(err_, "parameter error! please set --plugin_dir!")) << err_;
  EXPECT_TRUE(registered_.empty());
}

TEST_F(RegisterOp, PairsBeforeAMalformedOneStayRegistered) {
  // "B" has no '=', so it fails after A has already been registered.
  FLAGS_register_op = "A=tool_test_creator,B";
  FLAGS_plugin_dir = TOOL_TEST_PLUGIN_A;
  EXPECT_EQ(Apply(), -1);
  EXPECT_TRUE(Contains(err_, "parameter error! please check register_op!")) << err_;
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].first, "A");
  // This calls the creator found in the test plug-in, whose symbol returns "a".
  EXPECT_STREQ(reinterpret_cast<Creator>(registered_[0].second)(), "a");

  registered_.clear();
  // Three parts are refused before any symbol lookup, so nothing is registered.
  FLAGS_register_op = "A=B=C";
  EXPECT_EQ(Apply(), -1);
  EXPECT_TRUE(Contains(err_, "parameter error! please check register_op!")) << err_;
  EXPECT_TRUE(registered_.empty());
}

TEST_F(RegisterOp, UnknownSymbolIsNamed) {
  FLAGS_register_op = "A=missing_layer_creator";
  FLAGS_plugin_dir = TOOL_TEST_PLUGIN_A;
  EXPECT_EQ(Apply(), -1);
  EXPECT_TRUE(Contains(err_,
                       "parameter error! not find missing_layer_creator in plugin, please "
                       "check!"))
      << err_;
}

TEST_F(RegisterOp, UnregisterHandsOverEveryPiece) {
  // The empty piece between the commas is handed over too.
  FLAGS_unregister_op = "Softmax,,Gemm";
  std::vector<std::string> types;
  apply_unregister_op([&](const std::string& type) { types.push_back(type); });
  EXPECT_EQ(types, (std::vector<std::string>{"Softmax", "", "Gemm"}));
  FLAGS_unregister_op.clear();
  // With the flag empty nothing is handed over, so the count stays at 3.
  apply_unregister_op([&](const std::string& type) { types.push_back(type); });
  EXPECT_EQ(types.size(), 3u);
}

TEST(Executable, ExitStatusesAsTheShellSeesThem) {
  // RunExecutable starts the built binary, so main's -1 is seen as the shell sees it, 255.
  const ChildResult none = RunExecutable({});
  EXPECT_EQ(none.exit_code, 255);
  EXPECT_EQ(none.out, Usage());
  const ChildResult version = RunExecutable({"-v"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "1.8.1\n");
}

}  // namespace
}  // namespace vrt_tool
