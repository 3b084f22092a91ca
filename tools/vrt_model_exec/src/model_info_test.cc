/*
 * Checks the text helpers without loading a model: shapes with normal, empty, negative and
 * oversized dimension counts; names in and out of each table's range; and the layout of the model
 * list.
 */
#include "model_info.h"

#include <gtest/gtest.h>

namespace vrt_tool {
namespace {

TEST(ModelInfoText, ShapeHasACommaAfterEveryExtent) {
  qxDNNTensorShape shape{{1, 3, 224, 224}, 4};
  EXPECT_EQ(ShapeText(shape), "(1,3,224,224,)");
  shape.numDimensions = 0;
  EXPECT_EQ(ShapeText(shape), "()");
  qxDNNTensorShape negative{{-1, 7}, 2};
  EXPECT_EQ(ShapeText(negative), "(-1,7,)");
  // A count of 99 exceeds the eight extents the record holds, so ShapeText's clamp stops at those
  // eight.
  qxDNNTensorShape bad{{1, 2, 3, 4, 5, 6, 7, 8}, 99};
  EXPECT_EQ(ShapeText(bad), "(1,2,3,4,5,6,7,8,)") << "never past the record";
}

TEST(ModelInfoText, NamesOfTypesLayoutsAndQuantisation) {
  EXPECT_EQ(TensorTypeName(0), "QX_DNN_IMG_TYPE_Y");
  EXPECT_EQ(TensorTypeName(2), "QX_DNN_IMG_TYPE_NV12_SEPARATE");
  EXPECT_EQ(TensorTypeName(13), "QX_DNN_TENSOR_TYPE_F32");
  EXPECT_EQ(TensorTypeName(19), "QX_DNN_TENSOR_TYPE_MAX");
  EXPECT_EQ(TensorTypeName(20), "20");
  EXPECT_EQ(TensorTypeName(-1), "-1");
  EXPECT_EQ(LayoutName(0), "QX_DNN_LAYOUT_NHWC");
  EXPECT_EQ(LayoutName(2), "QX_DNN_LAYOUT_NCHW");
  // Layout codes are sparse: 255 is in the map, while 1, which lies between the known codes, falls
  // back to decimal.
  EXPECT_EQ(LayoutName(255), "QX_DNN_LAYOUT_NONE");
  EXPECT_EQ(LayoutName(1), "1");
  EXPECT_EQ(QuantiName(0), "NONE");
  EXPECT_EQ(QuantiName(1), "SHIFT");
  EXPECT_EQ(QuantiName(2), "SCALE");
  EXPECT_EQ(QuantiName(3), "3");
}

TEST(ModelInfoText, ModelListBracketsEveryNameWithATab) {
  const char* names[] = {"first", "second"};
  EXPECT_EQ(ModelListText(names, 2), "This model file has 2 model:\n[first]\t[second]\t\n");
  // With no models, the header is followed directly by the closing newline.
  EXPECT_EQ(ModelListText(names, 0), "This model file has 0 model:\n\n");
}

}  // namespace
}  // namespace vrt_tool
