// Helpers of the operator, plan and reader tests.
#ifndef SRC_LAYER_LAYER_TEST_UTIL_H_
#define SRC_LAYER_LAYER_TEST_UTIL_H_

#include <string>
#include <vector>

#include "model/node_attribute.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Collects the raw log records at or above its minimum severity, for as long as it is alive. The
// constructor attaches it to the logger and the destructor detaches it, so records outside its
// lifetime are never seen.
class ScopedLogSink : public rtc::LogSink {
 public:
  explicit ScopedLogSink(rtc::LoggingSeverity min_sev = rtc::LS_VERBOSE) {
    rtc::LogMessage::AddLogToStream(this, min_sev);
  }
  ~ScopedLogSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  // Stores the full text, including the location prefix and the trailing line break.
  void OnLogRecord(const std::string& text) override { records_.push_back(text); }

  // Record bodies: the text after the "(file:line): " prefix, without the
  // line break. A tagged record's body starts with "VR:ERROR: ".
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const std::string& r : records_) {
      // The prefix ends at the first "): ", and a record without it is taken whole. For example,
      // "(a.cc:12): layer X has not been registered.\n" gives "layer X has not been registered.".
      size_t start = r.find("): ");
      start = start == std::string::npos ? 0 : start + 3;
      size_t end = r.size();
      while (end > start && (r[end - 1] == '\n' || r[end - 1] == '\r')) --end;
      bodies.push_back(r.substr(start, end - start));
    }
    return bodies;
  }
  int Count(const std::string& body) const {
    int n = 0;
    // Counts only bodies that match whole and exactly, never substrings.
    for (const std::string& b : Bodies()) n += b == body;
    return n;
  }
  std::string All() const {
    std::string all;
    // Concatenates the raw records as they are, for failure messages.
    for (const std::string& r : records_) all += r;
    return all;
  }
  size_t size() const { return records_.size(); }
  void clear() { records_.clear(); }

 private:
  std::vector<std::string> records_;
};

inline std::string Tagged(const std::string& text) { return "VR:ERROR: " + text; }

// An Attribute that is not a NodeAttribute: holds nothing.
class ForeignAttribute : public Attribute {
 public:
  // Every lookup returns -1, so any attribute read through this object fails.
  int GetAttributeValue(int*, const char*) const override { return -1; }
  int GetAttributeValue(float*, const char*) const override { return -1; }
  int GetAttributeValue(std::string*, const char*) const override { return -1; }
  int GetAttributeValue(NDArray*, const char*) const override { return -1; }
  int GetAttributeValue(std::vector<int>*, const char*) const override { return -1; }
  int GetAttributeValue(std::vector<float>*, const char*) const override { return -1; }
  int GetAttributeValue(std::vector<std::string>*, const char*) const override { return -1; }
  int GetAttributeValue(std::vector<NDArray>*, const char*) const override { return -1; }
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LAYER_TEST_UTIL_H_
