/*
 * Loads model input files into the system memory of input tensors. read_input_file chooses a
 * reader from the tensor type and the file extension: raw binary, whitespace-separated text, or an
 * image decoded and converted with OpenCV. Each reader allocates through AllocTensorMem, which
 * records the requested size by block address in a process-wide map guarded by a mutex.
 * tensor_data_size reads that record and release_tensor erases it. A binary file must match a
 * valid or aligned size at one of the element widths chosen by ElementWidths. Every reader flushes
 * the CPU cache of its blocks after filling them. prepare_input_tensor either reads one file per
 * model input from --input_file, or only allocates each input.
 */
#include "input_reader.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <utility>

#include "entry.h"
#include "flags.h"
#include "model_info.h"

namespace vrt_tool {
namespace {

// The largest block qxSysAllocCachedMem hands out.
constexpr int64_t kMaxTensorBytes = 2147479552;  // 2^31 - 4096

// Extensions are compared case-sensitively, so only these six spellings count as images.
const std::array<const char*, 6> kSupportImgType = {"jpg", "JPG", "jpeg", "JPEG", "png", "PNG"};

// Product of sizes; -1 when a factor is negative or the product overflows.
int64_t SizeProduct(std::initializer_list<int64_t> factors) {
  // An empty list gives 1. {1, 3, 5, 16} gives 240. A -1 from an earlier step comes back out as
  // -1, which AllocTensorMem then refuses.
  int64_t product = 1;
  for (int64_t factor : factors) {
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product)) return -1;
  }
  return product;
}

// Half of a size, keeping -1 for an invalid one.
int64_t HalfSize(int64_t size) { return size < 0 ? -1 : size / 2; }

// The size each live block was asked for, by its address: the allocation
// itself is rounded up.
class RequestedSizes {
 public:
  // A later block at the same address replaces the old record.
  void Set(const void* block, int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[block] = size;
  }
  // Erasing an address that has no record does nothing.
  void Erase(const void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.erase(block);
  }
  // Blocks allocated without AllocTensorMem have no record and give nullopt.
  std::optional<int64_t> Find(const void* block) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sizes_.find(block);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Mutable so that the const Find can lock it too.
  mutable std::mutex mutex_;
  std::map<const void*, int64_t> sizes_;
};

RequestedSizes& Requested() {
  // A function-local static, built on first use; C++11 makes that first initialisation
  // thread-safe.
  static RequestedSizes sizes;
  return sizes;
}

// Allocates size bytes of cached system memory; a size the system memory
// cannot hold is refused before asking for it. 0, -1 or the status.
int AllocTensorMem(qxSysMem* mem, int64_t size) {
  // A size below 1 covers both 0 and the -1 that SizeProduct and HalfSize return for invalid
  // sizes. After this check the value fits the uint32_t cast.
  if (size < 1 || size > kMaxTensorBytes) {
    LOG(ERROR) << "qxSysAllocCachedMem failed! invalid memory size: " << size;
    return -1;
  }
  const int status = qxSysAllocCachedMem(mem, static_cast<uint32_t>(size));
  if (status != QX_SYS_STATUS_OK) {
    LOG(ERROR) << "qxSysAllocCachedMem failed"
               << ", error code:" << status;
    return status;
  }
  // The record is written only after a successful allocation, so a failed one leaves no stale
  // entry.
  Requested().Set(mem->virtAddr, size);
  return status;
}

// Writes the CPU's data back for the accelerator.
bool FlushForDevice(const qxSysMem& mem) {
  const int status = qxSysFlushMem(&mem, QX_SYS_FLUSH_CLEAN);
  if (status != QX_SYS_STATUS_OK) {
    LOG(ERROR) << "qxSysFlushMem failed"
               << ", error code:" << status;
    return false;
  }
  return true;
}

uint8_t* Bytes(const qxSysMem& mem) { return static_cast<uint8_t*>(mem.virtAddr); }

// The extents of a shape that the readers use.
struct Dims {
  int64_t n, h, w, c;
};

