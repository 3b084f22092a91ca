/*
 * Checks how the reserved region is found, cached, mapped and bounds-checked. Every case that
 * needs a region runs its body in a child process through RegionChild, because a region once found
 * stays known for the whole process. Environment variables decide what memstat prints and where it
 * logs each run, so counting run-log lines shows whether memstat ran again. The other cases check
 * that a program's output is collected without a shell, and which device file and memstat this
 * build names.
 */
#include "debug/reserved_region.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cnn_intf.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "debug/output_test_util.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;
using output_test::TempDir;

// The stand-in arena of these cases: 4 MiB at the driver's fake physical base.
constexpr uint32_t kArenaStart = 0x90000000;
// 4u << 20 is 4194304 bytes, or 0x400000. That is the size memstat reports for the default
// arena_mb of "4", and the size in the first parsing case.
constexpr uint32_t kArenaSize = 4u << 20;

// Writing in binary mode keeps newlines byte for byte. The temporary stream closes at the end of
// the statement, so the file is complete before its path is returned for use as an environment
// value.
std::string WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Each case runs in a child of its own: the region stays known for the
// process. memstat prints memstat_output when given, else the arena; every
// run adds a line to the run log.
struct RegionChild {
  std::string dir = TempDir();
  std::string runlog = dir + "/runlog";
  vrt_testing::ChildOptions options;

  // arena_mb is a string because it goes straight into the child's environment; "0" is passed
  // where a case needs no arena at all.
  explicit RegionChild(const char* memstat_output = nullptr, const char* arena_mb = "4") {
    options.set_env["MEMSTAT_STANDIN_RUNLOG"] = runlog;
    options.set_env["OPU_STANDIN_ARENA_MB"] = arena_mb;
    if (memstat_output != nullptr) {
      options.set_env["MEMSTAT_STANDIN_OUTPUT"] = WriteText(dir + "/output", memstat_output);
    }
  }
  // The child's exit code carries its result: it is 1 when any expectation inside the body failed,
  // so a failure in the child also fails the test in the parent.
  void Run(const std::function<void()>& body) {
    const vrt_testing::ChildResult r = vrt_testing::RunInChild(
        [&] {
          opu_mem_free(opu_mem_alloc(1, 0));  // the driver is up, its arena with it
          body();
          return ::testing::Test::HasFailure() ? 1 : 0;
        },
        options);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
  }
};

