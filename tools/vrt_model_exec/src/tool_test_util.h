// Helpers of the tool's tests: scratch directories, files and runs of the
// built executable.
#ifndef VRT_MODEL_EXEC_TOOL_TEST_UTIL_H_
#define VRT_MODEL_EXEC_TOOL_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_fixtures_test_util.h"
#include "support/child_process.h"

namespace vrt_tool {
namespace testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/vrt_tool_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes the bytes to the named file and returns its path.
  template <typename Bytes>
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  std::string Read(const std::string& name) const { return ReadText(*this / name); }

 private:
  std::string path_;
};

// Runs the built tool with these arguments in the working directory `cwd`
// (the caller's when empty), the stand-in's time scale 0 and `env` set. The
// tool leaves its objects to process exit after a failure, so the leak
// check of sanitizer builds is off: it would replace the exit status.
inline vrt_testing::ChildResult RunExecutable(const std::vector<std::string>& args,
                                              const std::string& cwd = "",
                                              std::map<std::string, std::string> env = {}) {
  vrt_testing::ChildOptions options;
  options.set_env = std::move(env);
  options.set_env.emplace("OPU_STANDIN_TIME_SCALE", "0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.set_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  options.unset_env.push_back("QX_DNN_PROFILER_LOG_PATH");
  return vrt_testing::RunInChild(
      [&args, &cwd] {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 126;
        vrt_testing::ExecBuiltProgram(TOOL_EXECUTABLE, "vrt_model_exec", args);
        return 127;
      },
      options);
}

// The default model with three accelerator segments in groups 0, 1 and 2:
// three input stages, needing the input's first 2, 3 and 4 rows.
inline qxm_builder::Model ThreeStageModel() {
  qxm_builder::Model m = vanto::dnn::fixtures::Simple("staged");
  m.extension = true;
  const qxm_builder::Segment segment = m.segments[0];
  m.segments.clear();
  for (uint32_t group = 0; group < 3; ++group) {
    qxm_builder::Segment s = segment;
    qxm_builder::SegmentExt ext;
    ext.group = group;
    ext.rois = {qxm_builder::Roi{{0, 0, 0, 0}, {1, static_cast<int32_t>(group) + 2, 4, 3}}};
    s.ext = ext;
    m.segments.push_back(s);
  }
  return m;
}

}  // namespace testing
}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_TOOL_TEST_UTIL_H_
