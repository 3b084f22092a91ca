// Helpers of the model tests: log records collected by severity, and IR
// messages parsed from the model builder's writer.
#ifndef SRC_MODEL_MODEL_TEST_UTIL_H_
#define SRC_MODEL_MODEL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace testing_util {

// Collects the log records written while it lives: every record from
// LS_TRACE up, and separately those of LS_ERROR and above.
class LogRecords {
 public:
  LogRecords() {
    rtc::LogMessage::AddLogToStream(&all_, rtc::LS_TRACE);
    rtc::LogMessage::AddLogToStream(&errors_, rtc::LS_ERROR);
  }
  ~LogRecords() {
    rtc::LogMessage::RemoveLogToStream(&errors_);
    rtc::LogMessage::RemoveLogToStream(&all_);
  }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  // Records of at least LS_TRACE / LS_ERROR containing `text`.
  int Count(const std::string& text) const { return all_.Count(text); }
  int CountErrors(const std::string& text) const { return errors_.Count(text); }
  const std::vector<std::string>& all() const { return all_.records; }
  const std::vector<std::string>& errors() const { return errors_.records; }
  // The record's text after the "(file:line): " prefix.
  static std::string Message(const std::string& record) {
    const size_t at = record.find("): ");
    std::string text = at == std::string::npos ? record : record.substr(at + 3);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  struct Sink : rtc::LogSink {
    void OnLogRecord(const std::string& text) override { records.push_back(text); }
    int Count(const std::string& text) const {
      int n = 0;
      for (const auto& r : records) n += r.find(text) != std::string::npos;
      return n;
    }
    std::vector<std::string> records;
  };
  Sink all_;
  Sink errors_;
};

}  // namespace testing_util
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_MODEL_TEST_UTIL_H_