TEST(ReservedRegion, MemstatOutputChoosesTheRegion) {
  struct Case {
    const char* output;
    uint32_t start, size;  // 0, 0: refused with message
    const char* message;
  };
  // Traced through the table: a line ending in ion_reserved wins over the lines around it. Without
  // such a line, cases two and three expect the last line holding two numbers with a nonzero size.
  // Leading blanks are allowed and 010 reads as octal 8. An ion_reserved line that names first,
  // glues the name to a number, separates with a tab or stands alone refuses the whole output,
  // even when other lines are usable.
  const Case cases[] = {
      {"0x10 0x20\n0x90000000 0x400000 x ion_reserved\n0x5 junk\nion_reserved\n", kArenaStart,
       kArenaSize, nullptr},
      {"0x10 0x20\n\n\n0x30 0x40 more\n0x50 0x60\n", 0x50, 0x60, nullptr},
      {"0x70 0x80\n0x10 0\n0x20\nname 0x30\n", 0x70, 0x80, nullptr},
      {"   010   0x20 ion_reserved", 8, 0x20, nullptr},
      {"-1 4294967297 ion_reserved\n", 0xFFFFFFFFu, 1, nullptr},
      {"", 0, 0, "Fail to get ion_addr or size"},
      {"\n\n\n", 0, 0, "Fail to get ion_addr or size"},
      {"ion_reserved 0x1 0x2\n", 0, 0, "Invalid token ion_reserved"},
      {"0x40000000ion_reserved\n", 0, 0, "Cannot parse ion_reserved line"},
      {"0x40000000 ion_reserved\n", 0, 0, "Invalid token ion_reserved"},
      {"0x40000000\t0x100 ion_reserved\n", 0, 0, "Invalid token ion_reserved"},
      {"010 0x100000000 ion_reserved\n", 0, 0, "Invalid token 0x100000000"},
      {"0x10 0x20\n  ion_reserved\n0x30 0x40\n", 0, 0, "Cannot parse ion_reserved line"},
  };
  // Each case gets a new child, since a region found in one case would otherwise be answered from
  // the cache in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RegionChild child(c.output);
    child.Run([&] {
      uint32_t start = 7, size = 9;
      std::string err;
      // Call returns the status and leaves in err what the call logged, for the message checks
      // below.
      const int status = Call(&err, [&] { return GetIonAddressAndSize(&start, &size); });
      if (c.message == nullptr) {
        EXPECT_EQ(status, qxrtSuccess) << err;
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(size, c.size);
        // Known from now on: memstat does not run again.
        uint32_t again_start = 0, again_size = 0;
        EXPECT_EQ(GetIonAddressAndSize(&again_start, &again_size), qxrtSuccess);
        EXPECT_EQ(again_start, c.start);
        EXPECT_EQ(again_size, c.size);
        // Two lookups and one line in the run log: memstat ran once.
        EXPECT_EQ(Lines(child.runlog), 1u);
      } else {
        EXPECT_EQ(status, qxrtErrorForDeveloper);
        EXPECT_TRUE(LoggedError(err, c.message)) << err;
        EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
        EXPECT_EQ(start, 7u);
        EXPECT_EQ(size, 9u);
        // Nothing is cached: the next call runs memstat again.
        EXPECT_EQ(Call(&err, [&] { return GetIonAddressAndSize(&start, &size); }),
                  qxrtErrorForDeveloper);
        // Two failed lookups and two lines: each failure ran memstat anew.
        EXPECT_EQ(Lines(child.runlog), 2u);
        // With no region known, the getters fall back to 0 and null.
        EXPECT_EQ(opu_internal_get_ion_addr(), 0u);
        EXPECT_EQ(opu_internal_get_ion_ptr(), nullptr);
      }
    });
  }
}

TEST(ReservedRegion, ProgramOutputIsCollectedWithoutAShell) {
  const std::string dir = TempDir();
  // A line longer than one read piece, and no trailing newline.
  const std::string text = "first\n" + std::string(3000, 'x') + "\nlast";
  const std::string output = WriteText(dir + "/output", text);
  // This case runs in the test process itself, not in a child. memstat of this build prints the
  // named file, and the variable is unset again below so that later cases in this process see the
  // default output.
  ASSERT_EQ(setenv("MEMSTAT_STANDIN_OUTPUT", output.c_str(), 1), 0);
  qxrt_dyn_array_t out = {};
  ASSERT_EQ(ExecProgramAndGetOutput(&out, qxrtInternalMemstatProgram()), qxrtSuccess);
  EXPECT_EQ(out.element_size, 1u);
  // The text is 6 + 3000 + 1 + 4 = 3011 bytes, so the array must hold 3012 bytes including the
  // ending zero.
  ASSERT_EQ(out.count, text.size() + 1);
  EXPECT_EQ(std::string(static_cast<const char*>(out.data)), text);
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&out), qxrtSuccess);
  unsetenv("MEMSTAT_STANDIN_OUTPUT");

  // /bin/true prints nothing, which still gives a valid array holding only the ending zero.
  ASSERT_EQ(ExecProgramAndGetOutput(&out, "/bin/true"), qxrtSuccess);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(static_cast<const char*>(out.data)[0], '\0');
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&out), qxrtSuccess);

  // No search through PATH and no shell: a bare name or a command line is no program.
  for (const char* command : {"true", "/bin/echo hello", "/nonexistent/memstat"}) {
    SCOPED_TRACE(command);
    qxrt_dyn_array_t untouched = {};
    untouched.count = 77;
    std::string err;
    EXPECT_EQ(Call(&err, [&] { return ExecProgramAndGetOutput(&untouched, command); }),
              qxrtErrorForDeveloper);
    EXPECT_TRUE(LoggedError(err, std::string("Fail to execute the command ") + command)) << err;
    EXPECT_EQ(untouched.count, 77u);
  }
}

