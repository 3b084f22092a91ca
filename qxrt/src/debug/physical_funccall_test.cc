/*
 * Tests the funccall converters through the qxrt_debug table and by direct calls. It covers round
 * trips on random records, field-by-field reads of the Q5 and R31 layouts, partial write-back,
 * refusals, and the exact text of the printers. RandomPfc fills all 64 bytes from a seeded
 * generator, so a test can rebuild the same record and compare the bytes that were not written.
 * Descriptions are filled beforehand with zero or with a 0xA5 pattern, which shows which fields a
 * converter touches.
 */
#include "debug/physical_funccall.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "debug/debug_test_util.h"
#include "support/capture.h"

namespace {

using debug_test::Call;
using debug_test::Reported;

// std::mt19937 is deterministic, so one seed always yields the same 64 bytes; each byte keeps the
// low 8 bits of one draw.
qxrt_physical_funccall_t RandomPfc(uint32_t seed) {
  std::mt19937 rng(seed);
  qxrt_physical_funccall_t pfc;
  for (unsigned char& byte : pfc.bytes) byte = static_cast<unsigned char>(rng());
  return pfc;
}

TEST(PhysicalFunccall, RoundTripKeepsAll64Bytes) {
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A, QXRT_MARCH_R31}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      const qxrt_physical_funccall_t original = RandomPfc(seed);
      qxrt_fc_desc_t desc = {};
      ASSERT_EQ(qxrt_debug.ConvertPhysicalFunccallToFcDesc(&desc, &original, march), qxrtSuccess);
      // back starts with the same bytes as original, so fields the description does not carry
      // already match. The comparison then shows that each carried field survives the round trip,
      // including the 32-bit narrowing and the rebuilt flags.
      qxrt_physical_funccall_t back = RandomPfc(seed);
      ASSERT_EQ(qxrt_debug.ConvertFcDescToPhysicalFunccall(&back, &desc), qxrtSuccess);
      EXPECT_EQ(memcmp(back.bytes, original.bytes, 64), 0) << "march " << march << " seed " << seed;
    }
  }
}

TEST(PhysicalFunccall, Q5DescriptionReadsTheReversedLayout) {
  qxrt_physical_funccall_t pfc = {};
  // The fields are assigned from reg5 down to reg0. reg0 has its top bits set, which shows it
  // widens into the 64-bit description without sign extension.
  pfc.q5.reg5 = 55;
  pfc.q5.reg4 = 44;
  pfc.q5.reg3 = 33;
  pfc.q5.reg2 = 22;
  pfc.q5.reg1 = 11;
  pfc.q5.reg0 = 0xFFFFFFF0u;
  pfc.q5.inst_addr = 0x80001000u;
  pfc.q5.inst_num = 64;
  pfc.q5.interrupt_number = 0xBEEF;
  pfc.q5.flags = QXRT_PFC_Q5_FLAG_RESIZER_BYPASS;
  pfc.q5.y_address = 0x1234;
  pfc.q5.uv_address = 0x5678;
  qxrt_fc_desc_t desc;
  // Filling with 0xA5 makes any field the converter leaves alone easy to spot afterwards.
  memset(&desc, 0xA5, sizeof desc);
  // A Q5 record read as Q5A still succeeds, and the description's march tag follows the argument.
  ASSERT_EQ(qxrt_debug.ConvertPhysicalFunccallToFcDesc(&desc, &pfc, QXRT_MARCH_Q5A), qxrtSuccess);
  EXPECT_EQ(desc.inst_addr_is_physical, 1);
  EXPECT_EQ(desc.regs_are_physical, 1);
  EXPECT_EQ(desc.march, QXRT_MARCH_Q5A);
  EXPECT_EQ(desc.instruction_address, 0x80001000u);
  EXPECT_EQ(desc.instruction_length, 64u);
  EXPECT_EQ(desc.version, 1u);
  EXPECT_EQ(desc.interrupt_number, 0xBEEFu);
  const uint64_t regs[6] = {0xFFFFFFF0u, 11, 22, 33, 44, 55};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(desc.reg[k], regs[k]) << k;
  }
  EXPECT_EQ(desc.reg[6], 0xA5A5A5A5A5A5A5A5u);  // only the carried fields are written
  EXPECT_EQ(desc.resizer_bypass, 1);
  EXPECT_EQ(desc.uv_enable, 0);
  EXPECT_EQ(desc.y_address, 0x1234u);
  EXPECT_EQ(desc.uv_address, 0x5678u);
}

