/*
 * Drives the input readers through read_input_file and checks three things: the bytes stored, the
 * shape changes, and the error records each refusal writes to stderr. The ReaderTest fixture
 * builds zeroed tensors whose properties are set by hand. It writes input files into a per-test
 * temporary directory and runs each read under CaptureStderr, so err_ holds that read's messages.
 * Expected image bytes come from OpenCV's own conversions of the same file, so the readers' output
 * must match cvtColor and resize exactly. Direct calls cover allocate_input_tensor,
 * tensor_data_size, bgr_to_nv12, nhwc_to_nchw and get_file_extension.
 */
#include "input_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "support/capture.h"

namespace vrt_tool {
namespace {

namespace fs = std::filesystem;
using vrt_testing::CaptureStderr;

// Fills dimensions in order and counts them, so Shape({1, 224, 224, 3}) has numDimensions 4; the
// value-initialised shape leaves every unused dimension at zero.
qxDNNTensorShape Shape(std::initializer_list<int32_t> extents) {
  qxDNNTensorShape shape{};
  for (int32_t extent : extents) shape.dimensions[shape.numDimensions++] = extent;
  return shape;
}

class ReaderTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's path; the
  // ASSERT ends SetUp if creation fails.
  void SetUp() override {
    char pattern[] = "/tmp/vrt_reader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Releases every tensor the test built, including those whose read failed and left virtAddr
    // null, before the files are removed.
    for (qxDNNTensor& tensor : tensors_) release_tensor(&tensor);
    fs::remove_all(dir_);
  }

  // A tensor whose properties are set as the runtime would report them.
  qxDNNTensor& Tensor(int32_t type, int32_t layout, qxDNNTensorShape valid,
                      qxDNNTensorShape aligned) {
    // A deque keeps earlier elements at their addresses when a new one is added, so references
    // returned by earlier calls stay valid. The memset leaves sysMem null with size zero, which
    // the refusal tests check.
    qxDNNTensor& tensor = tensors_.emplace_back();
    std::memset(&tensor, 0, sizeof(tensor));
    tensor.properties.tensorType = type;
    tensor.properties.tensorLayout = layout;
    tensor.properties.validShape = valid;
    tensor.properties.alignedShape = aligned;
    return tensor;
  }
  qxDNNTensor& Tensor(int32_t type, int32_t layout, qxDNNTensorShape shape) {
    return Tensor(type, layout, shape, shape);
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged, including zeros and newlines, so the file's length
    // is bytes.size().
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string WriteImage(const std::string& name, const cv::Mat& image) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(cv::imwrite(path, image));
    return path;
  }

  // Runs a reader, keeping its status and error records.
  int Read(const std::string& path, qxDNNTensor& tensor) {
    int status = 0;
    // err_ is overwritten on each call, so message checks always see only the latest read.
    err_ = CaptureStderr([&] { status = read_input_file(path, &tensor); });
    return status;
  }

  // Copies the first size bytes of the allocation; size must not exceed what the reader allocated.
  static std::vector<uint8_t> Memory(const qxSysMem& mem, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(mem.virtAddr);
    return std::vector<uint8_t>(bytes, bytes + size);
  }

  std::string dir_;
  // Holds every tensor Tensor() made, so TearDown can release them all.
  std::deque<qxDNNTensor> tensors_;
  std::string err_;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts each later block, so bytes copied
  // from the wrong 256-byte offset still differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// A BGR image whose every pixel differs, so misplaced bytes show.
cv::Mat Gradient(int rows, int cols) {
  // Blue, green and red follow different formulas of row and column, so swapped channels show as
  // well as misplaced pixels.
  cv::Mat image(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      image.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uint8_t>(r * 9 + c), static_cast<uint8_t>(c * 5),
                    static_cast<uint8_t>(255 - r * 3 - c));
    }
  }
  return image;
}

// ---- Binary files --------------------------------------------------------

