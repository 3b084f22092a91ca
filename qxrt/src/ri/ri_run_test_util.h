// Helpers of the run-instance running tests: builder models with several
// calls, segments and stages, device buffers, and a started instance.
#ifndef QXRT_RI_RI_RUN_TEST_UTIL_H_
#define QXRT_RI_RI_RUN_TEST_UTIL_H_

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "core/memory.h"
#include "core/report.h"
#include "opu_standin.h"
#include "ri/ri_config.h"
#include "ri/ri_run.h"
#include "ri/ri_test_util.h"

namespace ri_run_test {

using namespace ri_test;

// A call of `words` instruction words (even, distinct contents), on `core`.
inline qb::Funccall Call(uint32_t words = 4, uint8_t core = 0, uint32_t time_us = 100) {
  static uint8_t seed = 1;
  qb::Funccall c;
  for (uint32_t k = 0; k < words * 8; ++k) c.insts.push_back(static_cast<uint8_t>(seed + k));
  seed = static_cast<uint8_t>(seed + 7);
  c.core = core;
  c.time_us = time_us;
  c.registers = {{QXRT_REGISTER_INPUT_REGIONS, 0, 0, 0, 0, {}},
                 {QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
  return c;
}

inline qb::Segment OpuSegment(std::vector<qb::Funccall> calls) {
  qb::Segment s;
  s.type = 0;
  s.inputs = {0, 1};
  s.outputs = {1, 1};
  s.calls = std::move(calls);
  return s;
}

inline qb::Segment CpuSegment(uint32_t type = 1) {
  qb::Segment s;
  s.type = type;
  s.inputs = {1, 1};
  s.outputs = {1, 1};
  return s;
}

// Model "m": one DDR input (aligned N n), one output of kOutputBytes, the
// given segments.
inline qb::Model ModelWith(std::vector<qb::Segment> segments, uint32_t n = 1) {
  qb::Model m = MakeModel({DdrInput("in0", n)}, 1);
  m.segments = std::move(segments);
  return m;
}

inline void* DevAlloc(uint32_t size) {
  void* p = nullptr;
  EXPECT_EQ(qxrtInternalDeviceMalloc(&p, size, 0, QXRT_POOL_NONE), qxrtSuccess);
  return p;
}

inline qxrt_ri_config_t CombinedConfig(void* region, uint32_t size) {
  qxrt_ri_config_t c = {};
  c.version = QXRT_RI_CONFIG_VERSION;
  c.reserved_word = 3;
  c.output_region = reinterpret_cast<uint64_t>(region);
  c.output_region_size = size;
  return c;
}

inline qxrt_ri_input_info_t DdrInfo(uint64_t data, qxrt_feature_handle_t handle = 0) {
  qxrt_ri_input_info_t i = {};
  i.input_source = QXRT_INPUT_SOURCE_DDR;
  i.feature_handle = handle;
  i.feature_ptr = data;
  return i;
}

// A loaded single-input model with device buffers for its input and a
// combined output region of `out_bytes`.
// An item of a resizer input of 1080 x 1920 NV12 (luma at 0x10000000,
// chroma at 0x10200000) cropping 300 x 400 from (top, left).
inline qxrt_ri_input_info_t ResizerItem(qxrt_feature_handle_t feature, int32_t top, int32_t left) {
  qxrt_ri_input_info_t i = {};
  i.input_source = 1;
  i.feature_handle = feature;
  i.y_ptr = 0x10000000;
  i.uv_ptr = 0x10200000;
  i.img_height = 1080;
  i.img_width = 1920;
  i.img_stride = 1920;
  i.roi = {0, top, left, 0, 1, 300, 400, 3};
  return i;
}

struct Fixture {
  Loaded l;
  void* input = nullptr;
  void* output = nullptr;
  qxrt_ri_config_t config = {};
  std::vector<qxrt_ri_input_info_t> infos;

  explicit Fixture(const qb::Model& m, const std::string& march = "Q5A", uint32_t items = 1,
                   uint32_t out_bytes = 4096) {
    l = LoadModel(m, march);
    input = DevAlloc(4096);
    output = DevAlloc(out_bytes);
    config = CombinedConfig(output, out_bytes);
    for (uint32_t k = 0; k < items; ++k)
      infos.push_back(DdrInfo(reinterpret_cast<uint64_t>(input) + 256ull * k, l.Feature(0)));
  }
  enumqxrtError Start(uint32_t id, qxrt_funccall_t** fcs, uint32_t* count, uint32_t irq = 7) {
    const qxrt_ri_input_info_t* per_input[1] = {infos.data()};
    const uint32_t counts[1] = {static_cast<uint32_t>(infos.size())};
    return qxrtRiBatchStart(fcs, count, l.model, per_input, counts, &config, id, irq);
  }
  // Runs every continue until the count is 0; returns the number of calls.
  int Drain(uint32_t id) {
    int calls = 0;
    for (;;) {
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(qxrtRiContinue(&fcs, &count, id, 7), qxrtSuccess);
      ++calls;
      if (count == 0 || calls > 50) return calls;
    }
  }
};

// Loads the driver's extension library (running probe, version, clock) and
// lets the runtime find the probe again.
inline void OpenExtensionLibrary() {
  Dl_info info = {};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&opu_mem_alloc), &info), 0);
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + "libcnn_intf_ext.so";
  ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  qxrtInternalProbeFcRunning();
}

// Writes into a loaded (read-only) model record.
template <typename T>
inline void Poke(const uint8_t* at, T value) {
  uint8_t* p = const_cast<uint8_t*>(at);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(first), 2 * page, PROT_READ | PROT_WRITE), 0);
  memcpy(p, &value, sizeof(T));
}

inline uint64_t OwnInsts(const Loaded& l, uint32_t segment, uint32_t call) {
  return qxrtInternalGetModelInstAddr(qxrtInternalGetFunccallInsts(l.Stored(segment, call)),
                                      l.model);
}

}  // namespace ri_run_test

#endif  // QXRT_RI_RI_RUN_TEST_UTIL_H_
