/*
 * Exercises the extension calls on model images built in memory by the fixture helpers and loaded
 * through Loaded. Query results are compared with the values stored in the loaded Model, and
 * conversion results with a reordering computed in the test. The table-driven cases run each
 * failing call inside its own Errors scope and expect exactly one logged message, so the order of
 * the checks is pinned down. Out-parameters are seeded beforehand and checked afterwards to
 * confirm that failing calls leave them as they were.
 */
#include "qx_dnn_ext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "model/model.h"
#include "qx_dnn_test_util.h"

namespace {

using vanto::dnn::api_test::Errors;
using vanto::dnn::api_test::Loaded;
using vanto::dnn::fixtures::Feat;
using vanto::dnn::fixtures::OpuModel;
using vanto::dnn::fixtures::QxmFile;
using vanto::dnn::fixtures::Simple;

// ---- Queries ------------------------------------------------------------------

// Two inputs (the second fed by the resizer, with a description) and one
// output with an operator type.
qxm_builder::Bytes QueryFixture() {
  qxm_builder::Feature x = Feat("x", {1, 4, 4, 3}, {1, 4, 4, 4});
  // The second input is the one ValuesOfTheModel expects to report input source 1 and a
  // description different from the first input's.
  qxm_builder::Feature r = Feat("r", {1, 8, 8, 3}, {1, 8, 8, 4}, 1, /*source=*/1);
  r.description = "resized input";
  qxm_builder::Feature z = Feat("z", {1, 1, 1, 10}, {1, 1, 1, 16});
  // The operator type that qxDNNGetOutputOperatorType has to return for output 0.
  z.op_type = 7;
  return QxmFile({OpuModel("m", {x, r}, {z})});
}

TEST(ExtensionQueries, ValuesOfTheModel) {
  Loaded loaded(QueryFixture());
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("m");

  // Seeded with -1 so that the expected 0 for input 0 can only come from a real write.
  int32_t source = -1;
  EXPECT_EQ(qxDNNGetInputSource(&source, model, 0), QX_DNN_STATUS_OK);
  EXPECT_EQ(source, 0);
  EXPECT_EQ(qxDNNGetInputSource(&source, model, 1), QX_DNN_STATUS_OK);
  EXPECT_EQ(source, 1);

  // Seeded with a pointer that is not a description, so the later comparisons show that desc was
  // overwritten.
  const void* desc = &source;
  EXPECT_EQ(qxDNNGetInputDesc(&desc, model, 0), QX_DNN_STATUS_OK);
  const void* other = nullptr;
  EXPECT_EQ(qxDNNGetInputDesc(&other, model, 1), QX_DNN_STATUS_OK);
  EXPECT_NE(desc, other);
  // The handle is cast back to the Model it refers to so that the returned pointers can be
  // compared with the stored descriptions themselves.
  const auto* m = static_cast<const vanto::dnn::Model*>(static_cast<vanto::dnn::Handle*>(model));
  EXPECT_EQ(desc, m->input_features()[0]->description);
  EXPECT_EQ(other, m->input_features()[1]->description);
  EXPECT_EQ(qxDNNGetOutputDesc(&desc, model, 0), QX_DNN_STATUS_OK);
  EXPECT_EQ(desc, m->output_features()[0]->description);

  int32_t op_type = -1;
  EXPECT_EQ(qxDNNGetOutputOperatorType(&op_type, model, 0), QX_DNN_STATUS_OK);
  EXPECT_EQ(op_type, 7);

  int32_t latency = -1;
  EXPECT_EQ(qxDNNGetEstimateLatency(&latency, model), QX_DNN_STATUS_OK);
  // Compared with the model's own estimate rather than a constant, so the test follows whatever
  // the fixture produces.
  EXPECT_EQ(latency, m->GetEstimateLatency());
}

TEST(ExtensionQueries, ChecksInOrder) {
  Loaded loaded(QueryFixture());
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("m");
  // Its address acts as a handle the library never issued, which the handle check has to reject.
  int never_issued = 0;
  // Seeded so that the end of the test can confirm no failing call wrote through value or desc.
  int32_t value = 42;
  const void* desc = &value;
  // Each case fails at exactly one stage; the groups below run from the null out-pointer check,
  // through the handle check, to the index check.
  struct Case {
    std::function<qxDNNStatus()> call;
    qxDNNStatus status;
    const char* message;
  } cases[] = {
      // A null out-pointer comes before the handle.
      {[&] { return qxDNNGetEstimateLatency(nullptr, &never_issued); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "estimateLatency is null pointer"},
      {[&] { return qxDNNGetTaskEstimateTime(nullptr, &never_issued); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "estimate_time is null pointer"},
      {[&] { return qxDNNGetModelTag(nullptr, &never_issued); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "tag is null pointer"},
      {[&] { return qxDNNGetInputDesc(nullptr, &never_issued, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "desc is null pointer"},
      {[&] { return qxDNNGetInputSource(nullptr, &never_issued, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inputSource is null pointer"},
      {[&] { return qxDNNGetOutputDesc(nullptr, &never_issued, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "desc is null pointer"},
      {[&] { return qxDNNGetOutputOperatorType(nullptr, &never_issued, -1); },
       QX_DNN_STATUS_BAD_ARGUMENT, "operatorType is null pointer"},
      // Then the handle, before the index.
      {[&] { return qxDNNGetInputSource(&value, &never_issued, -1); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "dnn handle is invalid"},
      {[&] { return qxDNNGetOutputDesc(&desc, nullptr, -1); }, QX_DNN_STATUS_BAD_MODEL_HANDLE,
       "dnn handle is invalid"},
      {[&] { return qxDNNGetEstimateLatency(&value, loaded.packed()); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "model is null pointer"},
      {[&] { return qxDNNGetTaskEstimateTime(&value, &never_issued); },
       QX_DNN_STATUS_BAD_TASK_HANDLE, "taskHandle is invalid"},
      {[&] { return qxDNNGetTaskEstimateTime(&value, model); }, QX_DNN_STATUS_BAD_TASK_HANDLE,
       "task is null pointer"},
      // Then the index, against the input or output count.
      {[&] { return qxDNNGetInputDesc(&desc, model, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inputIndex is out of range [0,  2)"},
      {[&] { return qxDNNGetInputSource(&value, model, 2); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inputIndex is out of range [0,  2)"},
      {[&] { return qxDNNGetOutputDesc(&desc, model, 1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "outputIndex is out of range [0,  1)"},
      {[&] { return qxDNNGetOutputOperatorType(&value, model, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "outputIndex is out of range [0,  1)"},
  };
  // A fresh Errors for each case means single() sees only that call's record; the streamed index
  // names the case that failed.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    Errors errors;
    EXPECT_EQ(cases[i].call(), cases[i].status) << i;
    EXPECT_EQ(errors.single(), cases[i].message) << i;
  }
  // None of the rejected calls wrote to the out-parameters.
  EXPECT_EQ(value, 42);
  EXPECT_EQ(desc, &value);
}

TEST(ExtensionQueries, ModelTag) {
  qxm_builder::QxmFile tagged;
  tagged.SetMarch("R31");
  tagged.tag = "build 7";
  tagged.models = {Simple("a")};
  Loaded with_tag(qxm_builder::Write(tagged).bytes);
  ASSERT_EQ(with_tag.status(), QX_DNN_STATUS_OK);
  const char* tag = nullptr;
  // The tag read from the header goes back to the caller unchanged.
  EXPECT_EQ(qxDNNGetModelTag(&tag, with_tag.Model("a")), QX_DNN_STATUS_OK);
  EXPECT_STREQ(tag, "build 7");

  // A header too short to hold a tag.
  qxm_builder::QxmFile untagged = tagged;
  untagged.header_length = 104;
  Loaded without_tag(qxm_builder::Write(untagged).bytes);
  ASSERT_EQ(without_tag.status(), QX_DNN_STATUS_OK);
  // A known pointer kept in tag, so the check below shows that the refused call left it alone.
  const char* kept = "kept";
  tag = kept;
  Errors errors;
  EXPECT_EQ(qxDNNGetModelTag(&tag, without_tag.Model("a")), QX_DNN_STATUS_OPERATION_REFUSED);
  // The runtime's code is forwarded in the message as it is.
  EXPECT_EQ(errors.single(), "qxrtGetQxmTag failed with code: 52");
  EXPECT_EQ(tag, kept);
}

// ---- Conversions --------------------------------------------------------------

qxDNNTensorShape Shape(std::vector<int32_t> dims) {
  // Zero-initialized so unused extents are 0. Up to 8 extents are copied, but numDimensions keeps
  // the full count; the three-extent shapes built here are what trip the 4-D check.
  qxDNNTensorShape s = {};
  s.numDimensions = static_cast<int32_t>(dims.size());
  for (size_t i = 0; i < dims.size() && i < 8; ++i) s.dimensions[i] = dims[i];
  return s;
}

std::vector<uint8_t> Iota(size_t n) {
  // Filled 1, 2, 3 and so on, so no element is 0 and a padding zero stands out. The tensors built
  // here stay below 256 bytes, so no value repeats.
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

// Byte tensors N, H, W, C <-> N, C, H, W, element by element.
std::vector<uint8_t> NhwcToNchw(const std::vector<uint8_t>& in, int n, int h, int w, int c) {
  std::vector<uint8_t> out(in.size());
  // Writes each element from its NHWC offset to its NCHW offset; with h=3, w=5, c=3, the element
  // at n=0, h=0, w=1, c=0 moves from index 3 to index 1.
  for (int in_ = 0; in_ < n; ++in_)
    for (int ih = 0; ih < h; ++ih)
      for (int iw = 0; iw < w; ++iw)
        for (int ic = 0; ic < c; ++ic)
          out[((in_ * c + ic) * h + ih) * w + iw] = in[((in_ * h + ih) * w + iw) * c + ic];
  return out;
}

TEST(Conversions, ShapesAreReadInTheOrderOfTheirLayout) {
  const int n = 2, h = 3, w = 5, c = 3;
  const std::vector<uint8_t> nhwc = Iota(n * h * w * c);
  const std::vector<uint8_t> nchw = NhwcToNchw(nhwc, n, h, w, c);
  std::vector<uint8_t> out(nhwc.size());

  const qxDNNTensorShape nhwc_shape = Shape({n, h, w, c});
  // The NHWC shape is read as stored, and the result must match the reference reordering.
  ASSERT_EQ(qxDNNConvertLayout(out.data(), QX_DNN_LAYOUT_NCHW, nhwc.data(), QX_DNN_LAYOUT_NHWC,
                               QX_DNN_TENSOR_TYPE_U8, &nhwc_shape, false),
            QX_DNN_STATUS_OK);
  EXPECT_EQ(out, nchw);
  // The same tensor described in NCHW order gives the same extents back.
  const qxDNNTensorShape nchw_shape = Shape({n, c, h, w});
  // The reverse conversion: the shape is now written in NCHW order and must still describe the
  // same N, H, W and C.
  ASSERT_EQ(qxDNNConvertLayout(out.data(), QX_DNN_LAYOUT_NHWC, nchw.data(), QX_DNN_LAYOUT_NCHW,
                               QX_DNN_TENSOR_TYPE_U8, &nchw_shape, false),
            QX_DNN_STATUS_OK);
  EXPECT_EQ(out, nhwc);
}

TEST(Conversions, TypesWithoutAnElementTypeMoveAsBytes) {
  const int n = 1, h = 2, w = 2, c = 3;
  const std::vector<uint8_t> nhwc = Iota(n * h * w * c);
  const qxDNNTensorShape shape = Shape({n, h, w, c});
  // Each of these has no element type of its own, so it is moved as bytes; this includes
  // out-of-range values. Byte swapping has no effect on one-byte elements.
  for (int32_t type : {int32_t{QX_DNN_TENSOR_TYPE_F16}, int32_t{QX_DNN_TENSOR_TYPE_S4},
                       int32_t{QX_DNN_IMG_TYPE_BGR}, int32_t{QX_DNN_TENSOR_TYPE_MAX}, 42, -1}) {
    std::vector<uint8_t> out(nhwc.size());
    ASSERT_EQ(qxDNNConvertLayout(out.data(), QX_DNN_LAYOUT_NCHW, nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                 type, &shape, true),
              QX_DNN_STATUS_OK)
        << type;
    EXPECT_EQ(out, NhwcToNchw(nhwc, n, h, w, c)) << type;
  }
  // A two-byte type moves pairs, bytes swapped on request.
  const qxDNNTensorShape pairs = Shape({1, 1, 2, 1});
  const uint8_t in[] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  // With one channel the NHWC and NCHW orders are the same, so any change in the output comes from
  // the swap alone.
  ASSERT_EQ(qxDNNConvertLayout(out, QX_DNN_LAYOUT_NCHW, in, QX_DNN_LAYOUT_NHWC,
                               QX_DNN_TENSOR_TYPE_S16, &pairs, true),
            QX_DNN_STATUS_OK);
  // Each two-byte element is swapped: {1, 2, 3, 4} becomes {2, 1, 4, 3}.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{2, 1, 4, 3}));
}

TEST(Conversions, RegionOfTheWholeImageEqualsTheFullConversion) {
  const int n = 2, h = 3, w = 4, c = 3;
  const std::vector<uint8_t> nhwc = Iota(n * h * w * c);
  const qxDNNTensorShape shape = Shape({n, h, w, c});
  std::vector<uint8_t> out(nhwc.size());
  // Inclusive bounds ending at w-1 and h-1 cover every pixel.
  const qxDNNRoi whole = {0, 0, w - 1, h - 1};
  ASSERT_EQ(qxDNNConvertLayoutRoi(out.data(), QX_DNN_LAYOUT_NCHW, nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                  QX_DNN_TENSOR_TYPE_U8, &shape, false, whole),
            QX_DNN_STATUS_OK);
  EXPECT_EQ(out, NhwcToNchw(nhwc, n, h, w, c));

  // A region past the image, or one whose extent would overflow, is refused
  // by the conversion's own range check.
  for (const qxDNNRoi& bad : {qxDNNRoi{0, 0, w, h - 1}, qxDNNRoi{INT32_MIN, 0, INT32_MAX, 0}}) {
    Errors errors;
    EXPECT_EQ(qxDNNConvertLayoutRoi(out.data(), QX_DNN_LAYOUT_NCHW, nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                    QX_DNN_TENSOR_TYPE_U8, &shape, false, bad),
              QX_DNN_STATUS_OPERATION_REFUSED);
    EXPECT_EQ(errors.single(), "qxrtConvertLayoutRoi failed with code: 42");
  }
}

TEST(Conversions, NativeExtractsAndThePackedPosition) {
  const int n = 2, h = 3, w = 4, c = 5;
  const std::vector<uint8_t> nhwc = Iota(n * h * w * c);
  const qxDNNTensorShape shape = Shape({n, h, w, c});
  // The NHWC offset of one element, used to predict each extract.
  auto at = [&](int in_, int ih, int iw, int ic) {
    return nhwc[((in_ * h + ih) * w + iw) * c + ic];
  };

  std::vector<uint8_t> plane(h * w);
  // Extracts the H×W plane of batch 1, channel 2.
  ASSERT_EQ(qxDNNConvertLayoutToNative1HW1(plane.data(), nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                           QX_DNN_TENSOR_TYPE_U8, &shape, false, 1, 2),
            QX_DNN_STATUS_OK);
  for (int ih = 0; ih < h; ++ih)
    for (int iw = 0; iw < w; ++iw) EXPECT_EQ(plane[ih * w + iw], at(1, ih, iw, 2));

  std::vector<uint8_t> channels(c);
  // Extracts the C values of the pixel at batch 1, row 2, column 3.
  ASSERT_EQ(qxDNNConvertLayoutToNative111C(channels.data(), nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                           QX_DNN_TENSOR_TYPE_U8, &shape, false, 1, 2, 3),
            QX_DNN_STATUS_OK);
  for (int ic = 0; ic < c; ++ic) EXPECT_EQ(channels[ic], at(1, 2, 3, ic));

  // n in the upper half, h in the lower half; w and c 0.
  uint8_t one = 0;
  // Packs n=1 in the upper half and h=2 in the lower half.
  ASSERT_EQ(
      qxDNNConvertLayoutToNative1111(&one, nhwc.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_TENSOR_TYPE_U8,
                                     &shape, false, (uint64_t{1} << 32) | 2u),
      QX_DNN_STATUS_OK);
  EXPECT_EQ(one, at(1, 2, 0, 0));
  Errors errors;
  // Batch index 2 does not exist in a tensor with two batches, so the runtime refuses it.
  EXPECT_EQ(qxDNNConvertLayoutToNative1111(&one, nhwc.data(), QX_DNN_LAYOUT_NHWC,
                                           QX_DNN_TENSOR_TYPE_U8, &shape, false, uint64_t{2} << 32),
            QX_DNN_STATUS_OPERATION_REFUSED);
  EXPECT_EQ(errors.single(), "qxrtConvertLayoutToNative1111 failed with code: 42");
}

TEST(Conversions, PaddingRoundTripEndiannessAndScales) {
  const qxDNNTensorShape dense = Shape({1, 2, 3, 3});
  const qxDNNTensorShape padded = Shape({1, 2, 4, 4});
  const std::vector<uint8_t> in = Iota(18);
  // Filled with 0xEE so the zero checked below must have been written by the padding call.
  std::vector<uint8_t> wide(32, 0xEE);
  ASSERT_EQ(qxDNNAddPadding(wide.data(), &padded, in.data(), &dense, QX_DNN_TENSOR_TYPE_U8),
            QX_DNN_STATUS_OK);
  // Each dense pixel has 3 channels and each padded pixel 4, so index 3 is the first pixel's added
  // channel.
  EXPECT_EQ(wide[3], 0);  // the padding channel of the first pixel
  // The second pixel starts at 4 in the padded buffer and at 3 in the dense one.
  EXPECT_EQ(wide[4], in[3]);
  std::vector<uint8_t> back(18);
  // Removing the padding must give back the original bytes exactly.
  ASSERT_EQ(qxDNNRemovePadding(back.data(), &dense, wide.data(), &padded, QX_DNN_TENSOR_TYPE_U8),
            QX_DNN_STATUS_OK);
  EXPECT_EQ(back, in);

  const uint8_t word[] = {1, 2, 3, 4};
  uint8_t swapped[4] = {};
  // A 4-byte buffer is reversed as a whole.
  ASSERT_EQ(qxDNNConvertEndianness(swapped, word, 4), QX_DNN_STATUS_OK);
  EXPECT_EQ(std::vector<uint8_t>(swapped, swapped + 4), (std::vector<uint8_t>{4, 3, 2, 1}));

  // The shape is read by its layout: NCHW (1, 2, 3, 1) has 2 channels, so
  // the scales alternate over the (channel-last) data.
  const qxDNNTensorShape nchw = Shape({1, 2, 3, 1});
  const int8_t q[] = {1, 2, 3, 4, 5, 6};
  const float scales[] = {0.5f, 10.0f};
  std::vector<float> values(6);
  ASSERT_EQ(qxDNNUnquantizeByScale(values.data(), QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NCHW, &nchw,
                                   scales, q),
            QX_DNN_STATUS_OK);
  // Element i is multiplied by scales[i % 2]: 1×0.5, 2×10, 3×0.5 and so on.
  EXPECT_EQ(values, (std::vector<float>{0.5f, 20.0f, 1.5f, 40.0f, 2.5f, 60.0f}));
}

// Each case fails at exactly one stage, which fixes the order of the checks: null shape, then NONE
// layout, then the 4-D check. Layout value 255 is what the cases below expect to be refused as
// NONE.
TEST(Conversions, OwnChecksInOrder) {
  const qxDNNTensorShape four = Shape({1, 1, 1, 1});
  const qxDNNTensorShape three = Shape({1, 1, 1});
  uint8_t a[4] = {}, b[4] = {};
  const qxDNNStatus kRefused = QX_DNN_STATUS_OPERATION_REFUSED;
  const char* kNone = "The layout should not be none";
  const char* kFourD = "The shape dimension should be 4";
  struct Case {
    std::function<qxDNNStatus()> call;
    qxDNNStatus status;
    const char* message;
  } cases[] = {
      // A null shape first, then a NONE layout, then the extents.
      {[&] { return qxDNNConvertLayout(a, 255, b, 255, 9, nullptr, false); },
       QX_DNN_STATUS_BAD_ARGUMENT, "shape is null pointer"},
      {[&] { return qxDNNConvertLayout(a, 255, b, 0, 9, &three, false); }, kRefused, kNone},
      {[&] { return qxDNNConvertLayout(a, 0, b, 255, 9, &three, false); }, kRefused, kNone},
      {[&] { return qxDNNConvertLayout(a, 0, b, 2, 9, &three, false); }, kRefused, kFourD},
      {[&] { return qxDNNConvertLayoutRoi(a, 2, b, 255, 9, &four, false, {}); }, kRefused, kNone},
      {[&] { return qxDNNConvertLayoutToNative1HW1(a, b, 255, 9, &three, false, 0, 0); }, kRefused,
       kNone},
      {[&] { return qxDNNConvertLayoutToNative111C(a, b, 0, 9, &three, false, 0, 0, 0); }, kRefused,
       kFourD},
      {[&] { return qxDNNConvertLayoutToNative1111(a, b, 0, 9, nullptr, false, 0); },
       QX_DNN_STATUS_BAD_ARGUMENT, "shape is null pointer"},
      {[&] {
         // A null scales pointer is not checked locally, so the NONE layout is what gets reported.
         return qxDNNUnquantizeByScale(reinterpret_cast<float*>(a), 9, 255, &four, nullptr, b);
       },
       kRefused, kNone},
      {[&] { return qxDNNAddPadding(a, nullptr, b, nullptr, 9); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "outputShape is null pointer"},
      {[&] { return qxDNNRemovePadding(a, &three, b, nullptr, 9); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inputShape is null pointer"},
      {[&] { return qxDNNAddPadding(a, &four, b, &three, 9); }, kRefused, kFourD},
      {[&] { return qxDNNRemovePadding(a, &three, b, &four, 9); }, kRefused, kFourD},
      // Data pointers are the runtime's to check.
      {[&] { return qxDNNConvertLayout(nullptr, 2, b, 0, 9, &four, false); }, kRefused,
       "qxrtConvertLayout failed with code: 8"},
      {[&] { return qxDNNConvertEndianness(a, nullptr, 4); }, kRefused,
       "qxrtConvertEndianness failed with code: 8"},
      {[&] { return qxDNNAddPadding(a, &four, nullptr, &four, 9); }, kRefused,
       "qxrtAddPadding failed with code: 8"},
  };
  // As in the query cases, each call gets its own Errors and must log exactly one message.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    Errors errors;
    EXPECT_EQ(cases[i].call(), cases[i].status) << i;
    EXPECT_EQ(errors.single(), cases[i].message) << i;
  }
}

TEST(Conversions, LayoutNames) {
  const char* name = nullptr;
  // The NONE check belongs to the conversions only; the name query sends every value to the
  // runtime, which accepts 255.
  EXPECT_EQ(qxDNNGetLayoutName(&name, 255), QX_DNN_STATUS_OK);
  EXPECT_STREQ(name, "NHWC_2H8W4C");
  // 301 is still accepted by the runtime.
  EXPECT_EQ(qxDNNGetLayoutName(&name, 301), QX_DNN_STATUS_OK);
  EXPECT_STREQ(name, "LAYOUT_NUM");
  name = "kept";
  Errors errors;
  // A refused value and a null out-pointer each log one runtime failure, in call order.
  EXPECT_EQ(qxDNNGetLayoutName(&name, 302), QX_DNN_STATUS_OPERATION_REFUSED);
  EXPECT_EQ(qxDNNGetLayoutName(nullptr, 0), QX_DNN_STATUS_OPERATION_REFUSED);
  EXPECT_EQ(errors.messages(), (std::vector<std::string>{"qxrtGetLayoutName failed with code: 25",
                                                         "qxrtGetLayoutName failed with code: 8"}));
  // The refused calls did not write to name.
  EXPECT_STREQ(name, "kept");
}

}  // namespace
