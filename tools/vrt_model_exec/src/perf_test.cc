#include "perf.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "entry.h"
#include "flags.h"
#include "model/model_fixtures_test_util.h"
#include "opu_standin.h"
#include "support/child_process.h"
#include "tool_test_util.h"

namespace vrt_tool {
namespace {

namespace fx = vanto::dnn::fixtures;
using testing::RunExecutable;
using testing::ScratchDir;
using vrt_testing::ChildOptions;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

// ---- Statistics, report and profile texts ----------------------------------

TEST(PerfStats, ZeroLatencyNeverBecomesTheMinimum) {
  // A fresh PerfStats starts from sentinels: numeric_limits<float>::min() is the smallest positive
  // normal value, not the most negative one. Because of these sentinels, the first Add replaces
  // both the maximum and the minimum.
  PerfStats stats;
  EXPECT_EQ(stats.max_latency, std::numeric_limits<float>::min());
  EXPECT_EQ(stats.min_latency, std::numeric_limits<float>::max());
  EXPECT_EQ(stats.AverageLatency(), 0.0f);
  // Two of the four latencies are 0. They still raise the frame count and the total, but the
  // minimum ends at 0.5, so a zero latency is never taken as the minimum. Trace: the total is 0 +
  // 2.5 + 0.5 + 0 = 3.0, and the average is 3.0 / 4 = 0.75.
  for (float latency : {0.0f, 2.5f, 0.5f, 0.0f}) stats.Add(latency);
  EXPECT_EQ(stats.finished_frame, 4);
  EXPECT_EQ(stats.total_latency, 3.0f);
  EXPECT_EQ(stats.max_latency, 2.5f);
  EXPECT_EQ(stats.min_latency, 0.5f);
  EXPECT_EQ(stats.AverageLatency(), 0.75f);
}

TEST(PerfStats, FramesPerSecondNeitherOverflowsNorDividesByZero) {
  const struct {
    int64_t frames, elapsed_us;
    double fps;
  } cases[] = {
      {0, 1000, 0.0},
      {7, 0, 0.0},
      {50, 100000, 500.0},
      // frames x 1000 leaves 32 bits here.
      {3000000, 1000000, 3000000.0},
  };
  // Worked rate: 50 frames in 100000 us is 50 / 0.1 s = 500. For the last case, 3000000 x 1000 =
  // 3e9, which only a 64-bit or floating intermediate holds. EXPECT_EQ can compare doubles exactly
  // because each expected rate is exactly representable.
  for (const auto& c : cases) {
    EXPECT_EQ(FramesPerSecond(c.frames, c.elapsed_us), c.fps) << c.frames << " / " << c.elapsed_us;
  }
}

// Feeds the latencies through Add, so the summary has the same sentinels and totals a real run
// would. An empty list leaves finished_frame at 0.
PerfSummary Summary(int threads, std::initializer_list<float> latencies, int64_t run_time_us) {
  PerfSummary summary;
  summary.thread_count = threads;
  for (float latency : latencies) summary.stats.Add(latency);
  summary.run_time_us = run_time_us;
  return summary;
}

TEST(PerfReport, FollowsTheStreamFormat) {
  std::ostringstream plain;
  // Trace: 3 frames total 4.5 ms, so the average is 1.5. A run time of 35812 us prints as 35.812
  // ms. The rate is 3 / 0.035812 s, about 83.7708, shown with the stream's default six significant
  // digits.
  PrintPerfReport(plain, Summary(2, {1.5f, 2.0f, 1.0f}, 35812));
  EXPECT_EQ(plain.str(),
            "\nRunning condition:\n"
            "  Thread number is: 2\n"
            "  Frame count   is: 3\n"
            "  Program run time: 35.812 ms\n"
            "Perf result:\n"
            "  Frame totally latency is: 4.5 ms\n"
            "  Average    latency    is: 1.5 ms\n"
            "  Frame      rate       is: 83.7708 FPS\n");

  // After a progress line the reals are fixed with 6 decimals; no frame
  // shows zeros, not nan.
  std::ostringstream fixed;
  // Puts the stream in the state a progress line leaves it in, so the report must print in that
  // format rather than reset it.
  fixed << std::fixed << std::setprecision(6);
  // With no frame, the 1500 us run time prints as 1.500000 ms, while the average and the rate come
  // out as 0.
  PrintPerfReport(fixed, Summary(8, {}, 1500));
  EXPECT_EQ(fixed.str(),
            "\nRunning condition:\n"
            "  Thread number is: 8\n"
            "  Frame count   is: 0\n"
            "  Program run time: 1.500000 ms\n"
            "Perf result:\n"
            "  Frame totally latency is: 0.000000 ms\n"
            "  Average    latency    is: 0.000000 ms\n"
            "  Frame      rate       is: 0.000000 FPS\n");
}

TEST(PerfReport, ProgressLineSwitchesTheStreamToFixed) {
  std::ostringstream out;
  PerfStats stats;
  stats.Add(1.5f);
  stats.Add(0.5f);
  // Trace: the average is (1.5 + 0.5) / 2 = 1.0, and two frames over 4000 us give 2 / 0.004 s =
  // 500 FPS.
  PrintProgressLine(out, stats, 4000);
  // The value written after the line still shows six fixed decimals, proving the format stays on
  // the stream.
  out << 2.25;
  EXPECT_EQ(out.str(),
            "Frame count: 2,  Thread Average: 1.000000 ms,  thread max latency: 1.500000 ms,  "
            "thread min latency: 0.500000 ms,  FPS: 500.000000\n2.250000");
}

TEST(PerfProfile, IsThePrettyJsonThenStars) {
  // FlagSaver restores every flag when the test ends, so the changed core_id and model_name cannot
  // reach later tests.
  gflags::FlagSaver saver;
  FLAGS_core_id = 2;
  FLAGS_model_name = "mobilenet";
  // Members come out in key order, so perf_result precedes running_condition. Trace: 2 frames over
  // 2500 us give 800 FPS, the average is 1.0, and run_time is 2500 us shown as 2.5 ms. Whole
  // doubles keep their ".0".
  EXPECT_EQ(PerfProfileText(Summary(8, {1.5f, 0.5f}, 2500)),
            "{\n"
            "  \"perf_result\": {\n"
            "    \"FPS\": 800.0,\n"
            "    \"average_latency\": 1.0\n"
            "  },\n"
            "  \"running_condition\": {\n"
            "    \"core_id\": 2,\n"
            "    \"frame_count\": 2,\n"
            "    \"model_name\": \"mobilenet\",\n"
            "    \"run_time\": 2.5,\n"
            "    \"thread_num\": 8\n"
            "  }\n"
            "}\n***\n");

  // No frame gives zeros; a name that is not UTF-8 still gives a document.
  FLAGS_model_name = "bad\xff";
  // The model name ends in a byte that is not valid UTF-8. The test only requires that the text
  // before the stars still parses.
  const std::string text = PerfProfileText(Summary(1, {}, 0));
  // Only the text before "***" is JSON, because the marker and a newline follow the object.
  const nlohmann::json profile = nlohmann::json::parse(text.substr(0, text.find("***")));
  EXPECT_EQ(profile["perf_result"]["FPS"], 0.0);
  EXPECT_EQ(profile["perf_result"]["average_latency"], 0.0);
  EXPECT_EQ(profile["running_condition"]["frame_count"], 0);
}

// ---- Whole runs ------------------------------------------------------------

// A one-model compiled file in a scratch directory, and the tool's perf mode
// run on it.
class PerfRunTest : public ::testing::Test {
 protected:
  // dir_ is declared before model_, so it is built first and can write the file here. Swapping the
  // two fields would use dir_ before it exists.
  PerfRunTest() : model_(dir_.Write("perf.qxm", fx::QxmFile({fx::Simple("perf_model")}))) {}

