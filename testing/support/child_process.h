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
  bool exited = false;  // ended through exit()/return
  int exit_code = -1;   // valid when exited
  int term_signal = 0;  // the signal that ended it, when !exited
  std::string out;      // standard output
  std::string err;      // standard error
};

struct ChildOptions {
  // Environment changes applied in the child before fn runs.
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  int timeout_seconds = 60;  // the child is killed after this
};

// fn's return value is the child's exit code.
ChildResult RunInChild(const std::function<int()>& fn, const ChildOptions& options = {});

// Programs of this build, the tests themselves included, are built for the
// target. In a cross build they run on the host under an emulator, whose
// command line the test registration passes in VRT_TEST_EMULATOR (words
// separated by spaces); natively the variable is unset. Host programs (/bin/sh,
// nm) always run natively. A test therefore starts a built program only
// through ExecBuiltProgram, never with a plain exec: the host cannot run it.

// The words of VRT_TEST_EMULATOR; empty when built programs run natively.
std::vector<std::string> EmulatorCommand();
bool UnderEmulator();

// Replaces the calling process (normally a RunInChild child) with the built
// program at `path`, started through the emulator when there is one; argv[0]
// is `argv0`. Returns only when the program cannot be started.
void ExecBuiltProgram(const std::string& path, const std::string& argv0,
                      const std::vector<std::string>& args);

// Checks that need a process of their own, in which nothing has run before
// them (for instance the first use of a process-wide object). Define one at
// namespace scope:
//
//   VRT_FRESH_PROCESS_CHECK(SchedulerComesFirst) { ...; return 0; }
//
// and run it in a freshly started copy of the test program:
//
//   ChildResult r = RunFreshProcessCheck("SchedulerComesFirst");
//
// The copy runs the check before any test and exits with its return value.
using FreshProcessCheck = int (*)();
bool RegisterFreshProcessCheck(const char* name, FreshProcessCheck check);
ChildResult RunFreshProcessCheck(const std::string& name, const ChildOptions& options = {});

#define VRT_FRESH_PROCESS_CHECK(name)                                            \
  static int name##FreshProcessCheck();                                          \
  [[maybe_unused]] static const bool name##FreshProcessCheckRegistered =         \
      ::vrt_testing::RegisterFreshProcessCheck(#name, &name##FreshProcessCheck); \
  static int name##FreshProcessCheck()

}  // namespace vrt_testing

#endif  // TESTING_SUPPORT_CHILD_PROCESS_H_
