/*
 * Tests the tensor validation functions: element sizes, shape text and comparison, model input
 * checks, the memory-size rule, resize parameter and tensor checks, and region checks for each
 * chip. The builders Shape, Props and Tensor create zero-initialized descriptors and fill only the
 * fields the checks read. LogRecords captures error or trace output at one level, so each case
 * asserts both the returned status and the exact text logged. Chip-dependent functions take a
 * ChipFacts value directly, and the last test runs the forms that read the chip from configuration
 * inside a child process.
 */
#include "util/validate_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "opu_standin.h"
#include "qxrt/qxrt_core.h"
#include "support/child_process.h"
#include "util/test_log_records.h"

namespace vanto {
namespace dnn {
namespace {

using test::LogRecords;

// Each ChipFacts pairs a chip_type with an image_channel_alignment: 8 for Q6 and 4 for the other
// three. The resize tables below expect 8 channels on Q6 and 4 on the Q5, Q5A and R31 outputs.
constexpr ChipFacts kQ5{QXRT_MARCH_Q5, 4};
constexpr ChipFacts kQ5A{QXRT_MARCH_Q5A, 4};
constexpr ChipFacts kQ6{QXRT_MARCH_Q6, 8};
constexpr ChipFacts kR31{QXRT_MARCH_R31, 4};

// Extents are appended in order, starting from a zero count. Every call here passes at most eight
// extents, which is the most ShapeText prints.
qxDNNTensorShape Shape(std::initializer_list<int32_t> extents) {
  qxDNNTensorShape s{};
  for (int32_t e : extents) s.dimensions[s.numDimensions++] = e;
  return s;
}

// Layout and type are raw ints, so invalid values such as 1 or -1 can be passed to reach the
// refusal paths.
qxDNNTensorProperties Props(int layout, int type, std::initializer_list<int32_t> valid,
                            std::initializer_list<int32_t> aligned) {
  qxDNNTensorProperties p{};
  p.tensorLayout = layout;
  p.tensorType = type;
  p.validShape = Shape(valid);
  p.alignedShape = Shape(aligned);
  return p;
}

// Validation reads only sizes, never the memory itself.
qxDNNTensor Tensor(const qxDNNTensorProperties& props, uint32_t mem0, uint32_t mem1 = 0) {
  // The second size defaults to 0. The type 2 memory cases show the check reading it as the second
  // plane's size (uv_length).
  qxDNNTensor t{};
  t.properties = props;
  t.sysMem[0].memSize = mem0;
  t.sysMem[1].memSize = mem1;
  return t;
}

// For a temporary that lives to the end of the full expression.
const qxDNNTensor* Addr(const qxDNNTensor& t) { return &t; }

// Short aliases so that table rows fit on one line.
constexpr int kNHWC = QX_DNN_LAYOUT_NHWC;
constexpr int kNCHW = QX_DNN_LAYOUT_NCHW;
constexpr qxrt_input_source_t kMemory = QXRT_INPUT_SOURCE_DDR;
constexpr qxrt_input_source_t kResizer = QXRT_INPUT_SOURCE_RESIZER;
constexpr qxrt_input_source_t kPyramid = QXRT_INPUT_SOURCE_PYRAMID;

// ---- Element sizes and shape text -------------------------------------------

TEST(GetElementSize, SizesByType) {
  // Each pair is (type, expected byte size), and -1 marks a refused type. The table records that
  // -3 still yields 1 while 6, 7, 19 and 42 are refused.
  const std::vector<std::pair<int, int>> cases = {
      {-3, 1}, {0, 1},  {5, 1},  {6, -1}, {7, -1}, {8, 1},   {9, 1},  {10, 2},
      {12, 2}, {13, 4}, {15, 4}, {16, 8}, {18, 8}, {19, -1}, {42, -1}};
  for (const auto& [type, size] : cases) {
    // A fresh capture on each iteration, so a supported type must log nothing and a refused one
    // exactly one message.
    LogRecords errors(rtc::LS_ERROR);
    EXPECT_EQ(GetElementSize(type), size) << "type " << type;
    EXPECT_EQ(errors.single(), size < 0 ? "input tensor type not support" : "") << type;
  }
}

TEST(ShapeText, FormsAndBounds) {
  EXPECT_EQ(ShapeText(Shape({1, 3, 224, 224})), "(1,3,224,224)");
  // A one-extent shape prints with a trailing comma, and an empty one prints as ().
  EXPECT_EQ(ShapeText(Shape({5})), "(5,)");
  EXPECT_EQ(ShapeText(Shape({})), "()");
  qxDNNTensorShape wild = Shape({1, 2, 3, 4, 5, 6, 7, 8});
  // A count above eight prints only the eight stored extents. The negative count below prints as
  // empty.
  wild.numDimensions = 1000;
  EXPECT_EQ(ShapeText(wild), "(1,2,3,4,5,6,7,8)");
  wild.numDimensions = -1;
  EXPECT_EQ(ShapeText(wild), "()");
}

TEST(CheckShapeEqual, MemoryComparesEveryExtentOtherSourcesNHW) {
  EXPECT_TRUE(CheckShapeEqual(Shape({}), Shape({}), kMemory, kNHWC));
  // For memory input the dimension count is also compared, so (1,2) and (1,2,1) differ even though
  // their shared extents match.
  EXPECT_FALSE(CheckShapeEqual(Shape({1, 2}), Shape({1, 2, 1}), kMemory, kNHWC));
  EXPECT_FALSE(CheckShapeEqual(Shape({1, 4, 4, 3}), Shape({1, 4, 4, 4}), kMemory, kNHWC));
  // Channels and numDimensions are not compared for resizer/pyramid inputs.
  EXPECT_TRUE(CheckShapeEqual(Shape({1, 4, 6, 3}), Shape({1, 4, 6, 4, 9}), kPyramid, kNHWC));
  // NHWC compares N, H and W at indices 0 to 2. Here W differs, 6 against 7.
  EXPECT_FALSE(CheckShapeEqual(Shape({1, 4, 6, 3}), Shape({1, 4, 7, 3}), kPyramid, kNHWC));
  // NCHW compares indices 0, 2 and 3. Channels 3 against 4 are therefore ignored here, while N of
  // 2 against 1 is caught in the next case.
  EXPECT_TRUE(CheckShapeEqual(Shape({1, 3, 4, 6}), Shape({1, 4, 4, 6}), kResizer, kNCHW));
  EXPECT_FALSE(CheckShapeEqual(Shape({2, 3, 4, 6}), Shape({1, 3, 4, 6}), kResizer, kNCHW));
  // A count outside 0..8 never compares equal, even with itself.
  qxDNNTensorShape wild = Shape({1, 2, 3, 4});
  wild.numDimensions = 9;
  EXPECT_FALSE(CheckShapeEqual(wild, wild, kMemory, kNHWC));
}

// ---- Model inputs -------------------------------------------------------------

TEST(ModelInputValidity, ResizerInputIsOnlyCheckedForStrideAndMemory) {
  // The model is NCHW type 9. The given tensor is NHWC type 0 with different extents, yet only its
  // stride and memory decide the outcome.
  const qxDNNTensorProperties model = Props(kNCHW, 9, {1, 3, 10, 10}, {1, 4, 10, 16});
  // A stride of 200 makes the check request internal padding, while 208, a multiple of 16, does
  // not. Memory is exactly 50 rows of the stride in both cases.
  for (const auto& [aligned_w, expect_padding] : {std::pair{200, true}, std::pair{208, false}}) {
    // Layout and shape differ from the model's: not looked at.
    const qxDNNTensor t =
        Tensor(Props(kNHWC, 0, {1, 50, 190, 1}, {1, 50, aligned_w, 1}), 50 * aligned_w);
    bool padding = false;
    EXPECT_EQ(InputValidityCheck(&t, model, &padding, kResizer), QX_DNN_STATUS_OK);
    EXPECT_EQ(padding, expect_padding) << aligned_w;
  }
  // 100 bytes is below 50 * 208 = 10400, so the same tensor is refused on memory.
  const qxDNNTensor small = Tensor(Props(kNHWC, 0, {1, 50, 190, 1}, {1, 50, 208, 1}), 100);
  bool padding = false;
  EXPECT_EQ(InputValidityCheck(&small, model, &padding, kResizer), QX_DNN_STATUS_BAD_ARGUMENT);
}

TEST(ModelInputValidity, UnpaddedNHWCIsPaddedByTheRuntime) {
  // The model pads channels from 3 to 4.
  const qxDNNTensorProperties model = Props(kNHWC, 9, {1, 224, 224, 3}, {1, 224, 224, 4});
  // The aligned shape equals the valid shape, so the caller supplied no padding. Memory holds
  // exactly the unpadded 224*224*3 bytes.
  const qxDNNTensor t = Tensor(Props(kNHWC, 9, {1, 224, 224, 3}, {1, 224, 224, 3}), 224 * 224 * 3);
  LogRecords trace(rtc::LS_TRACE);
  bool padding = false;
  EXPECT_EQ(InputValidityCheck(&t, model, &padding, kMemory), QX_DNN_STATUS_OK);
  EXPECT_TRUE(padding);
  // The padding decision is traced first, then the final pass message.
  EXPECT_EQ(trace.messages(),
            (std::vector<std::string>{"need add padding internally", "input validity check pass"}));
}

TEST(ModelInputValidity, UnpaddedNCHWWithEnoughMemoryIsUsedDirectly) {
  // Type 9 is one byte per element according to GetElementSize, so the model's aligned size is
  // 4*224*224 = 200704 bytes.
  const qxDNNTensorProperties model = Props(kNCHW, 9, {1, 3, 224, 224}, {1, 4, 224, 224});
  const qxDNNTensorProperties given = Props(kNCHW, 9, {1, 3, 224, 224}, {1, 3, 224, 224});
  // Starts true so the test can see the check clear it.
  bool padding = true;
  const qxDNNTensor enough = Tensor(given, 4 * 224 * 224);
  EXPECT_EQ(InputValidityCheck(&enough, model, &padding, kMemory), QX_DNN_STATUS_OK);
  EXPECT_FALSE(padding);
  // One byte short of the model's aligned size, the tensor is still accepted, but it now needs
  // internal padding instead of being used in place.
  const qxDNNTensor short_by_one = Tensor(given, 4 * 224 * 224 - 1);
  EXPECT_EQ(InputValidityCheck(&short_by_one, model, &padding, kMemory), QX_DNN_STATUS_OK);
  EXPECT_TRUE(padding);
}

TEST(ModelInputValidity, CallerPaddingForPyramidInputs) {
  const qxDNNTensorProperties model = Props(kNHWC, 9, {1, 224, 224, 3}, {1, 224, 224, 4});
  struct Case {
    int aligned_w;
    qxrt_input_source_t source;
    bool accepted;
  };
  // Of these rows, only stride 8192 with a pyramid source is accepted. Strides 8208 and 200 are
  // refused, and so is the same 8192 stride when it comes from memory. The message says caller
  // padding must equal the model's aligned shape (1,224,224,4).
  for (const Case& c : {Case{8192, kPyramid, true}, Case{8208, kPyramid, false},
                        Case{200, kPyramid, false}, Case{8192, kMemory, false}}) {
    const qxDNNTensor t = Tensor(Props(kNHWC, 9, {1, 224, 224, 3}, {1, 224, c.aligned_w, 3}),
                                 224u * c.aligned_w * 3);
    LogRecords errors(rtc::LS_ERROR);
    // Set true beforehand. Refused cases still read true afterwards, and accepted ones read false.
    bool padding = true;
    EXPECT_EQ(InputValidityCheck(&t, model, &padding, c.source),
              c.accepted ? QX_DNN_STATUS_OK : QX_DNN_STATUS_BAD_ARGUMENT)
        << c.aligned_w;
    if (c.accepted) {
      EXPECT_FALSE(padding);
      continue;
    }
    EXPECT_TRUE(padding) << "flag written on refusal";
    // Both aligned shapes are printed in ShapeText form.
    EXPECT_EQ(errors.single(),
              "input alignedShape is not equal to validShape, so input should add correct padding "
              "outside, but aligned shape not equal to model required alignedShape, required "
              "alignedshape: (1,224,224,4), given alignedshape: (1,224," +
                  std::to_string(c.aligned_w) + ",3)");
  }
}

TEST(ModelInputValidity, CallerPaddingEqualToTheModelsIsTaken) {
  // The caller pads width from 20 to 32 and channels from 3 to 4, exactly as the model does.
  // Memory is 20*32*4 = 2560 bytes.
  const qxDNNTensorProperties model = Props(kNHWC, 9, {1, 20, 20, 3}, {1, 20, 32, 4});
  const qxDNNTensor t = Tensor(Props(kNHWC, 9, {1, 20, 20, 3}, {1, 20, 32, 4}), 20 * 32 * 4);
  bool padding = true;
  EXPECT_EQ(InputValidityCheck(&t, model, &padding, kMemory), QX_DNN_STATUS_OK);
  EXPECT_FALSE(padding);
}

TEST(ModelInputValidity, LayoutAndValidShapeMustMatchTheModel) {
  const qxDNNTensorProperties model = Props(kNHWC, 9, {1, 224, 224, 3}, {1, 224, 224, 4});
  {
    // 1 << 20 bytes is ample, so only the layout can cause refusal. The message prints the raw
    // layout values.
    const qxDNNTensor t = Tensor(Props(kNCHW, 9, {1, 3, 224, 224}, {1, 3, 224, 224}), 1 << 20);
    LogRecords errors(rtc::LS_ERROR);
    bool padding = false;
    EXPECT_EQ(InputValidityCheck(&t, model, &padding, kMemory), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(),
              "input tensor layout dose not match layout of model, required: 0, given: 2");
  }
  {
    // A valid-shape mismatch is caught for a pyramid source too, whereas the resizer path does not
    // look at the shape.
    const qxDNNTensor t = Tensor(Props(kNHWC, 9, {1, 224, 224, 1}, {1, 224, 224, 1}), 1 << 20);
    LogRecords errors(rtc::LS_ERROR);
    bool padding = false;
    EXPECT_EQ(InputValidityCheck(&t, model, &padding, kPyramid), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(),
              "input valid shape dose not match the input shape of model, required: "
              "(1,224,224,3), given: (1,224,224,1)");
  }
}

TEST(ModelInputValidity, DimensionCountOutsideTheRecordIsRefused) {
  const qxDNNTensorProperties model = Props(kNHWC, 9, {1, 2, 2, 3}, {1, 2, 2, 3});
  // The tensor starts identical to the model, and then only its count is pushed past eight.
  qxDNNTensor t = Tensor(model, 1 << 20);
  t.properties.validShape.numDimensions = 9;
  LogRecords errors(rtc::LS_ERROR);
  bool padding = false;
  EXPECT_EQ(InputValidityCheck(&t, model, &padding, kMemory), QX_DNN_STATUS_BAD_ARGUMENT);
  // ShapeText clamps to eight extents, so the four unset extents print as zeros.
  EXPECT_EQ(errors.single(),
            "input valid shape dose not match the input shape of model, required: (1,2,2,3), "
            "given: (1,2,2,3,0,0,0,0)");
}

// ---- Memory rule --------------------------------------------------------------

TEST(MemValidityCheck, SingleSeparateNv12NeedsOnlyTheLastRowsValidWidth) {
  // Type 2 with N = 1. Plane 0 needs three full rows of 32 plus the last row's valid 30: 3*32 + 30
  // = 126. Plane 1 has 4/2 = 2 rows: 32 + 30 = 62.
  const qxDNNTensorProperties p = Props(kNHWC, 2, {1, 4, 30, 3}, {1, 4, 32, 3});
  EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, 126, 62))) , QX_DNN_STATUS_OK);
  {
    LogRecords errors(rtc::LS_ERROR);
    // Plane 0 is one byte short.
    EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, 125, 62))), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(),
              "tensor aligned shape size is 126, but tensor qxSysMem memSize is 125, tensor "
              "qxSysMem memSize should >= tensor aligned shape size!");
  }
  LogRecords errors(rtc::LS_ERROR);
  // Plane 0 is sufficient and plane 1 is one byte short. The message names uv_length and
  // sysMem[1].
  EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, 126, 61))), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(errors.single(),
            "tensor aligned shape size(uv_length) is 62, but tensor qxSysMem memSize(sysMem[1]) "
            "is 61, tensor qxSysMem memSize should >= tensor aligned shape size!");
}

