// Runs a function in a forked child process and collects how it ended and
// what it printed. Used for behaviour that a process-wide object fixes once
// (settings read from the environment on first use) and for code that aborts.
#ifndef TESTING_SUPPORT_CHILD_PROCESS_H_
#define TESTING_SUPPORT_CHILD_PROCESS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vrt_testing {

struct ChildResult {
  bool exited = false;    // ended through exit()/return
  int exit_code = -1;     // valid when exited
  int term_signal = 0;    // the signal that ended it, when !exited
  std::string out;        // standard output
  std::string err;        // standard error
};

struct ChildOptions {
  // Environment changes applied in the child before fn runs.
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  int timeout_seconds = 60;  // the child is killed after this
};

// fn's return value is the child's exit code.
ChildResult RunInChild(const std::function<int()>& fn, const ChildOptions& options = {});

}  // namespace vrt_testing

#endif  // TESTING_SUPPORT_CHILD_PROCESS_H_
