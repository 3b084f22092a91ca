// The reserved region: found through memstat, mapped through the device file,
// and the translation of physical addresses inside it.
#include "debug/reserved_region.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "core/dyn_array.h"
#include "core/report.h"
#include "debug/debug_call.h"

// Handed to posix_spawn, so the child runs with this process's environment.
extern char** environ;

namespace {

using qxrt::debug::DebugSlot;

// Matched anywhere in a line, not only as a token.
constexpr char kIonLineMark[] = "ion_reserved";

// The region, known once both are non-zero; never forgotten.
uint32_t g_region_start = 0;
// Written only after ParseRegion succeeded, which never yields a zero start or size, so the
// non-zero check in GetIonAddressAndSize tells a cached region from none.
uint32_t g_region_size = 0;
// Held across the whole lookup, memstat run included, so concurrent first callers run memstat once
// and the rest read the cache.
std::mutex g_region_mutex;

// The device file's descriptor and the region's mapping, each kept from its
// first success on.
int g_device_fd = -1;
// A failed mmap leaves this null and is retried on the next call; the descriptor stays open.
void* g_region_map = nullptr;
// opu_internal_get_ion_ptr calls GetIonAddressAndSize while holding this mutex, so the lock order
// is this mutex before g_region_mutex; taking them the other way round could deadlock.
std::mutex g_map_mutex;

// The program's standard output as a stream; the exit status is not looked at.
class ProgramPipe {
 public:
  ~ProgramPipe() { Close(); }

  // False when the program cannot be started. A path that names no
  // executable file is refused before the spawn: where the spawn cannot report
  // a failed exec (a user-mode emulator's vfork is a fork), the child would
  // only exit and look like a program that printed nothing.
  bool Start(const char* command) {
    if (access(command, X_OK) != 0) return false;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the copy dup2 puts on standard
    // output, since dup2 clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    bool started = posix_spawn_file_actions_init(&actions) == 0;
    if (started) {
      started = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO) == 0;
      char* argv[] = {const_cast<char*>(command), nullptr};
      started = started && posix_spawn(&child_, command, &actions, nullptr, argv, environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
    }
    // The parent closes its write end in every case, so the reader sees end of file once the child
    // exits.
    close(fds[1]);
    if (started) stream_ = fdopen(fds[0], "r");
    // stream_ is still null when any step failed; the child is reaped only when the spawn ran,
    // since child_ is valid only then.
    if (stream_ == nullptr) {
      close(fds[0]);
      if (started) Reap();
      return false;
    }
    return true;
  }
  FILE* stream() const { return stream_; }
  void Close() {
    if (stream_ == nullptr) return;
    // The read end is closed before the wait, so a child still writing gets SIGPIPE or EPIPE
    // instead of blocking, and waitpid cannot hang on it.
    fclose(stream_);
    stream_ = nullptr;
    Reap();
  }

