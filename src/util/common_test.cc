/*
 * Typed tests run both readers over all six value types against one map holding the right
 * alternative under "pad" and another under "wrong", checking return codes, the target's contents
 * and the error records captured by the log sink. Plain tests then cover list replacement, tensor
 * storage sharing, conversion of default arguments, and silence when the log threshold is above
 * error.
 */
#include "util/common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer/layer_test_util.h"
#include "support/capture.h"

namespace vanto {
namespace dnn {
namespace {

// Per value type: a stored value, a different initial target, and a value of
// another alternative.
template <typename T>
struct Sample;
// Each Wrong() is a neighbouring alternative (float for int, int for float, a list for a scalar,
// the other list element type), so passing tests show that no conversion is attempted.
template <>
struct Sample<int> {
  static int Stored() { return 7; }
  static int Initial() { return -3; }
  static AttributeValue Wrong() { return 7.0f; }
};
template <>
struct Sample<float> {
  static float Stored() { return 1.5f; }
  static float Initial() { return -2.0f; }
  static AttributeValue Wrong() { return 1; }
};
template <>
struct Sample<std::string> {
  static std::string Stored() { return "same"; }
  static std::string Initial() { return "before"; }
  static AttributeValue Wrong() { return std::vector<std::string>{"same"}; }
};
template <>
struct Sample<std::vector<int>> {
  static std::vector<int> Stored() { return {1, 2}; }
  static std::vector<int> Initial() { return {9, 9, 9}; }
  static AttributeValue Wrong() { return std::vector<float>{1, 2}; }
};
template <>
struct Sample<std::vector<float>> {
  static std::vector<float> Stored() { return {0.5f}; }
  static std::vector<float> Initial() { return {4, 5, 6}; }
  static AttributeValue Wrong() { return std::vector<int>{1}; }
};
template <>
struct Sample<NDArray> {
  static NDArray Stored() {
    NDArray a(TShape{2}, kInt32);
    a.Dptr<int>()[0] = 11;
    a.Dptr<int>()[1] = 12;
    return a;
  }
  static NDArray Initial() { return NDArray(TShape{3}, kFloat32); }
  static AttributeValue Wrong() { return std::vector<NDArray>{Stored()}; }
};

template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}
// Tensors match only with the same chunk, shape, dtype and offset, so a match means the read
// shares the attribute's storage rather than holding equal contents.
template <>
bool Same<NDArray>(const NDArray& a, const NDArray& b) {
  return a.chunk() == b.chunk() && a.Shape() == b.Shape() && a.dtype() == b.dtype() &&
         a.offset() == b.offset();
}

template <typename T>
class ReadValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attributes_["pad"] = Sample<T>::Stored();
    attributes_["wrong"] = Sample<T>::Wrong();
  }
  AttributeMap attributes_;
};

using ValueTypes =
    ::testing::Types<int, float, std::string, NDArray, std::vector<int>, std::vector<float>>;
TYPED_TEST_SUITE(ReadValueTest, ValueTypes);

TYPED_TEST(ReadValueTest, RightTypeAbsentKeyWrongType) {
  using T = TypeParam;
  const T stored = std::get<T>(this->attributes_.at("pad"));
  const T initial = Sample<T>::Initial();
  ScopedLogSink log(rtc::LS_ERROR);

  T value = initial;
  EXPECT_EQ(ReadValue(this->attributes_, &value, "pad", "Conv"), 0);
  EXPECT_TRUE(Same(value, stored));
  EXPECT_EQ(log.size(), 0u);

  value = initial;
  EXPECT_EQ(ReadValue(this->attributes_, &value, "absent", "Conv"), -1);
  EXPECT_TRUE(Same(value, initial));
  // An absent key yields only the key record: Find returns before the type check, so no DType
  // record is added.
  EXPECT_EQ(log.Count(Tagged("op_name:Conv invalid attr key absent")), 1) << log.All();

  EXPECT_EQ(ReadValue(this->attributes_, &value, "wrong", "Conv"), -1);
  EXPECT_TRUE(Same(value, initial));
  EXPECT_EQ(log.Count(Tagged("op_name:Conv invalid attr DType")), 1) << log.All();
  // One record per failing call and none for the successful read.
  EXPECT_EQ(log.size(), 2u);
}

