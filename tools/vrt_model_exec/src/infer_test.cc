/*
 * Tests the top-k selection and the tensor dump of infer.h on tensors built by hand in cached
 * system memory, plus one binary input read through read_input_file. TensorTest fills each
 * tensor's first block with given bytes, overwrites the rest of the rounded-up block with 0x7f so
 * stray reads show up, and frees every tensor with release_tensor after the test. Dump runs each
 * test in its own scratch working directory and captures stderr for every dump. Its TearDown
 * restores the dump flags afterwards, because the tests change them and dump_tensor can rewrite
 * FLAGS_dump_txt_axis itself.
 */
#include "infer.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "flags.h"
#include "input_reader.h"
#include "support/capture.h"
#include "tool_test_util.h"

namespace vrt_tool {
namespace {

using testing::Contains;
using testing::ScratchDir;

// Extents fill dimensions in the order given, and numDimensions counts them: {1, 1000, 1, 1} gives
// four dimensions.
qxDNNTensorShape Shape(std::initializer_list<int32_t> extents) {
  qxDNNTensorShape shape{};
  for (int32_t extent : extents) shape.dimensions[shape.numDimensions++] = extent;
  return shape;
}

// The raw object bytes of the values. The copy is skipped when the vector is empty, so data() is
// never used then.
template <typename T>
std::string BytesOf(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Tensors with system memory holding given bytes, freed at the end.
class TensorTest : public ::testing::Test {
 protected:
  // release_tensor also frees sysMem[1] for NV12_SEPARATE tensors; here only sysMem[0] is ever
  // allocated.
  void TearDown() override {
    for (qxDNNTensor& tensor : tensors_) release_tensor(&tensor);
  }

  // A tensor of `shape` (valid = aligned unless given) whose memory holds
  // exactly `bytes` (at least one byte is allocated).
  qxDNNTensor& Tensor(int32_t type, int32_t layout, qxDNNTensorShape shape,
                      const std::string& bytes, std::optional<qxDNNTensorShape> valid = {}) {
    qxDNNTensor& tensor = tensors_.emplace_back();
    // Zeroing leaves sysMem[1], the quantisation fields and every property not set below at zero.
    std::memset(&tensor, 0, sizeof(tensor));
    tensor.properties.tensorType = type;
    tensor.properties.tensorLayout = layout;
    tensor.properties.alignedShape = shape;
    tensor.properties.validShape = valid.value_or(shape);
    // A zero-byte request is avoided, so an empty byte string still gets a block to copy into.
    const uint32_t size = static_cast<uint32_t>(std::max<size_t>(bytes.size(), 1));
    EXPECT_EQ(qxSysAllocCachedMem(&tensor.sysMem[0], size), QX_SYS_STATUS_OK);
    std::memcpy(tensor.sysMem[0].virtAddr, bytes.data(), bytes.size());
    // The allocation is rounded up; what lies past the bytes must not count.
    std::memset(static_cast<char*>(tensor.sysMem[0].virtAddr) + bytes.size(), 0x7f,
                tensor.sysMem[0].memSize - bytes.size());
    // These blocks do not come from AllocTensorMem and have no requested-size record, so
    // tensor_data_size falls back to memSize. Setting memSize to the byte count hides the 0x7f
    // fill.
    tensor.sysMem[0].memSize = size;
    return tensor;
  }

  // A deque keeps earlier elements in place on emplace_back, so references returned by Tensor stay
  // valid while a test builds more tensors.
  std::deque<qxDNNTensor> tensors_;
};

using TopK = TensorTest;

// Ids reduces the results to their positions so that order can be compared in one expectation.
std::vector<int32_t> Ids(const std::vector<Classification>& results) {
  std::vector<int32_t> ids;
  for (const Classification& c : results) ids.push_back(c.id);
  return ids;
}

TEST_F(TopK, ArgmaxOfAThousandFloatScores) {
  std::vector<float> scores(1000);
  // 7919 and 1000 share no factor, so the scores are 0..999 in shuffled order. 637 is then set
  // above all of them.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>((i * 7919) % 1000);
  scores[637] = 1000.5f;
  const qxDNNTensor& t =
      Tensor(QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NCHW, Shape({1, 1000, 1, 1}), BytesOf(scores));
  std::vector<Classification> results;
  get_topk_result(t, results, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 637);
  EXPECT_EQ(results[0].score, 1000.5f);
  EXPECT_STREQ(results[0].name, "");

  // The entry put in first stays in front, which shows that results are appended rather than
  // replaced.
  results = {{-1, 0.0f, ""}};
  get_topk_result(t, results, 3);
  // (i * 7919) mod 1000 is 999 at i = 321 and 998 at i = 642.
  EXPECT_EQ(Ids(results), (std::vector<int32_t>{-1, 637, 321, 642})) << "appended, best first";
}

TEST_F(TopK, EqualScoresGoToTheLargestPosition) {
  // The score 3 sits at positions 1 and 3. The tie goes to 3 first, then 1.
  const qxDNNTensor& t = Tensor(QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 5}),
                                BytesOf(std::vector<float>{1, 3, 2, 3, 0}));
  std::vector<Classification> results;
  get_topk_result(t, results, 1);
  EXPECT_EQ(Ids(results), std::vector<int32_t>{3});
  results.clear();
  get_topk_result(t, results, 2);
  EXPECT_EQ(Ids(results), (std::vector<int32_t>{3, 1}));
}

TEST_F(TopK, QuantisedElementsAreReadWithTheirOwnWidthAndChannel) {
  // int8 NHWC, ten valid of sixteen aligned channels, a shift per channel.
  std::vector<int8_t> logits(16, 0);
  logits[0] = -100;
  logits[1] = 50;   // 50 / 4 = 12.5
  logits[2] = 20;   // 20 / 1
  logits[9] = 127;  // 127 / 8 = 15.875
  // Shift quantisation divides by 2^shift, so the valid scores are -100, 12.5, 20 and 15.875 at
  // positions 0, 1, 2 and 9. Positions 10 to 15 lie outside the ten valid channels.
  qxDNNTensor& s8 = Tensor(QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 16}),
                           BytesOf(logits), Shape({1, 1, 1, 10}));
  std::vector<uint8_t> shifts = {0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
  s8.properties.quantiType = QX_DNN_QUANTI_TYPE_SHIFT;
  s8.properties.shift = {10, shifts.data()};
  std::vector<Classification> results;
  get_topk_result(s8, results, 3);
  EXPECT_EQ(Ids(results), (std::vector<int32_t>{2, 9, 1}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].score, 15.875f);

  // Fewer shift values than channels: elements past them are not scored.
  s8.properties.shift.shiftNumber = 2;
  results.clear();
  get_topk_result(s8, results, 1);
  // Only positions 0 and 1 are scored now, which gives -100 and 12.5.
  EXPECT_EQ(Ids(results), std::vector<int32_t>{1});

  // int16 NCHW of 2 x 2 planes with a scale per channel: element i is the
  // first value of plane i, until the stride leaves the buffer.
  std::vector<int16_t> planes = {4, 900, 900, 900, -8, 900, 900, 900, 3, 900, 900, 900};
  qxDNNTensor& s16 =
      Tensor(QX_DNN_TENSOR_TYPE_S16, QX_DNN_LAYOUT_NCHW, Shape({1, 3, 2, 2}), BytesOf(planes));
  std::vector<float> scales = {0.5f, -1.0f, 1.0f};
  s16.properties.quantiType = QX_DNN_QUANTI_TYPE_SCALE;
  s16.properties.scale = {3, scales.data()};
  results.clear();
  // The scores are 4·0.5 = 2, -8·-1 = 8 and 3·1 = 3, so the order is 1, 2, 0. Asking for k = 5
  // returns only the three elements there are.
  get_topk_result(s16, results, 5);
  EXPECT_EQ(Ids(results), (std::vector<int32_t>{1, 2, 0}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].score, 8.0f);
}

