// Packed models: the set of models one initialise call of the public
// interface loads from model files or model images. Compiled model files
// (qxm, told by their 16-byte magic) go to the accelerator runtime; anything
// else is parsed as an IR model file.
//
// This source also owns the handle registry (see util/handle.h): its static
// initialiser builds the registry before any handle exists.
#ifndef SRC_MODEL_PACKED_MODEL_H_
#define SRC_MODEL_PACKED_MODEL_H_

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "qxrt/qxrt.h"
#include "util/handle.h"

namespace vanto {
namespace dnn {

class Model;

// First 16 bytes of a compiled model file to its kind name.
extern const std::unordered_map<std::string, std::string> MAGIC_HEADERS;
// Chip code (three ASCII letters, first in the lowest byte) to architecture
// name; exported for plug-ins, not read by the runtime itself.
extern __attribute__((visibility("default"))) const std::unordered_map<uint64_t, std::string>
    march_string;

// The model loader's status for a failed verification or load of a compiled
// model file: four runtime statuses have their own, every other one is
// QX_DNN_STATUS_BAD_MODEL.
int MapQxmLoadStatus(int qxrt_status);

// Checks an IR model's metadata: builder version at least 1.3, and the
// architecture ("MARCH") against the board's chip. 0, or
// QX_DNN_STATUS_MODEL_NOT_COMPATIBLE / QX_DNN_STATUS_BAD_MODEL after the
// refusal's record. Prints the builder version on standard output.
int CheckModelCompatibility(const std::unordered_map<std::string, std::string>& metadata);

class PackedModel : public Handle {
 public:
  static constexpr uint32_t kHandleClass = kPackedModelHandle;

  PackedModel();
  ~PackedModel() override;
  PackedModel(const PackedModel&) = delete;
  PackedModel& operator=(const PackedModel&) = delete;

  // Load every file / image in order, stopping at the first failure. Models
  // of earlier files stay; the caller then releases the packed model.
  int Load(const char** paths, int count);
  int Load(const void** images, int* sizes, int count);

  // One compiled model file, from an image (path null) or read by the
  // runtime itself (image null, size 0). With `owned` the callee frees the
  // image (allocated with new[]).
  int LoadQxmModel(const void* image, unsigned long size, bool owned, const char* path);
  // One IR model file.
  int LoadHybridModel(const void* image, unsigned long size, bool owned);

  // 0 and *model set; QX_DNN_STATUS_BAD_ARGUMENT when no model has the name.
  int GetModel(Model** model, const char* name) const;
  // The name table itself (valid until Release) and its length. Always 0.
  int GetModelNames(const char*** names, int* count);
  // Whether any model's executor counts a live task.
  bool IsModelHasTask() const;
  // Offloads the files, deletes the models, empties the tables. Always 0.
  int Release();

  // Tests only: the file whose opening tells the board from an emulator.
  static void SetBoardTestFileForTesting(const char* path);

  const std::vector<qxrt_qxm_handle_t>& qxm_handles() const { return qxm_handles_; }
  size_t model_count() const { return models_.size(); }

 private:
  int LoadFile(const char* path);
  // Deletes the models of `names` (just created from one file) and their
  // entries.
  void DiscardModels(const std::vector<const char*>& names);

  std::unordered_map<std::string, Model*> models_;
  std::vector<qxrt_qxm_handle_t> qxm_handles_;
  std::vector<const char*> model_names_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_PACKED_MODEL_H_
