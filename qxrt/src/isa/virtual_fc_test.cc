/*
 * Tests the virtual funccall readers and converters of the three marches. A `VirtualFcWriter`
 * builds a stored record, and the `Convert` helper runs the two-step path from the header: read
 * the register sources, let a test lambda fill the bases, convert into a zeroed funccall, and free
 * the array. The tests cover the decoded resizer, register and performance fields, the instruction
 * count and byte size rules, rejected usages, register types and versions, bounded name copies,
 * null pointers and a failing calloc hook. Each error case is checked through the captured failure
 * report.
 */
#include "isa/virtual_fc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/config.h"
#include "core/test_util.h"
#include "isa/testing/virtual_fc_writer.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::kVirtualFcQ5;
using qxrt_isa_testing::kVirtualFcR31;
using qxrt_isa_testing::VirtualFcForm;
using qxrt_isa_testing::VirtualFcWriter;

using Reader = enumqxrtError (*)(qxrt_virtual_fc_reg_info_t**, int32_t*, const void*);
using Converter = enumqxrtError (*)(qxrt_funccall_t*, const void*,
                                    const qxrt_virtual_fc_reg_info_t*, uint32_t);

// Reads, lets `resolve` fill the bases, converts; the status of the first
// failing step, its stderr in *err.
enumqxrtError Convert(Reader read, Converter convert, const VirtualFcWriter& w, qxrt_funccall_t* fc,
                      std::string* err,
                      void (*resolve)(qxrt_virtual_fc_reg_info_t*, int32_t) = nullptr) {
  // Stays qxrtSuccess only if both steps succeed; the lambda overwrites it with the first failing
  // status.
  enumqxrtError status = qxrtSuccess;
  *err = vrt_testing::CaptureStderr([&] {
    qxrt_virtual_fc_reg_info_t* infos = nullptr;
    int32_t count = 0;
    status = read(&infos, &count, w.data());
    // A failed read returns before the conversion, so *fc keeps whatever it held before the call.
    if (status != qxrtSuccess) return;
    if (resolve != nullptr) resolve(infos, count);
    // The converters fill a zeroed funccall, and this also keeps fields from an earlier case out
    // of the checks.
    memset(static_cast<void*>(fc), 0, sizeof *fc);
    status = convert(fc, w.data(), infos, static_cast<uint32_t>(count));
    // The array came from the calloc hook, so it goes back through the free hook.
    qxrtInternalHookFree(infos);
  });
  return status;
}

bool HasLine(const std::string& err, const std::string& line) {
  // Both strings only need to appear somewhere in the captured stderr, not on the same line.
  return err.find("[QXRT ERROR]") != std::string::npos && err.find(line) != std::string::npos;
}

TEST(VirtualFc, Sizes) {
  EXPECT_EQ(qxrtInternalQ5GetVirtualFcSize(), 3808u);
  EXPECT_EQ(qxrtInternalQ5AGetVirtualFcSize(), 3808u);
  EXPECT_EQ(qxrtInternalR31GetVirtualFcSize(), 5472u);
}

