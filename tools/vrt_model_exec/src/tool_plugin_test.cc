/*
 * Tests get_files and ToolPlugIn using two builds of a tiny library whose exported creator returns
 * its tag, "a" or "b". The libraries are copied under chosen names into a fresh temporary
 * directory for each test. Expected orders come from Listing, the directory's own readdir order,
 * because that order is not sorted.
 */
#include "tool_plugin.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/capture.h"

namespace vrt_tool {
namespace {

namespace fs = std::filesystem;

using Creator = const char* (*)();

class PluginDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vrt_plugins_XXXXXX";
    // mkdtemp replaces XXXXXX in place, so pattern then holds the created path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory and everything copied into it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Copy(const char* library, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // copy_file throws if the target already exists, so each name is used once per test.
    fs::copy_file(library, path);
    return path;
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read.
    std::ofstream(dir_ + "/" + name) << text;
  }
  // The entries ending in ".so", in the order the directory lists them.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  std::string dir_;
};

TEST_F(PluginDir, DirectoryGivesItsSoEntriesInListingOrder) {
  Copy(TOOL_TEST_PLUGIN_A, "a.so");
  Copy(TOOL_TEST_PLUGIN_B, "b.so.1");
  Write("c.txt", "text");
  // A directory whose name ends in ".so" still passes the name filter.
  fs::create_directory(dir_ + "/sub.so");
  std::vector<std::string> files = {"kept"};
  ASSERT_EQ(get_files(dir_, files), 0);
  std::vector<std::string> expected = {"kept"};
  for (const std::string& name : Listing()) expected.push_back(dir_ + "/" + name);
  EXPECT_EQ(files, expected);
  // The three are "kept", a.so and sub.so. b.so.1 and c.txt are left out.
  EXPECT_EQ(files.size(), 3u);  // a.so and the directory sub.so
}

TEST_F(PluginDir, RegularFileOfAnyNameIsTakenAsItIs) {
  const std::string path = Copy(TOOL_TEST_PLUGIN_A, "creator.bin");
  std::vector<std::string> files;
  ASSERT_EQ(get_files(path, files), 0);
  EXPECT_EQ(files, std::vector<std::string>{path});
  // A failing call adds nothing, so files still holds only the first path.
  EXPECT_EQ(get_files(dir_ + "/absent", files), -1);
  EXPECT_EQ(files.size(), 1u);

  ToolPlugIn plugins;
  // A regular file loads whatever its name.
  plugins.LoadAllPlugins(path.c_str());
  auto creator = reinterpret_cast<Creator>(plugins.GetPluginApi("tool_test_creator"));
  ASSERT_NE(creator, nullptr);
  EXPECT_STREQ(creator(), "a");
}

TEST_F(PluginDir, LibrariesTheLoaderRefusesAreSkippedSilently) {
  Copy(TOOL_TEST_PLUGIN_A, "a.so");
  Copy(TOOL_TEST_PLUGIN_B, "b.so.1");
  Write("c.txt", "text");
  // x.so passes the name filter but the loader refuses it, and it is skipped without any output.
  Write("x.so", "not a shared library");
  ToolPlugIn plugins;
  const std::string err = vrt_testing::CaptureStderr([&] { plugins.LoadAllPlugins(dir_.c_str()); });
  EXPECT_EQ(err, "");
  auto creator = reinterpret_cast<Creator>(plugins.GetPluginApi("tool_test_creator"));
  ASSERT_NE(creator, nullptr);
  EXPECT_STREQ(creator(), "a") << "b.so.1 is not a .so file";
  EXPECT_EQ(plugins.GetPluginApi("absent_layer_creator"), nullptr);
  EXPECT_EQ(plugins.GetPluginApi(nullptr), nullptr);
}

TEST_F(PluginDir, SymbolInTwoLibrariesComesFromTheFirstListed) {
  Copy(TOOL_TEST_PLUGIN_A, "a.so");
  Copy(TOOL_TEST_PLUGIN_B, "b.so");
  const std::vector<std::string> listing = Listing();
  ASSERT_EQ(listing.size(), 2u);
  ToolPlugIn plugins;
  plugins.LoadAllPlugins(dir_.c_str());
  auto creator = reinterpret_cast<Creator>(plugins.GetPluginApi("tool_test_creator"));
  ASSERT_NE(creator, nullptr);
  // Whichever library the directory lists first answers, and its tag plus ".so" names its file.
  EXPECT_EQ(std::string(creator()) + ".so", listing[0]);
}

TEST_F(PluginDir, NothingLoadedResolvesNothing) {
  ToolPlugIn plugins;
  EXPECT_EQ(plugins.GetPluginApi("tool_test_creator"), nullptr);
  // An absent path loads nothing silently. A null path logs an error and also loads nothing.
  plugins.LoadAllPlugins((dir_ + "/absent").c_str());
  const std::string err = vrt_testing::CaptureStderr([&] { plugins.LoadAllPlugins(nullptr); });
  EXPECT_NE(err.find("there is no plugin dir path"), std::string::npos) << err;
  EXPECT_EQ(plugins.GetPluginApi("tool_test_creator"), nullptr);
}

TEST(ToolPlugInInstance, IsOneObject) {
  // GetInstance returns a function-local static, so every call yields the same object.
  EXPECT_EQ(&ToolPlugIn::GetInstance(), &ToolPlugIn::GetInstance());
}

}  // namespace
}  // namespace vrt_tool