// n is always dimensions[0]; h, w and c depend on the layout, and an unknown layout is read as
// NHWC.
Dims ShapeDims(const qxDNNTensorShape& shape, int32_t layout) {
  int32_t h = 0, w = 0;
  GetTensorHW(shape, layout, &h, &w);
  return {shape.dimensions[0], h, w, GetTensorC(shape, layout)};
}

// Bytes rounded up to 16, what a compiled feature is stored in and what the
// allocation gives any block; -1 for an invalid size.
int64_t RoundedTo16(int64_t bytes) {
  // The upper bound keeps the +15 from overflowing. 45 gives 48, 48 stays 48 and 0 stays 0.
  if (bytes < 0 || bytes > std::numeric_limits<int64_t>::max() - 15) return -1;
  return (bytes + 15) / 16 * 16;
}

// The element widths a raw file of an input may be counted in, in the order
// they are tried. `elements` is the input's aligned element count and
// `element` the size of the type it reports; its alignedByteSize is the
// aligned elements at the width the model reads, exact (CPU-side inputs) or
// rounded up to 16 bytes (compiled features).
//  - Where those bytes are no more than the type's rounded up to 16, a file
//    of the type's bytes is allocated as much as the model reads: the type's
//    width is read, then every wider width whose bytes fit in the model's
//    (an input of 8 bytes or fewer, whose element may be any of them, as a
//    one-channel compiled input reports as Gray whatever its element).
//  - Where they are more, the model reads a wider element: only the width
//    whose bytes, so rounded, they are (there is one), and a file sized by
//    the type is short (a CPU-side float input declared U8).
// Bytes that no wider width makes up leave the type's width alone.
struct FileWidths {
  std::array<int64_t, 4> widths{};
  size_t count = 0;
  bool model_wider = false;  // the model reads more than the type's bytes
};

// Worked example with 10 U8 elements and an alignedByteSize of 40. Width 2 gives 20 bytes, rounded
// up to 32, which falls short of 40. Width 4 gives 40, inside 40..48, so it is kept. Width 8 gives
// 80, which is over 40. Since 40 > 16, the rounded type bytes, the result is {4} with model_wider
// set. With 4 elements and 16 model bytes, both 2 and 4 fit, but 16 is not above 16, so the result
// is {1, 2, 4}.
FileWidths ElementWidths(const qxDNNTensorProperties& props, int64_t elements, int64_t element) {
  FileWidths type;
  type.widths[type.count++] = element;
  const int64_t type_bytes = SizeProduct({elements, element});
  if (elements < 1 || element < 1 || type_bytes < 0) return type;
  const int64_t model_bytes = props.alignedByteSize;
  FileWidths wider;
  wider.model_wider = true;
  for (const int64_t width : {2, 4, 8}) {
    if (width <= element) continue;
    const int64_t bytes = SizeProduct({elements, width});
    // A width is kept only when the model's bytes lie between its exact bytes and those bytes
    // rounded up to 16.
    if (bytes < 0 || bytes > model_bytes || model_bytes > RoundedTo16(bytes)) continue;
    wider.widths[wider.count++] = width;
    type.widths[type.count++] = width;
  }
  return wider.count != 0 && model_bytes > RoundedTo16(type_bytes) ? wider : type;
}

// An unknown layout is logged at verbose level 1 and read as NHWC by the callers.
bool IsKnownLayout(int32_t layout) {
  if (layout == QX_DNN_LAYOUT_NHWC || layout == QX_DNN_LAYOUT_NCHW) return true;
  VLOG(1) << "unkonwn type! Read dimension information according to NHWC";
  return false;
}

// One value of type T from the stream. 8-bit values are read as integers,
// every integer is range-checked, and an unsigned type takes no sign.
template <typename T>
bool ReadValue(std::istream& in, T* value) {
  // Floats take whatever the stream parses, with no range check.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<bool>(in >> *value);
  } else if constexpr (std::is_signed_v<T>) {
    // Reading through long long makes int8_t take a number rather than one character, and lets
    // out-of-range text such as 300 be refused.
    long long wide = 0;
    if (!(in >> wide)) return false;
    if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return false;
    *value = static_cast<T>(wide);
    return true;
  } else {
    in >> std::ws;
    // Unsigned extraction would wrap a negative number, so a leading '-' is refused first.
    if (in.peek() == '-') return false;
    unsigned long long wide = 0;
    if (!(in >> wide)) return false;
    // 65536 for uint16_t, for example, fails here.
    if (wide > std::numeric_limits<T>::max()) return false;
    *value = static_cast<T>(wide);
    return true;
  }
}

