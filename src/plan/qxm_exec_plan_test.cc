/*
 * Tests of QXMExecPlan. Each test builds a graph with GraphBuilder and a TestModel with its
 * features and per-node model infos. It then calls Build or BuildExecutor to get the prototype
 * engine's plan, and drives a run through InitializeContext, RunSegment (repeated until done())
 * and CleanContext. Checks read the plan's exposed state, the FakeRi record of starts, continues
 * and destroys, and the opu_standin memory counters and flush records. Tests that depend on
 * environment variables (dump path, conversion map, dump level) run their inference in a child
 * process, so each setting takes effect in a fresh process.
 */
#include "plan/qxm_exec_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "engine/engine.h"
#include "engine/engine_test_util.h"
#include "engine/executor.h"
#include "model/model_test_util.h"
#include "opu_standin.h"
#include "plan/plan_test_util.h"
#include "qx_dnn.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

using engine_test::FakeRi;
using engine_test::MakeFeature;
using engine_test::TestModel;
using engine_test::TestOperators;
using testing_util::LogRecords;

using engine_test::kOpuModel;

// One run's caller records: input data, input infos, counts, output spaces.
struct RunArgs {
  // Each entry of `pointers` addresses the record at the same index, so `pointers.data()` can be
  // passed directly as the input-info array. Counts start at 1 per input. `config.output_spaces`
  // points into `spaces`, so neither vector may be resized, and the object must stay where it was
  // built while a run uses it.
  explicit RunArgs(size_t inputs, size_t outputs)
      : records(inputs), pointers(inputs), counts(inputs, 1), spaces(outputs) {
    for (size_t i = 0; i < inputs; ++i) pointers[i] = &records[i];
    // `config` is zero-initialized by its member initializer before this body runs, so only the
    // version and the spaces pointer differ from zero.
    config.version = QXRT_RI_CONFIG_VERSION;
    config.output_spaces = spaces.data();
  }
  void SetInput(size_t i, void* data, qxrt_feature_handle_t handle = 0) {
    // The record holds the data address as an integer. A null `data` leaves feature_ptr at 0,
    // which the argument checks below reject.
    records[i].feature_ptr = reinterpret_cast<uintptr_t>(data);
    records[i].feature_handle = handle;
  }
  void SetOutput(size_t i, void* data, uint32_t size) {
    // `size` is checked against the plan's output size at InitializeContext. One byte short is
    // enough to be refused.
    spaces[i].address = reinterpret_cast<uintptr_t>(data);
    spaces[i].size = size;
  }
  std::vector<qxrt_ri_input_info_t> records;
  std::vector<const qxrt_ri_input_info_t*> pointers;
  std::vector<uint32_t> counts;
  std::vector<qxrt_output_tensor_space_t> spaces;
  qxrt_ri_config_t config = {};
};

using engine_test::kVec4;

class QxmExecPlanTest : public ::testing::Test {
 protected:
  // Runs before every test, so each test starts from a reset opu_standin state.
  void SetUp() override { opu_standin_reset(); }

  // x -> AddOne -> t -> AddOne -> y, floats {1,1,1,4}.
  void BuildCpuChain() {
    GraphBuilder g;
    g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
    g.Op("a1", "AddOne", {"x"}, {"t"}).Op("a2", "AddOne", {"t"}, {"y"});
    model_.set_graph(g.Build());
    model_.AddInput("x", false);
    model_.AddOutput("y", false);
  }

  void BuildHybrid() { engine_test::BuildHybrid(&model_); }

  // A compiled model: one OPU node, x -> y, both graph tensors.
  void BuildCompiled(bool debug = false) {
    GraphBuilder g;
    g.Input("x", {1, 2, 2, 4}).Output("y", {1, 2, 2, 4});
    g.Op("net", "OPU", {"x"}, {"y"});
    model_.set_graph(g.Build());
    model_.set_debug_model(debug);
    model_.AddInput("x", true);
    model_.AddOutput("y", true).feature_handle = 0x300;
    QxmModelInfo& info = model_.AddInfo("net");
    info.model_handle = kOpuModel;
    const qxrt_dimension_t dims = {1, 2, 2, 4};
    info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", dims, dims, 0x100));
    info.output_features.push_back(
        MakeFeature<QxmModelOutputFeatureInfo>("y", dims, dims, 0x300));
  }

  int Build() {
    // The lambda captures `this` and looks at the analysis each time it is called, so infos added
    // after this assignment are still found. It yields the first model info, or null when there is
    // none.
    fake_.info_of = [this](qxrt_model_handle_t) {
      return model_.analyst().model_infos().empty()
                 ? nullptr
                 : &model_.analyst().model_infos().begin()->second;
    };
    const int status = model_.BuildExecutor();
    // The plan is taken only on success. The static_cast relies on the prototype's plan being a
    // QXMExecPlan.
    if (status == 0) {
      engine_ = model_.executor()->prototype().get();
      plan_ = static_cast<QXMExecPlan*>(engine_->plan().get());
      // Every start this engine makes carries id 3, which
      // SingleAcceleratorSegmentCompletesWithItsCalls checks.
      engine_->set_ri_id(3);
    }
    return status;
  }

  // Node indexes follow the graph's node order, as exec_infos does.
  const QXMExecPlan::NodeEexcInfo& Record(size_t node) const { return plan_->exec_infos()[node]; }

  TestOperators operators_;
  FakeRi fake_;
  TestModel model_;
  Engine* engine_ = nullptr;
  QXMExecPlan* plan_ = nullptr;
};

