// Feature read-back: conversions of outputs against an NHWC oracle, RLE
// decoding, and inputs fed from memory and the pyramid.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "ri/ri_run_test_util.h"

namespace {

using namespace ri_run_test;
using vrt_testing::CaptureStderr;

// Output feature "o" of the given shape, type and layout.
qb::Model OutputModel(std::array<uint32_t, 4> aligned, std::array<uint32_t, 4> valid, uint32_t type,
                      uint32_t layout, uint32_t flags = 0) {
  qb::Model m = ModelWith({OpuSegment({Call(2)})});
  qb::Feature& o = m.features[1];
  o.aligned = aligned;
  o.valid = valid;
  o.elem_type = type;
  o.layout = layout;
  o.flags = flags;
  if (type != QXRT_ELEMENT_FLOAT32) {
    std::vector<uint8_t> shifts(valid[3]);
    for (uint32_t c = 0; c < valid[3]; ++c) shifts[c] = static_cast<uint8_t>(c % 4);
    o.SetShifts(shifts);
  } else {
    o.SetShifts({});
  }
  return m;
}

struct Started {
  Fixture f;
  uint8_t* device = nullptr;  // the output's bytes
  explicit Started(const qb::Model& m, uint32_t id) : f(m, "Q5A", 1, 1 << 16) {
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(f.Start(id, &fcs, &count), qxrtSuccess);
    uint64_t address = 0;
    EXPECT_EQ(qxrtRiGetFeatureOpuAddress(&address, id, f.l.Feature(1)), qxrtSuccess);
    device = reinterpret_cast<uint8_t*>(address);
  }
};

TEST(RiRunReadback, BlockedInt8MatchesTheOracleInKinds1To4) {
  const qxrt_dims_t aligned = {1, 2, 16, 16}, valid = {1, 2, 13, 10};
  Started s(OutputModel({1, 2, 16, 16}, {1, 2, 13, 10}, QXRT_ELEMENT_INT8, NHCW_16W16C), 60);
  // NHWC source with distinct signed values; the device holds it blocked.
  std::vector<int8_t> nhwc(2 * 16 * 16);
  for (size_t k = 0; k < nhwc.size(); ++k) nhwc[k] = static_cast<int8_t>(k * 7 - 100);
  ASSERT_EQ(
      qxrtConvertLayout(s.device, NHCW_16W16C, nhwc.data(), static_cast<qxrt_layout_type_t>(0),
                        QXRT_ELEMENT_INT8, aligned, false),
      qxrtSuccess);
  auto at = [&](int h, int w, int c) { return nhwc[(h * 16 + w) * 16 + c]; };

  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetOutputData(&data, 60, 0, 1), qxrtSuccess);
  EXPECT_EQ(memcmp(data, nhwc.data(), nhwc.size()), 0);
  qxrtInternalHookFree(data);

  ASSERT_EQ(qxrtRiGetOutputData(&data, 60, 0, 2), qxrtSuccess);
  const int8_t* v = static_cast<const int8_t*>(data);
  for (int h = 0; h < valid.h; ++h)
    for (int w = 0; w < valid.w; ++w)
      for (int c = 0; c < valid.c; ++c) ASSERT_EQ(v[(h * valid.w + w) * valid.c + c], at(h, w, c));
  qxrtInternalHookFree(data);

  ASSERT_EQ(qxrtRiGetOutputData(&data, 60, 0, 3), qxrtSuccess);
  const int32_t* i32 = static_cast<const int32_t*>(data);
  for (int h = 0; h < valid.h; ++h)
    for (int w = 0; w < valid.w; ++w)
      for (int c = 0; c < valid.c; ++c)
        ASSERT_EQ(i32[(h * valid.w + w) * valid.c + c], at(h, w, c));
  qxrtInternalHookFree(data);

  ASSERT_EQ(qxrtRiGetOutputData(&data, 60, 0, 4), qxrtSuccess);
  const float* f32 = static_cast<const float*>(data);
  for (int h = 0; h < valid.h; ++h)
    for (int w = 0; w < valid.w; ++w)
      for (int c = 0; c < valid.c; ++c)
        ASSERT_EQ(f32[(h * valid.w + w) * valid.c + c], std::ldexp(at(h, w, c), -(c % 4)));
  qxrtInternalHookFree(data);

  ASSERT_EQ(qxrtRiGetOutputData(&data, 60, 0, 0), qxrtSuccess);
  EXPECT_EQ(memcmp(data, s.device, 512), 0);
  qxrtInternalRawOpuCpuMemFree(data);

  enumqxrtError status = qxrtSuccess;
  CaptureStderr([&] { status = qxrtRiGetOutputData(&data, 60, 0, 7); });
  EXPECT_EQ(status, qxrtErrorInvalidDataWork);
  const std::string err = CaptureStderr([&] { status = qxrtRiGetOutputData(&data, 60, 1, 2); });
  EXPECT_EQ(status, qxrtErrorInvalidFeatureHandle);
  EXPECT_EQ(err, "");
  EXPECT_EQ(qxrtRiDestroy(60), qxrtSuccess);
}