// Reads count values of T into the tensor's memory (allocated here).
template <typename T>
int ReadTxtValues(std::istream& in, qxDNNTensor* tensor, int64_t count, const char* failure) {
  qxSysMem& mem = tensor->sysMem[0];
  // A negative count gives -1 bytes. A count of 0 gives 0 bytes, and AllocTensorMem refuses both.
  const int64_t bytes = count < 0 ? -1 : SizeProduct({count, static_cast<int64_t>(sizeof(T))});
  if (AllocTensorMem(&mem, bytes) != QX_SYS_STATUS_OK) return -1;
  VLOG(1) << "attention: Only get the content of the corresponding length of the file,"
          << " the extra will be dropped";
  // Values past count are left unread. Running short, or meeting a value that does not parse,
  // fails at the index reached.
  for (int64_t i = 0; i < count; ++i) {
    T value{};
    if (!ReadValue(in, &value)) {
      LOG(ERROR) << "read txt file error! txt file data num is [" << i
                 << "], while input tensor need [" << count << "], please check input txt file!";
      LOG(ERROR) << failure << ", error code:" << -1;
      return -1;
    }
    // memcpy places each value without relying on how the block is aligned for T.
    std::memcpy(Bytes(mem) + i * static_cast<int64_t>(sizeof(T)), &value, sizeof(T));
  }
  return 0;
}

// Copies rows of width bytes from src (rows laid out at src_stride) to dst at
// dst_stride.
void CopyRows(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride,
              int64_t rows, int64_t width) {
  // Used both to pack rows tighter than the source (dst_stride smaller) and to spread them onto a
  // padded stride.
  for (int64_t row = 0; row < rows; ++row) {
    std::memcpy(dst + row * dst_stride, src + row * src_stride, static_cast<size_t>(width));
  }
}

