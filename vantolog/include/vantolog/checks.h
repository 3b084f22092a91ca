// Fatal checks: a failed check prints a report with a stack trace to standard
// error and aborts. There is no threshold; a failed check is always reported.
//
//   VANTO_CHECK(ptr != nullptr) << "no buffer";
//   VANTO_CHECK_EQ(lda, K) << "bad leading dimension";
//
// Comparison checks evaluate each operand once; the operands are formatted
// only after the comparison failed.
#ifndef VANTOLOG_CHECKS_H_
#define VANTOLOG_CHECKS_H_

#include <stdarg.h>

#include <sstream>
#include <string>

namespace rtc {

// Formats like printf onto standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VPrintError(const char* format, va_list args);
// Writes the calling thread's stack trace (up to 100 frames) to standard error.
void DumpBacktrace();

class FatalMessage {
 public:
  FatalMessage(const char* file, int line);
  // Takes ownership of `result` (made by MakeCheckOpString).
  FatalMessage(const char* file, int line, std::string* result);
  // Prints the report and the stack trace, then aborts.
  [[noreturn]] ~FatalMessage();

  FatalMessage(const FatalMessage&) = delete;
  FatalMessage& operator=(const FatalMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  std::ostringstream stream_;
};

// "<names> (<v1> vs. <v2>)" on the heap, owned by the caller.
template <class T1, class T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(ss.str());
}

// Instances built once inside the library.
extern template std::string* MakeCheckOpString<std::string, std::string>(const std::string&,
                                                                         const std::string&,
                                                                         const char*);
extern template std::string* MakeCheckOpString<unsigned int, unsigned long>(const unsigned int&,
                                                                            const unsigned long&,
                                                                            const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned long>(const unsigned long&,
                                                                             const unsigned long&,
                                                                             const char*);
extern template std::string* MakeCheckOpString<int, int>(const int&, const int&, const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned int>(const unsigned long&,
                                                                            const unsigned int&,
                                                                            const char*);

// Check<OP>Impl: null when the comparison holds, else the comparison text.
// The operands compare with the language's usual conversions, as written at
// the call site; mixed signedness is the caller's choice.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define VANTO_DEFINE_CHECK_OP_IMPL(name, op)                                             \
  template <class T1, class T2>                                                          \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2, const char* names) { \
    if (v1 op v2) return nullptr;                                                        \
    return MakeCheckOpString(v1, v2, names);                                             \
  }
VANTO_DEFINE_CHECK_OP_IMPL(EQ, ==)
VANTO_DEFINE_CHECK_OP_IMPL(NE, !=)
VANTO_DEFINE_CHECK_OP_IMPL(LE, <=)
VANTO_DEFINE_CHECK_OP_IMPL(LT, <)
VANTO_DEFINE_CHECK_OP_IMPL(GE, >=)
VANTO_DEFINE_CHECK_OP_IMPL(GT, >)
#undef VANTO_DEFINE_CHECK_OP_IMPL
#pragma GCC diagnostic pop

// Lets a check expression stand in the second branch of ?:.
class FatalMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define VANTO_CHECK(condition)                                                          \
  __builtin_expect(static_cast<bool>(condition), 1)                                     \
      ? (void)0                                                                         \
      : ::rtc::FatalMessageVoidify() & ::rtc::FatalMessage(__FILE__, __LINE__).stream() \
                                           << "Check failed: " #condition "\n# "

// The loop body runs at most once: FatalMessage's destructor never returns.
#define VANTO_CHECK_OP(name, op, val1, val2)                                    \
  while (std::string* _vanto_check_result =                                     \
             ::rtc::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  ::rtc::FatalMessage(__FILE__, __LINE__, _vanto_check_result).stream()

#define VANTO_CHECK_EQ(val1, val2) VANTO_CHECK_OP(EQ, ==, val1, val2)
#define VANTO_CHECK_NE(val1, val2) VANTO_CHECK_OP(NE, !=, val1, val2)
#define VANTO_CHECK_LE(val1, val2) VANTO_CHECK_OP(LE, <=, val1, val2)
#define VANTO_CHECK_LT(val1, val2) VANTO_CHECK_OP(LT, <, val1, val2)
#define VANTO_CHECK_GE(val1, val2) VANTO_CHECK_OP(GE, >=, val1, val2)
#define VANTO_CHECK_GT(val1, val2) VANTO_CHECK_OP(GT, >, val1, val2)

#endif  // VANTOLOG_CHECKS_H_
