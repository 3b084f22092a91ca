#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "isa/testing/raw_stream.h"
#include "qxrt/qxrt_debug.h"

namespace {

using qxrt_isa_testing::RawStream;

class InstInfoNav : public ::testing::Test {
 protected:
  void Build(const RawStream& s) {
    ASSERT_EQ(qxrt_debug.GetInstInfo(&list_, s.words().data(), s.bytes(), s.march()), qxrtSuccess);
  }
  void TearDown() override {
    free(list_);
    qxrt_debug = saved_;
  }
  qxrt_inst_info_t* At(uint32_t k) { return &list_[k]; }

  qxrt_inst_info_t* list_ = nullptr;
  const qxrt_debug_t saved_ = qxrt_debug;
};

// set 0, set 1, op7 2, set 3, op32 4, check 5, nop 6, return 7.
RawStream Simple() {
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 64).Set(1, 1, 64).Work7().Set(0, 2, 64).Async(32, {}).Check({32}).Nop().Ret();
  return s;
}

// A dpp load, two dpp instructions and a closing store (links in the builder
// test): set 0, op32 1, check 2, op41 3, check 4, set 5, op41 6, check 7,
// set 8, op34 9, check 10, nop 11, return 12.
RawStream DppChain() {
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 256).Async(32, {{1, 40}}).Check({32}).Async(41, {{0, 0}}).Check({41});
  s.Set(0, 1, 32).Async(41, {{0, 0}}).Check({41});
  s.Set(0, 2, 64).Async(34, {{0, 1}}).Check({34}).Nop().Ret();
  return s;
}

TEST_F(InstInfoNav, RelatedSteps) {
  Build(Simple());
  EXPECT_EQ(qxrt_debug.GetNextRelatedInstInfo(At(0)), At(1));
  EXPECT_EQ(qxrt_debug.GetPrevRelatedInstInfo(At(2)), At(1));
  EXPECT_EQ(qxrt_debug.GetPrevRelatedInstInfo(At(0)), nullptr);
  EXPECT_EQ(qxrt_debug.GetNextRelatedInstInfo(At(2)), nullptr);
  EXPECT_EQ(qxrt_debug.GetLastRelatedInstInfo(At(0)), At(2));
  EXPECT_EQ(qxrt_debug.GetLastRelatedInstInfo(At(3)), At(5));
  EXPECT_EQ(qxrt_debug.GetFirstRelatedInstInfo(At(5)), At(3));
  EXPECT_EQ(qxrt_debug.GetFirstRelatedInstInfo(At(6)), At(6));
}

TEST_F(InstInfoNav, WorkSteps) {
  Build(Simple());
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(6)), At(6));    // a nop without links
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(5)), nullptr);  // a check without forward link
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(0)), At(2));
  EXPECT_EQ(qxrt_debug.GetPrevWorkInstInfo(At(5)), At(4));
  EXPECT_EQ(qxrt_debug.GetPrevWorkInstInfo(At(3)), nullptr);
  EXPECT_EQ(qxrt_debug.GetWorkInstInfo(At(0)), At(2));
  EXPECT_EQ(qxrt_debug.GetWorkInstInfo(At(5)), At(4));
  EXPECT_EQ(qxrt_debug.GetWorkInstInfo(At(4)), At(4));
  EXPECT_EQ(qxrt_debug.GetLastWorkInstInfo(At(0)), At(2));  // the chain ends in opcode 7
  EXPECT_EQ(qxrt_debug.GetLastWorkInstInfo(At(2)), At(2));
  EXPECT_EQ(qxrt_debug.GetFirstWorkInstInfo(At(5)), At(4));
  EXPECT_EQ(qxrt_debug.GetFirstWorkInstInfo(At(3)), At(4));
}

TEST_F(InstInfoNav, WorkWalksFollowDppChains) {
  Build(DppChain());
  EXPECT_EQ(qxrt_debug.GetLastWorkInstInfo(At(0)), At(9));
  EXPECT_EQ(qxrt_debug.GetFirstWorkInstInfo(At(10)), At(1));
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(4)), At(6));
  EXPECT_EQ(qxrt_debug.GetPrevWorkInstInfo(At(8)), At(6));
  EXPECT_EQ(qxrt_debug.GetLastRelatedInstInfo(At(0)), At(10));
  EXPECT_EQ(qxrt_debug.GetFirstRelatedInstInfo(At(12)), At(12));
  EXPECT_EQ(qxrt_debug.GetFirstRelatedInstInfo(At(10)), At(0));
}

TEST_F(InstInfoNav, RunawayLinksGiveNull) {
  Build(Simple());
  At(4)->next_related_inst_index = 1;  // forward link below the index
  EXPECT_EQ(qxrt_debug.GetNextRelatedInstInfo(At(4)), nullptr);
  EXPECT_EQ(qxrt_debug.GetLastRelatedInstInfo(At(3)), nullptr);
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(4)), nullptr);
  At(1)->prev_related_inst_index = 5;  // backward link above the index
  EXPECT_EQ(qxrt_debug.GetPrevRelatedInstInfo(At(1)), nullptr);
  EXPECT_EQ(qxrt_debug.GetFirstRelatedInstInfo(At(2)), nullptr);
  At(1)->index = 9;  // not the index the link named
  EXPECT_EQ(qxrt_debug.GetNextRelatedInstInfo(At(0)), nullptr);
}

TEST_F(InstInfoNav, EntryOfNoKindHasNoWork) {
  const uint64_t words[2] = {qxrt_isa_testing::RawR31Addressing(341, 1, 1, false), 0};
  ASSERT_EQ(qxrt_debug.GetInstInfo(&list_, words, 16, QXRT_MARCH_R31), qxrtSuccess);
  EXPECT_EQ(qxrt_debug.GetWorkInstInfo(At(0)), nullptr);
  EXPECT_EQ(qxrt_debug.GetNextWorkInstInfo(At(0)), nullptr);
  EXPECT_EQ(qxrt_debug.GetLastRelatedInstInfo(At(1)), At(1));
  EXPECT_EQ(qxrt_debug.GetWorkInstInfo(nullptr), nullptr);
}

qxrt_inst_info_t* Marked(qxrt_inst_info_t*) {
  static qxrt_inst_info_t mark;
  return &mark;
}

// The composites reach the single steps through the table.
TEST_F(InstInfoNav, CompositesCallThroughTheTable) {
  Build(Simple());
  qxrt_debug.GetNextWorkInstInfo = &Marked;
  qxrt_debug.GetPrevWorkInstInfo = &Marked;
  EXPECT_EQ(GetWorkInstInfo(At(0)), Marked(nullptr));
  EXPECT_EQ(GetWorkInstInfo(At(5)), Marked(nullptr));
  qxrt_debug = saved_;
  qxrt_debug.GetNextWorkInstInfo = [](qxrt_inst_info_t*) -> qxrt_inst_info_t* { return nullptr; };
  // The stub never moves: the set then asks for the previous work entry.
  EXPECT_EQ(GetLastWorkInstInfo(At(0)), nullptr);
}

}  // namespace