TEST_F(TopK, TypesWithoutANumericReadingGiveNoResult) {
  for (int32_t type : {QX_DNN_IMG_TYPE_RGB, QX_DNN_TENSOR_TYPE_S4, QX_DNN_TENSOR_TYPE_F16,
                       QX_DNN_TENSOR_TYPE_MAX}) {
    SCOPED_TRACE(type);
    // Each type gets the same four bytes; the expected result is nothing scored and an error
    // naming the type.
    const qxDNNTensor& t = Tensor(type, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 4}), "abcd");
    std::vector<Classification> results;
    const std::string err = vrt_testing::CaptureStderr([&] { get_topk_result(t, results, 1); });
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(Contains(err, "get topk result failed! tensor type not support, given: " +
                                  std::to_string(type)))
        << err;
  }
}

// Dumps land in the working directory: each test runs in a scratch one.
class Dump : public TensorTest {
 protected:
  // The chdir comes before any dump, so files go to the scratch directory. Verbose logging is
  // raised to level 3 for all modules.
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    google::SetVLOGLevel("*", 3);
  }
  // The working directory is restored first, then the flags go back to the values the other tests
  // expect: bin, 4 and 9.
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    FLAGS_dump_format = "bin";
    FLAGS_dump_txt_axis = 4;
    FLAGS_dump_precision = 9;
    TensorTest::TearDown();
  }
  // err_ holds only the stderr of the latest dump.
  int DumpOne(const qxDNNTensor& tensor, int32_t index, bool input) {
    int status = 0;
    err_ = vrt_testing::CaptureStderr([&] { status = dump_tensor(tensor, index, input); });
    return status;
  }
  std::string Text(const std::string& name) const { return dir_.Read(name); }

  ScratchDir dir_;
  char cwd_[4096] = {};
  std::string err_;
};

