/*
 * Exercises NDArray and fast_malloc: alignment and sizing of owned storage, the views made by
 * indexing, Reshape, AsArray and Flatten with their offsets, Dptr's type check, text and binary
 * Save, DeepCopy, ResetPtr, shared ownership, caller memory, forced and refused allocations, and
 * the fatal copy checks. Error paths are verified through log text captured from stderr. Fatal
 * checks run in a child process so their abort does not end the test binary.
 */
#include "tensor/qx_dnn_ndarray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/child_process.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

using vrt_testing::CaptureStderr;

// Shape text as the TShape stream operator writes it, such as "(2,3)" or "(3,)".
std::string Print(const TShape& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// True only for a tensor equal to a default-constructed one, which every failing view or copy in
// these tests is expected to return.
bool IsEmpty(const NDArray& a) {
  return !a.HasChunk() && a.ndim() == 0 && a.dtype() == kUnused && a.offset() == 0;
}

class NDArrayTest : public ::testing::Test {
 protected:
  // Verbose debug logging sends error records to stderr, where CaptureStderr reads them; TearDown
  // turns it off again.
  void SetUp() override { rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE); }
  void TearDown() override { rtc::LogMessage::LogToDebug(rtc::LS_NONE); }

  // A (2,3) float tensor holding 0..5.
  static NDArray Iota23() {
    NDArray a(TShape{2, 3}, kFloat32);
    float* p = a.Dptr<float>();
    // Filled through Dptr, so row i starts with the value 3 * i.
    for (int i = 0; i < 6; ++i) p[i] = static_cast<float>(i);
    return a;
  }
};

TEST_F(NDArrayTest, OwnedStorageIsAlignedAndSized) {
  NDArray a(TShape{2, 3}, kFloat32);
  ASSERT_TRUE(a.HasChunk());
  // 24 bytes is six float elements of four bytes each.
  EXPECT_EQ(a.chunk()->size, 24u);
  EXPECT_TRUE(a.chunk()->owned);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.RawData()) % 16, 0u);
  // Sizes around the 16-byte boundary, zero included; the memset over all n bytes checks each
  // block is writable to its end.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1000}) {
    void* p = fast_malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    std::memset(p, 0xCD, n);
    fast_free(p);
  }
  // SIZE_MAX - 10 plus the 24 extra bytes would wrap, so fast_malloc refuses it before calling
  // malloc.
  EXPECT_EQ(fast_malloc(SIZE_MAX - 10), nullptr);
}

TEST_F(NDArrayTest, IndexingGivesRowViews) {
  NDArray a = Iota23();
  NDArray row = a[1];
  EXPECT_EQ(Print(row.Shape()), "(3,)");
  // Row 1 of a (2,3) tensor starts three elements in, on the same chunk.
  EXPECT_EQ(row.offset(), 3);
  EXPECT_EQ(row.chunk(), a.chunk());
  EXPECT_EQ(row.Dptr<float>()[0], 3.0f);

  // Index 2 equals the first dimension and is out of range.
  std::string err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(a[2])); });
  EXPECT_NE(err.find("index out of range"), std::string::npos) << err;

  NDArray v(TShape{5}, kInt32);
  // Indexing a 1-D tensor of five gives shape (1,) at offset 4.
  NDArray last = v[4];
  EXPECT_EQ(Print(last.Shape()), "(1,)");
  EXPECT_EQ(last.offset(), 4);

  // Indexing a default tensor fails on the missing chunk before any range check.
  err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(NDArray()[0])); });
  EXPECT_NE(err.find("NDArray is not initialized"), std::string::npos);
}

TEST_F(NDArrayTest, ReshapeSharesBytes) {
  NDArray a = Iota23();
  NDArray r = a.Reshape(TShape{3, 2});
  EXPECT_EQ(r.chunk(), a.chunk());
  // Reshape keeps chunk and offset, so both addresses match; (4,2) has eight elements against six
  // and is refused.
  EXPECT_EQ(r.RawData(), a.RawData());
  std::string err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(a.Reshape(TShape{4, 2}))); });
  EXPECT_NE(err.find("target shape size is different from current shape"), std::string::npos);
  // Flatten of row 1 keeps its offset of three.
  NDArray f = a[1].Flatten();
  EXPECT_EQ(Print(f.Shape()), "(3,)");
  EXPECT_EQ(f.offset(), 3);
}

