#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "qxrt/qxrt_debug.h"
#include "ri/ri_config.h"
#include "ri/ri_test_util.h"

namespace {

using debug_test::Call;
using ri_test::Claim;
using ri_test::DdrInput;
using ri_test::Loaded;
using ri_test::LoadModel;
using ri_test::MakeFeature;
using ri_test::MakeModel;
using ri_test::Release;

// ---- An independent reader of the block format ------------------------------

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct Entry {
  uint32_t kind = 0;
  std::string payload;
};

struct Block {
  std::string bytes;
  uint32_t count = 0, id = 0;
  int32_t pid = 0, tid = 0;
  std::string time_stamp;
  std::vector<Entry> entries;
  std::vector<uint32_t> Kinds() const {
    std::vector<uint32_t> kinds;
    for (const Entry& e : entries) kinds.push_back(e.kind);
    return kinds;
  }
  std::vector<const Entry*> OfKind(uint32_t kind) const {
    std::vector<const Entry*> found;
    for (const Entry& e : entries)
      if (e.kind == kind) found.push_back(&e);
    return found;
  }
};

bool AllZero(const std::string& bytes, size_t from, size_t length) {
  for (size_t k = from; k < from + length; ++k)
    if (bytes[k] != 0) return false;
  return true;
}

// Checks the layout while reading: magic, header, each descriptor's offset
// from itself, payloads back to back up to the end.
Block Parse(const void* data, uint32_t size) {
  Block b;
  b.bytes.assign(static_cast<const char*>(data), size);
  EXPECT_GE(size, 284u);
  if (size < 284) return b;
  EXPECT_EQ(b.bytes.substr(0, 16), std::string("#qxrtsnpshot###\0", 16));
  b.count = At<uint32_t>(b.bytes, 16);
  EXPECT_EQ(At<uint32_t>(b.bytes, 20), 268u);
  b.id = At<uint32_t>(b.bytes, 24);
  b.pid = At<int32_t>(b.bytes, 28);
  b.tid = At<int32_t>(b.bytes, 32);
  b.time_stamp = std::string(b.bytes.data() + 36);
  EXPECT_LT(b.time_stamp.size(), 32u);
  EXPECT_TRUE(AllZero(b.bytes, 36 + b.time_stamp.size(), 32 - b.time_stamp.size()));
  qxrt_version_t version = {};
  EXPECT_EQ(qxrtGetVersion(&version), qxrtSuccess);
  EXPECT_EQ(b.bytes.substr(68, 88), std::string(reinterpret_cast<const char*>(&version), 88));
  EXPECT_TRUE(AllZero(b.bytes, 156, 128));
  const uint64_t payloads_start = 284 + 140ull * b.count;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    const size_t d = 284 + 140 * size_t{i};
    const uint32_t length = At<uint32_t>(b.bytes, d);
    const uint32_t offset = At<uint32_t>(b.bytes, d + 4);
    EXPECT_EQ(offset, 140ull * b.count + sum - 140ull * i) << "entry " << i;
    EXPECT_TRUE(AllZero(b.bytes, d + 12, 128)) << "entry " << i;
    EXPECT_LE(d + offset + uint64_t{length}, size) << "entry " << i;
    if (d + offset + uint64_t{length} > size) return b;
    b.entries.push_back({At<uint32_t>(b.bytes, d + 8), b.bytes.substr(d + offset, length)});
    sum += length;
  }
  EXPECT_EQ(payloads_start + sum, size);
  return b;
}

// "[hh:mm:ss:mmm:uuu]"
bool LogTimeText(const std::string& text) {
  const std::string form = "[00:00:00:000:000]";
  if (text.size() != form.size()) return false;
  for (size_t k = 0; k < form.size(); ++k) {
    const bool digit = form[k] == '0';
    if (digit ? (text[k] < '0' || text[k] > '9') : text[k] != form[k]) return false;
  }
  return true;
}

struct Taken {
  Block block;
  uint32_t size = 0;
  std::string err;
};

Taken Take(uint32_t ri_id) {
  Taken t;
  void* data = nullptr;
  t.err = vrt_testing::CaptureStderr([&] { qxrtDumpSnapshot(&data, &t.size, ri_id); });
  EXPECT_NE(data, nullptr) << t.err;
  if (data == nullptr) return t;
  t.block = Parse(data, t.size);
  qxrtInternalHookFree(data);
  return t;
}

std::string Bytes(const void* data, size_t n) {
  return std::string(static_cast<const char*>(data), n);
}

