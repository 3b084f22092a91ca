// Stand-in of the flash-image library. The "system image" is a memory file
// holding the files listed in PLATFORM_QXM_STANDIN_FILES (colon-separated
// paths) at 4 KiB boundaries from 4 KiB on; each file is also copied into
// stand-in accelerator memory, and its instruction and parameter areas are
// reported inside that copy. PLATFORM_QXM_STANDIN_ZERO_ADDRESS (inst, param
// or both) reports the chosen addresses as 0.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cnn_intf.h"

#pragma GCC visibility push(default)
#include "platform_qxm.h"
#pragma GCC visibility pop

namespace {

// The C layout has no padding here: 4 + 4 + 8 + 8 bytes, which the callers' record must match.
static_assert(sizeof(platform_qxm_info_t) == 24, "flash record layout");

// Files are placed in the memory file at multiples of this, starting one unit in, so offset 0
// never holds a file.
constexpr uint64_t kImageAlign = 4096;
constexpr uint64_t kAreaAlign = 65536;

// Rounds v up to a multiple of unit, e.g. RoundUp(300, 16) = 304.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

bool ReadU32(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t* value) {
  // Checking size - offset instead of offset + 4 keeps the test free of overflow. It fails when
  // fewer than 4 bytes remain, and the value is read in host byte order.
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  *value = v;
  return true;
}

// Offsets of the instruction and parameter areas of a file laid out for the
// system image: 176-byte header, model records back to back from
// 192 + 16 x count, both areas on 64 KiB boundaries. Both 0 when the file
// does not follow that layout within its size.
void FlashAreas(const std::vector<uint8_t>& bytes, uint64_t* inst, uint64_t* param) {
  *inst = *param = 0;
  uint64_t count = 0;
  // The count lies at byte 112. A count larger than a sixteenth of the file cannot have its
  // 16-byte table inside the file, so such a file is treated as unlaid-out.
  if (!ReadU32(bytes, 16 + 96, &count) || count == 0 || count > bytes.size() / 16) return;
  uint64_t first = 192 + 16 * count;
  // record walks the records by their exact lengths. records sums each length rounded up to 16,
  // and inst_sections sums the instruction lengths.
  uint64_t record = first, records = 0, inst_sections = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0, inst_length = 0;
    // A record whose fields fall past the end of the file, or whose length is 0 or longer than the
    // file, leaves both offsets 0.
    if (!ReadU32(bytes, record + 136, &length) || !ReadU32(bytes, record + 172, &inst_length) ||
        length == 0 || length > bytes.size()) {
      return;
    }
    records += RoundUp(length, 16);
    inst_sections += inst_length;
    record += length;
  }
  // Worked example: with count 1, first = 208; a 300-byte record adds 304, so the instruction area
  // starts at RoundUp(512, 65536) = 65536. A 256-byte instruction section puts the parameter area
  // at RoundUp(65792, 65536) = 131072.
  uint64_t inst_offset = RoundUp(first + records, kAreaAlign);
  uint64_t param_offset = RoundUp(inst_offset + inst_sections, kAreaAlign);
  // The parameter area must start within the file; otherwise both offsets stay 0.
  if (param_offset > bytes.size()) return;
  *inst = inst_offset;
  *param = param_offset;
}

// image_offset is where the bytes lie in the memory file. copy holds the device copy from
// opu_mem_alloc, which ~Image frees. inst_offset and param_offset are relative to copy.
struct StoredFile {
  std::string name;
  uint32_t image_offset = 0;
  void* copy = nullptr;  // stand-in accelerator memory
  uint64_t inst_offset = 0;
  uint64_t param_offset = 0;
};

class Image {
 public:
  // Built on first use from the environment, so the settings are read once per process and later
  // changes to the environment have no effect.
  static Image& Get() {
    static Image image;
    return image;
  }

  int number() const { return static_cast<int>(files_.size()); }
  const StoredFile* Find(const char* name) const;
  const StoredFile* At(int index) const {
    return index >= 0 && index < number() ? &files_[index] : nullptr;
  }
  // Each call returns a new close-on-exec descriptor that the caller must close, or -1 when no
  // memory file exists.
  int DupFd() const { return fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0); }
  bool zero_inst() const { return zero_inst_; }
  bool zero_param() const { return zero_param_; }

  // Runs during static destruction at process exit.
  ~Image() {
    for (StoredFile& f : files_) opu_mem_free(f.copy);
    if (fd_ >= 0) close(fd_);
  }

 private:
  Image();
  void Add(const std::string& path);

  std::vector<StoredFile> files_;
  int fd_ = -1;
  // Offset at which the next file will be written.
  uint64_t image_end_ = kImageAlign;
  bool zero_inst_ = false;
  bool zero_param_ = false;
};