TEST(RiRunReadback, Float32StaysAndInt8SignExtends) {
  {
    Started s(OutputModel({1, 1, 1, 4}, {1, 1, 1, 4}, QXRT_ELEMENT_FLOAT32, 0), 61);
    const float values[4] = {1.5f, -2.25f, 0.0f, 1e9f};
    memcpy(s.device, values, sizeof(values));
    void* data = nullptr;
    ASSERT_EQ(qxrtRiGetOutputData(&data, 61, 0, 4), qxrtSuccess);
    EXPECT_EQ(memcmp(data, values, sizeof(values)), 0);
    qxrtInternalHookFree(data);
    // Quantised with shift 0: rounded down, saturated.
    ASSERT_EQ(qxrtRiGetOutputData(&data, 61, 0, 3), qxrtSuccess);
    const int32_t* q = static_cast<const int32_t*>(data);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], -3);
    EXPECT_EQ(q[3], 1000000000);
    qxrtInternalHookFree(data);
    EXPECT_EQ(qxrtRiDestroy(61), qxrtSuccess);
  }
  {
    Started s(OutputModel({1, 1, 1, 16}, {1, 1, 1, 3}, QXRT_ELEMENT_INT8, 0), 62);
    s.device[0] = 0xff;
    s.device[1] = 0x80;
    s.device[2] = 0x7f;
    void* data = nullptr;
    ASSERT_EQ(qxrtRiGetOutputData(&data, 62, 0, 3), qxrtSuccess);
    const int32_t* q = static_cast<const int32_t*>(data);
    EXPECT_EQ(q[0], -1);
    EXPECT_EQ(q[1], -128);
    EXPECT_EQ(q[2], 127);
    qxrtInternalHookFree(data);
    // Kind 4 applies the per-channel shifts 0, 1, 2.
    ASSERT_EQ(qxrtRiGetOutputData(&data, 62, 0, 4), qxrtSuccess);
    const float* v = static_cast<const float*>(data);
    EXPECT_EQ(v[0], -1.0f);
    EXPECT_EQ(v[1], -64.0f);
    EXPECT_EQ(v[2], 31.75f);
    qxrtInternalHookFree(data);
    EXPECT_EQ(qxrtRiDestroy(62), qxrtSuccess);
  }
}

// Encoded block: pair count, 12 bytes, then the pairs (int8 value, count).
std::vector<uint8_t> Encoded(uint32_t size, uint32_t pair_count,
                             const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  std::vector<uint8_t> b(size, 0xEE);
  memcpy(b.data(), &pair_count, 4);
  for (size_t k = 0; k < pairs.size(); ++k) {
    b[16 + 2 * k] = pairs[k].first;
    b[17 + 2 * k] = pairs[k].second;
  }
  return b;
}

TEST(RiRunReadback, RleStreamDecodesRowsAndRefusesMalformedStreams) {
  const qxrt_dims_t dims = {1, 2, 4, 16};  // rows 64 bytes apart, 4 elements each
  std::vector<uint8_t> out(128, 0);
  auto good = Encoded(128, 3, {{1, 3}, {2, 1}, {9, 4}});
  ASSERT_EQ(qxrtInternalDecodeRleStream(out.data(), good.data(), 128, dims, 1), qxrtSuccess);
  const uint8_t row0[4] = {1, 1, 1, 2}, row1[4] = {9, 9, 9, 9};
  EXPECT_EQ(memcmp(out.data(), row0, 4), 0);
  EXPECT_EQ(memcmp(out.data() + 64, row1, 4), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  } cases[] = {
      {"pair beyond a row", Encoded(128, 2, {{1, 5}, {2, 3}})},
      {"pair count unused", Encoded(128, 4, {{1, 4}, {2, 4}, {3, 0}, {4, 1}})},
      {"pairs past the block", Encoded(128, 1u << 30, {{1, 4}})},
  };
  for (const Case& c : cases) {
    enumqxrtError status = qxrtSuccess;
    CaptureStderr(
        [&] { status = qxrtInternalDecodeRleStream(out.data(), c.block.data(), 128, dims, 1); });
    EXPECT_EQ(status, qxrtErrorInvalidRle) << c.name;
  }
  // Format R: every row must be filled exactly.
  auto rows = Encoded(128, 1, {{5, 4}});
  auto second = Encoded(64, 1, {{6, 3}});
  memcpy(rows.data() + 64, second.data(), 64);
  enumqxrtError status = qxrtSuccess;
  CaptureStderr(
      [&] { status = qxrtInternalDecodeRlePerRow(out.data(), rows.data(), 128, dims, 1); });
  EXPECT_EQ(status, qxrtErrorInvalidRle);
  rows[64 + 17] = 4;
  ASSERT_EQ(qxrtInternalDecodeRlePerRow(out.data(), rows.data(), 128, dims, 1), qxrtSuccess);
  EXPECT_EQ(out[64 + 3], 6u);
}

// Both formats against a plain expansion, for every element size: runs of 0
// to 40 elements (zero-count pairs included) over rows of 37 elements whose
// row blocks hold 4 x 37. Only the 37 elements of each row may change.
TEST(RiRunReadback, RleDecodesRandomRunsOfEveryElementSizeExactly) {
  const qxrt_dims_t dims = {2, 3, 37, 4};
  uint32_t state = 7;
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  for (uint32_t es : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(es);
    const uint64_t row_bytes = 37ull * 4 * es, rows = 2 * 3, size = rows * row_bytes;
    std::vector<uint8_t> per_row(size, 0), stream(size, 0);
    std::vector<uint8_t> expected(size, 0xAB);
    auto put = [es](uint8_t* at, uint64_t value) { memcpy(at, &value, es); };  // little-endian
    uint64_t stream_pairs = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      uint64_t pairs = 0;
      for (uint32_t filled = 0; filled < 37;) {
        const uint32_t count = std::min<uint32_t>(next(41), 37 - filled);
        const uint64_t value = (uint64_t{next(1u << 24)} << 40) | next(1u << 24);
        for (uint32_t k = 0; k < count; ++k) {
          memcpy(&expected[r * row_bytes + (filled + k) * es], &value, es);
        }
        put(&per_row[r * row_bytes + 16 + pairs * 2 * es], value);
        put(&per_row[r * row_bytes + 16 + pairs * 2 * es + es], count);
        const uint64_t item = r / 3 * 3 * row_bytes;
        put(&stream[item + 16 + stream_pairs * 2 * es], value);
        put(&stream[item + 16 + stream_pairs * 2 * es + es], count);
        ++pairs;
        ++stream_pairs;
        filled += count;
      }
      const uint32_t n = static_cast<uint32_t>(pairs);
      memcpy(&per_row[r * row_bytes], &n, 4);
      if (r % 3 == 2) {
        const uint32_t item_pairs = static_cast<uint32_t>(stream_pairs);
        memcpy(&stream[r / 3 * 3 * row_bytes], &item_pairs, 4);
        stream_pairs = 0;
      }
    }
    std::vector<uint8_t> out(size, 0xAB);
    ASSERT_EQ(qxrtInternalDecodeRlePerRow(out.data(), per_row.data(), size, dims, es), qxrtSuccess);
    EXPECT_EQ(out, expected);
    out.assign(size, 0xAB);
    ASSERT_EQ(qxrtInternalDecodeRleStream(out.data(), stream.data(), size, dims, es), qxrtSuccess);
    EXPECT_EQ(out, expected);
  }
}