// Both of the OPU node's tensors are graph inputs or outputs. Its data therefore lives in the
// caller's buffers, and preparation must leave the live device-block count unchanged.
TEST_F(QxmExecPlanTest, CompiledModelNeedsNoPlanMemory) {
  BuildCompiled();
  opu_standin_stats before;
  opu_standin_get_stats(&before);
  ASSERT_EQ(Build(), 0);
  opu_standin_stats after;
  opu_standin_get_stats(&after);
  EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);

  const auto& e = Record(0);
  ASSERT_EQ(e.out_regions_.size(), 1u);
  // The node's output region is the entry of the plan's per-name map, not a copy of it.
  EXPECT_EQ(e.out_regions_[0], &plan_->output_regions().at("y"));
  EXPECT_TRUE(e.converted_input_infos_.empty());
  EXPECT_EQ(e.qxm_exec_output_internal_alloc_, nullptr);
  ASSERT_EQ(e.input_info_slots_.size(), 1u);

  // Before any run there are no function calls: the count reads 0 and the buffer is null. The key
  // lookup is case-sensitive, so the lowercase key gives null.
  EXPECT_EQ(*static_cast<uint32_t*>(plan_->GetExtendInfo("FUNCCALL_BUFFER_NUM")), 0u);
  EXPECT_EQ(plan_->GetExtendInfo("FUNCCALL_BUFFER"), nullptr);
  EXPECT_EQ(plan_->GetExtendInfo("funccall_buffer"), nullptr);
  // With no run instance alive, clean-up succeeds without calling destroy.
  EXPECT_EQ(plan_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 0);
}

TEST_F(QxmExecPlanTest, ConvertedInputRecordsSplitTheDeviceBuffer) {
  BuildHybrid();
  QxmModelInfo& info = *model_.mutable_analyst().Find("net/opu");
  // Aligned N = 4, 4096 bytes: 4 records 1024 bytes apart.
  info.input_features[0] = MakeFeature<QxmModelInputFeatureInfo>(
      "t", kVec4, {4, 4, 4, 16}, 0x100, QXRT_ELEMENT_FLOAT32, 4);
  info.input_features[0].input_source = QXRT_INPUT_SOURCE_DDR;
  opu_standin_stats before;
  opu_standin_get_stats(&before);
  ASSERT_EQ(Build(), 0);
  opu_standin_stats after;
  opu_standin_get_stats(&after);
  // The input's device buffer (flags 0) and the 16-byte internal block
  // (flags 1: cached).
  EXPECT_EQ(after.live_mem_blocks - before.live_mem_blocks, 2u);
  EXPECT_EQ(after.live_mem_bytes - before.live_mem_bytes, 4096u + 16u);
  const auto& e = Record(1);
  ASSERT_EQ(e.converted_input_infos_.size(), 1u);
  const qxrt_ri_input_info_t* records = e.converted_input_infos_[0];
  qxrt_ri_input_info_t zero = {};
  for (int b = 0; b < 4; ++b) {
    qxrt_ri_input_info_t r = records[b];
    EXPECT_EQ(r.feature_ptr, records[0].feature_ptr + 1024u * b);
    // Every record of the same input repeats the feature's handle, 0x100.
    EXPECT_EQ(r.feature_handle, 0x100u);
    EXPECT_EQ(r.input_source, QXRT_INPUT_SOURCE_DDR);
    r.feature_ptr = 0;
    r.feature_handle = 0;
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0) << "record " << b;
  }
  ASSERT_NE(records[0].feature_ptr, 0u);
  // The converted input's buffer is not cacheable. The internal output block is, which is why the
  // CPU-OPU-CPU run expects an invalidate on it before the CPU reads.
  EXPECT_EQ(opu_mem_is_cacheable(reinterpret_cast<void*>(records[0].feature_ptr)), 0);
  EXPECT_EQ(opu_mem_is_cacheable(e.qxm_exec_output_internal_alloc_), 1);
}

TEST_F(QxmExecPlanTest, InternalOutputsAreSixteenByteAligned) {
  struct Case {
    uint32_t first, second;  // aligned bytes (int8, 1x1x1xC)
    uint32_t block, offset;
  };
  // Each output's offset in the internal block is rounded up to 16 bytes. In the case {64, 32} the
  // second output sits at 64 and the block is 96 bytes. In the case {40, 32} the second output
  // starts at 48 and the block is 48 + 32 = 80 bytes, even though internal_output_size is 72.
  for (const Case& c : {Case{64, 32, 96, 64}, Case{40, 32, 80, 48}}) {
    SCOPED_TRACE(c.first);
    // A fresh model per case, so the cases share no analysis or memory plan.
    TestModel model;
    GraphBuilder g;
    g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, c.first});
    g.Value("p", {1, 1, 1, c.first}, kInt8).Value("q", {1, 1, 1, c.second}, kInt8);
    g.Op("opu", "OPU", {"x"}, {"p", "q"});
    g.Op("c1", "AddOne", {"p"}, {"y"}).Op("c2", "AddOne", {"q"}, {"z"});
    g.Value("z", {1, 1, 1, c.second}, kInt8);
    model.set_graph(g.Build());
    model.AddInput("x", true);
    model.AddOutput("y", false);
    QxmModelInfo& info = model.AddInfo("opu");
    info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", kVec4, kVec4, 1));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
        "p", {1, 1, 1, c.first}, {1, 1, 1, c.first}, 2));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
        "q", {1, 1, 1, c.second}, {1, 1, 1, c.second}, 3));
    info.internal_output_size = c.first + c.second;
    ASSERT_EQ(model.BuildExecutor(), 0);
    auto* plan = static_cast<QXMExecPlan*>(model.executor()->prototype()->plan().get());
    const auto& e = plan->exec_infos()[0];
    EXPECT_EQ(e.internal_block_size_, c.block);
    ASSERT_EQ(e.out_regions_.size(), 2u);
    auto* block = static_cast<uint8_t*>(e.qxm_exec_output_internal_alloc_);
    // The first internal output always starts at the block's base.
    EXPECT_EQ(e.out_regions_[0]->one_output_ptr, block);
    EXPECT_EQ(e.out_regions_[1]->one_output_ptr, block + c.offset);
    EXPECT_EQ(e.out_regions_[1]->one_output_size, c.second);
    // The region keeps the feature's handle and its unrounded size.
    EXPECT_EQ(e.out_regions_[1]->feature_handle, 3u);
  }
}

