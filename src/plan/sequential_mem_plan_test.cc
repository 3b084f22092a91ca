/*
 * Exercises SequentialMemPlan, which gives every intermediate tensor of a graph a numbered slot,
 * reuses slots whose tensors are no longer needed, and then allocates one tensor per slot. Each
 * test builds a small graph with GraphBuilder, calls Build, and then inspects SlotOf, SlotCount,
 * GetTensor and CopyNew. A SlotOf of -1 means the name is not planned. The fixture turns off the
 * injected allocation failure after every test. A randomized test checks the slot rules against
 * lifetimes computed separately from the node list.
 */
#include "plan/sequential_mem_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "layer/layer_test_util.h"
#include "plan/plan_test_util.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace {

// x -> A -> t1 -> B -> t2 -> C -> t3 -> D -> y
std::shared_ptr<Graph> Chain() {
  GraphBuilder g;
  g.Input("x").Output("y").Value("t1").Value("t2").Value("t3");
  g.Op("A", "Op", {"x"}, {"t1"}).Op("B", "Op", {"t1"}, {"t2"});
  g.Op("C", "Op", {"t2"}, {"t3"}).Op("D", "Op", {"t3"}, {"y"});
  return g.Build();
}

// Collects SlotOf for each name into a map, so a whole assignment is compared in one expectation;
// unplanned names show as -1.
std::map<std::string, int> Slots(const SequentialMemPlan& plan,
                                 const std::vector<std::string>& names) {
  std::map<std::string, int> slots;
  for (const std::string& name : names) slots[name] = plan.SlotOf(name);
  return slots;
}

class SequentialMemPlanTest : public ::testing::Test {
 protected:
  // -1 turns the injected allocation failure off again, so a test that sets it cannot make later
  // tests fail.
  void TearDown() override { SequentialMemPlan::FailSlotAllocationForTest(-1); }
};

TEST_F(SequentialMemPlanTest, ChainReusesTheFirstSlot) {
  SequentialMemPlan plan(Chain());
  ASSERT_EQ(plan.Build(), 0);
  // An output's slot is taken before the node's inputs are released, so B's t2 cannot reuse t1's
  // slot 0 and gets 1. C's t3 then takes the freed 0, which makes two slots.
  EXPECT_EQ(plan.SlotCount(), 2);
  EXPECT_EQ(Slots(plan, {"t1", "t2", "t3", "x", "y"}),
            (std::map<std::string, int>{{"t1", 0}, {"t2", 1}, {"t3", 0}, {"x", -1}, {"y", -1}}));
}

TEST_F(SequentialMemPlanTest, FreeListIsFirstInFirstOut) {
  GraphBuilder g;
  g.Input("x");
  for (const char* t : {"t1", "t2", "t3", "t4", "t5", "t6"}) g.Value(t);
  g.Op("A", "Op", {"x"}, {"t1"}).Op("B", "Op", {"x"}, {"t2"}).Op("C", "Op", {"t2"}, {"t3"});
  g.Op("D", "Op", {"t1"}, {"t4"}).Op("E", "Op", {"t3", "t4"}, {"t5"}).Op("F", "Op", {"t5"}, {"t6"});
  SequentialMemPlan plan(g.Build());
  ASSERT_EQ(plan.Build(), 0);
  // Freed in the order t2 (slot 1), t1 (0), t3 (2), t4 (1): t4 takes 1, t5
  // takes 0, and t6 the slot freed first of those left, 2 (a LIFO list gives 1).
  EXPECT_EQ(Slots(plan, {"t1", "t2", "t3", "t4", "t5", "t6"}),
            (std::map<std::string, int>{
                {"t1", 0}, {"t2", 1}, {"t3", 2}, {"t4", 1}, {"t5", 0}, {"t6", 2}}));
  EXPECT_EQ(plan.SlotCount(), 3);
}

TEST_F(SequentialMemPlanTest, UnconsumedOutputFreesItsSlotAfterItsProducer) {
  GraphBuilder g;
  g.Input("x").Output("y").Value("a").Value("dead").Value("b");
  g.Op("A", "Op", {"x"}, {"a", "dead"}).Op("B", "Op", {"a"}, {"b"}).Op("C", "Op", {"b"}, {"y"});
  SequentialMemPlan plan(g.Build());
  ASSERT_EQ(plan.Build(), 0);
  // dead is written by A and read by no node, so its slot 1 is released right after A. B's b
  // reuses it while a still holds 0.
  EXPECT_EQ(Slots(plan, {"a", "dead", "b"}),
            (std::map<std::string, int>{{"a", 0}, {"dead", 1}, {"b", 1}}));
}