// Rows of 40 elements, wide enough for runs written 16 bytes at a time: a
// pair that would pass the row's end is refused wherever it falls, and
// pairs ending early leave the row short, in both formats and for every
// element size; a stream that fits leaves the bytes between rows alone.
TEST(RiRunReadback, RleRefusesPairsPastWideRows) {
  const qxrt_dims_t dims = {1, 2, 40, 2};
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> row0;  // (value, count)
  } cases[] = {
      {"long run past the end after short ones", {{1, 2}, {2, 1}, {3, 7}, {4, 31}}},
      {"short run past the end", {{1, 36}, {2, 5}}},
      {"run far beyond the row", {{1, 1}, {2, uint64_t{1} << 31}}},
      {"pairs end inside the row", {{1, 16}, {2, 23}}},
  };
  for (uint32_t es : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(es);
    const uint64_t row_bytes = 40ull * 2 * es, size = 2 * row_bytes;
    auto encode = [&](const std::vector<std::pair<uint64_t, uint64_t>>& pairs, uint8_t* block) {
      const uint32_t n = static_cast<uint32_t>(pairs.size());
      memcpy(block, &n, 4);
      for (size_t k = 0; k < pairs.size(); ++k) {
        memcpy(block + 16 + 2 * k * es, &pairs[k].first, es);
        memcpy(block + 16 + (2 * k + 1) * es, &pairs[k].second, es);
      }
    };
    for (const Case& c : cases) {
      if (es == 1 && c.row0.back().second > 255) continue;
      std::vector<uint8_t> per_row(size, 0), stream(size, 0), out(size, 0);
      encode(c.row0, per_row.data());
      encode({{9, 40}}, per_row.data() + row_bytes);
      std::vector<std::pair<uint64_t, uint64_t>> both = c.row0;
      both.push_back({9, 40});
      encode(both, stream.data());
      enumqxrtError status = qxrtSuccess;
      CaptureStderr([&] {
        status = qxrtInternalDecodeRlePerRow(out.data(), per_row.data(), size, dims, es);
      });
      EXPECT_EQ(status, qxrtErrorInvalidRle) << c.name << " (per row)";
      CaptureStderr(
          [&] { status = qxrtInternalDecodeRleStream(out.data(), stream.data(), size, dims, es); });
      EXPECT_EQ(status, qxrtErrorInvalidRle) << c.name << " (stream)";
    }
    // Short runs, a zero-count pair, then a long one to each row's end.
    const uint64_t short_run = 16 / es;
    std::vector<uint8_t> stream(size, 0), out(size, 0xAB), expected(size, 0xAB);
    encode({{5, short_run}, {6, 0}, {7, 40 - short_run}, {8, 3}, {9, 37}}, stream.data());
    auto fill = [&](uint64_t row, uint64_t from, uint64_t count, uint64_t value) {
      for (uint64_t k = from; k < from + count; ++k)
        memcpy(&expected[row * row_bytes + k * es], &value, es);
    };
    fill(0, 0, short_run, 5);
    fill(0, short_run, 40 - short_run, 7);
    fill(1, 0, 3, 8);
    fill(1, 3, 37, 9);
    ASSERT_EQ(qxrtInternalDecodeRleStream(out.data(), stream.data(), size, dims, es), qxrtSuccess);
    EXPECT_EQ(out, expected);
  }
}

TEST(RiRunReadback, RleOutputThroughTheInstance) {
  Started s(OutputModel({1, 2, 4, 16}, {1, 2, 4, 16}, QXRT_ELEMENT_INT8, 0, 1u << 5), 63);
  auto block = Encoded(128, 2, {{3, 4}, {4, 4}});
  memcpy(s.device, block.data(), 128);
  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetOutputData(&data, 63, 0, 1), qxrtSuccess);
  const uint8_t* v = static_cast<const uint8_t*>(data);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(v[3], 3u);
  EXPECT_EQ(v[64], 4u);
  qxrtInternalHookFree(data);
  s.device[0] = 0;  // no pairs
  enumqxrtError status = qxrtSuccess;
  CaptureStderr([&] { status = qxrtRiGetOutputData(&data, 63, 0, 1); });
  EXPECT_EQ(status, qxrtErrorInvalidRle);
  EXPECT_EQ(qxrtRiDestroy(63), qxrtSuccess);
}

TEST(RiRunReadback, InputsOfAMultiPassInstanceCannotBeRead) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}), "Q5A", 2);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(64, &fcs, &count), qxrtSuccess);
  void* data = nullptr;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      CaptureStderr([&] { status = qxrtRiGetFeatureData(&data, 64, f.l.Feature(0), 2); });
  EXPECT_EQ(status, qxrtErrorInvalidBatchCount);
  EXPECT_TRUE(HasError(err, "can not fetch input data for runtime-batch RI!\n"));
  EXPECT_EQ(qxrtRiDestroy(64), qxrtSuccess);
}

TEST(RiRunReadback, DdrInputComesBackFromItsBoundAddress) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  uint8_t* in = static_cast<uint8_t*>(f.input);
  for (int k = 0; k < 256; ++k) in[k] = static_cast<uint8_t>(k);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(65, &fcs, &count), qxrtSuccess);
  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetFeatureData(&data, 65, f.l.Feature(0), 2), qxrtSuccess);
  const uint8_t* v = static_cast<const uint8_t*>(data);
  for (int p = 0; p < 16; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(v[p * 3 + c], p * 16 + c);
  qxrtInternalHookFree(data);
  EXPECT_EQ(qxrtRiDestroy(65), qxrtSuccess);
}

