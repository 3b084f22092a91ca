// Small helpers shared by the layout tests.
#ifndef QXRT_LAYOUT_LAYOUT_TEST_UTIL_H_
#define QXRT_LAYOUT_LAYOUT_TEST_UTIL_H_

#include <string>

namespace layout_test {

// Number of lines of `text` that read exactly `line`.
inline int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, line) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// Failure reports naming `status_name` in `text`.
inline int Reports(const std::string& text, const std::string& status_name) {
  return CountLines(text, status_name);
}

}  // namespace layout_test

#endif  // QXRT_LAYOUT_LAYOUT_TEST_UTIL_H_