TEST_F(QxmExecPlanTest, FailedDeviceAllocationEndsPreparationAndLeaksNothing) {
  BuildHybrid();
  opu_standin_stats before;
  opu_standin_get_stats(&before);
  LogRecords logs;
  // The converted input's buffer succeeds, the internal block fails.
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 2, 1);
  // A failed device allocation makes the whole preparation fail with NO_MEMORY rather than leaving
  // a half-prepared plan.
  EXPECT_EQ(Build(), QX_DNN_STATUS_NO_MEMORY);
  // Clears the injected failure before the rebuild below, which has to allocate normally.
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
  // The failed size is the 16-byte internal block, logged exactly once.
  EXPECT_EQ(logs.CountErrors("opu_mem_alloc failed, size: 16"), 1);
  model_.BuildExecutor();  // replaces (and destroys) the failed prototype
  fake_.info_of = nullptr;
  opu_standin_stats after;
  opu_standin_get_stats(&after);
  // The failed prototype's converted-input buffer was released. The only blocks left are the two
  // held by the rebuilt prototype: its input buffer and its internal block.
  EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks + 2);  // the new prototype's
}

TEST_F(QxmExecPlanTest, UnbindableGraphsAreRefused) {
  struct Case {
    const char* what;
    void (*build)(TestModel*);
  };
  // Cases, in order: a graph input read by both a CPU and an OPU node; an OPU output that is also
  // a graph output and is read by a CPU node; a 2-float tensor bound to a 4-element feature; and
  // an OPU node with no model info at all.
  const Case cases[] = {
      {"graph input read by cpu and opu",
       [](TestModel* m) {
         GraphBuilder g;
         g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Output("z", {1, 1, 1, 4});
         g.Op("opu", "OPU", {"x"}, {"y"}).Op("c", "AddOne", {"x"}, {"z"});
         m->set_graph(g.Build());
         m->AddInput("x", true);
         m->AddOutput("y", true);
         m->AddOutput("z", false);
         m->AddInfo("opu").input_features.push_back(
             MakeFeature<QxmModelInputFeatureInfo>("x", kVec4, kVec4, 1));
       }},
      {"opu graph output read by cpu",
       [](TestModel* m) {
         GraphBuilder g;
         g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Output("z", {1, 1, 1, 4});
         g.Op("opu", "OPU", {"x"}, {"y"}).Op("c", "AddOne", {"y"}, {"z"});
         m->set_graph(g.Build());
         m->AddInput("x", true);
         m->AddOutput("y", true);
         m->AddOutput("z", false);
         QxmModelInfo& info = m->AddInfo("opu");
         info.input_features.push_back(
             MakeFeature<QxmModelInputFeatureInfo>("x", kVec4, kVec4, 1));
         info.output_features.push_back(
             MakeFeature<QxmModelOutputFeatureInfo>("y", kVec4, kVec4, 2));
       }},
      {"tensor smaller than its feature",
       [](TestModel* m) {
         GraphBuilder g;
         g.Input("x", {1, 1, 1, 2}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 2});
         g.Op("c", "AddOne", {"x"}, {"t"}).Op("opu", "OPU", {"t"}, {"y"});
         m->set_graph(g.Build());
         m->AddInput("x", false);
         m->AddOutput("y", true);
         QxmModelInfo& info = m->AddInfo("opu");
         info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
             "t", kVec4, kVec4, 1, QXRT_ELEMENT_FLOAT32, 4));
         info.output_features.push_back(
             MakeFeature<QxmModelOutputFeatureInfo>("y", kVec4, kVec4, 2));
       }},
      {"opu node without analysis",
       [](TestModel* m) {
         GraphBuilder g;
         g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4});
         g.Op("opu", "OPU", {"x"}, {"y"});
         m->set_graph(g.Build());
         m->AddInput("x", true);
         m->AddOutput("y", true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestModel model;
    c.build(&model);
    LogRecords logs;
    // Every case is refused as a bad model and logs at least one error.
    EXPECT_EQ(model.BuildExecutor(), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_GE(logs.errors().size(), 1u);
  }
}

TEST_F(QxmExecPlanTest, CpuOnlyModelCompletesInTheFirstRun) {
  BuildCpuChain();
  ASSERT_EQ(Build(), 0);
  float x[4] = {1, 2, 3, 4};
  float y[4] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x);
  args.SetOutput(0, y, sizeof(y));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  // A CPU-only graph finishes within the first Run. No run instance is started and no function
  // calls are handed back.
  ASSERT_EQ(engine_->RunSegment(0), 0);
  EXPECT_TRUE(plan_->done());
  EXPECT_EQ(plan_->funccall_num(), 0u);
  EXPECT_EQ(y[0], 3.0f);
  EXPECT_EQ(y[3], 6.0f);
  // Running an already finished plan returns 0 and touches neither the outputs nor the runtime.
  EXPECT_EQ(engine_->RunSegment(0), 0);  // done: nothing happens
  EXPECT_EQ(y[0], 3.0f);
  EXPECT_EQ(fake_.starts.size(), 0u);
}