TEST(ReservedRegion, PlatformFactsOfTheStandInBuild) {
  // This build's device file is a /proc/self/fd path, a descriptor of the process itself, in place
  // of /dev/mem.
  const std::string device = qxrtInternalReservedRegionDeviceFile();
  EXPECT_NE(device, "/dev/mem");
  EXPECT_EQ(device, "/proc/self/fd/1000");
  // memstat must be an absolute, executable path ending in /memstat. It must also lie outside
  // every system directory that the board's search tries, so a system memstat is never picked.
  const std::string program = qxrtInternalMemstatProgram();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program[0], '/');
  EXPECT_EQ(program.substr(program.size() - 8), "/memstat");
  EXPECT_EQ(access(program.c_str(), X_OK), 0);
  for (const char* system_dir :
       {"/usr/local/sbin/", "/usr/local/bin/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    EXPECT_NE(program.rfind(system_dir, 0), 0u) << program;
  }
}

TEST(ReservedRegion, AddressesInsideTheRegionMapToTheArena) {
  RegionChild child;
  child.Run([&] {
    EXPECT_EQ(opu_internal_get_ion_addr(), kArenaStart);
    EXPECT_EQ(opu_internal_get_ion_size(), kArenaSize);
    EXPECT_EQ(opu_internal_get_ion_end(), kArenaStart + kArenaSize);
    auto* map = static_cast<uint8_t*>(opu_internal_get_ion_ptr());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(opu_internal_get_ion_ptr(), map);
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(kArenaStart), map);
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(kArenaStart + kArenaSize - 1), map + kArenaSize - 1);
    // The region is half-open: the byte just below the start and the end itself both map to null.
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(kArenaStart - 1), nullptr);
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(kArenaStart + kArenaSize), nullptr);

    // A block of the driver, written through the region, read at the block.
    auto* block = static_cast<uint8_t*>(opu_mem_alloc(256, 0));
    ASSERT_NE(block, nullptr);
    // The block's physical address must lie in the region for the lookup at offset 10 to succeed.
    const uint32_t phys = static_cast<uint32_t>(opu_mem_phyaddr(block));
    auto* through = static_cast<uint8_t*>(opu_internal_phyaddr_to_ion_ptr(phys + 10));
    ASSERT_NE(through, nullptr);
    through[0] = 0x6B;
    EXPECT_EQ(block[10], 0x6B);
    // The runtime's copies read the region like accelerator memory.
    uint8_t copy[4] = {};
    block[11] = 0x11;
    EXPECT_EQ(qxrtInternalCopyOpuToCpu(copy, through, 2), qxrtSuccess);
    EXPECT_EQ(copy[0], 0x6B);
    EXPECT_EQ(copy[1], 0x11);
    opu_mem_free(block);

    std::string err;
    // Only the region's own start is accepted as the DDR base. A base 4096 bytes higher is refused
    // and leaves the region as it was.
    EXPECT_EQ(opu_internal_set_opu_ddr_base(kArenaStart), qxrtSuccess);
    EXPECT_EQ(Call(&err, [] { return opu_internal_set_opu_ddr_base(kArenaStart + 4096); }),
              qxrtErrorForDeveloper);
    EXPECT_TRUE(LoggedError(err, "Cannot change to different ddr base on aarch64.\n")) << err;
    EXPECT_EQ(opu_internal_get_ion_addr(), kArenaStart);
    EXPECT_EQ(Lines(child.runlog), 1u);
  });
}