TEST_F(ReaderTest, Nv12BinaryOfValidSizeDropsThePadding) {
  qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, Shape({1, 224, 224, 3}),
                               Shape({1, 224, 256, 3}));
  // 224 x 224 NV12 is 50176 luma bytes plus half as many chroma bytes: 50176 x 3 / 2 = 75264, the
  // valid size. A file of that length narrows the aligned width to 224.
  const std::string bytes = Pattern(75264);
  ASSERT_EQ(Read(WriteFile("in.bin", bytes), tensor), 0) << err_;
  EXPECT_EQ(tensor.properties.alignedShape.dimensions[2], 224);
  EXPECT_EQ(Memory(tensor.sysMem[0], bytes.size()),
            std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST_F(ReaderTest, Nv12BinaryOfAlignedSizeKeepsTheShapes) {
  qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, Shape({1, 224, 224, 3}),
                               Shape({1, 224, 256, 3}));
  // The aligned size is 224 x 256 x 3 / 2 = 86016; a file of exactly that length keeps the padded
  // width 256 and the valid 224.
  const std::string bytes = Pattern(86016);
  ASSERT_EQ(Read(WriteFile("in.bin", bytes), tensor), 0) << err_;
  EXPECT_EQ(tensor.properties.alignedShape.dimensions[2], 256);
  EXPECT_EQ(tensor.properties.validShape.dimensions[2], 224);
  EXPECT_EQ(Memory(tensor.sysMem[0], bytes.size()),
            std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST_F(ReaderTest, BinaryOfAnyOtherSizeIsRefusedWithBothSizes) {
  qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, Shape({1, 224, 224, 3}),
                               Shape({1, 224, 256, 3}));
  // One byte past the valid size matches neither size, so the read fails and nothing is allocated.
  EXPECT_EQ(Read(WriteFile("in.bin", Pattern(75265)), tensor), -1);
  EXPECT_NE(err_.find("parameter error! input_file length does not match! file length: 75265; "
                      "input valid size: 75264; input aligned size: 86016"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("read binary file failed, error code:-1"), std::string::npos) << err_;
  EXPECT_EQ(tensor.sysMem[0].virtAddr, nullptr);
}

TEST_F(ReaderTest, Nv12SeparateBinarySplitsTwoThirdsAndOneThird) {
  qxDNNTensor& tensor =
      Tensor(QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_LAYOUT_NHWC, Shape({1, 20, 50, 3}));
  // The 20 x 50 = 1000 luma bytes go to sysMem[0] and the remaining 500 chroma bytes go to
  // sysMem[1]; memSize may be rounded up, hence GE.
  const std::string bytes = Pattern(1500);
  ASSERT_EQ(Read(WriteFile("in.bin", bytes), tensor), 0) << err_;
  EXPECT_GE(tensor.sysMem[0].memSize, 1000u);
  EXPECT_GE(tensor.sysMem[1].memSize, 500u);
  EXPECT_EQ(Memory(tensor.sysMem[0], 1000),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
  EXPECT_EQ(Memory(tensor.sysMem[1], 500), std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));
}

TEST_F(ReaderTest, BinaryTensorSizeCountsTheElementSize) {
  qxDNNTensor& tensor =
      Tensor(QX_DNN_TENSOR_TYPE_S16, QX_DNN_LAYOUT_NCHW, Shape({1, 3, 2, 4}), Shape({1, 3, 2, 8}));
  EXPECT_EQ(Read(WriteFile("in.bin", Pattern(96)), tensor), 0) << err_;
  EXPECT_EQ(tensor.properties.alignedShape.dimensions[3], 8);
  qxDNNTensor& y = Tensor(QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, Shape({1, 4, 4, 1}));
  EXPECT_EQ(Read(WriteFile("y.bin", Pattern(16)), y), 0) << err_;
}

TEST_F(ReaderTest, BinaryIsSizedByTheElementTheModelReads) {
  // An input whose alignedByteSize is its aligned elements at a wider
  // element than its type's, exactly (CPU side) or rounded up to 16 bytes
  // (compiled): a file sized by the type is refused as the runtime refuses a
  // short input, with the sizes in the model's element.
  struct Case {
    int32_t type;
    qxDNNTensorShape shape;
    int32_t model_bytes;
    size_t length;
    int status;
    const char* sizes;  // of the refusal
  };
  // plane holds 256 elements and odd holds 15, so the model's byte counts below divide into them
  // at whole element widths.
  const qxDNNTensorShape plane = Shape({1, 1, 16, 16});
  const qxDNNTensorShape odd = Shape({1, 1, 3, 5});
  // U8 plane at 1024 model bytes is 256 elements of 4 bytes, so both sizes become 1024 and a
  // 256-byte file is refused; F32 at 2048 reads 8-byte elements. For odd, 64 is 60 rounded up to
  // 16 (4-byte elements) and 32 is 30 rounded up to 16 (2-byte elements). S8 {1,3,5,3} has 45
  // bytes and 48 is only their rounding. For S8 {1,4,4,16}, 272 is not 256 elements at any whole
  // width.
  const Case cases[] = {
      {QX_DNN_TENSOR_TYPE_U8, plane, 1024, 256, QX_DNN_STATUS_BAD_ARGUMENT,
       "file length: 256; input valid size: 1024; input aligned size: 1024"},
      {QX_DNN_TENSOR_TYPE_U8, plane, 1024, 1024, 0, nullptr},
      {QX_DNN_TENSOR_TYPE_F32, plane, 2048, 1024, QX_DNN_STATUS_BAD_ARGUMENT,
       "file length: 1024; input valid size: 2048; input aligned size: 2048"},
      // One-channel compiled F32 and S16 features, reported as Gray.
      {QX_DNN_IMG_TYPE_Y, odd, 64, 15, QX_DNN_STATUS_BAD_ARGUMENT,
       "file length: 15; input valid size: 60; input aligned size: 60"},
      {QX_DNN_IMG_TYPE_Y, odd, 64, 60, 0, nullptr},
      {QX_DNN_IMG_TYPE_Y, odd, 32, 15, QX_DNN_STATUS_BAD_ARGUMENT,
       "file length: 15; input valid size: 30; input aligned size: 30"},
      {QX_DNN_IMG_TYPE_Y, odd, 32, 30, 0, nullptr},
      {QX_DNN_TENSOR_TYPE_F32, plane, 2048, 2048, 0, nullptr},
      // Only the rounding of a compiled feature, or bytes no element width
      // makes up: the type's sizes stand.
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 3, 5, 3}), 48, 45, 0, nullptr},
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 4, 4, 16}), 272, 256, 0, nullptr},
  };
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    // Valid and aligned shapes are equal here, so the refusal reports the same value for both
    // sizes.
    qxDNNTensor& tensor = Tensor(c.type, QX_DNN_LAYOUT_NCHW, c.shape);
    tensor.properties.alignedByteSize = c.model_bytes;
    EXPECT_EQ(Read(WriteFile("in.bin", Pattern(c.length)), tensor), c.status);
    if (c.sizes == nullptr) {
      // A successful read allocates at least the file's length.
      EXPECT_GE(tensor.sysMem[0].memSize, c.length) << err_;
      continue;
    }
    EXPECT_NE(
        err_.find(std::string("parameter error! input_file length does not match! ") + c.sizes),
        std::string::npos)
        << err_;
    EXPECT_EQ(tensor.sysMem[0].virtAddr, nullptr);
  }
  // Memory without a file holds what the model reads.
  qxDNNTensor& u8 = Tensor(QX_DNN_TENSOR_TYPE_U8, QX_DNN_LAYOUT_NCHW, plane);
  u8.properties.alignedByteSize = 1024;
  // Without a file, the allocation is exactly the model's 1024 bytes rather than 256 at the U8
  // element.
  ASSERT_EQ(allocate_input_tensor(&u8), 0);
  EXPECT_EQ(u8.sysMem[0].memSize, 1024u);
}