TEST(MemValidityCheck, RequiredBytesByType) {
  struct Case {
    qxDNNTensorProperties props;
    uint32_t mem1;
    uint32_t required;
  };
  // Each row gives the exact required size, which must pass, and is checked to fail one byte
  // lower. Type 1: 2*4*32*3/2 = 384. Type 2 with N = 2: a full plane 0 of 256 bytes plus a plane 1
  // of 128, without the last-row trimming of the single-batch case. Type 10 NCHW: aligned 4*6*8
  // elements at 2 bytes = 384. Type 16: 2*6*8*3 elements at 8 bytes = 2304.
  const Case cases[] = {
      {Props(kNHWC, 1, {2, 4, 30, 3}, {2, 4, 32, 3}), 0, 2 * 4 * 32 * 3 / 2},
      {Props(kNHWC, 2, {2, 4, 30, 3}, {2, 4, 32, 3}), 2 * 4 * 32 / 2, 2 * 4 * 32},
      {Props(kNCHW, 10, {1, 3, 5, 7}, {1, 4, 6, 8}), 0, 4 * 6 * 8 * 2},
      {Props(kNHWC, 16, {2, 5, 7, 3}, {2, 6, 8, 3}), 0, 2 * 6 * 8 * 3 * 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemValidityCheck(Addr(Tensor(c.props, c.required, c.mem1))), QX_DNN_STATUS_OK)
        << c.props.tensorType;
    // The required sizes here are all positive, so subtracting one cannot wrap.
    EXPECT_EQ(MemValidityCheck(Addr(Tensor(c.props, c.required - 1, c.mem1))),
              QX_DNN_STATUS_BAD_ARGUMENT)
        << c.props.tensorType;
  }
}

