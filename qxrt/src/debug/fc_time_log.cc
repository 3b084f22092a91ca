// Function-call time logs of the two accelerator cores, and the debug user
// pointer.
//
// A log is a title line, then entry lines of tab-separated fields: the entry
// index, then either a time "<n>us" (new format) or, when the line holds
// "ms" anywhere, a start and an end "<s>s <us>us" (old format). Lines without
// a tab are ignored. Entries are {index, time, CRC-32 of the line}.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::debug::PrefixedFile;

// Largest number of bytes asked of one fread; the first read buffer holds exactly this many plus a
// terminating zero.
constexpr uint32_t kReadPiece = 4095;
constexpr int64_t kMicrosPerSecond = 1000000;

// Process-wide value behind SetDebugUserPointer and GetDebugUserPointer; it starts null and holds
// whatever pointer was last stored, without owning it.
std::atomic<void*> qxrt_debug_user_pointer{nullptr};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer at the start of text (leading blanks and a sign
// allowed); rest receives what follows the digits. False without a digit or
// when the value leaves int64.
bool ParseInteger(std::string_view text, int64_t* value, std::string_view* rest) {
  size_t k = 0;
  while (k < text.size() && IsBlank(text[k])) ++k;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  const size_t first_digit = k;
  uint64_t magnitude = 0;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
    // Stops before the magnitude can pass INT64_MAX: once it is above (INT64_MAX - 9) / 10, one
    // more digit could overflow, so the text is refused even if the final value would have fit.
    if (magnitude > (uint64_t{INT64_MAX} - 9) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[k++] - '0');
  }
  // Blanks or a sign alone count as no number; value and rest are left untouched on every false
  // return.
  if (k == first_digit) return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  *rest = text.substr(k);
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// "<n>us" with 0 <= n < 2^31.
bool ParseNewTime(std::string_view field, int32_t* time) {
  int64_t value = 0;
  std::string_view rest;
  // Text after "us" is accepted; "1375us" gives 1375, while "4294967396us" fails the INT32_MAX
  // bound.
  if (!ParseInteger(field, &value, &rest) || value < 0 || value > INT32_MAX ||
      !StartsWith(rest, "us")) {
    return false;
  }
  *time = static_cast<int32_t>(value);
  return true;
}

// "<s>s <us>us": seconds x 1000000 + microseconds, without overflow.
bool ParseOldTime(std::string_view field, int64_t* time) {
  int64_t seconds = 0, micros = 0;
  std::string_view rest;
  // After "<s>s " at least one more character must remain for the microseconds, so "0s " alone is
  // refused.
  if (!ParseInteger(field, &seconds, &rest) || seconds < 0 || !StartsWith(rest, "s ") ||
      rest.size() < 3) {
    return false;
  }
  if (!ParseInteger(rest.substr(2), &micros, &rest) || micros < 0 || !StartsWith(rest, "us")) {
    return false;
  }
  // Guards seconds * 1000000 + micros against int64 overflow; with micros 0, 9223372036855 seconds
  // exceeds INT64_MAX / 1000000, which is 9223372036854.
  if (seconds > (INT64_MAX - micros) / kMicrosPerSecond) return false;
  *time = seconds * kMicrosPerSecond + micros;
  return true;
}

// Splits text at separator, dropping empty pieces.
template <typename Visit>
bool ForEachPiece(std::string_view text, char separator, Visit visit) {
  size_t start = 0;
  // The <= lets the last piece, after the final separator or the whole text if there is none, be
  // visited; an empty text visits nothing.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    // Consecutive separators give empty pieces, which are skipped, so "7\t\t12us" still yields "7"
    // and "12us". A false from visit stops the walk and is passed back.
    if (end > start && !visit(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

int Width(std::string_view text) { return static_cast<int>(text.size()); }

#define TIME_LOG_ERROR(...) qxrtInternalLogError(__LINE__, "ParseFcTimeEntry", __VA_ARGS__)

// The entry of one line with a tab.
enumqxrtError ParseLine(qxrt_fc_time_entry_t* entry, std::string_view line) {
  // The CRC covers the line as split, without its newline; together with index and time it tells
  // entries apart when GetFunccallTime compares two parses.
  entry->crc = DebugSlot(&qxrt_debug_t::qxrtInternalCrc32)(line.data(), line.size());
  // The format is chosen once per line: any "ms", even inside a note field, switches to the
  // two-time format.
  const bool old_format = Contains(line, "ms");
  std::string_view fields[3];  // the index, then the time fields found
  size_t count = 0;
  bool index_read = false;
  enumqxrtError status = qxrtSuccess;
  int64_t start = 0, end = 0;
  // The first piece is always the index; the visitor returns false to stop at the first error or
  // once enough time fields are taken.
  ForEachPiece(line, '\t', [&](std::string_view field) {
    if (!index_read) {
      int64_t index = 0;
      std::string_view rest;
      // Text after the digits is ignored, so " -3 trailing" gives index -3; values outside int32
      // are refused.
      if (!ParseInteger(field, &index, &rest) || index < INT32_MIN || index > INT32_MAX) {
        TIME_LOG_ERROR("Fail to parse token \"%.*s\" as index\n", Width(field), field.data());
        status = qxrtErrorForDeveloper;
        return false;
      }
      entry->index = static_cast<int32_t>(index);
      index_read = true;
      return true;
    }
    if (!old_format) {
      // In the new format, fields without "us" are skipped as notes, and the first field with "us"
      // is the only one parsed, whether it succeeds or not.
      if (!Contains(field, "us")) return true;
      if (!ParseNewTime(field, &entry->time_us)) {
        TIME_LOG_ERROR("Fail to parse token \"%.*s\" as time_in_us in new format\n", Width(field),
                       field.data());
        status = qxrtErrorForDeveloper;
      }
      fields[count++] = field;
      return false;
    }
    // In the old format only fields holding both "s " and "us" are times: the first is the start,
    // the second the end, and the walk stops after two.
    if (!Contains(field, "s ") || !Contains(field, "us")) return true;
    if (!ParseOldTime(field, count == 0 ? &start : &end)) {
      TIME_LOG_ERROR("Fail to parse token \"%.*s\" as time_in_us in old format\n", Width(field),
                     field.data());
      status = qxrtErrorForDeveloper;
      return false;
    }
    fields[count++] = field;
    return count < 2;
  });
  // The field-level error is already logged, so only the status is reported here.
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  if (!old_format) {
    if (count == 0) {
      TIME_LOG_ERROR("Found no time_in_us in line \"%.*s\"\n", Width(line), line.data());
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    return qxrtSuccess;
  }
  // The old format needs both times; "7\t0s 100us\tms" has only a start.
  if (count < 2) {
    TIME_LOG_ERROR("Fail to get start_time_in_us or end_time_in_us in line \"%.*s\"\n", Width(line),
                   line.data());
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (end < start) {
    TIME_LOG_ERROR("Invalid start_time_in_us %ldor invalid end_time_in_us %ld\n",
                   static_cast<long>(start), static_cast<long>(end));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // The difference must fit int32 because time_us is 32-bit.
  if (end - start > INT32_MAX) {
    TIME_LOG_ERROR("Found no time_in_us in line \"%.*s\"", Width(line), line.data());
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Worked example: start 0s 100us and end 0s 350us give 250.
  entry->time_us = static_cast<int32_t>(end - start);
  return qxrtSuccess;
}

enumqxrtError ParseLines(qxrt_dyn_array_t* entries, std::string_view text) {
  // The first non-empty piece is the title and is skipped; since empty pieces are dropped, blank
  // lines before it do not count, and "\n\n\n" yields success with no entries.
  bool title = true;
  enumqxrtError status = qxrtSuccess;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    if (title) {
      title = false;
      return true;
    }
    // Lines without a tab carry no entry and are skipped without error.
    if (line.find('\t') == std::string_view::npos) return true;
    qxrt_fc_time_entry_t entry = {};
    status = ParseLine(&entry, line);
    if (status == qxrtSuccess) status = qxrtInternalDynArrayPushBack(entries, &entry);
    // Parsing stops at the first line that fails or the first failed push, and that status is
    // returned.
    return status == qxrtSuccess;
  });
  return status;
}

// Reads a whole file into a zero-terminated text from the calloc hook.
enumqxrtError ReadText(char** text_out, qxrt_fstream_t* stream) {
  // capacity - 1 is the most text the buffer holds; the last byte stays zero from calloc and
  // terminates the text.
  size_t capacity = kReadPiece + 1, length = 0;
  char* text = static_cast<char*>(qxrtInternalHookCalloc(capacity, 1));
  if (text == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  for (;;) {
    // Grows only when full: after 4095 bytes the capacity becomes 8193, then 16387, always 2 *
    // capacity + 1, keeping one spare byte for the zero.
    if (length == capacity - 1) {
      const size_t grown = capacity * 2 + 1;
      char* larger = static_cast<char*>(qxrtInternalHookCalloc(grown, 1));
      if (larger == nullptr) {
        qxrtInternalHookFree(text);
        return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
      }
      memcpy(larger, text, length);
      qxrtInternalHookFree(text);
      text = larger;
      capacity = grown;
    }
    // Asks for the free room, capped at kReadPiece bytes.
    const size_t want = capacity - 1 - length < kReadPiece ? capacity - 1 - length : kReadPiece;
    const size_t got = fread(text + length, 1, want, stream->file);
    length += got;
    // A read error, or an empty read before end of file, counts as failure; the buffer is freed
    // and the open-file error code is reported.
    if (ferror(stream->file) || (got == 0 && !feof(stream->file))) {
      qxrtInternalLogError(__LINE__, "ParseFcTimeAllCores", "Fail to read %s: %s\n", stream->path,
                           strerror(errno));
      qxrtInternalHookFree(text);
      return QXRT_REPORT(qxrtErrorCannotOpenFile);
    }
    // End of file or an empty read ends the loop; whatever was read so far is the text.
    if (got == 0 || feof(stream->file)) break;
  }
  *text_out = text;
  return qxrtSuccess;
}

enumqxrtError ParseCore(qxrt_dyn_array_t* entries, const char* path) {
  PrefixedFile file("ParseFcTimeAllCores");
  QXRT_RETURN_IF_ERROR(file.Open(path, "rb"));
  char* text = nullptr;
  enumqxrtError status = ReadText(&text, file.stream());
  // The file is closed even after a failed read; a read error takes precedence over a close error.
  const enumqxrtError closed = file.Close();
  if (status == qxrtSuccess) status = closed;
  // Parsing goes through the public entry point, which creates the array itself; the read text is
  // freed afterwards on every path.
  if (status == qxrtSuccess) status = static_cast<enumqxrtError>(ParseFcTimeEntry(entries, text));
  qxrtInternalHookFree(text);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

// The old entries of one core as an open-addressing set (linear probing,
// at most half full), so that finding the new entries is linear.
class EntrySet {
 public:
  explicit EntrySet(const qxrt_fc_time_entry_t* entries, uint32_t count) {
    // The size is a power of two, at least 16 and at least twice count, so the table is at most
    // half full and every probe loop ends at an empty slot.
    size_t capacity = 16;
    while (capacity < size_t{count} * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    // With a power-of-two size, masking replaces the modulo when the probe index wraps.
    mask_ = capacity - 1;
    for (uint32_t k = 0; k < count; ++k) Insert(entries[k]);
  }
  bool Contains(const qxrt_fc_time_entry_t& entry) const {
    // Probes forward from the hash slot; an empty slot ends the search as absent.
    for (size_t i = Hash(entry) & mask_;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (Equal(slots_[i].entry, entry)) return true;
    }
  }

 private:
  struct Slot {
    qxrt_fc_time_entry_t entry;
    bool used;
  };
  static bool Equal(const qxrt_fc_time_entry_t& a, const qxrt_fc_time_entry_t& b) {
    // All three fields must match, so a line rewritten with the same index and time but other text
    // counts as a different entry.
    return a.index == b.index && a.time_us == b.time_us && a.crc == b.crc;
  }
  static size_t Hash(const qxrt_fc_time_entry_t& e) {
    // Mixes CRC, index and time into one 64-bit value, then spreads the bits with a multiply and
    // shifts before the caller masks it.
    uint64_t h = (uint64_t{e.crc} << 32) ^ static_cast<uint32_t>(e.index);
    h ^= uint64_t{static_cast<uint32_t>(e.time_us)} * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  void Insert(const qxrt_fc_time_entry_t& entry) {
    for (size_t i = Hash(entry) & mask_;; i = (i + 1) & mask_) {
      if (!slots_[i].used) {
        slots_[i] = Slot{entry, true};
        return;
      }
      // A duplicate old entry is stored once.
      if (Equal(slots_[i].entry, entry)) return;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

const qxrt_fc_time_entry_t* Entries(const qxrt_dyn_array_t& array) {
  return static_cast<const qxrt_fc_time_entry_t*>(array.data);
}

}  // namespace

extern "C" {

int ParseFcTimeEntry(qxrt_dyn_array_t* entries, const char* text) {
  if (entries == nullptr || text == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const size_t length = strlen(text);
  // Empty text is refused with a logged message; a NULL array or text is refused without one.
  if (length == 0) {
    QXRT_LOG_ERROR("Empty input\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Parsing works on a zero-filled copy of the text, freed before returning.
  char* copy = static_cast<char*>(qxrtInternalHookCalloc(length + 1, 1));
  if (copy == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  memcpy(copy, text, length);
  // The array is created here, so earlier contents of *entries are not freed; on a parse failure
  // it is destroyed, so the caller gets no partial entries.
  enumqxrtError status = qxrtInternalDynArrayCreate(entries, sizeof(qxrt_fc_time_entry_t), 0);
  if (status == qxrtSuccess) {
    status = ParseLines(entries, std::string_view(copy, length));
    if (status != qxrtSuccess) DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(entries);
  }
  qxrtInternalHookFree(copy);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

int ParseFcTimeAllCores(qxrt_dyn_array_t* entries, const char* const* paths) {
  // entries must point to two arrays and paths must name two core logs.
  if (entries == nullptr || paths == nullptr || paths[0] == nullptr || paths[1] == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Both arrays are zeroed first, so destroying both after a failure on either core also works for
  // the one never parsed; the test sees data null and count 0 then.
  memset(static_cast<void*>(entries), 0, 2 * sizeof *entries);
  for (int core = 0; core < 2; ++core) {
    const enumqxrtError status = ParseCore(&entries[core], paths[core]);
    if (status != qxrtSuccess) {
      DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&entries[0]);
      DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&entries[1]);
      return QXRT_REPORT(status);
    }
  }
  return qxrtSuccess;
}

int FreeFcTimeAllCores(qxrt_dyn_array_t* entries) {
  if (entries == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Stops at the first array whose destroy fails, leaving the other untouched.
  for (int core = 0; core < 2; ++core) {
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&entries[core]));
  }
  return qxrtSuccess;
}

int GetFunccallTime(int32_t* time_us, const qxrt_dyn_array_t* old_entries,
                    const qxrt_dyn_array_t* new_entries) {
  if (time_us == nullptr || old_entries == nullptr || new_entries == nullptr) {
    QXRT_LOG_ERROR("Null input\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // ParseLine stores only times from 0 to INT32_MAX, so best stays negative only when no core has
  // a new entry.
  int32_t best = INT32_MIN;
  for (int core = 0; core < 2; ++core) {
    // The earlier parse forms the set; any entry of the later parse not found in it is new.
    const EntrySet seen(Entries(old_entries[core]), old_entries[core].count);
    const qxrt_fc_time_entry_t* fresh = nullptr;
    for (uint32_t k = 0; k < new_entries[core].count; ++k) {
      const qxrt_fc_time_entry_t& entry = Entries(new_entries[core])[k];
      if (seen.Contains(entry)) continue;
      // A second new entry on the same core makes the result ambiguous and is refused.
      if (fresh != nullptr) {
        QXRT_LOG_ERROR(
            "Found multiple new fc_time entrys. Fc is set multiple times between calling of "
            "ParseFcTimeAllCores");
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      fresh = &entry;
    }
    // The larger new time across the two cores wins; new entries of 300us on core 0 and 420us on
    // core 1 give 420. A core with no new entry adds nothing.
    if (fresh != nullptr && fresh->time_us > best) best = fresh->time_us;
  }
  // On failure *time_us keeps its old value.
  if (best < 0) {
    QXRT_LOG_ERROR("No new fc time entry is found\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  *time_us = best;
  return qxrtSuccess;
}

int SetDebugUserPointer(void* pointer) {
  // Relaxed ordering publishes only the pointer value; it orders no writes to what it points at.
  qxrt_debug_user_pointer.store(pointer, std::memory_order_relaxed);
  return qxrtSuccess;
}

int GetDebugUserPointer(void** out) {
  // A NULL out is refused; otherwise the last stored pointer, or null if none was set, is
  // returned.
  if (out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  *out = qxrt_debug_user_pointer.load(std::memory_order_relaxed);
  return qxrtSuccess;
}

}  // extern "C"