// Compiled features of a few elements: the model's bytes are the type's
// rounded up to 16, which is no wider element. Files of the valid and of the
// aligned size in the reported type are read as they are; so is the unfilled
// memory of a run without files.
TEST_F(ReaderTest, SmallCompiledInputsAreSizedByTheirType) {
  struct Case {
    int32_t type;
    qxDNNTensorShape valid, aligned;
    int32_t model_bytes;
  };
  // Each model_bytes is the type's aligned bytes rounded up to 16. Eight cases come to 1, 4, 8, 8,
  // 8, 8, 8 and 12 bytes, which all round to 16; the last is 2 x 8 x 2 = 32, already a multiple.
  const Case cases[] = {
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 1, 1, 1}), Shape({1, 1, 1, 1}), 16},
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 1, 1, 4}), Shape({1, 1, 1, 4}), 16},
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 1, 1, 8}), Shape({1, 1, 1, 8}), 16},
      {QX_DNN_TENSOR_TYPE_S8, Shape({1, 1, 1, 3}), Shape({1, 1, 1, 8}), 16},
      {QX_DNN_TENSOR_TYPE_S16, Shape({1, 1, 1, 4}), Shape({1, 1, 1, 4}), 16},
      {QX_DNN_TENSOR_TYPE_S16, Shape({1, 1, 1, 3}), Shape({1, 1, 1, 4}), 16},
      {QX_DNN_TENSOR_TYPE_S32, Shape({1, 1, 1, 2}), Shape({1, 1, 1, 2}), 16},
      {QX_DNN_TENSOR_TYPE_F32, Shape({1, 1, 1, 3}), Shape({1, 1, 1, 3}), 16},
      {QX_DNN_TENSOR_TYPE_S16, Shape({1, 2, 1, 5}), Shape({1, 2, 1, 8}), 32},
  };
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    const Case& c = cases[k];
    // Both sizes are recomputed in the reported type's element; in the last case that gives 2 x 5
    // x 2 = 20 valid and 2 x 8 x 2 = 32 aligned bytes.
    const size_t element = static_cast<size_t>(GetElementSize(c.type));
    size_t valid_bytes = element, aligned_bytes = element;
    for (int d = 0; d < 4; ++d) {
      valid_bytes *= static_cast<size_t>(c.valid.dimensions[d]);
      aligned_bytes *= static_cast<size_t>(c.aligned.dimensions[d]);
    }
    for (const size_t length : {valid_bytes, aligned_bytes}) {
      SCOPED_TRACE(std::to_string(k) + ": " + std::to_string(length) + " bytes");
      qxDNNTensor& tensor = Tensor(c.type, QX_DNN_LAYOUT_NHWC, c.valid, c.aligned);
      tensor.properties.alignedByteSize = c.model_bytes;
      const std::string bytes = Pattern(length);
      ASSERT_EQ(Read(WriteFile("in.bin", bytes), tensor), 0) << err_;
      // A file of the valid size narrows the aligned last extent to the valid one; a file of the
      // aligned size keeps it.
      EXPECT_EQ(tensor.properties.alignedShape.dimensions[3],
                (length == valid_bytes ? c.valid : c.aligned).dimensions[3]);
      // The allocation still covers the model's bytes when the file is shorter; a 1-byte S8 file
      // gets at least 16.
      EXPECT_GE(tensor.sysMem[0].memSize, static_cast<uint32_t>(c.model_bytes));
      // tensor_data_size reports the file's length, not the rounded allocation.
      EXPECT_EQ(tensor_data_size(tensor), static_cast<int64_t>(length));
      EXPECT_EQ(Memory(tensor.sysMem[0], length), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    qxDNNTensor& unfilled = Tensor(c.type, QX_DNN_LAYOUT_NHWC, c.valid, c.aligned);
    unfilled.properties.alignedByteSize = c.model_bytes;
    ASSERT_EQ(allocate_input_tensor(&unfilled), 0);
    // With no file, the data size is the aligned bytes counted in the type, while the memory still
    // covers model_bytes.
    EXPECT_EQ(tensor_data_size(unfilled), static_cast<int64_t>(aligned_bytes));
    EXPECT_GE(unfilled.sysMem[0].memSize, static_cast<uint32_t>(c.model_bytes));
  }
}