TEST(MemValidityCheck, SizesThatOverflow32BitsOrNegativeExtentsAreRefused) {
  {
    // 65536 * 65536 * 4 wraps to 0 in 32 bits.
    LogRecords errors(rtc::LS_ERROR);
    // The message reports the full product 17179869184, so the size is carried beyond 32 bits
    // before it is compared with 4096.
    const qxDNNTensorProperties p = Props(kNHWC, 8, {1, 65536, 65536, 4}, {1, 65536, 65536, 4});
    EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, 4096))), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(),
              "tensor aligned shape size is 17179869184, but tensor qxSysMem memSize is 4096, "
              "tensor qxSysMem memSize should >= tensor aligned shape size!");
  }
  // Both sizes are set to UINT32_MAX, the largest value a uint32_t holds, so memory is as large as
  // it can be. Even the last row's INT_MAX extents need more than that.
  const std::vector<qxDNNTensorProperties> refused = {
      Props(kNHWC, 8, {1, 4, 4, 4}, {1, -4, 4, 4}),       // negative aligned height
      Props(kNHWC, 8, {1, 4, 4, 4}, {-1, 4, 4, -4}),      // negative N and C: product positive
      Props(kNHWC, 8, {1, 4, 4, 4}, {1, 4, 4, 0}),        // no channels
      Props(kNHWC, 8, {1, 5, 4, 4}, {1, 4, 4, 4}),        // valid rows beyond the aligned ones
      Props(kNCHW, 8, {1, 4, 4, 9}, {1, 4, 4, 8}),        // valid width beyond the stride
      Props(kNHWC, 8, {1, 0, 4, 4}, {1, 4, 4, 4}),        // no valid rows
      Props(kNHWC, 2, {1, 4, -100, 3}, {1, 4, 32, 3}),    // negative valid width shrinks S
      Props(kNHWC, 1, {1, 2, 2, 3}, {1, INT_MAX, INT_MAX, 3}),
  };
  for (const qxDNNTensorProperties& p : refused) {
    EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, UINT32_MAX, UINT32_MAX))), QX_DNN_STATUS_BAD_ARGUMENT)
        << ShapeText(p.validShape) << " " << ShapeText(p.alignedShape);
  }
}