TEST(PhysicalFunccall, R31DescriptionHasNoResizer) {
  qxrt_physical_funccall_t pfc = RandomPfc(5);
  // Zero-initialised, so registers 12 to 31, which the R31 converter never writes, read back as 0.
  qxrt_fc_desc_t desc = {};
  ASSERT_EQ(qxrt_debug.ConvertPhysicalFunccallToFcDesc(&desc, &pfc, QXRT_MARCH_R31), qxrtSuccess);
  EXPECT_EQ(desc.resizer_bypass, 1);
  EXPECT_EQ(desc.uv_enable, 0);
  EXPECT_EQ(desc.y_address, 0u);
  EXPECT_EQ(desc.uv_address, 0u);
  EXPECT_EQ(desc.version, 1u);
  EXPECT_EQ(desc.instruction_address, pfc.r31.inst_addr);
  EXPECT_EQ(desc.instruction_length, pfc.r31.inst_num);
  EXPECT_EQ(desc.interrupt_number, pfc.r31.interrupt_number);
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(desc.reg[k], pfc.r31.reg[k]) << k;
  }
  for (int k = 12; k < 32; ++k) {
    EXPECT_EQ(desc.reg[k], 0u) << k;
  }
}

TEST(PhysicalFunccall, DescriptionWritesOnlyItsFields) {
  const qxrt_physical_funccall_t original = RandomPfc(9);
  qxrt_fc_desc_t desc = {};
  // These fields make DescFits accept the description for the Q5 converter.
  desc.inst_addr_is_physical = desc.regs_are_physical = 1;
  desc.march = QXRT_MARCH_Q5;
  desc.version = 1;
  desc.instruction_address = 0x1'0000'2000ull;  // the low 32 bits are written
  desc.instruction_length = 10;
  desc.interrupt_number = 0x12345;  // the low 16 bits
  for (int k = 0; k < 6; ++k) desc.reg[k] = 100 + k;
  desc.resizer_bypass = 1;
  desc.uv_enable = 0;
  desc.y_address = 7;
  desc.uv_address = 8;
  // Starting from random bytes shows which parts of the record the write-back replaces and which
  // it keeps.
  qxrt_physical_funccall_t pfc = original;
  ASSERT_EQ(qxrt_debug.ConvertFcDescToPhysicalFunccall(&pfc, &desc), qxrtSuccess);
  EXPECT_EQ(pfc.q5.inst_addr, 0x2000u);
  EXPECT_EQ(pfc.q5.inst_num, 10u);
  EXPECT_EQ(pfc.q5.interrupt_number, 0x2345u);
  EXPECT_EQ(pfc.q5.reg0, 100u);
  EXPECT_EQ(pfc.q5.reg5, 105u);
  EXPECT_EQ(pfc.q5.y_address, 7u);
  EXPECT_EQ(pfc.q5.uv_address, 8u);
  // Of the two bits in mask 0x06 only 0x04 ends up set, and every bit outside the mask matches the
  // original.
  EXPECT_EQ(pfc.q5.flags & 0x06, 0x04);
  EXPECT_EQ(pfc.q5.flags & ~0x06, original.q5.flags & ~0x06);
  EXPECT_EQ(memcmp(pfc.bytes + 9, original.bytes + 9, 21), 0);  // resizer geometry untouched
}

