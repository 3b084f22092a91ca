/*
 * Checks the operation timer singleton, running every scenario in a child process so each test
 * starts from an empty timer and leaves nothing behind in the test binary. Samples go in through
 * UpdateTimerMap as a name and an integer duration, and the JSON document from JsonStr shows each
 * duration divided by 1000 (150 becomes 0.15). DocumentOf sends the child's document back over
 * stdout, where it is compared as text or as parsed JSON. The ProfileDir fixture gives each test
 * its own directory and runs children with the profiler log path set in their environment. Those
 * children end through exit(), and the parent then reads the profiler.log the timer left behind.
 */
#include "profiler/operation_timer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "util/configuration.h"

namespace vanto {
namespace dnn {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::pair<std::string, uint64_t>>;

// Samples are fed in the given order, which matters wherever sums depend on first-seen order.
void Record(const Samples& samples) {
  for (const auto& s : samples) OperationTimer::GetInstance()->UpdateTimerMap(s.first, s.second);
}

// The document of a fresh process that recorded `samples`.
std::string DocumentOf(const Samples& samples) {
  // A fresh child holds a singleton with no earlier samples, so the document reflects exactly
  // `samples`.
  const vrt_testing::ChildResult child = vrt_testing::RunInChild([&] {
    Record(samples);
    const std::string doc = OperationTimer::GetInstance()->JsonStr();
    // The document is written raw and flushed so that all of it reaches the captured output before
    // the child returns.
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
    return 0;
  });
  // EXPECT rather than ASSERT because the helper returns a value; on failure the caller still gets
  // whatever output was captured, and stderr is printed.
  EXPECT_TRUE(child.exited && child.exit_code == 0) << child.err;
  return child.out;
}

// nlohmann::json objects compare by key, so the order of keys given here does not matter.
nlohmann::json Times(double min, double max, double avg) {
  return {{"min_time", min}, {"max_time", max}, {"avg_time", avg}};
}

// A directory of its own per test, removed afterwards.
class ProfileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each directory name joins the process id and the test name, so tests in one run and
    // concurrent runs of the binary never share a directory; remove_all clears anything left under
    // the same name.
    dir_ = fs::path(::testing::TempDir()) /
           ("operation_timer_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `record` in a child with profiling into `profile_path`; the child
  // leaves through exit(), so the timer writes its file.
  vrt_testing::ChildResult ExitAfter(const std::function<void()>& record,
                                     const std::string& profile_path) {
    vrt_testing::ChildOptions options;
    // The variable is set only in the child's environment, never in the test process.
    options.set_env["QX_DNN_PROFILER_LOG_PATH"] = profile_path;
    return vrt_testing::RunInChild(
        [&] {
          // Exit code 3 marks a child whose configuration did not pick up the path, so that case
          // cannot be mistaken for a timer failure.
          if (Configuration::GetInstance()->GetProfilerLogPath() != profile_path) return 3;
          record();
          // exit() runs the normal process shutdown in which the timer writes its file; the return
          // after it never runs and only gives the lambda its int type.
          std::exit(0);
          return 0;
        },
        options);
  }

  std::string ProfileLog() const {
    // A missing file leaves the stream failed, and the result is then an empty string.
    std::ifstream in(dir_ / "profiler.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST(OperationTimerTest, OneCpuSampleGivesTheExactDocument) {
  // The exact text pins the layout: a two-space indent, keys in alphabetical order at every level,
  // an OPU entry of zeros even with no OPU samples, and task_latency null when no task samples
  // were recorded.
  EXPECT_EQ(DocumentOf({{"Conv_conv1", 150}}),
            "{\n"
            "  \"chip_latency\": {\n"
            "    \"CPU_inference_time_cost\": {\n"
            "      \"avg_time\": 0.15,\n"
            "      \"max_time\": 0.15,\n"
            "      \"min_time\": 0.15\n"
            "    },\n"
            "    \"OPU_inference_time_cost\": {\n"
            "      \"avg_time\": 0.0,\n"
            "      \"max_time\": 0.0,\n"
            "      \"min_time\": 0.0\n"
            "    }\n"
            "  },\n"
            "  \"model_latency\": {\n"
            "    \"Conv_conv1\": {\n"
            "      \"avg_time\": 0.15,\n"
            "      \"max_time\": 0.15,\n"
            "      \"min_time\": 0.15\n"
            "    }\n"
            "  },\n"
            "  \"task_latency\": null\n"
            "}");
}

TEST(OperationTimerTest, EntriesKeepCountMinimumMaximumAndAverage) {
  const auto doc = nlohmann::json::parse(
      DocumentOf({{"a", 100}, {"a", 300}, {"a", 200}, {"zero", 5}, {"zero", 0}, {"zero", 7}}));
  EXPECT_EQ(doc["model_latency"]["a"], Times(0.1, 0.3, 0.2));
  EXPECT_EQ(doc["model_latency"]["zero"], Times(0.0, 0.007, 0.004));
}

TEST(OperationTimerTest, TaskTimesAloneLeaveModelLatencyNull) {
  const auto doc =
      nlohmann::json::parse(DocumentOf({{"TaskPendingTime", 40}, {"TaskRunningTime", 2000}}));
  EXPECT_TRUE(doc["model_latency"].is_null());
  EXPECT_EQ(doc["task_latency"],
            (nlohmann::json{{"TaskPendingTime", Times(0.04, 0.04, 0.04)},
                            {"TaskRunningTime", Times(2.0, 2.0, 2.0)}}));
  EXPECT_EQ(doc["chip_latency"]["CPU_inference_time_cost"], Times(0, 0, 0));
  EXPECT_EQ(doc["chip_latency"]["OPU_inference_time_cost"], Times(0, 0, 0));
}

TEST(OperationTimerTest, OnlyUpperCaseOpuPrefixCountsAsAccelerator) {
  const auto doc = nlohmann::json::parse(DocumentOf(
      {{"OPU", 1000}, {"opu_x", 2000}, {"OPU_x", 4000}, {"n_input_layout_convert", 8000}}));
  EXPECT_EQ(doc["chip_latency"]["OPU_inference_time_cost"], Times(4, 4, 4));
  EXPECT_EQ(doc["chip_latency"]["CPU_inference_time_cost"], Times(11, 11, 11));
  EXPECT_EQ(doc["model_latency"].size(), 4u);
}

TEST(OperationTimerTest, ChipSumsAddInFirstSeenOrder) {
  // 0.1 + 0.2 + 0.3 in this order; key order (a, b, c) would give 0.6.
  const std::string doc = DocumentOf({{"c", 100}, {"b", 200}, {"a", 300}});
  // Each model entry on its own is 0.1, 0.2 or 0.3, so only the CPU chip sum can produce this
  // text.
  EXPECT_NE(doc.find("\"avg_time\": 0.6000000000000001"), std::string::npos) << doc;
}

TEST(OperationTimerTest, ConcurrentSamplesAreAllCounted) {
  const vrt_testing::ChildResult child = vrt_testing::RunInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i) {
          // Thread 3 at iteration 7 records the only 9000 sample under the shared name; each
          // thread also records under a name of its own.
          OperationTimer::GetInstance()->UpdateTimerMap("shared", t == 3 && i == 7 ? 9000 : 1000);
          OperationTimer::GetInstance()->UpdateTimerMap("own" + std::to_string(t), 1000);
        }
      });
    }
    // All threads are joined before JsonStr, so the document includes every sample.
    for (auto& th : threads) th.join();
    const std::string out = OperationTimer::GetInstance()->JsonStr();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  });
  // Only a normal exit is asserted here; the exit code is not checked.
  ASSERT_TRUE(child.exited) << child.err;
  // The average 1.004 is (1999 × 1000 + 9000) / 2000 = 1004, divided by 1000; losing even one 1000
  // sample would change it to about 1.004002.
  const auto result = nlohmann::json::parse(child.out);
  // 2000 samples of 1 ms, one of them 9 ms: the average shows the count.
  EXPECT_EQ(result["model_latency"]["shared"], Times(1.0, 9.0, 1.004));
  // Five entries: shared plus own0 to own3.
  EXPECT_EQ(result["model_latency"].size(), 5u);
}

