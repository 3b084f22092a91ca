// Filter, channel-max and heatmap post-processing.
#include <map>
#include <random>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// ---- Filter -------------------------------------------------------------------------

struct Item {
  uint16_t row, column;
  std::vector<int8_t> payload;
};

// kItem is exactly kL + 8, the smallest item size the operator accepts; the input grid is kH by kW
// cells.
constexpr uint32_t kH = 4, kW = 6, kItem = 12, kL = 4;  // item bytes C_in >= L + 8

// Stored input: per batch a 16-byte header (item count) and the items.
std::vector<uint8_t> FilterInput(const std::vector<std::vector<Item>>& batches,
                                 uint32_t item_bytes = kItem) {
  // Matches the operator's block size when valid and aligned shapes are equal: 16 + 4 * 6 * 12 =
  // 304 bytes per batch.
  const size_t block = 16 + kH * kW * item_bytes;
  std::vector<uint8_t> bytes(block * batches.size(), 0);
  for (size_t b = 0; b < batches.size(); ++b) {
    uint8_t* base = bytes.data() + b * block;
    // The high bits 0xABCD make sure the operator masks the count to its low 16 bits.
    qxrt::Store<uint32_t>(base, 0, 0xABCD0000u | static_cast<uint32_t>(batches[b].size()));
    for (size_t j = 0; j < batches[b].size(); ++j) {
      uint8_t* item = base + 16 + j * item_bytes;
      // Fields 0 and 1 hold filler; only the row and column fields reach the records.
      qxrt::Store<uint16_t>(item, 0, 0x1111);
      qxrt::Store<uint16_t>(item, 2, 0x2222);
      qxrt::Store<uint16_t>(item, 4, batches[b][j].row);
      qxrt::Store<uint16_t>(item, 6, batches[b][j].column);
      memcpy(item + 8, batches[b][j].payload.data(), batches[b][j].payload.size());
    }
  }
  return bytes;
}

// The parameters are {L, records}. The output is (batches, 1, records, out_c) int32, so W_out
// equals the record count unless a test changes one of them.
Segment Filter(uint32_t batches, uint32_t records, uint32_t out_c = kL + 3) {
  Segment s;
  s.type = 5;
  s.params = BytesOf(std::vector<uint32_t>{kL, records});
  s.inputs = {Tensor("items", {batches, kH, kW, kItem}, QXRT_ELEMENT_INT8)};
  // Each batch carries its 16-byte header ahead of its items in the stored tensor.
  s.inputs[0].extra_per_batch = 16;
  s.outputs = {Tensor("records", {batches, 1, records, out_c}, QXRT_ELEMENT_INT32)};
  return s;
}

// The later item at a cell wins; cells in raster order; at most R records.
std::vector<int32_t> FilterOracle(const std::vector<std::vector<Item>>& batches, uint32_t records) {
  std::vector<int32_t> out;
  for (const auto& items : batches) {
    // Keying by row * kW + column sorts the cells in raster order, and a later item at the same
    // cell overwrites the earlier one.
    std::map<uint32_t, Item> cells;
    for (const Item& it : items) cells[it.row * kW + it.column] = it;
    // Records start at zero, which covers the third element of each record and every record past
    // the cells found.
    std::vector<int32_t> rows(records * (kL + 3), 0);
    uint32_t k = 0;
    for (const auto& cell : cells) {
      if (k == records) break;
      int32_t* r = rows.data() + k++ * (kL + 3);
      r[0] = cell.second.row;
      r[1] = cell.second.column;
      for (uint32_t v = 0; v < kL; ++v) r[3 + v] = cell.second.payload[v];
    }
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

TEST(HostOpsFilter, RecordsInRasterOrder) {
  const std::vector<int8_t> p1 = {1, -2, 3, -4}, p2 = {5, 6, 7, 8}, p3 = {-9, 10, 11, 12};
  // In "5 items, R 3", the cells (0, 0), (0, 4) and (1, 2) fill the three records, while (2, 2)
  // and (3, 5) are dropped.
  const struct {
    const char* what;
    std::vector<std::vector<Item>> batches;
    uint32_t records;
  } kCases[] = {
      {"two items at one cell", {{{2, 3, p1}, {2, 3, p2}}}, 3},
      {"(3, 1) before (0, 5)", {{{3, 1, p1}, {0, 5, p2}}}, 2},
      {"5 items, R 3", {{{3, 5, p1}, {0, 0, p2}, {1, 2, p3}, {0, 4, p1}, {2, 2, p2}}}, 3},
      {"2 items, R 3", {{{1, 1, p3}, {0, 1, p1}}}, 3},
      {"two batches", {{{0, 0, p1}}, {{3, 5, p2}, {3, 4, p3}}}, 2},
      {"no items", {{}}, 2},
  };
  for (const auto& c : kCases) {
    const uint32_t n = static_cast<uint32_t>(c.batches.size());
    const Outcome o = RunSegment(Filter(n, c.records), {FilterInput(c.batches)});
    ASSERT_EQ(o.status, qxrtSuccess) << c.what << "\n" << o.err;
    EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), FilterOracle(c.batches, c.records)) << c.what;
  }
  // The oracle agrees with the cases' own words.
  const std::vector<int32_t> later = FilterOracle({{{2, 3, p1}, {2, 3, p2}}}, 1);
  EXPECT_EQ(later, (std::vector<int32_t>{2, 3, 0, 5, 6, 7, 8}));
  EXPECT_EQ(FilterOracle({{{3, 1, p1}, {0, 5, p2}}}, 2)[1], 5);
}

