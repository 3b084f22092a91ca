/*
 * Exercises the public C interface of the DNN library through its exported calls. The checks cover
 * several areas: record sizes and offsets seen from C against the C++ view, the version string,
 * the order of argument checks and their logged messages, cleanup after a partly failed load,
 * refusal to release while a task holds a model, and invalidation of handles. Errors collects the
 * error records a call writes, and Loaded loads an in-memory model image and releases it
 * afterwards. Behaviour that depends on a first call in the process runs in a child process
 * through RunInChild or RunFreshProcessCheck.
 */
#include "qx_dnn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/executor.h"
#include "model/model.h"
#include "opu_standin.h"
#include "qx_dnn_test_util.h"
#include "support/capture.h"
#include "support/child_process.h"

// Each index selects one size or offset, in the same order as the cxx table in the layout test.
extern "C" size_t qx_dnn_c_layout(int which);
extern "C" const char* qx_dnn_c_version(void);

namespace {

// The ten entries pair by index: record sizes, the offset of alignedByteSize inside the
// properties, the offset of properties inside qxDNNTensor, and the size of a two-element resize
// array, where 56 = 2 × 28 shows no padding between elements.
TEST(PublicHeadersInC, RecordsMatchTheCxxLayout) {
  const size_t expected[] = {24, 36, 120, 116, 216, 96, 16, 32, 28, 56};
  const size_t cxx[] = {sizeof(qxSysMem),
                        sizeof(qxDNNTensorShape),
                        sizeof(qxDNNTensorProperties),
                        offsetof(qxDNNTensorProperties, alignedByteSize),
                        sizeof(qxDNNTensor),
                        offsetof(qxDNNTensor, properties),
                        sizeof(qxDNNRoi),
                        sizeof(qxDNNInferCtrlParam),
                        sizeof(qxDNNResizeCtrlParam),
                        sizeof(qxDNNResizeCtrlParam[2])};
  // Both sides are compared with the same fixed table, so a drift shows on whichever side moved,
  // and the streamed index names the record.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(qx_dnn_c_layout(i), expected[i]) << "record " << i;
    EXPECT_EQ(cxx[i], expected[i]) << "record " << i;
  }
}

// The same pointer from repeated calls and from the C entry point shows the text is built once and
// then kept.
TEST(Version, TextAndPointerAreFixed) {
  const char* first = qxDNNGetVersion();
  EXPECT_STREQ(first, "1.8.1_(3.13.27 QXRT)");
  EXPECT_EQ(qxDNNGetVersion(), first);
  EXPECT_EQ(qx_dnn_c_version(), first);
}

// In a fresh process, so the concurrent calls are the first ones.
TEST(Version, BuiltOnceUnderConcurrentFirstCalls) {
  // In a child no earlier call has built the string, so eight threads race on the first build; a
  // pointer set of size one means all of them got the same storage.
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = qxDNNGetVersion(); });
    }
    for (auto& t : threads) t.join();
    const bool one = std::set<const char*>(seen.begin(), seen.end()).size() == 1;
    // The child's exit code carries the result: 0 when one pointer with the right text was seen, 1
    // otherwise.
    return one && std::string(seen[0]) == "1.8.1_(3.13.27 QXRT)" ? 0 : 1;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- Packed models and models --------------------------------------------------

using vanto::dnn::api_test::Errors;
using vanto::dnn::api_test::Loaded;
using vanto::dnn::fixtures::QxmFile;
using vanto::dnn::fixtures::Simple;

// Cases follow the order the checks run: each case makes only its own argument the first bad one,
// so the single recorded message shows which check fired, and both 0 and -1 fail the count check.
TEST(InitializeFromFiles, ArgumentChecksInOrder) {
  qxDNNPackedModelHandle packed = nullptr;
  const char* names[] = {"unused"};
  struct Case {
    qxDNNPackedModelHandle* handle;
    const char** names;
    int32_t count;
    const char* message;
  } cases[] = {
      {nullptr, nullptr, 0, "packedDNNHandle is null pointer"},
      {&packed, nullptr, 0, "modelFileNames is null pointer"},
      {&packed, names, 0, "modelFileCount should greater than 0"},
      {&packed, names, -1, "modelFileCount should greater than 0"},
  };
  for (const Case& c : cases) {
    Errors errors;
    EXPECT_EQ(qxDNNInitializeFromFiles(c.handle, c.names, c.count), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), c.message);
  }
  // No failing call wrote the caller's handle.
  EXPECT_EQ(packed, nullptr);
}