TEST_F(ProfileDir, NothingRecordedWritesNoFile) {
  const auto child = ExitAfter([] {}, dir_.string());
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.err;
  // With no samples recorded, the timer creates no profiler.log at exit.
  EXPECT_FALSE(fs::exists(dir_ / "profiler.log"));
}

TEST_F(ProfileDir, DocumentIsAppendedAfterTheToolsPart) {
  // The file already holds 8 bytes, and the checks below show that the document is appended after
  // them rather than replacing them.
  std::ofstream(dir_ / "profiler.log", std::ios::binary) << "doc\n***\n";
  const auto child =
      ExitAfter([] { OperationTimer::GetInstance()->UpdateTimerMap("OPU_n", 2500); }, dir_.string());
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.err;
  const std::string log = ProfileLog();
  ASSERT_EQ(log.rfind("doc\n***\n{\n", 0), 0u) << log;
  // The document ends with its closing brace and no trailing newline.
  EXPECT_EQ(log.back(), '}');
  // Skipping the 8 prefilled bytes leaves only the document for parsing.
  const auto doc = nlohmann::json::parse(log.substr(8));
  EXPECT_EQ(doc["chip_latency"]["OPU_inference_time_cost"], Times(2.5, 2.5, 2.5));
}

TEST_F(ProfileDir, UnopenableFileIsLoggedAndTheProcessExitsNormally) {
  const fs::path regular = dir_ / "plain";
  std::ofstream(regular) << "x";
  // The path runs through a regular file, so no directory can exist there and opening profiler.log
  // beneath it fails.
  const std::string path = (regular / "sub").string();
  const auto child =
      ExitAfter([] { OperationTimer::GetInstance()->UpdateTimerMap("a", 1); }, path);
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 0);
  // The failure shows up only as a message on stderr that carries the full file path; the exit
  // code stays 0.
  EXPECT_NE(child.err.find("file " + path + "/profiler.log open fail"), std::string::npos)
      << child.err;
}

TEST_F(ProfileDir, InvalidUtf8NameIsWrittenWithReplacementCharacter) {
  // The 0xff byte is not valid UTF-8. The written name carries EF BF BD, the UTF-8 encoding of
  // U+FFFD, in its place, and the write still succeeds.
  const auto child = ExitAfter(
      [] { OperationTimer::GetInstance()->UpdateTimerMap(std::string("conv\xff") + "1", 10); },
      dir_.string());
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.err;
  const std::string log = ProfileLog();
  EXPECT_NE(log.find("\"conv\xEF\xBF\xBD" "1\""), std::string::npos) << log;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