TEST_F(Dump, TextLinesFollowTheAxis) {
  FLAGS_dump_format = "txt";
  FLAGS_dump_txt_axis = 3;
  // The bytes are i mod 251, which does not repeat every 1024 bytes, so an off-by-one anywhere in
  // a line would show.
  std::string bytes(7 * 7 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const qxDNNTensor& t =
      Tensor(QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, Shape({1, 7, 7, 1024}), bytes);
  // With axis 3 on a 1×7×7×1024 shape, each line holds the 1024 values of dimension 3, which makes
  // 49 lines.
  ASSERT_EQ(DumpOne(t, 2, false), 0) << err_;
  EXPECT_TRUE(Contains(err_, "Dump path: ./model_infer_output_2.txt")) << err_;
  std::istringstream text(Text("model_infer_output_2.txt"));
  std::string line;
  size_t lines = 0, k = 0;
  while (std::getline(text, line)) {
    ASSERT_EQ(line.back(), ' ') << "every value is followed by a blank";
    std::istringstream values(line);
    int value = 0, count = 0;
    while (values >> value) {
      // Comparing as int8_t makes bytes of 128 and above read back negative, as the S8 dump prints
      // them.
      ASSERT_EQ(value, static_cast<int8_t>(bytes[k++])) << k;
      ++count;
    }
    EXPECT_EQ(count, 1024);
    ++lines;
  }
  EXPECT_EQ(lines, 49u);
  EXPECT_EQ(k, bytes.size());
}

TEST_F(Dump, AxisPastTheDimensionsBecomesZeroForTheRestOfTheRun) {
  FLAGS_dump_format = "txt";
  FLAGS_dump_txt_axis = 6;
  const qxDNNTensor& first = Tensor(QX_DNN_TENSOR_TYPE_U8, QX_DNN_LAYOUT_NHWC,
                                    Shape({1, 2, 1, 2}), std::string("\x01\x02\x03\xff", 4));
  const qxDNNTensor& second = Tensor(QX_DNN_TENSOR_TYPE_S16, QX_DNN_LAYOUT_NCHW,
                                     Shape({1, 1, 1, 2}), BytesOf(std::vector<int16_t>{-7, 300}));
  // Axis 6 is beyond the 4 dimensions, so the flag is set to 0 and all values go on one line. The
  // U8 byte 0xff prints as 255.
  ASSERT_EQ(DumpOne(first, 0, false), 0);
  EXPECT_TRUE(Contains(err_,
                       "dump_txt_axis must <= aligned_shape.numDimensions; but "
                       "aligned_shape.numDimensions: 4, dump_txt_axis: 6; dump as "
                       "dump_txt_axis = 0"))
      << err_;
  EXPECT_EQ(FLAGS_dump_txt_axis, 0);
  // The flag is already 0, so this second dump gives no warning.
  ASSERT_EQ(DumpOne(second, 1, false), 0);
  EXPECT_FALSE(Contains(err_, "dump_txt_axis must")) << "warned once";
  EXPECT_EQ(Text("model_infer_output_0.txt"), "1 2 3 255 \n");
  EXPECT_EQ(Text("model_infer_output_1.txt"), "-7 300 \n");
}

TEST_F(Dump, ValuesAreWrittenExactly) {
  FLAGS_dump_format = "txt";
  FLAGS_dump_precision = 3;
  // Precision 3 shows only in float outputs. The same float input prints in the shortest form
  // instead.
  const std::string halves = BytesOf(std::vector<float>{0.5f, -12.0f});
  struct Case {
    int32_t type;
    std::string bytes;
    bool input;
    std::string text;
  } cases[] = {
      {QX_DNN_TENSOR_TYPE_F32, halves, false, "0.500 \n-12.000 \n"},
      {QX_DNN_TENSOR_TYPE_F32, halves, true, "0.5 \n-12 \n"},
      {QX_DNN_TENSOR_TYPE_F64, BytesOf(std::vector<double>{0.0625, 1.5e15}), false,
       "0.062 \n1500000000000000.000 \n"},
      {QX_DNN_TENSOR_TYPE_U32, BytesOf(std::vector<uint32_t>{4294967295u, 0}), false,
       "4294967295 \n0 \n"},
      {QX_DNN_TENSOR_TYPE_S64, BytesOf(std::vector<int64_t>{-5000000000, 1}), false,
       "-5000000000 \n1 \n"},
      {QX_DNN_TENSOR_TYPE_U64, BytesOf(std::vector<uint64_t>{18446744073709551615u, 2}), true,
       "18446744073709551615 \n2 \n"},
      {QX_DNN_TENSOR_TYPE_U16, BytesOf(std::vector<uint16_t>{65535, 1}), false, "65535 \n1 \n"},
      // Types without a numeric element: one value per byte.
      {QX_DNN_TENSOR_TYPE_F16, BytesOf(std::vector<uint16_t>{0x3c00, 0x0102}), false,
       "0 \n60 \n2 \n1 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The default axis 4 equals the dimension count, so each value is on its own line.
    const qxDNNTensor& t = Tensor(c.type, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 2, 1}), c.bytes);
    ASSERT_EQ(DumpOne(t, 0, c.input), 0) << err_;
    EXPECT_EQ(Text(c.input ? "model_infer_input_0.txt" : "model_infer_output_0.txt"), c.text);
  }
}

