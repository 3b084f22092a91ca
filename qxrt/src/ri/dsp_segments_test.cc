/*
 * Tests that run instances on the "R31" march turn DSP segments into a pair of funccalls handing
 * over one task binary, and that the binary's bytes match the layout in dsp_segments.h. Each test
 * builds a Fixture, moves the cursor with Start and qxrtRiContinue, maps the binary named by the
 * first record and reads it field by field. Other tests cover scatter inputs, the environment
 * control word, refusals, strict coherence, release accounting and destroy while the pair runs.
 * Every test destroys the run-instance ID it used in the global qxrt_ri_table. Tests that set the
 * environment or the march run inside InChild.
 */
#include "ri/dsp_segments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cnn_intf.h"
#include "isa/testing/r31_groups.h"
#include "opu_standin.h"
#include "ri/ri_extras_test_models.h"
#include "ri/ri_run.h"

namespace {

using namespace ri_extras_test;  // NOLINT: the extras' test models
using vrt_testing::CaptureStderr;

// Literal copy of QXRT_DSP_HANDOFF_CORE, so the expected core index does not depend on the macro
// under test.
constexpr uint32_t kHandOff = 0xffff02;

// memcpy rather than a cast: binary offsets such as pool + 40 + 152 need not be aligned for T.
template <typename T>
T Read(const uint8_t* at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

// The binary a hand-off record names, mapped through the stand-in.
struct MappedBinary {
  uint8_t* bytes = nullptr;
  // inst_addr of a hand-off record is physical, so it is registered for inst_num bytes to get a
  // CPU pointer. The destructor unregisters it only when registration worked.
  explicit MappedBinary(const qxrt_funccall_t& handoff) {
    bytes = static_cast<uint8_t*>(opu_mem_register(handoff.inst_addr, handoff.inst_num));
    EXPECT_NE(bytes, nullptr);
  }
  ~MappedBinary() {
    if (bytes != nullptr) opu_mem_unregister(bytes);
  }
};

// Intermediate features are numbered from 2, so feature - 2 indexes Intermediates(). phys_addr
// must equal the physical address of intermediate_region + data_offset for instance id.
void ExpectDescriptor(const uint8_t* at, const Loaded& l, uint32_t feature, uint32_t id) {
  const qxrt_xtensa_feature_info_t d = Read<qxrt_xtensa_feature_info_t>(at);
  const qb::Feature f = Intermediates()[feature - 2];
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(d.valid_dims[k], static_cast<int32_t>(f.valid[k])) << k;
    EXPECT_EQ(d.aligned_dims[k], static_cast<int32_t>(f.aligned[k])) << k;
  }
  EXPECT_EQ(d.element_type, f.elem_type);
  EXPECT_EQ(d.layout, f.layout);
  uint64_t address = 0;
  ASSERT_EQ(qxrtRiGetFeatureOpuAddress(&address, id, l.Feature(feature)), qxrtSuccess);
  EXPECT_EQ(address, qxrt_ri_table[id].intermediate_region + f.data_offset);
  EXPECT_EQ(d.phys_addr, opu_mem_phyaddr(reinterpret_cast<void*>(address)));
  EXPECT_EQ(d.reserved, 0u);
}

// StagedModel: Start returns one record. The Continue at the pool segment bundles it with the
// following accelerator segment and stops on the CPU segment, index 3.
TEST(DspSegments, AStageOfPoolAndAcceleratorBecomesOneBinary) {
  Fixture f(StagedModel(), "R31");
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(30, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 30, 9), qxrtSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(qxrt_ri_table[30].current_segment, 3u);  // on the CPU segment
  EXPECT_EQ(qxrt_ri_table[30].last_funccalls, fcs);
  EXPECT_EQ(qxrt_ri_table[30].last_funccall_count, 2u);

  const qxrt_funccall_t& handoff = fcs[0];
  EXPECT_EQ(handoff.kind, 2u);
  EXPECT_EQ(handoff.march, QXRT_MARCH_R31);
  EXPECT_EQ(handoff.core_index, kHandOff);
  EXPECT_EQ(handoff.interrupt_num, 9u);
  EXPECT_EQ(handoff.estimated_time_us, 0u);
  EXPECT_EQ(handoff.ri_id_valid, 0u);
  // memcmp over the whole struct, so every other field and any padding of the second record must
  // be zero.
  qxrt_funccall_t second = {};
  second.kind = 2;
  second.march = QXRT_MARCH_R31;
  second.estimated_time_us = 150;
  EXPECT_EQ(memcmp(&fcs[1], &second, sizeof second), 0);
  // Both records as the printer shows them: every other field zero, so each
  // register of kind 0 is listed.
  auto printed = [](const qxrt_funccall_t& fc) {
    return vrt_testing::CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&fc), 0); });
  };
  // Builds the printer's text: a fixed head, twelve kind-0 registers of value 0, zero heap bases
  // and both perf flags false.
  auto expected = [](uint64_t address, uint32_t length, uint32_t core, uint32_t irq,
                     uint32_t estimate) {
    char head[256];
    snprintf(head, sizeof head,
             "\n*** Vantrel OPU Function call:\nMarch = KEMRA\ninstruction address: %#lx\n"
             "instruction length: %u\ncore index: %u\ninterrupt number: %u\n"
             "estimated execution time: %u us\n",
             static_cast<unsigned long>(address), length, core, irq, estimate);
    std::string text = head;
    for (int r = 0; r < 12; ++r) text += "reg[" + std::to_string(r) + "](type0): 0\n";
    return text +
           "heap base for core0: 0\nheap base for core1: 0\nperf enabled: false\n"
           "perf end: false\n*** end\n\n";
  };
  EXPECT_EQ(printed(handoff), expected(handoff.inst_addr, handoff.inst_num, kHandOff, 9, 0));
  EXPECT_EQ(printed(fcs[1]), expected(0, 0, 0, 0, 150));

  // 4096 for the headers, then the payloads: 152, rounded to 1080, + 2 calls.
  EXPECT_EQ(handoff.inst_num, 4096u + (1 + 2) * 1080 + 8);
  // 4096 + 3 * 1080 + 8 = 7344 bytes, as checked just above.
  MappedBinary binary(handoff);
  const uint8_t* b = binary.bytes;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Read<uint32_t>(b), 30u);
  EXPECT_EQ(Read<uint32_t>(b + 4), 2u);
  // Entries start at byte 16, after ri_id, entry_count and 8 bytes.
  const uint8_t* pool = b + 16;
  EXPECT_EQ(Read<uint32_t>(pool), kPool);
  EXPECT_EQ(Read<uint64_t>(pool + 8), 40u);
  // entry_size is header plus payload: 40 + 152 = 192.
  EXPECT_EQ(Read<uint64_t>(pool + 16), 40u + 152);
  EXPECT_EQ(Read<uint32_t>(pool + 24), 152u);
  ExpectDescriptor(pool + 40, f.l, 2, 30);
  ExpectDescriptor(pool + 40 + 56, f.l, 3, 30);
  // The eight parameter words follow the two 56-byte descriptors, at payload offset 112.
  const uint32_t words[8] = {2, 2, 0, 0, 2, 2, 0, 1};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Read<uint32_t>(pool + 40 + 112 + 4 * k), words[k]) << k;

  // The accelerator entry follows the pool entry directly, 192 bytes after it.
  const uint8_t* opu = pool + 40 + 152;
  EXPECT_EQ(Read<uint32_t>(pool + 28), Read<uint64_t>(opu + 16));  // next_entry_size
  EXPECT_EQ(Read<uint32_t>(opu), 0u);
  // Payload: 8 bytes of count and control word, then two funccalls of 1080 bytes each, 2168 bytes
  // in all. entry_size is then 40 + 2168 = 2208.
  EXPECT_EQ(Read<uint32_t>(opu + 24), 8u + 2 * 1080);
  EXPECT_EQ(Read<uint64_t>(opu + 16), 40u + 8 + 2 * 1080);
  EXPECT_EQ(Read<uint32_t>(opu + 40), 2u);
  EXPECT_EQ(Read<uint32_t>(opu + 44), 0u);  // QXRT_XTENSA_OPU_CTRL unset
  for (uint32_t k = 0; k < 2; ++k) {
    const qxrt_funccall_t fc = Read<qxrt_funccall_t>(opu + 48 + 1080 * k);
    // The copied funccalls carry physical addresses: the instructions and both address registers,
    // input in reg[0] and output in reg[1].
    EXPECT_EQ(fc.inst_addr, opu_mem_phyaddr(reinterpret_cast<void*>(OwnInsts(f.l, 2, k)))) << k;
    EXPECT_EQ(fc.r31.reg_kind[0], QXRT_R31_REG_KIND_ADDRESS);
    EXPECT_EQ(fc.r31.reg[0], opu_mem_phyaddr(f.input));
    EXPECT_EQ(fc.r31.reg[1], opu_mem_phyaddr(f.output));
  }

  // The binary is queued for release with the next segment.
  const qxrt_ri_mem_free_list_t& queue = qxrt_ri_table[30].free_at_next_segment;
  // The binary must be in free_at_next_segment as an OPU entry of exactly inst_num bytes, marked
  // reserved 1.
  bool queued = false;
  for (uint32_t k = 0; k < queue.count; ++k) {
    queued |= queue.entries[k].kind == QXRT_RI_MEM_OPU &&
              queue.entries[k].size == handoff.inst_num && queue.entries[k].reserved == 1;
  }
  EXPECT_TRUE(queued);
  EXPECT_EQ(qxrtRiDestroy(30), qxrtSuccess);
}