// The count is checked before the lengths' contents, so the last case needs a count of 1 to reach
// the check of lengths[0].
TEST(InitializeFromDDR, ArgumentChecksInOrder) {
  qxDNNPackedModelHandle packed = nullptr;
  const void* data[] = {"x"};
  const int32_t zero[] = {0};
  struct Case {
    qxDNNPackedModelHandle* handle;
    const void** data;
    const int32_t* lengths;
    int32_t count;
    const char* message;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, "packedDNNHandle is null pointer"},
      {&packed, nullptr, nullptr, 0, "modelData is null pointer"},
      {&packed, data, nullptr, 0, "modelDataLengths is null pointer"},
      {&packed, data, zero, 0, "modelDataCount should greater 0"},
      {&packed, data, zero, 1, "modelDataLengths should greater 0"},
  };
  for (const Case& c : cases) {
    Errors errors;
    EXPECT_EQ(qxDNNInitializeFromDDR(c.handle, c.data, c.lengths, c.count),
              QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), c.message);
  }
  EXPECT_EQ(packed, nullptr);
}

// Loading obtains the scheduler before it looks at its arguments: in a fresh
// process, where this call is the scheduler's first use, a load that fails
// its checks still prints the runtime's banner.
VRT_FRESH_PROCESS_CHECK(SchedulerBeforeTheChecks) {
  // Exit codes 2 and 3 separate a wrong status from a missing or repeated banner, and an empty
  // second capture shows the banner is printed only on the scheduler's first use.
  qxDNNPackedModelHandle packed = nullptr;
  const char* names[] = {"unused"};
  int status = 0;
  const std::string first =
      vrt_testing::CaptureStdout([&] { status = qxDNNInitializeFromFiles(&packed, names, 0); });
  if (status != QX_DNN_STATUS_BAD_ARGUMENT) return 2;
  const std::string second = vrt_testing::CaptureStdout(
      [&] { status = qxDNNInitializeFromDDR(nullptr, nullptr, nullptr, 0); });
  if (status != QX_DNN_STATUS_BAD_ARGUMENT) return 3;
  const bool created = first.find("[DNN] Runtime version = ") != std::string::npos;
  return created && second.empty() ? 0 : 1;
}