  std::vector<std::string> Args(const std::vector<std::string>& flags) const {
    // The mode word must be the first argument. The case's flags follow the model file, so a case
    // can add to or repeat flags.
    std::vector<std::string> args = {"perf", "--model_file=" + model_};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }

  // The built executable, in the scratch directory.
  ChildResult Run(const std::vector<std::string>& flags) const {
    // The child's working directory is the scratch directory, so relative names such as in.bin
    // resolve there.
    return RunExecutable(Args(flags), dir_.path());
  }

  // The tool's entry in a child process of its own, after before_run (the
  // child's stand-in settings); the child leaves with the entry's status.
  ChildResult RunEntry(const std::vector<std::string>& flags,
                       const std::function<void()>& before_run) const {
    std::vector<std::string> args = Args(flags);
    // RunTool takes argc and argv as main does, so the program name goes first.
    args.insert(args.begin(), "vrt_model_exec");
    ChildOptions options;
    options.set_env = {{"OPU_STANDIN_TIME_SCALE", "0"}};
    // Keeps a profiler path in the test's own environment from reaching the child.
    options.unset_env = {"QX_DNN_PROFILER_LOG_PATH"};
    return RunInChild(
        [&args, &before_run] {
          before_run();
          std::vector<char*> argv;
          // data() gives a writable char* into strings that args owns. args lives through the
          // RunTool call, and argv ends in nullptr like main's.
          for (std::string& arg : args) argv.push_back(arg.data());
          argv.push_back(nullptr);
          // The entry's status becomes the child's exit status, of which only the low 8 bits reach
          // the parent.
          return RunTool(static_cast<int>(args.size()), argv.data());
        },
        options);
  }

