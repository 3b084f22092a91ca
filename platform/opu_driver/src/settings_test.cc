#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "support/child_process.h"

namespace {

using vrt_testing::ChildOptions;
using vrt_testing::RunInChild;

// Runs fn in a child whose environment holds name=value (unset when value is
// null) and returns what it printed.
vrt_testing::ChildResult WithSetting(const char* name, const char* value,
                                     const std::function<int()>& fn) {
  ChildOptions options;
  // A null value unsets the variable rather than setting it to empty, because the empty string is
  // a separate case that must draw a complaint.
  if (value != nullptr) {
    options.set_env[name] = value;
  } else {
    options.unset_env.push_back(name);
  }
  return RunInChild(fn, options);
}

TEST(StandinSettings, ChipComesFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t code;
    bool complains;
  };
  // Unset and every rejected value give the same code as "R31". A trailing space is accepted ("Q6
  // ") but lowercase is not. A number in hex or decimal becomes the code itself if it fits 32
  // bits, so 0x100000000 is rejected.
  const Case cases[] = {
      {nullptr, 0x313352, false},
      {"Q5", 0x203551, false},
      {"Q5A", 0x413551, false},
      {"Q6", 0x203651, false},
      {"R31", 0x313352, false},
      {"Q6 ", 0x203651, false},
      {"0x10313352", 0x10313352, false},
      {"4", 4, false},
      {"r31", 0x313352, true},
      {"", 0x313352, true},
      {"-1", 0x313352, true},
      {"0x100000000", 0x313352, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    auto r = WithSetting("OPU_STANDIN_CHIP", c.value, [] {
      // Cores 0 and 1 must both report the chosen code, so the expected text repeats it twice.
      std::printf("%#x %#x", qx_opu_core_type(0), qx_opu_core_type(1));
      return 0;
    });
    ASSERT_TRUE(r.exited);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%#x %#x", c.code, c.code);
    EXPECT_EQ(r.out, expected);
    // A complaint is any stderr text that contains the variable's name.
    EXPECT_EQ(r.err.find("OPU_STANDIN_CHIP") != std::string::npos, c.complains) << r.err;
  }
  // These two calls run in the test process itself, not in a child. Core indices 2 and -1 are
  // outside the two cores and give 0.
  EXPECT_EQ(qx_opu_core_type(2), 0u);
  EXPECT_EQ(qx_opu_core_type(-1), 0u);
}

TEST(StandinSettings, VersionClockAndScaleSettings) {
  struct Case {
    const char* name;
    const char* value;
    const char* expected;  // version, clock, description's time-scale line
  };
  // A partial ("1.2") or non-numeric version keeps 1.2.3, and a non-numeric clock keeps 600000000.
  const Case cases[] = {
      {"OPU_STANDIN_VERSION", nullptr, "1.2.3 600000000"},
      {"OPU_STANDIN_VERSION", "1.3.0", "1.3.0 600000000"},
      {"OPU_STANDIN_VERSION", "1.2", "1.2.3 600000000"},
      {"OPU_STANDIN_VERSION", "1.2.x", "1.2.3 600000000"},
      {"OPU_STANDIN_CLOCK", "500000000", "1.2.3 500000000"},
      {"OPU_STANDIN_CLOCK", "fast", "1.2.3 600000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    auto r = WithSetting(c.name, c.value, [] {
      uint32_t v[3] = {0, 0, 0};
      // Returning 1 makes the exit-code check fail instead of printing zeros.
      if (opu_standin_query_version(&v[0], &v[1], &v[2]) != 0) return 1;
      std::printf("%u.%u.%u %llu", v[0], v[1], v[2],
                  static_cast<unsigned long long>(opu_standin_query_clock(1)));
      return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.expected);
  }
  auto r = WithSetting("OPU_STANDIN_TIME_SCALE", "nan", [] {
    char text[1024];
    opu_standin_describe(text, sizeof text);
    std::printf("%s", text);
    return 0;
  });
  // "nan" is reported on stderr, and the description then shows a time scale of 0.
  EXPECT_NE(r.err.find("OPU_STANDIN_TIME_SCALE"), std::string::npos);
  EXPECT_NE(r.out.find("time scale: 0 "), std::string::npos) << r.out;
}

TEST(StandinSettings, DescriptionNamesChipCoresVersionClockAndModes) {
  ChildOptions options;
  options.set_env["OPU_STANDIN_CHIP"] = "Q6";
  options.set_env["OPU_STANDIN_STRICT"] = "1";
  options.set_env["OPU_STANDIN_TIME_SCALE"] = "0.5";
  auto r = RunInChild(
      [] {
        char text[1024];
        opu_standin_describe(text, sizeof text);
        std::printf("%s", text);
        return 0;
      },
      options);
  // Each line is matched as a substring, so the order of the description's lines is not checked.
  for (const char* line :
       {"chip: Q6 (code 0x203651, variant 0)", "cores: 2", "version: 1.2.3", "clock: 600000000 Hz",
        "addressing: split", "coherence: strict", "time scale: 0.5"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

}  // namespace
