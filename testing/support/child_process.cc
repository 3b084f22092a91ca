/*
 * Runs code in a forked child. The child's stdout and stderr go to pipes, environment changes are
 * applied, and fn's return value becomes the exit code. The parent polls both pipes until each
 * reaches end of file, kills the child at the deadline, and then collects its status.
 * Fresh-process checks are kept in a static map; the first registration adds a gtest listener
 * which, when the named environment variable is set, runs that check at program start and exits.
 * RunFreshProcessCheck starts the program's own executable again with the variable set.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vrt_testing {
namespace {

// A monotonic clock is used so that changes to the wall clock cannot move the deadline.
double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Names the check a freshly started copy of the test program runs.
constexpr char kFreshCheckVariable[] = "VRT_TEST_FRESH_PROCESS_CHECK";

// A function-local static exists before any static registration uses it, whatever order the files
// are initialised in.
std::map<std::string, FreshProcessCheck>& FreshChecks() {
  static std::map<std::string, FreshProcessCheck> checks;
  return checks;
}

// Runs the check named by the environment when the program starts, before
// any test, and ends the process with its result.
class FreshCheckRunner : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* name = getenv(kFreshCheckVariable);
    if (name == nullptr) return;
    auto check = FreshChecks().find(name);
    if (check == FreshChecks().end()) {
      fprintf(stderr, "no fresh-process check named %s\n", name);
      fflush(nullptr);
      // Exit code 125 reports an unknown check name.
      _exit(125);
    }
    const int code = check->second();
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    // _exit skips the tests and the static destructors, and it does not flush stdio, so the
    // streams are flushed just before it.
    _exit(code);
  }
};

std::string SelfExecutable() {
  // Under the emulator this names the emulated program, not the emulator.
  char path[PATH_MAX];
  // readlink does not add a terminating NUL, so the result is built from its length n.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

// The value is split on whitespace; if the variable is unset, the result is empty.
std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> words;
  const char* emulator = getenv("VRT_TEST_EMULATOR");
  std::istringstream in(emulator ? emulator : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool UnderEmulator() { return !EmulatorCommand().empty(); }

void ExecBuiltProgram(const std::string& path, const std::string& argv0,
                      const std::vector<std::string>& args) {
  // The emulator would start and then fail on its own: look first.
  if (access(path.c_str(), X_OK) != 0) return;
  std::vector<std::string> words = EmulatorCommand();
  const bool emulated = !words.empty();
  if (emulated) {
    words.insert(words.end(), {"-0", argv0, path});  // qemu-user: -0 sets argv[0]
  } else {
    words.push_back(argv0);
  }
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The words vector must stay alive until exec, because argv points into its strings.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (emulated) {
    execvp(argv[0], argv.data());  // the emulator is found on PATH
  } else {
    execv(path.c_str(), argv.data());
  }
}

bool RegisterFreshProcessCheck(const char* name, FreshProcessCheck check) {
  // The listener is added only once, on the first registration; gtest takes ownership of it.
  if (FreshChecks().empty()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshCheckRunner);
  }
  // A duplicate name keeps the first check and returns false.
  return FreshChecks().emplace(name, check).second;
}

ChildResult RunFreshProcessCheck(const std::string& name, const ChildOptions& options) {
  ChildOptions fresh = options;
  fresh.set_env[kFreshCheckVariable] = name;
  const std::string self = SelfExecutable();
  return RunInChild(
      [&self] {
        ExecBuiltProgram(self, self, {});
        // This line is reached only if the program could not be started.
        return 127;
      },
      fresh);
}

ChildResult RunInChild(const std::function<int()>& fn, const ChildOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child closes every pipe end once they are duplicated, so the parent sees end of file
    // when the child exits.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.set_env) setenv(name.c_str(), value.c_str(), 1);
    int code = fn();
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    // Leave without running the parent's static destructors or test hooks
    // twice, but after the child's own output is out.
    _exit(code);
  }

  // The parent must close the write ends, or its reads would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const double deadline = NowSeconds() + options.timeout_seconds;
  bool killed = false;
  while (open_fds > 0) {
    double left = deadline - NowSeconds();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Adding 1 ms keeps a timeout under 1 ms from becoming 0 and spinning. After the kill, poll
    // waits a second at a time until both pipes close.
    int ready = poll(fds, 2, killed ? 1000 : static_cast<int>(left * 1000) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that end of file is read and the pipe gets closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // If the status is neither an exit nor a signal, the default values are kept.
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vrt_testing