constexpr uint32_t kRecordBytes = sizeof(qxrt_ri_record_t);
constexpr uint64_t kPoolBytes = sizeof(qxrt_memory_pool_t);

// ---- The runtime without models ----------------------------------------------

TEST(Snapshot, AFreshRuntimeGivesTheFixedEntries) {
  const Taken t = Take(0);
  std::vector<uint32_t> kinds = {4};
  kinds.insert(kinds.end(), 256, 0);
  kinds.insert(kinds.end(), {6, 6, 7});
  EXPECT_EQ(t.block.Kinds(), kinds);
  EXPECT_EQ(t.size, 284 + 140 * 260 + 56 + 256 * 4692 + 2 * kPoolBytes + 4);
  ASSERT_EQ(t.block.entries.size(), 260u);
  EXPECT_EQ(t.block.entries[0].payload, Bytes(&qxrt_global_config, 56));
  for (uint32_t id = 0; id < 256; ++id) {
    const std::string& p = t.block.entries[1 + id].payload;
    ASSERT_EQ(p.size(), 4692u);
    EXPECT_TRUE(AllZero(p, 0, p.size())) << "record " << id;
  }
  EXPECT_EQ(t.block.entries[257].payload, Bytes(&qxrt_memory_pool_exact, kPoolBytes));
  EXPECT_EQ(t.block.entries[258].payload, Bytes(&qxrt_memory_pool_near, kPoolBytes));
  const std::string flags = {1, 1, 0, 1};
  EXPECT_EQ(t.block.entries[259].payload, flags);

  EXPECT_EQ(t.block.id, 0u);
  EXPECT_EQ(t.block.pid, getpid());
  EXPECT_EQ(t.block.tid, static_cast<int32_t>(syscall(SYS_gettid)));
  EXPECT_TRUE(LogTimeText(t.block.time_stamp)) << t.block.time_stamp;
  EXPECT_NE(t.err.find("Call qxrtDumpSnapshot, malformed_ri_id = 0, start to dump snapshot ...\n"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("Dump " + std::to_string(t.size) + " bytes snapshot.\n"), std::string::npos);
  // The named instance is free: its zero model handle fails the input query.
  EXPECT_TRUE(debug_test::Reported(t.err, "qxrtErrorInvalidModelHandle")) << t.err;
}

TEST(Snapshot, WithoutThePoolThePoolRecordsAreLeftOut) {
  qxrt_global_config_t config = {};
  config.use_memory_pool = 0;
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  const Taken t = Take(0);
  ASSERT_EQ(t.block.entries.size(), 258u);
  EXPECT_EQ(t.block.entries.back().kind, 7u);
  EXPECT_EQ(t.block.entries[256].kind, 0u);
  EXPECT_EQ(t.size, 284 + 140 * 258 + 56 + 256 * 4692 + 4);
}

TEST(Snapshot, NamedIdsBeyondTheTableAndNullOutputs) {
  Taken t = Take(300);
  EXPECT_EQ(t.block.id, 300u);
  EXPECT_TRUE(t.block.OfKind(8).empty());
  EXPECT_EQ(t.block.entries.size(), 260u);

  void* data = reinterpret_cast<void*>(0x10);
  uint32_t size = 77;
  const std::string err = vrt_testing::CaptureStderr([&] {
    qxrtDumpSnapshot(&data, nullptr, 0);
    qxrtDumpSnapshot(nullptr, &size, 0);
  });
  EXPECT_EQ(data, reinterpret_cast<void*>(0x10));
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(err, "");
}

TEST(Snapshot, AFailedBlockAllocationLeavesTheOutputsAndNoLeak) {
  ri_test::MallocCounter counter;
  const Taken first = Take(0);
  ASSERT_NE(first.size, 0u);
  // Every allocation succeeds except the block's own.
  static uint32_t refused = 0;
  refused = first.size;
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = [](size_t size) -> void* {
    return size == refused ? nullptr : ri_test::MallocCounter::Malloc(size);
  };
  hook.free_fn = &ri_test::MallocCounter::Free;
  hook.calloc_fn = &ri_test::MallocCounter::Calloc;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  const int live = ri_test::MallocCounter::live;
  void* data = reinterpret_cast<void*>(0x10);
  uint32_t size = 77;
  const std::string err = vrt_testing::CaptureStderr([&] { qxrtDumpSnapshot(&data, &size, 0); });
  EXPECT_EQ(data, reinterpret_cast<void*>(0x10));
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(ri_test::MallocCounter::live, live);
  EXPECT_TRUE(debug_test::Reported(err, "qxrtErrorMemoryAllocationFail")) << err;
  EXPECT_EQ(err.find("bytes snapshot."), std::string::npos) << err;
}

// ---- Models and run instances ---------------------------------------------------

TEST(Snapshot, ALoadedModelFileGivesItsSlotAndDescriptionWithOffsets) {
  qxm_builder::Model m = MakeModel({DdrInput()}, 1);
  m.heap_size = 4096;
  Loaded l = LoadModel(m);
  ASSERT_NE(qxrt_heap_table.heaps[0].size, 0u);
  const Taken t = Take(0);
  const std::vector<uint32_t> kinds = t.block.Kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], 4u);
  EXPECT_EQ(kinds[1], 5u);
  EXPECT_EQ(kinds[2], 2u);
  EXPECT_EQ(kinds[3], 3u);
  EXPECT_EQ(t.block.entries[1].payload, Bytes(&qxrt_heap_table.heaps[0], 32));

  const qxrt_qxm_slot_t* slot = qxrtInternalGetQxmSlot(l.slot());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(t.block.entries[2].payload, Bytes(slot, 152));
  const std::string& copy = t.block.entries[3].payload;
  const std::string loaded = Bytes(slot->descriptor, slot->descriptor_size);
  ASSERT_EQ(copy.size(), loaded.size());
  const uint32_t models = At<uint32_t>(loaded, 96);
  ASSERT_GE(models, 1u);
  const uint64_t base = reinterpret_cast<uintptr_t>(slot->descriptor);
  for (size_t k = 0; k < copy.size(); k += 8) {
    const bool rewritten = k >= 168 && k < 168 + 16 * size_t{models};
    if (rewritten) {
      EXPECT_EQ(At<uint64_t>(copy, k), At<uint64_t>(loaded, k) - base) << k;
      EXPECT_LT(At<uint64_t>(copy, k), copy.size()) << k;
    } else {
      EXPECT_EQ(copy.substr(k, 8), loaded.substr(k, 8)) << k;
    }
  }
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