// Decodes the file as 3-channel BGR, checks the type and the shapes, allocates, and resizes to the
// valid width and height. Y and the 3-channel types are stored packed at the valid shape, and
// alignedShape is rewritten to match. NV12 keeps the aligned row stride. Padding bytes are not
// written.
int ReadImage(const std::string& path, qxDNNTensor* tensor) {
  qxDNNTensorProperties& props = tensor->properties;
  const Dims valid = ShapeDims(props.validShape, props.tensorLayout);
  const Dims aligned = ShapeDims(props.alignedShape, props.tensorLayout);
  const int32_t type = props.tensorType;

  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.data == nullptr || image.empty()) {
    LOG(ERROR) << "Open " << path << " failed";
    return -1;
  }
  // The image types form the range Y..BGR; anything outside it is refused.
  if (type < QX_DNN_IMG_TYPE_Y || type > QX_DNN_IMG_TYPE_BGR) {
    LOG(ERROR) << "read image file failed! tensor type not support: " << TensorTypeName(type);
    return -1;
  }
  if (valid.h < 1 || valid.w < 1) {
    LOG(ERROR) << "read image file failed! valid height and width must be positive, given: "
               << valid.h << ", " << valid.w;
    return -1;
  }
  const bool nv12 = type == QX_DNN_IMG_TYPE_NV12 || type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
  // Types from YUV444 up to BGR are read as three channels.
  const bool three_channels = type >= QX_DNN_IMG_TYPE_YUV444;
  if (three_channels && valid.c != 3) {
    LOG(ERROR) << "read image file failed! valid channel must be 3, given: " << valid.c;
    return -1;
  }
  // NV12 rows are laid out at the aligned width and height, so those must hold the valid image.
  if (nv12 && (aligned.h < valid.h || aligned.w < valid.w)) {
    LOG(ERROR) << "read image file failed! aligned shape " << ShapeText(props.alignedShape)
               << " is smaller than valid shape " << ShapeText(props.validShape);
    return -1;
  }

  // Memory first, so that a size the tensor cannot have never reaches OpenCV.
  int status = QX_SYS_STATUS_OK;
  // Sizes for 4×6: Y gets 24 bytes, NV12 gets 4·6·3/2 = 36 at the aligned size, NV12_SEPARATE gets
  // 24 and 12 in two blocks, and the 3-channel types get 72.
  switch (type) {
    case QX_DNN_IMG_TYPE_Y:
      status = AllocTensorMem(&tensor->sysMem[0], SizeProduct({valid.h, valid.w}));
      break;
    case QX_DNN_IMG_TYPE_NV12:
      status = AllocTensorMem(&tensor->sysMem[0], HalfSize(SizeProduct({aligned.h, aligned.w, 3})));
      break;
    case QX_DNN_IMG_TYPE_NV12_SEPARATE:
      status = AllocTensorMem(&tensor->sysMem[0], SizeProduct({aligned.h, aligned.w}));
      if (status == QX_SYS_STATUS_OK) {
        status = AllocTensorMem(&tensor->sysMem[1], HalfSize(SizeProduct({aligned.h, aligned.w})));
      }
      break;
    default:
      status = AllocTensorMem(&tensor->sysMem[0], SizeProduct({valid.h, valid.w, 3}));
      break;
  }
  if (status != QX_SYS_STATUS_OK) return -1;

  cv::Mat resized;
  // Width comes before height in cv::Size; the image is scaled to the valid extents with bilinear
  // interpolation.
  cv::resize(image, resized, cv::Size(static_cast<int>(valid.w), static_cast<int>(valid.h)), 0, 0,
             cv::INTER_LINEAR);
  uint8_t* dst = Bytes(tensor->sysMem[0]);
  if (type == QX_DNN_IMG_TYPE_Y) {
    props.alignedShape = props.validShape;
    cv::Mat grey;
    cv::cvtColor(resized, grey, cv::COLOR_BGR2GRAY);
    CopyRows(dst, valid.w, grey.data, static_cast<int64_t>(grey.step), valid.h, valid.w);
  } else if (nv12) {
    cv::Mat converted;
    // bgr_to_nv12 refuses an odd height or width, so such a valid shape fails here, after the
    // allocation.
    if (bgr_to_nv12(resized, converted) != 0) return -1;
    const uint8_t* y = converted.data;
    // The interleaved UV rows start at row valid.h of the converted image, which has valid.h·3/2
    // rows.
    const uint8_t* uv = converted.ptr<uint8_t>(static_cast<int>(valid.h));
    const int64_t step = static_cast<int64_t>(converted.step);
    CopyRows(dst, aligned.w, y, step, valid.h, valid.w);
    uint8_t* uv_dst =
        type == QX_DNN_IMG_TYPE_NV12 ? dst + aligned.w * aligned.h : Bytes(tensor->sysMem[1]);
    // There are valid.h/2 UV rows of valid.w bytes each, one U,V pair for every two pixels.
    CopyRows(uv_dst, aligned.w, uv, step, valid.h / 2, valid.w);
    // The separate UV block is flushed here; sysMem[0] is flushed at the end for every type.
    if (type == QX_DNN_IMG_TYPE_NV12_SEPARATE && !FlushForDevice(tensor->sysMem[1])) return -1;
  } else {
    props.alignedShape = props.validShape;
    cv::Mat pixels;
    if (type == QX_DNN_IMG_TYPE_YUV444) {
      cv::cvtColor(resized, pixels, cv::COLOR_BGR2YUV);
    } else if (type == QX_DNN_IMG_TYPE_RGB) {
      cv::cvtColor(resized, pixels, cv::COLOR_BGR2RGB);
    } else {
      pixels = resized;
    }
    // A continuous copy is needed for the single memcpy and for the plane split.
    if (!pixels.isContinuous()) pixels = pixels.clone();
    const int64_t plane = valid.h * valid.w;
    if (props.tensorLayout == QX_DNN_LAYOUT_NCHW) {
      // Three consecutive planes of valid.h·valid.w bytes each.
      nhwc_to_nchw(dst, dst + plane, dst + 2 * plane, pixels.data, valid.h, valid.w);
    } else {
      std::memcpy(dst, pixels.data, static_cast<size_t>(plane * 3));
    }
  }
  return FlushForDevice(tensor->sysMem[0]) ? 0 : -1;
}

}  // namespace