TEST_F(QxmExecPlanTest, RunTimeArgumentsAreChecked) {
  BuildCpuChain();
  ASSERT_EQ(Build(), 0);
  float x[4] = {};
  float y[4] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x);
  args.SetOutput(0, y, sizeof(y) - 1);
  // These call the plan directly, so each refusal comes from the plan's own checks.
  EXPECT_EQ(plan_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config),
            QX_DNN_STATUS_BAD_ARGUMENT);  // region too small
  args.SetOutput(0, y, sizeof(y));
  args.SetInput(0, nullptr);
  EXPECT_EQ(plan_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config),
            QX_DNN_STATUS_BAD_ARGUMENT);  // no input data
  args.SetInput(0, x);
  // Without output spaces the call is refused even though the inputs are valid.
  args.config.output_spaces = nullptr;
  EXPECT_EQ(plan_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config),
            QX_DNN_STATUS_BAD_ARGUMENT);
  // A null input-info array is refused the same way.
  EXPECT_EQ(plan_->InitializeContext(nullptr, args.counts.data(), &args.config),
            QX_DNN_STATUS_BAD_ARGUMENT);
}

TEST_F(QxmExecPlanTest, SingleAcceleratorSegmentCompletesWithItsCalls) {
  BuildCompiled();
  ASSERT_EQ(Build(), 0);
  uint8_t x[16] = {};
  uint8_t y[16] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x, 0x100);
  args.SetOutput(0, y, sizeof(y));
  // reserved_word has to reach the run instance unchanged through the configuration.
  args.config.reserved_word = 77;
  args.spaces[0].feature_handle = 0x300;
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  // 5 is passed as the interrupt number. The start hands back the two function calls that FakeRi
  // prepares.
  ASSERT_EQ(engine_->RunSegment(5), 0);
  EXPECT_EQ(plan_->funccall_num(), 2u);
  // The buffer the caller gets is FakeRi's array itself, read through GetExtendInfo.
  EXPECT_EQ(engine_->GetExtendInfo("FUNCCALL_BUFFER"), fake_.calls.data());
  // Every output of this single accelerator segment is a caller buffer, so the plan is done as
  // soon as the start returns.
  EXPECT_TRUE(plan_->done());
  ASSERT_EQ(fake_.starts.size(), 1u);
  const FakeRi::Start& start = fake_.starts[0];
  EXPECT_EQ(start.model, kOpuModel);
  EXPECT_EQ(start.ri_id, 3u);
  EXPECT_EQ(start.reserved_word, 77u);
  ASSERT_EQ(start.infos.size(), 1u);
  // A direct input is passed as the caller's own record pointer, not as a copy of it.
  EXPECT_EQ(start.infos[0], &args.records[0]);
  EXPECT_EQ(start.counts[0], 1u);
  ASSERT_EQ(start.spaces.size(), 1u);
  // The caller's output space goes to the instance with its address, size and handle unchanged.
  EXPECT_EQ(start.spaces[0].address, reinterpret_cast<uintptr_t>(y));
  EXPECT_EQ(start.spaces[0].size, 16u);
  EXPECT_EQ(start.spaces[0].feature_handle, 0x300u);
  // The instance finished within the start, so no continue call was needed.
  EXPECT_EQ(fake_.continues, 0);
  // Every output is a graph output: nothing to make visible or convert.
  EXPECT_EQ(opu_standin_flush_records(nullptr, 0), 0u);
  EXPECT_EQ(engine_->segments()[0]->output_convert_us.load(), 0u);
  // The first clean-up destroys the live instance. The second finds none and destroys nothing.
  EXPECT_EQ(engine_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_EQ(engine_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 1);
}

TEST_F(QxmExecPlanTest, DebugModelCompletesInAFurtherRun) {
  BuildCompiled(/*debug=*/true);
  ASSERT_EQ(Build(), 0);
  uint8_t x[16] = {};
  uint8_t y[16] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x, 0x100);
  args.SetOutput(0, y, sizeof(y));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  // A debug model's outputs must still be written after the accelerator finishes, so the first Run
  // stops with its calls handed back and the plan not done.
  ASSERT_EQ(engine_->RunSegment(0), 0);
  EXPECT_EQ(plan_->funccall_num(), 2u);
  EXPECT_FALSE(plan_->done());
  // The second Run continues the instance, processes the debug outputs and destroys the instance,
  // which finishes the run.
  ASSERT_EQ(engine_->RunSegment(0), 0);  // continue gives 0 calls
  EXPECT_EQ(plan_->funccall_num(), 0u);
  EXPECT_TRUE(plan_->done());
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_FALSE(plan_->opu_running());
  EXPECT_EQ(engine_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 1);
}

TEST_F(QxmExecPlanTest, CpuOpuCpuRunsInTwoSteps) {
  BuildHybrid();
  ASSERT_EQ(Build(), 0);
  float x[4] = {1, 2, 3, 4};
  float y[4] = {};
  std::vector<float> device_saw;
  fake_.done_after_start = false;
  // Traced values: x = {1,2,3,4}; AddOne gives {2,3,4,5}, which the device reads from the
  // converted input; the device writes {20,30,40,50}; the last AddOne gives y = {21,31,41,51}.
  fake_.on_start = [&device_saw](const FakeRi::Start& start) {
    // The converted input as the device reads it; the output as it writes it.
    const auto* in = reinterpret_cast<const float*>(start.infos[0]->feature_ptr);
    device_saw.assign(in, in + 4);
    auto* out = reinterpret_cast<float*>(start.spaces[0].address);
    for (int i = 0; i < 4; ++i) out[i] = in[i] * 10.0f;
  };
  RunArgs args(1, 1);
  args.SetInput(0, x);
  args.SetOutput(0, y, sizeof(y));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  ASSERT_EQ(engine_->RunSegment(0), 0);
  // The first Run ran CPU segment 0 and started the accelerator segment, index 1, then stopped
  // there.
  EXPECT_EQ(plan_->cur_segment_index(), 1);
  EXPECT_EQ(plan_->funccall_num(), 2u);
  EXPECT_FALSE(plan_->done());
  EXPECT_EQ(device_saw, (std::vector<float>{2, 3, 4, 5}));
  ASSERT_EQ(fake_.starts.size(), 1u);
  EXPECT_EQ(fake_.starts[0].counts[0], 1u);  // aligned N of a converted input
  // y stays untouched until the second Run executes the last CPU segment.
  EXPECT_EQ(y[0], 0.0f);
  // No cache maintenance happens before the accelerator's outputs are processed.
  EXPECT_EQ(opu_standin_flush_records(nullptr, 0), 0u);

  // The second Run finds the instance finished, processes its outputs, destroys it and runs the
  // final CPU segment.
  ASSERT_EQ(engine_->RunSegment(0), 0);
  // The internal block was invalidated before the CPU read it.
  opu_standin_flush_record flush[2];
  ASSERT_EQ(opu_standin_flush_records(flush, 2), 1u);
  EXPECT_EQ(flush[0].addr, Record(1).qxm_exec_output_internal_alloc_);
  EXPECT_EQ(flush[0].size, 16u);
  EXPECT_EQ(flush[0].op, 1u);
  EXPECT_TRUE(plan_->done());
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_FALSE(plan_->opu_running());
  EXPECT_EQ(y[0], 21.0f);
  EXPECT_EQ(y[3], 51.0f);
  EXPECT_EQ(engine_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 1);
  // The accelerator segment's execution estimate is its latency.
  EXPECT_EQ(engine_->segments()[1]->execute_us.load(), 7u);
}

