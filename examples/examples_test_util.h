// The generated example files as the example tests use them: loading, the
// tensors the tool would read, and one inference.
#ifndef EXAMPLES_EXAMPLES_TEST_UTIL_H_
#define EXAMPLES_EXAMPLES_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_reader.h"
#include "qx_dnn.h"
#include "qx_sys.h"

namespace examples_test {

inline const std::string kDir = VRT_EXAMPLES_DIR "/";

// Model files loaded into one packed model, and the handle of its model when
// there is only one.
class Loaded {
 public:
  explicit Loaded(const std::vector<std::string>& files) {
    std::vector<const char*> paths;
    for (const auto& f : files) paths.push_back(f.c_str());
    status_ = qxDNNInitializeFromFiles(&packed_, paths.data(), static_cast<int32_t>(paths.size()));
    if (status_ != 0) return;
    const char** names = nullptr;
    int32_t count = 0;
    status_ = qxDNNGetModelNameList(&names, &count, packed_);
    if (status_ != 0) return;
    names_.assign(names, names + count);
    if (count == 1) status_ = qxDNNGetModelHandle(&model_, packed_, names[0]);
  }
  ~Loaded() {
    if (packed_ != nullptr) qxDNNRelease(packed_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  int status() const { return status_; }
  const std::vector<std::string>& names() const { return names_; }
  qxDNNModelHandle model() const { return model_; }

 private:
  qxDNNPackedModelHandle packed_ = nullptr;
  qxDNNModelHandle model_ = nullptr;
  std::vector<std::string> names_;
  int status_ = 0;
};

// Tensors of one inference, released at the end of the scope.
struct Tensors {
  std::vector<qxDNNTensor> inputs, outputs;
  ~Tensors() {
    for (auto& t : inputs) vrt_tool::release_tensor(&t);
    for (auto& t : outputs) vrt_tool::release_tensor(&t);
  }
};

// Reads `files` into the model's inputs as the tool does and allocates the
// outputs.
inline void Prepare(qxDNNModelHandle model, const std::vector<std::string>& files, Tensors* t) {
  int32_t n_in = 0, n_out = 0;
  ASSERT_EQ(qxDNNGetInputCount(&n_in, model), 0);
  ASSERT_EQ(qxDNNGetOutputCount(&n_out, model), 0);
  ASSERT_EQ(static_cast<size_t>(n_in), files.size());
  t->inputs.assign(n_in, qxDNNTensor{});
  t->outputs.assign(n_out, qxDNNTensor{});
  for (int32_t i = 0; i < n_in; ++i) {
    ASSERT_EQ(qxDNNGetInputTensorProperties(&t->inputs[i].properties, model, i), 0);
    ASSERT_EQ(vrt_tool::read_input_file(files[i], &t->inputs[i]), 0) << files[i];
  }
  for (int32_t i = 0; i < n_out; ++i) {
    qxDNNTensor& out = t->outputs[i];
    ASSERT_EQ(qxDNNGetOutputTensorProperties(&out.properties, model, i), 0);
    ASSERT_EQ(qxSysAllocCachedMem(&out.sysMem[0], out.properties.alignedByteSize), 0);
  }
}

// Prepares the tensors and submits one inference.
inline void Submit(qxDNNModelHandle model, const std::vector<std::string>& files, Tensors* t,
                   qxDNNTaskHandle* task) {
  ASSERT_NO_FATAL_FAILURE(Prepare(model, files, t));
  qxDNNTensor* outputs = t->outputs.data();
  const qxDNNInferCtrlParam ctrl{};
  *task = nullptr;
  ASSERT_EQ(qxDNNInfer(task, &outputs, t->inputs.data(), model, &ctrl), 0);
}

// Waits for the task, releases it and makes the outputs readable by the CPU.
inline void Finish(qxDNNTaskHandle task, Tensors* t) {
  const int waited = qxDNNWaitTaskDone(task, 0);
  ASSERT_EQ(qxDNNReleaseTask(task), 0);
  ASSERT_EQ(waited, 0);
  for (auto& out : t->outputs) {
    ASSERT_EQ(qxSysFlushMem(&out.sysMem[0], QX_SYS_FLUSH_INVALIDATE), 0);
  }
}

inline void Infer(qxDNNModelHandle model, const std::vector<std::string>& files, Tensors* t) {
  qxDNNTaskHandle task = nullptr;
  ASSERT_NO_FATAL_FAILURE(Submit(model, files, t, &task));
  Finish(task, t);
}

}  // namespace examples_test

#endif  // EXAMPLES_EXAMPLES_TEST_UTIL_H_
