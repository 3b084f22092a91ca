/*
 * Tests the shared input and output layout converters, reached only through the two factory
 * pointers, against reference byte images built here. Each case describes a feature with MakeInfo,
 * fills a dense CPU tensor or a block of accelerator memory with distinct values, runs one
 * conversion, and compares the bytes with Pad, Unpad or the blocked offset formula Layout48Offset.
 * Parameterised suites cover the native layouts in both directions; single tests cover the blocked
 * output layout, refused layouts and tensors, skipped outputs, and the one-time
 * CheckInputConversion and CheckOutputConversion tables.
 */
#include "plan/qxm_layout_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "op_bench/op_bench.h"
#include "qx_dnn.h"
#include "util/test_log_records.h"

namespace vanto {
namespace dnn {
namespace {

using Bytes = std::vector<uint8_t>;
using Extents = std::array<uint32_t, 4>;  // outermost first, in memory order

// Output bytes that a converter must not touch start as this byte, so any stray write shows up as
// a mismatch.
constexpr uint8_t kPoison = 0xA5;  // fresh stand-in blocks hold this byte

// Both converters are shared singletons, so tests never own or delete them.
QxmNodeInputLayoutCovertBase* InputConverter() {
  return InputLayoutConvertFactory::fallback_qxrt_convert_;
}
QxmNodeOutputLayoutCovertBase* OutputConverter() {
  return OutPutLayoutConvertFactory::fallback_qxrt_convert_;
}

// A block of accelerator memory from the stand-in driver.
class DeviceBlock {
 public:
  // Memory comes from opu_mem_alloc, so the converters see the same kind of pointer an engine
  // passes them.
  explicit DeviceBlock(uint32_t size) : size_(size), data_(opu_mem_alloc(size, 0)) {}
  ~DeviceBlock() { opu_mem_free(data_); }
  // Copying is deleted so that each allocation is freed exactly once, by the destructor.
  DeviceBlock(const DeviceBlock&) = delete;
  DeviceBlock& operator=(const DeviceBlock&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(data_); }
  // Returns a copy of all size_ bytes, so a comparison covers the padding as well as the valid
  // elements.
  Bytes bytes() const { return Bytes(data(), data() + size_); }