TEST_F(SequentialMemPlanTest, TwiceListedInputIsReleasedAfterBothUses) {
  GraphBuilder g;
  g.Input("x").Value("a").Value("b").Value("c").Value("d");
  g.Op("A", "Op", {"x"}, {"a"}).Op("B", "Op", {"a", "a"}, {"b"});
  g.Op("C", "Op", {"b"}, {"c"}).Op("D", "Op", {"c"}, {"d"});
  SequentialMemPlan plan(g.Build());
  ASSERT_EQ(plan.Build(), 0);
  // a is listed twice by B but released once. With first-in-first-out reuse, C's c takes 0, b's
  // slot 1 is freed after C, and D's d takes 1. A double release would leave 0 queued twice and
  // give d slot 0.
  EXPECT_EQ(Slots(plan, {"a", "b", "c", "d"}),
            (std::map<std::string, int>{{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}}));
}

TEST_F(SequentialMemPlanTest, GraphOutputsAndInitializersAreNotPlanned) {
  GraphBuilder g;
  // y is a graph output that also has a value info, and w is an initializer; neither gets a slot,
  // so only t does.
  g.Input("x").Output("y").Output("z").Initializer("w", {3}).Value("y").Value("t");
  g.Op("A", "Op", {"x"}, {"y"}).Op("B", "Op", {"y", "w"}, {"t"}).Op("C", "Op", {"t"}, {"z"});
  auto graph = g.Build();
  SequentialMemPlan plan(graph);
  ASSERT_EQ(plan.Build(), 0);
  EXPECT_EQ(plan.SlotCount(), 1);
  EXPECT_EQ(plan.SlotOf("y"), -1);
  EXPECT_EQ(plan.SlotOf("w"), -1);

  // The pointers are preset to a non-null dummy to show that a failing GetTensor clears both
  // outputs.
  NDArray* tensor = reinterpret_cast<NDArray*>(1);
  ShapeType* shape = reinterpret_cast<ShapeType*>(1);
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.GetTensor("y", &tensor, &shape), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(tensor, nullptr);
  EXPECT_EQ(shape, nullptr);
  // An unknown name fails the same way. Each failure writes one error record, hence two.
  EXPECT_EQ(plan.GetTensor("nowhere", &tensor, &shape), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(log.size(), 2u);

  // Initializers are served from the graph itself: the graph's own tensor and shape objects come
  // back.
  ASSERT_EQ(plan.GetTensor("w", &tensor, &shape), 0);
  EXPECT_EQ(tensor, graph->initializers().at("w").get());
  EXPECT_EQ(shape, graph->initializer_shapes().at("w").get());
}

TEST_F(SequentialMemPlanTest, GraphInputNamedAsANodeOutputIsPlanned) {
  GraphBuilder g;
  // x is both the graph input and A's output; as A's output it is planned and gets slot 0.
  g.Input("x").Value("x");
  g.Op("A", "Op", {"x"}, {"x"});
  SequentialMemPlan plan(g.Build());
  ASSERT_EQ(plan.Build(), 0);
  EXPECT_EQ(plan.SlotOf("x"), 0);
}

TEST_F(SequentialMemPlanTest, SlotTakesItsLargestTensor) {
  GraphBuilder g;
  g.Input("x").Output("y");
  g.Value("small", {250}).Value("mid", {10}).Value("big", {1000});
  g.Op("A", "Op", {"x"}, {"small"}).Op("B", "Op", {"small"}, {"mid"});
  g.Op("C", "Op", {"mid"}, {"big"}).Op("D", "Op", {"big"}, {"y"});
  auto graph = g.Build();
  SequentialMemPlan plan(graph);
  ASSERT_EQ(plan.Build(), 0);
  ASSERT_EQ(plan.SlotOf("small"), plan.SlotOf("big"));

  NDArray* tensor = nullptr;
  ShapeType* shape = nullptr;
  // small (250 elements) and big (1000) share slot 0 because small dies at B. The slot's tensor
  // takes the largest shape: 1000 float32 elements make 4000 bytes. Each name still reports its
  // own value info as its shape.
  ASSERT_EQ(plan.GetTensor("small", &tensor, &shape), 0);
  EXPECT_EQ(tensor->Shape(), TShape({1000}));
  EXPECT_EQ(tensor->chunk()->size, 4000u);
  EXPECT_EQ(shape, graph->value_infos().at("small").get());
  NDArray* big = nullptr;
  ASSERT_EQ(plan.GetTensor("big", &big, &shape), 0);
  // Both names resolve to the same NDArray object.
  EXPECT_EQ(big, tensor);
  EXPECT_EQ(shape, graph->value_infos().at("big").get());
}

TEST_F(SequentialMemPlanTest, PlannedNameWithoutValueInfoGetsTheSlotAndNoShape) {
  GraphBuilder g;
  g.Input("x").Output("y").Value("t1", {8});
  g.Op("A", "Op", {"x"}, {"t1", "t2"}).Op("B", "Op", {"t1", "t2"}, {"y"});
  // t1 (slot 0) has a value info; t2 has a slot of its own without one.
  SequentialMemPlan plan(g.Build());
  ScopedLogSink log(rtc::LS_ERROR);
  // Build fails here because t2's slot holds no name with a value info to size it. t3 below
  // succeeds because t1 sizes the slot they share.
  EXPECT_EQ(plan.Build(), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(log.Count("tensor t2 has no value info"), 1) << log.All();

  GraphBuilder shared;
  shared.Input("x").Output("y").Value("t1", {8}).Value("t2", {2});
  shared.Op("A", "Op", {"x"}, {"t1"}).Op("B", "Op", {"t1"}, {"t2"}).Op("C", "Op", {"t2"}, {"t3"});
  shared.Op("D", "Op", {"t3"}, {"y"});
  // t3 shares slot 0 with t1, which has a value info.
  SequentialMemPlan plan2(shared.Build());
  ASSERT_EQ(plan2.Build(), 0);
  NDArray* tensor = nullptr;
  // shape is preset to non-null to show that GetTensor sets it to null for a name without a value
  // info.
  ShapeType* shape = reinterpret_cast<ShapeType*>(1);
  ASSERT_EQ(plan2.GetTensor("t3", &tensor, &shape), 0);
  EXPECT_NE(tensor, nullptr);
  EXPECT_EQ(shape, nullptr);
}

TEST_F(SequentialMemPlanTest, ZeroExtentAndAcceleratorOnlyGraphs) {
  GraphBuilder zero;
  zero.Input("x").Output("y").Value("t", {0, 4});
  zero.Op("A", "Op", {"x"}, {"t"}).Op("B", "Op", {"t"}, {"y"});
  SequentialMemPlan plan(zero.Build());
  ASSERT_EQ(plan.Build(), 0);
  NDArray* tensor = nullptr;
  ShapeType* shape = nullptr;
  ASSERT_EQ(plan.GetTensor("t", &tensor, &shape), 0);
  // A zero extent gives a zero-byte chunk, but its data pointer is still set.
  EXPECT_NE(tensor->chunk()->dptr, nullptr);
  EXPECT_EQ(tensor->chunk()->size, 0u);

  GraphBuilder opu;
  // The single OPU node reads the graph input and writes the graph output, so nothing is left to
  // plan: no slots and a traced total of 0.
  opu.Input("x").Output("y").Op("opu", "OPU", {"x"}, {"y"});
  SequentialMemPlan opu_plan(opu.Build());
  ScopedLogSink log(rtc::LS_TRACE);
  ASSERT_EQ(opu_plan.Build(), 0);
  EXPECT_EQ(opu_plan.SlotCount(), 0);
  EXPECT_EQ(log.Count("total mem plan size is 0."), 1) << log.All();
}

TEST_F(SequentialMemPlanTest, TotalIsTraced) {
  GraphBuilder g;
  g.Input("x").Output("y").Value("t1", {10}).Value("t2", {3}, kInt8);
  g.Op("A", "Op", {"x"}, {"t1"}).Op("B", "Op", {"t1"}, {"t2"}).Op("C", "Op", {"t2"}, {"y"});
  SequentialMemPlan plan(g.Build());
  ScopedLogSink log(rtc::LS_TRACE);
  ASSERT_EQ(plan.Build(), 0);
  // t1 and t2 are both in use at B, so they get separate slots. 10 float32 elements make 40 bytes
  // and 3 int8 elements make 3, traced as 43.
  EXPECT_EQ(log.Count("total mem plan size is 43."), 1) << log.All();
}

TEST_F(SequentialMemPlanTest, TensorTooLargeForAnNDArrayIsRefused) {
  GraphBuilder g;
  // 65536 x 65536 x 2 is 2^33 one-byte elements. Build refuses it with exactly one error record
  // naming the tensor.
  g.Input("x").Output("y").Value("huge", {65536, 65536, 2}, kInt8);
  g.Op("A", "Op", {"x"}, {"huge"}).Op("B", "Op", {"huge"}, {"y"});
  SequentialMemPlan plan(g.Build());
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.Build(), QX_DNN_STATUS_BAD_MODEL);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.Bodies()[0].find("tensor huge "), std::string::npos) << log.All();
  EXPECT_EQ(log.Bodies()[0].find("VR:ERROR"), std::string::npos);
}

