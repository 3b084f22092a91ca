// Feature read-back: conversions of outputs against an NHWC oracle, RLE
// decoding, and inputs fed from memory and the pyramid.
#include <algorithm>
#include <cmath>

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