// Items of a memory-fed input are bound back to back, each at its own
// address, H x W x C elements apart; the stored size is N of them rounded
// up to 16, no multiple of N in general. Kind 2 gives every item's values.
TEST(RiRunReadback, DdrInputItemsAreTheirElementsNotShares) {
  struct Case {
    std::array<uint32_t, 4> dims;
    uint32_t type;
    uint32_t item;  // bytes
  };
  const Case cases[] = {
      {{2, 1, 1, 3}, QXRT_ELEMENT_FLOAT32, 12},  // 24 bytes stored in 32
      {{3, 1, 1, 4}, QXRT_ELEMENT_INT8, 4},      // 12 in 16
      {{5, 1, 1, 1}, QXRT_ELEMENT_INT16, 2},     // 10 in 16
      {{2, 1, 2, 3}, QXRT_ELEMENT_INT16, 12},    // 24 in 32
      {{2, 4, 4, 16}, QXRT_ELEMENT_INT8, 256},   // 512, no rounding
  };
  uint32_t id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    qb::Model m = ModelWith({OpuSegment({Call(2)})}, c.dims[0]);
    m.features[0].aligned = m.features[0].valid = c.dims;
    m.features[0].elem_type = c.type;
    Fixture f(m, "Q5A", c.dims[0]);
    uint8_t* in = static_cast<uint8_t*>(f.input);
    const uint32_t bytes = c.dims[0] * c.item;
    for (uint32_t k = 0; k < 64 + bytes; ++k) in[k] = static_cast<uint8_t>(k * 7 + 1);
    for (uint32_t k = 0; k < c.dims[0]; ++k)
      f.infos[k].feature_ptr = reinterpret_cast<uint64_t>(in) + uint64_t{k} * c.item;
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(id, &fcs, &count), qxrtSuccess);
    void* data = nullptr;
    ASSERT_EQ(qxrtRiGetFeatureData(&data, id, f.l.Feature(0), 2), qxrtSuccess);
    EXPECT_EQ(
        std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + bytes),
        std::vector<uint8_t>(in, in + bytes));
    qxrtInternalHookFree(data);
    EXPECT_EQ(qxrtRiDestroy(id++), qxrtSuccess);
  }
}

// Each item holds its own bytes only: items bound a share of the stored
// size apart (here 16 bytes, for 12-byte items) give their 12 bytes, and
// nothing past them is read; the rounding after the items is zero.
TEST(RiRunReadback, DdrInputItemsReadNothingPastTheirBytes) {
  qb::Model m = ModelWith({OpuSegment({Call(2)})}, 2);
  m.features[0].aligned = m.features[0].valid = {2, 1, 1, 3};
  m.features[0].elem_type = QXRT_ELEMENT_FLOAT32;
  Fixture f(m, "Q5A", 2);
  uint8_t* in = static_cast<uint8_t*>(f.input);
  for (uint32_t k = 0; k < 64; ++k) in[k] = static_cast<uint8_t>(k + 1);
  f.infos[1].feature_ptr = reinterpret_cast<uint64_t>(in) + 16;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(96, &fcs, &count), qxrtSuccess);
  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetFeatureData(&data, 96, f.l.Feature(0), 0), qxrtSuccess);
  std::vector<uint8_t> expected(in, in + 12);
  expected.insert(expected.end(), in + 16, in + 28);
  expected.resize(32, 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 32),
            expected);
  qxrtInternalRawOpuCpuMemFree(data);
  EXPECT_EQ(qxrtRiDestroy(96), qxrtSuccess);
}

TEST(RiRunReadback, PyramidRowsAboveTheImageAreZero) {
  qb::Model m = MakeModel({MakeFeature("pyr", 1, {1, 4, 4, 16}, {1, 4, 4, 3}, 2)}, 1);
  m.segments = {OpuSegment({Call(2)})};
  m.segments[0].calls[0].registers = {{QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
  Loaded l = LoadModel(m, "Q5A");
  uint8_t* y = static_cast<uint8_t*>(DevAlloc(16 * 8));
  uint8_t* uv = static_cast<uint8_t*>(DevAlloc(16 * 4));
  for (int k = 0; k < 128; ++k) y[k] = static_cast<uint8_t>(128 + k);
  for (int k = 0; k < 64; ++k) uv[k] = static_cast<uint8_t>(100 + k);
  qxrt_ri_input_info_t info = {};
  info.input_source = QXRT_INPUT_SOURCE_PYRAMID;
  info.y_ptr = reinterpret_cast<uint64_t>(y);
  info.uv_ptr = reinterpret_cast<uint64_t>(uv);
  info.img_width = 16;
  info.img_stride = 16;
  info.roi.start_h = -2;
  info.roi.start_w = 2;
  void* out = DevAlloc(4096);
  qxrt_ri_config_t config = CombinedConfig(out, 4096);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(qxrtRiStart(&fcs, &count, l.model, &info, &config, 66, 1), qxrtSuccess);
  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetFeatureData(&data, 66, l.Feature(0), 2), qxrtSuccess);
  const int8_t* v = static_cast<const int8_t*>(data);
  for (int k = 0; k < 2 * 4 * 3; ++k) ASSERT_EQ(v[k], 0) << k;
  // Row 2 of the result is image row 0, columns 2..5.
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(v[(2 * 4 + x) * 3 + 0], static_cast<int8_t>(y[2 + x] - 128));
    EXPECT_EQ(v[(2 * 4 + x) * 3 + 1], static_cast<int8_t>(uv[(2 + x) & ~1] - 128));
  }
  qxrtInternalHookFree(data);
  EXPECT_EQ(qxrtRiDestroy(66), qxrtSuccess);
}

}  // namespace

