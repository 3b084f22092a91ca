// Helpers shared by the core's tests (header only; not part of the library).
#ifndef QXRT_CORE_TEST_UTIL_H_
#define QXRT_CORE_TEST_UTIL_H_

#include <regex.h>

#include <string>
#include <vector>

namespace qxrt_test {

// POSIX extended regular expression search; groups receive the captures.
inline bool Matches(const std::string& text, const std::string& pattern,
                    std::vector<std::string>* groups = nullptr) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t m[10];
  const bool found = regexec(&re, text.c_str(), 10, m, 0) == 0;
  if (found && groups != nullptr) {
    groups->clear();
    for (int i = 1; i < 10 && m[i].rm_so >= 0; ++i) {
      groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
  }
  regfree(&re);
  return found;
}

// Occurrences of needle in text.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A failure report of status name, any line.
inline std::string ReportPattern(const std::string& name) {
  return name + "\nfile=[0-9a-f]{40}\n[0-9]+\n";
}

}  // namespace qxrt_test

#endif  // QXRT_CORE_TEST_UTIL_H_