TEST(HostOpsFilter, Refusals) {
  const std::vector<int8_t> p = {1, 2, 3, 4};
  struct Case {
    const char* what;
    Segment segment;
    std::vector<uint8_t> input;
    const char* line;  // nullptr: no error line
  };
  std::vector<Case> cases;
  // A row equal to kH is one past the last valid row.
  cases.push_back({"row = H_in", Filter(1, 2), FilterInput({{{kH, 0, p}}}),
                   "The H or W index is not within the range of feature map."});
  cases.push_back({"column = W_in", Filter(1, 2), FilterInput({{{0, kW, p}}}),
                   "The H or W index is not within the range of feature map."});
  // A header claiming 60000 items needs 16 + 60000 * 12 bytes, far past the 304-byte block, so the
  // segment is refused without an error line.
  std::vector<uint8_t> crowded = FilterInput({{}});
  qxrt::Store<uint32_t>(crowded.data(), 0, 60000);
  cases.push_back({"60000 items in a small block", Filter(1, 2), crowded, nullptr});
  // C_out of L + 2 leaves no room for a record of L + 3 elements.
  cases.push_back({"C_out = L + 2", Filter(1, 2, kL + 2), FilterInput({{{0, 0, p}}}), nullptr});
  Segment big_endian = Filter(1, 2);
  big_endian.inputs[0].flags = QXRT_FEATURE_FLAG_BIG_ENDIAN;
  cases.push_back({"big-endian input", big_endian, FilterInput({{}}),
                   "The input of FilterPostProcess operator should not be big-endianness."});
  Segment narrow = Filter(1, 2);
  // L of 5 needs items of at least 13 bytes, but they hold 12.
  narrow.params = BytesOf(std::vector<uint32_t>{kItem - 7, 2});
  cases.push_back({"C_in < L + 8", narrow, FilterInput({{}}),
                   "The channel number of Filter's output is incorrect."});
  Segment wide_input = Filter(1, 2);
  wide_input.inputs[0].type = QXRT_ELEMENT_INT16;
  cases.push_back({"int16 input", wide_input, FilterInput({{}}),
                   "The input FilterPostProcess operator only supports int8_t"});
  Segment records = Filter(1, 2);
  // A record count of 3 in the parameters disagrees with the output's W of 2.
  records.params = BytesOf(std::vector<uint32_t>{kL, 3});
  cases.push_back({"+4 differs from R", records, FilterInput({{}}), nullptr});
  Segment batches = Filter(1, 2);
  // The output holds two batches while the input holds one.
  batches.outputs[0].valid[0] = batches.outputs[0].aligned[0] = 2;
  cases.push_back({"output N differs", batches, FilterInput({{}}), nullptr});
  Segment two_inputs = Filter(1, 2);
  two_inputs.inputs.push_back(two_inputs.inputs[0]);
  cases.push_back({"two inputs", two_inputs, FilterInput({{}}),
                   "filter_result should have 1 input, but got 2 inputs instead."});
  Segment two_outputs = Filter(1, 2);
  two_outputs.outputs.push_back(two_outputs.outputs[0]);
  cases.push_back({"two outputs", two_outputs, FilterInput({{}}),
                   "filter_result should have 1 output, but got 2 instead"});
  // Every case must fail with qxrtErrorIllegalCPUOperator, log its line or no error line at all,
  // and leave each output as all 0xEE bytes.
  for (const Case& c : cases) {
    const Outcome o = RunSegment(c.segment, {c.input});
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(HasErrorLine(o.err, c.line)) << c.what << "\n" << o.err;
    } else {
      EXPECT_FALSE(HasAnyErrorLine(o.err)) << c.what << "\n" << o.err;
    }
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
  }
}

