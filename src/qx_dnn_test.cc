#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qx_dnn.h"
#include "support/child_process.h"

extern "C" size_t qx_dnn_c_layout(int which);
extern "C" const char* qx_dnn_c_version(void);

namespace {

TEST(PublicHeadersInC, RecordsMatchTheCxxLayout) {
  const size_t expected[] = {24, 36, 120, 116, 216, 96, 16, 32, 28, 56};
  const size_t cxx[] = {sizeof(qxSysMem),
                        sizeof(qxDNNTensorShape),
                        sizeof(qxDNNTensorProperties),
                        offsetof(qxDNNTensorProperties, alignedByteSize),
                        sizeof(qxDNNTensor),
                        offsetof(qxDNNTensor, properties),
                        sizeof(qxDNNRoi),
                        sizeof(qxDNNInferCtrlParam),
                        sizeof(qxDNNResizeCtrlParam),
                        sizeof(qxDNNResizeCtrlParam[2])};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(qx_dnn_c_layout(i), expected[i]) << "record " << i;
    EXPECT_EQ(cxx[i], expected[i]) << "record " << i;
  }
}

TEST(Version, TextAndPointerAreFixed) {
  const char* first = qxDNNGetVersion();
  EXPECT_STREQ(first, "1.8.1_(3.13.27 QXRT)");
  EXPECT_EQ(qxDNNGetVersion(), first);
  EXPECT_EQ(qx_dnn_c_version(), first);
}

// In a fresh process, so the concurrent calls are the first ones.
TEST(Version, BuiltOnceUnderConcurrentFirstCalls) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = qxDNNGetVersion(); });
    }
    for (auto& t : threads) t.join();
    const bool one = std::set<const char*>(seen.begin(), seen.end()).size() == 1;
    return one && std::string(seen[0]) == "1.8.1_(3.13.27 QXRT)" ? 0 : 1;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
