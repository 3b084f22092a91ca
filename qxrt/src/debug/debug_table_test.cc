/*
 * Checks the exported qxrt_debug function table the way an outside tool would see it. The fixture
 * reopens the shared library that holds qxrtGetErrorName and looks the table up by name as a raw
 * array of pointers. The tests check the table's ELF symbol size, that each filled slot resolves
 * to the named function and equals that function's own exported address, that the reserved slots
 * are null, and that the typed struct members sit at the same positions as the raw slots.
 */
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>

#include <string>

#include "qxrt/qxrt_debug.h"

namespace {

// A table looked up by name in the built library, as an outside tool does.
class DebugTableTest : public ::testing::Test {
 protected:
  // dladdr on an exported function gives the path of the library already loaded. dlopen on that
  // path returns its existing handle with a raised reference count, which TearDown's dlclose
  // balances.
  void SetUp() override {
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&qxrtGetErrorName), &info), 0);
    library_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    table_ = static_cast<void**>(dlsym(library_, "qxrt_debug"));
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
  }

  // Returns "" for a null slot, for an address dladdr cannot resolve, or when no symbol name is
  // found, so such a slot never matches an expected name.
  std::string SlotName(int slot) const {
    Dl_info info = {};
    if (table_[slot] == nullptr || dladdr(table_[slot], &info) == 0 || info.dli_sname == nullptr) {
      return "";
    }
    return info.dli_sname;
  }

  void* library_ = nullptr;
  void** table_ = nullptr;
};

// dladdr1 with RTLD_DL_SYMENT also returns the ELF symbol entry; 616 bytes is 77 eight-byte
// pointers.
TEST_F(DebugTableTest, IsExportedWith77Slots) {
  Dl_info info = {};
  const ElfW(Sym)* symbol = nullptr;
  ASSERT_NE(dladdr1(table_, &info, reinterpret_cast<void**>(const_cast<ElfW(Sym)**>(&symbol)),
                    RTLD_DL_SYMENT),
            0);
  ASSERT_NE(symbol, nullptr);
  EXPECT_STREQ(info.dli_sname, "qxrt_debug");
  EXPECT_EQ(symbol->st_size, 616u);
  // A program linked against the library may hold its own copy of the
  // object (a copy relocation); both start with the same slots.
  EXPECT_EQ(memcmp(table_, &qxrt_debug, sizeof qxrt_debug), 0);
}

