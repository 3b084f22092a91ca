// Test-side readers of generated "Q5 "/"Q5A" streams and the oracles that
// check them.
//
//   std::vector<Q5Op> ops = SplitQ5Ops(StreamWords(stream), QXRT_MARCH_Q5);
//   for (const Q5Op& op : ops) if (op.opcode == 40) { Q5Resize r = ReadResize(op); ... }
//   EXPECT_TRUE(StoresTileOutput(ops, out_offset, rows, row_bytes, row_pitch));
//
// Every field is read with the independent reference reader
// (reference_layouts.h), never with the runtime's decoder.
//
// SplitQ5Ops cuts a stream into operations: the set instructions before an
// asynchronous instruction, that instruction and the check after it.
//
// Geometry oracle (ResizeFirstSampleError): the first sample of a resize
// lies at strip origin + 8 x (source word - skip) + x start / 256; compared
// with the ideal position origin + j0 x step of the ROI for the block's first
// output column j0, the error may be at most 1/256 + j0/65536 pixel (the
// steps carry 8 and 16 fraction bits).
//
// Coverage oracle (StoresTileOutput): the bytes written by the stores are
// exactly the output rows, each byte once.
#ifndef QXRT_ISA_TESTING_Q5_GEN_ORACLE_H_
#define QXRT_ISA_TESTING_Q5_GEN_ORACLE_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/testing/reference_layouts.h"
#include "isa/testing/stream_check.h"

namespace qxrt_isa_testing {

// An instruction stream owned by a test.
struct OwnedStream {
  qxrt_dyn_array_t array = {};
  OwnedStream() { EXPECT_EQ(qxrtInternalDynArrayCreate(&array, 8, 0), qxrtSuccess); }
  ~OwnedStream() { qxrtInternalDynArrayDestroy(&array); }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  qxrt_dyn_array_t* get() { return &array; }
  uint32_t count() const { return array.count; }
  std::vector<uint64_t> Words() const { return StreamWords(array); }
  // The stream closed with a terminator (on a copy) passes CheckQ5Stream.
  ::testing::AssertionResult ClosesCleanly(uint32_t march) const {
    std::vector<uint64_t> words = Words();
    if (words.size() % 2 == 0) words.push_back(0);
    words.push_back(uint64_t{9} << 58);
    return CheckQ5Stream(words, march);
  }
};

// Sets the runtime's log level for a scope.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int32_t level) : saved_(qxrt_log_level.load()) {
    qxrt_log_level.store(level);
  }
  ~ScopedLogLevel() { qxrt_log_level.store(saved_); }

 private:
  int32_t saved_;
};

struct Q5Op {
  uint32_t opcode = 0;          // the asynchronous opcode (32-41)
  size_t first_word = 0;        // index of the operation's first word
  std::vector<uint64_t> words;  // set instructions, work instruction, check
  uint32_t march = 0;

  // Field k of the first word with this opcode in the operation (0 if none).
  uint32_t Field(uint32_t opcode_of_word, unsigned k) const {
    for (uint64_t word : words) {
      if (RefQ5Opcode(word) == opcode_of_word)
        return RefReadQ5Field(word, march, opcode_of_word, k);
    }
    return 0;
  }
  bool Has(uint32_t opcode_of_word) const {
    for (uint64_t word : words) {
      if (RefQ5Opcode(word) == opcode_of_word) return true;
    }
    return false;
  }
};

inline std::vector<Q5Op> SplitQ5Ops(const std::vector<uint64_t>& words, uint32_t march) {
  std::vector<Q5Op> ops;
  Q5Op current;
  current.march = march;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t opcode = RefQ5Opcode(words[i]);
    if (current.words.empty()) current.first_word = i;
    current.words.push_back(words[i]);
    if ((opcode >= 32 && opcode <= 38) || opcode == 40 || opcode == 41) current.opcode = opcode;
    if (opcode == 8 || opcode == 9 || opcode == 0) {
      if (current.opcode != 0) ops.push_back(current);
      current = Q5Op();
      current.march = march;
    }
  }
  return ops;
}

struct Region {
  uint32_t base, offset, count, bank;
  // Word index from the start of bank 0 (words per bank W).
  uint32_t Word(uint32_t bank_words) const { return bank * bank_words + offset; }
};
struct Shape {
  uint32_t groups, pitch, blocks, width, height;
};

inline std::pair<Region, Region> ReadWindows(const Q5Op& op) {  // source, destination
  const Region src = {op.Field(2, 7), op.Field(2, 8), op.Field(2, 4) + 1, op.Field(2, 2)};
  const Region dst = {op.Field(2, 5), op.Field(2, 6), op.Field(2, 3) + 1, op.Field(2, 1)};
  return {src, dst};
}

struct Q5Resize {
  Region src, dst;
  Shape s, d;
  uint32_t x_start, y_frac, x_step, y_step, mode_flag, d_s2d;
};

