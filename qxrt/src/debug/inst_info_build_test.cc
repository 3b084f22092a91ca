/*
 * Tests for the instruction-info list that qxrt_debug.GetInstInfo builds from a raw instruction
 * stream, and for UpdateInstByInstInfo, which writes edited entries back into the words. Each test
 * composes a stream with RawStream, builds a list through Build (or a direct call), then checks
 * the links with ExpectLinks, the kind bits with Flags, and the size, register, offset and slot
 * fields. The refusal tests also check three things: the reported status and logged text, that the
 * output pointer is left untouched, and, through ri_test::MallocCounter, that nothing stays
 * allocated.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "debug/debug_test_util.h"
#include "debug/inst_info.h"
#include "isa/testing/raw_stream.h"
#include "isa/testing/reference_layouts.h"
#include "isa/testing/stream_check.h"
#include "ri/ri_test_util.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;
using qxrt_isa_testing::CheckQ5Stream;
using qxrt_isa_testing::RawR31Addressing;
using qxrt_isa_testing::RawStream;
using qxrt_isa_testing::RefReadQ5Field;

// A built list, freed through the hooks.
struct List {
  // Owned result of one build; it stays null when the build is refused, and the destructor frees
  // it either way.
  qxrt_inst_info_t* entries = nullptr;
  ~List() { free(entries); }  // the default hooks are the C library's
  const qxrt_inst_info_t& operator[](size_t k) const { return entries[k]; }
};

// Runs the build inside Call, which collects the logged text into err; without an err the text
// goes to a local string and is dropped. Returns GetInstInfo's status unchanged.
int Build(List* list, const RawStream& s, std::string* err = nullptr) {
  std::string ignored;
  return Call(err != nullptr ? err : &ignored, [&] {
    return qxrt_debug.GetInstInfo(&list->entries, s.words().data(), s.bytes(), s.march());
  });
}

// Expected prev/next indices of one entry; an entry with no link in a direction names its own
// index, as {3, 3} does for a lone return.
struct Links {
  uint32_t prev, next;
};

// Checks only the first links.size() entries, so trailing entries such as nops and returns can be
// left out. It also checks that each entry's index equals its position.
void ExpectLinks(const List& list, const std::vector<Links>& links) {
  for (size_t k = 0; k < links.size(); ++k) {
    EXPECT_EQ(list[k].index, k);
    EXPECT_EQ(list[k].prev_related_inst_index, links[k].prev) << "entry " << k;
    EXPECT_EQ(list[k].next_related_inst_index, links[k].next) << "entry " << k;
  }
}

// Flags is_set .. is_loadpym_or_fetchimg as a string of seven digits.
std::string Flags(const qxrt_inst_info_t& e) {
  std::string s;
  for (uint8_t f : {e.is_set, e.is_sync, e.is_async, e.is_check, e.is_nop, e.is_ret,
                    e.is_loadpym_or_fetchimg}) {
    // Each flag is added to '0', so a flag holding anything but 0 or 1 shows up as a different
    // digit rather than passing.
    s += static_cast<char>('0' + f);
  }
  return s;
}

// One chain from set to async to check. The return is alone and carries the sync and return bits
// ("0100010").
TEST(InstInfoBuild, Q5SetLoadCheckReturn) {
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 2, 4096, 0x40).Async(32, {{4, 0}, {5, 0}}).Check({32}).Ret();
  ASSERT_TRUE(CheckQ5Stream(s.words(), QXRT_MARCH_Q5));
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  // Entry 0 starts the chain (prev 0, next 1), the async sits between (0, 2), the check ends it
  // (1, 2), and the return links only to itself (3, 3).
  ExpectLinks(list, {{0, 1}, {0, 2}, {1, 2}, {3, 3}});
  EXPECT_EQ(list[0].size, 4096u);  // field 5 = 0 keeps the pending size
  EXPECT_EQ(list[0].reg_index, 2);
  EXPECT_EQ(list[0].offset, 0x40u);
  EXPECT_EQ(list[0].operand_slot, 0);
  const char* kFlags[] = {"1000000", "0010000", "0001000", "0100010"};
  const uint32_t kOpcodes[] = {1, 32, 8, 9};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(Flags(list[k]), kFlags[k]) << k;
    EXPECT_EQ(list[k].opcode, kOpcodes[k]) << k;
    // Only the set carries a register and a size; every later entry has register 255 and size 0.
    if (k > 0) {
      EXPECT_EQ(list[k].reg_index, 255) << k;
    }
    if (k > 0) {
      EXPECT_EQ(list[k].size, 0u) << k;
    }
  }
}

TEST(InstInfoBuild, KindTable) {
  RawStream s(QXRT_MARCH_Q5);
  // Builds one entry of each kind. The word with opcode 2 counts as a set, and opcode 7 is sync
  // plus the loadpym_or_fetchimg bit. A nop is flagged sync plus nop.
  s.Nop().Word(2, {}).Work7().Set(0, 0, 64).Async(33, {{3, 2}, {5, 4}}).Check({33}).Nop().Ret();
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  // nop, set of opcode 2, op7, set, op33, check, nop, return
  const char* kFlags[] = {"0100100", "1000000", "0100001", "1000000",
                          "0010001", "0001000", "0100100", "0100010"};
  for (size_t k = 0; k < s.words().size(); ++k) {
    EXPECT_EQ(Flags(list[k]), kFlags[k]) << k;
  }
  // The leading nop stands alone. The opcode-2 set chains into opcode 7, and the second set chains
  // through opcode 33 into its check; entries 6 and 7 are not checked here.
  ExpectLinks(list, {{0, 0}, {1, 2}, {1, 2}, {3, 4}, {3, 5}, {4, 5}});
  EXPECT_EQ(list[3].size, 8u);
}

TEST(InstInfoBuild, Q5ASizesCountIn16ByteUnitsAndTakeTheWideField) {
  RawStream s(QXRT_MARCH_Q5A);
  // The first set's size, 0x1FFFFF, fits Q5A's wide size field. Opcode 7 ends that chain at entry
  // 1, so the second set starts a new chain at entry 2.
  s.Set(0, 1, 0x1FFFFF).Work7().Set(0, 1, 4096).Async(32, {{4, 3}, {5, 2}}).Check({32}).Ret();
  ASSERT_TRUE(CheckQ5Stream(s.words(), QXRT_MARCH_Q5A));
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  EXPECT_EQ(list[2].size, 6144u);  // (4096 / (16 x 2)) x (16 x 3)
  EXPECT_EQ(list[0].size, 0u);     // opcode 7 derives no size
  ExpectLinks(list, {{0, 1}, {0, 1}, {2, 3}, {2, 4}, {3, 4}, {5, 5}});

  // Units show where the division truncates: 4100 / 48 x 16 on "Q5A",
  // 4100 / 3 x 1 on "Q5 ".
  for (uint32_t march : {QXRT_MARCH_Q5A, QXRT_MARCH_Q5}) {
    RawStream u(march);
    u.Set(0, 1, 4100).Async(34, {{5, 3}, {6, 1}}).Check({34}).Ret();
    List sized;
    ASSERT_EQ(Build(&sized, u), qxrtSuccess);
    // 4100 / 48 truncates to 85, and 85 x 16 = 1360, dropping a 20-byte remainder. On Q5, 4100 / 3
    // truncates to 1366, and 1366 x 1 = 1366.
    EXPECT_EQ(sized[0].size, march == QXRT_MARCH_Q5A ? 1360u : 1366u);
  }
}

TEST(InstInfoBuild, Q5SizeOfLoadAndStore) {
  RawStream s(QXRT_MARCH_Q5);
  // Two independent chains with no return: a stream that ends with every async checked is
  // accepted.
  s.Set(0, 0, 4096).Async(32, {{4, 3}, {5, 2}}).Check({32});
  s.Set(0, 0, 1000).Async(34, {{5, 3}, {6, 7}}).Check({34});
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  EXPECT_EQ(list[0].size, 6144u);  // (4096 / 2) x 3
  EXPECT_EQ(list[3].size, 2331u);  // (1000 / 3) x 7
}

TEST(InstInfoBuild, FetchWithTwoOperandsSplitsTheSize) {
  RawStream s(QXRT_MARCH_Q5);
  // A slot-1 set with size 0 followed by a slot-0 set with size 100. The fetch computes operand
  // 0's size (30), and the slot-1 set gets half of it.
  s.Set(1, 3, 0).Set(0, 2, 100).Async(33, {{3, 10}, {5, 3}, {6, 1}}).Check({33}).Nop().Ret();
  ASSERT_TRUE(CheckQ5Stream(s.words(), QXRT_MARCH_Q5));
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  EXPECT_EQ(list[1].size, 30u);  // operand 0
  EXPECT_EQ(list[0].size, 15u);  // operand 1: half
  EXPECT_EQ(list[0].operand_slot, 1);
  // The slot-1 set heads the chain, then comes the slot-0 set, the fetch and its check; the nop
  // and return are not checked.
  ExpectLinks(list, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});

  RawStream same(QXRT_MARCH_Q5);
  // Both sets use slot 0, which the builder refuses with a developer error; entries stays null, so
  // the List destructor frees null.
  same.Set(0, 3, 8).Set(0, 2, 100).Async(33, {{3, 10}, {5, 3}, {6, 1}}).Check({33}).Nop().Ret();
  List refused;
  std::string err;
  EXPECT_EQ(Build(&refused, same, &err), qxrtErrorForDeveloper);
  EXPECT_EQ(refused.entries, nullptr);
}

TEST(InstInfoBuild, ReissuedAsyncOpcodeAndMultiOpcodeCheck) {
  RawStream twice(QXRT_MARCH_Q5);
  // Opcode 34 is issued again while its first issue is still unchecked, which is refused and names
  // both indices.
  twice.Set(0, 0, 64).Async(34, {}).Set(0, 0, 64).Async(34, {});
  List list;
  std::string err;
  EXPECT_EQ(Build(&list, twice, &err), qxrtErrorInvalidInstruction);
  EXPECT_TRUE(LoggedError(
      err, "Pending unchecked inst with opcode 34 at index 1 when reach same opcode as index 3\n"))
      << err;
  EXPECT_TRUE(Reported(err, "qxrtErrorInvalidInstruction")) << err;

  RawStream both(QXRT_MARCH_Q5);
  // One check naming two opcodes is accepted with a warning.
  both.Set(0, 0, 64).Async(34, {}).Async(35, {}).Check({34, 35}).Ret();
  List linked;
  EXPECT_EQ(Build(&linked, both, &err), qxrtSuccess);
  EXPECT_NE(err.find("[QXRT WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: Current implementation assumes each check instruction only check "
                     "one async instruction\n.May have issues if check more than one\n"),
            std::string::npos)
      << err;
  // The check links back only to opcode 35, the later async. Opcode 34 links forward to the check
  // (0, 3), but opcode 35 has no set before it (2, 3).
  ExpectLinks(linked, {{0, 1}, {0, 3}, {2, 3}, {2, 3}, {4, 4}});
}

TEST(InstInfoBuild, DppChains) {
  // A dpp load and its check, then a dpp instruction joined to that check.
  RawStream s(QXRT_MARCH_Q5);
  // The check of the dpp load (entry 2) links forward to the dpp instruction (entry 3), so the
  // load, the dpp step and its check form one chain.
  s.Set(0, 0, 256).Async(32, {{1, 40}}).Check({32}).Async(41, {{0, 0}}).Check({41}).Ret();
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  ExpectLinks(list, {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 4}, {5, 5}});

  // A second dpp instruction joins the first one's check; a closing store
  // joins the second one's check and closes the chain.
  RawStream chain(QXRT_MARCH_Q5);
  chain.Set(0, 0, 256).Async(32, {{1, 40}}).Check({32});            // 0 1 2
  chain.Async(41, {{0, 0}}).Check({41});                            // 3 4
  chain.Set(0, 1, 32).Async(41, {{0, 0}}).Check({41});              // 5 6 7
  chain.Set(0, 2, 64).Async(34, {{0, 1}}).Check({34}).Nop().Ret();  // 8 9 10 11 12
  List joined;
  ASSERT_EQ(Build(&joined, chain), qxrtSuccess);
  // Each check links forward to the next set or dpp instruction, so entries 0 to 10 form a single
  // chain. Only the trailing nop and return stand alone.
  ExpectLinks(joined, {{0, 1},
                       {0, 2},
                       {1, 3},
                       {2, 4},
                       {3, 5},
                       {4, 6},
                       {5, 7},
                       {6, 8},
                       {7, 9},
                       {8, 10},
                       {9, 10},
                       {11, 11},
                       {12, 12}});

  RawStream lonely(QXRT_MARCH_Q5);
  // A dpp instruction with no checked dpp load before it is refused.
  lonely.Async(41, {{0, 0}}).Check({41});
  List refused;
  std::string err;
  EXPECT_EQ(Build(&refused, lonely, &err), qxrtErrorInvalidInstruction);
  EXPECT_TRUE(LoggedError(err, "The Dpp instruction at index 0 finds no match checked dpp load\n"))
      << err;
}

// Every refusal of the builder: text, code, list_out untouched, no leak.
TEST(InstInfoBuild, Refusals) {
  // One refused input. A bytes value of 0 means eight bytes per word, and an empty text means only
  // the status and error name are checked.
  struct Case {
    const char* what;
    std::vector<uint64_t> words;
    uint32_t bytes;  // 0: all words
    int status;
    const char* text;  // "" for none
  };
  // Copies the words out of a temporary stream, so each case owns its vector.
  auto words = [](RawStream s) { return s.words(); };
  const std::vector<Case> kCases = {
      {"opcode 13",
       {uint64_t{13} << 58},
       0,
       qxrtErrorInvalidInstruction,
       "Invalid inst opcode 13\n"},
      {"check naming nothing", words(RawStream(QXRT_MARCH_Q5).Check({})), 0,
       qxrtErrorInvalidInstruction, "Check inst at index 0 checks nothing\n"},
      {"check of nothing pending", words(RawStream(QXRT_MARCH_Q5).Nop().Check({32})), 0,
       qxrtErrorInvalidInstruction,
       "Check inst at index 1 finds no pending async inst with opcode 32\n"},
      {"return with a pending set", words(RawStream(QXRT_MARCH_Q5).Nop().Set(0, 0, 8).Ret()), 0,
       qxrtErrorInvalidInstruction,
       "Pending set inst at index 1 exists when reach return inst at index 2\n"},
      {"return with a pending async",
       words(RawStream(QXRT_MARCH_Q5).Set(0, 0, 8).Async(32, {}).Ret()), 0,
       qxrtErrorInvalidInstruction,
       "Pending unchecked inst with opcode 32 at index 1 exists when reach return inst at index "
       "2\n"},
      {"end with a pending async", words(RawStream(QXRT_MARCH_Q5).Set(0, 0, 8).Async(32, {})), 0,
       qxrtErrorInvalidInstruction, "inst opcode 32 at index 1 is not checked\n"},
      {"end with two pending sets", words(RawStream(QXRT_MARCH_Q5).Set(0, 0, 8).Set(1, 1, 8)), 0,
       qxrtErrorInvalidInstruction, "2 pending set insts without work inst\n"},
      {"load without a set", words(RawStream(QXRT_MARCH_Q5).Nop().Async(32, {}).Check({32})), 0,
       qxrtErrorForDeveloper, ""},
      {"load with pending size 0",
       words(RawStream(QXRT_MARCH_Q5).Set(0, 0, 0).Async(32, {}).Check({32})), 0,
       qxrtErrorForDeveloper, ""},
      {"fetch with field 5 = 0",
       words(RawStream(QXRT_MARCH_Q5).Set(0, 0, 8).Async(33, {{3, 1}}).Check({33})), 0,
       qxrtErrorForDeveloper, ""},
      {"twelve bytes", {0, 0}, 12, qxrtErrorForDeveloper, ""},
  };
  for (const Case& c : kCases) {
    // The counter tracks allocations made during this case; live must be back at 0 after the
    // refusal.
    ri_test::MallocCounter counter;
    // A non-null address that is never dereferenced; it stays equal only if the builder leaves
    // list_out unwritten on refusal.
    qxrt_inst_info_t* sentinel = reinterpret_cast<qxrt_inst_info_t*>(0x1234);
    qxrt_inst_info_t* list = sentinel;
    const uint32_t bytes = c.bytes != 0 ? c.bytes : static_cast<uint32_t>(c.words.size() * 8);
    std::string err;
    EXPECT_EQ(
        Call(&err,
             [&] { return qxrt_debug.GetInstInfo(&list, c.words.data(), bytes, QXRT_MARCH_Q5); }),
        c.status)
        << c.what;
    EXPECT_EQ(list, sentinel) << c.what;
    EXPECT_EQ(ri_test::MallocCounter::live, 0) << c.what;
    if (*c.text != '\0') {
      EXPECT_TRUE(LoggedError(err, c.text)) << c.what << "\n" << err;
    }
    // Every case, with or without text, must report the error name of its status.
    EXPECT_TRUE(Reported(err, qxrtGetErrorName(c.status))) << c.what << "\n" << err;
    if (*c.text != '\0') {  // the ERROR line names the builder
      EXPECT_NE(err.find("qxrtInternalQ5GetInstInfo"), std::string::npos) << c.what;
    }
  }
}

TEST(InstInfoBuild, RefusalsOfArgumentsAndMemory) {
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 64).Work7().Nop().Ret();
  std::string err;
  // A null list_out is refused before the stream is read; march Q6 is reported as not implemented.
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.GetInstInfo(nullptr, s.words().data(), 32, QXRT_MARCH_Q5); }),
      qxrtErrorForDeveloper);
  qxrt_inst_info_t* list = nullptr;
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.GetInstInfo(&list, s.words().data(), 32, QXRT_MARCH_Q6); }),
      qxrtErrorFunctionNotImplemented);
  // Both injected failures must give the allocation status, a null list and no live allocation.
  for (int fail_after : {0, 1}) {  // the list, then the builder's array
    ri_test::MallocCounter counter;
    ri_test::MallocCounter::fail_after = fail_after;
    list = nullptr;
    EXPECT_EQ(
        Call(&err,
             [&] { return qxrt_debug.GetInstInfo(&list, s.words().data(), 32, QXRT_MARCH_Q5A); }),
        qxrtErrorMemoryAllocationFail)
        << fail_after;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ri_test::MallocCounter::live, 0);
  }
  ri_test::MallocCounter counter;
  ASSERT_EQ(qxrt_debug.GetInstInfo(&list, s.words().data(), 32, QXRT_MARCH_Q5), qxrtSuccess);
  // After a success the builder's working array is already freed, so only the returned list is
  // live; it is released through the counter's Free.
  EXPECT_EQ(ri_test::MallocCounter::live, 1);  // only the list
  ri_test::MallocCounter::Free(list);
}

TEST(InstInfoBuild, R31AddressingInstructions) {
  // Every offset comes back multiplied by 16: 0x10 gives 256, and 0xFFFFFFF gives 0xFFFFFFF0,
  // which still fits 32 bits. The word built with true, and the one built with 100 as its first
  // argument, both report register 255.
  const std::vector<uint64_t> words = {
      RawR31Addressing(341, 3, 0x10, false), RawR31Addressing(357, 5, 0x20, true),
      RawR31Addressing(100, 7, 0x30, false), RawR31Addressing(342, 11, 0xFFFFFFF, false)};
  List list;
  ASSERT_EQ(qxrt_debug.GetInstInfo(&list.entries, words.data(), 32, QXRT_MARCH_R31), qxrtSuccess);
  EXPECT_EQ(list[0].reg_index, 3);
  EXPECT_EQ(list[0].offset, 256u);
  EXPECT_EQ(list[1].reg_index, 255);
  EXPECT_EQ(list[1].offset, 512u);
  EXPECT_EQ(list[2].reg_index, 255);
  EXPECT_EQ(list[2].offset, 0u);
  EXPECT_EQ(list[3].reg_index, 11);
  EXPECT_EQ(list[3].offset, 0xFFFFFFF0u);
  // R31 entries carry no kind bits, opcode, size or slot, and each links only to itself.
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Flags(list[k]), "0000000");
    EXPECT_EQ(list[k].operand_slot, 0);
    EXPECT_EQ(list[k].opcode, 0u);
    EXPECT_EQ(list[k].size, 0u);
    EXPECT_EQ(list[k].prev_related_inst_index, k);
    EXPECT_EQ(list[k].next_related_inst_index, k);
  }
}

// ---- Write-back --------------------------------------------------------------

TEST(InstInfoWriteBack, UnchangedListLeavesTheStream) {
  // Writing back an unedited list must reproduce every word on both marches, including the
  // 0xFFFFFFF0 offset and the slot-1 set.
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A}) {
    RawStream s(march);
    s.Set(0, 5, 4096, 0xFFFFFFF0u).Set(1, 0, 8, 7).Async(33, {{3, 2}, {5, 4}, {6, 1}});
    s.Check({33}).Work7().Ret();
    List list;
    ASSERT_EQ(Build(&list, s), qxrtSuccess);
    std::vector<uint64_t> words = s.words();
    ASSERT_EQ(qxrt_debug.UpdateInstByInstInfo(words.data(), s.bytes(), list.entries, march),
              qxrtSuccess);
    EXPECT_EQ(words, s.words()) << march;
  }
}

TEST(InstInfoWriteBack, EditedSetIsReEncoded) {
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A}) {
    RawStream s(march);
    s.Set(0, 1, 64, 0).Set(1, 2, 1000, 0x100).Async(33, {{3, 2}, {5, 4}, {6, 1}});
    s.Check({33}).Nop().Ret();
    List list;
    ASSERT_EQ(Build(&list, s), qxrtSuccess);
    // Only entry 1's register and offset change, so only word 1 may differ; its offset becomes
    // 0x100 + 64 = 0x140.
    list.entries[1].reg_index = 4;
    list.entries[1].offset += 64;
    std::vector<uint64_t> words = s.words();
    ASSERT_EQ(qxrt_debug.UpdateInstByInstInfo(words.data(), s.bytes(), list.entries, march),
              qxrtSuccess);
    for (size_t k = 0; k < words.size(); ++k) {
      if (k != 1) {
        EXPECT_EQ(words[k], s.words()[k]) << k;
      }
    }
    EXPECT_EQ(RefReadQ5Field(words[1], march, 1, 1), 1u);      // slot
    EXPECT_EQ(RefReadQ5Field(words[1], march, 1, 2), 4u);      // register
    EXPECT_EQ(RefReadQ5Field(words[1], march, 1, 3), 1000u);   // size
    EXPECT_EQ(RefReadQ5Field(words[1], march, 1, 4), 0x140u);  // offset
  }
}

TEST(InstInfoWriteBack, RegisterBeyondTheMarchFailsAfterEarlierRewrites) {
  RawStream s(QXRT_MARCH_Q5);
  // Register 6 is accepted by the builder but refused on write-back for Q5.
  s.Set(0, 1, 64).Work7().Set(0, 6, 64).Work7().Nop().Ret();
  List list;
  ASSERT_EQ(Build(&list, s), qxrtSuccess);
  EXPECT_EQ(list[2].reg_index, 6);
  list.entries[0].reg_index = 3;
  std::vector<uint64_t> words = s.words();
  std::string err;
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), s.bytes(), list.entries,
                                                          QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
  // Entry 0 was rewritten before entry 2 failed, and no earlier write is undone; word 2 keeps its
  // old value.
  EXPECT_EQ(RefReadQ5Field(words[0], QXRT_MARCH_Q5, 1, 2), 3u);  // already rewritten
  EXPECT_EQ(words[2], s.words()[2]);

  EXPECT_EQ(Call(&err,
                 [&] {
                   // The byte count, the list pointer and the march are each refused on their own.
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), 12, list.entries,
                                                          QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), 8, nullptr, QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), 8, list.entries,
                                                          QXRT_MARCH_UNKNOWN);
                 }),
            qxrtErrorFunctionNotImplemented);
}

TEST(InstInfoWriteBack, R31) {
  const uint64_t high = uint64_t{0x5A5} << 45;  // bits outside the rewritten fields
  std::vector<uint64_t> words = {RawR31Addressing(341, 2, 3, false) | high,
                                 RawR31Addressing(357, 9, 1, true) | high,
                                 RawR31Addressing(5, 1, 1, false)};
  const std::vector<uint64_t> original = words;
  List list;
  ASSERT_EQ(qxrt_debug.GetInstInfo(&list.entries, words.data(), 24, QXRT_MARCH_R31), qxrtSuccess);
  // The stored offset 3 reads back multiplied by 16.
  ASSERT_EQ(list[0].offset, 48u);

  // A fresh list: the bit-44 entry keeps register 255 and fails.
  std::string err;
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), 24, list.entries,
                                                          QXRT_MARCH_R31);
                 }),
            qxrtErrorForDeveloper);
  // Entry 0 still holds its read-back values, so the words equal the original whether or not word
  // 0 was rewritten.
  EXPECT_EQ(words, original);

  // 64 and 160 encode as 4 and 10. Entry 1's register stays 9 in bits 12 to 15, and in word 0 only
  // bits 16 to 43 may change.
  list.entries[0].offset = 64;
  list.entries[1].reg_index = 11;  // not written: bit 44 is set
  list.entries[1].offset = 160;
  ASSERT_EQ(qxrt_debug.UpdateInstByInstInfo(words.data(), 24, list.entries, QXRT_MARCH_R31),
            qxrtSuccess);
  EXPECT_EQ((words[0] >> 16) & 0xFFFFFFF, 4u);
  EXPECT_EQ(words[0] & ~(uint64_t{0xFFFFFFF} << 16), original[0] & ~(uint64_t{0xFFFFFFF} << 16));
  EXPECT_EQ((words[1] >> 12) & 0xF, 9u);
  EXPECT_EQ((words[1] >> 16) & 0xFFFFFFF, 10u);
  EXPECT_EQ(words[2], original[2]);

  // An offset of 40 is not a multiple of 16, so it cannot be encoded and is refused.
  list.entries[0].offset = 40;
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.UpdateInstByInstInfo(words.data(), 24, list.entries,
                                                          QXRT_MARCH_R31);
                 }),
            qxrtErrorForDeveloper);
}

}  // namespace