// A claimed instance of model m with its infos bound and a number of passes.
struct Instance {
  static constexpr uint32_t kId = 9;
  Loaded l;
  std::vector<void*> blocks;
  explicit Instance(const qxm_builder::Model& m) { l = LoadModel(m); }
  ~Instance() {
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    for (void* b : blocks) qxrtInternalOpuMemFree(b);
    EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
  }
  // A device buffer of n bytes counting up from first.
  uint64_t Buffer(uint32_t n, uint8_t first) {
    void* p = nullptr;
    EXPECT_EQ(qxrtInternalDeviceMalloc(&p, n, 0, QXRT_POOL_NONE), qxrtSuccess);
    std::string bytes(n, '\0');
    for (uint32_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(first + k);
    EXPECT_EQ(qxrtInternalCopyCpuToOpu(p, bytes.data(), n), qxrtSuccess);
    blocks.push_back(p);
    return reinterpret_cast<uintptr_t>(p);
  }
  std::string Contents(uint64_t address, uint32_t n) {
    std::string bytes(n, '\0');
    EXPECT_EQ(qxrtInternalCopyOpuToCpu(bytes.data(), reinterpret_cast<void*>(address), n),
              qxrtSuccess);
    return bytes;
  }
  void Bind(const std::vector<qxrt_ri_input_info_t>& infos, uint32_t passes) {
    Claim(kId, l.model);
    ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos.data(), static_cast<uint32_t>(infos.size())),
              qxrtSuccess);
    qxrt_ri_table[kId].batch_count = passes;
  }
};

std::vector<std::string> Images(const Block& b) {
  std::vector<std::string> images;
  for (const Entry* e : b.OfKind(8)) {
    EXPECT_GE(e->payload.size(), 4u);
    EXPECT_EQ(At<uint32_t>(e->payload, 0), e->payload.size() - 4);
    images.push_back(e->payload.substr(4));
  }
  return images;
}