// A filter output keeps its per-batch header as it is, converts only the
// tensor behind it, and comes back byte for byte in layout 0.
TEST(RiRunReadback, FilterOutputKeepsItsHeader) {
  qb::Model m = OutputModel({1, 2, 1, 16}, {1, 2, 1, 10}, QXRT_ELEMENT_INT8, 0);
  m.features[1].op_type = 8;
  m.features[1].extra_per_batch = 16;
  Started s(m, 61);
  uint32_t aligned_size = 0, valid_size = 0;
  ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&aligned_size, s.f.l.Feature(1)), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureValidTotalByteSize(&valid_size, s.f.l.Feature(1)), qxrtSuccess);
  ASSERT_EQ(aligned_size, 48u);
  for (uint32_t k = 0; k < aligned_size; ++k) s.device[k] = static_cast<uint8_t>(k * 5 + 1);

  void* data = nullptr;
  ASSERT_EQ(qxrtRiGetOutputData(&data, 61, 0, 1), qxrtSuccess);
  EXPECT_EQ(memcmp(data, s.device, aligned_size), 0);
  qxrtInternalHookFree(data);

  // Kind 2 keeps the first V = 20 bytes of the element with its padding
  // removed behind the header: the header and the first valid row's four
  // leading values.
  ASSERT_EQ(valid_size, 20u);
  ASSERT_EQ(qxrtRiGetOutputData(&data, 61, 0, 2), qxrtSuccess);
  const uint8_t* v = static_cast<const uint8_t*>(data);
  EXPECT_EQ(memcmp(v, s.device, 16), 0);
  EXPECT_EQ(memcmp(v + 16, s.device + 16, 4), 0);
  qxrtInternalHookFree(data);
}