// Relies on the order of the type constants: image types up to BGR and the 8-bit tensor types take
// 1 byte, and the F16..U16, F32..U32 and F64..U64 ranges take 2, 4 and 8 bytes.
int GetElementSize(int32_t type) {
  if (type <= QX_DNN_IMG_TYPE_BGR || type == QX_DNN_TENSOR_TYPE_S8 ||
      type == QX_DNN_TENSOR_TYPE_U8) {
    return 1;
  }
  if (type >= QX_DNN_TENSOR_TYPE_F16 && type <= QX_DNN_TENSOR_TYPE_U16) return 2;
  if (type >= QX_DNN_TENSOR_TYPE_F32 && type <= QX_DNN_TENSOR_TYPE_U32) return 4;
  if (type >= QX_DNN_TENSOR_TYPE_F64 && type <= QX_DNN_TENSOR_TYPE_U64) return 8;
  LOG(ERROR) << "GetElementSize failed! input tensor type not support";
  return -1;
}

void GetTensorHW(const qxDNNTensorShape& shape, int32_t layout, int32_t* height, int32_t* width) {
  // NCHW reads h and w from dimensions 2 and 3. Every other layout reads them from 1 and 2.
  const bool nchw = IsKnownLayout(layout) && layout == QX_DNN_LAYOUT_NCHW;
  *height = shape.dimensions[nchw ? 2 : 1];
  *width = shape.dimensions[nchw ? 3 : 2];
}

int32_t GetTensorC(const qxDNNTensorShape& shape, int32_t layout) {
  const bool nchw = IsKnownLayout(layout) && layout == QX_DNN_LAYOUT_NCHW;
  return shape.dimensions[nchw ? 1 : 3];
}

// The text after the last dot: data/in.bin gives bin, and a path with no dot gives nullopt.
std::optional<std::string> get_file_extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return path.substr(dot + 1);
}

int read_input_file(const std::string& path, qxDNNTensor* tensor) {
  const std::optional<std::string> extension = get_file_extension(path);
  if (!extension) {
    LOG(ERROR) << "parameter error! please make sure input_file has legal suffix. "
               << "legal suffix: bin, jpg, jpeg, JPG, JPEG, png, PNG, txt. ";
    return -1;
  }
  int status = 0;
  const char* failure = nullptr;
  // Types past BGR are numeric tensors and take bin or txt. Image types take bin or one of the
  // image extensions.
  if (tensor->properties.tensorType > QX_DNN_IMG_TYPE_BGR) {
    if (*extension == "bin") {
      status = read_binary_file(path, tensor);
      failure = "read binary file failed";
    } else if (*extension == "txt") {
      status = read_txt_file(path, tensor);
      failure = "read txt file failed";
    } else {
      LOG(ERROR) << "parameter error! input_file only supports suffixes of bin and txt!";
      return -1;
    }
  } else if (*extension == "bin") {
    status = read_binary_file(path, tensor);
    failure = "read binary file failed";
  } else if (std::find(kSupportImgType.begin(), kSupportImgType.end(), *extension) !=
             kSupportImgType.end()) {
    status = read_image_file(path, tensor);
    failure = "read image file failed";
  } else {
    LOG(ERROR) << "parameter error! input_file only support bin, jpg, jpeg, JPG, JPEG, png, PNG "
                  "file";
    return -1;
  }
  // The reader's own status is returned unchanged, after an error record naming which reader
  // failed.
  if (status != 0) LOG(ERROR) << failure << ", error code:" << status;
  return status;
}

