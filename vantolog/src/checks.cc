/*
 * Fatal reports for failed checks. A FatalMessage builds its report in a stream: Init writes the
 * head with the file, the line and the errno seen on entry, and the second constructor adds the
 * failed condition and frees that text. The destructor then prints the report and a demangled
 * stack trace to standard error and aborts.
 */
#include "vantolog/checks.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>

namespace rtc {

// Explicit instantiations: the code of MakeCheckOpString for these operand-type pairs is generated
// in this file.
template std::string* MakeCheckOpString<std::string, std::string>(const std::string&,
                                                                  const std::string&, const char*);
template std::string* MakeCheckOpString<unsigned int, unsigned long>(const unsigned int&,
                                                                     const unsigned long&,
                                                                     const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned long>(const unsigned long&,
                                                                      const unsigned long&,
                                                                      const char*);
template std::string* MakeCheckOpString<int, int>(const int&, const int&, const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned int>(const unsigned long&,
                                                                     const unsigned int&,
                                                                     const char*);

void VPrintError(const char* format, va_list args) { vfprintf(stderr, format, args); }

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintError(format, args);
  va_end(args);
}

void DumpBacktrace() {
  constexpr int kMaxFrames = 100;
  void* trace[kMaxFrames];
  const int size = backtrace(trace, kMaxFrames);
  char** symbols = backtrace_symbols(trace, size);
  fputs("\n==== C stack trace ===============================\n\n", stderr);
  if (size == 0) {
    fputs("(empty)\n", stderr);
  } else if (symbols == nullptr) {
    fputs("(no symbols)\n", stderr);
  } else {
    // Frame 0 is this function and is skipped, so numbering starts at 1; with kMaxFrames 100 the
    // last number printed is 99.
    for (int i = 1; i < size; ++i) {
      char mangled[201];
      // From a line such as "prog(_Z3foov+0x10) [0x4005]" this reads the text between "(" and the
      // first "+" or ")"; an empty name makes the match fail, and the raw line is printed without
      // a number.
      if (sscanf(symbols[i], "%*[^(]%*[(]%200[^)+]", mangled) == 1) {
        int status = 1;
        // status stays nonzero when the text is not a mangled name, and the name is then printed
        // as found.
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        fprintf(stderr, "%2d: ", i);
        fputs(status == 0 && demangled != nullptr ? demangled : mangled, stderr);
        fputs("\n", stderr);
        free(demangled);
      } else {
        fputs(symbols[i], stderr);
        fputs("\n", stderr);
      }
    }
  }
  free(symbols);
}

FatalMessage::FatalMessage(const char* file, int line) { Init(file, line); }

FatalMessage::FatalMessage(const char* file, int line, std::string* result) {
  Init(file, line);
  stream_ << "Check failed: " << *result << std::endl << "# ";
  delete result;
}

void FatalMessage::Init(const char* file, int line) {
  const int saved_errno = errno;
  stream_ << std::endl
          << std::endl
          << "#" << std::endl
          << "# Fatal error in " << file << ", line " << line << std::endl
          << "# last system error: " << saved_errno << std::endl
          << "# ";
}

FatalMessage::~FatalMessage() {
  // Flushing first puts earlier buffered output ahead of the report; fwrite sends the report as
  // plain data, so a "%" in a message is printed literally.
  fflush(stdout);
  fflush(stderr);
  stream_ << std::endl << "#" << std::endl;
  const std::string report = stream_.str();
  fwrite(report.data(), 1, report.size(), stderr);
  DumpBacktrace();
  fflush(stderr);
  abort();
}

}  // namespace rtc