TEST(InitializeFromFiles, CreatesTheSchedulerBeforeTheChecks) {
  // The check is found by name in a new process, and its output and error text are attached for
  // diagnosis.
  const vrt_testing::ChildResult r = vrt_testing::RunFreshProcessCheck("SchedulerBeforeTheChecks");
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

uint64_t LiveDriverBlocks() {
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  return stats.live_mem_blocks + stats.live_cpumem_blocks;
}

// One valid model file and a path that is never created, so the second of two files fails to open
// after the first has loaded.
TEST(InitializeFromFiles, FailedSecondFileUnloadsTheFirst) {
  char dir[] = "/tmp/qx_dnn_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/a.qxm";
  const std::string missing = std::string(dir) + "/missing.qxm";
  {
    const std::string bytes = vanto::dnn::fixtures::AsString(QxmFile({Simple("a")}));
    std::FILE* f = std::fopen(good.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  // Loaded once first, so the baseline includes whatever the first load keeps.
  const char* one[] = {good.c_str()};
  qxDNNPackedModelHandle packed = nullptr;
  ASSERT_EQ(qxDNNInitializeFromFiles(&packed, one, 1), QX_DNN_STATUS_OK);
  ASSERT_EQ(qxDNNRelease(packed), QX_DNN_STATUS_OK);
  const uint64_t baseline = LiveDriverBlocks();

  const char* two[] = {good.c_str(), missing.c_str()};
  // A marker value shows that the failed load leaves the caller's handle as it was.
  qxDNNPackedModelHandle untouched = reinterpret_cast<qxDNNPackedModelHandle>(0x1234);
  Errors errors;
  EXPECT_EQ(qxDNNInitializeFromFiles(&untouched, two, 2), QX_DNN_STATUS_FILE_OPEN_FAILED);
  EXPECT_EQ(untouched, reinterpret_cast<qxDNNPackedModelHandle>(0x1234));
  // An equal count means the blocks taken for the first file were freed when the second failed.
  EXPECT_EQ(LiveDriverBlocks(), baseline);
  std::remove(good.c_str());
  rmdir(dir);
}

// Only lengths[0] is checked at the argument stage, so the zero in the second slot reaches the
// loader and fails with some status other than BAD_ARGUMENT.
TEST(InitializeFromDDR, OnlyTheFirstLengthIsCheckedHere) {
  const std::string image = vanto::dnn::fixtures::AsString(QxmFile({Simple("a")}));
  const void* data[] = {image.data(), image.data()};
  const int32_t lengths[] = {static_cast<int32_t>(image.size()), 0};
  qxDNNPackedModelHandle packed = nullptr;
  // The loader refuses the second image; the first is unloaded again.
  const qxDNNStatus status = qxDNNInitializeFromDDR(&packed, data, lengths, 2);
  EXPECT_NE(status, QX_DNN_STATUS_OK);
  EXPECT_NE(status, QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(packed, nullptr);
}

TEST(Release, RefusedWhileATaskHoldsAModel) {
  Loaded loaded(QxmFile({Simple("a")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  auto* model =
      static_cast<vanto::dnn::Model*>(static_cast<vanto::dnn::Handle*>(loaded.Model("a")));
  // Raising the executor's task count makes the model look held by a task without running any
  // inference.
  model->executor()->UpdateTaskCount(1);
  {
    Errors errors;
    EXPECT_EQ(qxDNNRelease(loaded.packed()), QX_DNN_STATUS_MODEL_IN_USE);
    EXPECT_EQ(errors.single(),
              "The model also has unreleased tasks, please release these tasks before releasing "
              "the model.");
  }
  int32_t count = 0;
  // The refused release left the model usable.
  EXPECT_EQ(qxDNNGetInputCount(&count, loaded.Model("a")), QX_DNN_STATUS_OK);
  model->executor()->UpdateTaskCount(-1);
  EXPECT_EQ(qxDNNRelease(loaded.packed()), QX_DNN_STATUS_OK);
  // The test released the set itself, so Loaded must not release it again in its destructor.
  loaded.Forget();
}

// After one release the packed handle and a model handle taken from it are both refused, and count
// stays -1 because outputs are not written on failure.
TEST(Release, EveryHandleOfTheSetIsInvalidAfterwards) {
  Loaded loaded(QxmFile({Simple("a"), Simple("b")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle b = loaded.Model("b");
  ASSERT_EQ(qxDNNRelease(loaded.packed()), QX_DNN_STATUS_OK);
  Errors errors;
  EXPECT_EQ(qxDNNRelease(loaded.packed()), QX_DNN_STATUS_BAD_PACKED_HANDLE);
  int32_t count = -1;
  EXPECT_EQ(qxDNNGetOutputCount(&count, b), QX_DNN_STATUS_BAD_MODEL_HANDLE);
  EXPECT_EQ(errors.messages(),
            (std::vector<std::string>{"packed dnn handle is invalid", "dnn handle is invalid"}));
  EXPECT_EQ(count, -1);
  loaded.Forget();
}

// A null or never-issued address gives one message and a packed handle in a model slot gives
// another, so the two handle kinds are told apart; the last call does the reverse, a model handle
// in a packed slot.
TEST(ModelCalls, HandlesOfTheWrongKindOrNoneAreRefused) {
  Loaded loaded(QxmFile({Simple("a")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("a");
  int never_issued = 0;
  struct Case {
    qxDNNModelHandle handle;
    const char* message;
  } model_cases[] = {
      {nullptr, "dnn handle is invalid"},
      {&never_issued, "dnn handle is invalid"},
      {loaded.packed(), "model is null pointer"},
  };
  for (const Case& c : model_cases) {
    Errors errors;
    int32_t count = -1;
    EXPECT_EQ(qxDNNGetInputCount(&count, c.handle), QX_DNN_STATUS_BAD_MODEL_HANDLE);
    EXPECT_EQ(errors.single(), c.message);
    EXPECT_EQ(count, -1);
  }
  Errors errors;
  const char** names = nullptr;
  int32_t count = 0;
  EXPECT_EQ(qxDNNGetModelNameList(&names, &count, model), QX_DNN_STATUS_BAD_PACKED_HANDLE);
  EXPECT_EQ(errors.single(), "packed_model is null pointer");
}

TEST(ModelCalls, NamesCountsAndProperties) {
  // Model "two" has two inputs and one output whose valid shapes differ from their aligned shapes,
  // for example 3 against 4 channels on x and 10 against 16 on z.
  qxm_builder::Model two_in = vanto::dnn::fixtures::OpuModel(
      "two",
      {vanto::dnn::fixtures::Feat("x", {1, 4, 4, 3}, {1, 4, 4, 4}),
       vanto::dnn::fixtures::Feat("y", {1, 2, 2, 8}, {1, 2, 2, 8})},
      {vanto::dnn::fixtures::Feat("z", {1, 1, 1, 10}, {1, 1, 1, 16})});
  Loaded loaded(QxmFile({Simple("a"), two_in}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);

  const char** names = nullptr;
  int32_t count = 0;
  ASSERT_EQ(qxDNNGetModelNameList(&names, &count, loaded.packed()), QX_DNN_STATUS_OK);
  // Names come back in the order the models were placed in the file.
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "two");

  const qxDNNModelHandle model = loaded.Model("two");
  int32_t inputs = 0, outputs = 0, stages = 0;
  EXPECT_EQ(qxDNNGetInputCount(&inputs, model), QX_DNN_STATUS_OK);
  EXPECT_EQ(qxDNNGetOutputCount(&outputs, model), QX_DNN_STATUS_OK);
  EXPECT_EQ(qxDNNGetInputStageCount(&stages, model), QX_DNN_STATUS_OK);
  EXPECT_EQ(inputs, 2);
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(stages, 1);

  const char* name = nullptr;
  EXPECT_EQ(qxDNNGetInputName(&name, model, 1), QX_DNN_STATUS_OK);
  EXPECT_STREQ(name, "y");
  EXPECT_EQ(qxDNNGetOutputName(&name, model, 0), QX_DNN_STATUS_OK);
  EXPECT_STREQ(name, "z");

  qxDNNTensorProperties props;
  // The fill pattern makes any field the call failed to set differ from the expected values.
  std::memset(&props, 0xA5, sizeof props);
  ASSERT_EQ(qxDNNGetInputTensorProperties(&props, model, 0), QX_DNN_STATUS_OK);
  const int32_t valid[] = {1, 4, 4, 3};
  const int32_t aligned[] = {1, 4, 4, 4};
  EXPECT_EQ(props.validShape.numDimensions, 4);
  EXPECT_TRUE(std::equal(valid, valid + 4, props.validShape.dimensions));
  EXPECT_TRUE(std::equal(aligned, aligned + 4, props.alignedShape.dimensions));
  ASSERT_EQ(qxDNNGetOutputTensorProperties(&props, model, 0), QX_DNN_STATUS_OK);
  EXPECT_EQ(props.validShape.dimensions[3], 10);
  EXPECT_EQ(props.alignedShape.dimensions[3], 16);
}

TEST(ModelCalls, IndexChecks) {
  Loaded loaded(QxmFile({Simple("a")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("a");
  const char* name = "kept";
  // With one input, -1 and 1 both lie outside [0, 1) and both give the same range message.
  for (int32_t index : {-1, 1}) {
    Errors errors;
    EXPECT_EQ(qxDNNGetInputName(&name, model, index), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(qxDNNGetOutputName(&name, model, index), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.messages(), (std::vector<std::string>{"inputIndex is out of range [0,  1)",
                                                           "outputIndex is out of range [0,  1)"}))
        << index;
  }
  // Failed name lookups leave the output pointer as it was.
  EXPECT_STREQ(name, "kept");

  // A negative index logs its own message, while an index past the end is refused with no error
  // text, and alignedByteSize staying 77 shows neither wrote the record.
  qxDNNTensorProperties props = {};
  props.alignedByteSize = 77;
  {
    Errors errors;
    EXPECT_EQ(qxDNNGetInputTensorProperties(&props, model, -1), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(qxDNNGetOutputTensorProperties(&props, model, -1), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.messages(),
              (std::vector<std::string>{"inputIndex should greater equal than 0",
                                        "outputIndex should greater equal than 0"}));
  }
  {
    // Past the end: refused without a record.
    Errors errors;
    EXPECT_EQ(qxDNNGetInputTensorProperties(&props, model, 1), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(qxDNNGetOutputTensorProperties(&props, model, 1), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), "");
  }
  EXPECT_EQ(props.alignedByteSize, 77);
}

// Each case passes several bad arguments at once, and the expected message shows which check runs
// first, for example a null name before a bad handle, and a bad handle before an index range.
TEST(ModelCalls, CheckOrders) {
  Loaded loaded(QxmFile({Simple("a")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("a");
  int bad = 0;
  qxDNNRoi roi;
  struct Case {
    std::function<qxDNNStatus()> call;
    qxDNNStatus status;
    const char* message;
  } cases[] = {
      // The output variant reports its index before its record; the input
      // variant the reverse.
      {[&] { return qxDNNGetOutputTensorProperties(nullptr, &bad, -1); },
       QX_DNN_STATUS_BAD_ARGUMENT, "outputIndex should greater equal than 0"},
      {[&] { return qxDNNGetInputTensorProperties(nullptr, &bad, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "properties is null pointer"},
      {[&] { return qxDNNGetInputTensorProperties(nullptr, model, 0); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "properties is null pointer"},
      {[&] { return qxDNNGetOutputTensorProperties(nullptr, model, 0); },
       QX_DNN_STATUS_BAD_ARGUMENT, "properties is null pointer"},
      {[&] { return qxDNNGetInputName(nullptr, &bad, 9); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "name is null pointer"},
      {[&] { return qxDNNGetOutputName(nullptr, &bad, 9); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "name is null pointer"},
      {[&] {
         const char* name;
         return qxDNNGetInputName(&name, &bad, 9);
       },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "dnn handle is invalid"},
      {[&] { return qxDNNGetInputStageCount(nullptr, &bad); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "stageCount is null pointer"},
      {[&] { return qxDNNGetInputStageRequiredRoi(nullptr, &bad, -1, -1); },
       QX_DNN_STATUS_BAD_ARGUMENT, "roi is null pointer"},
      {[&] { return qxDNNGetInputStageRequiredRoi(&roi, &bad, -1, -1); },
       QX_DNN_STATUS_BAD_ARGUMENT, "inputIndex should greater equal than 0"},
      {[&] { return qxDNNGetInputStageRequiredRoi(&roi, &bad, 0, -1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "stageIndex should greater equal than 0"},
      {[&] { return qxDNNGetInputStageRequiredRoi(&roi, &bad, 5, 5); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "dnn handle is invalid"},
      {[&] { return qxDNNGetInputStageRequiredRoi(&roi, model, 0, 1); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "stage_index should be in the range [0, 1) , but given 1"},
      {[&] { return qxDNNGetInputCount(nullptr, &bad); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inputCount is null pointer"},
      {[&] { return qxDNNGetOutputCount(nullptr, &bad); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "outputCount is null pointer"},
      {[&] { return qxDNNGetModelNameList(nullptr, nullptr, &bad); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "modelNameList is null pointer"},
      {[&] {
         const char** names;
         return qxDNNGetModelNameList(&names, nullptr, &bad);
       },
       QX_DNN_STATUS_BAD_ARGUMENT, "modelNameCount is null pointer"},
      {[&] { return qxDNNGetModelHandle(nullptr, nullptr, nullptr); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "dnnHandle is null pointer"},
      {[&] {
         qxDNNModelHandle h;
         return qxDNNGetModelHandle(&h, &bad, nullptr);
       },
       QX_DNN_STATUS_BAD_ARGUMENT, "modelName is null pointer"},
      {[&] {
         qxDNNModelHandle h;
         return qxDNNGetModelHandle(&h, &bad, "a");
       },
       QX_DNN_STATUS_BAD_PACKED_HANDLE, "packed dnn handle is invalid"},
      {[&] { return qxDNNRelease(&bad); }, QX_DNN_STATUS_BAD_PACKED_HANDLE,
       "packed dnn handle is invalid"},
  };
  // A fresh Errors per case keeps exactly one message per call, and the index is streamed to name
  // the failing case.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    Errors errors;
    EXPECT_EQ(cases[i].call(), cases[i].status) << i;
    EXPECT_EQ(errors.single(), cases[i].message) << i;
  }
}

// An unknown model name is a bad argument, not a bad handle, and the marker in model shows the
// output is not written.
TEST(ModelCalls, UnknownModelNameKeepsTheOutput) {
  Loaded loaded(QxmFile({Simple("a")}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  qxDNNModelHandle model = reinterpret_cast<qxDNNModelHandle>(0x5678);
  Errors errors;
  EXPECT_EQ(qxDNNGetModelHandle(&model, loaded.packed(), "x"), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(errors.single(), "Model not exists: x");
  EXPECT_EQ(model, reinterpret_cast<qxDNNModelHandle>(0x5678));
}

}  // namespace