namespace {

// One feature of the row-path comparison.
struct RowCase {
  uint32_t layout, type;
  std::array<uint32_t, 4> aligned, valid;
  enum Quant { kShift, kLargeShift, kScale } quant;
  bool big_endian;
};

// Aligned extents of whole blocks of `layout` (three blocks along N,
// `rows` rows of blocks, two blocks along W and C where small) and valid
// extents one short of them (three along W), so that every edge is odd.
RowCase OddCase(uint32_t layout, uint32_t type, RowCase::Quant quant, bool big_endian,
                uint32_t rows = 3) {
  const qxrt_layout_info_t& row = qxrt_layout_table[layout];
  uint32_t a[4];
  for (int d = 0; d < 4; ++d) a[d] = qxrt_layout::EffectiveBlock(row, d);
  a[0] *= 3;
  a[1] *= rows;
  if (a[2] <= 16) a[2] *= 2;
  if (a[3] <= 32) a[3] *= 2;
  const std::array<uint32_t, 4> aligned = {a[0], a[1], a[2], a[3]};
  const std::array<uint32_t, 4> valid = {a[0] > 1 ? a[0] - 1 : 1, a[1] > 1 ? a[1] - 1 : 1,
                                         a[2] > 3 ? a[2] - 3 : a[2], a[3] > 1 ? a[3] - 1 : 1};
  return {layout, type, aligned, valid, quant, big_endian};
}

uint64_t Count(const std::array<uint32_t, 4>& d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

// Kinds 2 and 4 as the element path builds them from the public
// conversions: the whole tensor to native, padding removed, then
// dequantised by the feature's shifts or scales.
std::vector<uint8_t> ElementPath(const RowCase& c, const uint8_t* raw, uint32_t batches,
                                 uint32_t aligned_size, uint32_t kind,
                                 const std::vector<uint8_t>& shifts,
                                 const std::vector<float>& scales) {
  uint32_t es = 0;
  EXPECT_EQ(qxrtGetElementSize(&es, static_cast<qxrt_element_type_t>(c.type)), qxrtSuccess);
  const auto type = static_cast<qxrt_element_type_t>(c.type);
  const qxrt_dims_t a = {int32_t(c.aligned[0]), int32_t(c.aligned[1]), int32_t(c.aligned[2]),
                         int32_t(c.aligned[3])};
  const qxrt_dims_t v = {int32_t(c.valid[0]), int32_t(c.valid[1]), int32_t(c.valid[2]),
                         int32_t(c.valid[3])};
  const qxrt_dimension_t vd = {c.valid[0], c.valid[1], c.valid[2], c.valid[3]};
  const uint64_t per = Count(c.valid);
  std::vector<uint8_t> out;
  std::vector<uint8_t> native(Count(c.aligned) * es), valid(per * es);
  std::vector<float> floats(per);
  for (uint32_t b = 0; b < batches; ++b) {
    EXPECT_EQ(qxrtConvertLayout(native.data(), NHWC_NATIVE, raw + uint64_t{b} * aligned_size,
                                static_cast<qxrt_layout_type_t>(c.layout), type, a, c.big_endian),
              qxrtSuccess);
    EXPECT_EQ(qxrtRemovePadding(valid.data(), v, native.data(), a, type), qxrtSuccess);
    if (kind == 2 || c.type == QXRT_ELEMENT_FLOAT32) {
      out.insert(out.end(), valid.begin(), valid.end());
      continue;
    }
    if (c.quant == RowCase::kScale) {
      EXPECT_EQ(qxrtUnquantizeByScale(floats.data(), type, vd, scales.data(), valid.data()),
                qxrtSuccess);
    } else {
      EXPECT_EQ(qxrtUnquantize(floats.data(), type, vd, shifts.data(), valid.data()), qxrtSuccess);
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(floats.data());
    out.insert(out.end(), bytes, bytes + per * 4);
  }
  return out;
}

}  // namespace

// Kinds 2 and 4 of unencoded features, read row by row where the layout's
// rows stand alone, against the element path, byte for byte: every layout
// (int8), and for a few layouts every element type, shifts up to 31 and
// beyond, scales, both byte orders, odd and whole valid extents, two batch
// elements, and rows enough to take several scratch loads.
TEST(RiRunReadback, RowPathMatchesTheElementPathByteForByte) {
  std::vector<RowCase> cases;
  for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
    const RowCase c = OddCase(layout, QXRT_ELEMENT_INT8, RowCase::kShift, false);
    if (Count(c.aligned) <= 16384) cases.push_back(c);
  }
  const uint32_t types[] = {QXRT_ELEMENT_INT8,   QXRT_ELEMENT_UINT8,  QXRT_ELEMENT_INT16,
                            QXRT_ELEMENT_UINT16, QXRT_ELEMENT_INT32,  QXRT_ELEMENT_UINT32,
                            QXRT_ELEMENT_INT64,  QXRT_ELEMENT_FLOAT32};
  for (uint32_t layout : {NHWC_NATIVE, NHCW_NATIVE, NHCW_16W16C, NHCW_8W4C_S2D, NHWC_4W4C_2PEC}) {
    for (uint32_t type : types) {
      for (auto quant : {RowCase::kShift, RowCase::kLargeShift, RowCase::kScale}) {
        for (bool big : {false, true}) {
          RowCase c = OddCase(layout, type, quant, big);
          cases.push_back(c);
          c.valid = c.aligned;
          cases.push_back(c);
        }
      }
    }
  }
  // Rows of 4 KiB: 19 valid rows take three scratch loads.
  cases.push_back(OddCase(NHCW_16W16C, QXRT_ELEMENT_INT8, RowCase::kShift, false, 20));
  cases.back().aligned[2] = cases.back().aligned[3] = 64;
  cases.push_back(OddCase(NHWC_NATIVE, QXRT_ELEMENT_INT16, RowCase::kScale, true, 20));
  cases.back().aligned[2] = cases.back().aligned[3] = 64;

  uint32_t state = 11;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<std::vector<uint8_t>> shifts(cases.size());
  std::vector<std::vector<float>> scales(cases.size());
  std::vector<qb::Feature> features;
  for (size_t k = 0; k < cases.size(); ++k) {
    const RowCase& c = cases[k];
    qb::Feature f = ri_test::MakeFeature("r" + std::to_string(k), 2, c.aligned, c.valid);
    f.elem_type = c.type;
    f.layout = c.layout;
    f.flags = c.big_endian ? QXRT_FEATURE_FLAG_BIG_ENDIAN : 0;
    for (uint32_t ch = 0; ch < c.valid[3]; ++ch) {
      shifts[k].push_back(static_cast<uint8_t>(ch % 32));
      // Scales of either sign over many binades, none near overflow.
      const float mantissa = 1.0f + static_cast<float>(next() % 1000) / 1000.0f;
      scales[k].push_back(std::ldexp(next() % 2 ? mantissa : -mantissa, int(next() % 40) - 30));
    }
    if (c.quant == RowCase::kLargeShift) shifts[k].back() = 40;
    if (c.quant == RowCase::kScale) {
      f.flags |= QXRT_FEATURE_FLAG_SCALE;
      f.SetScales(scales[k]);
    } else if (c.type != QXRT_ELEMENT_FLOAT32) {
      f.SetShifts(shifts[k]);
    }
    features.push_back(f);
  }
  const Loaded l = LoadModel(ri_test::ModelOf({ri_test::DdrInput()}, {}, features), "Q5A");
  constexpr uint32_t kBatches = 2;
  for (size_t k = 0; k < cases.size(); ++k) {
    const RowCase& c = cases[k];
    SCOPED_TRACE(testing::Message()
                 << "layout " << c.layout << " type " << c.type << " quant " << c.quant
                 << " big-endian " << c.big_endian << " valid " << c.valid[0] << "x" << c.valid[1]
                 << "x" << c.valid[2] << "x" << c.valid[3]);
    const qxrt_feature_handle_t feature = l.Feature(static_cast<uint32_t>(k + 1));
    uint32_t aligned_size = 0, valid_size = 0, es = 0;
    ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&aligned_size, feature), qxrtSuccess);
    ASSERT_EQ(qxrtGetFeatureValidTotalByteSize(&valid_size, feature), qxrtSuccess);
    ASSERT_EQ(qxrtGetElementSize(&es, static_cast<qxrt_element_type_t>(c.type)), qxrtSuccess);
    std::vector<uint8_t> raw(uint64_t{kBatches} * aligned_size);
    for (uint8_t& byte : raw) byte = static_cast<uint8_t>(next());
    for (uint32_t kind : {2u, 4u}) {
      const std::vector<uint8_t> expected =
          ElementPath(c, raw.data(), kBatches, aligned_size, kind, shifts[k], scales[k]);
      void* data = nullptr;
      ASSERT_EQ(qxrtInternalGetFeatureDataFromRawCpuPtr(&data, kBatches, raw.data(), feature, kind),
                qxrtSuccess)
          << "kind " << kind;
      // Kind 2 places the batch elements V bytes apart.
      const uint64_t per = expected.size() / kBatches;
      const uint64_t stride = kind == 2 || c.type == QXRT_ELEMENT_FLOAT32 ? valid_size : per;
      for (uint32_t b = 0; b < kBatches; ++b) {
        EXPECT_EQ(memcmp(static_cast<const uint8_t*>(data) + b * stride, &expected[b * per], per),
                  0)
            << "kind " << kind << " batch element " << b;
      }
      qxrtInternalHookFree(data);
    }
  }
}

namespace {

// Values along N: one per batch entry, applied to all of its elements.
struct AlongNCase {
  uint32_t layout;
  std::vector<uint8_t> shifts;  // per batch entry; scales are 2^-shift
  bool scale;
};

// A feature of aligned 2 x 1 x 16 x 16 int8 whose valid C (8) exceeds its
// valid N (the number of values), quantised along N.
qb::Feature AlongN(const std::string& name, uint32_t region, const AlongNCase& c) {
  const uint32_t nv = static_cast<uint32_t>(c.shifts.size());
  qb::Feature f = ri_test::MakeFeature(name, region, {2, 1, 16, 16}, {nv, 1, 13, 8});
  f.layout = c.layout;
  f.flags = QXRT_FEATURE_FLAG_QUANT_ALONG_N;
  if (c.scale) {
    std::vector<float> scales;
    for (uint8_t s : c.shifts) scales.push_back(std::ldexp(1.0f, -int(s)));
    f.flags |= QXRT_FEATURE_FLAG_SCALE;
    f.SetScales(scales);
  } else {
    f.SetShifts(c.shifts);
  }
  return f;
}

}  // namespace