TEST(ReservedRegion, StreamsMustLieInsideTheRegion) {
  RegionChild child;
  child.Run([&] {
    auto* map = static_cast<uint8_t*>(opu_internal_get_ion_ptr());
    ASSERT_NE(map, nullptr);
    struct Case {
      uint64_t phys;
      uint32_t count;
      bool inside;
    };
    const uint64_t end = uint64_t{kArenaStart} + kArenaSize;
    // A stream of count instructions covers 8 * count bytes. Two instructions at end - 16 end
    // exactly at end and fit, while three overrun it by 8. kArenaSize / 8 = 524288 instructions
    // fill the whole region. An empty stream at end - 16 is inside, but one at end is not.
    for (const Case& c :
         {Case{kArenaStart, 2, true}, Case{end - 16, 2, true},
          Case{kArenaStart, kArenaSize / 8, true}, Case{end - 16, 0, true},
          Case{end - 16, 3, false}, Case{end, 0, false}, Case{kArenaStart - 8, 2, false},
          Case{kArenaStart, 0xFFFFFFFFu, false}, Case{end + (uint64_t{1} << 32), 1, false}}) {
      SCOPED_TRACE(c.phys);
      SCOPED_TRACE(c.count);
      void* ptr = reinterpret_cast<void*>(0x10);
      std::string err;
      const int status =
          Call(&err, [&] { return qxrtInternalPhysStreamToPtr(c.phys, c.count, &ptr); });
      if (c.inside) {
        EXPECT_EQ(status, qxrtSuccess) << err;
        EXPECT_EQ(ptr, map + (c.phys - kArenaStart));
      } else {
        EXPECT_EQ(status, qxrtErrorForDeveloper);
        EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
        EXPECT_EQ(ptr, reinterpret_cast<void*>(0x10));
      }
    }
  });
}

TEST(ReservedRegion, TheEndWrapsAndStreamsAreCheckedIn64Bits) {
  RegionChild child("0xfffff000 0x2000 ion_reserved\n", "0");
  child.Run([] {
    // 0xfffff000 + 0x2000 = 0x100001000, which is 0x1000 modulo 2^32.
    EXPECT_EQ(opu_internal_get_ion_end(), 0x1000u);
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(0x800), nullptr);
    void* ptr = nullptr;
    std::string err;
    // 0x401 instructions are 0x2008 bytes, 8 past the region's 0x2000. Because the check is done
    // in 64 bits, the overrun is caught even though the end wraps.
    EXPECT_EQ(Call(&err, [&] { return qxrtInternalPhysStreamToPtr(0xfffff000, 0x401, &ptr); }),
              qxrtErrorForDeveloper);
    // Inside the region, but without an arena there is no device file to map.
    EXPECT_EQ(Call(&err, [&] { return qxrtInternalPhysStreamToPtr(0xfffff000, 0x400, &ptr); }),
              qxrtErrorForDeveloper);
    // 0x400 instructions are 0x2000 bytes and fit exactly, so this failure comes from opening the
    // device file.
    EXPECT_TRUE(LoggedError(err, "Fail to open /dev/mem: No such file or directory")) << err;
    EXPECT_EQ(ptr, nullptr);
  });
}

TEST(ReservedRegion, AFailedMappingIsTriedAgainOnEveryCall) {
  // 0x90000800 is not a multiple of the page size, and mmap refuses an offset that is not
  // page-aligned, which gives Invalid argument.
  RegionChild child("0x90000800 0x1000 ion_reserved\n");
  child.Run([] {
    for (int call = 0; call < 2; ++call) {
      std::string err;
      void* map = reinterpret_cast<void*>(0x10);
      err = vrt_testing::CaptureStderr([&] { map = opu_internal_get_ion_ptr(); });
      EXPECT_EQ(map, nullptr);
      EXPECT_TRUE(LoggedError(
          err, "Fail to mmap /dev/mem at phyaddr 90000800 with size 1000: Invalid argument"))
          << err;
    }
    EXPECT_EQ(opu_internal_phyaddr_to_ion_ptr(0x90000800), nullptr);
  });
}

}  // namespace
