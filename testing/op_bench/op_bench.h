// The operator test bench: what every CPU operator test needs.
//
//   #include "op_bench/op_bench.h"
//   using namespace op_bench;
//
//   auto op = CreateOp("Softmax");                         // through the registry
//   ASSERT_EQ(op->Init(Attrs().Int("axis", 1).Map()), 0);
//   NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6});
//   NDArray y = MakeTensor<float>({2, 3}, std::vector<float>(6, -7.f));
//   LogRecorder log;                                       // every record from here on
//   EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
//   EXPECT_TRUE(WithinUlp(y, expected, 1));
//   EXPECT_TRUE(log.Has(OpError("Softmax", "axis range [-NDim, NDim - 1]")));
//   EXPECT_TRUE(log.Empty());
//
// Tensors: MakeTensor<T> (bool given as bytes through MakeBool, float16 as raw
// bits through MakeFloat16), Values<T> to read one back. GuardedTensor places
// a tensor's bytes right before an inaccessible page, so that reading or
// writing one element past the end faults at once. ConcurrentForwardMatches
// runs one operator instance on several threads with distinct tensors and
// compares every output with the single-thread result.
#ifndef TESTING_OP_BENCH_OP_BENCH_H_
#define TESTING_OP_BENCH_OP_BENCH_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "layer/vantrel_layer.h"
#include "model/node_attribute.h"
#include "tensor/qx_dnn_ndarray.h"
#include "vantolog/logging.h"

namespace op_bench {

using vanto::dnn::AttributeMap;
using vanto::dnn::AttributeValue;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;
using vanto::dnn::VantrelLayer;

// ---- creation -------------------------------------------------------------

// A new operator of `type` from the process-wide registry; null (with a test
// failure) when the type is unknown or not a VantrelLayer.
std::unique_ptr<VantrelLayer> CreateOp(const std::string& type);

// Creates `type` and runs Init with `attrs`; null (with a test failure) when
// creation fails or Init does not return 0.
std::unique_ptr<VantrelLayer> CreateInitOp(const std::string& type, const AttributeMap& attrs);

// Forward over tensors owned by the caller.
int Forward(VantrelLayer& op, std::vector<NDArray*> inputs, std::vector<NDArray*> outputs);

// ---- attributes -------------------------------------------------------------

// Builds an AttributeMap; one method per AttributeValue alternative. Setting a
// key twice keeps the last value, so a wrongly typed attribute is just the
// key set through another method.
class Attrs {
 public:
  Attrs& Int(const std::string& key, int v) { return Set(key, v); }
  Attrs& Float(const std::string& key, float v) { return Set(key, v); }
  Attrs& Str(const std::string& key, const std::string& v) { return Set(key, v); }
  Attrs& Tensor(const std::string& key, const NDArray& v) { return Set(key, v); }
  Attrs& Ints(const std::string& key, std::vector<int> v) { return Set(key, std::move(v)); }
  Attrs& Floats(const std::string& key, std::vector<float> v) { return Set(key, std::move(v)); }
  Attrs& Strs(const std::string& key, std::vector<std::string> v) { return Set(key, std::move(v)); }
  Attrs& Tensors(const std::string& key, std::vector<NDArray> v) { return Set(key, std::move(v)); }
  Attrs& Type(const std::string& key, TypeFlag v) { return Set(key, v); }
  Attrs& Types(const std::string& key, std::vector<TypeFlag> v) { return Set(key, std::move(v)); }
  Attrs& Set(const std::string& key, AttributeValue v) {
    map_[key] = std::move(v);
    return *this;
  }
  const AttributeMap& Map() const { return map_; }
  operator const AttributeMap&() const { return map_; }  // NOLINT: reads like a map

 private:
  AttributeMap map_;
};

// ---- tensors ----------------------------------------------------------------

template <typename T>
struct ElementCode;
template <>
struct ElementCode<uint8_t> {
  static constexpr TypeFlag value = vanto::dnn::kUint8;
};
template <>
struct ElementCode<int8_t> {
  static constexpr TypeFlag value = vanto::dnn::kInt8;
};
template <>
struct ElementCode<uint16_t> {
  static constexpr TypeFlag value = vanto::dnn::kUint16;
};
template <>
struct ElementCode<int16_t> {
  static constexpr TypeFlag value = vanto::dnn::kInt16;
};
template <>
struct ElementCode<uint32_t> {
  static constexpr TypeFlag value = vanto::dnn::kUint32;
};
template <>
struct ElementCode<int32_t> {
  static constexpr TypeFlag value = vanto::dnn::kInt32;
};
template <>
struct ElementCode<uint64_t> {
  static constexpr TypeFlag value = vanto::dnn::kUint64;
};
template <>
struct ElementCode<int64_t> {
  static constexpr TypeFlag value = vanto::dnn::kInt64;
};
template <>
struct ElementCode<float> {
  static constexpr TypeFlag value = vanto::dnn::kFloat32;
};
template <>
struct ElementCode<double> {
  static constexpr TypeFlag value = vanto::dnn::kFloat64;
};

// A tensor of `dtype` holding `bytes` (which must be ProdSize x TypeSize long).
NDArray MakeRaw(const TShape& shape, TypeFlag dtype, const void* bytes, size_t size);

// A tensor holding `values` in storage order; values.size() must equal the
// shape's element count (the test fails otherwise).
template <typename T>
NDArray MakeTensor(const TShape& shape, const std::vector<T>& values) {
  return MakeRaw(shape, ElementCode<T>::value, values.data(), values.size() * sizeof(T));
}
// kBool elements given as bytes (any byte value may be stored).
inline NDArray MakeBool(const TShape& shape, const std::vector<uint8_t>& bytes) {
  return MakeRaw(shape, vanto::dnn::kBool, bytes.data(), bytes.size());
}
// kFloat16 elements given as raw bit patterns.
inline NDArray MakeFloat16(const TShape& shape, const std::vector<uint16_t>& bits) {
  return MakeRaw(shape, vanto::dnn::kFloat16, bits.data(), bits.size() * 2);
}
// A tensor of any type whose every byte is `fill` (an "untouched" marker).
NDArray MakeFilled(const TShape& shape, TypeFlag dtype, uint8_t fill = 0xA5);
// 0, 1, 2, ... converted to T.
template <typename T>
NDArray MakeIota(const TShape& shape) {
  std::vector<T> v(shape.ProdSize());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(i);
  return MakeTensor<T>(shape, v);
}

// The tensor's elements as T, by their bytes (no conversion; sizeof(T) need
// not match the element size: the byte count is ProdSize x TypeSize).
template <typename T>
std::vector<T> Values(const NDArray& t) {
  const size_t bytes = size_t{t.Shape().ProdSize()} * vanto::dnn::TypeSizeOf(t.dtype());
  std::vector<T> v(bytes / sizeof(T));
  const void* src = t.RawData();
  if (src != nullptr && !v.empty()) std::memcpy(v.data(), src, v.size() * sizeof(T));
  return v;
}
// The tensor's bytes.
std::vector<uint8_t> Bytes(const NDArray& t);

// A tensor over caller memory that ends exactly where an inaccessible page
// begins. Its contents start as `fill` bytes. Not copyable.
class GuardedTensor {
 public:
  GuardedTensor(const TShape& shape, TypeFlag dtype, uint8_t fill = 0xA5);
  ~GuardedTensor();
  GuardedTensor(const GuardedTensor&) = delete;
  GuardedTensor& operator=(const GuardedTensor&) = delete;