TEST(VirtualFc, FirstMarchRecord) {
  VirtualFcWriter w(kVirtualFcQ5);
  w.Put<uint8_t>(840, 0x11);  // nearest padding, performance register
  w.Put<uint8_t>(842, 255);
  w.Put<uint8_t>(843, 6);
  w.Put<uint16_t>(844, 300);
  w.Put<uint16_t>(846, 301);
  w.Put<int16_t>(848, 30);
  w.Put<int16_t>(850, 40);
  w.Put<int16_t>(852, 10);
  w.Put<int16_t>(854, 20);
  w.Put<uint16_t>(856, 1920);
  w.Put<uint16_t>(858, 1079);
  w.Put<uint16_t>(860, 1919);
  w.Put<uint16_t>(862, 9);
  // Source takes a record, a usage code, a literal and an offset. With the bases set below to
  // 0x1000 x (k + 1), register 0 becomes 0x1000 + 0x40 = 0x1040.
  w.Source(w.Register(0), 2, 0, 0x40);
  w.Source(w.Register(1), 3, 0xABCD);
  w.Source(w.Register(5), 4, 0, 8);
  w.Source(w.YPlane(), 1, 0, 0x100);
  w.Source(w.UvPlane(), 3, 0x2000);
  w.Source(w.Instructions(), 2, 0, 0x80);
  w.Put<uint32_t>(w.InstCount(), 12);
  qxrt_funccall_t fc;
  std::string err;
  ASSERT_EQ(
      Convert(qxrtInternalQ5GetVirtualFcRegInfo, qxrtInternalQ5VirtualFcToQxrtFc, w, &fc, &err,
              [](qxrt_virtual_fc_reg_info_t* infos, int32_t count) {
                ASSERT_EQ(count, 9);
                // Record k gets base 0x1000 x (k + 1): registers 0 to 5 get 0x1000 to 0x6000, the
                // instruction stream 0x7000, Y 0x8000 and UV 0x9000. Only usages 1, 2 and 4 add a
                // base.
                for (int32_t k = 0; k < count; ++k) infos[k].base = 0x1000 * (k + 1);
              }),
      qxrtSuccess)
      << err;
  EXPECT_EQ(fc.kind, 2u);
  EXPECT_EQ(fc.march, QXRT_MARCH_Q5);
  EXPECT_EQ(fc.interrupt_num, 9u);
  EXPECT_EQ(fc.inst_num, 12u);
  EXPECT_EQ(fc.inst_addr, 0x7000u + 0x80);  // record 6
  EXPECT_EQ(fc.q5.reg[0], 0x1040u);
  EXPECT_EQ(fc.q5.reg[1], 0xABCDu);
  // Register 2 has no source, so it stays at the zero that Convert wrote.
  EXPECT_EQ(fc.q5.reg[2], 0u);
  EXPECT_EQ(fc.q5.reg[5], 0x6008u);
  EXPECT_EQ(fc.q5.perf_reg_present, 1u);
  const qxrt_resizer_config_t& r = fc.q5.resizer;
  EXPECT_EQ(r.y_addr, 0x8100u);
  EXPECT_EQ(r.uv_addr, 0x2000u);
  EXPECT_EQ(r.roi_bottom, 30);
  EXPECT_EQ(r.roi_right, 40);
  EXPECT_EQ(r.roi_top, 10);
  EXPECT_EQ(r.roi_left, 20);
  // The stored bytes 255 and 6 decode to 256 and 7. Likewise 1079 gives a height of 1080 and 1919
  // a width of 1920, while the stride of 1920 is copied as it is.
  EXPECT_EQ(r.dest_height, 256u);
  EXPECT_EQ(r.dest_width, 7u);
  EXPECT_EQ(r.step_h, 300u);
  EXPECT_EQ(r.step_w, 301u);
  EXPECT_EQ(r.img_stride, 1920u);
  EXPECT_EQ(r.resizer_img_height, 1080u);
  EXPECT_EQ(r.resizer_img_width, 1920u);
  EXPECT_EQ(r.nearest_padding, 1u);

  // The second march differs only in its tag.
  ASSERT_EQ(
      Convert(qxrtInternalQ5AGetVirtualFcRegInfo, qxrtInternalQ5AVirtualFcToQxrtFc, w, &fc, &err),
      qxrtSuccess);
  EXPECT_EQ(fc.march, QXRT_MARCH_Q5A);
  // No resolve ran for the second march, so all bases are zero and only the offsets and literals
  // show (0x80, 0x100, 0x8). Register 2, with no source, is not printed.
  const std::string out = vrt_testing::CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&fc), 0); });
  EXPECT_EQ(out,
            "\n*** Vantrel OPU Function call:\n"
            "March = VOSTRELLI2\n"
            "instruction address: 0x80\n"
            "instruction length: 12\n"
            "core index: 0\n"
            "interrupt number: 9\n"
            "estimated execution time: 0 us\n"
            "y address: 0x100\n"
            "uv address: 0x2000\n"
            "resizer_img_height: 1080\n"
            "resizer_img_width: 1920\n"
            "img_stride: 1920\n"
            "y_roi: [l20, t10, r40, b30]\n"
            "step_h = 300, step_w = 301, nearest_padding: true\n"
            "dest_height = 256, dest_width = 7\n"
            "reg[0]: 0x40\n"
            "reg[1]: 0xabcd\n"
            "reg[5]: 0x8\n"
            "heap base for core0: 0\n"
            "heap base for core1: 0\n"
            "heap register index: 0\n"
            "heap register index valid: false\n"
            "*** end\n\n");
}

