// Fixtures of the output dump and checksum tests: a started run instance of
// a model with the given outputs, over the stand-in, whose output bytes the
// test writes straight into device memory (unified addressing).
#ifndef QXRT_DEBUG_OUTPUT_TEST_UTIL_H_
#define QXRT_DEBUG_OUTPUT_TEST_UTIL_H_

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/debug_test_util.h"
#include "qxm/format.h"
#include "ri/ri_run_test_util.h"

namespace output_test {

namespace qb = qxm_builder;

// Output feature `name` of element type `type` over layout 0, aligned = valid
// unless given.
inline qb::Feature Out(const std::string& name, uint32_t type, std::array<uint32_t, 4> valid,
                       uint32_t op_type = 1, std::array<uint32_t, 4> aligned = {0, 0, 0, 0}) {
  qb::Feature f = ri_test::MakeFeature(name, 2, aligned[0] == 0 ? valid : aligned, valid);
  f.elem_type = type;
  f.op_type = op_type;
  if (type != QXRT_ELEMENT_FLOAT32) f.SetShifts(std::vector<uint8_t>(valid[3], 0));
  return f;
}

inline void Scales(qb::Feature* f, const std::vector<float>& scales) {
  f->SetScales(scales);
  f->flags |= QXRT_FEATURE_FLAG_SCALE;
}

// A model with one memory input and the given outputs, one accelerator call.
inline qb::Model ModelOf(const std::vector<qb::Feature>& outputs) {
  qb::Model m = ri_test::ModelOf({ri_test::DdrInput()}, outputs);
  qb::Segment s = ri_run_test::OpuSegment({ri_run_test::Call(2)});
  s.outputs = {1, static_cast<uint32_t>(outputs.size())};
  m.segments = {s};
  return m;
}

// Run instance `id` of a model with these outputs, started.
struct Started {
  ri_run_test::Fixture f;
  uint32_t id;
  Started(const std::vector<qb::Feature>& outputs, uint32_t id_in, uint32_t region = 1 << 20)
      : f(ModelOf(outputs), "Q5A", 1, region), id(id_in) {
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(f.Start(id, &fcs, &count), qxrtSuccess);
  }
  ~Started() { qxrtRiDestroy(id); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  // Device bytes of output k.
  uint8_t* Output(uint32_t k) const {
    uint64_t address = 0;
    EXPECT_EQ(qxrtRiGetFeatureOpuAddress(&address, id, f.l.Feature(1 + k)), qxrtSuccess);
    return reinterpret_cast<uint8_t*>(address);
  }
  template <typename T>
  void Put(uint32_t k, const std::vector<T>& values, uint64_t at = 0) const {
    memcpy(Output(k) + at, values.data(), values.size() * sizeof(T));
  }
  void SetDynamicN(int32_t index, int32_t value) const {
    ASSERT_EQ(qxrtInternalRiSetDynamicN(&qxrt_ri_table[id], index, value), qxrtSuccess);
  }
};

// A fresh directory under the test's temporary directory.
inline std::string TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qxrt_output_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  EXPECT_NE(mkdtemp(buffer.data()), nullptr);
  return buffer.data();
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files in a directory (names only, sorted).
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace output_test

#endif  // QXRT_DEBUG_OUTPUT_TEST_UTIL_H_