TEST(MemValidityCheck, UnsupportedElementTypeLogsTwice) {
  LogRecords errors(rtc::LS_ERROR);
  // S4 is a named type that GetElementSize rejects. The same error appears twice in one call, and
  // the test pins that count.
  const qxDNNTensorProperties p = Props(kNHWC, QX_DNN_TENSOR_TYPE_S4, {1, 2, 2, 2}, {1, 2, 2, 2});
  EXPECT_EQ(MemValidityCheck(Addr(Tensor(p, 1024))), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(errors.messages(), (std::vector<std::string>{"input tensor type not support",
                                                         "input tensor type not support"}));
}

// ---- Resize control -------------------------------------------------------------

TEST(ResizeCtrlParamValidityCheck, CoreAndPriorityRanges) {
  struct Case {
    int32_t core;
    int32_t priority;
    const char* error;
  };
  // Core ids 0 to 2 and priorities 0 to 255 are accepted with both ends inclusive, as the passing
  // rows with 2 and 255 show.
  const Case cases[] = {
      {-1, 0, "unkown opu core id, opuCoreId should be in [0, 2, given: -1"},
      {3, 0, "unkown opu core id, opuCoreId should be in [0, 2, given: 3"},
      {2, 0, ""},
      {0, 256, "priority exceeds limit, the priority should be between 0 and 255, but input is 256"},
      {0, -1, "priority exceeds limit, the priority should be between 0 and 255, but input is -1"},
      {1, 255, ""},
  };
  for (const Case& c : cases) {
    qxDNNResizeCtrlParam param{};
    param.opuCoreId = c.core;
    param.priority = c.priority;
    for (int& r : param.reserved) r = -1;  // never looked at
    LogRecords errors(rtc::LS_ERROR);
    EXPECT_EQ(ResizeCtrlParamValidityCheck(&param),
              c.error[0] ? QX_DNN_STATUS_BAD_ARGUMENT : QX_DNN_STATUS_OK);
    EXPECT_EQ(errors.single(), c.error);
  }
}

// ---- Resize tensors ---------------------------------------------------------------

// Expected shape of a resize tensor with valid h x w (NHWC), or refusal text.
struct ExpectedCase {
  ChipFacts chip;
  // Input or output resize tensor. The two can expect different shapes for the same size.
  tensorPropertiesType kind;
  int type;
  int h, w;
  std::vector<int32_t> expected;  // N, H, W, C
};

TEST(ResizePaddingValidityCheck, ExpectedShapesByChipKindAndType) {
  const auto in = kResizeInputTensor;
  const auto out = kResizeOutputTensor;
  // The rows record results rather than a formula. Q6 input type 5 widths 100, 63 and 40 become
  // 128, 64 and 48, with 8 channels, and a Q6 output of 50x100 becomes 52x112. Q5 and Q5A use 4
  // channels. R31 input type 5 keeps 3 channels, but its output uses 4 and grows 9x33 to 10x64.
  // R31 type 0 keeps 1 channel.
  const ExpectedCase cases[] = {
      {kQ6, in, 5, 10, 100, {1, 10, 128, 8}},
      {kQ6, in, 5, 10, 63, {1, 10, 64, 8}},
      {kQ6, in, 5, 10, 40, {1, 10, 48, 8}},
      {kQ6, out, 5, 50, 100, {1, 52, 112, 8}},
      {kQ5, in, 4, 9, 9, {1, 9, 16, 4}},
      {kQ5A, out, 3, 9, 17, {1, 9, 24, 4}},
      {kR31, in, 5, 9, 17, {1, 9, 32, 3}},
      {kR31, out, 5, 9, 33, {1, 10, 64, 4}},
      {kR31, out, 0, 9, 17, {1, 9, 32, 1}},
      {kQ6, in, 1, 8, 18, {1, 8, 32, 3}},
  };
  for (const ExpectedCase& c : cases) {
    // Type 0 gets one channel and every other type three. The refusal cases show that type 0 and
    // type 5 require exactly these counts.
    const int channels = c.type == 0 ? 1 : 3;
    // The aligned shape equals the valid shape, so the tensor carries no caller padding.
    const qxDNNTensorProperties p =
        Props(kNHWC, c.type, {1, c.h, c.w, channels}, {1, c.h, c.w, channels});
    qxDNNTensorShape expected{};
    bool padding = false;
    EXPECT_EQ(PaddingValidityCheck(p, c.kind, &padding, c.h, c.w, &expected, c.chip),
              QX_DNN_STATUS_OK);
    EXPECT_EQ(std::vector<int32_t>(expected.dimensions, expected.dimensions + 4), c.expected)
        << "chip " << c.chip.chip_type << " type " << c.type << " w " << c.w;
    EXPECT_EQ(expected.numDimensions, 4);
    EXPECT_TRUE(padding);  // unpadded and not in the resizer's form: the runtime pads

    // The same tensor already in the expected form needs nothing.
    qxDNNTensorProperties padded = p;
    // Copies the expected N, H, W and C into the aligned shape; the valid shape stays unchanged.
    for (int i = 0; i < 4; ++i) padded.alignedShape.dimensions[i] = c.expected[i];
    EXPECT_EQ(PaddingValidityCheck(padded, c.kind, &padding, c.h, c.w, &expected, c.chip),
              QX_DNN_STATUS_OK);
    EXPECT_FALSE(padding);
  }
}

TEST(ResizePaddingValidityCheck, NchwOrderOfTheExpectedShape) {
  // The same Q6 input as the first table row, but laid out NCHW.
  const qxDNNTensorProperties p = Props(kNCHW, 5, {1, 3, 10, 100}, {1, 3, 10, 100});
  qxDNNTensorShape expected{};
  bool padding = false;
  EXPECT_EQ(PaddingValidityCheck(p, kResizeInputTensor, &padding, 10, 100, &expected, kQ6),
            QX_DNN_STATUS_OK);
  // The expected shape follows the tensor's layout: the 8 channels move to index 1 and the width
  // of 128 to index 3.
  EXPECT_EQ(std::vector<int32_t>(expected.dimensions, expected.dimensions + 4),
            (std::vector<int32_t>{1, 8, 10, 128}));
}

TEST(ResizePaddingValidityCheck, R31ThreeChannelNchwInputIsAlwaysPadded) {
  // An NCHW three-channel input on R31 still needs internal padding, while the NHWC form with the
  // same extents does not.
  qxDNNTensorProperties p = Props(kNCHW, 4, {1, 3, 9, 17}, {1, 3, 9, 32});
  qxDNNTensorShape expected{};
  bool padding = false;
  EXPECT_EQ(PaddingValidityCheck(p, kResizeInputTensor, &padding, 9, 17, &expected, kR31),
            QX_DNN_STATUS_OK);
  EXPECT_TRUE(padding);
  p.tensorLayout = kNHWC;
  p.validShape = Shape({1, 9, 17, 3});
  p.alignedShape = Shape({1, 9, 32, 3});
  EXPECT_EQ(PaddingValidityCheck(p, kResizeInputTensor, &padding, 9, 17, &expected, kR31),
            QX_DNN_STATUS_OK);
  EXPECT_FALSE(padding);
}

TEST(ResizePaddingValidityCheck, Refusals) {
  struct Case {
    qxDNNTensorProperties props;
    const char* error;
  };
  // One rule per row: batch must be 1, layout 1 is refused, channels per type, type 8 and -1
  // unsupported, a caller padding differing from the expected aligned shape, and a size limit. For
  // the Y case, Q6 expects width 16 for valid width 4, so a stride of 32 is refused. A width of
  // INT_MAX - 3 is refused as too large.
  const Case cases[] = {
      {Props(kNHWC, 0, {2, 4, 4, 1}, {2, 4, 4, 1}), "please make sure n of valid shape is 1, given: 2"},
      {Props(1, 0, {1, 4, 4, 1}, {1, 4, 16, 1}), "unsupport tensor layout for resize, given: 1"},
      {Props(kNHWC, 0, {1, 4, 4, 3}, {1, 4, 4, 3}),
       "tensor type is Y, the channel of valid shape must be 1, given: 3"},
      {Props(kNCHW, 1, {1, 2, 4, 4}, {1, 2, 4, 4}),
       "tensor type is NV12/NV12 SEPARATE, the channel of valid shape must be greater than or "
       "equal to 3, given: 2"},
      {Props(kNHWC, 5, {1, 4, 4, 4}, {1, 4, 4, 4}),
       "tensor type is BGR/RGB/YUV444, the channel of valid shape must be 3, given: 4"},
      {Props(kNHWC, 8, {1, 4, 4, 1}, {1, 4, 4, 1}), "unsupport tensor type for resize"},
      {Props(kNHWC, -1, {1, 4, 4, 1}, {1, 4, 4, 1}), "unsupport tensor type for resize"},
      {Props(kNHWC, 0, {1, 4, 4, 1}, {1, 4, 32, 1}),
       "padding, but is invalid. the aligned shape should be: [1x4x16x1],but aligned shape is: "
       "[1x4x32x1], please make sure your input valid shape and aligned shape is correct!"},
      {Props(kNHWC, 0, {1, 4, INT_MAX - 3, 1}, {1, 4, INT_MAX - 3, 1}),
       "resize image is too large, height: 4, width: 2147483644"},
  };
  for (const Case& c : cases) {
    qxDNNTensorShape expected{};
    // Starts true. On refusal only the status and the message are asserted.
    bool padding = true;
    LogRecords errors(rtc::LS_ERROR);
    // H and W are read from the positions the layout implies, so each case passes the sizes its
    // own shape carries.
    const int h = c.props.validShape.dimensions[c.props.tensorLayout == kNCHW ? 2 : 1];
    const int w = c.props.validShape.dimensions[c.props.tensorLayout == kNCHW ? 3 : 2];
    EXPECT_EQ(PaddingValidityCheck(c.props, kResizeInputTensor, &padding, h, w, &expected, kQ6),
              QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), c.error);
  }
}