TEST(VirtualFc, InstructionCounts) {
  struct Case {
    uint32_t count, size;
    enumqxrtError status;
    uint32_t inst_num;
    const char* line;
  };
  // A count of 0 takes the count from the size: 96 / 8 = 12. A size of 100 is no multiple of 8 and
  // leaves inst_num 0. With count 12 and size 88, inst_num stays written, because the converter
  // stops after setting it. In the last case, 8 x 536870912 = 2^32 wraps to 0 in 32 bits, and the
  // mismatch must still be reported.
  const Case cases[] = {
      {0, 96, qxrtSuccess, 12, ""},
      {0, 100, qxrtErrorInvalidField, 0, "Invalid inst byte size 100\n"},
      {12, 88, qxrtErrorInvalidField, 12, "Inst byte size 88 does not match inst number 12\n"},
      {0x20000000, 0, qxrtErrorInvalidField, 0x20000000,
       "Inst byte size 0 does not match inst number 536870912\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    VirtualFcWriter w(kVirtualFcQ5);
    w.Put<uint32_t>(w.InstCount(), c.count);
    // The lambda must not capture anything so that it converts to a function pointer, so the
    // case's size reaches it through a static.
    static uint32_t size;
    size = c.size;
    qxrt_funccall_t fc;
    std::string err;
    EXPECT_EQ(
        Convert(qxrtInternalQ5GetVirtualFcRegInfo, qxrtInternalQ5VirtualFcToQxrtFc, w, &fc, &err,
                [](qxrt_virtual_fc_reg_info_t* infos, int32_t) { infos[6].size = size; }),
        c.status);
    EXPECT_EQ(fc.inst_num, c.inst_num);
    // The success case has an empty line and writes no failure report.
    if (c.line[0] != '\0') {
      EXPECT_TRUE(HasLine(err, c.line)) << err;
      EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorInvalidField")));
    }
  }
}

TEST(VirtualFc, UsagesAndRegisterTypes) {
  struct Case {
    const char* what;
    VirtualFcForm form;
    void (*resolve)(qxrt_virtual_fc_reg_info_t*, int32_t);
    enumqxrtError status;
    const char* line;
  };
  // Each case breaks one source after the read: usage 5 is above the highest code 4. Register
  // numbers 6 and 12 are one past the blocks of Q5 (0 to 5) and R31 (0 to 11). Type 1 (Y plane)
  // does not exist on R31, and type 4 exists on no march.
  const Case cases[] = {
      {"usage 5", kVirtualFcQ5, [](qxrt_virtual_fc_reg_info_t* i, int32_t) { i[2].usage = 5; },
       qxrtErrorFunctionNotImplemented, "Invalid register usage 5\n"},
      {"register 6 on Q5", kVirtualFcQ5,
       [](qxrt_virtual_fc_reg_info_t* i, int32_t) { i[0].reg_index = 6; }, qxrtErrorInvalidField,
       "Invalid reg index 6\n"},
      {"register 12 on R31", kVirtualFcR31,
       [](qxrt_virtual_fc_reg_info_t* i, int32_t) { i[0].reg_index = 12; }, qxrtErrorInvalidField,
       "Invalid reg index 12\n"},
      {"Y plane on R31", kVirtualFcR31,
       [](qxrt_virtual_fc_reg_info_t* i, int32_t) { i[3].reg_type = 1; }, qxrtErrorInvalidField,
       "Not supported reg type 1\n"},
      {"type 4 on Q5", kVirtualFcQ5,
       [](qxrt_virtual_fc_reg_info_t* i, int32_t) { i[8].reg_type = 4; }, qxrtErrorInvalidField,
       "Not supported reg type 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualFcWriter w(c.form);
    const bool r31 = c.form == kVirtualFcR31;
    qxrt_funccall_t fc;
    std::string err;
    EXPECT_EQ(Convert(r31 ? qxrtInternalR31GetVirtualFcRegInfo : qxrtInternalQ5GetVirtualFcRegInfo,
                      r31 ? qxrtInternalR31VirtualFcToQxrtFc : qxrtInternalQ5VirtualFcToQxrtFc, w,
                      &fc, &err, c.resolve),
              c.status);
    EXPECT_TRUE(HasLine(err, c.line)) << err;
  }
}

TEST(VirtualFc, ThirdMarchRecord) {
  VirtualFcWriter w(kVirtualFcR31);
  // From this one word the test expects perf_enabled and perf_end set and snapshot_inst_index 5.
  w.Put<uint32_t>(428, 0xC0000005);
  w.Put<uint32_t>(w.Interrupt(), 3);
  w.Put<uint32_t>(w.InstCount(), 4);
  w.Source(w.Instructions(), 1, 0, 0x20);
  w.Source(w.Register(1), 2, 0, 0x40);
  w.Source(w.Register(11), 3, 77);
  qxrt_funccall_t fc;
  std::string err;
  ASSERT_EQ(
      Convert(qxrtInternalR31GetVirtualFcRegInfo, qxrtInternalR31VirtualFcToQxrtFc, w, &fc, &err,
              [](qxrt_virtual_fc_reg_info_t* infos, int32_t count) {
                ASSERT_EQ(count, 13);
                EXPECT_EQ(infos[12].reg_type, 0u);
                // The reader reports the instruction stream as record 12 with size 32, which is 8
                // x the count of 4.
                EXPECT_EQ(infos[12].size, 32u);
                infos[1].base = 0x1000;
                infos[12].base = 0x9000;
              }),
      qxrtSuccess)
      << err;
  EXPECT_EQ(fc.march, QXRT_MARCH_R31);
  EXPECT_EQ(fc.inst_num, 4u);
  // 0x9000 base of record 12 plus offset 0x20.
  EXPECT_EQ(fc.inst_addr, 0x9020u);
  EXPECT_EQ(fc.interrupt_num, 3u);
  EXPECT_EQ(fc.r31.perf_enabled, 1u);
  EXPECT_EQ(fc.r31.perf_end, 1u);
  EXPECT_EQ(fc.r31.snapshot_inst_index, 5u);
  EXPECT_EQ(fc.r31.reg[0], 0u);
  // Sources left without a usage are marked unused and are not printed. The literal 77 prints as
  // 0x4d, and register 1 as an address.
  EXPECT_EQ(fc.r31.reg_kind[0], QXRT_R31_REG_KIND_UNUSED);
  EXPECT_EQ(fc.r31.reg[1], 0x1040u);
  EXPECT_EQ(fc.r31.reg_kind[1], QXRT_R31_REG_KIND_ADDRESS);
  EXPECT_EQ(fc.r31.reg[11], 77u);
  EXPECT_EQ(fc.r31.reg_kind[11], QXRT_R31_REG_KIND_VALUE);
  const std::string out = vrt_testing::CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&fc), 0); });
  EXPECT_EQ(out,
            "\n*** Vantrel OPU Function call:\n"
            "March = KEMRA\n"
            "instruction address: 0x9020\n"
            "instruction length: 4\n"
            "core index: 0\n"
            "interrupt number: 3\n"
            "estimated execution time: 0 us\n"
            "snapshot_inst_index: 5\n"
            "reg[1](type256): 0x1040\n"
            "reg[11](type259): 0x4d\n"
            "heap base for core0: 0\n"
            "heap base for core1: 0\n"
            "perf enabled: true\n"
            "perf end: true\n"
            "*** end\n\n");
}