// ---- Channel-max -----------------------------------------------------------------------

Segment Channelmax(uint32_t group, uint32_t mode, int32_t step, std::array<uint32_t, 4> in,
                   std::array<uint32_t, 4> out) {
  Segment s;
  s.type = 9;
  // The parameters are three int32 words in the order the driver reads them: G, mode, step.
  s.params =
      BytesOf(std::vector<int32_t>{static_cast<int32_t>(group), static_cast<int32_t>(mode), step});
  s.inputs = {Tensor("partial", in, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("best", out, QXRT_ELEMENT_INT8)};
  return s;
}

// Two-channel input of one column: rows of (index, score).
std::vector<uint8_t> Pairs(const std::vector<std::pair<int8_t, int8_t>>& rows) {
  std::vector<uint8_t> bytes;
  for (const auto& r : rows) {
    bytes.push_back(static_cast<uint8_t>(r.first));
    bytes.push_back(static_cast<uint8_t>(r.second));
  }
  return bytes;
}

TEST(HostOpsChannelmax, BestOfEachGroup) {
  // With step 10 the offsets are 0, 10, 20. In the first case, score 9 at offset 10 beats 5 and
  // gives index 10 + 2 = 12, and the later 9 does not replace it. A step of 300 acts as 44, so 44
  // + 5 = 49.
  const struct {
    const char* what;
    std::vector<std::pair<int8_t, int8_t>> rows;  // (local index, score)
    int32_t step;
    std::vector<int8_t> expected;
  } kCases[] = {
      {"first of the largest scores", {{1, 5}, {2, 9}, {3, 9}}, 10, {12, 9}},
      {"index wraps in 8 bits", {{0, 1}, {0, 2}, {120, 3}}, 10, {-116, 3}},
      {"all scores -128", {{7, -128}, {8, -128}, {9, -128}}, 10, {0, -128}},
      {"step wraps modulo 256", {{0, 0}, {5, 1}, {0, 0}}, 300, {49, 1}},
  };
  for (const auto& c : kCases) {
    const Outcome o =
        RunSegment(Channelmax(3, 0, c.step, {1, 3, 1, 2}, {1, 1, 1, 2}), {Pairs(c.rows)});
    ASSERT_EQ(o.status, qxrtSuccess) << c.what << "\n" << o.err;
    EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), c.expected) << c.what;
  }
  // G = 0: no row is read.
  Segment none = Channelmax(0, 0, 10, {1, 1, 1, 2}, {1, 1, 1, 2});
  // The valid H of 0 matches G * H_out = 0 and no row is read, so the output is index 0 with score
  // -128.
  none.inputs[0].valid = {1, 0, 1, 2};
  const Outcome o = RunSegment(none, {Pairs({{5, 5}})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), (std::vector<int8_t>{0, -128}));
}