// Sizes the file against the tensor's valid and aligned sizes, allocates exactly the file's
// length, and reads it. A match with the valid size rewrites alignedShape to validShape, so later
// users see the unpadded layout.
int read_binary_file(const std::string& path, qxDNNTensor* tensor) {
  qxDNNTensorProperties& props = tensor->properties;
  const Dims aligned = ShapeDims(props.alignedShape, props.tensorLayout);
  const Dims valid = ShapeDims(props.validShape, props.tensorLayout);

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << "Open " << path << " failed";
    return -1;
  }
  file.seekg(0, std::ios::end);
  // tellg gives -1 when it fails; the match loop below then never runs and the length is refused.
  const int64_t length = static_cast<int64_t>(file.tellg());
  file.seekg(0, std::ios::beg);
  std::cout << "file length: " << length << std::endl;

  // The valid and the aligned size of the file at each width it may be
  // counted in (NV12: one, by its pixel format); the first pair names a
  // refusal.
  const int32_t type = props.tensorType;
  const bool nv12 = type == QX_DNN_IMG_TYPE_NV12 || type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
  FileWidths widths;
  if (!nv12) {
    // Y counts 1 byte per element; every other type uses its element size.
    const int64_t element = type == QX_DNN_IMG_TYPE_Y ? 1 : GetElementSize(type);
    widths =
        ElementWidths(props, SizeProduct({aligned.n, aligned.h, aligned.w, aligned.c}), element);
  }
  const auto sizes = [&](size_t k) -> std::pair<int64_t, int64_t> {
    if (nv12) {
      return {HalfSize(SizeProduct({valid.n, valid.h, valid.w, 3})),
              HalfSize(SizeProduct({aligned.n, aligned.h, aligned.w, 3}))};
    }
    const int64_t width = widths.widths[k];
    return {SizeProduct({valid.n, valid.h, valid.w, valid.c, width}),
            SizeProduct({aligned.n, aligned.h, aligned.w, aligned.c, width})};
  };
  // Width by width, the type's first: unpadded data, then padded data.
  bool matched = false;
  const size_t count = nv12 ? 1 : widths.count;
  for (size_t k = 0; k < count && !matched && length >= 0; ++k) {
    const auto [valid_size, aligned_size] = sizes(k);
    // Example for S8 with valid 1×3×5×3 and aligned 1×3×5×16: 45 bytes matches the valid size and
    // changes the shape, 240 matches the aligned size and keeps it, and any other length fails at
    // every width.
    if (length == valid_size) props.alignedShape = props.validShape;
    matched = length == valid_size || length == aligned_size;
  }
  if (!matched) {
    LOG(ERROR) << "parameter error! input_file length does not match! file length: " << length
               << "; input valid size: " << sizes(0).first
               << "; input aligned size: " << sizes(0).second;
    // Sized by the type, short of the model's bytes: the runtime's refusal
    // of a short input.
    return widths.model_wider ? QX_DNN_STATUS_BAD_ARGUMENT : -1;
  }

  const bool separate = type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
  // NV12_SEPARATE splits the file into a Y part of 2/3 and a UV part of 1/3; 36 bytes gives 24 and
  // 12.
  const int64_t first = separate ? length * 2 / 3 : length;
  const int64_t second = separate ? length / 3 : 0;
  if (AllocTensorMem(&tensor->sysMem[0], first) != QX_SYS_STATUS_OK) return -1;
  if (separate && AllocTensorMem(&tensor->sysMem[1], second) != QX_SYS_STATUS_OK) return -1;
  // A short read leaves the stream failed, and the check below catches it.
  file.read(reinterpret_cast<char*>(Bytes(tensor->sysMem[0])), first);
  if (separate) file.read(reinterpret_cast<char*>(Bytes(tensor->sysMem[1])), second);
  if (!file) {
    LOG(ERROR) << "Open " << path << " failed";
    return -1;
  }
  if (separate && !FlushForDevice(tensor->sysMem[1])) return -1;
  return FlushForDevice(tensor->sysMem[0]) ? 0 : -1;
}