TEST(ResizeInputValidityCheck, TypeLayoutEvennessThenPaddingAndMemory) {
  struct Case {
    qxDNNTensorProperties props;
    uint32_t mem;
    const char* error;
  };
  // Type 6 fails the type range [0, 5]. The Y tensor 4x20 padded to stride 32 needs 4*32 = 128
  // bytes, so 128 passes and 127 fails the memory rule.
  const Case cases[] = {
      {Props(kNHWC, 6, {1, 4, 4, 1}, {1, 4, 4, 1}), 1024,
       "resize type: 6 not support yet, valid range: [0, 5]"},
      {Props(QX_DNN_LAYOUT_NONE, 0, {1, 4, 4, 1}, {1, 4, 4, 1}), 1024,
       "the tensor layout is QX_DNN_LAYOUT_NONE,please set correct layout for your tensor"},
      {Props(kNHWC, 1, {1, 5, 4, 3}, {1, 5, 4, 3}), 1024,
       "img nv12: height and width must be multiples of 2, but input height:5, input width: 4"},
      {Props(kNHWC, 0, {1, 4, 20, 1}, {1, 4, 32, 1}), 128, ""},
      {Props(kNHWC, 0, {1, 4, 20, 1}, {1, 4, 32, 1}), 127,
       "tensor aligned shape size is 128, but tensor qxSysMem memSize is 127, tensor qxSysMem "
       "memSize should >= tensor aligned shape size!"},
  };
  for (const Case& c : cases) {
    LogRecords errors(rtc::LS_ERROR);
    bool padding = true;
    qxDNNTensorShape padded{};
    // This overload takes no model and returns the padded shape through its third argument.
    EXPECT_EQ(InputValidityCheck(Addr(Tensor(c.props, c.mem)), &padding, &padded, kQ6),
              c.error[0] ? QX_DNN_STATUS_BAD_ARGUMENT : QX_DNN_STATUS_OK);
    EXPECT_EQ(errors.single(), c.error);
  }
}

