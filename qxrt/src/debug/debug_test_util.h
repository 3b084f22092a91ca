// Helpers of the debug tools' tests.
#ifndef QXRT_DEBUG_DEBUG_TEST_UTIL_H_
#define QXRT_DEBUG_DEBUG_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "qxrt/qxrt_debug.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace debug_test {

// Sets the configured march (ctest runs each test in a process of its own).
inline void ConfigureMarch(uint32_t march) {
  qxrt_global_config_t config = {};
  config.march = march;
  config.use_memory_pool = 1;
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
}

// A child process on a board whose CPU does not address accelerator memory
// directly: the driver stand-in of a "Q6 " chip (configure the march "Q6 " in
// the child).
inline vrt_testing::ChildOptions SplitBoard() {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_CHIP"] = "Q6";
  return options;
}

// What a call printed to standard error, and its status.
template <typename Fn>
int Call(std::string* err, Fn fn) {
  int status = 0;
  *err = vrt_testing::CaptureStderr([&] { status = static_cast<int>(fn()); });
  return status;
}

// The ERROR line carries the message.
inline bool LoggedError(const std::string& err, const std::string& message) {
  return err.find("[QXRT ERROR]") != std::string::npos && err.find(message) != std::string::npos;
}

inline bool Reported(const std::string& err, const std::string& status_name) {
  return qxrt_test::Matches(err, qxrt_test::ReportPattern(status_name));
}

// Words of a byte buffer.
inline std::vector<uint64_t> Words(const void* data, uint32_t count) {
  std::vector<uint64_t> words(count);
  if (count != 0) memcpy(words.data(), data, size_t{count} * 8);
  return words;
}

}  // namespace debug_test

#endif  // QXRT_DEBUG_DEBUG_TEST_UTIL_H_
