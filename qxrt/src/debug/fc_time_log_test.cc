/*
 * Checks the fc time log parser against text and files: both line formats and their CRCs, each
 * refusal with its logged message, and the two-core file flow in which a parse before and a parse
 * after are compared by GetFunccallTime. Every call goes through the qxrt_debug table via Call,
 * which captures the logged error text alongside the status. The FcTimeFiles fixture rewrites the
 * two core logs between parses. It keeps the earlier parse in before_ until teardown, and parses
 * the files into after_ afresh on each Time call, freeing it right after. The debug user pointer
 * test reads the pointer before setting it, so it relies on no earlier test having stored one.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "debug/debug_test_util.h"
#include "debug/output_test_util.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;

// zlib's crc32 from seed 0 gives the value the parser stores, computed over the same line text
// without its newline.
uint32_t Crc(const std::string& line) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
}

struct Parsed {
  int status = -1;
  std::string err;
  std::vector<qxrt_fc_time_entry_t> entries;
};

// Copies the entries out before destroying the array, so the result outlives the parse; after a
// failed parse the array is empty and nothing is copied.
Parsed Parse(const std::string& text) {
  Parsed p;
  qxrt_dyn_array_t entries = {};
  p.status = Call(&p.err, [&] { return qxrt_debug.ParseFcTimeEntry(&entries, text.c_str()); });
  const auto* data = static_cast<const qxrt_fc_time_entry_t*>(entries.data);
  p.entries.assign(data, data + entries.count);
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&entries), qxrtSuccess);
  return p;
}

void ExpectEntry(const qxrt_fc_time_entry_t& e, int32_t index, int32_t time, uint32_t crc) {
  EXPECT_EQ(e.index, index);
  EXPECT_EQ(e.time_us, time);
  EXPECT_EQ(e.crc, crc);
}

TEST(FcTimeLog, ParsesBothFormats) {
  // A title line alone gives no entries, and newlines alone give success with none.
  EXPECT_EQ(Parse("title\tx\n").entries.size(), 0u);
  EXPECT_EQ(Parse("\n\n\n").status, qxrtSuccess);
  const std::string fresh = "7\tnote\t1375us";
  const std::string old = "7\t0s 100us\t0s 350us\tx ms";
  // The untabbed line and the empty line add nothing, so two entries come back: the new-format
  // time as written and the old-format end minus start, 350 - 100 = 250.
  Parsed p = Parse("title\n" + fresh + "\nno tab here\n\n" + old + "\n");
  ASSERT_EQ(p.status, qxrtSuccess) << p.err;
  ASSERT_EQ(p.entries.size(), 2u);
  ExpectEntry(p.entries[0], 7, 1375, Crc(fresh));
  ExpectEntry(p.entries[1], 7, 250, Crc(old));
  p = Parse("title\n  -3 trailing\t12us\n");
  ASSERT_EQ(p.status, qxrtSuccess) << p.err;
  EXPECT_EQ(p.entries[0].index, -3);
}

TEST(FcTimeLog, Refusals) {
  const struct {
    std::string line;
    std::string message;
  } kCases[] = {
      {"7\t0s 350us\t0s 100us\tms", "Invalid start_time_in_us 350or invalid end_time_in_us 100\n"},
      {"a7\t5us", "Fail to parse token \"a7\" as index\n"},
      {"7\tword", "Found no time_in_us in line \"7\tword\"\n"},
      {"7\t4294967396us", "Fail to parse token \"4294967396us\" as time_in_us in new format\n"},
      {"99999999999\t5us", "Fail to parse token \"99999999999\" as index\n"},
      {"7\t0s 100us\tms",
       "Fail to get start_time_in_us or end_time_in_us in line \"7\t0s 100us\tms\"\n"},
      {"7\txs 1us\t0s 2us ms", "Fail to parse token \"xs 1us\" as time_in_us in old format\n"},
      {"7\t9223372036855s 0us\t9223372036855s 1us ms",
       "Fail to parse token \"9223372036855s 0us\" as time_in_us in old format\n"},
  };
  // Each line follows a title so that it is parsed as an entry; every case must fail with its own
  // message and leave no entries.
  for (const auto& c : kCases) {
    const Parsed p = Parse("title\n" + c.line + "\n");
    EXPECT_EQ(p.status, qxrtErrorForDeveloper) << c.line;
    EXPECT_TRUE(LoggedError(p.err, c.message)) << c.line << "\n" << p.err;
    EXPECT_TRUE(p.entries.empty());
  }
  std::string err;
  qxrt_dyn_array_t entries = {};
  // Empty text logs a message; NULL text is only refused.
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ParseFcTimeEntry(&entries, ""); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Empty input\n"));
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ParseFcTimeEntry(&entries, nullptr); }),
            qxrtErrorForDeveloper);
}

class FcTimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = output_test::TempDir();
    paths_[0] = dir_ + "/core0.log";
    paths_[1] = dir_ + "/core1.log";
    // Each core log starts with one entry, the state recorded before the measured call.
    Write(0, "title\n1\t100us\n");
    Write(1, "title\n1\t200us\n");
  }
  void Write(int core, const std::string& text) {
    FILE* f = fopen(paths_[core].c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  int ParseAll(qxrt_dyn_array_t* entries, std::string* err) {
    const char* paths[2] = {paths_[0].c_str(), paths_[1].c_str()};
    return Call(err, [&] { return qxrt_debug.ParseFcTimeAllCores(entries, paths); });
  }
  int Time(int32_t* time, std::string* err) {
    std::string ignored;
    // The current files are parsed into after_ on every call and freed right away, so Time can be
    // called again after the logs are rewritten.
    EXPECT_EQ(ParseAll(after_, &ignored), qxrtSuccess) << ignored;
    const int status = Call(err, [&] { return qxrt_debug.GetFunccallTime(time, before_, after_); });
    EXPECT_EQ(qxrt_debug.FreeFcTimeAllCores(after_), qxrtSuccess);
    return status;
  }
  void TearDown() override { EXPECT_EQ(qxrt_debug.FreeFcTimeAllCores(before_), qxrtSuccess); }

  std::string dir_;
  std::string paths_[2];
  qxrt_dyn_array_t before_[2] = {};
  qxrt_dyn_array_t after_[2] = {};
};

TEST_F(FcTimeFiles, TheOneNewEntryOfEachCore) {
  std::string err;
  ASSERT_EQ(ParseAll(before_, &err), qxrtSuccess) << err;
  // -7 marks that a failed call leaves the output untouched.
  int32_t time = -7;
  EXPECT_EQ(Time(&time, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "No new fc time entry is found\n")) << err;
  EXPECT_EQ(time, -7);

  // One new line per core, so the answer is the larger time, 420.
  Write(0, "title\n1\t100us\n2\t300us\n");
  Write(1, "title\n1\t200us\n2\t420us\n");
  EXPECT_EQ(Time(&time, &err), qxrtSuccess) << err;
  EXPECT_EQ(time, 420);

  // Core 0 now has two entries absent from before_, so the call is refused.
  Write(0, "title\n1\t100us\n2\t300us\n3\t5us\n");
  EXPECT_EQ(Time(&time, &err), qxrtErrorForDeveloper);
  // The logged message has no newline of its own, so the expected log text runs on into the status
  // name.
  EXPECT_TRUE(LoggedError(err,
                          "Found multiple new fc_time entrys. Fc is set multiple times between "
                          "calling of ParseFcTimeAllCoresqxrtErrorForDeveloper\n"))
      << err;
}

TEST_F(FcTimeFiles, AFailedParseLeavesBothArraysEmpty) {
  // A missing second log fails the whole parse, and the logged error names its path.
  paths_[1] = dir_ + "/missing.log";
  std::string err;
  EXPECT_EQ(ParseAll(before_, &err), qxrtErrorCannotOpenFile);
  EXPECT_NE(err.find(paths_[1]), std::string::npos) << err;
  for (const qxrt_dyn_array_t& a : before_) {
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0u);
  }
  // A long log grows the read buffer.
  paths_[1] = dir_ + "/core1.log";
  std::string text = "title\n";
  // About 21,800 bytes of lines, well over the 4095-byte first read, so ReadText must grow its
  // buffer several times.
  for (int k = 0; k < 2000; ++k) text += std::to_string(k) + "\t" + std::to_string(k) + "us\n";
  Write(1, text);
  ASSERT_EQ(ParseAll(before_, &err), qxrtSuccess) << err;
  EXPECT_EQ(before_[1].count, 2000u);
}

TEST(DebugUserPointer, StartsNullAndKeepsWhatIsSet) {
  // out starts non-null so the test sees the getter overwrite it with null.
  void* out = &out;
  EXPECT_EQ(qxrt_debug.GetDebugUserPointer(&out), qxrtSuccess);
  EXPECT_EQ(out, nullptr);
  int anything = 0;
  EXPECT_EQ(qxrt_debug.SetDebugUserPointer(&anything), qxrtSuccess);
  EXPECT_EQ(qxrt_debug.GetDebugUserPointer(&out), qxrtSuccess);
  EXPECT_EQ(out, &anything);
}

}  // namespace