Image::Image() {
  if (const char* zero = std::getenv("PLATFORM_QXM_STANDIN_ZERO_ADDRESS")) {
    std::string z = zero;
    zero_inst_ = z == "inst" || z == "both";
    zero_param_ = z == "param" || z == "both";
    // An empty value is ignored without a message; any other unknown value is reported.
    if (!zero_inst_ && !zero_param_ && !z.empty()) {
      std::fprintf(stderr,
                   "platform_qxm stand-in: PLATFORM_QXM_STANDIN_ZERO_ADDRESS=\"%s\" is not "
                   "inst, param or both; ignored\n",
                   zero);
    }
  }
  const char* list = std::getenv("PLATFORM_QXM_STANDIN_FILES");
  // With no list, no memory file is created, so DupFd returns -1 and every lookup fails.
  if (list == nullptr || *list == '\0') return;
  fd_ = memfd_create("platform_qxm_image", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::fprintf(stderr, "platform_qxm stand-in: no memory file for the image: %s\n",
                 std::strerror(errno));
    return;
  }
  std::string paths = list;
  // The <= bound makes the segment after the last colon count too. Empty segments are skipped, so
  // "a::b" adds a and b, and ":" adds nothing.
  for (size_t start = 0; start <= paths.size();) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    if (end > start) Add(paths.substr(start, end - start));
    start = end + 1;
  }
}

// The whole regular file at path; false with a message on standard error.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  const char* problem = nullptr;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // errno is read right after the failing open or fstat, before close can change it.
  if (fd < 0 || fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    problem = "larger than 4 GiB";
  } else {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // The loop handles short reads and retries on EINTR; a read of 0 before the expected size ends
    // the loop with an error.
    while (done < bytes->size() && problem == nullptr) {
      ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        problem = "file shrank while read";
      } else if (errno != EINTR) {
        problem = std::strerror(errno);
      }
    }
  }
  if (fd >= 0) close(fd);
  if (problem != nullptr) {
    std::fprintf(stderr, "platform_qxm stand-in: cannot read %s: %s\n", path.c_str(), problem);
  }
  return problem == nullptr;
}

void Image::Add(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) return;
  // Offsets in the record are 32-bit.
  if (image_end_ + bytes.size() > UINT32_MAX) {
    std::fprintf(stderr, "platform_qxm stand-in: %s does not fit the image\n", path.c_str());
    return;
  }
  StoredFile f;
  f.name = path;
  f.image_offset = static_cast<uint32_t>(image_end_);
  FlashAreas(bytes, &f.inst_offset, &f.param_offset);
  uint32_t size = static_cast<uint32_t>(bytes.size());
  f.copy = opu_mem_alloc(size, 0x30000);
  // The steps run in order: allocate, copy to the device, then write into the memory file. If any
  // step fails, the copy is freed, the file is skipped and image_end_ does not advance.
  bool ok =
      f.copy != nullptr && opu_memcpy(f.copy, bytes.data(), size, OPU_MEMCPY_TO_DEVICE) == 0 &&
      pwrite(fd_, bytes.data(), bytes.size(), f.image_offset) == static_cast<ssize_t>(bytes.size());
  if (!ok) {
    std::fprintf(stderr, "platform_qxm stand-in: cannot place %s\n", path.c_str());
    opu_mem_free(f.copy);
    return;
  }
  // For example, a 5-byte file at 4096 moves the next file to 8192.
  image_end_ = RoundUp(image_end_ + bytes.size(), kImageAlign);
  files_.push_back(f);
}

// The exact path is tried first, then the part after the last slash. When names are duplicated,
// the earliest listed file wins; a stored path without a slash matches only exactly.
const StoredFile* Image::Find(const char* name) const {
  for (const StoredFile& f : files_) {
    if (f.name == name) return &f;
  }
  // Then by base name, as a board's image names its files.
  for (const StoredFile& f : files_) {
    size_t slash = f.name.rfind('/');
    if (slash != std::string::npos && f.name.compare(slash + 1, std::string::npos, name) == 0) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

int platform_get_qxm_number(void) { return Image::Get().number(); }

// Returns -1 for a null argument, an unknown name, or a failed descriptor duplicate. On success it
// returns 0 and a fresh descriptor the caller must close.
int platform_qxm_info_get(platform_qxm_info_t* info, const char* name) {
  if (info == nullptr || name == nullptr) return -1;
  const Image& image = Image::Get();
  const StoredFile* f = image.Find(name);
  if (f == nullptr) return -1;
  int fd = image.DupFd();
  if (fd < 0) return -1;
  auto base = reinterpret_cast<uintptr_t>(f->copy);
  info->fd = fd;
  info->offset = f->image_offset;
  // Addresses are the copy's address plus the area offsets, so a file without the layout reports
  // its copy's start for both.
  info->inst_addr = image.zero_inst() ? 0 : base + f->inst_offset;
  info->param_addr = image.zero_param() ? 0 : base + f->param_offset;
  return 0;
}

// The returned pointer stays valid as long as the process-wide Image lives.
const char* platform_get_qxm_name(int index) {
  const StoredFile* f = Image::Get().At(index);
  return f == nullptr ? nullptr : f->name.c_str();
}

}  // extern "C"