TEST(ResizeInputValidityCheck, UnpaddedInputGetsThePaddedShape) {
  // 3000 bytes = 10*100*3, exactly the unpadded image.
  const qxDNNTensor t = Tensor(Props(kNHWC, 5, {1, 10, 100, 3}, {1, 10, 100, 3}), 3000);
  LogRecords trace(rtc::LS_TRACE);
  bool padding = false;
  qxDNNTensorShape padded{};
  EXPECT_EQ(InputValidityCheck(&t, &padding, &padded, kQ6), QX_DNN_STATUS_OK);
  EXPECT_TRUE(padding);
  // The same (1,10,128,8) that the Q6 table gives for a 10x100 type 5 input.
  EXPECT_EQ(ShapeText(padded), "(1,10,128,8)");
  EXPECT_EQ(trace.messages(), (std::vector<std::string>{"we need add padding internally",
                                                        "input validity check pass"}));
}

TEST(ResizeOutputValidityCheck, GrayAndNv12OutputsAreAlwaysCopiedOut) {
  // Types 0, 1 and 2 report padding even when the output already has the expected form.
  for (int type : {0, 1, 2}) {
    const int c = type == 0 ? 1 : 3;
    // Already in the resizer's form.
    const qxDNNTensor output = Tensor(Props(kNHWC, type, {1, 4, 16, c}, {1, 4, 16, c}), 4096, 4096);
    const qxDNNTensor input = Tensor(Props(kNHWC, type, {1, 8, 32, c}, {1, 8, 32, c}), 4096, 4096);
    LogRecords trace(rtc::LS_TRACE);
    bool padding = false;
    // The output and input share a type, which the refusal cases show is compared.
    EXPECT_EQ(OutputValidityCheck(&output, &input, &padding, kR31), QX_DNN_STATUS_OK);
    EXPECT_TRUE(padding) << type;
    EXPECT_EQ(trace.messages(), (std::vector<std::string>{"we need remove padding internally",
                                                          "output validity check pass"}));
  }
  // A three-channel output in the resizer's form is written in place.
  const qxDNNTensor output = Tensor(Props(kNHWC, 5, {1, 50, 100, 3}, {1, 52, 112, 8}), 1 << 20);
  const qxDNNTensor input = Tensor(Props(kNHWC, 5, {1, 8, 32, 3}, {1, 8, 32, 3}), 1 << 20);
  // The aligned shape (1,52,112,8) is the table's Q6 output for 50x100, so padding is cleared.
  bool padding = true;
  EXPECT_EQ(OutputValidityCheck(&output, &input, &padding, kQ6), QX_DNN_STATUS_OK);
  EXPECT_FALSE(padding);
}

