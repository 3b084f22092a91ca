// Accelerator memory for task tests: one block from qxSysAllocMem, freed on
// scope exit, that backs caller tensors.
#ifndef SRC_TASK_TESTING_SYS_MEMORY_H_
#define SRC_TASK_TESTING_SYS_MEMORY_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "qx_dnn.h"
#include "qx_sys.h"

namespace vanto {
namespace dnn {
namespace testing {

class Memory {
 public:
  // `bytes` of accelerator memory, every byte `fill`.
  explicit Memory(uint32_t bytes, uint8_t fill = 0) {
    EXPECT_EQ(qxSysAllocMem(&mem_, bytes), 0);
    if (mem_.virtAddr != nullptr) memset(mem_.virtAddr, fill, bytes);
  }
  ~Memory() { qxSysFreeMem(&mem_); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A caller tensor of `props` over the block.
  qxDNNTensor Tensor(const qxDNNTensorProperties& props) const {
    qxDNNTensor t{};
    t.properties = props;
    t.sysMem[0] = mem_;
    return t;
  }
  uint64_t addr() const { return reinterpret_cast<uint64_t>(mem_.virtAddr); }
  uint8_t* data() const { return static_cast<uint8_t*>(mem_.virtAddr); }

 private:
  qxSysMem mem_{};
};

}  // namespace testing
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_TESTING_SYS_MEMORY_H_
