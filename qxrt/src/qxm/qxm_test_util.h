// Helpers of the model-file tests: builder files, hand-made descriptors in a
// slot, report counting.
#ifndef QXRT_QXM_QXM_TEST_UTIL_H_
#define QXRT_QXM_QXM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model_builder/qxm_writer.h"
#include "qxm/slots.h"

namespace qxm_test {

namespace qb = qxm_builder;

// Failure reports in captured standard error: one "file=" line each.
inline int CountReports(const std::string& err) {
  int n = 0;
  for (size_t pos = 0; (pos = err.find("file=", pos)) != std::string::npos; ++pos) {
    if (pos == 0 || err[pos - 1] == '\n') ++n;
  }
  // Log-line headers carry "from file=..." too; those are not at a line start.
  return n;
}

inline int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// A file loaded by hand: a slot whose descriptor is laid out as the loader
// lays it out (header, model table and name table of host addresses, model
// records back to back in ascending file order).
class HandLoaded {
 public:
  explicit HandLoaded(const qb::Bytes& file) {
    const uint32_t h = qb::Peek<uint32_t>(file, 16 + 88);
    const uint32_t n = qb::Peek<uint32_t>(file, 16 + 96);
    std::vector<uint64_t> records;
    for (uint32_t i = 0; i < n; ++i)
      records.push_back(16 + qb::Peek<uint64_t>(file, 16 + h + 8 * i));
    std::sort(records.begin(), records.end());
    size_t total = h + 16ull * n;
    for (uint64_t r : records) total += qb::Peek<uint32_t>(file, r + 136);
    descriptor_.assign(total, 0);
    std::memcpy(descriptor_.data(), file.data() + 16, h);
    size_t at = h + 16ull * n;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t len = qb::Peek<uint32_t>(file, records[i] + 136);
      std::memcpy(descriptor_.data() + at, file.data() + records[i], len);
      uint8_t* model = descriptor_.data() + at;
      const uint64_t addr = reinterpret_cast<uintptr_t>(model);
      int32_t name;
      std::memcpy(&name, model + 128, 4);
      const uint64_t name_addr = addr + name;
      std::memcpy(descriptor_.data() + h + 8 * i, &addr, 8);
      std::memcpy(descriptor_.data() + h + 8ull * n + 8 * i, &name_addr, 8);
      models_.push_back(model);
      at += len;
    }
    EXPECT_EQ(qxrtInternalGetIdleQXMIndex(&slot_), qxrtSuccess);
    EXPECT_EQ(qxrtInternalSetQxmDescriptor(slot_, descriptor_.data(),
                                           static_cast<uint32_t>(descriptor_.size()), nullptr, 0),
              qxrtSuccess);
  }
  ~HandLoaded() {
    qxrtInternalReleaseQxmProtectedRegions(slot_);
    qxrtInternalReleaseQxmSlot(slot_);
  }
  HandLoaded(const HandLoaded&) = delete;
  HandLoaded& operator=(const HandLoaded&) = delete;

  uint32_t slot() const { return slot_; }
  qxrt_qxm_handle_t qxm() const { return qxrtInternalMakeQxmHandle(slot_); }
  qxrt_model_handle_t model(uint32_t index) const {
    return qxrtInternalMakeModelHandle(slot_, index) | 0x3FFFFF;
  }
  qxrt_feature_handle_t feature(uint32_t model, uint32_t index) const {
    return qxrtInternalMakeFeatureHandle(slot_, model, index);
  }
  const uint8_t* model_record(uint32_t index) const { return models_.at(index); }
  const uint8_t* descriptor() const { return descriptor_.data(); }

 private:
  std::vector<uint8_t> descriptor_;
  std::vector<const uint8_t*> models_;
  uint32_t slot_ = QXRT_QXM_NO_SLOT;
};

}  // namespace qxm_test

#endif  // QXRT_QXM_QXM_TEST_UTIL_H_