TEST(HostOpsChannelmax, GridsMatchTheTranscription) {
  // Two-channel (N 2, H_out 2, W 3, G 2) and single-channel (N 1, H_out 3,
  // W 2, G 2) inputs of random bytes.
  std::mt19937 rng(11);
  for (uint32_t mode : {0u, 1u}) {
    // Two-channel mode uses N 2, H_out 2, W 3; single-channel mode uses N 1, H_out 3, W 2; both
    // use G 2.
    const uint32_t n = mode == 1 ? 1 : 2, h_out = mode == 1 ? 3 : 2, w = mode == 1 ? 2 : 3, g = 2;
    const uint32_t c = mode == 1 ? 1 : 2;
    // Single-channel input: indexes in the first half of the stored rows,
    // scores in the second.
    const uint32_t h_al = mode == 1 ? 2 * g * h_out : g * h_out;
    // in spans the whole aligned tensor, so half splits it into the index rows and the score rows.
    std::vector<uint8_t> in(n * h_al * w * c);
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    const int32_t step = 77;
    std::vector<int8_t> expected;
    const size_t half = in.size() / 2;
    for (uint32_t b = 0; b < n; ++b) {
      for (uint32_t j = 0; j < h_out; ++j) {
        for (uint32_t k = 0; k < w; ++k) {
          int best = -128, index = 0, offset = 0;
          for (uint32_t r = 0; r < g; ++r) {
            // Mirrors the operator's offset: row j * g + r of batch b at position k, with a stride
            // of c.
            const size_t at = ((b * h_al + j * g + r) * w + k) * c;
            const int score = static_cast<int8_t>(mode == 1 ? in[half + at] : in[at + 1]);
            if (score > best) {
              best = score;
              // Index and offset wrap to 8 bits, as they do in the operator.
              index = static_cast<int8_t>((offset + in[at]) & 0xFF);
            }
            offset = (offset + step) & 0xFF;
          }
          expected.push_back(static_cast<int8_t>(index));
          if (mode == 0) expected.push_back(static_cast<int8_t>(best));
        }
      }
    }
    Segment s = Channelmax(g, mode, step, {n, h_al, w, c}, {n, h_out, w, mode == 1 ? 1u : 2u});
    // The valid H is G * H_out while the aligned H is doubled in single-channel mode, which keeps
    // the index half and the score half the same size.
    s.inputs[0].valid[1] = g * h_out;
    const Outcome o = RunSegment(s, {in});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), expected) << mode;
  }
}

TEST(HostOpsChannelmax, Refusals) {
  struct Case {
    const char* what;
    Segment segment;
    const char* line;
  };
  // The first case fails because two output batches exceed one aligned batch. The second fails
  // because H_in 3 is not 2 * 2. The fourth fails because C_out 1 is below 2 in two-channel mode,
  // even though H is not compared there.
  const std::vector<Case> cases = {
      {"single-channel, N_out 2 over one batch", Channelmax(1, 1, 1, {1, 2, 2, 1}, {2, 2, 2, 1}),
       "The input/output dim of channelmax_post_process is incorrect"},
      {"H_in != G * H_out", Channelmax(2, 0, 1, {1, 3, 2, 2}, {1, 2, 2, 2}),
       "The input/output dim of channelmax_post_process is incorrect"},
      {"W_out above W_al", Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 3, 2}),
       "The input/output dim of channelmax_post_process is incorrect"},
      {"one output channel in two-channel mode", Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 2, 1}),
       "The input/output dim of channelmax_post_process is incorrect"},
      {"two channels in single-channel mode", Channelmax(1, 1, 1, {1, 2, 2, 2}, {1, 2, 2, 1}),
       "The input dim of channelmax_post_process is incorrect"},
      {"int16 output",
       [] {
         Segment s = Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 2, 2});
         s.outputs[0].type = QXRT_ELEMENT_INT16;
         return s;
       }(),
       "The input/output of ChannelmaxPostProcess operator only supports int8_t"},
      {"two inputs",
       [] {
         Segment s = Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 2, 2});
         s.inputs.push_back(s.inputs[0]);
         return s;
       }(),
       "channelmax postprocess should have 1 input, but got 2 inputs instead."},
      {"no output",
       [] {
         Segment s = Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 2, 2});
         s.outputs.clear();
         return s;
       }(),
       "channelmax_post_process should have 1 output, but got 0 instead"},
  };
  for (const Case& c : cases) {
    // 64 bytes of input covers the aligned size of every shape in these cases.
    const Outcome o = RunSegment(c.segment, {std::vector<uint8_t>(64, 1)});
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << c.what;
    EXPECT_TRUE(HasErrorLine(o.err, c.line)) << c.what << "\n" << o.err;
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
  }
  Segment short_record = Channelmax(1, 0, 1, {1, 2, 2, 2}, {1, 2, 2, 2});
  // Cutting the parameter block to 8 bytes, short of the 12 needed, fails with
  // qxrtErrorIncompatibleVersion instead of the operator's own refusal.
  short_record.params.resize(8);
  EXPECT_EQ(RunSegment(short_record, {std::vector<uint8_t>(16, 1)}).status,
            qxrtErrorIncompatibleVersion);
}