// A one-channel compiled input reports as Gray whatever its element: at 8
// bytes or fewer its model bytes (16) cannot tell S8, S16 and S32 apart, so
// a file counted in any of them is read, and none wider than the block.
TEST_F(ReaderTest, SmallGrayInputTakesAFileOfAnyElementItsBlockHolds) {
  // Four elements in a 16-byte block. Lengths 4, 8 and 16 are four elements at 1, 2 and 4 bytes.
  // Lengths 2, 6 and 12 are not four whole elements. Length 32 would need 8-byte elements, more
  // than the block holds.
  const std::pair<size_t, int> cases[] = {{4, 0},  {8, 0},   {16, 0}, {2, -1},
                                          {6, -1}, {12, -1}, {32, -1}};
  for (const auto& [length, status] : cases) {
    SCOPED_TRACE(length);
    qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 4, 1}));
    tensor.properties.alignedByteSize = 16;
    EXPECT_EQ(Read(WriteFile("in.bin", Pattern(length)), tensor), status) << err_;
    if (status == 0) {
      EXPECT_GE(tensor.sysMem[0].memSize, 16u);
      EXPECT_EQ(tensor_data_size(tensor), static_cast<int64_t>(length));
    } else {
      // Refusals report the type's sizes, 4 bytes valid and aligned, not the model's 16.
      EXPECT_NE(err_.find("file length: " + std::to_string(length) +
                          "; input valid size: 4; input aligned size: 4"),
                std::string::npos)
          << err_;
    }
  }
}

TEST_F(ReaderTest, BinaryOfAnUnsizedTypeOrAnOverflowingShapeIsRefused) {
  // S4 has no byte element size, so GetElementSize fails before any length comparison and nothing
  // is allocated.
  qxDNNTensor& s4 = Tensor(QX_DNN_TENSOR_TYPE_S4, QX_DNN_LAYOUT_NHWC, Shape({1, 2, 2, 2}));
  EXPECT_EQ(Read(WriteFile("in.bin", Pattern(8)), s4), -1);
  EXPECT_NE(err_.find("GetElementSize failed! input tensor type not support"), std::string::npos);
  EXPECT_EQ(s4.sysMem[0].virtAddr, nullptr);

  // 2^62 bytes wrap to a small number in 32 or 64 bits; nothing is allocated.
  qxDNNTensor& huge = Tensor(QX_DNN_TENSOR_TYPE_U64, QX_DNN_LAYOUT_NHWC,
                             Shape({1 << 20, 1 << 20, 1 << 20, 1 << 20}));
  // Only the status and the absent allocation are checked for this shape, not a message.
  EXPECT_EQ(Read(WriteFile("huge.bin", Pattern(16)), huge), -1);
  EXPECT_EQ(huge.sysMem[0].virtAddr, nullptr);
}

TEST_F(ReaderTest, MissingFileIsReported) {
  qxDNNTensor& tensor = Tensor(QX_DNN_TENSOR_TYPE_U8, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 3}));
  const std::string path = dir_ + "/absent.bin";
  // The path is never written, so opening fails and the record names the full path.
  EXPECT_EQ(Read(path, tensor), -1);
  EXPECT_NE(err_.find("Open " + path + " failed"), std::string::npos) << err_;
}

// ---- Text files ----------------------------------------------------------

struct TextCase {
  int32_t type;
  int32_t count;
  const char* text;
  std::vector<uint8_t> bytes;  // empty: the read fails
};

// Copies raw bytes so OpenCV buffers and encoded values can be compared with reader memory.
std::vector<uint8_t> BytesOf(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}
template <typename T>
std::vector<uint8_t> BytesOf(std::initializer_list<T> values) {
  // The vector gives contiguous storage, so the values' bytes, in host byte order, can be compared
  // with what the reader stored.
  std::vector<T> v(values);
  return BytesOf(v.data(), v.size() * sizeof(T));
}