TEST(PhysicalFunccall, Refusals) {
  const qxrt_physical_funccall_t original = RandomPfc(3);
  qxrt_fc_desc_t good = {};
  ASSERT_EQ(qxrt_debug.ConvertPhysicalFunccallToFcDesc(&good, &original, QXRT_MARCH_Q5),
            qxrtSuccess);
  struct Case {
    const char* what;
    // A plain function pointer; the capture-free lambdas below convert to it.
    void (*spoil)(qxrt_fc_desc_t*);
  };
  const Case kCases[] = {
      {"version 2", [](qxrt_fc_desc_t* d) { d->version = 2; }},
      {"not physical",
       [](qxrt_fc_desc_t* d) { d->inst_addr_is_physical = d->regs_are_physical = 0; }},
      {"registers not physical", [](qxrt_fc_desc_t* d) { d->regs_are_physical = 0; }},
  };
  for (const Case& c : kCases) {
    // Each case spoils its own copy of an accepted description, so the refusal comes from that one
    // change alone.
    qxrt_fc_desc_t desc = good;
    c.spoil(&desc);
    qxrt_physical_funccall_t pfc = original;
    std::string err;
    EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFcDescToPhysicalFunccall(&pfc, &desc); }),
              qxrtErrorForDeveloper)
        << c.what;
    EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
    // A refusal writes nothing, so the record is byte-for-byte the original.
    EXPECT_EQ(memcmp(pfc.bytes, original.bytes, 64), 0) << c.what;
  }

  std::string err;
  qxrt_fc_desc_t q5a = good;
  q5a.march = QXRT_MARCH_Q5A;
  qxrt_physical_funccall_t pfc = original;
  // Called directly because the dispatcher would send a Q5A description to the Q5A converter. Here
  // the Q5 converter refuses the mismatched march.
  EXPECT_EQ(Call(&err, [&] { return qxrtInternalQ5FcDescToPhysicalFc(&pfc, &q5a); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(memcmp(pfc.bytes, original.bytes, 64), 0);

  qxrt_fc_desc_t desc = {};
  EXPECT_EQ(Call(&err,
                 [&] {
                   // Q6 has no converter in either direction, so both dispatchers report it as not
                   // implemented.
                   return qxrt_debug.ConvertPhysicalFunccallToFcDesc(&desc, &original,
                                                                     QXRT_MARCH_Q6);
                 }),
            qxrtErrorFunctionNotImplemented);
  EXPECT_TRUE(Reported(err, "qxrtErrorFunctionNotImplemented")) << err;
  qxrt_fc_desc_t q6 = good;
  q6.march = QXRT_MARCH_Q6;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFcDescToPhysicalFunccall(&pfc, &q6); }),
            qxrtErrorFunctionNotImplemented);

  // A null pointer on either side of either dispatcher is refused as a developer error.
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.ConvertPhysicalFunccallToFcDesc(nullptr, &original,
                                                                     QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.ConvertPhysicalFunccallToFcDesc(&desc, nullptr, QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFcDescToPhysicalFunccall(nullptr, &good); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFcDescToPhysicalFunccall(&pfc, nullptr); }),
            qxrtErrorForDeveloper);
}

TEST(PhysicalFunccall, PrinterOrder) {
  qxrt_physical_funccall_t pfc = {};
  pfc.q5.inst_addr = 0xA000;
  pfc.q5.inst_num = 12;
  pfc.q5.interrupt_number = 0x1F;
  pfc.q5.reg0 = 100;
  pfc.q5.reg1 = 101;
  pfc.q5.reg2 = 102;
  pfc.q5.reg3 = 103;
  pfc.q5.reg4 = 104;
  pfc.q5.reg5 = 105;
  pfc.q5.flags =
      QXRT_PFC_Q5_FLAG_PERF_ENABLE | QXRT_PFC_Q5_FLAG_RESIZER_MODE | QXRT_PFC_Q5_FLAG_PAD_NEAREST;
  pfc.q5.y_address = 0xB000;
  pfc.q5.uv_address = 0xC000;
  pfc.q5.y_height_m1 = 7;
  pfc.q5.y_width_m1 = 8;
  pfc.q5.dest_height_m1 = 9;
  pfc.q5.dest_width_m1 = 10;
  // Negative edge values check that signed fields print with a minus sign.
  pfc.q5.y_left = -1;
  pfc.q5.y_right = 20;
  pfc.q5.y_top = -3;
  pfc.q5.y_bottom = 40;
  pfc.q5.y_stride = 64;
  pfc.q5.step_h = 256;
  pfc.q5.step_w = 512;
  // The golden text fixes the line order and format. The flags set above make Perf enable true,
  // Resizer mode 1 and padding near, while bypass and UV enable stay false.
  const char* kGolden =
      "Inst address: 0xa000\n"
      "Number of instructions: 12\n"
      "Interrupt number: 0x1f\n"
      "Register0: 100\n"
      "Register1: 101\n"
      "Register2: 102\n"
      "Register3: 103\n"
      "Register4: 104\n"
      "Register5: 105\n"
      "Perf enable: true\n"
      "Resizer bypass: false\n"
      "Resizer mode: 1\n"
      "Resizer padding mode: near\n"
      "UV enable: false\n"
      "Y address: 0xb000\n"
      "UV address: 0xc000\n"
      "Y height-1: 7\n"
      "Y width-1: 8\n"
      "Dest height-1: 9\n"
      "Dest width-1: 10\n"
      "Y left: -1\n"
      "Y right: 20\n"
      "Y top: -3\n"
      "Y bottom: 40\n"
      "Y Stride: 64\n"
      "Step H: 256\n"
      "Step W: 512\n";
  int status = -1;
  std::string out =
      vrt_testing::CaptureStdout([&] { status = qxrtInternalQ5PrintPhysicalFunccall(&pfc); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, kGolden);
  // The Q5A printer must produce the same text from the same record.
  out = vrt_testing::CaptureStdout([&] { status = qxrtInternalQ5APrintPhysicalFunccall(&pfc); });
  EXPECT_EQ(out, kGolden);
}

}  // namespace