TEST(ResizeOutputValidityCheck, Refusals) {
  struct Case {
    qxDNNTensorProperties output;
    const char* error;
  };
  // Every output is checked against a type 1 input. A type mismatch, layout NONE, an odd NV12
  // width of 15 and layout value 1 are each refused with their own message.
  const Case cases[] = {
      {Props(kNHWC, 0, {1, 4, 16, 1}, {1, 4, 16, 1}),
       "only support the same tensor type of input and output, input: 1, output: 0"},
      {Props(QX_DNN_LAYOUT_NONE, 1, {1, 4, 16, 3}, {1, 4, 16, 3}),
       "the tensor layout is QX_DNN_LAYOUT_NONE,please set correct layout for your tensor"},
      {Props(kNCHW, 1, {1, 3, 4, 15}, {1, 3, 4, 15}),
       "img nv12: height and width must be multiples of 2, but input height:4, input width: 15"},
      {Props(1, 1, {1, 4, 16, 3}, {1, 4, 16, 3}), "unsupport tensor layout for resize, given: 1"},
  };
  // A type 1 input shared by every case; only the output varies.
  const qxDNNTensor input = Tensor(Props(kNHWC, 1, {1, 8, 32, 3}, {1, 8, 32, 3}), 4096);
  for (const Case& c : cases) {
    LogRecords errors(rtc::LS_ERROR);
    bool padding = false;
    EXPECT_EQ(OutputValidityCheck(Addr(Tensor(c.output, 4096)), &input, &padding, kQ6),
              QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), c.error);
  }
}

// ---- Regions ---------------------------------------------------------------------

TEST(RoiValidityCheck, RegionInsideTheImage) {
  // The valid image is 30 wide and 20 high. The aligned width of 32 does not widen the bounds.
  const qxDNNTensor image = Tensor(Props(kNCHW, 0, {1, 1, 20, 30}, {1, 1, 20, 32}), 640);
  struct Case {
    qxDNNRoi roi;
    const char* error;
  };
  // Regions are given as left, top, right, bottom, with right and bottom inclusive. (0,0,29,19) is
  // the whole image, right 30 falls outside [0, 30), and right equal to left is refused.
  const Case cases[] = {
      {{0, 0, 29, 19}, ""},
      {{5, 0, 5, 19}, "right: 5 should be larger than left: 5, bottom: 19 should be larger than top: 0"},
      {{0, 0, 30, 19}, "left: 0 and right: 30, should be in [0, 30)."},
      {{-1, 0, 10, 19}, "left: -1 and right: 10, should be in [0, 30)."},
      {{0, 3, 10, 20}, "top: 3 and bottom: 20, should be in [0, 20)."},
      {{0, 9, 10, 2}, "right: 10 should be larger than left: 0, bottom: 2 should be larger than top: 9"},
  };
  for (const Case& c : cases) {
    LogRecords errors(rtc::LS_ERROR);
    EXPECT_EQ(RoiValidityCheck(&image, &c.roi),
              c.error[0] ? QX_DNN_STATUS_BAD_ARGUMENT : QX_DNN_STATUS_OK);
    EXPECT_EQ(errors.single(), c.error);
  }
  LogRecords trace(rtc::LS_TRACE);
  // An empty image with a null region passes and logs only the trace line.
  const qxDNNTensor empty = Tensor(Props(kNHWC, 0, {}, {}), 0);
  EXPECT_EQ(RoiValidityCheck(&empty, nullptr), QX_DNN_STATUS_OK);
  EXPECT_EQ(trace.single(), "roi validity check pass");
}

struct RoiCase {
  ChipFacts chip;
  qxDNNRoi roi;
  int dst_h, dst_w;
  std::string error;  // "" when usable
};

// Parameterized over RoiCase, so each chip rule gets its own row.
class ValidRoiForRoiInferTest : public ::testing::TestWithParam<RoiCase> {};

TEST_P(ValidRoiForRoiInferTest, RulesByChip) {
  const RoiCase& c = GetParam();
  LogRecords errors(rtc::LS_ERROR);
  // Returns a bool: true exactly when no error text is expected.
  EXPECT_EQ(ValidRoiForRoiInfer(c.roi, c.dst_h, c.dst_w, c.chip), c.error.empty());
  EXPECT_EQ(errors.single(), c.error);
}

// Prefix shared by the Q5 and Q5A scale refusals. Scale is dst over src per axis: 129/16 = 8.0625,
// and 32/64 = 0.5, which is excluded.
const char kQ5Scale[] = "invalid roi, scale must be in range (0.5, 8], ";
// Q6 step prefix. For src 10 and dst 224: (9*65536 + 111)/223 = 2645. dst 1 would divide by zero
// and reports 2147483647. src 8192 with dst 2 gives 8191*65536 = 536805376, which is over 262144.
const char kStep1[] =
    "invalid roi, ((src-1) * 2^16 + (dst - 1) / 2) / (dst - 1) must be in the range of "
    "[1, 262144], ";
// Prefix for the other chips, whose range starts at 0. dst 1 again reports 2147483647, and src 2
// with dst 8 gives (65536 + 3)/7 = 9362.
const char kStep0[] =
    "invalid roi, ((src-1) * 2^16 + (dst - 1) / 2) / (dst - 1) must be in the range of "
    "[0, 262143], ";

// Joins a prefix with a per-case tail.
std::string Cat(const char* a, const char* b) { return std::string(a) + b; }