// With a pool segment as the only segment, Start itself returns the pair. 4248 = 4096 + 152 (one
// pool payload), and the cursor moves past the segment to 1.
TEST(DspSegments, AStartAtAPoolSegmentReturnsThePair) {
  Fixture f(DspModel({DspSegment(kPool, {2, 1}, {3, 1})}), "R31");
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(31, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(fcs[0].core_index, kHandOff);
  EXPECT_EQ(fcs[0].inst_num, 4248u);  // one page of headers and one pool payload
  EXPECT_EQ(fcs[1].estimated_time_us, 0u);
  EXPECT_EQ(qxrt_ri_table[31].last_funccalls, fcs);
  EXPECT_EQ(qxrt_ri_table[31].current_segment, 1u);
  EXPECT_EQ(qxrtRiDestroy(31), qxrtSuccess);
}

// A scatter payload is three descriptors, 3 * 56 = 168 bytes, with no parameter words. They are
// features 2, 3 and 4 in that order.
TEST(DspSegments, ScatterTakesTwoInputs) {
  Fixture f(DspModel({DspSegment(kScatter, {2, 2}, {4, 1})}), "R31");
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(32, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(fcs[0].inst_num, 4096u + 168);
  MappedBinary binary(fcs[0]);
  const uint8_t* entry = binary.bytes + 16;
  EXPECT_EQ(Read<uint32_t>(entry), kScatter);
  EXPECT_EQ(Read<uint32_t>(entry + 24), 168u);
  ExpectDescriptor(entry + 40, f.l, 2, 32);
  ExpectDescriptor(entry + 40 + 56, f.l, 3, 32);
  ExpectDescriptor(entry + 40 + 112, f.l, 4, 32);
  EXPECT_EQ(qxrtRiDestroy(32), qxrtSuccess);
}

// The control word is parsed as hexadecimal with or without "0x": "1f" gives 31, "0x10" gives 16,
// and unset gives 0. Each case runs in a child so setenv does not leak.
TEST(DspSegments, ControlWordFromTheEnvironment) {
  const struct {
    const char* value;
    uint32_t word;
  } cases[] = {{"1f", 31}, {"0x10", 16}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    InChild([&] {
      if (c.value != nullptr) setenv("QXRT_XTENSA_OPU_CTRL", c.value, 1);
      qb::Segment opu = OpuSegment({Call(2)});
      opu.inputs = {3, 1};
      Fixture f(DspModel({DspSegment(kPool, {2, 1}, {3, 1}), opu}), "R31");
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(f.Start(33, &fcs, &count), qxrtSuccess);
      ASSERT_EQ(count, 2u);
      MappedBinary binary(fcs[0]);
      // Accelerator entry offset: 16 bytes of binary header plus the 192-byte pool entry. The
      // control word sits at +44, after the 40-byte header and the count.
      const uint8_t* opu_entry = binary.bytes + 16 + 40 + 152;
      EXPECT_EQ(Read<uint32_t>(opu_entry + 44), c.word);
      EXPECT_EQ(qxrtRiDestroy(33), qxrtSuccess);
    });
  }
}

// The refusals: a scatter segment with one input, a runtime batch above 1, and a march other than
// "R31" (IllegalMARCH).
TEST(DspSegments, Refusals) {
  {
    // A scatter segment with one input: the cursor goes back.
    Fixture f(DspModel({DspSegment(kScatter, {2, 1}, {3, 1})}), "R31");
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = CaptureStderr([&] { status = f.Start(34, &fcs, &count); });
    EXPECT_EQ(status, qxrtErrorIllegalCPUOperator);
    EXPECT_NE(err.find("qxrtErrorIllegalCPUOperator"), std::string::npos);
  }
  {
    // A runtime batch above 1.
    Fixture f(StagedModel(), "R31");
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(35, &fcs, &count), qxrtSuccess);
    // batch_count is forced to 2 after Start. The forward call must refuse without moving the
    // cursor or setting a size, and batch_count is set back to 1 before destroy.
    qxrt_ri_table[35].batch_count = 2;
    uint32_t size = 0, device = 0, host = 0;
    uint64_t phys = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = CaptureStderr([&] {
      status = qxrtInternalForwardReadyDspAndOpuSegments(&size, &phys, &device, &host, 1, 35, 7);
    });
    EXPECT_EQ(status, qxrtErrorIllegalModel);
    EXPECT_TRUE(HasError(
        err, "DSP segments can not be forwarded with runtime batch number (2) bigger than 1.\n"));
    EXPECT_EQ(qxrt_ri_table[35].current_segment, 1u);
    EXPECT_EQ(size, 0u);
    qxrt_ri_table[35].batch_count = 1;
    EXPECT_EQ(qxrtRiDestroy(35), qxrtSuccess);
  }
  // Run in a child because ConfigureMarch switches the process-wide march to Q5A.
  InChild([] {
    ASSERT_EQ(qxrt_isa_testing::ConfigureMarch(QXRT_MARCH_Q5A), qxrtSuccess);
    uint32_t size = 0, device = 0, host = 0;
    uint64_t phys = 0;
    CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalForwardReadyDspAndOpuSegments(&size, &phys, &device, &host, 0, 3, 7),
                qxrtErrorIllegalMARCH);
    });
  });
}

