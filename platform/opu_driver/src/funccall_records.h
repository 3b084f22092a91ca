// Test helper: arrays of 1080-byte function-call records as the cores take them.
#ifndef PLATFORM_OPU_DRIVER_SRC_FUNCCALL_RECORDS_H_
#define PLATFORM_OPU_DRIVER_SRC_FUNCCALL_RECORDS_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"

namespace opu_standin_testing {

// The fields a test fills in for one record; any initializer that is left out keeps the default
// shown here.
struct Funccall {
  uint64_t inst_addr = 0x1000;
  uint32_t inst_num = 4;
  uint32_t interrupt = 0;
  uint32_t core_index = 0;
  uint32_t time_us = 0;
  uint32_t ri_id = 0;
};

class FuncRecords {
 public:
  FuncRecords(std::initializer_list<Funccall> calls) : FuncRecords(std::vector<Funccall>(calls)) {}
  // Each record starts as OPU_FUNCCALL_SIZE zero bytes. Only these fields are written at their
  // offsets, and every record gets its run-instance valid byte set to 1.
  explicit FuncRecords(const std::vector<Funccall>& calls)
      : bytes_(calls.size() * OPU_FUNCCALL_SIZE, 0) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const Funccall& c = calls[i];
      Put(i, OPU_FC_INST_ADDR_OFFSET, c.inst_addr);
      Put(i, OPU_FC_INST_NUM_OFFSET, c.inst_num);
      Put(i, OPU_FC_INTERRUPT_NUM_OFFSET, c.interrupt);
      Put(i, OPU_FC_CORE_INDEX_OFFSET, c.core_index);
      Put(i, OPU_FC_ESTIMATED_TIME_US_OFFSET, c.time_us);
      Put(i, OPU_FC_RI_ID_OFFSET, c.ri_id);
      Put(i, OPU_FC_RI_ID_VALID_OFFSET, uint8_t{1});
    }
  }
  const void* data() const { return bytes_.data(); }
  // The address of record i; i is not checked against count().
  const void* at(size_t i) const { return bytes_.data() + i * OPU_FUNCCALL_SIZE; }
  uint32_t count() const { return static_cast<uint32_t>(bytes_.size() / OPU_FUNCCALL_SIZE); }

  template <typename T>
  void Put(size_t index, size_t offset, T value) {
    // memcpy writes the value in host byte order at any alignment. Put does not check that offset
    // plus sizeof value stays inside the record.
    std::memcpy(bytes_.data() + index * OPU_FUNCCALL_SIZE + offset, &value, sizeof value);
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace opu_standin_testing

#endif  // PLATFORM_OPU_DRIVER_SRC_FUNCCALL_RECORDS_H_
