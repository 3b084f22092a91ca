// The public records are compiled into outside programs: their sizes and
// field offsets are part of the interface.
#include <gtest/gtest.h>

#include <cstddef>

#include "qx_dnn.h"

namespace {

// The numbers assume LP64, where pointers and uint64_t take 8 bytes; unlike the header's static
// asserts, these checks run in any build, and they add the offsets of `more` and `priority`.
TEST(PublicAbi, RecordSizesAndOffsets) {
  EXPECT_EQ(sizeof(qxSysMem), 24u);
  EXPECT_EQ(offsetof(qxSysMem, virtAddr), 8u);
  EXPECT_EQ(offsetof(qxSysMem, memSize), 16u);

  EXPECT_EQ(sizeof(qxDNNTensorShape), 36u);
  EXPECT_EQ(offsetof(qxDNNTensorShape, numDimensions), 32u);

  // The int32 count takes bytes 0 to 3; the pointer is 8-aligned, so it sits at 8 after 4 bytes of
  // padding.
  EXPECT_EQ(sizeof(qxDNNShiftData), 16u);
  EXPECT_EQ(offsetof(qxDNNShiftData, shiftValues), 8u);
  EXPECT_EQ(sizeof(qxDNNScaleData), 16u);
  EXPECT_EQ(offsetof(qxDNNScaleData, scaleValues), 8u);

  // 36 + 36 for the two shapes, 4 + 4 for layout and type, 16 + 16 for shift and scale, 4 + 4 for
  // quantiType and alignedByteSize: 120.
  EXPECT_EQ(sizeof(qxDNNTensorProperties), 120u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, alignedShape), 36u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, tensorLayout), 72u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, tensorType), 76u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, shift), 80u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, scale), 96u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, quantiType), 112u);
  EXPECT_EQ(offsetof(qxDNNTensorProperties, alignedByteSize), 116u);

  // Four 24-byte sysMem blocks fill 96 bytes, then the 120-byte properties: 216.
  EXPECT_EQ(sizeof(qxDNNTensor), 216u);
  EXPECT_EQ(offsetof(qxDNNTensor, properties), 96u);

  EXPECT_EQ(sizeof(qxDNNRoi), 16u);
  EXPECT_EQ(sizeof(qxDNNInferCtrlParam), 32u);
  EXPECT_EQ(offsetof(qxDNNInferCtrlParam, more), 12u);
  // Seven int32 fields and 4-byte alignment leave no tail padding: 28.
  EXPECT_EQ(sizeof(qxDNNResizeCtrlParam), 28u);
  EXPECT_EQ(alignof(qxDNNResizeCtrlParam), 4u);
  EXPECT_EQ(offsetof(qxDNNResizeCtrlParam, priority), 4u);
}

TEST(PublicAbi, EnumValues) {
  EXPECT_EQ(sizeof(qxDNNLayout), 4u);
  EXPECT_EQ(QX_DNN_LAYOUT_NCHW, 2);
  EXPECT_EQ(QX_DNN_LAYOUT_NONE, 255);
  EXPECT_EQ(QX_DNN_TENSOR_TYPE_MAX, 19);
  EXPECT_EQ(QX_DNN_STATUS_OPERATION_REFUSED, -6000015);
  EXPECT_EQ(QX_SYS_STATUS_REGISTER_FAILED, -6000131);
}

}  // namespace