// Width is right - left + 1, so (0,0,15,15) is 16x16. Q5 refuses odd left or top, even right or
// bottom, sizes outside [16, 256) and scales outside (0.5, 8]; dst 0 shows scale 0. Q6 refuses odd
// sizes, vertices outside [-8192, 8191] and non-positive widths such as 5 - 10 + 1 = -4. Other
// chips need sizes in [2, 4096]; INT_MIN to INT_MAX spans 4294967296 without wrapping. The last
// row's chip matches none of those named, and 2x2 to 2x2 passes.
INSTANTIATE_TEST_SUITE_P(
    Chips, ValidRoiForRoiInferTest,
    ::testing::Values(
        // Q5 / Q5A: parity, size [16, 256), scale (0.5, 8].
        RoiCase{kQ5, {0, 0, 15, 15}, 128, 128, ""},
        RoiCase{kQ5, {0, 0, 15, 15}, 129, 129,
                Cat(kQ5Scale, "width: 16, height: 16, dst_w: 129, dst_h: 129, h_scale: "
                                   "8.0625, w_scale: 8.0625")},
        RoiCase{kQ5, {0, 0, 15, 15}, 31, 31, ""},
        RoiCase{kQ5A, {0, 0, 63, 63}, 32, 32,
                Cat(kQ5Scale,
                         "width: 64, height: 64, dst_w: 32, dst_h: 32, h_scale: 0.5, w_scale: 0.5")},
        RoiCase{kQ5, {1, 0, 16, 15}, 32, 32,
                "roi's left and top must be even, right and bottom must be odd, left: 1, top: 0, "
                "right: 16, bottom: 15"},
        RoiCase{kQ5, {0, 0, 255, 15}, 32, 32,
                "invalid roi, width & hight must be in range [16, 256), width: 256, height: 16"},
        RoiCase{kQ5, {0, 0, 15, 15}, 0, 16,
                Cat(kQ5Scale,
                         "width: 16, height: 16, dst_w: 16, dst_h: 0, h_scale: 0, w_scale: 1")},
        // Q6: vertex range, size, evenness, steps [1, 262144].
        RoiCase{kQ6, {0, 0, 99, 99}, 224, 224, ""},
        RoiCase{kQ6, {0, 0, 98, 98}, 224, 224,
                "roi's width and height must be even, width: 99, height: 99"},
        RoiCase{kQ6, {-8193, 0, 10, 10}, 224, 224,
                "The vertex of roi must be in the range of [(-8192,-8192), (8191,8191)], top: 0, "
                "left : -8193, right: 10, bottom: 10"},
        RoiCase{kQ6, {10, 0, 5, 9}, 224, 224,
                "roi not match, width or height should be larger than 0, width: -4, height: 10"},
        RoiCase{kQ6, {0, 0, 9, 9}, 1, 224,
                Cat(kStep1, "src_w: 10, src_h: 10, dst_w: 224, dst_h: 1, h_step: "
                                 "2147483647, w_step: 2645")},
        RoiCase{kQ6, {0, 0, 8191, 1}, 2, 2,
                Cat(kStep1, "src_w: 8192, src_h: 2, dst_w: 2, dst_h: 2, h_step: 65536, "
                                 "w_step: 536805376")},
        // Other chips (R31 among them): size [2, 4096], steps [0, 262143].
        RoiCase{kR31, {0, 0, 0, 0}, 8, 8,
                "roi not match, width and height should be in the range of [2, 4096], width: 1, "
                "height: 1"},
        RoiCase{kR31, {0, 0, 4095, 4095}, 1, 1,
                Cat(kStep0, "src_w: 4096, src_h: 4096, dst_w: 1, dst_h: 1, h_step: "
                                 "2147483647, w_step: 2147483647")},
        RoiCase{kR31, {INT_MIN, 0, INT_MAX, 9}, 8, 8,
                "roi not match, width and height should be in the range of [2, 4096], width: "
                "4294967296, height: 10"},
        RoiCase{kR31, {0, 0, 1, 1}, INT_MIN, 8,
                Cat(kStep0, "src_w: 2, src_h: 2, dst_w: 8, dst_h: -2147483648, h_step: 0, "
                                 "w_step: 9362")},
        RoiCase{ChipFacts{0x123456, 0}, {0, 0, 1, 1}, 2, 2, ""}));

// The forms without ChipFacts read the board's chip from the configuration.
TEST(ChipFromConfiguration, ChecksUseTheBoardsChip) {
  // Runs in a child process, so the chip selected there stays out of this test process. Each
  // nonzero return value identifies the step that failed.
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        // Selects Q6 for CurrentChipFacts and for the overloads below that take no ChipFacts.
        opu_standin_set_chip(OPU_STANDIN_CHIP_Q6);
        const ChipFacts chip = CurrentChipFacts();
        if (chip.chip_type != QXRT_MARCH_Q6 || chip.image_channel_alignment != 8) return 1;
        // Width 99 is refused only on Q6 (evenness), passes on R31.
        if (ValidRoiForRoiInfer(qxDNNRoi{0, 0, 98, 98}, 224, 224)) return 2;
        const qxDNNTensor t = Tensor(Props(kNHWC, 5, {1, 10, 100, 3}, {1, 10, 100, 3}), 3000);
        bool padding = false;
        qxDNNTensorShape padded{};
        // No ChipFacts argument. The Q6 shape (1,10,128,8) is expected, which shows that the
        // configured chip was used.
        if (InputValidityCheck(&t, &padding, &padded) != 0) return 3;
        return ShapeText(padded) == "(1,10,128,8)" ? 0 : 4;
      },
      vrt_testing::ChildOptions{{{"OPU_STANDIN_CHIP", "Q6"}}, {"QX_DNN_PLUGIN_PATH"}, 60});
  // The child must exit normally, and 0 means every step passed.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