  // The profile's JSON document (the text before the "***" line).
  nlohmann::json ProfileJson() const {
    const std::string profile = dir_.Read("profiler.log");
    // The file holds the JSON, then "\n***\n", then the runtime's own record. If the marker is
    // missing, find gives npos and the whole file is parsed.
    return nlohmann::json::parse(profile.substr(0, profile.find("\n***\n")));
  }

  ScratchDir dir_;
  std::string model_;
};

// The text with every run of digits and points replaced by one '#'.
std::string NumbersMasked(const std::string& text) {
  std::string masked;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned char keeps isdigit defined for bytes above 127.
    const bool number = std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.';
    if (!number) {
      masked += text[i];
    } else if (masked.empty() || masked.back() != '#') {
      masked += '#';
    }
  }
  return masked;
}

// The frame counts of the progress lines of standard output; any other
// line that begins like one fails the test.
std::vector<int> ProgressFrames(const std::string& out) {
  std::vector<int> frames;
  std::istringstream lines(out);
  const std::string head = "Frame count: ";
  for (std::string line; std::getline(lines, line);) {
    // compare returns non-zero unless the line starts with the head. A shorter line just fails the
    // compare.
    if (line.compare(0, head.size(), head) != 0) continue;
    EXPECT_EQ(NumbersMasked(line),
              "Frame count: #,  Thread Average: # ms,  thread max latency: # ms,  "
              "thread min latency: # ms,  FPS: #");
    // stoi reads the digits after the head and stops at the comma.
    frames.push_back(std::stoi(line.substr(head.size())));
  }
  return frames;
}

std::string ReportLine(const std::string& out, const std::string& head) {
  const size_t start = out.find(head);
  // The placeholder never equals an expected value, so a missing line fails the comparison and
  // shows which head was missing.
  if (start == std::string::npos) return "(no " + head + ")";
  // Returns the text from the end of the head to the next newline. If there is no newline, find
  // gives npos and substr stops at the end of the output.
  return out.substr(start + head.size(), out.find('\n', start) - start - head.size());
}

TEST_F(PerfRunTest, ProgressLinesFollowTheFrameCount) {
  const struct {
    int frame_count;
    std::vector<int> progress;
  } cases[] = {
      {50, {50}},
      {1000, {200, 400, 600, 800, 1000}},
      {0, {}},
  };
  // With one thread the count is exact. A progress line appears every 200 frames and at the final
  // count (50 gives just {50}), and a frame count of 0 prints none.
  for (const auto& c : cases) {
    const ChildResult result =
        Run({"--frame_count=" + std::to_string(c.frame_count), "--thread_num=1"});
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(ProgressFrames(result.out), c.progress);
    EXPECT_EQ(ReportLine(result.out, "  Frame count   is: "), std::to_string(c.frame_count));
    EXPECT_EQ(ReportLine(result.out, "  Thread number is: "), "1");
  }
}

// Asking for 12 threads is lowered to kMaxPerfThreads, 8, with the warning on standard error.
TEST_F(PerfRunTest, ThreadNumberAboveEightRunsEightThreads) {
  const ChildResult result =
      Run({"--frame_count=40", "--thread_num=12", "--profile_path=" + dir_.path()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("[WARNNING]: THE MAXIMUM NUMBER OF THREAD IS 8\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReportLine(result.out, "  Thread number is: "), "8");
  // Each thread may start one inference after another reached the count.
  const int frames = std::stoi(ReportLine(result.out, "  Frame count   is: "));
  EXPECT_GE(frames, 40);
  // Up to seven other threads may each start one more inference after the count is reached, so the
  // total is at most 40 + 7 = 47.
  EXPECT_LE(frames, 47);
  const nlohmann::json json = ProfileJson();
  EXPECT_EQ(json["running_condition"]["thread_num"], 8);
  EXPECT_EQ(json["running_condition"]["frame_count"], frames);
  EXPECT_EQ(json["running_condition"]["model_name"], "perf_model");
}

TEST_F(PerfRunTest, NegativeThreadNumberIsRefused) {
  const ChildResult result = Run({"--thread_num=-1"});
  // The parameter error's -1 leaves the process as 255 (its low byte). It happens before the
  // measured run, so no report is printed.
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_NE(result.err.find("parameter error! thread_num must not be negative, given: -1"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Running condition:"), std::string::npos);
}

// A perf time of -1 minutes has already passed when the run starts, so no frame runs.
TEST_F(PerfRunTest, PassedTimeLimitRunsNoFrame) {
  const ChildResult result =
      Run({"--perf_time=-1", "--thread_num=2", "--profile_path=" + dir_.path()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReportLine(result.out, "  Frame count   is: "), "0");
  // These lines print "0" rather than "0.000000" because no progress line ever switched the stream
  // to fixed notation.
  EXPECT_EQ(ReportLine(result.out, "  Average    latency    is: "), "0 ms");
  EXPECT_EQ(ReportLine(result.out, "  Frame      rate       is: "), "0 FPS");
  const nlohmann::json json = ProfileJson();
  EXPECT_EQ(json["perf_result"]["FPS"], 0.0);
  EXPECT_EQ(json["perf_result"]["average_latency"], 0.0);
  EXPECT_EQ(json["running_condition"]["frame_count"], 0);
}

TEST_F(PerfRunTest, ProfileHoldsTheJsonThenTheRuntimeRecord) {
  const ChildResult result = Run(
      {"--frame_count=30", "--thread_num=2", "--core_id=1", "--profile_path=" + dir_.path()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string profile = dir_.Read("profiler.log");
  const size_t stars = profile.find("\n***\n");
  ASSERT_NE(stars, std::string::npos) << profile;
  const std::string document = profile.substr(0, stars);
  // Members in this order, pretty-printed with two spaces.
  EXPECT_EQ(NumbersMasked(document),
            "{\n  \"perf_result\": {\n    \"FPS\": #,\n    \"average_latency\": #\n  },\n"
            "  \"running_condition\": {\n    \"core_id\": #,\n    \"frame_count\": #,\n"
            "    \"model_name\": \"perf_model\",\n    \"run_time\": #,\n    \"thread_num\": #\n"
            "  }\n}");
  const nlohmann::json json = nlohmann::json::parse(document);
  EXPECT_EQ(json["running_condition"]["core_id"], 1);
  EXPECT_EQ(json["running_condition"]["thread_num"], 2);
  EXPECT_EQ(std::to_string(json["running_condition"]["frame_count"].get<int>()),
            ReportLine(result.out, "  Frame count   is: "));
  // The runtime's own record is appended at exit.
  const nlohmann::json runtime = nlohmann::json::parse(profile.substr(stars + 5));
  EXPECT_TRUE(runtime.contains("task_latency")) << profile;
}

TEST_F(PerfRunTest, StagedModelReadsItsInputAndIsContinued) {
  const std::string staged = dir_.Write("staged.qxm", fx::QxmFile({testing::ThreeStageModel()}));
  // 4 x 4 x 16 = 256 bytes, matching the tool's "file length: 256".
  dir_.Write("in.bin", std::string(4 * 4 * 16, '\x01'));
  const ChildResult result = RunExecutable(
      {"perf", "--model_file=" + staged, "--input_file=in.bin", "--frame_count=10",
       "--thread_num=2"},
      dir_.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("file length: 256\n"), std::string::npos) << result.out;
  const int frames = std::stoi(ReportLine(result.out, "  Frame count   is: "));
  EXPECT_GE(frames, 10);
  // With two threads, one extra inference may start after the tenth.
  EXPECT_LE(frames, 11);
  // No " failed" on standard error means every continue and wait of the three stages succeeded.
  EXPECT_EQ(result.err.find(" failed"), std::string::npos) << result.err;
}

TEST_F(PerfRunTest, FailedInferenceIsReportedAndNotCounted) {
  const ChildResult result = RunEntry({"--frame_count=20", "--thread_num=1"}, [] {
    opu_standin_fail(OPU_STANDIN_FAIL_SUBMIT, 5, 1);
  });
  // The exit code is the low byte of the runtime status.
  EXPECT_EQ(result.exit_code, (-6000012) & 0xff) << result.err;
  EXPECT_EQ(ReportLine(result.out, "  Frame count   is: "), "19");
  EXPECT_NE(result.err.find("qxDNNWaitTaskDone failed, error code:-6000012"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("model performance failed, error code:-6000012"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vrt_tool
