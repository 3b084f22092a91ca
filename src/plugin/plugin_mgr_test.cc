/*
 * Tests plug-in listing and loading against copies of a fixture library, placed in a fresh
 * temporary directory for each test. Tests of the process-wide manager run in a child process,
 * which keeps the libraries it opens out of the test process and lets log output be checked as
 * text. IsLoaded asks the loader whether a path is already in the process without loading it.
 * Tests with a local PlugInMgr observe unloading when it is destroyed.
 */
#include "plugin/plugin_mgr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/file_utiles.h"
#include "support/child_process.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

namespace fs = std::filesystem;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

class PlugInMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plugin_mgr_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string CopyFixture(const std::string& name) {
    const std::string to = dir_ + "/" + name;
    fs::copy_file(QX_DNN_FIXTURE_PLUGIN, to);
    return to;
  }
  std::string WriteText(const std::string& name) {
    const std::string to = dir_ + "/" + name;
    std::ofstream(to) << "not a library\n";
    return to;
  }
  static bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD returns a handle only for a library already in the process and adds a reference,
    // which dlclose gives back.
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
  }
  // Runs fn in a child with every log record on standard error.
  static ChildResult Child(const std::function<int()>& fn) {
    return RunInChild([&] {
      rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
      return fn();
    });
  }

  std::string dir_;
};

TEST_F(PlugInMgrTest, RegularFileLoadsWhateverItsName) {
  const std::string lib = CopyFixture("plugin_without_suffix");
  ChildResult r = Child([&] {
    PlugInMgr* mgr = PlugInMgr::GetInstance();
    mgr->LoadAllPlugins(lib.c_str());
    if (mgr->handles().size() != 1 || !IsLoaded(lib)) return 1;
    auto creator = reinterpret_cast<int (*)()>(mgr->GetPluginApi("fixture_layer_creator"));
    if (creator == nullptr || creator() != 42) return 2;
    return mgr->GetPluginApi("no_such_creator") == nullptr ? 0 : 3;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(PlugInMgrTest, DirectoryLoadsOnlySoEntries) {
  const std::string a = CopyFixture("a.so");
  const std::string b = CopyFixture("b.so.1");
  WriteText("c.txt");
  WriteText("x.so");
  ASSERT_TRUE(fs::create_directory(dir_ + "/y.so"));
  ChildResult r = Child([&] {
    PlugInMgr* mgr = PlugInMgr::GetInstance();
    mgr->LoadAllPlugins(dir_.c_str());
    // b.so.1 does not end in ".so" and c.txt is skipped. x.so (text) and y.so (a directory) are
    // listed but fail to open, which leaves three files and one handle.
    if (mgr->files().size() != 3) return 1;
    for (const std::string& f : mgr->files()) {
      if (f != dir_ + "/a.so" && f != dir_ + "/x.so" && f != dir_ + "/y.so") return 2;
    }
    if (mgr->handles().size() != 1) return 3;
    return IsLoaded(a) && !IsLoaded(b) ? 0 : 4;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("dlopen error: " + dir_ + "/x.so"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dlopen error: " + dir_ + "/y.so"), std::string::npos) << r.err;
}

TEST_F(PlugInMgrTest, DirectoryNamesGetASlashEvenAfterOne) {
  CopyFixture("a.so");
  std::list<std::string> files;
  // Listing does not normalize the path: a trailing slash yields a double slash.
  ASSERT_EQ(get_files(dir_ + "/", &files), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front(), dir_ + "//a.so");
}

TEST_F(PlugInMgrTest, MissingOrNullPath) {
  ChildResult r = Child([&] {
    PlugInMgr* mgr = PlugInMgr::GetInstance();
    // stat fails on a missing path, so nothing is listed and nothing is logged.
    mgr->LoadAllPlugins((dir_ + "/missing").c_str());
    if (!mgr->files().empty() || !mgr->handles().empty()) return 1;
    return mgr->GetPluginApi("fixture_layer_creator") == nullptr ? 0 : 2;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "") << "a missing path is silent";

  r = Child([&] {
    PlugInMgr::GetInstance()->LoadAllPlugins(nullptr);
    return 0;
  });
  EXPECT_NE(r.err.find("there is no plugin dir path"), std::string::npos) << r.err;
}

TEST_F(PlugInMgrTest, FirstLoadedLibraryWins) {
  // Two copies of one library are separate libraries, so the symbol address shows which copy
  // answered.
  CopyFixture("one.so");
  CopyFixture("two.so");
  ChildResult r = Child([&] {
    PlugInMgr* mgr = PlugInMgr::GetInstance();
    mgr->LoadAllPlugins(dir_.c_str());
    if (mgr->handles().size() != 2) return 1;
    void* found = mgr->GetPluginApi("fixture_layer_creator");
    // The first library of the listing is the first one opened.
    void* h = dlopen(mgr->files().front().c_str(), RTLD_LAZY | RTLD_NOLOAD);
    void* h2 = dlopen(mgr->files().back().c_str(), RTLD_LAZY | RTLD_NOLOAD);
    const bool ok = h != nullptr && h2 != nullptr && dlsym(h, "fixture_layer_creator") == found &&
                    dlsym(h2, "fixture_layer_creator") != found;
    if (h != nullptr) dlclose(h);
    if (h2 != nullptr) dlclose(h2);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(PlugInMgrTest, LocalManagerClosesItsLibrariesWhenDestroyed) {
  const std::string lib = CopyFixture("local.so");
  {
    PlugInMgr mgr;
    mgr.LoadAllPlugins(lib.c_str());
    ASSERT_EQ(mgr.handles().size(), 1u);
    EXPECT_TRUE(IsLoaded(lib));
    EXPECT_NE(mgr.GetPluginApi("fixture_layer_creator"), nullptr);
    EXPECT_EQ(mgr.GetPluginApi(nullptr), nullptr);
  }
  // The local manager's destructor released the only reference, so the library is no longer in the
  // process.
  EXPECT_FALSE(IsLoaded(lib));
}

TEST_F(PlugInMgrTest, FailedOpenCarriesTheLoaderText) {
  // A text file named bad.so is listed because of its suffix and then fails in dlopen.
  const std::string text = WriteText("bad.so");
  ChildResult r = Child([&] {
    PlugInMgr mgr;
    mgr.LoadAllPlugins(dir_.c_str());
    return mgr.handles().empty() && mgr.files().size() == 1 ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The loader's own text names the file and the reason.
  EXPECT_NE(r.err.find("dlopen error: " + text + ": "), std::string::npos) << r.err;
}

// An existing directory that cannot be opened: no descriptor is left.
TEST_F(PlugInMgrTest, DirectoryThatCannotBeOpened) {
  CopyFixture("a.so");
  ChildResult r = Child([&] {
    PlugInMgr mgr;
    // One record first: the sanitizers need descriptors of their own to
    // check a logging path the first time it runs.
    mgr.LoadAllPlugins(nullptr);
    // dup returns the lowest free descriptor. Lowering the soft open-file limit to that number
    // leaves opendir no descriptor to use, while stat still works.
    const int next_fd = dup(2);
    if (next_fd < 0) return 1;
    close(next_fd);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = static_cast<rlim_t>(next_fd);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    mgr.LoadAllPlugins(dir_.c_str());
    // get_files fails before listing anything, so files_ stays empty.
    return mgr.files().empty() && mgr.handles().empty() ? 0 : 4;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("open " + dir_ + " fail."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
