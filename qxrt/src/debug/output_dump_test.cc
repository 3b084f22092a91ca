/*
 * Tests each drive qxrtDumpModelOutputToFile on a run instance started from qxm_builder features,
 * then read the files back from a temporary directory and compare the exact text. IntFile and
 * FloatFile rebuild the expected names, and Dump wraps the call so its error text lands in err.
 * The cases cover argument refusals, the rows format with shifts, scales and dynamic N, the
 * detection, RCNN and filter layouts, and size checks that run before files are opened. Further
 * cases cover path length limits, a failing allocation hook, and a write failure inside a child
 * process limited in file size.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug/output_test_util.h"
#include "support/child_process.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;
using output_test::Exists;
using output_test::Files;
using output_test::Out;
using output_test::Read;
using output_test::Started;
namespace qb = qxm_builder;
using output_test::TempDir;

// Run instance id used by every test that starts a run; the refusal test passes other ids to reach
// the id checks.
constexpr uint32_t kId = 9;

// Mirrors the naming of BuildPaths, with a default prefix of "p" and a null prefix dropping both
// the prefix and its underscore; name must already be in sanitised form, so an output named "a/b"
// is looked up as "a_b".
std::string IntFile(const std::string& dir, uint32_t i, const std::string& name,
                    const char* prefix = "p") {
  return dir + "/" + (prefix != nullptr ? std::string(prefix) + "_" : "") + "qxdk_output" +
         std::to_string(i) + "_feature_" + name + "_elem_int.txt";
}
std::string FloatFile(const std::string& dir, uint32_t i, const std::string& name,
                      const char* prefix = "p") {
  return dir + "/" + (prefix != nullptr ? std::string(prefix) + "_" : "") + "qxdk_output" +
         std::to_string(i) + "_feature_" + name + "_elem_float.txt";
}

// Returns the error code of the dump and leaves the captured error text in err.
int Dump(const std::string& dir, std::string* err, const char* prefix = "p", uint32_t id = kId) {
  return Call(err, [&] { return qxrtDumpModelOutputToFile(dir.c_str(), prefix, id); });
}

// The directory checks come before the run instance lookup: a null directory, then a missing one,
// then an id out of range (256) and an id with no run in use (3); none of them creates a file.
TEST(OutputDump, Refusals) {
  const std::string dir = TempDir();
  std::string err;
  EXPECT_EQ(Call(&err, [] { return qxrtDumpModelOutputToFile(nullptr, "p", kId); }),
            qxrtErrorMemoryOverflow);
  EXPECT_EQ(Dump(dir + "/missing", &err), qxrtErrorCannotOpenFile);
  EXPECT_EQ(Dump(dir, &err, "p", 256), qxrtErrorIllegalRIID);
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorIllegalRIID\nfile="), 2u) << err;
  EXPECT_EQ(Dump(dir, &err, "p", 3), qxrtErrorRiIsNotInUse);
  EXPECT_TRUE(Files(dir).empty());
}

// Shifts of 3 divide by 8: -12 gives -1.5 and 5 gives 0.625. The shift line appears only in the
// integer file. A second dump without a prefix adds two more files, for four in all.
TEST(OutputDump, NamesAndTheRowsFormat) {
  qb::Feature o = Out("a/b", QXRT_ELEMENT_INT8, {1, 1, 1, 2});
  o.SetShifts({3, 3});
  Started run({o}, kId);
  run.Put<int8_t>(0, {-12, 5});
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_EQ(Read(IntFile(dir, 0, "a_b")),
            "#operator: CONV\n#shift = 3 3 \n#valid_dim=1x1x1x2\n#dynamic_n=1\n-12 5 \n");
  EXPECT_EQ(Read(FloatFile(dir, 0, "a_b")),
            "#operator: CONV\n#valid_dim=1x1x1x2\n#dynamic_n=1\n"
            "-1.50000000000000000000e+00 6.25000000000000000000e-01 \n");

  ASSERT_EQ(Dump(dir, &err, nullptr), qxrtSuccess) << err;
  EXPECT_TRUE(Exists(IntFile(dir, 0, "a_b", nullptr)));
  EXPECT_TRUE(Exists(FloatFile(dir, 0, "a_b", nullptr)));
  EXPECT_EQ(Files(dir).size(), 4u);
}

// Op type 5 gives the CHANNEL_ARGMAX word, and op type 9 has no word, so each file gets its own
// fallback text. Width 2 makes two lines of two channels: 4 x 0.5 = 2, -8 x 0.25 = -2, 1 x 0.5 =
// 0.5 and 3 x 0.25 = 0.75.
TEST(OutputDump, ScalesAndOperatorWords) {
  qb::Feature argmax = Out("s", QXRT_ELEMENT_INT16, {1, 1, 2, 2}, 5);
  output_test::Scales(&argmax, {0.5f, 0.25f});
  qb::Feature other = Out("u", QXRT_ELEMENT_INT8, {1, 1, 1, 1}, 9);
  Started run({argmax, other}, kId);
  run.Put<int16_t>(0, {4, -8, 1, 3});
  run.Put<int8_t>(1, {7});
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_EQ(Read(IntFile(dir, 0, "s")),
            "#operator: CHANNEL_ARGMAX\n#shift = 5.00000000000000000000e-01 "
            "2.50000000000000000000e-01 \n#valid_dim=1x1x2x2\n#dynamic_n=1\n4 -8 \n1 3 \n");
  EXPECT_EQ(Read(FloatFile(dir, 0, "s")),
            "#operator: CHANNEL_ARGMAX\n#valid_dim=1x1x2x2\n#dynamic_n=1\n"
            "2.00000000000000000000e+00 -2.00000000000000000000e+00 \n"
            "5.00000000000000000000e-01 7.50000000000000000000e-01 \n");
  EXPECT_EQ(Read(IntFile(dir, 1, "u")).substr(0, 33), "#operator: unregistered operator\n");
  EXPECT_EQ(Read(FloatFile(dir, 1, "u")).substr(0, 33), "#operator: unregistered opeartor\n");
}

// The float output has no quantisation, so its integer file goes to /dev/null. Dynamic N set to 0
// for "z", and left at -1 for "n", leaves only headers, with that value printed as dynamic_n.
TEST(OutputDump, FloatRowsAndBatchSizes) {
  qb::Feature f = Out("f", QXRT_ELEMENT_FLOAT32, {1, 1, 1, 2});
  f.SetShifts({});
  qb::Feature zero = Out("z", QXRT_ELEMENT_INT8, {2, 1, 1, 1});
  zero.dyn_n = 0;
  qb::Feature unset = Out("n", QXRT_ELEMENT_INT8, {2, 1, 1, 1});
  unset.dyn_n = 1;
  Started run({f, zero, unset}, kId);
  run.Put<float>(0, {0.5f, -2.0f});
  run.SetDynamicN(1, -1);  // not set yet
  run.SetDynamicN(0, 0);
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_FALSE(Exists(IntFile(dir, 0, "f")));  // to /dev/null
  EXPECT_EQ(Read(FloatFile(dir, 0, "f")),
            "#operator: CONV\n#valid_dim=1x1x1x2\n#dynamic_n=1\n"
            "5.00000000000000000000e-01 -2.00000000000000000000e+00 \n");
  EXPECT_EQ(Read(IntFile(dir, 1, "z")),
            "#operator: CONV\n#shift = 0 \n#valid_dim=2x1x1x1\n#dynamic_n=0\n");
  EXPECT_EQ(Read(FloatFile(dir, 2, "n")), "#operator: CONV\n#valid_dim=2x1x1x1\n#dynamic_n=-1\n");
}

// UINT8 has no case in the rows switch, so the headers are already written when the type is
// refused.
TEST(OutputDump, UnsignedRowsAreRefusedAfterTheHeaders) {
  Started run({Out("u8", QXRT_ELEMENT_UINT8, {1, 1, 1, 1})}, kId);
  const std::string dir = TempDir();
  std::string err;
  EXPECT_EQ(Dump(dir, &err), qxrtErrorIllegalElementType);
  EXPECT_EQ(Read(FloatFile(dir, 0, "u8")), "#operator: CONV\n#valid_dim=1x1x1x1\n#dynamic_n=1\n");
}

// Dynamic N of 3 on an output stored with 2 batch entries asks for 12 bytes of 4 channels; the
// refusal comes before output 1 opens anything, while output 0's two files stay.
TEST(OutputDump, CountsBeyondTheCopyAreRefusedBeforeAnyFile) {
  qb::Feature first = Out("a", QXRT_ELEMENT_INT8, {1, 1, 1, 1});
  qb::Feature dynamic = Out("d", QXRT_ELEMENT_INT8, {2, 1, 1, 4});
  dynamic.dyn_n = 0;
  Started run({first, dynamic}, kId);
  run.SetDynamicN(0, 3);
  const std::string dir = TempDir();
  std::string err;
  EXPECT_EQ(Dump(dir, &err), qxrtErrorInvalidOutputData);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"p_qxdk_output0_feature_a_elem_float.txt",
                                                  "p_qxdk_output0_feature_a_elem_int.txt"}));
}

// Values along N (one per batch entry, fewer than the channels) apply to
// every element of their batch entry; no value past the table is read.
TEST(OutputDump, QuantisationValuesAlongNApplyPerBatchEntry) {
  // Along N, batch b uses value b for every channel. With shifts 1 and 2, batch 0 divides by 2 (4
  // gives 2) and batch 1 by 4 (4 gives 1). With scales 0.5 and 4, 2 gives 1 in batch 0 and 8 in
  // batch 1. For the filter, aligned c = 16 gives blocks of 16 + 16 = 32 bytes, and 9 used bytes
  // leave one trailing byte.
  qb::Feature shifts = Out("q", QXRT_ELEMENT_INT8, {2, 1, 1, 4});
  shifts.flags |= QXRT_FEATURE_FLAG_QUANT_ALONG_N;
  shifts.SetShifts({1, 2});
  qb::Feature scales = Out("s", QXRT_ELEMENT_INT16, {2, 1, 1, 3});
  scales.flags |= QXRT_FEATURE_FLAG_QUANT_ALONG_N;
  output_test::Scales(&scales, {0.5f, 4.0f});
  qb::Feature filter = Out("f", QXRT_ELEMENT_INT8, {2, 1, 1, 9}, 8, {2, 1, 1, 16});
  filter.extra_per_batch = 16;
  filter.flags |= QXRT_FEATURE_FLAG_QUANT_ALONG_N;
  filter.SetShifts({1, 2});
  Started run({shifts, scales, filter}, kId);
  run.Put<int8_t>(0, {4, -8, 2, 6, 4, -8, 2, 6});
  run.Put<int16_t>(1, {2, -1, 3, 2, -1, 3});
  // One record per batch block of 32 bytes: fields, then byte 8.
  std::vector<uint8_t> records(64, 0);
  for (uint32_t b = 0; b < 2; ++b) {
    // Each block's leading 32-bit record count is 1.
    records[32 * b] = 1;
    const uint16_t fields[4] = {static_cast<uint16_t>(1 + 4 * b), static_cast<uint16_t>(2 + 4 * b),
                                static_cast<uint16_t>(3 + 4 * b), static_cast<uint16_t>(4 + 4 * b)};
    memcpy(&records[32 * b + 16], fields, sizeof fields);
    records[32 * b + 24] = 8;
  }
  run.Put(2, records);
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_EQ(Read(IntFile(dir, 0, "q")),
            "#operator: CONV\n#shift = 1 2 \n#valid_dim=2x1x1x4\n#dynamic_n=2\n4 -8 2 6 \n"
            "4 -8 2 6 \n");
  EXPECT_EQ(Read(FloatFile(dir, 0, "q")),
            "#operator: CONV\n#valid_dim=2x1x1x4\n#dynamic_n=2\n"
            "2.00000000000000000000e+00 -4.00000000000000000000e+00 "
            "1.00000000000000000000e+00 3.00000000000000000000e+00 \n"
            "1.00000000000000000000e+00 -2.00000000000000000000e+00 "
            "5.00000000000000000000e-01 1.50000000000000000000e+00 \n");
  EXPECT_EQ(Read(FloatFile(dir, 1, "s")),
            "#operator: CONV\n#valid_dim=2x1x1x3\n#dynamic_n=2\n"
            "1.00000000000000000000e+00 -5.00000000000000000000e-01 "
            "1.50000000000000000000e+00 \n"
            "8.00000000000000000000e+00 -4.00000000000000000000e+00 "
            "1.20000000000000000000e+01 \n");
  EXPECT_EQ(Read(FloatFile(dir, 2, "f")),
            "#operator: FILTER\n#elem_type: float \n#batch = 0\n#valid_dim = 1x9\n"
            "1.00000000000000000000 1.00000000000000000000 3.00000000000000000000 "
            "4.00000000000000000000 4.00000000000000000000 \n#batch = 1\n#valid_dim = 1x9\n"
            "5.00000000000000000000 1.50000000000000000000 7.00000000000000000000 "
            "8.00000000000000000000 2.00000000000000000000 \n");
}

// Op types 2, 4 and 6 pick the three detection headers. Each box holds fields -k, 2, 3 and 400 +
// k, then byte 0xFF read as signed and byte 200 read as unsigned.
TEST(OutputDump, DetectionBoxes) {
  std::vector<qb::Feature> outputs;
  for (uint32_t type : {2u, 4u, 6u}) {
    outputs.push_back(Out("d" + std::to_string(type), QXRT_ELEMENT_INT8, {1, 1, 4, 16}, type));
  }
  outputs.push_back(Out("empty", QXRT_ELEMENT_INT8, {1, 1, 4, 16}, 2));
  Started run(outputs, kId);
  std::vector<uint8_t> data(64, 0);
  data[0] = 0x31;  // 3 boxes, low bits ignored
  for (int k = 0; k < 3; ++k) {
    uint8_t* box = &data[16 + 16 * k];
    const int16_t fields[4] = {static_cast<int16_t>(-k), 2, 3, static_cast<int16_t>(400 + k)};
    memcpy(box, fields, sizeof fields);
    box[8] = 0xFF;  // -1
    box[9] = 200;
  }
  for (uint32_t k = 0; k < 3; ++k) run.Put(k, data);
  // Bytes 0x0F, 0x00 give 0x000F >> 4 = 0 boxes, since only the low bits are set.
  run.Put<uint8_t>(3, {0x0F, 0});
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  const std::string boxes =
      "#box_num = 3\n0 2 3 400 -1 200\n-1 2 3 401 -1 200\n-2 2 3 402 -1 200\n";
  EXPECT_EQ(Read(IntFile(dir, 0, "d2")), "#operator: DETECTION_POST_PROCESS\n" + boxes);
  EXPECT_EQ(Read(IntFile(dir, 1, "d4")), "#operator: DETECTION_POST_PROCESS_STABLE_SORT\n" + boxes);
  EXPECT_EQ(Read(IntFile(dir, 2, "d6")), "#operator: AUX_DPP_STABLE_SORT\n" + boxes);
  EXPECT_EQ(Read(IntFile(dir, 3, "empty")), "#operator: DETECTION_POST_PROCESS\n#box_num = 0\n");
  // Detection writes only the integer file.
  EXPECT_FALSE(Exists(FloatFile(dir, 0, "d2")));

  // Reaching 4095 boxes would need 16 + 4095 x 16 = 65536 bytes, so BoxCount refuses the copy.
  run.Put<uint8_t>(0, {0xF0, 0xFF});  // 4095 boxes in a 64-byte copy
  EXPECT_EQ(Dump(dir, &err), qxrtErrorInvalidOutputData);
}

// The int16 output count byte 0x20 gives 2 boxes; the second box is all zeros. In the float
// output, a size of 100 gives 100 / 24 = 4 boxes starting at float 6, each row taking six of the
// values 0.5 x k. Three header lines plus four rows make 7 newlines, and the second row begins
// with 3.0 and 3.5.
TEST(OutputDump, RcnnBoxes) {
  qb::Feature int16 = Out("i", QXRT_ELEMENT_INT16, {1, 1, 3, 8}, 3);
  qb::Feature floats = Out("f", QXRT_ELEMENT_FLOAT32, {1, 1, 30, 4}, 3);
  floats.SetShifts({});
  Started run({int16, floats}, kId);
  std::vector<uint8_t> boxes(48, 0);
  boxes[0] = 0x20;  // 2 boxes
  const int16_t first[4] = {1, -2, 3, -4};
  memcpy(&boxes[16], first, sizeof first);
  boxes[24] = 5;
  boxes[25] = 6;
  run.Put(0, boxes);
  std::vector<float> values(30 * 4, 0.0f);
  values[0] = 100.0f;  // 4 boxes
  for (int k = 0; k < 24; ++k) values[6 + k] = 0.5f * static_cast<float>(k);
  run.Put(1, values);
  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_EQ(Read(IntFile(dir, 0, "i")),
            "#operator: RCNN_POST_PROCESS\n#elem_type: int16 \n#box_num = 2\n1 -2 3 -4 5 6\n"
            "0 0 0 0 0 0\n");
  const std::string text = Read(FloatFile(dir, 1, "f"));
  EXPECT_EQ(text.substr(0, 66),
            "#opeartor: RCNN_POST_PROCESS\n#elem_type: float \n#box_num = 4\n0.000");
  EXPECT_EQ(qxrt_test::Count(text, "\n"), 7u);
  EXPECT_NE(text.find("\n3.00000000000000000000e+00 3.50000000000000000000e+00 "),
            std::string::npos);

  // A size of 20 truncates to 20 / 24 = 0 boxes, while NaN and -48 count as size 0; one float is
  // enough for an empty dump.
  for (float size : {20.0f, NAN, -48.0f}) {
    run.Put<float>(1, {size});
    ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << size;
    EXPECT_EQ(Read(FloatFile(dir, 1, "f")),
              "#opeartor: RCNN_POST_PROCESS\n#elem_type: float \n#box_num = 0\n")
        << size;
  }
  // 1e12 is at or above 2^32, so DumpRcnn refuses it before the cast.
  run.Put<float>(1, {1e12f});
  EXPECT_EQ(Dump(dir, &err), qxrtErrorInvalidOutputData);
}

// A filter output: two batches of records of A3 = 16 bytes behind 16-byte
// headers.
TEST(OutputDump, FilterRecords) {
  // Aligned h = 1, w = 2 and c = 16 give blocks of 1 x 2 x 16 + 16 = 48 bytes. Shift 1 on channel
  // 2 halves field 1: -6 gives -3 and 4 gives 2. With 8 used bytes, no trailing bytes are printed.
  qb::Feature eight = Out("e", QXRT_ELEMENT_INT8, {2, 1, 2, 8}, 8, {2, 1, 2, 16});
  eight.extra_per_batch = 16;
  eight.SetShifts({0, 0, 1, 0, 0, 0, 0, 0});
  // Used bytes of 10 leave trailing bytes 8 and 9, dequantised with shifts 1 and 31.
  qb::Feature ten = Out("t", QXRT_ELEMENT_INT8, {1, 1, 1, 10}, 8, {1, 1, 1, 16});
  ten.extra_per_batch = 16;
  ten.SetShifts({0, 0, 0, 0, 0, 0, 0, 0, 1, 31});
  Started run({eight, ten}, kId);

  // Batch 0 (bytes 0..47): R = 2; batch 1 (bytes 48..95): R = 0.
  std::vector<uint8_t> e(96, 0);
  e[0] = 2;
  // The integer file prints field 0 as unsigned 16-bit, so 65535 stays 65535, and field 1 as
  // signed, so the stored -6 reads back as -6.
  const uint16_t r0[4] = {7, static_cast<uint16_t>(-6), 9, 10};
  const uint16_t r1[4] = {65535, 4, 0, 1};
  memcpy(&e[16], r0, sizeof r0);
  memcpy(&e[32], r1, sizeof r1);
  run.Put(0, e);
  std::vector<uint8_t> t(32, 0);
  t[0] = 1;
  const uint16_t r2[4] = {1, 2, 3, 4};
  memcpy(&t[16], r2, sizeof r2);
  t[24] = 3;     // byte 8, shift 1
  t[25] = 0x80;  // byte 9: -128, shift 31
  run.Put(1, t);

  const std::string dir = TempDir();
  std::string err;
  ASSERT_EQ(Dump(dir, &err), qxrtSuccess) << err;
  EXPECT_EQ(Read(IntFile(dir, 0, "e")),
            "#operator: FILTER\n#elem_type: int8 \n#batch = 0\n#valid_dim = 2x8\n"
            "7 -6 9 10 \n65535 4 0 1 \n#batch = 1\n#valid_dim = 0x8\n");
  EXPECT_EQ(Read(FloatFile(dir, 0, "e")),
            "#operator: FILTER\n#elem_type: float \n#batch = 0\n#valid_dim = 2x8\n"
            "7.00000000000000000000 -3.00000000000000000000 9.00000000000000000000 "
            "10.00000000000000000000 \n"
            "65535.00000000000000000000 2.00000000000000000000 0.00000000000000000000 "
            "1.00000000000000000000 \n#batch = 1\n#valid_dim = 0x8\n");
  EXPECT_EQ(Read(IntFile(dir, 1, "t")),
            "#operator: FILTER\n#elem_type: int8 \n#batch = 0\n#valid_dim = 1x10\n"
            "1 2 3 4 3 -128 \n");
  // -128 / 2^31 = -2^-24, printed with 20 digits after the point.
  EXPECT_EQ(Read(FloatFile(dir, 1, "t")),
            "#operator: FILTER\n#elem_type: float \n#batch = 0\n#valid_dim = 1x10\n"
            "1.00000000000000000000 2.00000000000000000000 3.00000000000000000000 "
            "4.00000000000000000000 1.50000000000000000000 "
            "-0.00000005960464477539 \n");

  run.Put<uint32_t>(1, {2});  // two records of 16 bytes do not fit 32 bytes
  EXPECT_EQ(Dump(dir, &err), qxrtErrorInvalidOutputData);
}

TEST(OutputDump, PathThatDoesNotFitIsRefusedBeforeAnyOpen) {
  Started run({Out("a", QXRT_ELEMENT_INT8, {1, 1, 1, 1})}, kId);
  // An existing directory of about 4080 characters: the file names do not fit.
  std::string dir = TempDir();
  // Directories are nested in steps of at most 200 characters so that each mkdir component stays
  // short.
  while (dir.size() < 4080) {
    dir += "/" + std::string(std::min<size_t>(200, 4080 - dir.size()), 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir.size();
  }
  std::string err;
  // The path is refused with qxrtErrorCannotOpenFile and the error is reported, and no file is
  // created.
  EXPECT_EQ(Dump(dir, &err), qxrtErrorCannotOpenFile);
  EXPECT_TRUE(Reported(err, "qxrtErrorCannotOpenFile")) << err;
  EXPECT_TRUE(Files(dir).empty());
}

// Host hooks whose third path buffer (the second output's first) fails.
struct PathBufferFailure {
  // path_buffers counts 4096-byte callocs; live counts allocations not yet freed, and a refused
  // calloc is not counted.
  static inline int path_buffers = 0, live = 0;
  static void* Malloc(size_t size) {
    ++live;
    return malloc(size);
  }
  static void* Calloc(size_t n, size_t size) {
    // Each output builds two 4096-byte path buffers, so the third is the first one built for
    // output 1.
    if (n * size == 4096 && ++path_buffers == 3) return nullptr;
    ++live;
    return calloc(n, size);
  }
  static void Free(void* p) {
    if (p != nullptr) --live;
    free(p);
  }
};

// Output 0 is fully dumped before output 1's path buffer fails. live returning to 0 shows every
// allocation made through the hook was freed on the error path.
TEST(OutputDump, FailingPathBufferKeepsEarlierOutputs) {
  Started run(
      {Out("a", QXRT_ELEMENT_INT8, {1, 1, 1, 1}), Out("b", QXRT_ELEMENT_INT8, {1, 1, 1, 1})}, kId);
  run.Put<int8_t>(0, {0});
  const std::string dir = TempDir();
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = &PathBufferFailure::Malloc;
  hook.calloc_fn = &PathBufferFailure::Calloc;
  hook.free_fn = &PathBufferFailure::Free;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  std::string err;
  EXPECT_EQ(Dump(dir, &err), qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(PathBufferFailure::live, 0);
  EXPECT_EQ(Files(dir).size(), 2u);
  EXPECT_EQ(Read(IntFile(dir, 0, "a")),
            "#operator: CONV\n#shift = 0 \n#valid_dim=1x1x1x1\n#dynamic_n=1\n0 \n");
}

TEST(OutputDump, FailedWriteClosesTheFile) {
  // 65536 int8 values of 3 make rows far past the 1 KiB file size limit set in the child.
  std::vector<int8_t> values(1 << 16, 3);
  Started run({Out("big", QXRT_ELEMENT_INT8, {1, 1, 1024, 64})}, kId);
  run.Put(0, values);
  const std::string dir = TempDir();
  vrt_testing::ChildResult r = vrt_testing::RunInChild([&] {
    // Ignoring SIGXFSZ turns an oversized write into a failing call instead of killing the child;
    // running in a child keeps the limit out of the test process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    return qxrtDumpModelOutputToFile(dir.c_str(), "p", kId);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, qxrtErrorCannotOpenFile);
  // The float file fills faster, with about 27 characters per value against 2, so its write fails
  // first. Printf's message has no newline, which is why the report text follows it directly.
  const std::string message = "Fail to printf to " + FloatFile(dir, 0, "big") + ": File too large";
  EXPECT_NE(r.err.find(message + "qxrtErrorCannotOpenFile\n"), std::string::npos) << r.err;
}

}  // namespace