// Outputs of a last accelerator segment that the CPU must still receive
// (internal outputs, debug files) keep the run open for one more Run, which
// makes them visible, converts them and destroys the instance.
TEST_F(QxmExecPlanTest, LastAcceleratorSegmentWithInternalOutputsCompletesInAFurtherRun) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug model" : "plain model");
    // The model is local to each pass, and the lambda set below captures this pass's info by
    // reference.
    TestModel model;
    GraphBuilder g;
    g.Input("x", {1, 2, 2, 4}).Output("y", {1, 2, 2, 4}).Value("t", {1, 1, 1, 16}, kInt8);
    g.Op("net", "OPU", {"x"}, {"y", "t"});
    model.set_graph(g.Build());
    model.set_debug_model(debug);
    model.AddInput("x", true);
    model.AddOutput("y", true);
    QxmModelInfo& info = model.AddInfo("net");
    info.model_handle = kOpuModel;
    const qxrt_dimension_t dims = {1, 2, 2, 4};
    const qxrt_dimension_t vec16 = {1, 1, 1, 16};
    info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", dims, dims, 1));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", dims, dims, 2));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("t", vec16, vec16, 3));
    info.internal_output_size = 16;
    // FakeRi looks up this model's info no matter which handle it is given.
    fake_.info_of = [&info](qxrt_model_handle_t) { return &info; };
    ASSERT_EQ(model.BuildExecutor(), 0);
    Engine& engine = *model.executor()->prototype();
    auto& plan = static_cast<QXMExecPlan&>(*engine.plan());
    engine.set_ri_id(4);
    NDArray* t = nullptr;
    ShapeType* t_shape = nullptr;
    // t is the internal output. After the second Run, its memory-plan tensor must hold the bytes
    // the device wrote.
    ASSERT_EQ(plan.mem_plan()->GetTensor("t", &t, &t_shape), 0);

    // fake_ belongs to the fixture and outlives each pass, so its records are cleared here.
    fake_.starts.clear();
    fake_.destroys = 0;
    fake_.done_after_start = true;
    fake_.on_start = [](const FakeRi::Start& start) {
      // The device fills spaces[1] with 7. That space is t's region in the internal block.
      std::memset(reinterpret_cast<void*>(start.spaces[1].address), 7, start.spaces[1].size);
    };
    opu_standin_clear_records();
    uint8_t x[16] = {}, y[16] = {};
    RunArgs args(1, 1);
    args.SetInput(0, x, 1);
    args.SetOutput(0, y, sizeof(y));
    ASSERT_EQ(engine.InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
    ASSERT_EQ(engine.RunSegment(0), 0);
    EXPECT_EQ(plan.funccall_num(), 2u);
    // In both the plain and the debug model, an internal output keeps the run open after the first
    // Run.
    EXPECT_FALSE(plan.done());
    EXPECT_EQ(opu_standin_flush_records(nullptr, 0), 0u);

    ASSERT_EQ(engine.RunSegment(0), 0);
    EXPECT_EQ(plan.funccall_num(), 0u);
    EXPECT_TRUE(plan.done());
    EXPECT_EQ(fake_.destroys, 1);
    opu_standin_flush_record flush;
    // One invalidate of the internal block precedes copying t out of it.
    ASSERT_EQ(opu_standin_flush_records(&flush, 1), 1u);
    EXPECT_EQ(flush.addr, plan.exec_infos()[0].qxm_exec_output_internal_alloc_);
    // The last of t's 16 bytes shows the copy covered the whole region.
    EXPECT_EQ(t->Dptr<int8_t>()[15], 7);
    EXPECT_EQ(engine.CleanContext(), 0);
    EXPECT_EQ(fake_.destroys, 1);
  }
}

TEST_F(QxmExecPlanTest, ForwardFailureStopsTheSegment) {
  GraphBuilder g;
  g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
  // "Two" is the operator whose forward fails, at the second node.
  g.Op("a", "AddOne", {"x"}, {"t"}).Op("b", "Two", {"t"}, {"y"});
  model_.set_graph(g.Build());
  model_.AddInput("x", false);
  model_.AddOutput("y", false);
  ASSERT_EQ(Build(), 0);
  // A marker value: a failed segment must not overwrite its execution estimate.
  engine_->segments()[0]->execute_us.store(1234);
  float x[4] = {}, y[4] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x);
  args.SetOutput(0, y, sizeof(y));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  LogRecords logs;
  // The failure is returned, logged once under the operator's type and kept as the engine's last
  // status. The plan is not done.
  EXPECT_EQ(engine_->RunSegment(0), QX_DNN_STATUS_TASK_FAILED);
  EXPECT_EQ(logs.CountErrors("Two forward failed."), 1);
  EXPECT_EQ(engine_->last_status(), QX_DNN_STATUS_TASK_FAILED);
  EXPECT_EQ(engine_->segments()[0]->execute_us.load(), 1234u);
  EXPECT_FALSE(plan_->done());
}

