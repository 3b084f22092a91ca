// Test helper: collects the log records of one severity band while alive.
#ifndef SRC_UTIL_TEST_LOG_RECORDS_H_
#define SRC_UTIL_TEST_LOG_RECORDS_H_

#include <mutex>
#include <string>
#include <vector>

#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace test {

// Records of severity `min_sev` and above, text without the location prefix
// and the newline.
class LogRecords : public rtc::LogSink {
 public:
  explicit LogRecords(rtc::LoggingSeverity min_sev) { rtc::LogMessage::AddLogToStream(this, min_sev); }
  ~LogRecords() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogRecord(const std::string& text) override {
    std::string message = text;
    const size_t location_end = message.find("): ");
    if (message.rfind("(", 0) == 0 && location_end != std::string::npos) {
      message.erase(0, location_end + 3);
    }
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The only record; "" when there are none, "<n records>" when several.
  std::string single() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.size() == 1) return messages_[0];
    return messages_.empty() ? "" : "<" + std::to_string(messages_.size()) + " records>";
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_TEST_LOG_RECORDS_H_