 private:
  uint32_t size_;
  void* data_;
};

// Multiplies in 64 bits so that large extents cannot wrap a 32-bit product.
uint64_t Count(const Extents& e) { return uint64_t{e[0]} * e[1] * e[2] * e[3]; }

// Distinct, non-zero element bytes: element i is value i + 1 in host order.
Bytes Ramp(uint64_t elements, uint32_t element_size) {
  Bytes out(elements * element_size);
  for (uint64_t i = 0; i < elements; ++i) {
    // The i << 9 term sets index bits above the low byte, so wider elements also differ in their
    // upper bytes; i = 1 gives 2 + 512 = 514. Only the first element_size bytes of v in memory are
    // copied.
    const uint64_t v = i + 1 + (i << 9);
    std::memcpy(&out[i * element_size], &v, element_size);
  }
  return out;
}

// Reverses an element's bytes in place, so calling it twice restores them; a 1-byte element is
// left unchanged.
void Reverse(uint8_t* element, uint32_t size) {
  for (uint32_t i = 0; i < size / 2; ++i) std::swap(element[i], element[size - 1 - i]);
}

// The dense tensor `valid` placed in the dense tensor `aligned`, zero around
// it; with `swap` each element's bytes reversed.
Bytes Pad(const Bytes& src, Extents valid, Extents aligned, uint32_t es, bool swap) {
  // Starts as all zeros, so every position outside the valid part is already the expected zero
  // padding.
  Bytes out(Count(aligned) * es, 0);
  uint64_t s = 0;
  for (uint32_t a = 0; a < valid[0]; ++a)
    for (uint32_t b = 0; b < valid[1]; ++b)
      for (uint32_t c = 0; c < valid[2]; ++c)
        for (uint32_t d = 0; d < valid[3]; ++d, ++s) {
          // Row-major index in the aligned extents; with aligned {1, 5, 8, 4}, valid element (0,
          // 1, 2, 0) lands at ((0*5 + 1)*8 + 2)*4 + 0 = 40.
          const uint64_t t = ((uint64_t{a} * aligned[1] + b) * aligned[2] + c) * aligned[3] + d;
          std::memcpy(&out[t * es], &src[s * es], es);
          if (swap) Reverse(&out[t * es], es);
        }
  return out;
}

// The inverse: the `valid` part of the dense tensor `aligned`.
Bytes Unpad(const Bytes& src, Extents aligned, Extents valid, uint32_t es, bool swap) {
  // Unlike Pad, every output byte is written, so no zero fill is needed.
  Bytes out(Count(valid) * es);
  uint64_t t = 0;
  for (uint32_t a = 0; a < valid[0]; ++a)
    for (uint32_t b = 0; b < valid[1]; ++b)
      for (uint32_t c = 0; c < valid[2]; ++c)
        for (uint32_t d = 0; d < valid[3]; ++d, ++t) {
          // Same aligned index as in Pad, but here it is the source; the dense destination index t
          // simply counts up.
          const uint64_t s = ((uint64_t{a} * aligned[1] + b) * aligned[2] + c) * aligned[3] + d;
          std::memcpy(&out[t * es], &src[s * es], es);
          if (swap) Reverse(&out[t * es], es);
        }
  return out;
}

Bytes TensorBytes(const NDArray& t) {
  const auto* p = static_cast<const uint8_t*>(t.RawData());
  // Length is the element count of the shape times the element size, so a viewed tensor yields
  // only its viewed bytes.
  return Bytes(p, p + uint64_t{t.Shape().ProdSize()} * TypeSizeOf(t.dtype()));
}

NDArray TensorOf(const Bytes& bytes, const TShape& shape, TypeFlag dtype) {
  NDArray t(shape, dtype);
  // Copies bytes.size() bytes, so the caller must pass exactly the shape's byte count or the copy
  // runs past the tensor.
  std::memcpy(t.RawData(), bytes.data(), bytes.size());
  return t;
}

// Takes the extents in n, h, w, c order, whatever memory order a case writes them in.
qxrt_dimension_t Dim(uint32_t n, uint32_t h, uint32_t w, uint32_t c) { return {n, h, w, c}; }

template <typename Info>
Info MakeInfo(qxrt_layout_type_t layout, qxrt_element_type_t type, qxrt_dimension_t aligned,
              qxrt_dimension_t valid, uint32_t es, bool big_endian) {
  Info info;
  info.tensor_name = "t0";
  info.layout = layout;
  info.element_type = type;
  info.aligned_dims = aligned;
  info.valid_dims = valid;
  info.big_endian = big_endian;
  // Size of a dense aligned block; NhwcInt32BigEndian with aligned {1, 4, 8, 4} and 4-byte
  // elements gives 512 bytes.
  info.aligned_byte_size = aligned.n * aligned.h * aligned.w * aligned.c * es;
  return info;
}

struct Elem {
  qxrt_element_type_t type;
  TypeFlag dtype;
  uint32_t size;
};
// Each entry ties a runtime element type to the tensor dtype of the same byte size, so feature and
// tensor always agree.
constexpr Elem kI8{QXRT_ELEMENT_INT8, kInt8, 1};
constexpr Elem kI16{QXRT_ELEMENT_INT16, kInt16, 2};
constexpr Elem kI32{QXRT_ELEMENT_INT32, kInt32, 4};
constexpr Elem kI64{QXRT_ELEMENT_INT64, kInt64, 8};

// ---- inputs ------------------------------------------------------------------

struct NativeInputCase {
  const char* name;
  qxrt_layout_type_t layout;
  Elem elem;
  bool big_endian;
  // Kept in memory order so that Pad can walk the bytes directly; dims() reorders them into n, h,
  // w, c for the info.
  Extents valid;    // memory order: NHWC for layout 0, NCHW for layout 2
  Extents aligned;  // same order
};

class NativeInputTest : public ::testing::TestWithParam<NativeInputCase> {};

TEST_P(NativeInputTest, PadsIntoDeviceMemoryWithZeros) {
  const NativeInputCase& p = GetParam();
  const bool nchw = p.layout == NCHW_NATIVE;
  auto dims = [&](const Extents& e) {
    // An NCHW case {N, C, H, W} becomes Dim(N, H, W, C); an NHWC case is already in that order.
    return nchw ? Dim(e[0], e[2], e[3], e[1]) : Dim(e[0], e[1], e[2], e[3]);
  };
  const auto info = MakeInfo<QxmModelInputFeatureInfo>(p.layout, p.elem.type, dims(p.aligned),
                                                       dims(p.valid), p.elem.size, p.big_endian);
  const TShape shape{p.valid[0], p.valid[1], p.valid[2], p.valid[3]};
  const Bytes values = Ramp(Count(p.valid), p.elem.size);
  // A slot tensor larger than the feature, viewed with the planned shape.
  NDArray tensor({static_cast<uint32_t>(Count(p.valid)) + 64}, p.elem.dtype);
  std::memcpy(tensor.RawData(), values.data(), values.size());
  ShapeType shape_type{shape, p.elem.dtype};

  // For inputs the buffer is needed exactly for big-endian features, which this case also relies
  // on when passing null for little-endian ones.
  ASSERT_EQ(InputConverter()->NeedPaddingBuffer(&info), p.big_endian);
  Bytes padding(p.big_endian ? info.aligned_byte_size : 0);
  DeviceBlock device(info.aligned_byte_size);
  ASSERT_EQ(InputConverter()->Convert(&tensor, &shape_type, p.big_endian ? padding.data() : nullptr,
                                      device.data(), &info),
            0);
  // The tensor keeps the planned view after conversion instead of returning to its slot shape.
  EXPECT_EQ(tensor.Shape(), shape);
  // Compares the whole device block, so wrong padding, order or byte swapping anywhere fails the
  // case.
  EXPECT_EQ(device.bytes(), Pad(values, p.valid, p.aligned, p.elem.size, p.big_endian));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NativeInputTest,
    ::testing::Values(
        NativeInputCase{"NhwcInt8", NHWC_NATIVE, kI8, false, {1, 5, 5, 3}, {1, 5, 8, 4}},
        NativeInputCase{"NhwcInt32BigEndian", NHWC_NATIVE, kI32, true, {1, 3, 5, 3}, {1, 4, 8, 4}},
        NativeInputCase{"NchwInt8Dense", NCHW_NATIVE, kI8, false, {2, 3, 4, 5}, {2, 3, 4, 5}},
        NativeInputCase{
            "NchwInt8ChannelsOnly", NCHW_NATIVE, kI8, false, {2, 3, 4, 5}, {2, 4, 4, 5}},
        NativeInputCase{
            "NchwInt8RowsAndColumns", NCHW_NATIVE, kI8, false, {2, 3, 3, 5}, {2, 4, 4, 8}},
        NativeInputCase{
            "NchwInt8FewerBatches", NCHW_NATIVE, kI8, false, {1, 3, 4, 5}, {2, 3, 4, 5}},
        NativeInputCase{"NchwInt16", NCHW_NATIVE, kI16, false, {1, 3, 3, 5}, {1, 4, 4, 8}},
        // Rows of 16 bytes and more: whole 16-byte chunks, a chunk holding
        // the end of the row, zero chunks, a last chunk short of 16 bytes.
        NativeInputCase{"NchwInt8RowOf16", NCHW_NATIVE, kI8, false, {1, 2, 3, 16}, {1, 2, 4, 20}},
        NativeInputCase{"NchwInt8RowOf17", NCHW_NATIVE, kI8, false, {1, 2, 3, 17}, {1, 2, 3, 32}},
        NativeInputCase{"NchwInt8RowOf31", NCHW_NATIVE, kI8, false, {1, 2, 3, 31}, {1, 3, 4, 32}},
        NativeInputCase{"NchwInt8RowOf33", NCHW_NATIVE, kI8, false, {2, 1, 3, 33}, {2, 1, 5, 70}},
        NativeInputCase{
            "NchwInt8RowOf224", NCHW_NATIVE, kI8, false, {1, 3, 5, 224}, {1, 3, 6, 240}},
        NativeInputCase{
            "NchwInt8RowOf1025", NCHW_NATIVE, kI8, false, {1, 1, 2, 1025}, {1, 1, 3, 1040}},
        NativeInputCase{
            "NchwInt16RowOf40Bytes", NCHW_NATIVE, kI16, false, {1, 2, 3, 20}, {1, 2, 3, 24}},
        NativeInputCase{
            "NchwInt32RowOf20Bytes", NCHW_NATIVE, kI32, false, {1, 2, 2, 5}, {1, 2, 3, 5}},
        NativeInputCase{"NchwInt32BigEndian", NCHW_NATIVE, kI32, true, {2, 3, 3, 5}, {2, 3, 4, 8}}),
    [](const ::testing::TestParamInfo<NativeInputCase>& info) { return info.param.name; });

TEST(InputLayoutConvertTest, NchwTensorLargerThanAlignedBatchesCopiesOnlyAlignedBatches) {
  const Bytes values = Ramp(3 * 2 * 2 * 4, 1);
  NDArray tensor = TensorOf(values, {3, 2, 2, 4}, kInt8);
  // 16 bytes past the 2x2x2x4 = 32-byte block reveal any write beyond it.
  Bytes out(2 * 2 * 2 * 4 + 16, kPoison);
  ASSERT_EQ(InputConverter()->AddPaddingWithNCHW(&tensor, out.data(), 2, 2, 2, 4), 0);
  // Batch and aligned extents match here, so the first two batches appear in the block unchanged
  // as the first 32 bytes; the third batch is dropped.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(values.begin(), values.begin() + 32));
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(16, kPoison));
}

TEST(InputLayoutConvertTest, RefusesLayoutsOtherThanNativeOnes) {
  auto info = MakeInfo<QxmModelInputFeatureInfo>(NCHW_2N32C, QXRT_ELEMENT_INT8, Dim(2, 1, 1, 32),
                                                 Dim(2, 1, 1, 32), 1, false);
  // No shape_type is passed, so the converter must refuse on the layout alone, before any use of
  // the shape.
  NDArray tensor({2, 32}, kInt8);
  DeviceBlock device(info.aligned_byte_size);
  test::LogRecords log(rtc::LS_ERROR);
  EXPECT_EQ(InputConverter()->Convert(&tensor, nullptr, nullptr, device.data(), &info),
            QX_DNN_STATUS_TASK_FAILED);
  // The log names the refused layout by its numeric value.
  EXPECT_EQ(log.single(), "layout only support: 0, 2; given: 3");
}

TEST(InputLayoutConvertTest, ValidLargerThanAlignedFailsInTheRuntime) {
  // The valid W of 3 exceeds the aligned W of 2; the converter passes this to the runtime, which
  // rejects the region.
  auto info = MakeInfo<QxmModelInputFeatureInfo>(NHWC_NATIVE, QXRT_ELEMENT_INT8, Dim(1, 2, 2, 4),
                                                 Dim(1, 2, 3, 4), 1, false);
  NDArray tensor({1, 2, 3, 4}, kInt8);
  DeviceBlock device(info.aligned_byte_size);
  test::LogRecords log(rtc::LS_ERROR);
  // A runtime failure gives -1, not QX_DNN_STATUS_TASK_FAILED.
  EXPECT_EQ(InputConverter()->Convert(&tensor, nullptr, nullptr, device.data(), &info), -1);
  const auto records = log.messages();
  EXPECT_NE(std::find(records.begin(), records.end(), "[QXRT ERROR] qxrtErrorInvalidRoi"),
            records.end());
}

TEST(InputLayoutConvertTest, NchwRefusesTensorsItCannotWalk) {
  std::vector<uint8_t> out(64, kPoison);
  NDArray no_data(nullptr, {1, 2, 2, 2}, kInt8);
  NDArray three_d({2, 2, 2}, kInt8);
  // W of 5 exceeds the block's W of 4.
  NDArray too_wide({1, 2, 2, 5}, kInt8);
  for (NDArray* t : {&no_data, &three_d, &too_wide}) {
    test::LogRecords log(rtc::LS_ERROR);
    EXPECT_EQ(InputConverter()->AddPaddingWithNCHW(t, out.data(), 1, 2, 2, 4),
              QX_DNN_STATUS_TASK_FAILED)
        << t->Shape();
    EXPECT_FALSE(log.messages().empty());
  }
  // One shared buffer across all three refusals proves each check runs before any byte is written.
  EXPECT_EQ(out, Bytes(64, kPoison));
}

// ---- outputs -----------------------------------------------------------------

struct NativeOutputCase {
  const char* name;
  qxrt_layout_type_t layout;
  Elem elem;
  bool big_endian;
  Extents aligned;  // memory order: NHWC for layout 0, NCHW for layout 2
  Extents valid;
};

class NativeOutputTest : public ::testing::TestWithParam<NativeOutputCase> {};

TEST_P(NativeOutputTest, DropsPaddingAndRestoresHostOrder) {
  const NativeOutputCase& p = GetParam();
  const bool nchw = p.layout == NCHW_NATIVE;
  auto dims = [&](const Extents& e) {
    return nchw ? Dim(e[0], e[2], e[3], e[1]) : Dim(e[0], e[1], e[2], e[3]);
  };
  const auto info = MakeInfo<QxmModelOutputFeatureInfo>(p.layout, p.elem.type, dims(p.aligned),
                                                        dims(p.valid), p.elem.size, p.big_endian);
  DeviceBlock device(info.aligned_byte_size);
  Bytes stored = Ramp(Count(p.aligned), p.elem.size);
  std::memcpy(device.data(), stored.data(), stored.size());
  // For outputs only big-endian NHWC needs the buffer; big-endian NCHW swaps bytes while removing
  // padding.
  ASSERT_EQ(OutputConverter()->NeedPaddingBuffer(&info), p.big_endian && !nchw);
  // Allocated in every case, since the converter may use it even when NeedPaddingBuffer is false.
  Bytes padding(info.aligned_byte_size);

  // A guard page right after the tensor catches any write past it.
  op_bench::GuardedTensor tensor({p.valid[0], p.valid[1], p.valid[2], p.valid[3]}, p.elem.dtype);
  ASSERT_EQ(OutputConverter()->ConvertToTensor(device.data(), padding.data(), tensor.get(), nullptr,
                                               &info),
            0);
  // Unpad with swap gives the host-order values the converter must produce from big-endian
  // storage.
  EXPECT_EQ(TensorBytes(tensor.tensor()),
            Unpad(stored, p.aligned, p.valid, p.elem.size, p.big_endian));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NativeOutputTest,
    ::testing::Values(
        NativeOutputCase{"NhwcInt8", NHWC_NATIVE, kI8, false, {1, 4, 8, 4}, {1, 3, 5, 3}},
        NativeOutputCase{"NhwcInt32BigEndian", NHWC_NATIVE, kI32, true, {1, 4, 8, 4}, {1, 3, 5, 3}},
        NativeOutputCase{"NchwInt8", NCHW_NATIVE, kI8, false, {2, 4, 4, 8}, {2, 3, 3, 5}},
        NativeOutputCase{
            "NchwInt8ChannelsOnly", NCHW_NATIVE, kI8, false, {2, 4, 3, 5}, {2, 3, 3, 5}},
        NativeOutputCase{"NchwInt8Dense", NCHW_NATIVE, kI8, false, {2, 3, 3, 5}, {2, 3, 3, 5}},
        NativeOutputCase{"NchwInt32BigEndian", NCHW_NATIVE, kI32, true, {2, 4, 4, 8}, {2, 3, 3, 5}},
        NativeOutputCase{"NchwInt16BigEndian", NCHW_NATIVE, kI16, true, {1, 4, 4, 8}, {1, 3, 3, 5}},
        NativeOutputCase{
            "NchwInt16BigEndianDense", NCHW_NATIVE, kI16, true, {1, 3, 3, 5}, {1, 3, 3, 5}},
        NativeOutputCase{
            "NchwInt64BigEndian", NCHW_NATIVE, kI64, true, {1, 2, 3, 4}, {1, 2, 2, 3}}),
    [](const ::testing::TestParamInfo<NativeOutputCase>& info) { return info.param.name; });

// Element offset of (n, h, w, c) in "NHCW_4H4W8C_4PEN": blocks of 1 x 4 x 4 x 8
// in N, H, C, W order, dealt to 4 processing elements along N.
uint64_t Layout48Offset(qxrt_dimension_t e, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  // Block sizes 4 (H), 4 (W), 8 (C) and 4 processing elements; aligned extents must be multiples
  // of these, or gh, gw and gc round down and offsets overlap.
  const uint32_t kP = 4, kBh = 4, kBw = 4, kBc = 8;
  const uint64_t pe = n % kP, bn = n / kP;
  const uint64_t gh = e.h / kBh, gw = e.w / kBw, gc = e.c / kBc;
  const uint64_t pos = ((bn * gh + h / kBh) * gc + c / kBc) * gw + w / kBw;
  // With e = (4, 4, 8, 8) and (n, h, w, c) = (1, 2, 5, 3): pe = 1, pos = 1, offset = (((1*4 + 1)*4
  // + 2)*4 + 1)*8 + 3 = 715.
  return (((pos * kP + pe) * kBh + h % kBh) * kBw + w % kBw) * kBc + c % kBc;
}

TEST(OutputLayoutConvertTest, BlockedBigEndianOutputGivesHostOrderValues) {
  const qxrt_dimension_t aligned = Dim(4, 4, 8, 8);
  // Valid extents in the tensor's NCHW order; the matching info extents below are Dim(4, 3, 5, 6)
  // in n, h, w, c order.
  const Extents valid = {4, 6, 3, 5};  // N, C, H, W
  auto info = MakeInfo<QxmModelOutputFeatureInfo>(NHCW_4H4W8C_4PEN, QXRT_ELEMENT_INT32, aligned,
                                                  Dim(4, 3, 5, 6), 4, true);
  ASSERT_TRUE(OutputConverter()->NeedPaddingBuffer(&info));
  auto value = [](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    // Each coordinate gets its own byte, and n + 1 keeps every value non-zero, so a misplaced
    // element cannot match by chance.
    return static_cast<int32_t>(0x01000000u * (n + 1) + 0x10000u * h + 0x100u * w + c);
  };
  DeviceBlock device(info.aligned_byte_size);
  // Every aligned element, padding included, is written, so reading a padded position gives a
  // wrong but non-zero value.
  for (uint32_t n = 0; n < aligned.n; ++n)
    for (uint32_t h = 0; h < aligned.h; ++h)
      for (uint32_t w = 0; w < aligned.w; ++w)
        for (uint32_t c = 0; c < aligned.c; ++c) {
          // Stored big-endian, so a value only matches if the converter both reorders the blocks
          // and swaps each element's bytes.
          const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(value(n, h, w, c)));
          std::memcpy(device.data() + Layout48Offset(aligned, n, h, w, c) * 4, &be, 4);
        }
  Bytes padding(info.aligned_byte_size);
  op_bench::GuardedTensor tensor({valid[0], valid[1], valid[2], valid[3]}, kInt32);
  ASSERT_EQ(OutputConverter()->ConvertToTensor(device.data(), padding.data(), tensor.get(), nullptr,
                                               &info),
            0);
  const int32_t* got = tensor->Dptr<int32_t>();
  // The expected tensor is dense NCHW, with i counting elements in that order.
  for (uint32_t n = 0, i = 0; n < valid[0]; ++n)
    for (uint32_t c = 0; c < valid[1]; ++c)
      for (uint32_t h = 0; h < valid[2]; ++h)
        for (uint32_t w = 0; w < valid[3]; ++w, ++i)
          ASSERT_EQ(got[i], value(n, h, w, c)) << n << ',' << c << ',' << h << ',' << w;
}

TEST(OutputLayoutConvertTest, RefusesOtherBlockedLayouts) {
  auto info = MakeInfo<QxmModelOutputFeatureInfo>(NHCW_4H4W8C_2PEN, QXRT_ELEMENT_INT8,
                                                  Dim(2, 4, 4, 8), Dim(2, 4, 4, 8), 1, false);
  // A layout the converter does not handle needs no buffer.
  EXPECT_FALSE(OutputConverter()->NeedPaddingBuffer(&info));
  DeviceBlock device(info.aligned_byte_size);
  Bytes padding(info.aligned_byte_size);
  NDArray tensor({2, 8, 4, 4}, kInt8);
  test::LogRecords log(rtc::LS_ERROR);
  EXPECT_EQ(
      OutputConverter()->ConvertToTensor(device.data(), padding.data(), &tensor, nullptr, &info),
      QX_DNN_STATUS_TASK_FAILED);
  // The refusal message lists only 0 and 2 even for outputs, followed by the given layout value.
  EXPECT_EQ(log.single(), "layout only support: 0, 2; given: 47");
}

TEST(OutputLayoutConvertTest, SkippedOutputRefersToDeviceMemory) {
  auto info = MakeInfo<QxmModelOutputFeatureInfo>(NHWC_NATIVE, QXRT_ELEMENT_INT8, Dim(1, 2, 2, 16),
                                                  Dim(1, 2, 2, 3), 1, true);
  info.skip_remove_padding = true;
  EXPECT_FALSE(OutputConverter()->NeedPaddingBuffer(&info));
  DeviceBlock device(info.aligned_byte_size);
  NDArray tensor({64}, kInt8);
  // The view's 64 elements equal the whole aligned block, 1*2*2*16 bytes.
  ShapeType shape_type{{1, 2, 2, 16}, kInt8};
  ASSERT_EQ(OutputConverter()->ConvertToTensor(device.data(), nullptr, &tensor, &shape_type, &info),
            0);
  EXPECT_EQ(tensor.RawData(), device.data());
  EXPECT_EQ(tensor.Shape(), shape_type.shape_);
  // The tensor aliases device memory, so later accelerator writes are visible without another
  // conversion.
  device.data()[5] = 42;  // a later result of the accelerator
  EXPECT_EQ(tensor.Dptr<int8_t>()[5], 42);
}

TEST(OutputLayoutConvertTest, SkippedOutputWithRefusedViewFails) {
  auto info = MakeInfo<QxmModelOutputFeatureInfo>(NHWC_NATIVE, QXRT_ELEMENT_INT8, Dim(1, 2, 2, 16),
                                                  Dim(1, 2, 2, 3), 1, false);
  info.skip_remove_padding = true;
  DeviceBlock device(info.aligned_byte_size);
  // Eight elements cannot hold the 64-element view, so the skipped path must fail rather than
  // point the tensor at memory it cannot describe.
  NDArray tensor({8}, kInt8);
  ShapeType shape_type{{1, 2, 2, 16}, kInt8};
  test::LogRecords log(rtc::LS_ERROR);
  EXPECT_EQ(OutputConverter()->ConvertToTensor(device.data(), nullptr, &tensor, &shape_type, &info),
            QX_DNN_STATUS_TASK_FAILED);
  EXPECT_FALSE(log.messages().empty());
}

TEST(OutputLayoutConvertTest, NeedsPaddingBufferForBigEndianNhwcAndBlockedOnly) {
  struct Case {
    qxrt_layout_type_t layout;
    bool big_endian;
    bool skip;
    bool expected;
  };
  const Case cases[] = {
      {NHWC_NATIVE, false, false, false},    {NHWC_NATIVE, true, false, true},
      {NCHW_NATIVE, true, false, false},     {NHCW_4H4W8C_4PEN, false, false, true},
      {NHCW_4H4W8C_4PEN, true, true, false}, {NHWC_NATIVE, true, true, false},
  };
  for (const Case& c : cases) {
    // Only layout, byte order and skip are set, so NeedPaddingBuffer must decide from these fields
    // alone.
    QxmModelOutputFeatureInfo info;
    info.layout = c.layout;
    info.big_endian = c.big_endian;
    info.skip_remove_padding = c.skip;
    EXPECT_EQ(OutputConverter()->NeedPaddingBuffer(&info), c.expected)
        << c.layout << ' ' << c.big_endian << ' ' << c.skip;
  }
}

TEST(OutputLayoutConvertTest, NchwRemovalRefusesMismatchedElementSize) {
  Bytes source(2 * 2 * 4 * 4, 1);
  op_bench::GuardedTensor tensor({1, 2, 2, 4}, kInt16);
  test::LogRecords log(rtc::LS_ERROR);
  // An element size of 4 against an int16 tensor must be refused before any copy.
  EXPECT_EQ(
      OutputConverter()->RemovePaddingWithNCHW(source.data(), 1, 2, 2, 4, 4, tensor.get(), true),
      QX_DNN_STATUS_TASK_FAILED);
  EXPECT_FALSE(log.messages().empty());
}

// ---- preparation checks ---------------------------------------------------------

TEST(LayoutConvertCheckTest, RefusesWhatARunCouldNotConvertWithinBounds) {
  struct Case {
    const char* name;
    qxrt_layout_type_t layout;
    qxrt_dimension_t aligned;  // N, H, W, C
    qxrt_dimension_t valid;
    uint32_t aligned_byte_size;
    ShapeType shape;
    bool skip;
    int expected;
  };
  // Aligned 1*4*8*4 = 128 int8 bytes; valid 1*3*5*3 = 45 bytes, so a flat tensor of 45 bytes also
  // fits NHWC.
  const qxrt_dimension_t a = Dim(1, 4, 8, 4), v = Dim(1, 3, 5, 3);
  const int kBad = QX_DNN_STATUS_BAD_MODEL;
  const Case cases[] = {
      {"nhwc fits", NHWC_NATIVE, a, v, 128, {{1, 3, 5, 3}, kInt8}, false, 0},
      {"nhwc flat tensor of the same bytes", NHWC_NATIVE, a, v, 128, {{45}, kInt8}, false, 0},
      {"nhwc tensor too small", NHWC_NATIVE, a, v, 128, {{1, 3, 5, 2}, kInt8}, false, kBad},
      {"valid above aligned",
       NHWC_NATIVE,
       a,
       Dim(1, 3, 9, 3),
       128,
       {{1, 3, 9, 3}, kInt8},
       false,
       kBad},
      {"aligned above byte size", NHWC_NATIVE, a, v, 127, {{1, 3, 5, 3}, kInt8}, false, kBad},
      {"element size differs", NHWC_NATIVE, a, v, 128, {{1, 3, 5, 3}, kInt16}, false, kBad},
      {"nchw fits", NCHW_NATIVE, a, v, 128, {{1, 3, 3, 5}, kInt8}, false, 0},
      {"nchw not 4-D", NCHW_NATIVE, a, v, 128, {{3, 3, 5}, kInt8}, false, kBad},
      {"nchw wider than aligned", NCHW_NATIVE, a, v, 128, {{1, 3, 3, 9}, kInt8}, false, kBad},
      {"blocked not 4-D", NHCW_4H4W8C_4PEN, a, v, 128, {{45}, kInt8}, false, kBad},
      {"skipped fits", NHWC_NATIVE, a, v, 128, {{1, 4, 8, 4}, kInt8}, true, 0},
      {"skipped too large", NHWC_NATIVE, a, v, 128, {{1, 4, 8, 5}, kInt8}, true, kBad},
  };
  for (const Case& c : cases) {
    QxmModelOutputFeatureInfo out;
    out.layout = c.layout;
    out.aligned_dims = c.aligned;
    out.valid_dims = c.valid;
    out.element_type = QXRT_ELEMENT_INT8;
    out.aligned_byte_size = c.aligned_byte_size;
    out.skip_remove_padding = c.skip;
    std::string why;
    EXPECT_EQ(CheckOutputConversion(out, c.shape, &why), c.expected) << c.name;
    // A reason is written exactly when the check fails.
    EXPECT_EQ(why.empty(), c.expected == 0) << c.name << ": " << why;
    // Skipped outputs and the blocked layout exist only for outputs, so these cases skip the input
    // check.
    if (c.skip || c.layout == NHCW_4H4W8C_4PEN) continue;  // output-only cases
    QxmModelInputFeatureInfo in;
    in.layout = c.layout;
    in.aligned_dims = c.aligned;
    in.valid_dims = c.valid;
    in.element_type = QXRT_ELEMENT_INT8;
    in.aligned_byte_size = c.aligned_byte_size;
    // A null reason pointer is passed here, so only the status is compared.
    EXPECT_EQ(CheckInputConversion(in, c.shape, nullptr), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