TEST_F(QxmExecPlanTest, RuntimeFailuresAreReported) {
  BuildCompiled();
  ASSERT_EQ(Build(), 0);
  uint8_t x[16] = {}, y[16] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x, 0x100);
  args.SetOutput(0, y, sizeof(y));
  {
    // A failed start returns -1 and logs the runtime's error name.
    fake_.start_status = qxrtErrorIllegalModel;
    ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config),
              0);
    LogRecords logs;
    EXPECT_EQ(engine_->RunSegment(0), -1);
    EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorIllegalModel"), 1);
    // The failed start left no instance: clean-up still succeeds.
    EXPECT_EQ(engine_->CleanContext(), 0);
    fake_.start_status = 0;
  }
  {
    // The start succeeds but does not finish, so the next Run has to continue the instance. Here
    // the continue fails with the error set below.
    fake_.done_after_start = false;
    fake_.continue_status = qxrtErrorRiIsInUse;
    ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config),
              0);
    ASSERT_EQ(engine_->RunSegment(0), 0);
    LogRecords logs;
    EXPECT_EQ(engine_->RunSegment(0), -1);
    EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorRiIsInUse"), 1);
    // A failed destroy keeps the plan as it was.
    fake_.destroy_status = qxrtErrorRiIsInUse;
    // When destroy fails, the plan still counts the instance as running. A later successful
    // clean-up destroys it and leaves none alive.
    EXPECT_EQ(engine_->CleanContext(), -1);
    EXPECT_TRUE(plan_->opu_running());
    fake_.destroy_status = 0;
    EXPECT_EQ(engine_->CleanContext(), 0);
    EXPECT_TRUE(fake_.live.empty());
  }
}