TEST(VirtualFc, FormatVersion) {
  VirtualFcWriter q5(kVirtualFcQ5);
  q5.Put<uint32_t>(q5.Instructions() + 16, 2);
  qxrt_virtual_fc_reg_info_t* infos = nullptr;
  int32_t count = 0;
  // The Q5 reader accepts this record; it is the Q5 converter that rejects the version.
  ASSERT_EQ(qxrtInternalQ5GetVirtualFcRegInfo(&infos, &count, q5.data()), qxrtSuccess);
  qxrtInternalHookFree(infos);
  qxrt_funccall_t fc;
  std::string err;
  EXPECT_EQ(
      Convert(qxrtInternalQ5GetVirtualFcRegInfo, qxrtInternalQ5VirtualFcToQxrtFc, q5, &fc, &err),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(HasLine(err, "Unsupported virtual fc version, expect 1, but 2\n")) << err;
  // The Q5A reader refuses the same record itself, and the message is the same.
  EXPECT_EQ(
      Convert(qxrtInternalQ5AGetVirtualFcRegInfo, qxrtInternalQ5AVirtualFcToQxrtFc, q5, &fc, &err),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(HasLine(err, "Unsupported virtual fc version, expect 1, but 2\n")) << err;
  EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorForDeveloper")));
  VirtualFcWriter r31(kVirtualFcR31);
  r31.Put<uint32_t>(16, 2);
  EXPECT_EQ(
      Convert(qxrtInternalR31GetVirtualFcRegInfo, qxrtInternalR31VirtualFcToQxrtFc, r31, &fc, &err),
      qxrtErrorForDeveloper);
}

TEST(VirtualFc, DescriptorFields) {
  VirtualFcWriter w(kVirtualFcR31);
  const size_t d = w.Register(2);
  // Decoded below as flag6 and flag7 both 1.
  w.Put<uint8_t>(d + 9, 0xC0);
  w.Put<uint16_t>(d + 10, 0xBEEF);
  w.Put<uint32_t>(d + 16, 111);
  w.Put<uint32_t>(d + 20, 222);
  w.Put<uint32_t>(d + 416, 333);
  const std::string long_name(130, 'n');
  // A 130-byte name keeps only its first 128 bytes.
  w.Name(d, 0, long_name);
  w.Name(d, 1, "short");
  w.Name(d, 2, std::string(128, 'z'));
  qxrt_virtual_fc_reg_info_t* infos = nullptr;
  int32_t count = 0;
  ASSERT_EQ(qxrtInternalR31GetVirtualFcRegInfo(&infos, &count, w.data()), qxrtSuccess);
  const qxrt_virtual_fc_reg_info_t& i = infos[2];
  EXPECT_EQ(i.reg_type, 3u);
  EXPECT_EQ(i.reg_index, 2u);
  EXPECT_EQ(i.flag6, 1u);
  EXPECT_EQ(i.flag7, 1u);
  EXPECT_EQ(i.value16, 0xBEEFu);
  EXPECT_EQ(i.size, 111u);
  EXPECT_EQ(i.value20, 222u);
  EXPECT_EQ(i.value416, 333u);
  // A name that fills all 128 bytes has no terminating zero, so it is compared by the array's
  // length.
  EXPECT_EQ(std::string(i.name1, sizeof i.name1), std::string(128, 'n'));
  EXPECT_EQ(std::string(i.name2), "short");
  // The array was zeroed, so a shorter name is followed by zeros to the end.
  EXPECT_EQ(i.name2[127], 0);
  EXPECT_EQ(std::string(i.name3, sizeof i.name3), std::string(128, 'z'));
  qxrtInternalHookFree(infos);
}

TEST(VirtualFc, NullPointersAndAllocationFailure) {
  VirtualFcWriter w(kVirtualFcR31);
  qxrt_virtual_fc_reg_info_t* infos = nullptr;
  int32_t count = 0;
  qxrt_funccall_t fc = {};
  const std::string err = vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalR31GetVirtualFcRegInfo(&infos, &count, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalQ5GetVirtualFcRegInfo(nullptr, &count, w.data()), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalQ5AGetVirtualFcRegInfo(&infos, nullptr, w.data()), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalR31VirtualFcToQxrtFc(nullptr, w.data(), nullptr, 0),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalR31VirtualFcToQxrtFc(&fc, nullptr, nullptr, 0), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalQ5VirtualFcToQxrtFc(&fc, w.data(), nullptr, 3), qxrtErrorForDeveloper);
  });
  // Each of the six calls writes its own report. Call 440 fails because the array is null while
  // the count is 3.
  EXPECT_GE(qxrt_test::Count(err, "qxrtErrorForDeveloper\nfile="), 6u) << err;

  qxrt_memory_hook_t hook = {};
  // The hook's calloc always fails, so the reader cannot allocate its array.
  hook.calloc_fn = [](size_t, size_t) -> void* { return nullptr; };
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  enumqxrtError status = qxrtSuccess;
  const std::string failed = vrt_testing::CaptureStderr(
      [&] { status = qxrtInternalR31GetVirtualFcRegInfo(&infos, &count, w.data()); });
  // The failing hook is replaced by one with no calloc function before the expectations, so later
  // tests do not run with it.
  hook.calloc_fn = nullptr;
  qxrtSetGlobalMemoryHook(&hook);
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_TRUE(
      qxrt_test::Matches(failed, qxrt_test::ReportPattern("qxrtErrorMemoryAllocationFail")));
}

}  // namespace