TEST_F(ReaderTest, TextValuesAreStoredInTheirTypesAndRangeChecked) {
  // count is the valid last extent. Extra values are ignored, as the trailing 4 in "1\n2\t3 4"
  // shows, and any whitespace separates values. Out-of-range values (300 for U8, 128 for S8,
  // negatives for unsigned types) fail, and so does non-numeric text.
  const TextCase cases[] = {
      {QX_DNN_TENSOR_TYPE_U8, 3, "1 2 3", {1, 2, 3}},
      {QX_DNN_TENSOR_TYPE_U8, 3, "1\n2\t3 4", {1, 2, 3}},
      {QX_DNN_TENSOR_TYPE_U8, 1, "300", {}},
      {QX_DNN_TENSOR_TYPE_U8, 1, "-1", {}},
      {QX_DNN_TENSOR_TYPE_U8, 1, "x", {}},
      {QX_DNN_TENSOR_TYPE_S8, 2, "-128 127", {0x80, 0x7f}},
      {QX_DNN_TENSOR_TYPE_S8, 1, "128", {}},
      {QX_DNN_TENSOR_TYPE_S16, 2, "-32768 32767", BytesOf<int16_t>({-32768, 32767})},
      {QX_DNN_TENSOR_TYPE_S16, 1, "32768", {}},
      {QX_DNN_TENSOR_TYPE_U16, 1, "65535", BytesOf<uint16_t>({65535})},
      {QX_DNN_TENSOR_TYPE_U16, 1, "-5", {}},
      {QX_DNN_TENSOR_TYPE_U32, 1, "4294967295", BytesOf<uint32_t>({4294967295u})},
      {QX_DNN_TENSOR_TYPE_U32, 1, "4294967296", {}},
      {QX_DNN_TENSOR_TYPE_S32, 2, "-7 2147483647", BytesOf<int32_t>({-7, 2147483647})},
      {QX_DNN_TENSOR_TYPE_S64, 1, "-5000000000", BytesOf<int64_t>({-5000000000LL})},
      {QX_DNN_TENSOR_TYPE_U64, 1, "18446744073709551615",
       BytesOf<uint64_t>({18446744073709551615ULL})},
      {QX_DNN_TENSOR_TYPE_U64, 1, "-1", {}},
      {QX_DNN_TENSOR_TYPE_F32, 3, "0.5 -12 1e3", BytesOf<float>({0.5f, -12.0f, 1000.0f})},
      {QX_DNN_TENSOR_TYPE_F64, 2, "0.1 -2.5e-3", BytesOf<double>({0.1, -2.5e-3})},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    qxDNNTensor& tensor =
        Tensor(c.type, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, c.count}), Shape({1, 1, 1, 16}));
    const int status = Read(WriteFile("in.txt", c.text), tensor);
    if (c.bytes.empty()) {
      EXPECT_EQ(status, -1);
      EXPECT_NE(err_.find("read txt file failed, error code:-1"), std::string::npos) << err_;
    } else {
      ASSERT_EQ(status, 0) << err_;
      EXPECT_EQ(Memory(tensor.sysMem[0], c.bytes.size()), c.bytes);
      EXPECT_EQ(tensor.properties.alignedShape.dimensions[3], c.count) << "text is never padded";
    }
  }
}

TEST_F(ReaderTest, ShortTextNamesTheCountsAndTheTypedReader) {
  qxDNNTensor& u8 = Tensor(QX_DNN_TENSOR_TYPE_U8, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 3}));
  // Two values where three are needed: the record names both counts, then the U8 reader's failure.
  EXPECT_EQ(Read(WriteFile("in.txt", "1 2"), u8), -1);
  EXPECT_NE(err_.find("read txt file error! txt file data num is [2], while input tensor need [3], "
                      "please check input txt file!"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("read U8 txt file failed, error code:-1"), std::string::npos) << err_;

  qxDNNTensor& f32 = Tensor(QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 2}));
  EXPECT_EQ(Read(WriteFile("f.txt", "1.5 abc"), f32), -1);
  EXPECT_NE(err_.find("read S32 txt file failed, error code:-1"), std::string::npos) << err_;
}

TEST_F(ReaderTest, TextOfAnUnreadableTypeIsRefused) {
  // F16 has no text reader here, so the type is refused before any allocation.
  qxDNNTensor& f16 = Tensor(QX_DNN_TENSOR_TYPE_F16, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 2}));
  EXPECT_EQ(Read(WriteFile("in.txt", "1 2"), f16), -1);
  EXPECT_NE(err_.find("read txt file failed! tensor type not support, given: 10"),
            std::string::npos)
      << err_;
  EXPECT_EQ(f16.sysMem[0].virtAddr, nullptr);
}

// ---- Extensions ----------------------------------------------------------

