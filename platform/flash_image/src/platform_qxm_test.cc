/*
 * Exercises the flash-image library the way the runtime does: it opens the library by path with
 * dlopen and looks its functions up by name. The library reads its environment once per process,
 * so each scenario runs in a child process whose environment Listing sets; CHILD_CHECK reports a
 * failure as the child's exit code, and the parent checks the result. Temporary files supply the
 * listed contents, and the checks cover the returned descriptor, the device copy, the area
 * addresses, the zeroed addresses and skipped paths.
 */
#include "platform_qxm.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "support/child_process.h"

namespace {

using vrt_testing::ChildOptions;
using vrt_testing::RunInChild;

// The library as the runtime reaches it: opened by path, functions by name.
struct FlashLibrary {
  FlashLibrary() {
    // If dlopen fails, every function pointer stays null and ok() is false.
    handle = dlopen(PLATFORM_QXM_LIBRARY, RTLD_LAZY);
    if (handle == nullptr) return;
    number = reinterpret_cast<int (*)()>(dlsym(handle, "platform_get_qxm_number"));
    info = reinterpret_cast<int (*)(platform_qxm_info_t*, const char*)>(
        dlsym(handle, "platform_qxm_info_get"));
    name = reinterpret_cast<const char* (*)(int)>(dlsym(handle, "platform_get_qxm_name"));
  }
  bool ok() const { return number != nullptr && info != nullptr && name != nullptr; }
  void* handle = nullptr;
  int (*number)() = nullptr;
  int (*info)(platform_qxm_info_t*, const char*) = nullptr;
  const char* (*name)(int) = nullptr;
};

// Each file gets its own mkdtemp directory, so its stem can serve as a base-name lookup without
// clashing. The destructor removes the file and then the directory.
class TempFile {
 public:
  TempFile(const std::string& stem, const std::vector<uint8_t>& bytes) {
    char dir[] = "/tmp/platform_qxm_testXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/" + stem;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

std::vector<uint8_t> Bytes(const char* text) {
  // The terminating NUL is not included.
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// A file laid out for the system image: one model whose record is 300 bytes
// long with a 256-byte instruction section, so the instruction area starts
// at 64 KiB and the parameter area at 128 KiB.
std::vector<uint8_t> FlashLaidOutFile() {
  std::vector<uint8_t> bytes(131072 + 64);
  // The i * 7 + 1 pattern makes neighbouring bytes differ, so comparing from a wrong offset fails.
  // The file is 64 bytes longer than 128 KiB, so the parameter area is 64 bytes long.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  auto put = [&](size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); };
  put(16 + 96, 1);      // model count
  // The record starts at 192 + 16 * 1 = 208. Its length of 300 rounds to 304, giving 512, so the
  // instruction area starts at 65536; adding 256 puts the parameter area at 131072.
  put(208 + 136, 300);  // record length
  put(208 + 172, 256);  // instruction section length
  return bytes;
}

ChildOptions Listing(const std::string& files, const char* zero = nullptr) {
  ChildOptions options;
  options.set_env["PLATFORM_QXM_STANDIN_FILES"] = files;
  if (zero != nullptr) options.set_env["PLATFORM_QXM_STANDIN_ZERO_ADDRESS"] = zero;
  return options;
}

// The check runs in a child (settings are read once per process); a failed
// check exits with its line number.
#define CHILD_CHECK(cond)                              \
  if (!(cond)) {                                       \
    std::fprintf(stderr, "check failed: %s\n", #cond); \
    return __LINE__;                                   \
  }

void ExpectChildOk(const vrt_testing::ChildResult& r) {
  // exited means the child ended normally; err carries its standard error.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Reads size bytes at offset of the record's descriptor.
bool FdHolds(int fd, uint32_t offset, const std::vector<uint8_t>& expected) {
  std::vector<uint8_t> got(expected.size());
  return lseek(fd, offset, SEEK_SET) == static_cast<off_t>(offset) &&
         read(fd, got.data(), got.size()) == static_cast<ssize_t>(got.size()) && got == expected;
}

TEST(PlatformQxmStandin, ServesNothingWhenNoFileIsListed) {
  // "" returns before any memory file is made; ":" is split into two empty segments. Both give
  // zero files.
  for (const char* listing : {"", ":"}) {
    ExpectChildOk(RunInChild(
        [] {
          FlashLibrary lib;
          CHILD_CHECK(lib.ok());
          platform_qxm_info_t info;
          CHILD_CHECK(lib.number() == 0);
          CHILD_CHECK(lib.info(&info, "model.qxm") != 0);
          CHILD_CHECK(lib.name(0) == nullptr);
          return 0;
        },
        Listing(listing)));
  }
  ChildOptions unset;
  unset.unset_env.push_back("PLATFORM_QXM_STANDIN_FILES");
  // The child's exit status carries the result, 0 meaning no files.
  ExpectChildOk(RunInChild([] { return FlashLibrary().number() == 0 ? 0 : 1; }, unset));
}

TEST(PlatformQxmStandin, ServesAListedByteFile) {
  const std::vector<uint8_t> content = Bytes("a small byte file\n");
  TempFile file("small.bin", content);
  ExpectChildOk(RunInChild(
      [&] {
        FlashLibrary lib;
        CHILD_CHECK(lib.ok());
        CHILD_CHECK(lib.number() == 1);
        CHILD_CHECK(std::string(lib.name(0)) == file.path());
        CHILD_CHECK(lib.name(1) == nullptr && lib.name(-1) == nullptr);
        // The same file must be found by its full path and by its base name.
        for (const char* name : {file.path().c_str(), "small.bin"}) {
          platform_qxm_info_t info;
          CHILD_CHECK(lib.info(&info, name) == 0);
          // The image starts files at 4096, so a placed file never has offset 0.
          CHILD_CHECK(info.offset != 0);
          CHILD_CHECK(FdHolds(info.fd, info.offset, content));
          close(info.fd);
          // No image layout: both areas are the copy's start.
          auto* copy = reinterpret_cast<const uint8_t*>(info.inst_addr);
          CHILD_CHECK(info.inst_addr != 0 && info.param_addr == info.inst_addr);
          // The copy must have a non-zero physical address from opu_mem_phyaddr, so it came from
          // the device allocator.
          CHILD_CHECK(opu_mem_phyaddr(copy) != 0);
          CHILD_CHECK(std::memcmp(copy, content.data(), content.size()) == 0);
        }
        platform_qxm_info_t info;
        CHILD_CHECK(lib.info(&info, "other.bin") != 0);
        // Null arguments are rejected rather than dereferenced.
        CHILD_CHECK(lib.info(nullptr, "small.bin") != 0);
        CHILD_CHECK(lib.info(&info, nullptr) != 0);
        return 0;
      },
      Listing(file.path())));
}

TEST(PlatformQxmStandin, ReportsTheAreasOfAFlashLaidOutFile) {
  const std::vector<uint8_t> small = Bytes("first");
  const std::vector<uint8_t> laid_out = FlashLaidOutFile();
  TempFile first("first.bin", small);
  TempFile model("model.qxm", laid_out);
  ExpectChildOk(RunInChild(
      [&] {
        FlashLibrary lib;
        CHILD_CHECK(lib.number() == 2);
        platform_qxm_info_t a, b;
        CHILD_CHECK(lib.info(&a, "first.bin") == 0);
        CHILD_CHECK(lib.info(&b, "model.qxm") == 0);
        // The 5-byte first file sits at 4096, which pushes the model to RoundUp(4101, 4096) =
        // 8192.
        CHILD_CHECK(b.offset > a.offset);
        CHILD_CHECK(FdHolds(b.fd, b.offset, laid_out));
        close(a.fd);
        close(b.fd);
        auto* inst = reinterpret_cast<const uint8_t*>(b.inst_addr);
        auto* param = reinterpret_cast<const uint8_t*>(b.param_addr);
        CHILD_CHECK(b.param_addr - b.inst_addr == 65536);
        // The instruction area runs from byte 65536 of the copy up to the parameter area, and the
        // parameter area holds the last 64 bytes.
        CHILD_CHECK(std::memcmp(inst, &laid_out[65536], 65536) == 0);
        CHILD_CHECK(std::memcmp(param, &laid_out[131072], 64) == 0);
        // Stepping back 65536 from the instruction area reaches the copy's start, the address the
        // allocator returned.
        CHILD_CHECK(opu_mem_phyaddr(inst - 65536) != 0);
        return 0;
      },
      Listing(first.path() + ":" + model.path())));
}

TEST(PlatformQxmStandin, CanReportZeroAddressesAndSkipsUnreadableFiles) {
  TempFile file("m.qxm", Bytes("bytes"));
  struct Case {
    const char* zero;
    bool inst_zero, param_zero;
  };
  const Case cases[] = {{"inst", true, false}, {"param", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zero);
    ExpectChildOk(RunInChild(
        [&] {
          platform_qxm_info_t info;
          // Without the layout, both addresses would equal the copy's start, so a zero can only
          // come from the setting.
          CHILD_CHECK(FlashLibrary().info(&info, "m.qxm") == 0);
          close(info.fd);
          CHILD_CHECK((info.inst_addr == 0) == c.inst_zero);
          CHILD_CHECK((info.param_addr == 0) == c.param_zero);
          return 0;
        },
        Listing(file.path(), c.zero)));
  }
  // A directory and a missing path are reported and left out.
  auto r = RunInChild([] { return FlashLibrary().number(); },
                      Listing("/nonexistent/a.qxm:/tmp:" + file.path()));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot read /nonexistent/a.qxm"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot read /tmp: not a regular file"), std::string::npos) << r.err;
}

}  // namespace