TEST_F(DebugTableTest, EverySlotButTheReservedNamesItsFunction) {
  const struct {
    int slot;
    const char* name;
  } kFilled[] = {
      {0, "ShrinkFunccallInsts"},
      {1, "NoptifyFunccallInsts"},
      {2, "ReleaseShrinkFcInstResult"},
      {3, "DumpInstByQxrtFunccall"},
      {4, "SuppressAbortOnceSafeLongjmp"},
      {5, "SetAbortSuppressReady"},
      {6, "ResetAbortSuppress"},
      {7, "GetAbortSuppressHit"},
      {8, "SetAbortSuppressHit"},
      {9, "GetAbortSuppressState"},
      {10, "GetFcInstNumsFromInsts"},
      {11, "InitNopInst"},
      {12, "InitRetInst"},
      {13, "ConvertFunccallToFcDesc"},
      {14, "ConvertFcDescToFunccall"},
      {15, "ConvertPhysicalFunccallToFcDesc"},
      {16, "ConvertFcDescToPhysicalFunccall"},
      {17, "ConcatInsts"},
      {18, "TotalInstRangeToFcInstRange"},
      {19, "FcInstRangeToTotalInstRange"},
      {20, "GetInstInfo"},
      {21, "UpdateInstByInstInfo"},
      {22, "DisableFunccallResizerAndPyramid"},
      {23, "AnalyzeShrinkFcInstParam"},
      {24, "UniformShrinkFcInstParam"},
      {25, "GetWorkInstInfo"},
      {26, "GetNextWorkInstInfo"},
      {27, "GetPrevWorkInstInfo"},
      {28, "GetLastRelatedInstInfo"},
      {29, "GetFirstRelatedInstInfo"},
      {30, "GetNextRelatedInstInfo"},
      {31, "GetPrevRelatedInstInfo"},
      {32, "GetLastWorkInstInfo"},
      {33, "GetFirstWorkInstInfo"},
      {34, "ReadFunccallFromFile"},
      {35, "ReadInstFromFile"},
      {36, "GetNumOfNonNopInst"},
      {37, "DuplicateInstInRange"},
      {38, "DumpInstByPhysicalFunccall"},
      {39, "qxrtInternalCrc32"},
      {40, "qxrtInternalCrc32Continue"},
      {41, "qxrtInternalReadGrayOrNV12ToOpu"},
      {42, "qxrtInternalDeviceMalloc"},
      {43, "qxrtInternalOpuMemFree"},
      {44, "qxrtInternalOpuCpuMemAlloc"},
      {45, "qxrtInternalOpuCpuMemFree"},
      {46, "qxrtInternalGetCpuStagingBuffer"},
      {47, "qxrtInternalReleaseCpuStagingBuffer"},
      {48, "qxrtInternalGetOpuStagingBuffer"},
      {49, "qxrtInternalReleaseOpuStagingBuffer"},
      {50, "qxrtInternalCopyOpuToCpu"},
      {51, "qxrtInternalCopyCpuToOpu"},
      {57, "qxrtInternalOpenFstreamWithErrHeader"},
      {58, "qxrtInternalCloseFstreamWithErrHeader"},
      {59, "qxrtInternalFlushFstreamWithErrHeader"},
      {60, "DumpDeviceMemoryToFile"},
      {61, "RestoreDeviceMemoryFromFile"},
      {62, "ParseFcTimeEntry"},
      {63, "ParseFcTimeAllCores"},
      {64, "FreeFcTimeAllCores"},
      {65, "GetFunccallTime"},
      {66, "qxrtInternalWriteBinaryToFstreamWithErrHeader"},
      {67, "CheckLastInstReturn"},
      {68, "RepeatInsts"},
      {69, "TrimInsts"},
      {70, "GetWorkInstIndices"},
      {71, "qxrtInternalDynArrayDestroy"},
      {72, "RepeatFunccallInst"},
      {73, "PadInstsWithNop"},
      {74, "SetDebugUserPointer"},
      {75, "GetDebugUserPointer"},
      {76, "qxrtInternalGetModelStageCount"},
  };
  // Marks the indexes kFilled covers, so that the next loop can require exactly slots 52 to 56 to
  // be missing.
  bool filled[77] = {};
  for (const auto& slot : kFilled) {
    EXPECT_EQ(SlotName(slot.slot), slot.name) << "slot " << slot.slot;
    // The slot holds the very function the runtime calls.
    EXPECT_EQ(table_[slot.slot], dlsym(library_, slot.name)) << "slot " << slot.slot;
    filled[slot.slot] = true;
  }
  // The table is complete: only the reserved slots 52-56 hold null.
  for (int slot = 0; slot < 77; ++slot) {
    const bool reserved = slot >= 52 && slot <= 56;
    EXPECT_EQ(filled[slot], !reserved) << "slot " << slot;
    if (reserved) {
      EXPECT_EQ(table_[slot], nullptr) << "slot " << slot;
    }
  }
}

// Spot-checks a slot early, in the middle and last in the table against the typed members.
// 0xCBF43926 is the standard CRC-32 check value of "123456789".
TEST_F(DebugTableTest, TypedMembersAreTheSlots) {
  EXPECT_EQ(reinterpret_cast<void*>(qxrt_debug.GetInstInfo), table_[20]);
  EXPECT_EQ(reinterpret_cast<void*>(qxrt_debug.qxrtInternalOpuCpuMemFree), table_[45]);
  EXPECT_EQ(reinterpret_cast<void*>(qxrt_debug.qxrtInternalGetModelStageCount), table_[76]);
  EXPECT_EQ(qxrt_debug.qxrtInternalCrc32("123456789", 9), 0xCBF43926u);
}

}  // namespace