// Pool output in RAM region 5 gives InvalidFeatureHandle. Pool output written to the model's
// output in host memory gives InvalidAddress. In both cases the cursor stays on the pool segment,
// at 1.
TEST(DspSegments, FeaturesWithoutAPhysicalAddressStopThePacking) {
  struct Case {
    const char* what;
    bool ram;  // the pool's output in a RAM region, else the model's output
    enumqxrtError status;
  };
  const Case cases[] = {{"ram region", true, qxrtErrorInvalidFeatureHandle},
                        {"host memory", false, qxrtErrorInvalidAddress}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::Model m = StagedModel();
    std::vector<uint8_t> host(4096 + 16);
    if (c.ram) {
      m.features[3].region = 5;
    } else {
      m.segments[1].outputs = {1, 1};  // the model's output
    }
    Fixture f(m, "R31");
    if (!c.ram) {
      // Rounds the host buffer up to 16 bytes: 0x1003 becomes 0x1010. The 16 spare bytes keep 4096
      // usable bytes after rounding.
      const uintptr_t aligned = (reinterpret_cast<uintptr_t>(host.data()) + 15) & ~uintptr_t{15};
      f.config.output_region = aligned;
    }
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(40, &fcs, &count), qxrtSuccess);
    enumqxrtError status = qxrtSuccess;
    CaptureStderr([&] { status = qxrtRiContinue(&fcs, &count, 40, 9); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(qxrt_ri_table[40].current_segment, 1u);
    EXPECT_EQ(qxrtRiDestroy(40), qxrtSuccess);
  }
}

// With strict coherence the DSP reads the device's copy: the binary is
// cleaned to it before the continue returns.
TEST(DspSegments, StrictCoherenceCleansTheBinary) {
  // Finds the binary in the release queue by size and checks that its physical address is the
  // hand-off's inst_addr. The device view must be a separate copy: ri_id and count are read
  // directly, and bytes from 16 on are compared with the CPU copy.
  InChild([] {
    opu_standin_set_strict(1);
    Fixture f(StagedModel(), "R31");
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(41, &fcs, &count), qxrtSuccess);
    ASSERT_EQ(qxrtRiContinue(&fcs, &count, 41, 9), qxrtSuccess);
    ASSERT_EQ(count, 2u);
    const uint32_t size = fcs[0].inst_num;
    const qxrt_ri_mem_free_list_t& queued = qxrt_ri_table[41].free_at_next_segment;
    const uint8_t* binary = nullptr;
    for (uint32_t k = 0; k < queued.count; ++k) {
      const qxrt_ri_mem_free_entry_t& e = queued.entries[k];
      if (e.kind == QXRT_RI_MEM_OPU && e.size == size)
        binary = reinterpret_cast<uint8_t*>(e.address);
    }
    ASSERT_NE(binary, nullptr);
    ASSERT_EQ(opu_mem_phyaddr(const_cast<uint8_t*>(binary)), fcs[0].inst_addr);
    const auto* device = static_cast<const uint8_t*>(opu_standin_device_view(binary, size));
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device, binary);  // a separate device copy
    EXPECT_EQ(Read<uint32_t>(device), 41u);
    EXPECT_EQ(Read<uint32_t>(device + 4), 2u);
    EXPECT_EQ(memcmp(device + 16, binary + 16, size - 16), 0);
    EXPECT_EQ(qxrtRiDestroy(41), qxrtSuccess);
  });
}

