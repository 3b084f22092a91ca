// Helpers of the host-side operator tests: one segment run through the
// harness with its standard error captured, error-line matching, and the
// memory hooks that count and fail.
#ifndef QXRT_HOSTOPS_HOSTOPS_TEST_UTIL_H_
#define QXRT_HOSTOPS_HOSTOPS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "hostops/testing/harness.h"
#include "ri/ri_test_util.h"
#include "support/capture.h"

namespace hostops_test {

using namespace hostops_testing;
using ri_test::InChild;
using ri_test::MallocCounter;

// What one run of a segment left behind.
struct Outcome {
  enumqxrtError status = qxrtSuccess;
  std::string err;
  std::vector<std::vector<uint8_t>> outputs;  // stored bytes of every output
};

// Loads the segment, writes `inputs` (stored bytes, by input) and `fill`
// into every output, runs it (through qxrtRiContinue, or `op` directly) and
// reads the outputs back.
inline Outcome RunSegment(const Segment& s, const std::vector<std::vector<uint8_t>>& inputs,
                          qxrt_cpu_operator_fn op = nullptr, uint8_t fill = 0xEE,
                          const std::string& march = "Q5 ") {
  Outcome o;
  Harness h(s, march);
  EXPECT_EQ(h.error, qxrtSuccess);
  if (h.error != qxrtSuccess) {
    o.status = h.error;
    return o;
  }
  for (size_t k = 0; k < inputs.size(); ++k) h.WriteInput(static_cast<uint32_t>(k), inputs[k]);
  for (size_t k = 0; k < s.outputs.size(); ++k)
    h.WriteOutput(static_cast<uint32_t>(k), std::vector<uint8_t>(StoredBytes(s.outputs[k]), fill));
  o.err = vrt_testing::CaptureStderr([&] { o.status = op != nullptr ? h.Run(op) : h.Continue(); });
  for (size_t k = 0; k < s.outputs.size(); ++k)
    o.outputs.push_back(h.ReadOutput(static_cast<uint32_t>(k)));
  return o;
}

// Makes this process a board whose CPU does not address accelerator memory
// directly (a child process: the setting is process-wide).
inline void UseSplitAddressSpace(uint8_t pool = 1) {
  qxrt_global_config_t config = {};
  config.march = QXRT_MARCH_Q5;
  config.use_memory_pool = pool;
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  qxrtInternalSetSplitAddressSpaceForTest(1);
}

// An error line with the runtime's header and exactly `message`.
inline bool HasErrorLine(const std::string& err, const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return qxrt_test::Matches(err,
                            "\\[[0-9:]+\\] [0-9]+ [0-9]+ \\[QXRT ERROR\\] \\(LINE [0-9]+ in "
                            "[A-Za-z_0-9]+ from file=[0-9a-f]{40}\\)  " +
                                escaped + "\n");
}
inline bool HasAnyErrorLine(const std::string& err) {
  return err.find("[QXRT ERROR]") != std::string::npos;
}

// Bytes that are all `value`.
inline bool AllBytes(const std::vector<uint8_t>& bytes, uint8_t value) {
  for (uint8_t b : bytes)
    if (b != value) return false;
  return !bytes.empty();
}

}  // namespace hostops_test

#endif  // QXRT_HOSTOPS_HOSTOPS_TEST_UTIL_H_