// Three slots alive at once: a, b, c.
std::shared_ptr<Graph> ThreeSlots() {
  // All three outputs of A are read by B, so a, b and c are alive together and need three slots of
  // 16, 32 and 64 bytes.
  GraphBuilder g;
  g.Input("x").Output("y").Value("a", {4}).Value("b", {8}).Value("c", {16});
  g.Op("A", "Op", {"x"}, {"a", "b", "c"}).Op("B", "Op", {"a", "b", "c"}, {"y"});
  return g.Build();
}

TEST_F(SequentialMemPlanTest, FailedSlotAllocationStopsTheBuild) {
  SequentialMemPlan plan(ThreeSlots());
  // 1 fails the allocation with index 1, which is b's 32-byte slot. Build stops there, so a has
  // storage and b and c do not.
  SequentialMemPlan::FailSlotAllocationForTest(1);
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.Build(), QX_DNN_STATUS_NO_MEMORY);
  EXPECT_EQ(log.Count("No enough memory for tensor allocate, tensor size: 32bytes"), 1)
      << log.All();
  NDArray* tensor = nullptr;
  ShapeType* shape = nullptr;
  EXPECT_EQ(plan.GetTensor("a", &tensor, &shape), 0);
  EXPECT_EQ(plan.GetTensor("b", &tensor, &shape), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(plan.GetTensor("c", &tensor, &shape), QX_DNN_STATUS_BAD_MODEL)
      << "the third slot is not allocated";
  EXPECT_EQ(plan.CopyNew(), nullptr) << "a failed plan is not copied";
}