inline Q5Resize ReadResize(const Q5Op& op) {
  Q5Resize r;
  const auto windows = ReadWindows(op);
  r.src = windows.first;
  r.dst = windows.second;
  r.s = {op.Field(3, 5) + 1, op.Field(3, 2), op.Field(3, 1), op.Field(3, 4) + 1,
         op.Field(3, 3) + 1};
  r.d = {1, op.Field(5, 7), op.Field(5, 8), op.Field(5, 10) + 1, op.Field(5, 9) + 1};
  r.mode_flag = op.Field(40, 1);
  r.x_start = op.Field(40, 2);
  r.y_frac = op.Field(40, 3);
  r.x_step = op.Field(40, 4);
  r.y_step = op.Field(40, 5);
  r.d_s2d = op.Field(5, 4);
  return r;
}

struct Q5Transfer {  // feature load (32), store (34) or image fetch (33)
  uint32_t base_reg, offset, size;
  uint32_t window_base, window_offset, unit_code;
  uint32_t row_length, row_pitch;
  uint32_t rows, width, uv_offset;
};

inline Q5Transfer ReadTransfer(const Q5Op& op) {
  Q5Transfer t = {};
  // The first opcode-1 word is the (Y) operand; a fetch has the UV one second.
  bool first = true;
  for (uint64_t word : op.words) {
    if (RefQ5Opcode(word) != 1) continue;
    if (first) {
      t.base_reg = RefReadQ5Field(word, op.march, 1, 2);
      t.size = RefReadQ5Field(word, op.march, 1, 3);
      t.offset = RefReadQ5Field(word, op.march, 1, 4);
      first = false;
    } else {
      t.uv_offset = RefReadQ5Field(word, op.march, 1, 4);
    }
  }
  if (op.opcode == 32) {
    t.window_offset = op.Field(32, 1);
    t.window_base = op.Field(32, 2);
    t.unit_code = op.Field(32, 4);
    t.row_pitch = op.Field(32, 5);
    t.row_length = op.Field(32, 6);
  } else if (op.opcode == 34) {
    t.window_offset = op.Field(34, 2);
    t.window_base = op.Field(34, 3);
    t.unit_code = op.Field(34, 5);
    t.row_length = op.Field(34, 6);
    t.row_pitch = op.Field(34, 7);
  } else if (op.opcode == 33) {
    t.window_offset = op.Field(33, 1);
    t.window_base = op.Field(33, 2);
    t.row_pitch = op.Field(33, 4);
    t.width = op.Field(33, 5);
    t.rows = op.Field(33, 6);
  }
  return t;
}

inline std::vector<Q5Op> OpsWith(const std::vector<Q5Op>& ops, uint32_t opcode) {
  std::vector<Q5Op> out;
  for (const Q5Op& op : ops) {
    if (op.opcode == opcode) out.push_back(op);
  }
  return out;
}

// Error in pixels of the first sample of a resize against the ideal one.
// origin: strip origin column (or row); word: source word of the strip's
// first sampled column relative to the strip; ideal = roi_min + j0 x
// (roi_max - roi_min) / (count - 1).
inline double FirstSampleError(double strip_position, double roi_min, double roi_max,
                               uint32_t count, uint32_t j0) {
  const double ideal = count > 1 ? roi_min + j0 * (roi_max - roi_min) / double(count - 1) : roi_min;
  return std::fabs(strip_position - ideal);
}
inline double SampleTolerance(uint32_t j0) { return 1.0 / 256 + j0 / 65536.0; }

// Bytes of the stores, each byte once, equal the rows [offset + r x pitch,
// + row_bytes) for r < rows.
inline ::testing::AssertionResult StoresTileOutput(const std::vector<Q5Op>& ops,
                                                   uint32_t out_offset, uint32_t rows,
                                                   uint32_t row_bytes, uint32_t row_pitch) {
  std::vector<std::pair<uint64_t, uint64_t>> written;
  for (const Q5Op& op : ops) {
    if (op.opcode != 34) continue;
    const Q5Transfer t = ReadTransfer(op);
    if (t.row_length == 0) {
      written.push_back({t.offset, uint64_t{t.offset} + t.size});
    } else {
      for (uint64_t at = 0; at < t.size; at += t.row_length) {
        const uint64_t start = t.offset + at / t.row_length * t.row_pitch;
        written.push_back({start, start + t.row_length});
      }
    }
  }
  std::sort(written.begin(), written.end());
  for (size_t i = 1; i < written.size(); ++i) {
    if (written[i].first < written[i - 1].second) {
      return ::testing::AssertionFailure() << "stores overlap at byte " << written[i].first;
    }
  }
  // Merge touching intervals on both sides and compare.
  auto merge = [](const std::vector<std::pair<uint64_t, uint64_t>>& in) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& range : in) {
      if (!out.empty() && out.back().second == range.first) {
        out.back().second = range.second;
      } else {
        out.push_back(range);
      }
    }
    return out;
  };
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t start = uint64_t{out_offset} + uint64_t{r} * row_pitch;
    expected.push_back({start, start + row_bytes});
  }
  if (merge(written) != merge(expected)) {
    return ::testing::AssertionFailure() << "stores do not tile the output rows";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_Q5_GEN_ORACLE_H_
