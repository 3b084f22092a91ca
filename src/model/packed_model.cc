/*
 * Loads model files or caller-held images into a table of named models. An image whose first 16
 * bytes are a known header goes to the accelerator runtime as a compiled-model file; anything else
 * is parsed as a protobuf hybrid model, after its builder version and architecture are checked.
 * Both Load overloads stop at the first failing entry and keep the entries loaded before it.
 * models_ owns the models as raw pointers, model_names_ holds their name pointers in load order,
 * and qxm_handles_ holds the runtime files that kept models still use. Release offloads those
 * files, deletes the models and clears the names, in that order.
 */
#include "model/packed_model.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/executor.h"
#include "model/model.h"
#include "model/qxrt_check.h"
#include "model_ir.pb.h"
#include "protobuf/model_ir_parse.h"
#include "util/configuration.h"
#include "vantolog/logging.h"

// Released pooled accelerator memory; taken from the runtime when it has it.
extern "C" enumqxrtError qxrtDeepFreeMemory(void) __attribute__((weak));

namespace vanto {
namespace dnn {

namespace {

constexpr size_t kMagicSize = 16;
constexpr uint32_t kUnknownChip = 0x3F3F3F;  // "???"

// Packs the first three characters with the first in the lowest byte. Three '?' characters
// therefore give kUnknownChip.
constexpr uint32_t ChipCode(const char (&letters)[4]) {
  return static_cast<uint8_t>(letters[0]) | static_cast<uint8_t>(letters[1]) << 8 |
         static_cast<uint8_t>(letters[2]) << 16;
}

// Only whether this file opens matters; SetBoardTestFileForTesting redirects it.
const char* board_test_file = "/sys/devices/system/opu/opu0/devfreq/devfreq1/device/ratio";

bool IsMagic(const void* image) {
  // Reads exactly 16 bytes. Callers refuse shorter images first.
  return MAGIC_HEADERS.count(std::string(static_cast<const char*>(image), kMagicSize)) != 0;
}

// Only images that LoadFile allocated with new[] are owned; caller images are never freed here.
void FreeOwned(const void* image, bool owned) {
  if (owned) delete[] static_cast<const uint8_t*>(image);
}

bool RunningOnBoard() {
  std::FILE* f = std::fopen(board_test_file, "r");
  if (f == nullptr) {
    VANTO_LOG(LS_TRACE) << "program is running in qemu";
    return false;
  }
  VANTO_LOG(LS_TRACE) << "program is running on the board";
  std::fclose(f);
  return true;
}

// Reads exactly `size` bytes; the number read.
uint64_t ReadFully(int fd, uint8_t* dst, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // Reads at most 1 GiB per call and retries on EINTR. End of file or any other error stops the
    // loop, and the caller compares the returned count.
    const ssize_t n = read(fd, dst + done, std::min<uint64_t>(size - done, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  // Closes the descriptor on every return path of LoadFile, including the one that hands the path
  // to the runtime.
  ~FileCloser() { close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

void LogLength(const char* path, uint64_t length) {
  VANTO_LOG(LS_ERROR) << "input file [" << path << "] length is " << length
                      << ", please check model size";
}

void LogParseFailure(uint64_t size) {
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
      << "ParseFromZeroCopyStream from Bytes[size=" << size << "] failed!";
}

// One version component as strtol reads it (leading blanks and a sign
// allowed, trailing characters ignored); false without digits or outside
// int32.
bool ParseComponent(const std::string& piece, uint32_t* value) {
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  // For example, "3abc" gives 3, "-1" is stored as 4294967295, and "" or "x" fails.
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<uint32_t>(static_cast<int32_t>(v));
  return true;
}

// The components of a dotted version; false for a piece without digits.
bool SplitVersion(const std::string& text, std::vector<uint32_t>* parts) {
  std::string rest = text;
  size_t dot;
  while ((dot = rest.find('.')) != std::string::npos) {
    uint32_t v = 0;
    if (!ParseComponent(rest.substr(0, dot), &v)) return false;
    parts->push_back(v);
    rest.erase(0, dot + 1);
  }
  // A trailing dot adds nothing: "1.3." yields {1, 3}, and the caller then refuses it for having
  // two parts.
  if (rest.empty()) return true;
  uint32_t v = 0;
  if (!ParseComponent(rest, &v)) return false;
  parts->push_back(v);
  return true;
}

}  // namespace

// Whole 16-byte headers, mapped to display names; IsMagic matches the full header.
const std::unordered_map<std::string, std::string> MAGIC_HEADERS = {
    {"#Q5 qxm#########", "Q5 qxm"},
    {"#Q5Aqxm#########", "Q5A qxm"},
    {"#Q6 qxm#########", "Q6 qxm"},
    {"#R31qxm#########", "KEMRA2 qxm"},
};

const std::unordered_map<uint64_t, std::string> march_string = {
    {ChipCode("Q5 "), "VOSTRELLI"},
    {ChipCode("Q5A"), "VOSTRELLI2"},
    {ChipCode("Q6 "), "KEMRA1"},
    {ChipCode("R31"), "KEMRA2"},
};

// Any status not listed here, including unknown ones, is reported as a bad model.
int MapQxmLoadStatus(int qxrt_status) {
  static const std::unordered_map<int, int> error_map = {
      {qxrtErrorIllegalQXM, QX_DNN_STATUS_BAD_MODEL},
      {qxrtErrorQXMCCForDifferentMARCH, QX_DNN_STATUS_MODEL_NOT_COMPATIBLE},
      {qxrtErrorQXMSlotIsFull, QX_DNN_STATUS_MODEL_SLOTS_FULL},
      {qxrtErrorMemoryAllocationFail, QX_DNN_STATUS_NO_MEMORY},
  };
  auto it = error_map.find(qxrt_status);
  return it == error_map.end() ? QX_DNN_STATUS_BAD_MODEL : it->second;
}

int CheckModelCompatibility(const std::unordered_map<std::string, std::string>& metadata) {
  VANTO_LOG(LS_TRACE) << "begin to check model compatibility.";
  auto version = metadata.find("BUILDER_VERSION");
  if (version == metadata.end()) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "The model does not have builder version information.";
    return QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
  }
  std::vector<uint32_t> v;
  if (!SplitVersion(version->second, &v) || v.size() != 3) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "The model's version information[" << version->second << "]"
        << " is invalid!";
    return QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
  }
  std::printf("[VantrelRT] The model builder version = %u.%u.%u\n", v[0], v[1], v[2]);
  std::fflush(stdout);
  // "0.9.9" and "1.2.9" are refused; "1.3.0" and "2.0.0" pass.
  if (v[0] == 0 || (v[0] == 1 && v[1] <= 2)) {
    VANTO_LOG(LS_ERROR)
        << "The model build version is too old, please make sure model's build version >= " << 1
        << "." << 3;
    return QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
  }
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  auto march = metadata.find("MARCH");
  // With an unknown chip or no MARCH entry, the architecture is not checked and the model passes.
  if (chip != kUnknownChip && march != metadata.end()) {
    const std::string& m = march->second;
    if (m == "vostrelli2") {
      if (chip != ChipCode("Q5A")) {
        VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
            << "The model's march is vostrelli2, please run on Q/Y6 board!";
        return QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
      }
    } else if (m == "kemra" || m == "kemra1") {
      if (chip != ChipCode("Q6 ") && chip != ChipCode("R31")) {
        VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
            << "The model's march is kemra, please run on Q/Y8 board!";
        return QX_DNN_STATUS_MODEL_NOT_COMPATIBLE;
      }
    } else {
      // An unlisted architecture counts as a bad model rather than an incompatible one.
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Unsupport PTQ model MARCH : " << m;
      return QX_DNN_STATUS_BAD_MODEL;
    }
  }
  VANTO_LOG(LS_TRACE) << "Check model compatibility succeed.";
  return 0;
}

// ---- PackedModel ------------------------------------------------------------------

PackedModel::PackedModel() {
  MarkHandleClass(kHandleClass);
  // The table rehashes as soon as it holds more models than buckets.
  models_.max_load_factor(1.0f);
}

PackedModel::~PackedModel() = default;

void PackedModel::SetBoardTestFileForTesting(const char* path) { board_test_file = path; }

int PackedModel::Load(const char** paths, int count) {
  // A non-positive count succeeds before `paths` is looked at, so null is accepted then.
  if (count < 1) return 0;
  if (paths == nullptr) {
    VANTO_LOG(LS_ERROR) << "Can not open (null), file not exists or no read permission.";
    return QX_DNN_STATUS_FILE_OPEN_FAILED;
  }
  for (int i = 0; i < count; ++i) {
    int status;
    try {
      status = LoadFile(paths[i]);
    } catch (const std::bad_alloc&) {
      status = QX_DNN_STATUS_NO_MEMORY;
    }
    if (status != 0) return status;
  }
  return 0;
}

int PackedModel::LoadFile(const char* path) {
  // The descriptor is not inherited across exec.
  const int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VANTO_LOG(LS_ERROR) << "Can not open " << (path == nullptr ? "(null)" : path)
                        << ", file not exists or no read permission.";
    return QX_DNN_STATUS_FILE_OPEN_FAILED;
  }
  FileCloser closer(fd);
  // Only a regular file has a length; anything else counts as empty.
  struct stat st;
  uint64_t length = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end > 0 && lseek(fd, 0, SEEK_SET) == 0) length = static_cast<uint64_t>(end);
  }
  // A non-regular file, or a failed seek, reaches this check with length 0 and is refused.
  if (length < kMagicSize) {
    LogLength(path, length);
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const bool board = RunningOnBoard();
  uint8_t magic[kMagicSize];
  // A short read of the header is logged as length 0.
  if (ReadFully(fd, magic, kMagicSize) != kMagicSize) {
    LogLength(path, 0);
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const bool qxm = IsMagic(magic);
  auto loaded = [path](int status) {
    if (status != 0) VANTO_LOG(LS_ERROR) << "Invalid model, model file:" << path;
    return status;
  };
  // Off the board, compiled files are read into memory and loaded from there instead.
  if (board && qxm) {
    // The accelerator runtime reads the file itself.
    return loaded(LoadQxmModel(nullptr, 0, false, path));
  }
  // Compiled files of any length continue; only protobuf images are bounded to INT_MAX.
  if (!qxm && length > static_cast<uint64_t>(INT_MAX)) {
    // Beyond what protobuf parses in one piece: refused unread.
    LogParseFailure(length);
    return loaded(QX_DNN_STATUS_BAD_MODEL);
  }
  // Can only hold where size_t is narrower than 64 bits.
  if (length > SIZE_MAX) return QX_DNN_STATUS_NO_MEMORY;
  uint8_t* image = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
  if (image == nullptr) return QX_DNN_STATUS_NO_MEMORY;
  std::memcpy(image, magic, kMagicSize);
  // `got` counts the header already read. If the file shrank after its length was taken, `got`
  // falls short and the real count is logged.
  const uint64_t got = kMagicSize + ReadFully(fd, image + kMagicSize, length - kMagicSize);
  if (got != length) {
    delete[] image;
    LogLength(path, got);
    return QX_DNN_STATUS_BAD_MODEL;
  }
  // owned is true, so the called loader frees `image` once it is done with it.
  return loaded(qxm ? LoadQxmModel(image, length, true, nullptr)
                    : LoadHybridModel(image, length, true));
}

int PackedModel::Load(const void** images, int* sizes, int count) {
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    // A missing or short size is refused as a bad model before the null checks. With `sizes` null,
    // this check is skipped and the next one reports the bad argument.
    if (sizes != nullptr && sizes[i] < static_cast<int>(kMagicSize)) return QX_DNN_STATUS_BAD_MODEL;
    if (images == nullptr || sizes == nullptr || images[i] == nullptr) {
      VANTO_LOG(LS_ERROR) << "model_data[i] is null pointer";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    const void* image = images[i];
    const unsigned long size = static_cast<unsigned long>(sizes[i]);
    int status;
    try {
      // owned is false: the buffer stays the caller's.
      status = IsMagic(image) ? LoadQxmModel(image, size, false, nullptr)
                              : LoadHybridModel(image, size, false);
    } catch (const std::bad_alloc&) {
      status = QX_DNN_STATUS_NO_MEMORY;
    }
    if (status != 0) {
      VANTO_LOG(LS_ERROR) << "Invalid model, model addr:" << image;
      return status;
    }
  }
  return 0;
}

int PackedModel::LoadQxmModel(const void* image, unsigned long size, bool owned, const char* path) {
  qxrt_qxm_handle_t handle = 0;
  int status;
  if (path != nullptr) {
    VANTO_LOG(LS_TRACE) << "call qxrtLoadQXMFromFile.";
    status = qxrtLoadQXMFromFile(&handle, path);
  } else {
    VANTO_LOG(LS_TRACE) << "call qxrtLoadQXMFromAddr.";
    // The image is verified against its size before the load. It is freed only after both calls,
    // whatever their outcome.
    status = qxrtInternalVerifyQXMWithSize(image, size);
    if (status == qxrtSuccess) status = qxrtLoadQXMFromAddr(&handle, image, size);
    // The runtime has copied what it keeps.
    FreeOwned(image, owned);
  }
  // Owned images are already freed at this point, so a failure leaves nothing to release.
  if (QxrtFailed(status)) return MapQxmLoadStatus(status);

  uint32_t count = 0;
  const char* const* names = nullptr;
  // Names are only asked for when there are models to name.
  if (QxrtFailed(qxrtGetModelNumberInQXM(&count, handle)) ||
      (count != 0 && QxrtFailed(qxrtGetModelNamesInQXM(&names, handle)))) {
    qxrtOffloadQXM(handle);
    return QX_DNN_STATUS_BAD_MODEL;
  }
  std::vector<const char*> kept;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = names[i];
    // Duplicates against earlier files, or within this file, are skipped; the first model loaded
    // under a name wins.
    if (models_.find(name) != models_.end()) {
      VANTO_LOG(LS_WARNING) << "Duplicate model name: " << name << ", Discard the latest";
      continue;
    }
    auto model = std::make_unique<QxmModel>(handle, name);
    // A failure removes the earlier models from this file too, so no model outlives the handle
    // that is offloaded next.
    if (model->Init() != 0) {
      VANTO_LOG(LS_ERROR) << "model " << name << " init fail";
      model.reset();
      // Earlier models of this file would outlive it: they go first.
      DiscardModels(kept);
      qxrtOffloadQXM(handle);
      return QX_DNN_STATUS_BAD_MODEL;
    }
    models_.emplace(name, model.release());
    model_names_.push_back(name);
    kept.push_back(name);
  }
  // With no model kept, because all were duplicates or the file held none, nothing uses the file
  // and it is offloaded at once.
  if (!kept.empty()) {
    qxm_handles_.push_back(handle);
  } else {
    qxrtOffloadQXM(handle);
  }
  VANTO_LOG(LS_TRACE) << "load model success!";
  return 0;
}

// model_names_ is searched by pointer value. The names in `kept` are the very pointers pushed
// there, so they match.
void PackedModel::DiscardModels(const std::vector<const char*>& names) {
  for (const char* name : names) {
    auto it = models_.find(name);
    if (it == models_.end()) continue;
    delete it->second;
    models_.erase(it);
    model_names_.erase(std::remove(model_names_.begin(), model_names_.end(), name),
                       model_names_.end());
  }
}

int PackedModel::LoadHybridModel(const void* image, unsigned long size, bool owned) {
  auto proto = std::make_shared<VANTREL_IR::ModelProto>();
  const bool parsed = ParseModelProto(image, size, proto.get());
  FreeOwned(image, owned);
  if (!parsed) {
    LogParseFailure(size);
    return QX_DNN_STATUS_BAD_MODEL;
  }
  VANTO_LOG(LS_TRACE) << "ParseFromZeroCopyStream from Bytes[size=" << size << "] succeed!";

  struct Entry {
    const VANTREL_IR::GraphProto* graph;
    const google::protobuf::Map<std::string, std::string>* metadata;
  };
  std::vector<Entry> entries;
  if (proto->has_graph()) {
    VANTO_LOG(LS_TRACE) << "This is single hybrid model!";
    entries.push_back({&proto->graph(), &proto->metadata_props()});
  } else if (proto->graphs_size() > 0) {
    VANTO_LOG(LS_TRACE) << "This is packed hybrid model!";
    // Graph i takes metadata entry i, so there must be at least as many metadata entries as
    // graphs.
    if (proto->metadata_props_info_size() < proto->graphs_size()) {
      VANTO_LOG(LS_ERROR) << "packed hybrid model has " << proto->metadata_props_info_size()
                          << " metadata entries for " << proto->graphs_size() << " graphs!";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    for (int i = 0; i < proto->graphs_size(); ++i) {
      entries.push_back({&proto->graphs(i), &proto->metadata_props_info(i).model_info()});
    }
  } else {
    VANTO_LOG(LS_ERROR) << "This model do not have graph, please check this model!";
    return QX_DNN_STATUS_BAD_MODEL;
  }

  // For a packed model, a failing graph returns at once, and graphs added before it stay in the
  // table.
  for (const Entry& entry : entries) {
    // Copied into a standard map to match CheckModelCompatibility's parameter.
    const std::unordered_map<std::string, std::string> metadata(entry.metadata->begin(),
                                                                entry.metadata->end());
    const int status = CheckModelCompatibility(metadata);
    if (status != 0) return status;
    auto model = std::make_unique<HybridModel>(entry.graph);
    if (model->Init() != 0) {
      VANTO_LOG(LS_ERROR) << "hybrid model init fail";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    const std::string& name = model->GetModelName();
    if (models_.find(name) != models_.end()) {
      VANTO_LOG(LS_WARNING) << "Duplicate model name: " << name << ", Discard the latest";
      continue;  // the model offloads its compiled model file as it goes
    }
    // The pointer refers into the model's own name, so it stays valid while the model is in the
    // table.
    model_names_.push_back(name.c_str());
    models_.emplace(name, model.release());
  }
  return 0;
}

int PackedModel::GetModel(Model** model, const char* name) const {
  // A null name is treated as a missing model.
  auto it = name == nullptr ? models_.end() : models_.find(name);
  if (it == models_.end()) {
    VANTO_LOG(LS_ERROR) << "Model not exists: " << (name == nullptr ? "(null)" : name);
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  *model = it->second;
  return 0;
}

// The returned array is model_names_' own storage, so any later load or release invalidates it.
int PackedModel::GetModelNames(const char*** names, int* count) {
  *names = model_names_.data();
  *count = static_cast<int>(model_names_.size());
  return 0;
}

// Models without an executor are skipped; any executor with pending tasks makes this true.
bool PackedModel::IsModelHasTask() const {
  for (const auto& entry : models_) {
    const auto& executor = entry.second->executor();
    if (executor && executor->GetTaskCount() != 0) return true;
  }
  return false;
}

int PackedModel::Release() {
  for (qxrt_qxm_handle_t handle : qxm_handles_) qxrtOffloadQXM(handle);
  qxm_handles_.clear();
  for (auto& entry : models_) delete entry.second;
  models_.clear();
  // The names pointed into the models and the offloaded files.
  model_names_.clear();
  // The weak symbol is null when the runtime lacks the function. The result is only logged, and
  // Release reports 0 in every case.
  const int status = qxrtDeepFreeMemory != nullptr ? qxrtDeepFreeMemory() : 0;
  VANTO_LOG(LS_TRACE) << "call qxrtDeepFreeMemory result: " << status;
  return 0;
}

}  // namespace dnn
}  // namespace vanto
