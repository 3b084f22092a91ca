/*
 * Checks the process-wide settings by building them in a fresh child process for each case, so
 * every case starts with no instance, exactly the chosen variables and the chosen chip code. Build
 * runs the child, which prints each setting as a "CFG key=value" line on standard output. The
 * parent parses those lines into an Outcome, together with the records the child wrote to its
 * error stream. The cases then compare log thresholds, paths and limits, the chip table and the
 * accelerator runtime's march, mapping files of many shapes, and plug-in loading.
 */
#include "util/configuration.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "opu_standin.h"
#include "plugin/plugin_mgr.h"
#include "qxrt/qxrt_core.h"
#include "support/child_process.h"
#include "vantolog/logging.h"

// The accelerator runtime's configuration as it stands (exported for tests
// and debug tools).
extern "C" qxrt_global_config_t qxrt_global_config;
extern "C" uint32_t qxrtInternalGetMarch(void);

namespace vanto {
namespace dnn {
namespace {

using vrt_testing::ChildOptions;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

// Build unsets each of these that a case does not set, so values inherited from the runner's
// environment cannot reach a child.
const char* const kVariables[] = {
    "QX_DNN_LOG_LEVEL",          "_QX_DNN_LOG_LEVEL_", "QX_DNN_CONV_MAP_PATH",
    "QX_DNN_DUMP_PATH",          "QX_DNN_PLUGIN_PATH", "QX_DNN_PROFILER_LOG_PATH",
    "QX_MAX_TASK_NUM",           "QX_MAX_THREAD_NUM",  "_QX_DNN_DUMP_INTERMEDIATE_",
    "QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES", "QXRT_LOG_LEVEL"};

// Reads the three letters of a chip code, lowest byte first, as GetChipType lays them out; the top
// byte is ignored.
std::string Tag(uint32_t code) {
  std::string s;
  for (int i = 0; i < 3; ++i) s += static_cast<char>((code >> (8 * i)) & 0xFF);
  return s;
}

// What one process's configuration came out as.
struct Outcome {
  // Keyed by the text between "CFG " and "=", e.g. "tasks" or "map:out0".
  std::map<std::string, std::string> values;
  std::string err;  // the records written while it was built
  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    // An absent key yields "<missing>", so a setting the child never printed cannot match an
    // expected empty value such as the profiler path "".
    return it == values.end() ? "<missing>" : it->second;
  }
};

// Builds the configuration in a child with exactly `env` set, on a driver
// reporting `chip`, and reads it back.
Outcome Build(const std::map<std::string, std::string>& env, uint32_t chip = OPU_STANDIN_CHIP_R31,
              const std::function<void(std::ostream&)>& extra = nullptr) {
  ChildOptions options;
  options.set_env = env;
  // Only the listed variables the case leaves out are removed, so the child sees exactly `env`
  // among them.
  for (const char* v : kVariables) {
    if (env.count(v) == 0) options.unset_env.push_back(v);
  }
  // The chip reaches the child both through its environment and, inside it, through
  // opu_standin_set_chip.
  options.set_env["OPU_STANDIN_CHIP"] = std::to_string(chip);
  ChildResult r = RunInChild(
      [&] {
        opu_standin_set_chip(chip);
        // Read before the first GetInstance, so a case can show the march is set while the
        // settings are built and not earlier.
        const uint32_t march_before = qxrtInternalGetMarch();
        Configuration* c = Configuration::GetInstance();
        // A second call must return the same instance; exit code 1 fails the exit check in the
        // parent.
        if (Configuration::GetInstance() != c) return 1;
        std::ostringstream os;
        os << "\nCFG level=" << rtc::LogMessage::dbg_sev_.load()
           << "\nCFG min=" << rtc::LogMessage::min_sev_.load()
           << "\nCFG dump=" << c->GetIntermediateOutputDumpPath()
           << "\nCFG profiler=" << c->GetProfilerLogPath()
           << "\nCFG tasks=" << c->GetMaxTaskNum() << "\nCFG threads=" << c->GetMaxThreadNum()
           << "\nCFG dumplevel=" << c->GetIntermediateDumpLevel()
           << "\nCFG chip=" << c->GetChipType() << "\nCFG align=" << c->GetImageChannelAlignment()
           << "\nCFG march_before=" << Tag(march_before)
           << "\nCFG march=" << Tag(qxrtInternalGetMarch())
           << "\nCFG reuse=" << qxrt_global_config.free_mem_cache_after_unused_times
           << "\nCFG pool=" << int{qxrt_global_config.use_memory_pool}
           << "\nCFG hasmap=" << c->HasConvMapping()
           << "\nCFG plugins=" << PlugInMgr::GetInstance()->handles().size();
        // Lets a fixture print its own "CFG" lines before the final newline.
        if (extra) extra(os);
        os << "\n";
        fputs(os.str().c_str(), stdout);
        // Flushed so the lines are not left in the stdio buffer when the child ends.
        fflush(stdout);
        return 0;
      },
      options);
  // A crash or a non-zero exit prints the child's error stream with the failure.
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  Outcome o;
  o.err = r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Lines on standard output that do not start with "CFG " are skipped.
    if (line.rfind("CFG ", 0) != 0) continue;
    const size_t eq = line.find('=');
    // The key runs from after "CFG " to the first "=": "CFG map:out0=a_b_c" gives key "map:out0"
    // and value "a_b_c".
    o.values[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  return o;
}

TEST(ConfigurationTest, DefaultsWithoutVariables) {
  Outcome o = Build({});
  EXPECT_EQ(o.Get("level"), std::to_string(rtc::LS_WARNING));
  EXPECT_EQ(o.Get("min"), std::to_string(rtc::LS_WARNING));
  EXPECT_EQ(o.Get("dump"), "./");
  EXPECT_EQ(o.Get("profiler"), "");
  EXPECT_EQ(o.Get("tasks"), "8");
  EXPECT_EQ(o.Get("threads"), "4");
  EXPECT_EQ(o.Get("dumplevel"), "0");
  EXPECT_EQ(o.Get("reuse"), "64");
  EXPECT_EQ(o.Get("pool"), "1");
  EXPECT_EQ(o.Get("hasmap"), "0");
  EXPECT_EQ(o.Get("plugins"), "0");
  // The runtime's march is still unset before GetInstance.
  EXPECT_EQ(o.Get("march_before"), "???");
  EXPECT_EQ(o.err, "");
}

// The same number maps differently under the two variables: 2 gives LS_WARNING under
// QX_DNN_LOG_LEVEL and LS_INFO under the underscored one, which wins when both are set. Leading
// space and sign are accepted and trailing text ignored (" +4x" acts as 4); "abc" acts as 0;
// out-of-range or overflowing values keep the default LS_WARNING.
TEST(ConfigurationTest, LogLevels) {
  struct Case {
    std::map<std::string, std::string> env;
    int threshold;
  } cases[] = {
      {{{"QX_DNN_LOG_LEVEL", "2"}}, rtc::LS_WARNING},
      {{{"QX_DNN_LOG_LEVEL", "5"}}, rtc::LS_FATAL},
      {{{"QX_DNN_LOG_LEVEL", "4"}}, rtc::LS_ERROR},
      {{{"QX_DNN_LOG_LEVEL", "0"}}, rtc::LS_NONE},
      {{{"QX_DNN_LOG_LEVEL", "abc"}}, rtc::LS_NONE},
      {{{"QX_DNN_LOG_LEVEL", " +4x"}}, rtc::LS_ERROR},
      {{{"QX_DNN_LOG_LEVEL", "6"}}, rtc::LS_WARNING},
      {{{"QX_DNN_LOG_LEVEL", "99999999999"}}, rtc::LS_WARNING},
      {{{"_QX_DNN_LOG_LEVEL_", "1"}, {"QX_DNN_LOG_LEVEL", "5"}}, rtc::LS_TRACE},
      {{{"_QX_DNN_LOG_LEVEL_", "6"}}, rtc::LS_VERBOSE},
      {{{"_QX_DNN_LOG_LEVEL_", "2"}}, rtc::LS_INFO},
      {{{"_QX_DNN_LOG_LEVEL_", "9"}}, rtc::LS_WARNING},
      {{{"_QX_DNN_LOG_LEVEL_", "-1"}}, rtc::LS_WARNING},
      {{{"_QX_DNN_LOG_LEVEL_", "4294967296"}}, rtc::LS_WARNING},
  };
  for (const Case& c : cases) {
    Outcome o = Build(c.env);
    // Labels a failure with the first variable's value in key order; in the two-variable case that
    // is QX_DNN_LOG_LEVEL's "5", since "Q" sorts before "_".
    EXPECT_EQ(o.Get("level"), std::to_string(c.threshold)) << c.env.begin()->second;
  }
}

TEST(ConfigurationTest, LevelIsSetBeforeTheConfigurationLogs) {
  // At level 1 the trace record of the reuse threshold shows; at level 3 the
  // open failure shows, at level 0 nothing does.
  Outcome trace = Build({{"_QX_DNN_LOG_LEVEL_", "1"}});
  EXPECT_NE(trace.err.find("[DNN] [Runtime] set FREE_MEM_CACHE_AFTER_UNUSED_TIMES : 64"),
            std::string::npos)
      << trace.err;
  // "abc" is level 0, LS_NONE, so even the open failure stays hidden.
  Outcome silent = Build({{"QX_DNN_LOG_LEVEL", "abc"}, {"QX_DNN_CONV_MAP_PATH", "/nonexistent"}});
  EXPECT_EQ(silent.err, "");
  Outcome shown = Build({{"QX_DNN_CONV_MAP_PATH", "/nonexistent"}});
  EXPECT_NE(shown.err.find("conv mapping file /nonexistent open fail."), std::string::npos);
  // At LS_FATAL the open failure, an error record, is dropped as well.
  Outcome fatal_only = Build({{"QX_DNN_LOG_LEVEL", "5"}, {"QX_DNN_CONV_MAP_PATH", "/nonexistent"}});
  EXPECT_EQ(fatal_only.err, "");
}

// The dump path gains a trailing "/" only when it lacks one, so "" becomes "/". Negative task
// counts, a zero thread count and values beyond int range keep the defaults; the reuse count
// accepts 0 but not -1; the dump level accepts negatives but not a value beyond 32 bits.
TEST(ConfigurationTest, PathsAndLimits) {
  struct Case {
    const char* var;
    const char* value;
    const char* key;
    const char* expected;
  } cases[] = {
      {"QX_DNN_DUMP_PATH", "d", "dump", "d/"},
      {"QX_DNN_DUMP_PATH", "d/", "dump", "d/"},
      {"QX_DNN_DUMP_PATH", "", "dump", "/"},
      {"QX_MAX_TASK_NUM", "-3", "tasks", "8"},
      {"QX_MAX_TASK_NUM", "3", "tasks", "3"},
      {"QX_MAX_TASK_NUM", "99999999999", "tasks", "8"},
      {"QX_MAX_THREAD_NUM", "0", "threads", "4"},
      {"QX_MAX_THREAD_NUM", "2", "threads", "2"},
      {"QX_MAX_THREAD_NUM", "-2147483649", "threads", "4"},
      {"QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES", "0", "reuse", "0"},
      {"QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES", "-1", "reuse", "64"},
      {"QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES", "7", "reuse", "7"},
      {"QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES", "2147483648", "reuse", "64"},
      {"_QX_DNN_DUMP_INTERMEDIATE_", "2", "dumplevel", "2"},
      {"_QX_DNN_DUMP_INTERMEDIATE_", "-5", "dumplevel", "-5"},
      {"_QX_DNN_DUMP_INTERMEDIATE_", "9999999999", "dumplevel", "0"},
      {"QX_DNN_PROFILER_LOG_PATH", "", "profiler", ""},
      {"QX_DNN_PROFILER_LOG_PATH", "/tmp/prof", "profiler", "/tmp/prof"},
  };
  for (const Case& c : cases) {
    Outcome o = Build({{c.var, c.value}});
    EXPECT_EQ(o.Get(c.key), c.expected) << c.var << "=" << c.value;
  }
}

// Every supported code gives its letters, the image channel alignment (8 only on Q6) and the same
// letters as the runtime's march, with nothing logged; code 4 is also read as Q5.
TEST(ConfigurationTest, ChipTable) {
  struct Case {
    uint32_t code;
    const char* chip;
    int align;
  } cases[] = {
      {4, "Q5 ", 4},
      {OPU_STANDIN_CHIP_Q5, "Q5 ", 4},
      {OPU_STANDIN_CHIP_Q5A, "Q5A", 4},
      {OPU_STANDIN_CHIP_Q6, "Q6 ", 8},
      {OPU_STANDIN_CHIP_R31, "R31", 4},
      {0x20313352u, "R31", 4},  // variant bits above the letters are cleared
  };
  for (const Case& c : cases) {
    Outcome o = Build({}, c.code);
    // The chip is printed in decimal, so it is parsed back before its letters are compared.
    EXPECT_EQ(Tag(static_cast<uint32_t>(std::stoul(o.Get("chip")))), c.chip);
    EXPECT_EQ(o.Get("align"), std::to_string(c.align));
    EXPECT_EQ(o.Get("march"), c.chip) << "handed to the accelerator runtime";
    EXPECT_EQ(o.err, "");
  }
}

// An unknown code keeps its low three bytes as the chip type (0x7A595858 becomes 0x595858), gets
// alignment 0, logs "Unsupport platform!" and leaves the runtime's march unset.
TEST(ConfigurationTest, UnknownChipLeavesTheAcceleratorRuntimeUnconfigured) {
  Outcome o = Build({{"QX_MAX_TASK_NUM", "5"}}, 0x7A595858u);
  EXPECT_EQ(o.Get("chip"), std::to_string(0x595858u));
  EXPECT_EQ(o.Get("align"), "0");
  EXPECT_EQ(o.Get("march"), "???");
  EXPECT_EQ(o.Get("tasks"), "5") << "fields set before the chip step stay";
  EXPECT_NE(o.err.find("Unsupport platform!"), std::string::npos);
}

class ConfigurationConvMapTest : public ::testing::Test {
 protected:
  // Each case gets its own temporary directory, removed with its contents afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/conv_map_test.XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so tmpl then names the created directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads a mapping file holding `text` and looks up `names`.
  Outcome Load(const std::string& text, const std::vector<std::string>& names) {
    const std::string path = dir_ + "/map.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child opens it.
    std::ofstream(path) << text;
    return Build({{"QX_DNN_CONV_MAP_PATH", path}}, OPU_STANDIN_CHIP_R31, [&](std::ostream& os) {
      Configuration* c = Configuration::GetInstance();
      for (const std::string& n : names) os << "\nCFG map:" << n << "=" << c->GetAccordingConvNameByOutput(n);
      // Prints 0 when every mapped output name is non-empty.
      os << "\nCFG valid=" << c->ValidateConvMapping([](std::string s) { return !s.empty(); });
    });
  }
  // The same path Load writes, for matching the failure record.
  std::string Path() const { return dir_ + "/map.json"; }

  std::string dir_;
};

// A member's value is an output name and its key, with "/" turned into "_", the convolution name;
// an output not in the file yields "".
TEST_F(ConfigurationConvMapTest, MembersMapOutputsToConvolutionNames) {
  Outcome o = Load(R"({"a/b/c": "out0"})", {"out0", "nothing"});
  EXPECT_EQ(o.Get("map:out0"), "a_b_c");
  EXPECT_EQ(o.Get("map:nothing"), "");
  EXPECT_EQ(o.Get("hasmap"), "1");
  EXPECT_EQ(o.Get("valid"), "0");
  EXPECT_EQ(o.err, "");

  o = Load(R"({"z": "out0", "a/b/c": "out0"})", {"out0"});
  EXPECT_EQ(o.Get("map:out0"), "z") << "byte order: the last member visited wins";
}

// A non-string member logs an analyze failure yet keeps the string members before it; text after a
// complete value is ignored; an array maps each element to its index as text; a lone string and
// null load without failure; a number, an empty file or a cut-off object fail analysis.
TEST_F(ConfigurationConvMapTest, ShapesAndFailures) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> lookups;
    bool analyze_fail;
  } cases[] = {
      {R"({"a": "out0", "b": 7})", {{"out0", "a"}}, true},
      {"", {}, true},
      {R"({"k": "v"} trailing text)", {{"v", "k"}}, false},
      {R"(["x", "y"])", {{"x", "0"}, {"y", "1"}}, false},
      {R"("alone")", {{"alone", ""}}, false},
      {"null", {}, false},
      {"12", {}, true},
      {"{\"a\": ", {}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& l : c.lookups) names.push_back(l.first);
    Outcome o = Load(c.text, names);
    for (const auto& l : c.lookups) EXPECT_EQ(o.Get("map:" + l.first), l.second) << c.text;
    // Compares whether the analyze-failure record appeared with whether the case expects one.
    EXPECT_EQ(o.err.find("conv mapping file " + Path() + " analyze fail.") != std::string::npos,
              c.analyze_fail)
        << c.text << "\n" << o.err;
  }
}

TEST_F(ConfigurationConvMapTest, MissingFile) {
  // A file that cannot be opened logs the open failure and leaves no mapping.
  Outcome o = Build({{"QX_DNN_CONV_MAP_PATH", dir_ + "/missing.json"}});
  EXPECT_EQ(o.Get("hasmap"), "0");
  EXPECT_NE(o.err.find("conv mapping file " + dir_ + "/missing.json open fail."),
            std::string::npos);
}

TEST(ConfigurationTest, PluginsLoadWhileBuilding) {
  Outcome o = Build({{"QX_DNN_PLUGIN_PATH", QX_DNN_FIXTURE_PLUGIN}}, OPU_STANDIN_CHIP_R31,
                    [](std::ostream& os) {
                      // RTLD_NOLOAD loads nothing and succeeds only when the library is already in
                      // the process, so a non-null handle shows construction loaded it.
                      void* h = dlopen(QX_DNN_FIXTURE_PLUGIN, RTLD_LAZY | RTLD_NOLOAD);
                      os << "\nCFG loaded=" << (h != nullptr);
                      // Drops the reference the RTLD_NOLOAD lookup added.
                      if (h != nullptr) dlclose(h);
                    });
  EXPECT_EQ(o.Get("plugins"), "1");
  EXPECT_EQ(o.Get("loaded"), "1");
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