TEST_F(SequentialMemPlanTest, CopiesHaveEqualShapesAndStorageOfTheirOwn) {
  SequentialMemPlan plan(ThreeSlots());
  ASSERT_EQ(plan.Build(), 0);
  // Each copy allocates its own storage for every slot but keeps the original's shape pointers, as
  // the checks below show.
  std::shared_ptr<MemPlan> one = plan.CopyNew();
  std::shared_ptr<MemPlan> two = plan.CopyNew();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  for (const char* name : {"a", "b", "c"}) {
    NDArray *t0, *t1, *t2;
    ShapeType *s0, *s1, *s2;
    ASSERT_EQ(plan.GetTensor(name, &t0, &s0), 0);
    ASSERT_EQ(one->GetTensor(name, &t1, &s1), 0);
    ASSERT_EQ(two->GetTensor(name, &t2, &s2), 0);
    EXPECT_EQ(t1->Shape(), t0->Shape());
    EXPECT_EQ(t2->Shape(), t0->Shape());
    EXPECT_EQ(s1, s0);
    EXPECT_NE(t1->RawData(), t2->RawData());
    EXPECT_NE(t1->RawData(), t0->RawData());
    // Writing different values through the two copies shows that their storage is really separate,
    // not only at different addresses.
    t1->Dptr<float>()[0] = 1.0f;
    t2->Dptr<float>()[0] = 2.0f;
    EXPECT_EQ(t1->Dptr<float>()[0], 1.0f);
  }
}

TEST_F(SequentialMemPlanTest, FailedCopyIsNull) {
  SequentialMemPlan plan(ThreeSlots());
  ASSERT_EQ(plan.Build(), 0);
  // 2 fails the copy's allocation with index 2, c's 64 bytes, so CopyNew returns null. The
  // injected failure affects that copy only, since the next CopyNew succeeds.
  SequentialMemPlan::FailSlotAllocationForTest(2);
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.CopyNew(), nullptr);
  EXPECT_EQ(log.Count("No enough memory for tensor allocate, tensor size: 64bytes"), 1)
      << log.All();
  EXPECT_NE(plan.CopyNew(), nullptr);
}