TEST(FileExtension, IsTheTextAfterTheLastDotOfThePath) {
  // The last dot, in the file name, wins over the one in the directory, and the case is kept.
  EXPECT_EQ(get_file_extension("a/b.c/img.JPEG"), "JPEG");
  // The leading "./" holds the last dot, so the extension is the rest of the path, which matches
  // no suffix.
  EXPECT_EQ(get_file_extension("./data/input"), "/data/input");
  // A trailing dot gives an empty extension, unlike a path with no dot, which gives nullopt.
  EXPECT_EQ(get_file_extension("file."), "");
  EXPECT_EQ(get_file_extension("noext"), std::nullopt);
}

// These paths are never written, so the extension check must refuse them before any open. Image
// types take bin and the listed image suffixes only, so mixed-case "Png" is refused. F32 takes
// only bin and txt, and U8 with no suffix is told the full list including txt.
TEST_F(ReaderTest, ExtensionsAreCheckedAgainstTheInputKind) {
  struct Case {
    int32_t type;
    const char* path;
    const char* message;
  } cases[] = {
      {QX_DNN_IMG_TYPE_RGB, "./data/input",
       "input_file only support bin, jpg, jpeg, JPG, JPEG, png, PNG file"},
      {QX_DNN_IMG_TYPE_RGB, "in.txt",
       "input_file only support bin, jpg, jpeg, JPG, JPEG, png, PNG file"},
      {QX_DNN_IMG_TYPE_NV12, "in.Png",
       "input_file only support bin, jpg, jpeg, JPG, JPEG, png, PNG file"},
      {QX_DNN_TENSOR_TYPE_F32, "in.png",
       "parameter error! input_file only supports suffixes of bin and txt!"},
      {QX_DNN_TENSOR_TYPE_U8, "input",
       "parameter error! please make sure input_file has legal suffix. "
       "legal suffix: bin, jpg, jpeg, JPG, JPEG, png, PNG, txt. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qxDNNTensor& tensor = Tensor(c.type, QX_DNN_LAYOUT_NHWC, Shape({1, 2, 2, 3}));
    EXPECT_EQ(Read(c.path, tensor), -1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
  }
}

// ---- Images --------------------------------------------------------------

TEST_F(ReaderTest, FlatColourImageFillsRgbPlanesOrPixels) {
  // A flat image (blue 30, green 60, red 200) stays flat after resizing to 5 x 6, so each expected
  // byte depends only on its channel.
  const std::string path =
      WriteImage("flat.png", cv::Mat(48, 64, CV_8UC3, cv::Scalar(30, 60, 200)));
  const int h = 6, w = 5, plane = h * w;

  // NCHW RGB writes three planes in turn: 30 bytes of red 200, then green 60, then blue 30. The
  // padded aligned shape must be replaced by the valid one.
  qxDNNTensor& nchw =
      Tensor(QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NCHW, Shape({1, 3, h, w}), Shape({1, 4, h, 8}));
  ASSERT_EQ(Read(path, nchw), 0) << err_;
  const std::vector<uint8_t> planes = Memory(nchw.sysMem[0], 3 * plane);
  for (int i = 0; i < plane; ++i) {
    ASSERT_EQ(planes[i], 200) << i;
    ASSERT_EQ(planes[plane + i], 60) << i;
    ASSERT_EQ(planes[2 * plane + i], 30) << i;
  }
  EXPECT_EQ(nchw.properties.alignedShape.dimensions[1], 3) << "aligned shape := valid shape";

  // NHWC RGB interleaves red, green and blue per pixel.
  qxDNNTensor& nhwc = Tensor(QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NHWC, Shape({1, h, w, 3}));
  ASSERT_EQ(Read(path, nhwc), 0) << err_;
  const std::vector<uint8_t> pixels = Memory(nhwc.sysMem[0], 3 * plane);
  for (int i = 0; i < plane; ++i) {
    ASSERT_EQ(pixels[3 * i], 200);
    ASSERT_EQ(pixels[3 * i + 1], 60);
    ASSERT_EQ(pixels[3 * i + 2], 30);
  }

  qxDNNTensor& bgr = Tensor(QX_DNN_IMG_TYPE_BGR, QX_DNN_LAYOUT_NHWC, Shape({1, h, w, 3}));
  ASSERT_EQ(Read(path, bgr), 0) << err_;
  // BGR keeps OpenCV's channel order, so the first pixel reads 30, 60, 200.
  EXPECT_EQ(Memory(bgr.sysMem[0], 3), (std::vector<uint8_t>{30, 60, 200}));
}

TEST_F(ReaderTest, ImagesOfTheValidSizeAreConvertedLikeOpenCv) {
  const cv::Mat image = Gradient(6, 8);
  const std::string path = WriteImage("grad.png", image);
  cv::Mat grey, yuv;
  // The image is already the valid 6 x 8, so the expected bytes are cvtColor's output on the
  // decoded PNG.
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(image, yuv, cv::COLOR_BGR2YUV);

  qxDNNTensor& y =
      Tensor(QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, Shape({1, 6, 8, 1}), Shape({1, 6, 16, 1}));
  ASSERT_EQ(Read(path, y), 0) << err_;
  EXPECT_EQ(Memory(y.sysMem[0], 48), BytesOf(grey.data, 48));
  // The aligned width 16 narrows to 8, so the 48 grey bytes are contiguous.
  EXPECT_EQ(y.properties.alignedShape.dimensions[2], 8);

  qxDNNTensor& yuv444 = Tensor(QX_DNN_IMG_TYPE_YUV444, QX_DNN_LAYOUT_NHWC, Shape({1, 6, 8, 3}));
  ASSERT_EQ(Read(path, yuv444), 0) << err_;
  // 6 x 8 x 3 = 144 bytes, interleaved Y, U, V per pixel.
  EXPECT_EQ(Memory(yuv444.sysMem[0], 144), BytesOf(yuv.data, 144));
}

// Y, U and V of OpenCV's I420 conversion land at their NV12 places: Y rows at
// i * aW, interleaved UV rows after aH rows of Y.
TEST_F(ReaderTest, Nv12ImageRowsUseTheAlignedWidthAndHeight) {
  // Aligned 10 x 16 against valid 6 x 8, so padding follows each row and lies below the last row.
  const int vh = 6, vw = 8, ah = 10, aw = 16;
  const cv::Mat image = Gradient(vh, vw);
  const std::string path = WriteImage("grad.png", image);
  cv::Mat i420;
  cv::cvtColor(image, i420, cv::COLOR_BGR2YUV_I420);
  const uint8_t* y = i420.data;
  // I420 stores the full Y plane, then a quarter-size U plane, then V.
  const uint8_t* u = y + vh * vw;
  const uint8_t* v = u + (vh / 2) * (vw / 2);

  for (int32_t type : {QX_DNN_IMG_TYPE_NV12, QX_DNN_IMG_TYPE_NV12_SEPARATE}) {
    SCOPED_TRACE(type);
    qxDNNTensor& tensor =
        Tensor(type, QX_DNN_LAYOUT_NHWC, Shape({1, vh, vw, 3}), Shape({1, ah, aw, 3}));
    ASSERT_EQ(Read(path, tensor), 0) << err_;
    EXPECT_EQ(tensor.properties.alignedShape.dimensions[1], ah) << "shapes stay";
    const auto* luma = static_cast<const uint8_t*>(tensor.sysMem[0].virtAddr);
    // NV12 keeps chroma after ah x aw = 160 luma bytes in the same allocation; NV12_SEPARATE keeps
    // it in sysMem[1].
    const uint8_t* chroma = type == QX_DNN_IMG_TYPE_NV12
                                ? luma + ah * aw
                                : static_cast<const uint8_t*>(tensor.sysMem[1].virtAddr);
    // NV12 needs 10 x 16 x 3 / 2 = 240 bytes; the separate luma plane needs 160.
    EXPECT_GE(tensor.sysMem[0].memSize,
              static_cast<uint32_t>(type == QX_DNN_IMG_TYPE_NV12 ? ah * aw * 3 / 2 : ah * aw));
    for (int r = 0; r < vh; ++r) {
      for (int c = 0; c < vw; ++c) ASSERT_EQ(luma[r * aw + c], y[r * vw + c]) << r << "," << c;
    }
    // Each chroma row holds vw / 2 = 4 U, V pairs at stride aw, one row per two luma rows.
    for (int r = 0; r < vh / 2; ++r) {
      for (int c = 0; c < vw / 2; ++c) {
        ASSERT_EQ(chroma[r * aw + 2 * c], u[r * (vw / 2) + c]) << r << "," << c;
        ASSERT_EQ(chroma[r * aw + 2 * c + 1], v[r * (vw / 2) + c]) << r << "," << c;
      }
    }
  }
}

TEST_F(ReaderTest, ImageResizedToTheValidSizeMatchesOpenCv) {
  const cv::Mat image = Gradient(48, 64);
  const std::string path = WriteImage("big.jpg", image);
  // Expected bytes come from decoding the saved JPEG, since JPEG is lossy; cv::Size takes width 10
  // then height 12, matching the valid shape {1, 12, 10, 3}.
  cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR), resized, rgb;
  cv::resize(decoded, resized, cv::Size(10, 12), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NHWC, Shape({1, 12, 10, 3}));
  ASSERT_EQ(Read(path, tensor), 0) << err_;
  EXPECT_EQ(Memory(tensor.sysMem[0], 360), BytesOf(rgb.data, 360));
}

TEST_F(ReaderTest, ImageInputsThatCannotBeFilledAreRefused) {
  const std::string path = WriteImage("flat.png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  struct Case {
    const char* what;
    int32_t type;
    qxDNNTensorShape valid, aligned;
    const char* message;
  } cases[] = {
      {"odd height", QX_DNN_IMG_TYPE_NV12, Shape({1, 7, 8, 3}), Shape({1, 8, 8, 3}),
       "bgr_to_nv12 failed! input img height and width must aligned by 2!"},
      {"four channels", QX_DNN_IMG_TYPE_RGB, Shape({1, 8, 8, 4}), Shape({1, 8, 8, 4}),
       "read image file failed! valid channel must be 3, given: 4"},
      {"width 0", QX_DNN_IMG_TYPE_BGR, Shape({1, 8, 0, 3}), Shape({1, 8, 0, 3}),
       "read image file failed! valid height and width must be positive"},
      {"negative height", QX_DNN_IMG_TYPE_Y, Shape({1, -4, 8, 1}), Shape({1, -4, 8, 1}),
       "read image file failed! valid height and width must be positive"},
      {"aligned narrower", QX_DNN_IMG_TYPE_NV12, Shape({1, 8, 8, 3}), Shape({1, 8, 4, 3}),
       "is smaller than valid shape"},
      {"too large", QX_DNN_IMG_TYPE_BGR, Shape({1, 40000, 40000, 3}), Shape({1, 40000, 40000, 3}),
       "invalid memory size"},
      {"tensor type", -3, Shape({1, 8, 8, 3}), Shape({1, 8, 8, 3}),
       "read image file failed! tensor type not support: -3"},
  };
  // Each case breaks one condition: even height and width for NV12, three channels, positive
  // extents, an aligned shape no smaller than the valid one, a size of 40000 x 40000 x 3 = 4.8e9
  // bytes, or a known type. Every refusal also logs the generic image failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxDNNTensor& tensor = Tensor(c.type, QX_DNN_LAYOUT_NHWC, c.valid, c.aligned);
    EXPECT_EQ(Read(path, tensor), -1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_NE(err_.find("read image file failed, error code:-1"), std::string::npos) << err_;
  }
}

TEST_F(ReaderTest, UndecodableImageIsReported) {
  // Text that is no image fails decoding and is reported with the same "Open ... failed" record as
  // a missing file.
  const std::string path = WriteFile("broken.jpg", "not an image");
  qxDNNTensor& tensor = Tensor(QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NHWC, Shape({1, 2, 2, 3}));
  EXPECT_EQ(Read(path, tensor), -1);
  EXPECT_NE(err_.find("Open " + path + " failed"), std::string::npos) << err_;
}

TEST(BgrToNv12, OddWidthLeavesTheOutputUntouched) {
  // The 2 x 2 output filled with 9 shows that an odd width (5) is refused without resizing or
  // writing nv12.
  cv::Mat nv12(2, 2, CV_8UC1, cv::Scalar(9));
  CaptureStderr(
      [&] { EXPECT_EQ(bgr_to_nv12(cv::Mat(4, 5, CV_8UC3, cv::Scalar(0, 0, 0)), nv12), -1); });
  EXPECT_EQ(nv12.rows, 2);
  EXPECT_EQ(nv12.at<uint8_t>(0, 0), 9);
}

TEST(NhwcToNchw, SplitsPixelBytesIntoPlanes) {
  // Two pixels, (1,2,3) and (4,5,6): each plane receives one byte per pixel, in pixel order.
  const uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
  uint8_t a[2], b[2], c[2];
  nhwc_to_nchw(a, b, c, pixels, 1, 2);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 2), (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{2, 5}));
  EXPECT_EQ(std::vector<uint8_t>(c, c + 2), (std::vector<uint8_t>{3, 6}));
}