TEST_F(NDArrayTest, AsArrayChecksBytesAfterTheViewStart) {
  NDArray a(TShape{4}, kFloat32);  // 16 bytes
  // Sixteen uint8 elements fill the 16 bytes exactly, starting at offset 0.
  NDArray bytes = a.AsArray(TShape{16}, kUint8);
  EXPECT_EQ(bytes.dtype(), kUint8);
  EXPECT_EQ(bytes.offset(), 0);
  EXPECT_EQ(bytes.RawData(), a.RawData());

  // Five floats need 20 bytes of the 16.
  std::string err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(a.AsArray(TShape{5}, kFloat32))); });
  EXPECT_NE(err.find("memory size that target need is bigger than its own"), std::string::npos);

  NDArray m = Iota23();
  NDArray row = m[1];  // offset 3 floats: 12 bytes remain
  err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(row.AsArray(TShape{4}, kFloat32))); });
  EXPECT_NE(err.find("bigger than its own"), std::string::npos)
      << "the whole chunk (24 bytes) would hold 16, the view's rest does not";

  // The byte position of the start is kept across element sizes.
  NDArray as_u8 = row.AsArray(TShape{12}, kUint8);
  EXPECT_EQ(as_u8.offset(), 12);
  EXPECT_EQ(as_u8.RawData(), row.RawData());
  // Byte offset 12 is float offset 3, so the first value is element 3 of Iota23.
  NDArray back = as_u8.AsArray(TShape{3}, kFloat32);
  EXPECT_EQ(back.offset(), 3);
  EXPECT_EQ(back.Dptr<float>()[0], 3.0f);
  NDArray wide = as_u8.AsArray(TShape{1}, kFloat64);  // byte 12 is not a multiple of 8
  EXPECT_TRUE(IsEmpty(wide));

  err = CaptureStderr([&] { EXPECT_TRUE(IsEmpty(NDArray().AsArray(TShape{1}, kUint8))); });
  EXPECT_NE(err.find("NDArray is not initialized"), std::string::npos);
}

TEST_F(NDArrayTest, DptrChecksTheType) {
  NDArray a(TShape{2}, kInt32);
  std::string err = CaptureStderr([&] { EXPECT_EQ(a.Dptr<float>(), nullptr); });
  // 6 and 10 are the integer values of kInt32 and kFloat32 as TypedData logs them.
  EXPECT_NE(err.find("data type of ndarray do not match specified type. NDArray dtype_: 6, "
                     "given: 10"),
            std::string::npos)
      << err;
  EXPECT_NE(a.Dptr<int>(), nullptr);
  NDArray b(TShape{2}, kInt8);
  EXPECT_NE(b.Dptr<signed char>(), nullptr);
  NDArray c(TShape{2}, kInt64);
  EXPECT_NE(c.Dptr<long>(), nullptr);
  // A default tensor has no chunk, so RawData logs before returning null.
  err = CaptureStderr([&] { EXPECT_EQ(NDArray().RawData(), nullptr); });
  EXPECT_NE(err.find("NDArray is not initialized"), std::string::npos);
}

TEST_F(NDArrayTest, CanonicalAxis) {
  NDArray a(TShape{1, 2, 3, 4}, kUint8);
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(a.CanonicalAxis(-1), 3);
    EXPECT_EQ(a.CanonicalAxis(0), 0);
  });
  // In-range axes, -1 included, log nothing.
  EXPECT_EQ(err, "");
  err = CaptureStderr([&] { EXPECT_EQ(a.CanonicalAxis(4), 4); });
  EXPECT_NE(err.find("axis 4 out of range for 4"), std::string::npos) << err;
  // -5 + 4 = -1 is returned even though the axis is out of range.
  err = CaptureStderr([&] { EXPECT_EQ(a.CanonicalAxis(-5), -1); });
  EXPECT_NE(err.find("axis -5 out of range for 4"), std::string::npos) << err;
}

