/*
 * Tests unloading and its interplay with load-time resources. It covers refusals while busy or for
 * bad handles, model lookup by name and the version checks it applies, the instruction snippet
 * tables, and the process-wide resources shared across loaded files. It also covers loading from
 * the file system or from a system image through the platform library. Most cases run inside
 * InChild, so runtime state, environment variables and allocation counts from LiveBlocks start
 * fresh and stay per process. The allocation counts pin what a load keeps and what an unload
 * frees. Environment variables choose the chip, driver version, clock and platform library each
 * child sees.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cnn_intf.h"
#include "core/config.h"
#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load_test_util.h"
#include "qxm/qxm_test_util.h"
#include "qxm/resources.h"

namespace {

using namespace qxm_load_test;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

TEST(QxmUnloadTest, BusyBadAndTwice) {
  InChild([] {
    // The allocation count before anything is loaded, taken as the baseline for what remains after
    // unload.
    const uint64_t live = LiveBlocks();
    const qxrt_qxm_handle_t qxm = Load(qb::Write(qb::DefaultFile("Q5 ")).bytes);
    const uint32_t slot = qxrt::HandleSlot(qxm);
    // One run-instance reference is enough for the unload to be refused as busy.
    ASSERT_EQ(qxrtInternalAddQxmSlotRef(slot), qxrtSuccess);
    std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtErrorQXMIdIsBusy); });
    EXPECT_EQ(CountReports(err), 1);
    uint32_t n = 0;
    // The refused unload left the file usable.
    EXPECT_EQ(qxrtGetModelNumberInQXM(&n, qxm), qxrtSuccess);  // intact
    ASSERT_EQ(qxrtInternalReleaseQxmSlotRef(slot), qxrtSuccess);
    // A handle with bit 63 cleared is refused before the slot is even looked at.
    err = CaptureStderr([&] { EXPECT_EQ(qxrtOffloadQXM(qxm & ~(1ull << 63)), qxrtErrorIllegalQXMHandle); });
    EXPECT_EQ(CountReports(err), 1);
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
    // The second unload finds the slot gone.
    CaptureStderr([&] { EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtErrorIllegalQXMHandle); });
    // What stays: the process-wide resources (snippets, check-done snippet
    // and regions) and nothing of the file.
    qxrt_load_resources_t r;
    qxrtInternalGetLoadResources(&r);
    // Four blocks stay after the file goes: the process-wide resources loading set up.
    EXPECT_EQ(LiveBlocks(), live + 4);
  });
}

TEST(QxmUnloadTest, ModelHandleByName) {
  InChild([] {
    qb::QxmFile f = qb::DefaultFile("Q5 ");
    f.models[0].name = "a";
    f.models.push_back(qb::DefaultModel("b"));
    const qxrt_qxm_handle_t qxm = Load(qb::Write(f).bytes);
    qxrt_model_handle_t h = 7;
    // The warning lists each candidate on its own line after the header, counts as no report, and
    // leaves h at 7.
    const std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelHandle(&h, qxm, "c"), qxrtErrorInvalidModelName); });
    const std::string warning = "no model named \"c\" in qxm[0], candidates are:  a\n  b\n";
    EXPECT_EQ(err.substr(err.size() - warning.size()), warning);
    EXPECT_EQ(CountReports(err), 0);
    EXPECT_EQ(h, 7u);
    // The lookup accepts a qxm handle with bit 63 cleared and still returns the full model handle
    // of model 1.
    ASSERT_EQ(qxrtGetModelHandle(&h, qxm & ~(1ull << 63), "b"), qxrtSuccess);
    EXPECT_EQ(h, ModelOf(qxm, 1));
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);

    f.models[1].name = "a";  // duplicate: the lower index wins
    const qxrt_qxm_handle_t dup = Load(qb::Write(f).bytes);
    ASSERT_EQ(qxrtGetModelHandle(&h, dup, "a"), qxrtSuccess);
    EXPECT_EQ(qxrt::HandleModel(h), 0u);
    EXPECT_EQ(qxrtOffloadQXM(dup), qxrtSuccess);
  });
}

TEST(QxmUnloadTest, ModelAndOperatorVersions) {
  InChild([] {
    struct Case {
      std::string name;
      uint32_t type;
      uint8_t major, minor;
      bool old_model;
      enumqxrtError status;
      std::string text;
    };
    // The cases cover a model built for an older runtime, a known operator at an older and at a
    // newer version, and an unknown operator type. Each case checks the status, the logged text
    // and that a failure leaves h untouched.
    const Case cases[] = {
        {"model 3.3.0", 0, 1, 0, true, qxrtErrorIncompatibleVersion,
         "Trying to get handle of model[model0]. This model is compiled with runtime version 3.3.0. "
         "It's not compatible with linked qxrt library 3.13.27\n"},
        {"type 16 at 2.0.0", 16, 2, 0, false, qxrtErrorIncompatibleVersion,
         "The cpu operator detection_post_process is incompatible with this runtime. The runtime "
         "operator version is 3.0.0. The operator version in qxm is 2.0.0\n"},
        {"type 16 at 3.1.0", 16, 3, 1, false, qxrtSuccess, ""},
        {"type 17", 17, 1, 0, false, qxrtErrorIllegalCPUOperator, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      qb::QxmFile f = qb::DefaultFile("R31");
      qb::Segment host = f.models[0].segments[0];
      host.calls.clear();
      host.type = c.type;
      host.op_major = c.major;
      host.op_minor = c.minor;
      // With type 0, no extra segment is added, so only the model version decides.
      if (c.type != 0) f.models[0].segments.push_back(host);
      if (c.old_model) f.models[0].version = qb::Version::Preset("3.3.0");
      const qxrt_qxm_handle_t qxm = Load(qb::Write(f).bytes);
      qxrt_model_handle_t h = 3;
      const std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelHandle(&h, qxm, "model0"), c.status); });
      if (!c.text.empty()) {
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(CountReports(err), 0);
      }
      if (c.status != qxrtSuccess) {
        EXPECT_EQ(h, 3u);
      }
      EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
    }
  });
}

TEST(QxmResourceTest, SnippetTables) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const struct {
    uint32_t march;
    uint32_t preempt, check;
  } tables[] = {{QXRT_MARCH_Q5, 128, 64}, {QXRT_MARCH_Q5A, 224, 64}, {QXRT_MARCH_R31, 160, 144}};
  for (const auto& t : tables) {
    ASSERT_EQ(qxrtInternalGetPreemptionInsts(&bytes, &length, t.march), qxrtSuccess);
    EXPECT_EQ(length, t.preempt);
    ASSERT_EQ(qxrtInternalGetCheckDoneInsts(&bytes, &length, t.march), qxrtSuccess);
    EXPECT_EQ(length, t.check);
  }
  // Spot-checks single bytes near both ends of two tables.
  ASSERT_EQ(qxrtInternalGetPreemptionInsts(&bytes, &length, QXRT_MARCH_Q5A), qxrtSuccess);
  EXPECT_EQ(bytes[2], 0xa0);
  EXPECT_EQ(bytes[223], 0x24);
  ASSERT_EQ(qxrtInternalGetCheckDoneInsts(&bytes, &length, QXRT_MARCH_R31), qxrtSuccess);
  EXPECT_EQ(bytes[1], 0xf0);
  EXPECT_EQ(bytes[136], 0x0f);
  // Q6 has no check-done table.
  CaptureStderr([&] { EXPECT_EQ(qxrtInternalGetCheckDoneInsts(&bytes, &length, QXRT_MARCH_Q6), qxrtErrorFunctionNotImplemented); });
  EXPECT_EQ(qxrtInternalGetCheckDoneRecordOffset(255, 1), 32704u);
}

TEST(QxmResourceTest, TwoQ5FilesShareTheResources) {
  InChild([] {
    const qb::Bytes bytes = qb::Write(qb::DefaultFile("Q5 ")).bytes;
    const qxrt_qxm_handle_t a = Load(bytes);
    qxrt_load_resources_t first;
    qxrtInternalGetLoadResources(&first);
    const qxrt_qxm_handle_t b = Load(bytes);
    qxrt_load_resources_t r;
    qxrtInternalGetLoadResources(&r);
    // A second load of the same march leaves the shared resources byte for byte as the first load
    // set them.
    EXPECT_EQ(memcmp(&first, &r, sizeof r), 0);
    EXPECT_EQ(r.preempt_inst_count, 8u);
    EXPECT_EQ(r.preempt_time_us[0], 91u);
    EXPECT_EQ(r.preempt_time_us[1], 82u);
    // Preemption snippets sit 64 bytes apart, and the first holds the Q5 preemption table as
    // copied.
    EXPECT_EQ(r.preempt_snippets[1], r.preempt_snippets[0] + 64);
    const uint8_t* table = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(qxrtInternalGetPreemptionInsts(&table, &length, QXRT_MARCH_Q5), qxrtSuccess);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(r.preempt_snippets[0]), table, length), 0);
    EXPECT_EQ(r.check_done_length, 64u);
    const auto* echo = reinterpret_cast<const uint8_t*>(r.echo_region);
    // The echo region starts filled with 0xFF.
    for (uint32_t i = 0; i < QXRT_CHECK_DONE_REGION_SIZE; ++i) ASSERT_EQ(echo[i], 0xFF);
    EXPECT_EQ(r.clock_threshold, 0u);  // the stand-in chip has variant 0
    for (qxrt_qxm_handle_t h : {a, b}) {
      const uint64_t* p = qxrtInternalGetQxmPlaceholderImage(qxrt::HandleSlot(h));
      const auto* luma = reinterpret_cast<const uint8_t*>(p[0]);
      const auto* chroma = reinterpret_cast<const uint8_t*>(p[1]);
      // p[2] packs height in the low 32 bits and width in the high 32 bits, here 32 by 32. That
      // means 1024 zero luma bytes and 512 chroma bytes of 0x80.
      EXPECT_EQ(p[2], 32ull | (32ull << 32));
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(luma[i], 0);
      for (int i = 0; i < 512; ++i) ASSERT_EQ(chroma[i], 0x80);
    }
    // Each slot gets planes of its own.
    EXPECT_NE(qxrtInternalGetQxmPlaceholderImage(0)[0], qxrtInternalGetQxmPlaceholderImage(1)[0]);
    EXPECT_EQ(qxrtOffloadQXM(a), qxrtSuccess);
    EXPECT_EQ(qxrtOffloadQXM(b), qxrtSuccess);
  });
}

TEST(QxmResourceTest, R31PlaceholderAndNoPreemptionAtLoad) {
  InChild([] {
    const qxrt_qxm_handle_t qxm = Load(qb::Write(qb::DefaultFile("R31")).bytes);
    const uint64_t* p = qxrtInternalGetQxmPlaceholderImage(qxrt::HandleSlot(qxm));
    EXPECT_EQ(p[2], 2ull | (32ull << 32));  // height 2, width 32
    const auto* chroma = reinterpret_cast<const uint8_t*>(p[1]);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(chroma[i], 0x80);
    qxrt_load_resources_t r;
    qxrtInternalGetLoadResources(&r);
    // An R31 load sets up the check-done snippet but no preemption snippet, which appears only
    // when prepared explicitly.
    EXPECT_EQ(r.preempt_snippets[0], 0u);
    EXPECT_EQ(r.check_done_length, 144u);
    ASSERT_EQ(qxrtInternalPreparePreemptionInsts(QXRT_MARCH_R31), qxrtSuccess);
    qxrtInternalGetLoadResources(&r);
    EXPECT_EQ(r.preempt_inst_count, 10u);
    EXPECT_EQ(r.preempt_time_us[0], 1280u);
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
  });
}

// Makes the driver's optional functions visible in this process.
void OpenExtensionLibrary() {
  Dl_info info = {};
  // Finds the directory of the library that defines opu_mem_alloc, and loads libcnn_intf_ext.so
  // from beside it.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&opu_mem_alloc), &info), 0);
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + "libcnn_intf_ext.so";
  // RTLD_NOW fails at once on unresolved symbols. RTLD_GLOBAL lets later symbol lookups find the
  // library's functions.
  ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
}

TEST(QxmResourceTest, ClockThresholdAndFrequencyBlocks) {
  const struct {
    bool ext;
    const char* version;
    uint64_t threshold;
  } cases[] = {{true, "1.2.3", 600000000}, {true, "1.2.2", 0}, {false, "1.2.3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    vrt_testing::ChildOptions options;
    options.set_env["OPU_STANDIN_CHIP"] = std::to_string(0x10000000u | 0x203551u);  // Q5, variant 1
    options.set_env["OPU_STANDIN_VERSION"] = c.version;
    InChild(
        [&] {
          if (c.ext) OpenExtensionLibrary();
          const qb::Bytes bytes = qb::Write(qb::DefaultFile("Q5 ")).bytes;
          const qxrt_qxm_handle_t a = Load(bytes);
          const qxrt_qxm_handle_t b = Load(bytes);
          qxrt_load_resources_t r;
          qxrtInternalGetLoadResources(&r);
          EXPECT_EQ(r.clock_threshold, c.threshold);
          // Every block is allocated exactly when a threshold is set.
          for (uint64_t block : r.freq_blocks) EXPECT_EQ(block != 0, c.threshold != 0);
          if (c.threshold != 0) {
            EXPECT_EQ(qxrt_freq_block_info[0].inst_count * 8, 4816u);
            // Kept until the last file goes.
            EXPECT_EQ(qxrtOffloadQXM(a), qxrtSuccess);
            qxrtInternalGetLoadResources(&r);
            EXPECT_NE(r.freq_blocks[5], 0u);
            EXPECT_EQ(qxrtOffloadQXM(b), qxrtSuccess);
            qxrtInternalGetLoadResources(&r);
            EXPECT_EQ(r.freq_blocks[5], 0u);
          } else {
            EXPECT_EQ(qxrtOffloadQXM(a), qxrtSuccess);
            EXPECT_EQ(qxrtOffloadQXM(b), qxrtSuccess);
          }
        },
        options);
  }
}

TEST(QxmResourceTest, ClockScaledExtraTime) {
  const struct {
    bool ext;
    const char* version;
    uint64_t reference;
    uint64_t expected;
  } cases[] = {{true, "1.3.0", 500000000, 200}, {true, "1.3.0", 700000000, 0},
               {true, "1.2.2", 500000000, 0},   {false, "1.3.0", 500000000, 0},
               {true, "1.3.0", 0, 0}};
  for (const auto& c : cases) {
    vrt_testing::ChildOptions options;
    options.set_env["OPU_STANDIN_VERSION"] = c.version;
    options.set_env["OPU_STANDIN_CLOCK"] = "600000000";
    InChild(
        [&] {
          if (c.ext) OpenExtensionLibrary();
          EXPECT_EQ(qxrtInternalGetClockScaledExtraTime(1000, 0, c.reference), c.expected);
        },
        options);
  }
}

// ---- File system and flash image ---------------------------------------------

std::string WriteTemp(const qb::Bytes& bytes, const std::string& name) {
  // mkdtemp makes a fresh directory per call, so files of the same name never collide. Failures
  // are recorded without stopping the test.
  char dir[] = "/tmp/qxm_load_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

void ExpectLoadedFromFileSystem(const std::string& path) {
  qxrt_qxm_handle_t h = 0;
  ASSERT_EQ(qxrtLoadQXMFromFile(&h, path.c_str()), qxrtSuccess);
  // Preset to 1 so that a query that leaves the flag unwritten does not pass. 0 means the file was
  // loaded into runtime-allocated memory.
  uint8_t preset = 1;
  ASSERT_EQ(qxrtInternalQxmHasPresetInstAddr(&preset, h), qxrtSuccess);
  EXPECT_EQ(preset, 0);
}

TEST(QxmFileTest, FileSystem) {
  const std::string good = WriteTemp(qb::Write(qb::DefaultFile("Q5 ")).bytes, "good.qxm");
  qb::Bytes bad = qb::Write(qb::DefaultFile("Q5 ")).bytes;
  // Overwriting a header byte makes the file unloadable, and the failed load leaves the march
  // unknown.
  bad[3] = 'X';
  const std::string bad_path = WriteTemp(bad, "bad.qxm");
  vrt_testing::ChildOptions options;
  options.unset_env = {"QXRT_QXM_LIB_PATH"};
  InChild(
      [&] {
        qxrt_qxm_handle_t h = 0;
        std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtLoadQXMFromFile(&h, bad_path.c_str()), qxrtErrorIllegalQXM); });
        EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_UNKNOWN);
        const uint64_t live = LiveBlocks();
        // A path that does not open fails with at least one report and leaves no block allocated.
        err = CaptureStderr([&] { EXPECT_EQ(qxrtLoadQXMFromFile(&h, "/nonexistent/x.qxm"), qxrtErrorCannotOpenFile); });
        EXPECT_GE(CountReports(err), 1);
        EXPECT_EQ(LiveBlocks(), live);
        ASSERT_EQ(qxrtLoadQXMFromFile(&h, good.c_str()), qxrtSuccess);
        uint8_t preset = 9;
        ASSERT_EQ(qxrtInternalQxmHasPresetInstAddr(&preset, h), qxrtSuccess);
        EXPECT_EQ(preset, 0);
        // The file buffer is the accelerator copy until unload; beside it the
        // placeholder planes and the process-wide resources.
        EXPECT_EQ(LiveBlocks(), live + 1 + 2 + 4);
        EXPECT_EQ(qxrtOffloadQXM(h), qxrtSuccess);
        EXPECT_EQ(LiveBlocks(), live + 4);
      },
      options);
}

TEST(QxmFileTest, FlashImage) {
  qb::QxmFile f = qb::DefaultFile("Q5 ");
  f.flash = true;
  const std::string path = WriteTemp(qb::Write(f).bytes, "flash.qxm");
  vrt_testing::ChildOptions options;
  options.set_env["PLATFORM_QXM_STANDIN_FILES"] = path;
  options.set_env["QXRT_QXM_LIB_PATH"] = QXRT_TEST_PLATFORM_QXM_LIBRARY;
  InChild(
      [&] {
        qxrt_qxm_handle_t h = 0;
        // Log level 1 lets the info line naming the system image reach stdout, and it is turned
        // back off afterwards.
        qxrt_log_level.store(1);
        const std::string out = vrt_testing::CaptureStdout([&] { ASSERT_EQ(qxrtLoadQXMFromFile(&h, path.c_str()), qxrtSuccess); });
        qxrt_log_level.store(0);
        EXPECT_NE(out.find("Use QXM " + path + " in system image.\n"), std::string::npos) << out;
        uint8_t preset = 0;
        ASSERT_EQ(qxrtInternalQxmHasPresetInstAddr(&preset, h), qxrtSuccess);
        // Preset 1 means the instruction and parameter addresses came from the system image.
        EXPECT_EQ(preset, 1);
        const uint64_t live = LiveBlocks();
        EXPECT_EQ(qxrtOffloadQXM(h), qxrtSuccess);
        EXPECT_EQ(LiveBlocks(), live - 2);  // the placeholder planes only
      },
      options);
  // A path that does not open: no default is tried, the file system serves.
  options.set_env["QXRT_QXM_LIB_PATH"] = "/nonexistent/libplatform_qxm.so";
  InChild(
      [&] {
        ExpectLoadedFromFileSystem(path);
      },
      options);
  // A zero address: the error line, then the file system.
  options.set_env["QXRT_QXM_LIB_PATH"] = QXRT_TEST_PLATFORM_QXM_LIBRARY;
  // This variable makes the platform library report a zero instruction address. The load logs one
  // error line and still succeeds.
  options.set_env["PLATFORM_QXM_STANDIN_ZERO_ADDRESS"] = "inst";
  InChild(
      [&] {
        qxrt_qxm_handle_t h = 0;
        const std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtLoadQXMFromFile(&h, path.c_str()), qxrtSuccess); });
        EXPECT_EQ(CountOccurrences(err, "inst addr or param addr returned by plat_get_qxm_info is NULL.\n"), 1);
      },
      options);
}

TEST(QxmFileTest, NoLibraryFromTheWorkingDirectory) {
  qb::QxmFile f = qb::DefaultFile("Q5 ");
  f.flash = true;
  const std::string path = WriteTemp(qb::Write(f).bytes, "flash.qxm");
  const std::string dir = path.substr(0, path.rfind('/'));
  // A copy of the stand-in as ./libplatform_qxm.so.
  const std::string copy = "cp '" + std::string(QXRT_TEST_PLATFORM_QXM_LIBRARY) + "' '" + dir + "/libplatform_qxm.so'";
  ASSERT_EQ(system(copy.c_str()), 0);
  vrt_testing::ChildOptions options;
  options.set_env["PLATFORM_QXM_STANDIN_FILES"] = path;
  options.unset_env = {"QXRT_QXM_LIB_PATH"};
  InChild(
      [&] {
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // With QXRT_QXM_LIB_PATH unset, the copy in the working directory is not used, and the
        // file loads from the file system with preset 0.
        ExpectLoadedFromFileSystem(path);
      },
      options);
}

}  // namespace