// Random graphs against an independent check of lifetimes and sizes.
TEST_F(SequentialMemPlanTest, RandomGraphsNeverShareASlotBetweenLiveTensors) {
  // The fixed seed makes every round reproducible; failures name the round.
  std::mt19937 rng(20240607);
  for (int round = 0; round < 200; ++round) {
    GraphBuilder g;
    g.Input("in").Initializer("w");
    std::vector<std::string> produced = {"in", "w"};
    // Each node reads 1 to 3 names drawn from everything produced so far, including in, w and
    // repeats. It writes 1 or 2 new float tensors of 1 to 64 elements, so the node list is always
    // in a valid order.
    const int node_count = 1 + static_cast<int>(rng() % 12);
    for (int n = 0; n < node_count; ++n) {
      std::vector<std::string> inputs;
      const int input_count = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < input_count; ++i) inputs.push_back(produced[rng() % produced.size()]);
      std::vector<std::string> outputs;
      const int output_count = 1 + static_cast<int>(rng() % 2);
      for (int o = 0; o < output_count; ++o) {
        const std::string name = "n" + std::to_string(n) + "o" + std::to_string(o);
        outputs.push_back(name);
        g.Value(name, {1 + static_cast<uint32_t>(rng() % 64)});
        produced.push_back(name);
      }
      g.Op("n" + std::to_string(n), "Op", inputs, outputs);
    }
    // Half the rounds make the last produced name a graph output, which takes it out of planning.
    if (rng() % 2 != 0) g.Output(produced.back());
    auto graph = g.Build();
    SequentialMemPlan plan(graph);
    ASSERT_EQ(plan.Build(), 0) << "round " << round;

    // Lifetimes by the planning rule, from the node list alone.
    std::map<std::string, std::pair<int, int>> life;
    // A name is planned unless it is an initializer or a graph output, or it is a graph input at a
    // place where it is read.
    auto planned = [&](const std::string& name, bool input) {
      return graph->initializers().count(name) == 0 && graph->output_shapes().count(name) == 0 &&
             (!input || graph->input_shapes().count(name) == 0);
    };
    for (int n = 0; n < static_cast<int>(graph->nodes().size()); ++n) {
      const Node& node = *graph->nodes()[n];
      for (const auto& name : node.inputs()) {
        // Each span runs from the first node touching the name to the last one: try_emplace keeps
        // the first index, and the assignment moves the end.
        if (planned(name, true)) life.try_emplace(name, n, n).first->second.second = n;
      }
      for (const auto& name : node.outputs()) {
        if (planned(name, false)) life.try_emplace(name, n, n).first->second.second = n;
      }
    }
    uint64_t unshared = 0;
    std::set<int> slots;
    for (const auto& [name, span] : life) {
      const int slot = plan.SlotOf(name);
      ASSERT_GE(slot, 0) << name;
      slots.insert(slot);
      // Four bytes per element, because every value here is float32.
      const uint64_t bytes = graph->value_infos().at(name)->shape_.ProdSize() * 4u;
      unshared += bytes;
      NDArray* tensor = nullptr;
      ShapeType* shape = nullptr;
      ASSERT_EQ(plan.GetTensor(name, &tensor, &shape), 0);
      EXPECT_GE(tensor->chunk()->size, bytes) << name;
      for (const auto& [other, other_span] : life) {
        if (other == name || plan.SlotOf(other) != slot) continue;
        // Two names in one slot must have disjoint spans. A name last read at node n and one first
        // written at n count as overlapping, since outputs are placed before inputs are released.
        EXPECT_TRUE(span.second < other_span.first || other_span.second < span.first)
            << name << " and " << other << " overlap in slot " << slot << ", round " << round;
      }
    }
    // The slots used by planned names must account for the whole SlotCount, so no slot is
    // allocated without a user.
    EXPECT_EQ(static_cast<int>(slots.size()), plan.SlotCount());
    uint64_t total = 0;
    // Each slot's size is counted once, through any one of its names. Because a slot is sized by
    // its largest tensor, the total cannot exceed giving every tensor storage of its own.
    for (int slot : slots) {
      for (const auto& [name, span] : life) {
        if (plan.SlotOf(name) != slot) continue;
        NDArray* tensor = nullptr;
        ShapeType* shape = nullptr;
        plan.GetTensor(name, &tensor, &shape);
        total += tensor->chunk()->size;
        break;
      }
    }
    EXPECT_LE(total, unshared);
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