// ---- Memory without files --------------------------------------------------

TEST_F(ReaderTest, AllocationWithoutFilesUsesTheAlignedSize) {
  qxDNNTensor& nv12 =
      Tensor(QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, Shape({1, 8, 8, 3}), Shape({2, 16, 32, 3}));
  ASSERT_EQ(allocate_input_tensor(&nv12), 0);
  EXPECT_EQ(nv12.sysMem[0].memSize, 2u * 16 * 32 * 3 / 2);

  qxDNNTensor& separate =
      Tensor(QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_LAYOUT_NHWC, Shape({1, 16, 32, 3}));
  // 16 x 32 = 512 luma bytes and half of that, 256, chroma bytes in two separate allocations.
  ASSERT_EQ(allocate_input_tensor(&separate), 0);
  EXPECT_EQ(separate.sysMem[0].memSize, 512u);
  EXPECT_EQ(separate.sysMem[1].memSize, 256u);

  qxDNNTensor& f32 =
      Tensor(QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NCHW, Shape({1, 3, 4, 4}), Shape({1, 4, 4, 4}));
  // 64 aligned elements of 4 bytes make exactly 256.
  ASSERT_EQ(allocate_input_tensor(&f32), 0);
  EXPECT_EQ(f32.sysMem[0].memSize, 256u);

  qxDNNTensor& u4 = Tensor(QX_DNN_TENSOR_TYPE_U4, QX_DNN_LAYOUT_NHWC, Shape({1, 4, 4, 4}));
  // U4 has no byte element size, so allocation fails and leaves virtAddr null.
  CaptureStderr([&] { EXPECT_EQ(allocate_input_tensor(&u4), -1); });
  EXPECT_EQ(u4.sysMem[0].virtAddr, nullptr);
}

}  // namespace
}  // namespace vrt_tool