 private:
  void Reap() {
    int status = 0;
    // waitpid is retried when a signal interrupts it; the exit status is discarded.
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t child_ = -1;
  FILE* stream_ = nullptr;
};

// Words of a line split at the space character only.
struct Tokens {
  std::string_view first, second;
  // Only the first two tokens are kept, and tabs stay inside a token: "  0x1000  0x200 x" gives
  // "0x1000" and "0x200".
  explicit Tokens(std::string_view line) {
    first = Next(&line);
    second = Next(&line);
  }
  static std::string_view Next(std::string_view* rest) {
    // On an empty or all-space rest, the rest is emptied and the token is empty, so a further Next
    // also returns empty.
    const size_t begin = rest->find_first_not_of(' ');
    if (begin == std::string_view::npos) {
      *rest = {};
      return {};
    }
    rest->remove_prefix(begin);
    const size_t end = rest->find(' ');
    const std::string_view token = rest->substr(0, end);
    rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
    return token;
  }
};

// strtol in base 0 (as far as the text fits a number), low 32 bits.
uint32_t TokenValue(std::string_view token) {
  const std::string text(token);
  // In base 0, "0x" means hex, a leading 0 means octal and anything else decimal; text that is no
  // number gives 0, which the callers treat as invalid.
  return static_cast<uint32_t>(static_cast<unsigned long>(strtol(text.c_str(), nullptr, 0)));
}

// The region named by memstat's text: the first "ion_reserved" line decides,
// else the last line that starts with two non-zero numbers.
enumqxrtError ParseRegion(std::string_view text, uint32_t* start, uint32_t* size) {
  uint32_t fallback_start = 0, fallback_size = 0;
  // The text is split at '\n'; a last line without a newline is still parsed.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const Tokens tokens(line);
    // The first ion_reserved line ends the parse, whether it succeeds or fails; a bad one never
    // falls back to the other lines.
    if (line.find(kIonLineMark) != std::string_view::npos) {
      if (tokens.first.empty() || tokens.second.empty()) {
        QXRT_LOG_ERROR("Cannot parse ion_reserved line\n");
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      for (std::string_view token : {tokens.first, tokens.second}) {
        if (TokenValue(token) == 0) {
          QXRT_LOG_ERROR("Invalid token %.*s\n", static_cast<int>(token.size()), token.data());
          return QXRT_REPORT(qxrtErrorForDeveloper);
        }
      }
      *start = TokenValue(tokens.first);
      *size = TokenValue(tokens.second);
      return qxrtSuccess;
    }
    // Later qualifying lines overwrite earlier ones: "0x10 0x20" then "0x30 0x40" with no ion line
    // give start 0x30 and size 0x40.
    if (tokens.first.empty() || tokens.second.empty()) continue;
    const uint32_t a = TokenValue(tokens.first), s = TokenValue(tokens.second);
    if (a != 0 && s != 0) {
      fallback_start = a;
      fallback_size = s;
    }
  }
  if (fallback_start == 0 || fallback_size == 0) {
    QXRT_LOG_ERROR("Fail to get ion_addr or size\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  *start = fallback_start;
  *size = fallback_size;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError ExecProgramAndGetOutput(qxrt_dyn_array_t* output, const char* command) {
  if (output == nullptr || command == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_dyn_array_t text = {};
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&text, 1, 4096));
  ProgramPipe pipe;
  if (!pipe.Start(command)) {
    QXRT_LOG_ERROR("Fail to execute the command %s\n", command);
    DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&text);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  enumqxrtError status = qxrtSuccess;
  // fgets reads at most 1022 characters per call, so a longer line arrives in several pieces
  // appended in order; strlen stops at a NUL, so output bytes after one are dropped.
  char piece[1024] = {};
  while (status == qxrtSuccess && fgets(piece, 1023, pipe.stream()) != nullptr) {
    const size_t length = strlen(piece);
    void* at = nullptr;
    status = qxrtInternalDynArrayAppendN(&at, &text, static_cast<uint32_t>(length));
    if (status == qxrtSuccess) memcpy(at, piece, length);
    memset(piece, 0, sizeof piece);
  }
  if (status == qxrtSuccess) {
    const char end = '\0';
    // The terminating NUL is counted in text.count, which is why GetIonAddressAndSize parses count
    // - 1 bytes.
    status = qxrtInternalDynArrayPushBack(&text, &end);
  }
  // The pipe is closed and the child reaped before the text is handed over or destroyed.
  pipe.Close();
  if (status != qxrtSuccess) {
    DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&text);
    return QXRT_REPORT(status);
  }
  *output = text;
  return qxrtSuccess;
}

enumqxrtError GetIonAddressAndSize(uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  std::lock_guard<std::mutex> lock(g_region_mutex);
  if (g_region_start != 0 && g_region_size != 0) {
    *address = g_region_start;
    *size = g_region_size;
    return qxrtSuccess;
  }
  const char* program = qxrtInternalMemstatProgram();
  if (program == nullptr) {
    QXRT_LOG_ERROR("Fail to execute the command %s\n", "memstat");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_dyn_array_t text = {};
  QXRT_RETURN_IF_ERROR(ExecProgramAndGetOutput(&text, program));
  uint32_t start = 0, length = 0;
  const enumqxrtError status = ParseRegion(
      std::string_view(static_cast<const char*>(text.data), text.count - 1), &start, &length);
  // The text is destroyed before the parse status is checked, so a failed parse still frees it; a
  // failed destroy is reported only after the region was cached and written out.
  const enumqxrtError released = DebugSlot(&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&text);
  QXRT_RETURN_IF_ERROR(status);
  g_region_start = start;
  g_region_size = length;
  *address = start;
  *size = length;
  QXRT_RETURN_IF_ERROR(released);
  return qxrtSuccess;
}

uint32_t opu_internal_get_ion_addr(void) {
  uint32_t start = 0, size = 0;
  const enumqxrtError status = GetIonAddressAndSize(&start, &size);
  // ParseRegion never accepts a zero start or size, so a 0 from this function or the next two
  // means the lookup failed.
  if (status != qxrtSuccess) return (QXRT_REPORT(status), 0);
  return start;
}

uint32_t opu_internal_get_ion_size(void) {
  uint32_t start = 0, size = 0;
  const enumqxrtError status = GetIonAddressAndSize(&start, &size);
  if (status != qxrtSuccess) return (QXRT_REPORT(status), 0);
  return size;
}

uint32_t opu_internal_get_ion_end(void) {
  uint32_t start = 0, size = 0;
  const enumqxrtError status = GetIonAddressAndSize(&start, &size);
  if (status != qxrtSuccess) return (QXRT_REPORT(status), 0);
  // For example, start 0xF0000000 and size 0x20000000 give 0x10000000.
  return start + size;  // wraps modulo 2^32
}

enumqxrtError opu_internal_set_opu_ddr_base(uint32_t base) {
  uint32_t start = 0, size = 0;
  QXRT_RETURN_IF_ERROR(GetIonAddressAndSize(&start, &size));
  // The region is fixed by memstat, so only a call naming its own start succeeds.
  if (base != start) {
    QXRT_LOG_ERROR("Cannot change to different ddr base on aarch64.\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

void* opu_internal_get_ion_ptr(void) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  if (g_device_fd < 0) {
    const int fd = open(qxrtInternalReservedRegionDeviceFile(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
      QXRT_LOG_ERROR("Fail to open /dev/mem: %s\n", strerror(errno));
      return nullptr;
    }
    g_device_fd = fd;
  }
  // The descriptor is opened before this check, and a cached mapping is returned without another
  // region lookup.
  if (g_region_map != nullptr) return g_region_map;
  uint32_t start = 0, size = 0;
  const enumqxrtError status = GetIonAddressAndSize(&start, &size);
  if (status != qxrtSuccess) return (QXRT_REPORT(status), nullptr);
  // The whole region is mapped at its physical start as the file offset; MAP_SHARED sends writes
  // through to the device memory and MAP_POPULATE faults the pages in at once.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, g_device_fd,
                   static_cast<off_t>(uint64_t{start}));
  if (map == MAP_FAILED) {
    QXRT_LOG_ERROR("Fail to mmap /dev/mem at phyaddr %x with size %x: %s\n", start, size,
                   strerror(errno));
    return nullptr;
  }
  g_region_map = map;
  return map;
}

void* opu_internal_phyaddr_to_ion_ptr(uint32_t phyaddr) {
  uint32_t start = 0, size = 0;
  const enumqxrtError status = GetIonAddressAndSize(&start, &size);
  if (status != qxrtSuccess) return (QXRT_REPORT(status), nullptr);
  // The end is computed in 64 bits, so start + size cannot wrap. With start 0x30000000 and size
  // 0x10000000, 0x30001000 maps to map + 0x1000 and 0x40000000 returns null without a log.
  if (phyaddr < start || uint64_t{phyaddr} >= uint64_t{start} + size) return nullptr;
  uint8_t* map = static_cast<uint8_t*>(opu_internal_get_ion_ptr());
  return map == nullptr ? nullptr : map + (uint64_t{phyaddr} - start);
}

enumqxrtError qxrtInternalPhysStreamToPtr(uint64_t phys, uint32_t count, void** ptr) {
  if (ptr == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint32_t start = 0, size = 0;
  QXRT_RETURN_IF_ERROR(GetIonAddressAndSize(&start, &size));
  const uint64_t end = uint64_t{start} + size;
  const uint64_t bytes = uint64_t{count} * 8;
  // The whole stream of count * 8 bytes must fit. With start 0x30000000 and size 0x1000, phys
  // 0x30000FF8 allows one instruction (8 bytes) but refuses two (16 > 8); phys equal to the end is
  // refused even with count 0.
  if (phys < start || phys >= end || bytes > end - phys) {
    QXRT_LOG_ERROR(
        "Stream of %u instructions at physical address 0x%llx leaves the reserved "
        "region [0x%x, 0x%llx)\n",
        count, static_cast<unsigned long long>(phys), start, static_cast<unsigned long long>(end));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  uint8_t* map = static_cast<uint8_t*>(opu_internal_get_ion_ptr());
  // Mapping failure was already logged in opu_internal_get_ion_ptr; here it is only reported.
  if (map == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  *ptr = map + (phys - start);
  return qxrtSuccess;
}

}  // extern "C"