int read_txt_file(const std::string& path, qxDNNTensor* tensor) {
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(ERROR) << "Open " << path << " failed";
    return -1;
  }
  qxDNNTensorProperties& props = tensor->properties;
  // Text input is always taken at the valid shape, with no padding.
  props.alignedShape = props.validShape;
  const qxDNNTensorShape& shape = props.validShape;
  // Only the first four dimensions are counted.
  const int64_t count = SizeProduct(
      {shape.dimensions[0], shape.dimensions[1], shape.dimensions[2], shape.dimensions[3]});

  int status = 0;
  switch (props.tensorType) {
    case QX_DNN_TENSOR_TYPE_S8:
      status = ReadTxtValues<int8_t>(file, tensor, count, "read S8 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_U8:
      status = ReadTxtValues<uint8_t>(file, tensor, count, "read U8 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_S16:
      status = ReadTxtValues<int16_t>(file, tensor, count, "read S16 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_U16:
      status = ReadTxtValues<uint16_t>(file, tensor, count, "read U16 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_F32:
      status = ReadTxtValues<float>(file, tensor, count, "read S32 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_S32:
      status = ReadTxtValues<int32_t>(file, tensor, count, "read S32 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_U32:
      status = ReadTxtValues<uint32_t>(file, tensor, count, "read U32 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_F64:
      status = ReadTxtValues<double>(file, tensor, count, "read S32 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_S64:
      status = ReadTxtValues<int64_t>(file, tensor, count, "read S64 txt file failed");
      break;
    case QX_DNN_TENSOR_TYPE_U64:
      status = ReadTxtValues<uint64_t>(file, tensor, count, "read U64 txt file failed");
      break;
    default:
      LOG(ERROR) << "read txt file failed! tensor type not support, given: " << props.tensorType;
      return -1;
  }
  // Memory is flushed only after every value has been read.
  if (status != 0) return status;
  return FlushForDevice(tensor->sysMem[0]) ? 0 : -1;
}

int read_image_file(const std::string& path, qxDNNTensor* tensor) {
  try {
    // Only cv::Exception is caught here; other exceptions pass to the caller.
    return ReadImage(path, tensor);
  } catch (const cv::Exception& e) {
    LOG(ERROR) << "read image file failed! " << e.what();
    return -1;
  }
}

// I420 stores all of Y, then a quarter-size U plane, then V. NV12 keeps Y and interleaves U and V
// after it. For 4×6 that is 24 Y bytes, 6 U and 6 V, giving a 6×6 result.
int bgr_to_nv12(const cv::Mat& bgr, cv::Mat& nv12) {
  const int rows = bgr.rows;
  const int cols = bgr.cols;
  if (rows % 2 != 0 || cols % 2 != 0) {
    LOG(ERROR) << "bgr_to_nv12 failed! input img height and width must aligned by 2!";
    return -1;
  }
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  // The plane offsets below assume continuous data.
  if (!i420.isContinuous()) i420 = i420.clone();
  const size_t y_size = static_cast<size_t>(rows) * cols;
  const size_t quarter = static_cast<size_t>(rows / 2) * (cols / 2);
  const uint8_t* y = i420.data;
  const uint8_t* u = y + y_size;
  const uint8_t* v = u + quarter;
  nv12.create(rows * 3 / 2, cols, CV_8UC1);
  uint8_t* out = nv12.data;
  std::memcpy(out, y, y_size);
  uint8_t* uv = out + y_size;
  for (size_t k = 0; k < quarter; ++k) {
    uv[2 * k] = u[k];
    uv[2 * k + 1] = v[k];
  }
  return 0;
}

void nhwc_to_nchw(uint8_t* plane0, uint8_t* plane1, uint8_t* plane2, const uint8_t* pixels,
                  int64_t rows, int64_t cols) {
  const int64_t count = rows * cols;
  for (int64_t i = 0; i < count; ++i) {
    plane0[i] = pixels[3 * i];
    plane1[i] = pixels[3 * i + 1];
    plane2[i] = pixels[3 * i + 2];
  }
}

// Sizes memory for runs without input files. NV12 gets pixels·3/2. NV12_SEPARATE gets its UV block
// first, then Y. Every other type gets elements at the first width ElementWidths returns, so 10 U8
// elements with 40 model bytes get 40 bytes.
int allocate_input_tensor(qxDNNTensor* tensor) {
  const qxDNNTensorProperties& props = tensor->properties;
  const Dims aligned = ShapeDims(props.alignedShape, props.tensorLayout);
  const int64_t pixels = SizeProduct({aligned.n, aligned.h, aligned.w});
  switch (props.tensorType) {
    case QX_DNN_IMG_TYPE_NV12:
      return AllocTensorMem(&tensor->sysMem[0], HalfSize(SizeProduct({pixels, 3})));
    case QX_DNN_IMG_TYPE_NV12_SEPARATE: {
      const int status = AllocTensorMem(&tensor->sysMem[1], HalfSize(pixels));
      return status != QX_SYS_STATUS_OK ? status : AllocTensorMem(&tensor->sysMem[0], pixels);
    }
    default: {
      const int64_t elements = SizeProduct({pixels, aligned.c});
      // For an unsupported type, GetElementSize's -1 becomes the only width, the product is -1,
      // and the allocation is refused.
      const FileWidths widths = ElementWidths(props, elements, GetElementSize(props.tensorType));
      return AllocTensorMem(&tensor->sysMem[0], SizeProduct({elements, widths.widths[0]}));
    }
  }
}

int read_file(qxDNNTensor* inputs, const std::vector<std::string>& files, qxDNNModelHandle model) {
  for (size_t i = 0; i < files.size(); ++i) {
    // Properties of input i are fetched before its file is read, because the readers size
    // everything from them.
    const int status =
        qxDNNGetInputTensorProperties(&inputs[i].properties, model, static_cast<int32_t>(i));
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputTensorProperties", status);
    const int read = read_input_file(files[i], &inputs[i]);
    // Stops at the first failure; inputs read before it stay allocated.
    if (read != 0) return read;
  }
  return 0;
}

int split_input_files(int32_t count, std::vector<std::string>& files) {
  // The number of comma-separated paths must equal the model's input count.
  split(FLAGS_input_file, ',', files, -1);
  if (static_cast<int64_t>(files.size()) == count) return 0;
  LOG(ERROR) << "parameter error! input file size is mismatched with model input count;"
             << "file size: " << files.size() << "model input count: " << count;
  return -1;
}

int prepare_input_tensor(qxDNNTensor* inputs, qxDNNModelHandle model, int32_t count) {
  // With files given, reading allocates each input; otherwise each is allocated and left as the
  // allocation gave it.
  if (!FLAGS_input_file.empty()) {
    std::vector<std::string> files;
    if (split_input_files(count, files) != 0) return -1;
    const int status = read_file(inputs, files, model);
    if (status != 0) return LogFailed("read file", status);
    VLOG(3) << "read file success!";
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    const int status = qxDNNGetInputTensorProperties(&inputs[i].properties, model, i);
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputTensorProperties", status);
    const int allocated = allocate_input_tensor(&inputs[i]);
    if (allocated != QX_SYS_STATUS_OK) return allocated;
  }
  return 0;
}

int64_t tensor_data_size(const qxDNNTensor& tensor) {
  const qxSysMem& mem = tensor.sysMem[0];
  // The requested size when AllocTensorMem made the block, otherwise memSize.
  return Requested().Find(mem.virtAddr).value_or(mem.memSize);
}

void release_tensor(qxDNNTensor* tensor) {
  // The record is erased before the free, so that an address the system hands out again never
  // finds a stale size.
  Requested().Erase(tensor->sysMem[0].virtAddr);
  qxSysFreeMem(&tensor->sysMem[0]);
  if (tensor->properties.tensorType == QX_DNN_IMG_TYPE_NV12_SEPARATE) {
    Requested().Erase(tensor->sysMem[1].virtAddr);
    qxSysFreeMem(&tensor->sysMem[1]);
  }
}

}  // namespace vrt_tool