TEST_F(Dump, AnEmptyTensorIsOneNewline) {
  FLAGS_dump_format = "txt";
  // An extent of 0 gives no elements; the file still ends with one newline.
  const qxDNNTensor& t = Tensor(QX_DNN_TENSOR_TYPE_S32, QX_DNN_LAYOUT_NHWC, Shape({1, 0, 2, 1}), "");
  ASSERT_EQ(DumpOne(t, 0, false), 0) << err_;
  EXPECT_EQ(Text("model_infer_output_0.txt"), "\n");
}

TEST_F(Dump, BinaryInputIsTheFileAsRead) {
  // 45 bytes: the allocation behind them is rounded up to 48.
  std::string bytes(45, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(200 + i);
  const std::string path = dir_.Write("input.bin", bytes);
  qxDNNTensor& t = tensors_.emplace_back();
  std::memset(&t, 0, sizeof(t));
  t.properties.tensorType = QX_DNN_TENSOR_TYPE_S8;
  t.properties.tensorLayout = QX_DNN_LAYOUT_NHWC;
  // Valid 1×3×5×3 is 45 bytes and aligned 1×3×5×16 is 240. The 45-byte file matches the valid
  // size, so read_input_file copies validShape into alignedShape.
  t.properties.validShape = Shape({1, 3, 5, 3});
  t.properties.alignedShape = Shape({1, 3, 5, 16});
  ASSERT_EQ(read_input_file(path, &t), 0);
  ASSERT_GT(t.sysMem[0].memSize, 45u);
  // The dump holds the 45 requested bytes that read_input_file's allocation recorded, not memSize.
  ASSERT_EQ(DumpOne(t, 0, true), 0) << err_;
  EXPECT_EQ(Text("model_infer_input_0.bin"), bytes);

  // An output dumps its aligned extents, not its allocation.
  const qxDNNTensor& out = Tensor(QX_DNN_TENSOR_TYPE_S16, QX_DNN_LAYOUT_NHWC,
                                  Shape({1, 1, 3, 3}), BytesOf(std::vector<int16_t>(9, -2)));
  ASSERT_EQ(DumpOne(out, 4, false), 0) << err_;
  EXPECT_EQ(Text("model_infer_output_4.bin"), BytesOf(std::vector<int16_t>(9, -2)));
  EXPECT_TRUE(Contains(err_, "Dump path: ./model_infer_output_4.bin")) << err_;
}

TEST_F(Dump, UnsupportedFormatOrNegativeAxisIsRefused) {
  const qxDNNTensor& t = Tensor(QX_DNN_TENSOR_TYPE_U8, QX_DNN_LAYOUT_NHWC, Shape({1, 1, 1, 2}), "ab");
  FLAGS_dump_format = "csv";
  // Each refusal returns -1 before any file is opened, which the empty directory check at the end
  // confirms.
  EXPECT_EQ(DumpOne(t, 0, false), -1);
  EXPECT_TRUE(Contains(err_, "parameter error! unsupport dump format: csv")) << err_;
  FLAGS_dump_format = "txt";
  FLAGS_dump_txt_axis = -1;
  EXPECT_EQ(DumpOne(t, 0, false), -1);
  EXPECT_TRUE(Contains(err_, "parameter error! dump_txt_axis must not be negative, given: -1"))
      << err_;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "no file is written";
}

}  // namespace
}  // namespace vrt_tool
