/*
 * Tests CheckModelCompatibility against BUILDER_VERSION and MARCH metadata, per chip. Each list of
 * cases runs in a child process whose OPU_STANDIN_CHIP environment variable names the chip. Each
 * case checks the returned status and, when a text is given, that exactly one error record with
 * that text was logged. Other tests check the version line printed on standard output and the
 * contents of march_string and MAGIC_HEADERS.
 */
#include <gtest/gtest.h>

#include "model/model_test_util.h"
#include "model/packed_model.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

using testing_util::LogRecords;
using Metadata = std::unordered_map<std::string, std::string>;

// One expectation: the metadata passed in, the status CheckModelCompatibility must return, and
// text that exactly one error record must carry.
struct Case {
  Metadata metadata;
  int status;
  const char* record;  // an error record expected, or null
};

// Runs the cases in a child on chip `chip` (the configuration reads it once).
void RunOnChip(const char* chip, const std::vector<Case>& cases) {
  // A child process per chip, because the configuration reads the chip only once; the parent sees
  // only the child's exit code and output.
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [&] {
        for (size_t i = 0; i < cases.size(); ++i) {
          // Declared inside the loop so each case counts only the records its own call logs.
          LogRecords logs;
          EXPECT_EQ(CheckModelCompatibility(cases[i].metadata), cases[i].status) << i;
          if (cases[i].record != nullptr) {
            EXPECT_EQ(logs.CountErrors(cases[i].record), 1) << i;
          }
        }
        // Turns any failed expectation inside the child into exit code 1, which the parent's check
        // below reports with the child's output.
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      {{{"OPU_STANDIN_CHIP", chip}}, {}, 60});
  EXPECT_TRUE(r.exited && r.exit_code == 0) << chip << "\n" << r.out << r.err;
}

// V gives metadata with a version only; VM adds a MARCH entry.
Metadata V(const std::string& version) { return {{"BUILDER_VERSION", version}}; }
Metadata VM(const std::string& version, const std::string& march) {
  return {{"BUILDER_VERSION", version}, {"MARCH", march}};
}

constexpr int kOk = 0;
constexpr int kNotCompatible = QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
constexpr int kBad = QX_DNN_STATUS_BAD_MODEL;
constexpr char kTooOld[] =
    "The model build version is too old, please make sure model's build version >= 1.3";

// Accepted versions have three numeric parts of at least 1.3.0; a trailing dot, a suffix such as
// "-beta" and a leading " +" still pass. Two or four parts, a non-digit, an empty part or an
// oversized number are invalid. With version 1.2.9 and march "unknown" the version error is
// reported.
TEST(CompatTest, VersionsOnR31) {
  RunOnChip("R31", {
                       {V("1.3.0"), kOk, nullptr},
                       {V("1.10.0"), kOk, nullptr},
                       {V("2.0.0"), kOk, nullptr},
                       {V("3.0.5"), kOk, nullptr},
                       {V("1.3.0."), kOk, nullptr},
                       {V("1.3.0-beta"), kOk, nullptr},
                       {V(" +1.3.0"), kOk, nullptr},
                       {V("1.2.9"), kNotCompatible, kTooOld},
                       {V("0.9.0"), kNotCompatible, kTooOld},
                       {VM("1.2.9", "unknown"), kNotCompatible, kTooOld},
                       {V("1.3"), kNotCompatible, "The model's version information[1.3] is invalid!"},
                       {V("1.3.0.1"), kNotCompatible, "information[1.3.0.1] is invalid!"},
                       {V("1.x.0"), kNotCompatible, "information[1.x.0] is invalid!"},
                       {V("1..3"), kNotCompatible, "information[1..3] is invalid!"},
                       {V(".1.3"), kNotCompatible, "information[.1.3] is invalid!"},
                       {V(" "), kNotCompatible, "information[ ] is invalid!"},
                       {V("99999999999.0.0"), kNotCompatible, "is invalid!"},
                       {V(""), kNotCompatible, "information[] is invalid!"},
                       {{}, kNotCompatible,
                        "VR:ERROR: The model does not have builder version information."},
                       {VM("1.3.0", "kemra1"), kOk, nullptr},
                       {VM("1.3.0", "kemra"), kOk, nullptr},
                       {VM("1.3.0", "vostrelli2"), kNotCompatible,
                        "VR:ERROR: The model's march is vostrelli2, please run on Q/Y6 board!"},
                       {VM("1.3.0", "vostrelli"), kBad,
                        "VR:ERROR: Unsupport PTQ model MARCH : vostrelli"},
                   });
}

// The same march passes or fails depending on the chip; on the chip given as the decimal text of
// that number, both marches pass.
TEST(CompatTest, MarchOnOtherChips) {
  RunOnChip("Q5A", {{VM("1.3.0", "vostrelli2"), kOk, nullptr},
                    {VM("1.3.0", "kemra"), kNotCompatible,
                     "The model's march is kemra, please run on Q/Y8 board!"},
                    {V("1.3.0"), kOk, nullptr}});
  RunOnChip("Q6", {{VM("1.3.0", "vostrelli2"), kNotCompatible, "please run on Q/Y6 board!"},
                   {VM("1.3.0", "kemra"), kOk, nullptr}});
  RunOnChip(std::to_string(0x3F3F3F).c_str(),
            {{VM("1.3.0", "anything"), kOk, nullptr}, {VM("1.3.0", "vostrelli2"), kOk, nullptr}});
}

// The test expects the "-1" major of the second version to be printed as 4294967295, which is 2^32
// − 1, and the version to be accepted.
TEST(CompatTest, PrintsTheVersionWhateverTheLogLevel) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    return CheckModelCompatibility({{"BUILDER_VERSION", "1.3.0-beta"}}) == 0 &&
                   CheckModelCompatibility({{"BUILDER_VERSION", "-1.3.0"}}) == 0
               ? 0
               : 1;
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_NE(r.out.find("[VantrelRT] The model builder version = 1.3.0\n"), std::string::npos);
  EXPECT_NE(r.out.find("[VantrelRT] The model builder version = 4294967295.3.0\n"),
            std::string::npos)
      << r.out;
}

// The table must hold exactly four entries, two of which are checked by their numeric keys.
TEST(CompatTest, MarchStringTable) {
  ASSERT_EQ(march_string.size(), 4u);
  EXPECT_EQ(march_string.at(0x413551u), "VOSTRELLI2");
  EXPECT_EQ(march_string.at(0x313352u), "KEMRA2");
  EXPECT_EQ(MAGIC_HEADERS.count("#Q6 qxm#########"), 1u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
