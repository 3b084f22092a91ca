// Captures what a piece of code writes to standard output or standard error.
#ifndef TESTING_SUPPORT_CAPTURE_H_
#define TESTING_SUPPORT_CAPTURE_H_

#include <functional>
#include <string>

namespace vrt_testing {

// Redirects one file descriptor (1 or 2) into a temporary file for its
// lifetime. Output of the C stdio streams and of std::cout/std::cerr is
// flushed at both ends, so everything written in between is caught.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Stops capturing (once) and returns everything written meanwhile.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
  std::string text_;
};

// Runs fn and returns what it wrote to standard error / standard output.
std::string CaptureStderr(const std::function<void()>& fn);
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace vrt_testing

#endif  // TESTING_SUPPORT_CAPTURE_H_