  NDArray& tensor() { return tensor_; }
  NDArray* operator->() { return &tensor_; }
  NDArray* get() { return &tensor_; }
  void* data() const { return data_; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  void* data_ = nullptr;
  NDArray tensor_;
};

// ---- comparison -------------------------------------------------------------

// Byte-exact comparison of the tensor's bytes.
::testing::AssertionResult BytesEqual(const NDArray& actual, const std::vector<uint8_t>& expected);
// Bit-exact: NaN payloads and signed zeros must match too.
template <typename T>
::testing::AssertionResult BitsEqual(const NDArray& actual, const std::vector<T>& expected) {
  std::vector<uint8_t> want(expected.size() * sizeof(T));
  if (!want.empty()) std::memcpy(want.data(), expected.data(), want.size());
  return BytesEqual(actual, want);
}

// Distance in units in the last place; NaN against anything but an identical
// NaN is "infinitely" far. +0 and -0 are 0 apart.
uint64_t UlpDistance(float a, float b);
uint64_t UlpDistance(double a, double b);
// Every element within `ulps` of `expected` (float32 tensors).
::testing::AssertionResult WithinUlp(const NDArray& actual, const std::vector<float>& expected,
                                     uint64_t ulps);

// ---- log records ------------------------------------------------------------

struct Record {
  rtc::LoggingSeverity severity = rtc::LS_NONE;
  std::string tag;   // "VR:ERROR" or empty
  std::string body;  // text after the location and the tag, no line break
  bool operator==(const Record& o) const {
    return severity == o.severity && tag == o.tag && body == o.body;
  }
};
std::ostream& operator<<(std::ostream& os, const Record& r);

// The operators' error record: "<label> operator <message>", tagged, LS_ERROR.
Record OpError(const std::string& label, const std::string& message);
// Any tagged LS_ERROR record.
Record Tagged(const std::string& body);
// An untagged record of `severity`.
Record Untagged(rtc::LoggingSeverity severity, const std::string& body);
// "op_name: <op>. msg: dtype only support <types>. Given dtype: <code>".
Record Unsupported(const std::string& op, const std::string& types, int code);
// The untagged LS_FATAL "Unknown type enum <code>".
Record UnknownType(int code);

// Records every log record written (from any thread) while it lives, with its
// severity; lowers the log threshold to LS_VERBOSE meanwhile and restores it
// when destroyed.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Record> Records() const;
  void Clear();
  // Exactly this one record, nothing else.
  ::testing::AssertionResult Only(const Record& r) const;
  // At least one record equal to r.
  ::testing::AssertionResult Has(const Record& r) const;
  // These records in this order (others may come between them).
  ::testing::AssertionResult InOrder(const std::vector<Record>& rs) const;
  // No record at all.
  ::testing::AssertionResult Empty() const;
  // No record at or above `severity`.
  ::testing::AssertionResult NoneAtOrAbove(rtc::LoggingSeverity severity) const;

 private:
  class Sink;
  void OnRecord(int level, const std::string& text);
  std::string Dump() const;

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// ---- concurrency ------------------------------------------------------------

// The tensors of one Forward call.
struct ForwardCase {
  std::vector<NDArray> inputs;
  std::vector<NDArray> outputs;
};

// make(i) builds the tensors of thread i (distinct storage per call). Runs
// `op` once per i on the calling thread for the reference, then `threads`
// threads at once, each `rounds` times over fresh tensors of make(i), and
// compares every result (return code and output bytes) with the reference.
::testing::AssertionResult ConcurrentForwardMatches(VantrelLayer& op,
                                                    const std::function<ForwardCase(int)>& make,
                                                    int threads = 4, int rounds = 4);

}  // namespace op_bench

#endif  // TESTING_OP_BENCH_OP_BENCH_H_