// Live allocations must return to the count taken after the Fixture was built, so the funccall
// pair and the binary are each released exactly once by destroy.
TEST(DspSegments, ThePairAndTheBinaryAreFreedOnce) {
  MallocCounter counter;
  Fixture f(StagedModel(), "R31");
  const int live = MallocCounter::live;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(36, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 36, 9), qxrtSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(qxrtRiDestroy(36), qxrtSuccess);
  EXPECT_EQ(MallocCounter::live, live);
}

// The pair is submitted to driver core 1 or 3 and held. Destroy still succeeds because it polls
// until the pair finishes, and the done wait returns 9, the interrupt number given to Continue.
TEST(DspSegments, DestroyWaitsForTheHandedOverPair) {
  OpenExtensionLibrary();
  for (const uint32_t driver_core : {1u, 3u}) {
    SCOPED_TRACE(driver_core);
    Fixture f(StagedModel(), "R31");
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(37, &fcs, &count), qxrtSuccess);
    ASSERT_EQ(qxrtRiContinue(&fcs, &count, 37, 9), qxrtSuccess);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(cnn_core_open(0), 0);
    ASSERT_EQ(cnn_core_open(1), 0);
    opu_standin_hold_next(1, 3);
    ASSERT_EQ(qx_opu_core_set_fc_prio(fcs, count, driver_core, 0, 0), 0);
    ASSERT_EQ(opu_standin_wait_held(1, 1000), 1);
    EXPECT_EQ(qxrtInternalOpuCoreIsFcRunning(fcs, count, 0), 1);
    EXPECT_EQ(qxrtRiDestroy(37), qxrtSuccess);  // after the remaining polls
    EXPECT_EQ(cnn_core_wait_fc_done(driver_core, 2000), 9);
  }
  // Held for ever: destroy gives up after 1000 polls.
  Fixture f(StagedModel(), "R31");
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(38, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 38, 9), qxrtSuccess);
  // A hold of -1 is never released by itself, so destroy gives up with RiIsInUse. After the
  // release and idle wait, destroy succeeds.
  opu_standin_hold_next(1, -1);
  ASSERT_EQ(qx_opu_core_set_fc_prio(fcs, count, 1, 0, 0), 0);
  ASSERT_EQ(opu_standin_wait_held(1, 1000), 1);
  CaptureStderr([&] { EXPECT_EQ(qxrtRiDestroy(38), qxrtErrorRiIsInUse); });
  opu_standin_release_held();
  EXPECT_EQ(opu_standin_wait_idle(5000), 1);
  EXPECT_EQ(qxrtRiDestroy(38), qxrtSuccess);
}

// fail_after 0 fails the next allocation, the pair. Continue reports it and the cursor has already
// moved, yet after destroy the live count matches, so nothing leaks.
TEST(DspSegments, APairThatCannotBeAllocatedOrQueuedLeavesNothing) {
  MallocCounter counter;
  Fixture f(StagedModel(), "R31");
  const int live = MallocCounter::live;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(39, &fcs, &count), qxrtSuccess);
  const uint32_t cursor = qxrt_ri_table[39].current_segment;
  MallocCounter::fail_after = 0;
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtRiContinue(&fcs, &count, 39, 9); });
  MallocCounter::fail_after = -1;
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_TRUE(HasError(err, "failed to allocate memory for 2 functioncall\n")) << err;
  EXPECT_NE(qxrt_ri_table[39].current_segment, cursor);
  EXPECT_EQ(qxrtRiDestroy(39), qxrtSuccess);
  EXPECT_EQ(MallocCounter::live, live);
}

}  // namespace