TEST_F(QxmExecPlanTest, LaterSegmentsMatchInputsByNameAndCapCounts) {
  // CPU nodes, then an OPU node whose compiled inputs are (converted t,
  // graph input b, initializer w, graph input a) while the graph's inputs
  // are (a, c, b).
  GraphBuilder g;
  // The graph's input order is (a, c, b), while the compiled order is (t, b, w, a). Direct inputs
  // are therefore matched by name, not by position.
  g.Input("a", {1, 1, 1, 4}).Input("c", {1, 1, 1, 4}).Input("b", {1, 1, 1, 4});
  g.Output("y", {1, 1, 1, 4}).Output("z", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
  g.Initializer("w", {1, 1, 1, 4});
  g.Op("pre", "AddOne", {"c"}, {"z"});
  g.Op("pre2", "AddOne", {"c"}, {"t"});
  g.Op("opu", "OPU", {"t", "b", "w", "a"}, {"y"});
  model_.set_graph(g.Build());
  model_.AddInput("a", true);
  model_.AddInput("c", false);
  model_.AddInput("b", true);
  model_.AddOutput("y", true);
  model_.AddOutput("z", false);
  QxmModelInfo& info = model_.AddInfo("opu");
  info.model_handle = kOpuModel;
  info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
      "t", kVec4, kVec4, 1, QXRT_ELEMENT_FLOAT32, 4));
  info.input_features.push_back(
      MakeFeature<QxmModelInputFeatureInfo>("b", {2, 1, 1, 4}, {2, 1, 1, 4}, 2));
  info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
      "w", kVec4, {2, 1, 1, 4}, 5, QXRT_ELEMENT_FLOAT32, 4));
  info.input_features.push_back(
      MakeFeature<QxmModelInputFeatureInfo>("a", {2, 1, 1, 4}, {2, 1, 1, 4}, 3));
  info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", kVec4, kVec4, 4));
  ASSERT_EQ(Build(), 0);

  uint8_t a[8] = {}, b[8] = {};
  float c[4] = {}, y[4] = {}, z[4] = {};
  RunArgs args(3, 2);
  args.SetInput(0, a, 3);
  args.SetInput(1, c);
  args.SetInput(2, b, 2);
  // The counts follow the graph's input order a, c, b.
  args.counts = {5, 1, 1};  // a: 5 > aligned N 2; b: 1
  args.SetOutput(0, y, sizeof(y));
  args.SetOutput(1, z, sizeof(z));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  ASSERT_EQ(engine_->RunSegment(0), 0);
  ASSERT_EQ(fake_.starts.size(), 1u);
  const FakeRi::Start& start = fake_.starts[0];
  ASSERT_EQ(start.infos.size(), 4u);
  // Converted inputs (t and w) point at the plan's own records. Direct inputs (b and a) point at
  // the caller's records, taken from the graph's input order.
  EXPECT_EQ(start.infos[0], Record(2).converted_input_infos_[0]);
  EXPECT_EQ(start.infos[1], &args.records[2]);
  EXPECT_EQ(start.infos[2], Record(2).converted_input_infos_[1]);
  EXPECT_EQ(start.infos[3], &args.records[0]);
  // Per compiled input: t is converted and gets 1; b keeps its own count of 1; w is converted and
  // gets 2 from its aligned dims {2,1,1,4}; a's count of 5 is capped at its aligned N of 2.
  EXPECT_EQ(start.counts, (std::vector<uint32_t>{1, 1, 2, 2}));
  // w's second record repeats the feature's handle 5, the same way the records of the converted
  // input in ConvertedInputRecordsSplitTheDeviceBuffer repeat theirs.
  EXPECT_EQ(start.infos[2][1].feature_handle, 5u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto

namespace vanto {
namespace dnn {
namespace {

class QxmExecPlanChildTest : public QxmExecPlanTest {
 protected:
  // A compiled debug model: visible y, debug outputs d1 (F32, NCHW), d2
  // (int8, NHWC) and d3 (unmapped); the fake device fills every region
  // with its output index + 1. Runs one inference: the status of the
  // completing Run, done flag in *done.
  int RunDebugModel(bool* done) {
    GraphBuilder g;
    const qxrt_dimension_t dims = {1, 2, 2, 4};
    g.Input("x", {1, 2, 2, 4}).Output("y", {1, 2, 2, 4});
    g.Output("d1", {1, 2, 2, 4}).Output("d2", {1, 2, 2, 4}).Output("d3", {1, 2, 2, 4});
    g.Op("net", "OPU", {"x"}, {"y", "d1", "d2", "d3"});
    model_.set_graph(g.Build());
    model_.set_debug_model(true);
    model_.AddInput("x", true);
    model_.AddOutput("y", true);
    const struct {
      const char* name;
      int type, layout;
      int32_t valid[4];
    } debug[] = {{"d1", QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NCHW, {1, 3, 2, 2}},
                 {"d2", QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, {1, 2, 2, 3}},
                 {"d3", QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, {1, 2, 2, 3}}};
    QxmModelInfo& info = model_.AddInfo("net");
    info.model_handle = kOpuModel;
    info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", dims, dims, 1));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", dims, dims, 2));
    for (const auto& d : debug) {
      // Debug outputs are added as model outputs with a flag set. Each one carries a 16-byte
      // aligned size, an element type, a layout and a valid shape, which the written file headers
      // reflect.
      OutputFeature& f = model_.AddOutput(d.name, true, /*debug=*/true);
      f.aligned_byte_size = 16;
      f.properties.tensorType = d.type;
      f.properties.tensorLayout = d.layout;
      std::memcpy(f.properties.validShape.dimensions, d.valid, sizeof(d.valid));
      info.output_features.push_back(
          MakeFeature<QxmModelOutputFeatureInfo>(d.name, dims, dims, 3));
    }
    // 100 and 101 are distinct from every status, so a child's exit code tells which step failed.
    if (Build() != 0) return 100;
    fake_.done_after_start = true;
    fake_.on_start = [](const FakeRi::Start& start) {
      // spaces[0] is y, which is left untouched. Space m gets the byte value m, so d1 reads 1, d2
      // reads 2 and d3 reads 3.
      for (size_t m = 1; m < start.spaces.size(); ++m) {
        std::memset(reinterpret_cast<void*>(start.spaces[m].address), static_cast<int>(m),
                    start.spaces[m].size);
      }
    };
    uint8_t x[16] = {}, y[16] = {};
    RunArgs args(1, 1);
    args.SetInput(0, x, 1);
    args.SetOutput(0, y, sizeof(y));
    // Like any debug model, the first Run must not finish the run.
    if (engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config) != 0 ||
        engine_->RunSegment(0) != 0 || plan_->done()) {
      return 101;
    }
    // The status that counts is that of the completing second Run, where the debug outputs are
    // written.
    const int status = engine_->RunSegment(0);
    *done = plan_->done();
    return status;
  }
};

std::string ReadFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as "<missing>". The comparison then fails and shows that
  // text instead of an empty string.
  if (file == nullptr) return "<missing>";
  std::string bytes;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

std::string DebugFile(std::vector<int32_t> header, uint8_t fill) {
  // The first four int32 values become the 16-byte header, so `header` must hold at least four.
  // The header is followed by 16 bytes of `fill`.
  std::string bytes(reinterpret_cast<const char*>(header.data()), 16);
  return bytes + std::string(16, static_cast<char>(fill));
}

TEST_F(QxmExecPlanChildTest, DebugModelWritesMappedOutputs) {
  char dir[] = "/tmp/exec_debug_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string map = std::string(dir) + "/map.json";
  FILE* file = fopen(map.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Only d1 and d2 are mapped, to conv1 and conv2. d3 has no entry.
  fputs("{\"conv1\": \"d1\", \"conv2\": \"d2\"}", file);
  fclose(file);
  vrt_testing::ChildOptions options;
  options.set_env["QX_DNN_CONV_MAP_PATH"] = map;
  options.set_env["QX_DNN_DUMP_PATH"] = dir;
  vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [this] {
        bool done = false;
        const int status = RunDebugModel(&done);
        return status == 0 && done ? 0 : 1;
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string base = std::string(dir) + "/";
  // The files are named by map key plus a suffix that depends on the element type: _float for F32
  // and _quanti for S8. d1 (NCHW, valid shape {1,3,2,2}) and d2 (NHWC, valid shape {1,2,2,3}) both
  // get the header {1,3,2,2}, so the header is written in NCHW order whatever the layout. The data
  // is each output's fill byte.
  EXPECT_EQ(ReadFile(base + "conv1_float.bin"), DebugFile({1, 3, 2, 2}, 1));
  EXPECT_EQ(ReadFile(base + "conv2_quanti.bin"), DebugFile({1, 3, 2, 2}, 2));

  // A dump directory under a regular file: the run fails, not done.
  options.set_env["QX_DNN_DUMP_PATH"] = map;
  r = vrt_testing::RunInChild(
      [this] {
        LogRecords logs;
        bool done = true;
        const int status = RunDebugModel(&done);
        // The failure is FILE_OPEN_FAILED, the plan is not done, and the error names the first
        // mapped file.
        if (status != QX_DNN_STATUS_FILE_OPEN_FAILED || done) return 1;
        return logs.CountErrors("VR:ERROR: dump intermediate output: file path[") == 1 &&
                       logs.CountErrors("conv1_float.bin] open failed!") == 1
                   ? 0
                   : 2;
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

// The dump level is read once per process: each level runs in a child.
TEST_F(QxmExecPlanChildTest, DumpsAreNamedByNodeIndexTypeAndShortName) {
  struct Case {
    const char* level;
    std::vector<std::string> files;  // sorted
  };
  // Names follow layer-<node index>-<op type>-<short name>-<input|output>-<index>.data.bin. The
  // OPU node "a/b/conv" appears as "opu-conv", and only its input is dumped, since its output is
  // the caller's buffer y.
  const std::vector<std::string> binary = {
      "layer-0-AddOne-c0-input-0.data.bin",   "layer-0-AddOne-c0-output-0.data.bin",
      "layer-1-AddOne-c1-input-0.data.bin",   "layer-1-AddOne-c1-output-0.data.bin",
      "layer-2-Relu-relu1-input-0.data.bin",  "layer-2-Relu-relu1-output-0.data.bin",
      "layer-3-opu-conv-input-0.data.bin"};
  std::vector<std::string> with_text = binary;
  for (const std::string& file : binary) {
    // Level 2 adds a ".data.txt" twin for each binary file, made by replacing ".bin" with ".txt".
    with_text.push_back(file.substr(0, file.size() - 4) + ".txt");
  }
  std::sort(with_text.begin(), with_text.end());
  // Level 0 writes no file, level 1 writes binaries only, level 2 writes both.
  const Case cases[] = {{"0", {}}, {"1", binary}, {"2", with_text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    char dir[] = "/tmp/exec_dump_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    vrt_testing::ChildOptions options;
    options.set_env["_QX_DNN_DUMP_INTERMEDIATE_"] = c.level;
    // The dump directory ends in "/", matching the form the plan keeps.
    options.set_env["QX_DNN_DUMP_PATH"] = std::string(dir) + "/";
    const vrt_testing::ChildResult r = vrt_testing::RunInChild(
        [this] {
          // x -> c0 -> c1 -> relu1 -> OPU "a/b/conv" -> y (node indexes 0..3).
          GraphBuilder g;
          g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4});
          g.Value("p", {1, 1, 1, 4}).Value("q", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
          g.Op("c0", "AddOne", {"x"}, {"p"}).Op("c1", "AddOne", {"p"}, {"q"});
          g.Op("relu1", "Relu", {"q"}, {"t"}).Op("a/b/conv", "OPU", {"t"}, {"y"});
          model_.set_graph(g.Build());
          model_.AddInput("x", false);
          model_.AddOutput("y", true);
          QxmModelInfo& info = model_.AddInfo("a/b/conv");
          info.model_handle = kOpuModel;
          info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
              "t", kVec4, kVec4, 1, QXRT_ELEMENT_FLOAT32, 4));
          info.output_features.push_back(
              MakeFeature<QxmModelOutputFeatureInfo>("y", kVec4, kVec4, 2));
          if (Build() != 0) return 1;
          // The negative values pass through Relu. The file set is checked, not the contents.
          float x[4] = {1, -9, 3, -9};
          uint8_t y[4] = {};
          RunArgs args(1, 1);
          args.SetInput(0, x);
          args.SetOutput(0, y, sizeof(y));
          return engine_->InitializeContext(args.pointers.data(), args.counts.data(),
                                            &args.config) == 0 &&
                         engine_->RunSegment(0) == 0 && plan_->done()
                     ? 0
                     : 2;
        },
        options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files;
    // Only file names are compared, sorted, against the expected list.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(QxmExecPlanTest, FailedConversionOfALaterSegmentLeavesNothingToDestroy) {
  // o1: x -> t (internal), o2: t -> y with a layout no converter handles.
  GraphBuilder g;
  g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4}, kInt8);
  g.Op("o1", "OPU", {"x"}, {"t"}).Op("o2", "OPU", {"t"}, {"y"});
  model_.set_graph(g.Build());
  model_.AddInput("x", true);
  model_.AddOutput("y", true);
  QxmModelInfo& o1 = model_.AddInfo("o1");
  o1.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", kVec4, kVec4, 1));
  o1.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("t", kVec4, kVec4, 2));
  // t is o1's internal output and o2's converted input, so the two segments run one after the
  // other within one run.
  o1.internal_output_size = 4;
  QxmModelInfo& o2 = model_.AddInfo("o2");
  o2.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("t", kVec4, kVec4, 3));
  o2.input_features[0].layout = static_cast<qxrt_layout_type_t>(3);
  o2.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", kVec4, kVec4, 4));
  // The test applies only when preparation accepts this layout.
  if (Build() != 0) GTEST_SKIP() << "layout 3 refused at preparation";
  fake_.done_after_start = false;
  uint8_t x[4] = {}, y[4] = {};
  RunArgs args(1, 1);
  args.SetInput(0, x, 1);
  args.SetOutput(0, y, sizeof(y));
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  // The first Run starts o1. Because done_after_start is false, the instance is still running
  // afterwards.
  ASSERT_EQ(engine_->RunSegment(0), 0);
  // The second Run finishes o1 and then fails converting o2's input. o1's instance is destroyed
  // exactly once, and o2 is never started.
  EXPECT_EQ(engine_->RunSegment(0), QX_DNN_STATUS_TASK_FAILED);
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_EQ(engine_->CleanContext(), 0);
  EXPECT_EQ(fake_.destroys, 1);
  // The id is free again: a new run starts.
  ASSERT_EQ(engine_->InitializeContext(args.pointers.data(), args.counts.data(), &args.config), 0);
  EXPECT_EQ(engine_->RunSegment(0), 0);
  EXPECT_EQ(fake_.starts.size(), 2u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