TEST_F(NDArrayTest, SaveText) {
  struct Case {
    TypeFlag type;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Packs the native bytes of each value in order, so the cases need no per-type buffers.
  auto bytes_of = [](auto... v) {
    std::vector<uint8_t> out;
    for (auto x : {v...}) {
      const auto* p = reinterpret_cast<const uint8_t*>(&x);
      out.insert(out.end(), p, p + sizeof(x));
    }
    return out;
  };
  // The expected texts show 8-bit values as numbers and floating values in fixed notation with six
  // decimals, 1e7 as 10000000.000000.
  const Case cases[] = {
      {kFloat32, bytes_of(1.5f, -2.0f), "1.500000\n-2.000000\n"},
      {kFloat64, bytes_of(0.1, 1e7), "0.100000\n10000000.000000\n"},
      {kInt8, bytes_of(int8_t{-1}, int8_t{65}), "-1\n65\n"},
      {kUint8, bytes_of(uint8_t{255}, uint8_t{48}), "255\n48\n"},
      {kInt32, bytes_of(-7, 2147483647), "-7\n2147483647\n"},
      {kUint32, bytes_of(4294967295u), "4294967295\n"},
      {kInt64, bytes_of(int64_t{-9000000000}), "-9000000000\n"},
      {kUint64, bytes_of(uint64_t{18446744073709551615u}), "18446744073709551615\n"},
  };
  for (const Case& c : cases) {
    // Element count from the byte length: two floats in eight bytes give n = 2.
    const uint32_t n = static_cast<uint32_t>(c.bytes.size() / TypeSize[c.type]);
    NDArray a(TShape{n}, c.type);
    ASSERT_TRUE(a.SyncCopyFrom(c.bytes.data(), n));
    std::ostringstream os;
    EXPECT_TRUE(a.Save(&os, true));
    EXPECT_EQ(os.str(), c.text) << c.type;
  }
  // Float output leaves the stream in fixed notation with 6 digits.
  std::ostringstream os;
  NDArray f(TShape{1}, kFloat32);
  f.Dptr<float>()[0] = 0.25f;
  f.Save(&os, true);
  // 2.5 printed after Save shows the stream's fixed, six-decimal state persisting.
  os << 2.5;
  EXPECT_EQ(os.str(), "0.250000\n2.500000");
}

TEST_F(NDArrayTest, SaveRefusesUnsupportedTextTypes) {
  // Each type outside the eight text types, kUnused included, is refused with nothing written.
  for (TypeFlag t : {kInt16, kBool, kUint16, kFloat16, kUnused}) {
    NDArray a(TShape{2}, t);
    std::ostringstream os;
    std::string err = CaptureStderr([&] { EXPECT_FALSE(a.Save(&os, true)); });
    EXPECT_EQ(os.str(), "");
    // The record carries the VR:ERROR prefix of the error tag and the type as an integer.
    EXPECT_NE(err.find("VR:ERROR: VantrelRT now only support save txt file for tensor which of "
                       "type is [float, float64, int8 ,uint8, int32, uint32, int64, uint64], "
                       "But type is " +
                       std::to_string(t)),
              std::string::npos)
        << err;
  }
}

TEST_F(NDArrayTest, SaveBinary) {
  NDArray a = Iota23();
  std::ostringstream os;
  // Row 1 writes its 12 bytes starting at element 3, not at the start of the chunk.
  EXPECT_TRUE(a[1].Save(&os, false));
  ASSERT_EQ(os.str().size(), 12u);
  EXPECT_EQ(std::memcmp(os.str().data(), a.Dptr<float>() + 3, 12), 0);

  NDArray unused(TShape{4}, kUnused);
  std::ostringstream none;
  // kUnused writes zero bytes yet succeeds, since binary output has no per-type branch.
  EXPECT_TRUE(unused.Save(&none, false));
  EXPECT_EQ(none.str(), "");

  // A default tensor fails binary Save on the missing chunk.
  std::string err = CaptureStderr([&] { EXPECT_FALSE(NDArray().Save(&none, false)); });
  EXPECT_NE(err.find("NDArray is not initialized"), std::string::npos);
}

TEST_F(NDArrayTest, DeepCopyOfAViewIsCompact) {
  NDArray a = Iota23();
  NDArray copy = a[1].DeepCopy();
  EXPECT_NE(copy.chunk(), a.chunk());
  EXPECT_EQ(copy.offset(), 0);
  // The copy of row 1 has its own 12-byte chunk at offset 0, and writing to it leaves the source
  // unchanged.
  EXPECT_EQ(copy.chunk()->size, 12u);
  EXPECT_EQ(Print(copy.Shape()), "(3,)");
  EXPECT_EQ(copy.Dptr<float>()[2], 5.0f);
  copy.Dptr<float>()[0] = 42.0f;
  EXPECT_EQ(a.Dptr<float>()[3], 3.0f);
}

TEST_F(NDArrayTest, ResetPtrKeepsOffset) {
  NDArray a(TShape{4}, kInt32);
  NDArray view = a.AsArray(TShape{2}, kInt32);
  // The AsArray view is replaced; a[2] has offset 2 and shape (1,).
  view = a[2];  // offset 2, shape (1)
  int32_t memory[4] = {10, 11, 12, 13};
  view.ResetPtr(memory);
  EXPECT_EQ(view.offset(), 2);
  EXPECT_FALSE(view.chunk()->owned);
  // With the offset kept, the address is element 2 of the caller's array.
  EXPECT_EQ(view.Dptr<int>(), &memory[2]);
  EXPECT_NE(a.chunk(), view.chunk()) << "the tensor it came from keeps its storage";
}

TEST_F(NDArrayTest, CopiesShareTheChunk) {
  NDArray a = Iota23();
  NDArray b(a);
  // a and b share one chunk; c makes three, and assigning c to itself does not change the count.
  EXPECT_EQ(a.chunk().use_count(), 2);
  NDArray c;
  c = b;
  c = c;
  EXPECT_EQ(a.chunk().use_count(), 3);
  EXPECT_EQ(Print(c.Shape()), "(2,3)");
  EXPECT_EQ(c.dtype(), kFloat32);
}

TEST_F(NDArrayTest, CallerMemoryIsNeverFreed) {
  float memory[6] = {};
  {
    // Caller memory is wrapped unowned, with its 24-byte size recorded.
    NDArray a(memory, TShape{2, 3}, kFloat32);
    EXPECT_FALSE(a.chunk()->owned);
    EXPECT_EQ(a.chunk()->size, 24u);
    float src[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(a.SyncCopyFrom(src, 6));
    float dst[6] = {};
    EXPECT_TRUE(a.SyncCopyTo(dst, 6));
    EXPECT_EQ(dst[5], 6.0f);
  }
  // The value written through the tensor survives the tensor's destruction, and the stack array
  // was not freed.
  EXPECT_EQ(memory[5], 6.0f);
  // A null caller address is accepted; RawData returns null without a record because the chunk
  // exists.
  NDArray pending(nullptr, TShape{2}, kFloat32);
  EXPECT_EQ(pending.RawData(), nullptr);
}

TEST_F(NDArrayTest, FailedAllocationLeavesNoStorage) {
  // Only the next fast_malloc fails, which is the constructor's.
  FastMallocFailNextForTest(1);
  NDArray a;
  std::string err = CaptureStderr([&] { a = NDArray(TShape{4}, kFloat32); });
  EXPECT_NE(err.find("NDArray fast_malloc failed!"), std::string::npos);
  // The chunk exists with a null address, so HasChunk holds while every byte-reading method logs
  // and fails.
  ASSERT_TRUE(a.HasChunk());
  EXPECT_EQ(a.chunk()->dptr, nullptr);
  float src[4] = {};
  err = CaptureStderr([&] {
    EXPECT_FALSE(a.SyncCopyFrom(src, 4));
    EXPECT_FALSE(a.SyncCopyTo(src, 4));
    EXPECT_TRUE(IsEmpty(a.DeepCopy()));
    std::ostringstream os;
    EXPECT_FALSE(a.Save(&os, false));
  });
  EXPECT_NE(err.find("NDArray is not initialized"), std::string::npos);
  err = CaptureStderr([&] {
    EXPECT_EQ(a.RawData(), nullptr);
    EXPECT_EQ(a.Dptr<float>(), nullptr);
    // a[1] builds a view over the same null-address chunk, since indexing checks only the chunk
    // pointer.
    EXPECT_EQ(a[1].RawData(), nullptr);
  });
  EXPECT_EQ(err, "") << "a null address is reported by nothing";
}

TEST_F(NDArrayTest, ElementCountBeyond32BitsIsRefused) {
  NDArray a;
  // 65536 × 65536 exceeds 32 bits at the second dimension; 65536 × 65535 = 4294901760 still fits,
  // but the factor 2 pushes it over.
  std::string err = CaptureStderr([&] { a = NDArray(TShape{65536, 65536}, kUint8); });
  EXPECT_NE(err.find("NDArray fast_malloc failed!"), std::string::npos);
  EXPECT_EQ(a.RawData(), nullptr);
  err = CaptureStderr([&] { a = NDArray(TShape{65536, 65535, 2}, kUint8); });
  EXPECT_NE(err.find("NDArray fast_malloc failed!"), std::string::npos);
}

TEST_F(NDArrayTest, CopyChecksAreFatal) {
  // Each case breaks one fatal check, a count of 5 against six elements or an unset type, and
  // lists texts the abort output must contain.
  struct Case {
    TypeFlag type;
    size_t count;
    std::vector<std::string> texts;
  } cases[] = {
      {kFloat32, 5, {"Check failed: shape_.ProdSize() == size (6 vs. 5)", "Memory size do not match"}},
      {kUnused, 6, {"Check failed: dtype_ != kUnused", "Type not initialized!"}},
  };
  for (const Case& c : cases) {
    for (bool into : {true, false}) {
      // The copy runs in a child process because a failed check aborts; r.exited false shows the
      // child did not return normally.
      vrt_testing::ChildResult r = vrt_testing::RunInChild([&] {
        NDArray a(TShape{2, 3}, c.type);
        std::vector<uint8_t> buf(64);
        if (into) {
          a.SyncCopyFrom(buf.data(), c.count);
        } else {
          a.SyncCopyTo(buf.data(), c.count);
        }
        return 0;
      });
      EXPECT_FALSE(r.exited);
      for (const std::string& t : c.texts) EXPECT_NE(r.err.find(t), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