// A feature quantised along N reads back with value n applied to every
// element of batch entry n, as model input, output and intermediate, in
// the native and a blocked layout, by shifts and by the equal scales (the
// expected values are the same for both), with shifts beyond 31 taking the
// element path. Kind 2 keeps the codes.
TEST(RiRunReadback, ValuesAlongNApplyPerBatchEntry) {
  const AlongNCase cases[] = {
      {NHWC_NATIVE, {3}, false},   {NHWC_NATIVE, {3}, true},      {NHWC_NATIVE, {2, 5}, false},
      {NHWC_NATIVE, {2, 5}, true}, {NHWC_NATIVE, {1, 40}, false}, {NHWC_NATIVE, {1, 40}, true},
      {NHCW_16W16C, {3}, false},   {NHCW_16W16C, {3}, true},      {NHCW_16W16C, {2, 5}, false},
      {NHCW_16W16C, {2, 5}, true}, {NHCW_16W16C, {40, 4}, false}, {NHCW_16W16C, {40, 4}, true},
  };
  const qxrt_dims_t aligned = {2, 1, 16, 16};
  std::vector<int8_t> nhwc(2 * 16 * 16);
  for (size_t k = 0; k < nhwc.size(); ++k) nhwc[k] = static_cast<int8_t>(k * 7 - 100);
  for (const AlongNCase& c : cases) {
    const uint32_t nv = static_cast<uint32_t>(c.shifts.size());
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " valid N " << nv << " shift "
                                    << int(c.shifts.back()) << (c.scale ? " scale" : " shift"));
    qb::Model m =
        ri_test::ModelOf({AlongN("in", 1, c)}, {AlongN("out", 2, c)}, {AlongN("mid", 3, c)});
    m.segments = {OpuSegment({Call(2)})};
    m.intermediate_size = 512;
    Fixture f(m, "Q5A", 2);
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(70, &fcs, &count), qxrtSuccess);
    std::vector<uint8_t> raw(512);
    ASSERT_EQ(qxrtConvertLayout(raw.data(), static_cast<qxrt_layout_type_t>(c.layout), nhwc.data(),
                                NHWC_NATIVE, QXRT_ELEMENT_INT8, aligned, false),
              qxrtSuccess);
    memcpy(f.input, raw.data(), raw.size());
    for (uint32_t k : {1u, 2u}) {
      uint64_t address = 0;
      ASSERT_EQ(qxrtRiGetFeatureOpuAddress(&address, 70, f.l.Feature(k)), qxrtSuccess);
      memcpy(reinterpret_cast<void*>(address), raw.data(), raw.size());
    }
    for (uint32_t k : {0u, 1u, 2u}) {
      for (uint32_t kind : {2u, 4u}) {
        void* data = nullptr;
        ASSERT_EQ(qxrtRiGetFeatureData(&data, 70, f.l.Feature(k), kind), qxrtSuccess)
            << "feature " << k << " kind " << kind;
        const int8_t* codes = static_cast<const int8_t*>(data);
        const float* floats = static_cast<const float*>(data);
        for (uint32_t n = 0; n < nv; ++n) {
          for (int w = 0; w < 13; ++w) {
            for (int ch = 0; ch < 8; ++ch) {
              const size_t at = (n * 13 + w) * 8 + ch;
              const int8_t code = nhwc[(n * 16 + w) * 16 + ch];
              if (kind == 2) {
                ASSERT_EQ(codes[at], code) << "feature " << k << " n " << n;
              } else {
                ASSERT_EQ(floats[at], std::ldexp(float(code), -int(c.shifts[n])))
                    << "feature " << k << " n " << n << " w " << w << " c " << ch;
              }
            }
          }
        }
        qxrtInternalHookFree(data);
      }
    }
    EXPECT_EQ(qxrtRiDestroy(70), qxrtSuccess);
  }
}

// A read-back that needs more scales than the loader's table holds is
// refused with 12 and reads nothing past it: here the record, patched after
// load, asks for its values along C (8) where the table holds one per batch
// entry (1). Kind 2 needs no values and still reads.
TEST(RiRunReadback, ScaleTableShorterThanNeededIsRefused) {
  const AlongNCase c = {NHCW_16W16C, {3}, true};
  qb::Model m = ri_test::ModelOf({ri_test::DdrInput()}, {AlongN("out", 2, c)});
  m.segments = {OpuSegment({Call(2)})};
  Fixture f(m, "Q5A");
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(71, &fcs, &count), qxrtSuccess);
  qxrt_feature_handle_t handle = f.l.Feature(1);
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&record, &handle), qxrtSuccess);
  ri_run_test::Poke<uint32_t>(record + 92, QXRT_FEATURE_FLAG_SCALE);
  for (uint32_t kind : {4u, 2u}) {
    void* data = nullptr;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        CaptureStderr([&] { status = qxrtRiGetOutputData(&data, 71, 0, kind); });
    if (kind == 4) {
      EXPECT_EQ(status, qxrtErrorIllegalQXM);
      EXPECT_TRUE(HasError(err, "feature out has 1 quantisation values, 8 needed\n")) << err;
    } else {
      ASSERT_EQ(status, qxrtSuccess);
      qxrtInternalHookFree(data);
    }
  }
  EXPECT_EQ(qxrtRiDestroy(71), qxrtSuccess);
}

// A model whose output (feature 1) holds 512 bytes of int8 codes with
// shifts, for tests that patch its record after load.
Loaded LoadPatchableOutput() {
  qb::Feature out = ri_test::MakeFeature("out", 2, {1, 2, 16, 16}, {1, 2, 13, 10});
  out.field80 = 512;
  out.SetShifts(std::vector<uint8_t>(10, 1));
  return LoadModel(ri_test::ModelOf({ri_test::DdrInput()}, {out}), "Q5A");
}

