/*
 * Captures what is written to a file descriptor by pointing it at an unlinked temporary file with
 * dup2. Finish puts the original back and reads the file in; it runs once, and later calls and the
 * destructor get the cached text.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vrt_testing {
namespace {

void FlushAll() {
  std::cout.flush();
  std::cerr.flush();
  // fflush(nullptr) flushes every C stdio output stream.
  fflush(nullptr);
}

}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd) {
  FlushAll();
  char path[] = "/tmp/vrt_capture_XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // The file is unlinked at once; the open descriptor keeps it usable, and it disappears once
  // closed.
  unlink(path);
  // The original descriptor is kept here so that Finish can put it back.
  saved_ = dup(fd_);
  if (saved_ < 0 || dup2(file_, fd_) < 0) throw std::runtime_error("dup failed");
}

FdCapture::~FdCapture() { Finish(); }

std::string FdCapture::Finish() {
  if (done_) return text_;
  done_ = true;
  // Flushing before dup2 makes sure buffered output still goes into the file.
  FlushAll();
  dup2(saved_, fd_);
  close(saved_);
  // pread reads at explicit offsets, so the file position left by lseek does not matter.
  off_t size = lseek(file_, 0, SEEK_END);
  if (size > 0) {
    text_.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < text_.size()) {
      ssize_t n = pread(file_, &text_[got], text_.size() - got, static_cast<off_t>(got));
      // A short read or an error ends the loop, and the text is cut down to the bytes actually
      // read.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text_.resize(got);
  }
  close(file_);
  return text_;
}

std::string CaptureStderr(const std::function<void()>& fn) {
  FdCapture capture(STDERR_FILENO);
  fn();
  return capture.Finish();
}

std::string CaptureStdout(const std::function<void()>& fn) {
  FdCapture capture(STDOUT_FILENO);
  fn();
  return capture.Finish();
}

}  // namespace vrt_testing