TEST(Snapshot, MemoryInputsGiveTheirDataForEveryBatchOfTheirBoundItems) {
  struct Case {
    uint32_t n, passes;
    size_t images_per_input;
  };
  for (const Case& c : {Case{3, 3, 3}, Case{1, 3, 1}}) {
    SCOPED_TRACE(c.n);
    Instance r(MakeModel({DdrInput("a", c.n), DdrInput("b", c.n)}, 1));
    const uint32_t bytes = 256 * c.n;  // aligned 4 x 4 x 16 int8 per item
    const uint64_t a = r.Buffer(bytes, 1), b = r.Buffer(bytes, 101);
    std::vector<qxrt_ri_input_info_t> infos;
    for (uint32_t input = 0; input < 2; ++input) {
      for (uint32_t k = 0; k < c.n; ++k) {
        qxrt_ri_input_info_t info = {};
        info.input_source = QXRT_INPUT_SOURCE_DDR;
        info.feature_handle = r.l.Feature(input);
        info.feature_ptr = (input == 0 ? a : b) + 256ull * k;
        infos.push_back(info);
      }
    }
    r.Bind(infos, c.passes);
    const Taken t = Take(Instance::kId);
    std::vector<std::string> expected(c.images_per_input, r.Contents(a, bytes));
    expected.insert(expected.end(), c.images_per_input, r.Contents(b, bytes));
    EXPECT_EQ(Images(t.block), expected);
    // Kind 8 comes last.
    EXPECT_EQ(t.block.entries.back().kind, 8u);
    EXPECT_EQ(t.block.entries[t.block.entries.size() - 1 - expected.size()].kind, 7u);
  }
}

TEST(Snapshot, ResizerInputsGiveTheirNv12Image) {
  struct Case {
    uint32_t height, stride;
    uint32_t y_bytes, uv_bytes;
  };
  for (const Case& c : {Case{5, 64, 320, 128}, Case{5, 0, 0, 0}, Case{0, 16, 32 * 16, 16 * 16}}) {
    SCOPED_TRACE(c.stride);
    qxm_builder::Feature in = MakeFeature("img", 1, {1, 32, 64, 16}, {1, 32, 64, 1}, 1);
    Instance r(MakeModel({in}, 1));
    qxrt_ri_input_info_t info = {};
    info.input_source = QXRT_INPUT_SOURCE_RESIZER;
    info.feature_handle = r.l.Feature(0);
    info.y_ptr = r.Buffer(4096, 3);
    info.uv_ptr = r.Buffer(4096, 77);
    info.img_height = c.height;  // 0: the valid height, 32
    info.img_stride = c.stride;
    r.Bind({info}, 1);
    const Taken t = Take(Instance::kId);
    const std::vector<std::string> images = Images(t.block);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], r.Contents(info.y_ptr, c.y_bytes) + r.Contents(info.uv_ptr, c.uv_bytes));
    const uint32_t height = c.height != 0 ? c.height : 32;
    EXPECT_NE(t.err.find("Dump ri[9] input[0] batch[0] yuv height = " + std::to_string(height) +
                         ", stride = " + std::to_string(c.stride) + "\n"),
              std::string::npos)
        << t.err;
  }
}

TEST(Snapshot, RunInstanceRecordsCarryTheirOutputRegions) {
  Instance r(MakeModel({DdrInput()}, 1));
  r.Bind({qxrt_ri_input_info_t{}}, 1);
  qxrt_output_tensor_space_t spaces[2] = {};
  spaces[0].address = 0x1234;
  spaces[0].size = 64;
  spaces[1].address = 0x9999;  // past the model's one output
  qxrt_ri_table[Instance::kId].config.output_spaces = spaces;
  const Taken t = Take(0);
  const std::string& p = t.block.OfKind(0).at(Instance::kId)->payload;
  ASSERT_EQ(p.size(), kRecordBytes + 4 + 24u);
  EXPECT_EQ(p.substr(0, kRecordBytes), Bytes(&qxrt_ri_table[Instance::kId], kRecordBytes));
  EXPECT_EQ(At<uint32_t>(p, kRecordBytes), 1u);
  EXPECT_EQ(p.substr(kRecordBytes + 4), Bytes(&spaces[0], 24));
  // A combined output region has no per-output regions.
  qxrt_ri_table[Instance::kId].config.output_region_size = 4096;
  EXPECT_EQ(Take(0).block.OfKind(0).at(Instance::kId)->payload.size(), kRecordBytes + 4u);
  qxrt_ri_table[Instance::kId].config.output_region_size = 0;
  qxrt_ri_table[Instance::kId].config.output_spaces = nullptr;
}

TEST(Snapshot, RoiResizeInstancesAreSkipped) {
  Claim(Instance::kId, QXRT_RI_DUMMY_MODEL);
  const Taken t = Take(Instance::kId);
  EXPECT_TRUE(t.block.OfKind(8).empty());
  EXPECT_NE(t.err.find("skip dump input for roiresize jit ri\n"), std::string::npos) << t.err;
  Release(Instance::kId);
}

}  // namespace