// Extents whose products do not fit, or that a merged RLE row cannot hold,
// are refused before they size or index a conversion: the record of a
// 512-byte output is patched after load and its bytes read back.
TEST(RiRunReadback, ExtentsBeyondTheFeatureSizeAreRefused) {
  struct Case {
    const char* what;
    std::array<uint32_t, 4> aligned, valid;
    uint32_t flags;
    enumqxrtError status;
  };
  constexpr uint32_t kRleMerged = (1u << 5) | (1u << 8);
  const Case cases[] = {
      {"aligned product wraps 64 bits",
       {65536, 65536, 65536, 65536},
       {1, 2, 13, 10},
       0,
       qxrtErrorIllegalQXM},
      {"aligned C of 2^31", {1, 2, 16, 0x80000000u}, {1, 2, 13, 10}, 0, qxrtErrorIllegalQXM},
      {"valid N of 2^31", {1, 2, 16, 16}, {0x80000000u, 1, 1, 1}, 0, qxrtErrorIllegalQXM},
      {"merged rows of 2^32 elements",
       {1, 1, 512, 1},
       {1, 1u << 23, 1, 1},
       kRleMerged,
       qxrtErrorInvalidRle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Loaded l = LoadPatchableOutput();
    qxrt_feature_handle_t handle = l.Feature(1);
    const uint8_t* record = nullptr;
    ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&record, &handle), qxrtSuccess);
    for (int d = 0; d < 4; ++d) {
      ri_run_test::Poke<uint32_t>(record + 16 + 4 * d, c.aligned[d]);
      ri_run_test::Poke<uint32_t>(record + 32 + 4 * d, c.valid[d]);
    }
    ri_run_test::Poke<uint32_t>(record + 92, c.flags);
    std::vector<uint8_t> raw(512, 1);
    for (uint32_t kind : {1u, 2u, 4u}) {
      void* data = nullptr;
      enumqxrtError status = qxrtSuccess;
      CaptureStderr([&] {
        status = qxrtInternalGetFeatureDataFromRawCpuPtr(&data, 1, raw.data(), handle, kind);
      });
      EXPECT_EQ(status, c.status) << "kind " << kind;
    }
    EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
  }
}

// Valid extents beyond the aligned ones name bytes an element does not hold:
// kind 1 reads the aligned element as it is, kinds 2 to 4 are refused before
// a buffer is sized by the valid extents (here 2 x 2^24 x 10 bytes).
TEST(RiRunReadback, ValidExtentsBeyondTheAlignedOnesAreRefused) {
  const Loaded l = LoadPatchableOutput();
  qxrt_feature_handle_t handle = l.Feature(1);
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&record, &handle), qxrtSuccess);
  ri_run_test::Poke<uint32_t>(record + 32 + 4 * 2, 1u << 24);  // valid W
  std::vector<uint8_t> raw(512, 1);
  for (uint32_t kind : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(kind);
    void* data = nullptr;
    enumqxrtError status = qxrtSuccess;
    const std::string err = CaptureStderr([&] {
      status = qxrtInternalGetFeatureDataFromRawCpuPtr(&data, 1, raw.data(), handle, kind);
    });
    if (kind == 1) {
      EXPECT_EQ(status, qxrtSuccess);
      qxrtInternalHookFree(data);
      continue;
    }
    EXPECT_EQ(status, qxrtErrorInvalidRoi);
    EXPECT_NE(err.find("feature valid extents exceed its aligned ones"), std::string::npos) << err;
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

// A pyramid input rebuilds its valid pixels and pads them inside its own
// A bytes: valid extents beyond them (the record patched after start) are
// refused with 12 before anything is written.
TEST(RiRunReadback, PyramidExtentsBeyondTheInputAreRefused) {
  qb::Model m = MakeModel({MakeFeature("pyr", 1, {1, 4, 4, 16}, {1, 4, 4, 3}, 2)}, 1);
  m.segments = {OpuSegment({Call(2)})};
  m.segments[0].calls[0].registers = {{QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
  Loaded l = LoadModel(m, "Q5A");
  qxrt_ri_input_info_t info = {};
  info.input_source = QXRT_INPUT_SOURCE_PYRAMID;
  info.y_ptr = reinterpret_cast<uint64_t>(DevAlloc(4096));
  info.uv_ptr = reinterpret_cast<uint64_t>(DevAlloc(4096));
  info.img_width = 64;
  info.img_stride = 64;
  void* out = DevAlloc(4096);
  qxrt_ri_config_t config = CombinedConfig(out, 4096);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(qxrtRiStart(&fcs, &count, l.model, &info, &config, 72, 1), qxrtSuccess);
  qxrt_feature_handle_t handle = l.Feature(0);
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&record, &handle), qxrtSuccess);
  struct Case {
    const char* what;
    std::array<uint32_t, 4> aligned, valid;
  };
  const Case cases[] = {
      {"valid rows past A", {1, 4, 4, 16}, {1, 40, 4, 3}},
      {"aligned extents past A", {1, 64, 4, 16}, {1, 4, 4, 3}},
      {"valid width of 2^31", {1, 4, 4, 16}, {1, 1, 0x80000000u, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int d = 0; d < 4; ++d) {
      ri_run_test::Poke<uint32_t>(record + 16 + 4 * d, c.aligned[d]);
      ri_run_test::Poke<uint32_t>(record + 32 + 4 * d, c.valid[d]);
    }
    ri_run_test::Poke<uint32_t>(record + 72, 256);  // A stays 256 bytes
    void* data = nullptr;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        CaptureStderr([&] { status = qxrtRiGetFeatureData(&data, 72, handle, 0); });
    EXPECT_EQ(status, qxrtErrorIllegalQXM);
    EXPECT_TRUE(HasError(err, "feature sizes do not cover its dimensions\n")) << err;
  }
  EXPECT_EQ(qxrtRiDestroy(72), qxrtSuccess);
}
