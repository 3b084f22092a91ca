// Helpers of the public interface tests: models loaded through the public
// calls, and the error records of a call.
#ifndef SRC_QX_DNN_TEST_UTIL_H_
#define SRC_QX_DNN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/model_fixtures_test_util.h"
#include "qx_dnn.h"
#include "qx_sys.h"
#include "util/test_log_records.h"

namespace vanto {
namespace dnn {
namespace api_test {

// A compiled model file held in memory, loaded with qxDNNInitializeFromDDR and
// released at the end of the test.
class Loaded {
 public:
  explicit Loaded(const qxm_builder::Bytes& file) : Loaded(fixtures::AsString(file)) {}
  // Any model file's bytes (an IR model as well).
  explicit Loaded(std::string image) : image_(std::move(image)) {
    const void* data[] = {image_.data()};
    const int32_t lengths[] = {static_cast<int32_t>(image_.size())};
    status_ = qxDNNInitializeFromDDR(&packed_, data, lengths, 1);
  }
  ~Loaded() {
    if (packed_ != nullptr) qxDNNRelease(packed_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  qxDNNStatus status() const { return status_; }
  qxDNNPackedModelHandle packed() const { return packed_; }
  qxDNNModelHandle Model(const char* name) const {
    qxDNNModelHandle model = nullptr;
    EXPECT_EQ(qxDNNGetModelHandle(&model, packed_, name), QX_DNN_STATUS_OK) << name;
    return model;
  }
  // Forgets the handle after the test released it itself.
  void Forget() { packed_ = nullptr; }

 private:
  std::string image_;
  qxDNNPackedModelHandle packed_ = nullptr;
  qxDNNStatus status_;
};

// One tensor per input or output of a model, described by the model and
// given zeroed accelerator memory of its aligned size; freed at the end.
class Tensors {
 public:
  enum Kind { kInputs, kOutputs };
  Tensors(qxDNNModelHandle model, Kind kind) {
    int32_t count = 0;
    EXPECT_EQ(kind == kInputs ? qxDNNGetInputCount(&count, model)
                              : qxDNNGetOutputCount(&count, model),
              QX_DNN_STATUS_OK);
    tensors_.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      qxDNNTensor& t = tensors_[static_cast<size_t>(i)];
      t = {};
      EXPECT_EQ(kind == kInputs ? qxDNNGetInputTensorProperties(&t.properties, model, i)
                                : qxDNNGetOutputTensorProperties(&t.properties, model, i),
                QX_DNN_STATUS_OK);
      const uint32_t size = static_cast<uint32_t>(t.properties.alignedByteSize);
      EXPECT_EQ(qxSysAllocMem(&t.sysMem[0], size), QX_SYS_STATUS_OK);
      if (t.sysMem[0].virtAddr != nullptr) std::memset(t.sysMem[0].virtAddr, 0, size);
    }
  }
  ~Tensors() {
    for (qxDNNTensor& t : tensors_) qxSysFreeMem(&t.sysMem[0]);
  }
  Tensors(const Tensors&) = delete;
  Tensors& operator=(const Tensors&) = delete;

  qxDNNTensor* data() { return tensors_.data(); }
  // The `output` argument of the inference calls.
  qxDNNTensor** array() {
    array_ = tensors_.data();
    return &array_;
  }

 private:
  std::vector<qxDNNTensor> tensors_;
  qxDNNTensor* array_ = nullptr;
};

// The error records written while it lives, without their time and
// location prefix (see test::LogRecords::single).
class Errors : public test::LogRecords {
 public:
  explicit Errors(rtc::LoggingSeverity min_sev = rtc::LS_ERROR) : test::LogRecords(min_sev) {}
  void OnLogRecord(const std::string& text) override {
    const size_t location_end = text.find("): ");
    test::LogRecords::OnLogRecord(location_end == std::string::npos ? text
                                                                    : text.substr(location_end + 3));
  }
};

}  // namespace api_test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_QX_DNN_TEST_UTIL_H_