// ---- Heatmap ---------------------------------------------------------------------------

Segment Heatmap(std::array<uint32_t, 4> in, std::array<uint32_t, 4> out) {
  Segment s;
  s.type = 13;
  s.inputs = {Tensor("rows", in, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("planes", out, QXRT_ELEMENT_INT8)};
  return s;
}

TEST(HostOpsHeatmap, RowsBecomePlanesHandedOnAsNhwc) {
  // C_out 2, H_out 2, W 3: input rows 0..3 are (l 0, j 0), (l 1, j 0),
  // (l 0, j 1), (l 1, j 1). The planes (l, j) fill the buffer in that order
  // and the write-back takes it as NHWC over (1, 2, 3, 2).
  std::vector<uint8_t> in;
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 3; ++k) in.push_back(static_cast<uint8_t>(row * 10 + k));
  const Outcome o = RunSegment(Heatmap({1, 4, 3, 1}, {1, 2, 3, 2}), {in});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(o.outputs[0], (std::vector<uint8_t>{0, 1, 2, 20, 21, 22, 10, 11, 12, 30, 31, 32}));
  // Padded input rows, padded output channels.
  Segment padded = Heatmap({1, 4, 4, 1}, {1, 2, 3, 2});
  padded.inputs[0].valid = {1, 4, 3, 1};
  padded.outputs[0].aligned = {1, 2, 3, 4};
  std::vector<uint8_t> wide;
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 4; ++k) wide.push_back(static_cast<uint8_t>(row * 10 + k));
  const Outcome p = RunSegment(padded, {wide});
  ASSERT_EQ(p.status, qxrtSuccess) << p.err;
  EXPECT_EQ(p.outputs[0], (std::vector<uint8_t>{0,  1,  0, 0, 2,  20, 0, 0, 21, 22, 0, 0,
                                                10, 11, 0, 0, 12, 30, 0, 0, 31, 32, 0, 0}));
}

TEST(HostOpsHeatmap, Refusals) {
  const struct {
    const char* what;
    Segment segment;
    const char* line;
  } kCases[] = {
      {"H_in != H_out * C_out", Heatmap({1, 3, 3, 1}, {1, 2, 3, 2}),
       "The input/output dim of heatmapPostProcess is incorrect"},
      {"two input channels", Heatmap({1, 4, 3, 2}, {1, 2, 3, 2}),
       "The input dim of heatmapPostProcess is incorrect"},
      {"W_out above W_al", Heatmap({1, 4, 3, 1}, {1, 2, 4, 2}),
       "The input/output dim of heatmapPostProcess is incorrect"},
      {"N_out above N_al", Heatmap({1, 4, 3, 1}, {2, 2, 3, 2}),
       "The input/output dim of heatmapPostProcess is incorrect"},
      {"int32 input",
       [] {
         Segment s = Heatmap({1, 4, 3, 1}, {1, 2, 3, 2});
         s.inputs[0].type = QXRT_ELEMENT_INT32;
         return s;
       }(),
       "The input/output of HeatmapPostProcess operator only supports int8_t"},
      {"two outputs",
       [] {
         Segment s = Heatmap({1, 4, 3, 1}, {1, 2, 3, 2});
         s.outputs.push_back(s.outputs[0]);
         return s;
       }(),
       "heatmap_postprocess should have 1 output, but got 2 instead"},
  };
  // Every case must fail with qxrtErrorIllegalCPUOperator, log its line, and leave each output as
  // all 0xEE bytes.
  for (const auto& c : kCases) {
    const Outcome o = RunSegment(c.segment, {std::vector<uint8_t>(64, 1)});
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << c.what;
    EXPECT_TRUE(HasErrorLine(o.err, c.line)) << c.what << "\n" << o.err;
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
  }
}

}  // namespace