TYPED_TEST(ReadValueTest, WithDefault) {
  using T = TypeParam;
  const T stored = std::get<T>(this->attributes_.at("pad"));
  const T initial = Sample<T>::Initial();
  const T fallback = Sample<T>::Stored();
  ScopedLogSink log(rtc::LS_ERROR);

  T value = initial;
  // The default given here is the initial value, so a match with the stored value shows a present
  // key wins over it.
  EXPECT_EQ(ReadValueWithDefault(this->attributes_, &value, "pad", initial, "Conv"), 0);
  EXPECT_TRUE(Same(value, stored));

  value = initial;
  EXPECT_EQ(ReadValueWithDefault(this->attributes_, &value, "absent", fallback, "Conv"), 0);
  EXPECT_TRUE(Same(value, fallback));
  EXPECT_EQ(log.size(), 0u) << log.All();

  value = initial;
  // A present key of the wrong type fails despite the default and logs the DType record.
  EXPECT_EQ(ReadValueWithDefault(this->attributes_, &value, "wrong", fallback, "Conv"), -1);
  EXPECT_TRUE(Same(value, initial)) << "the default is not applied to a wrong type";
  EXPECT_EQ(log.Count(Tagged("op_name:Conv invalid attr DType")), 1) << log.All();
}

TEST(ReadValueTest, ListReplacesTheTargetEntirely) {
  AttributeMap attributes;
  attributes["pads"] = std::vector<int>{1};
  std::vector<int> pads = {5, 6, 7};
  // Reading {1} into {5, 6, 7} must leave one element, not the stored value written over the old
  // three.
  ASSERT_EQ(ReadValue(attributes, &pads, "pads", "Pad"), 0);
  EXPECT_EQ(pads, std::vector<int>{1});
}

TEST(ReadValueTest, TensorSharesTheAttributeStorage) {
  AttributeMap attributes;
  attributes["weight"] = NDArray(TShape{2}, kFloat32);
  std::get<NDArray>(attributes["weight"]).Dptr<float>()[0] = 1.0f;
  NDArray weight;
  ASSERT_EQ(ReadValue(attributes, &weight, "weight", "Conv"), 0);
  // The write shows up in the map's tensor, so the read shared its buffer.
  weight.Dptr<float>()[0] = 42.0f;
  EXPECT_EQ(std::get<NDArray>(attributes["weight"]).Dptr<float>()[0], 42.0f);
}

TEST(ReadValueTest, DefaultArgumentsConvertToTheTargetType) {
  AttributeMap attributes;
  std::string mode;
  float alpha = 0;
  std::vector<int> axes = {1};
  // NonDeduced keeps T deduced from the target alone: "constant" converts to std::string, the
  // double 0.25 to float, and {} to an empty vector.
  EXPECT_EQ(ReadValueWithDefault(attributes, &mode, "mode", "constant", "Pad"), 0);
  EXPECT_EQ(ReadValueWithDefault(attributes, &alpha, "alpha", 0.25, "Elu"), 0);
  EXPECT_EQ(ReadValueWithDefault(attributes, &axes, "axes", {}, "Squeeze"), 0);
  EXPECT_EQ(mode, "constant");
  EXPECT_EQ(alpha, 0.25f);
  EXPECT_TRUE(axes.empty());
}

TEST(ReadValueTest, FailuresAboveTheThresholdLogNothing) {
  AttributeMap attributes;
  attributes["k"] = 1.0f;
  const auto saved = static_cast<rtc::LoggingSeverity>(rtc::LogMessage::dbg_sev_.load());
  // Debug output is off and the only sink accepts fatal records, so the error records below reach
  // nothing; the saved severity is restored afterwards.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  ScopedLogSink fatal_only(rtc::LS_FATAL);
  int value = 0;
  const std::string err = vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(ReadValue(attributes, &value, "k", "Op"), -1);
    EXPECT_EQ(ReadValue(attributes, &value, "absent", "Op"), -1);
    // The float under "k" fails the int read even with a default, so value stays 0 across all
    // three calls.
    EXPECT_EQ(ReadValueWithDefault(attributes, &value, "k", 3, "Op"), -1);
  });
  rtc::LogMessage::LogToDebug(saved);
  EXPECT_EQ(err, "");
  EXPECT_EQ(fatal_only.size(), 0u);
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
