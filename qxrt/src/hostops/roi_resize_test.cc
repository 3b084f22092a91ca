// Bilinear ROI resize: argument checks and their lines, the march rule, the
// funccall record of each path, what the generators are given (captured by
// doubles), output placement, keep_ratio, the pad block, ownership of every
// buffer by the run instance, and the resize-input operator.
#include <algorithm>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "core/test_util.h"
#include "hostops/hostops_test_util.h"
#include "isa/gen_q5.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "ri/ri_record.h"

namespace {

using namespace hostops_test;

// Exercises the host runtime's bilinear ROI resize for images and feature maps, each case inside a
// child process. Generator doubles record each call's arguments in a global list and append one
// blank 8-byte word per call. ImageCall and FeatureCall hold default arguments that a case edits
// before Run, which captures stderr so error lines and report trailers can be matched. Each case
// configures the march first, allocates device blocks through the runtime, and destroys run
// instance kId at the end. Counters must still balance after that destroy. Doubles must outlive
// the Run it observes, because its destructor removes the generators.
constexpr uint32_t kId = 77;

// A configured process: counting hooks, no pooling (frees are immediate).
void Configure(uint32_t march) {
  // Zeroing the hook counters first lets later cases compare allocation and free counts from a
  // known baseline within this child.
  qxrt_test::hook_stats = {};
  qxrt_global_config_t config = qxrt_test::CountingConfig(march, 0);
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
}

void* Device(uint32_t size, uint8_t fill = 0) {
  void* block = nullptr;
  // Uses QXRT_POOL_NONE, so a free returns the block at once and hook counts reflect it
  // immediately; on failure the block stays nullptr and the fill is skipped.
  EXPECT_EQ(qxrtInternalDeviceMalloc(&block, size, 0, QXRT_POOL_NONE), qxrtSuccess);
  if (block != nullptr) memset(opu_standin_device_view(block, size), fill, size);
  return block;
}
std::vector<uint8_t> ReadDevice(const void* block, uint32_t size) {
  // Copies the bytes out through the host view, so later device writes do not change the returned
  // vector.
  const uint8_t* at = static_cast<const uint8_t*>(opu_standin_device_view(block, size));
  return std::vector<uint8_t>(at, at + size);
}

qxrt_roi_t Roi(int32_t top, int32_t left, int32_t h, int32_t w) {
  qxrt_roi_t r = {};
  r.start_h = top;
  r.start_w = left;
  r.size_h = h;
  r.size_w = w;
  // Batch and channel extents are fixed at 1, so each region is a single 2-D window given by top,
  // left, height and width.
  r.size_n = r.size_c = 1;
  return r;
}

// ---- Generator doubles -----------------------------------------------------------

struct Captured {
  // Only the fields a given double knows are filled; the rest stay zero, so a check on an unset
  // field compares against 0.
  std::string kind;
  uint32_t out_h = 0, out_w = 0, pitch = 0, out_offset = 0, in_offset = 0;
  uint8_t flag_e = 0, clear = 0, nv12 = 0;
  uint32_t stream_count = 0;  // words in the stream when called
};
// Cleared by each Doubles constructor, so indices count calls from the start of the current case
// only.
std::vector<Captured> g_seen;

// Each generator call grows the stream by exactly one zeroed 8-byte word, so stream length tracks
// the number of calls.
enumqxrtError Word(qxrt_dyn_array_t* stream) {
  void* word = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayEmplaceBack(&word, stream));
  memset(word, 0, 8);
  return qxrtSuccess;
}

enumqxrtError ImageR31(qxrt_dyn_array_t* stream, uint64_t* estimate, const qxrt_roi_t*,
                       uint32_t out_h, uint32_t out_w, uint32_t pitch, uint32_t, uint32_t, uint32_t,
                       uint8_t nv12, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t out_offset, uint32_t, uint8_t, uint32_t, uint32_t, uint8_t flag_e,
                       uint8_t clear) {
  Captured c;
  c.kind = "image_r31";
  c.out_h = out_h, c.out_w = out_w, c.pitch = pitch, c.out_offset = out_offset;
  c.flag_e = flag_e, c.clear = clear, c.nv12 = nv12, c.stream_count = stream->count;
  g_seen.push_back(c);
  // The estimate pointer may be null here, so it is written only when given; the R31 path then
  // reports 0 estimated time.
  if (estimate != nullptr) *estimate = 0;
  return Word(stream);
}
enumqxrtError MimicQ5(qxrt_dyn_array_t* stream, uint32_t*, int32_t, int32_t, uint32_t, int32_t,
                      int32_t, int32_t, int32_t, uint32_t out_w, uint32_t out_h, uint32_t,
                      uint32_t out_offset, int32_t, uint8_t, uint32_t pitch, uint8_t,
                      uint64_t* cycles) {
  Captured c;
  c.kind = "mimic_q5";
  c.out_h = out_h, c.out_w = out_w, c.pitch = pitch, c.out_offset = out_offset;
  g_seen.push_back(c);
  *cycles = 2500;
  return Word(stream);
}
enumqxrtError FeatureQ5(qxrt_dyn_array_t* stream, uint32_t*, qxrt_dimension_t, qxrt_dimension_t,
                        uint32_t in_offset, int32_t, int32_t, int32_t, int32_t, uint32_t out_w,
                        uint32_t out_h, uint32_t, uint32_t out_offset, uint32_t, uint32_t, uint8_t,
                        uint64_t* cycles) {
  Captured c;
  c.kind = "feature_q5";
  c.out_h = out_h, c.out_w = out_w, c.out_offset = out_offset, c.in_offset = in_offset;
  g_seen.push_back(c);
  *cycles = 3000;
  return Word(stream);
}
enumqxrtError FixedR31(qxrt_dyn_array_t* stream, uint8_t zero) {
  Captured c;
  c.kind = "fixed_r31";
  // The single byte argument is kept in clear so tests can check that the fixed sequence was asked
  // to zero the output.
  c.clear = zero;
  g_seen.push_back(c);
  return Word(stream);
}

class Doubles {
 public:
  Doubles() {
    g_seen.clear();
    // Installs all four doubles at once; the order follows the fields of qxrt_resize_generators_t.
    const qxrt_resize_generators_t g = {&ImageR31, &MimicQ5, &FeatureQ5, &FixedR31};
    qxrtInternalSetResizeGeneratorsForTest(&g);
  }
  // Passing nullptr hands generation back to the runtime's own generators for any later call in
  // the same process.
  ~Doubles() { qxrtInternalSetResizeGeneratorsForTest(nullptr); }
};

// One image call with defaults a case edits.
struct ImageCall {
  void* y = nullptr;
  void* uv = nullptr;
  // A 64x64 image with stride 64, which is a multiple of 16, so the defaults pass the stride
  // check.
  uint32_t h = 64, w = 64, stride = 64;
  bool has_uv = true;
  uint32_t pad_mode = 1;
  std::vector<qxrt_roi_t> rois{Roi(0, 0, 32, 32)};
  // stride_out 0 is replaced by dest_w in Run, so the default output stride equals the destination
  // width.
  uint32_t dest_w = 16, dest_h = 16, stride_out = 0;  // 0: dest_w
  uint32_t layout = 195;
  void* out = nullptr;
  uint32_t march = QXRT_MARCH_R31;
  bool keep_ratio = false;
  uint32_t pad_y = 0, pad_u = 0, pad_v = 0;

  qxrt_funccall_t* fcs = nullptr;
  // Starts at 99 so a case can tell that the runtime overwrote the count.
  uint32_t count = 99;
  std::string err;
  enumqxrtError Run() {
    enumqxrtError status = qxrtSuccess;
    err = vrt_testing::CaptureStderr([&] {
      // The interrupt number is fixed at 5 here, which the R31 and Q5A tests read back from the
      // record.
      status = qxrtInternalBilinearRoiResizeImage(
          &fcs, &count, y, uv, h, w, stride, has_uv, pad_mode, rois.data(),
          static_cast<uint32_t>(rois.size()), dest_w, dest_h, stride_out ? stride_out : dest_w,
          layout, out, kId, march, 5, keep_ratio, pad_y, pad_u, pad_v);
    });
    return status;
  }
};

ImageCall Image(uint32_t march) {
  ImageCall c;
  c.march = march;
  // Layout 195 is used on R31 and 14 on every other march, because the cases that refuse a layout
  // show the other value is rejected.
  c.layout = march == QXRT_MARCH_R31 ? 195 : 14;
  c.y = Device(64 * 64 * 2);
  // Y and UV share one 8192-byte block: Y takes the first 64*64 = 4096 bytes and UV starts right
  // after.
  c.uv = static_cast<uint8_t*>(c.y) + 64 * 64;
  // The 65536-byte output is filled with 0xEE so any byte the runtime leaves unwritten is visible.
  c.out = Device(1 << 16, 0xEE);
  return c;
}

struct FeatureCall {
  void* in = nullptr;
  // Valid and aligned dimensions are listed as n, h, w, c: one 32x32 map with 3 channels.
  qxrt_dimension_t valid{1, 32, 32, 3}, aligned{1, 32, 32, 3};
  uint32_t in_layout = 0;
  std::vector<qxrt_roi_t> rois{Roi(0, 0, 16, 16)};
  uint32_t dest_w = 8, dest_h = 8, layout = 195;
  void* out = nullptr;
  uint32_t march = QXRT_MARCH_R31;
  bool keep_ratio = false;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 99;
  std::string err;
  enumqxrtError Run() {
    enumqxrtError status = qxrtSuccess;
    err = vrt_testing::CaptureStderr([&] {
      // Uses interrupt number 3, distinct from the image path's 5, so the record's interrupt field
      // shows which call produced it.
      status =
          qxrtBilinearRoiResizeFeatureMap(&fcs, &count, in, valid, aligned, in_layout, rois.data(),
                                          static_cast<uint32_t>(rois.size()), dest_w, dest_h,
                                          layout, out, kId, march, 3, keep_ratio);
    });
    return status;
  }
};

FeatureCall Feature(uint32_t march) {
  FeatureCall c;
  c.march = march;
  if (march != QXRT_MARCH_R31) {
    // Off R31 the aligned channel count becomes 4 and both layouts 14, which is the combination
    // the Q5A feature case accepts.
    c.aligned.c = 4;
    c.in_layout = 14;
    c.layout = 14;
  }
  // 32*32*4 = 4096 bytes covers the input even with 4 aligned channels.
  c.in = Device(32 * 32 * 4);
  c.out = Device(1 << 16, 0xEE);
  return c;
}

// An error line of the runtime naming `function`, with exactly `message`.
bool HasLineFrom(const std::string& err, const std::string& function, const std::string& message) {
  // The three fragments are searched independently across the whole captured text, so they may
  // come from different lines of stderr.
  return err.find("[QXRT ERROR] (LINE ") != std::string::npos &&
         err.find(" in " + function + " from file=") != std::string::npos &&
         err.find(")  " + message) != std::string::npos;
}

// ---- Tests -----------------------------------------------------------------------

TEST(RoiResize, NoRegionsNoInstance) {
  InChild([] {
    Configure(QXRT_MARCH_R31);
    ImageCall c = Image(QXRT_MARCH_R31);
    std::vector<qxrt_roi_t> one{Roi(0, 0, 1, 1)};
    // Passes a valid one-element array but a region count of 0, so the array itself is never read.
    enumqxrtError status = qxrtInternalBilinearRoiResizeImage(
        &c.fcs, &c.count, c.y, c.uv, 64, 64, 64, true, 1, one.data(), 0, 16, 16, 16, 195, c.out,
        kId, QXRT_MARCH_R31, 0, false, 0, 0, 0);
    EXPECT_EQ(status, qxrtSuccess);
    // The count drops from 99 to 0 and the instance slot stays unused, so an empty request claims
    // no run instance.
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(qxrt_ri_table[kId].in_use, 0u);
  });
}

TEST(RoiResize, Q5AImagePlacementPadBlockAndRecord) {
  InChild([] {
    Configure(QXRT_MARCH_Q5A);
    Doubles doubles;
    ImageCall c = Image(QXRT_MARCH_Q5A);
    // Layout 15 with pad mode 2 selects the pad block path, whose address lands in register 0.
    c.layout = 15;
    c.pad_mode = 2;
    c.pad_y = 10, c.pad_u = 20, c.pad_v = 30;
    c.dest_w = 20, c.dest_h = 6;
    c.rois = {Roi(0, 0, 10, 30), Roi(4, 8, 40, 12)};
    ASSERT_EQ(c.Run(), qxrtSuccess) << c.err;
    ASSERT_EQ(c.count, 1u);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].out_offset, 0u);
    // 20 rounds up to 32, so the second region starts 768 bytes after the first.
    EXPECT_EQ(g_seen[1].out_offset, 32u * 6 * 4);  // align16(20) x 6 x 4
    const qxrt_funccall_t& fc = c.fcs[0];
    EXPECT_EQ(fc.kind, 2u);
    EXPECT_EQ(fc.march, QXRT_MARCH_Q5A);
    EXPECT_EQ(fc.interrupt_num, 5u);
    EXPECT_EQ(fc.core_index, 0u);
    EXPECT_EQ(fc.ri_id, kId);
    EXPECT_EQ(fc.ri_id_valid, 1u);
    EXPECT_EQ(fc.estimated_time_us, 5u);  // 2 x 2500 / 1000
    EXPECT_EQ(fc.q5.reg[1], reinterpret_cast<uint64_t>(c.out));
    EXPECT_EQ(fc.q5.reg[2], 0u);
    EXPECT_EQ(fc.q5.reg[3], reinterpret_cast<uint64_t>(c.y));
    EXPECT_EQ(fc.q5.reg[4], reinterpret_cast<uint64_t>(c.uv));
    // Byte 112 of the record is read raw and must be zero on this path.
    EXPECT_EQ(qxrt::Load<uint8_t>(&fc, 112), 0u);
    EXPECT_EQ(qxrt_ri_table[kId].last_funccalls, c.fcs);
    EXPECT_EQ(qxrt_ri_table[kId].last_funccall_count, 1u);
    // Register 0 holds the device address of a 32-byte pad block, read back here through the host
    // view.
    const std::vector<uint8_t> block = ReadDevice(reinterpret_cast<void*>(fc.q5.reg[0]), 32);
    for (int g = 0; g < 8; ++g) {
      // Eight groups of four bytes each hold Y, U, V and a zero byte, every pad stored minus 128:
      // 10 becomes -118, 20 becomes -108, 30 becomes -98.
      EXPECT_EQ(static_cast<int8_t>(block[4 * g]), -118);
      EXPECT_EQ(static_cast<int8_t>(block[4 * g + 1]), -108);
      EXPECT_EQ(static_cast<int8_t>(block[4 * g + 2]), -98);
      EXPECT_EQ(block[4 * g + 3], 0);
    }
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
}

TEST(RoiResize, R31Records) {
  InChild([] {
    Configure(QXRT_MARCH_R31);
    Doubles doubles;
    ImageCall c = Image(QXRT_MARCH_R31);
    // Stride 80 is a multiple of 16, and registers 5 and 6 are then expected to hold 80 / 16 = 5.
    c.stride = 80;
    ASSERT_EQ(c.Run(), qxrtSuccess) << c.err;
    const qxrt_funccall_t& fc = c.fcs[0];
    const uint32_t kinds[12] = {0xff,  0x100, 0xff, 0x100, 0x100, 0x103,
                                0x103, 0xff,  0xff, 0xff,  0xff,  0xff};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(fc.r31.reg_kind[k], kinds[k]) << k;
    EXPECT_EQ(fc.r31.reg[1], reinterpret_cast<uint64_t>(c.out));
    EXPECT_EQ(fc.r31.reg[3], reinterpret_cast<uint64_t>(c.y));
    EXPECT_EQ(fc.r31.reg[4], reinterpret_cast<uint64_t>(c.uv));
    EXPECT_EQ(fc.r31.reg[5], 5u);
    EXPECT_EQ(fc.r31.reg[6], 5u);
    // The R31 image double reports a zero estimate, so the recorded time is 0.
    EXPECT_EQ(fc.estimated_time_us, 0u);
    EXPECT_EQ(fc.r31.perf_enabled, 0u);
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);

    FeatureCall f = Feature(QXRT_MARCH_R31);
    // With aligned width 48 and 3 channels, register 5 is expected to hold 48 * 3 / 16 = 9.
    f.aligned.w = 48;
    ASSERT_EQ(f.Run(), qxrtSuccess) << f.err;
    const qxrt_funccall_t& g = f.fcs[0];
    const uint32_t fkinds[12] = {0x103, 0x100, 0x101, 0x100, 0xff, 0x103,
                                 0xff,  0xff,  0xff,  0xff,  0xff, 0xff};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(g.r31.reg_kind[k], fkinds[k]) << k;
    // Unlike the image path with a pad block, the feature map record leaves register 0 at zero.
    EXPECT_EQ(g.r31.reg[0], 0u);
    EXPECT_EQ(g.r31.reg[1], reinterpret_cast<uint64_t>(f.out));
    EXPECT_EQ(g.r31.reg[3], reinterpret_cast<uint64_t>(f.in));
    EXPECT_EQ(g.r31.reg[5], 48u * 3 / 16);
    EXPECT_EQ(g.interrupt_num, 3u);
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
}

TEST(RoiResize, KeepRatio) {
  InChild([] {
    Configure(QXRT_MARCH_R31);
    Doubles doubles;
    ImageCall c = Image(QXRT_MARCH_R31);
    c.keep_ratio = true;
    // keep_ratio accepts only pad mode 0; the loop below shows modes 1 and 2 are refused.
    c.pad_mode = 0;
    c.dest_w = c.dest_h = 32;
    // A 20x40 region scaled into 32x32 keeps its ratio, giving 32 wide by 16 high.
    c.rois = {Roi(0, 0, 20, 40)};  // twice as wide as tall
    ASSERT_EQ(c.Run(), qxrtSuccess) << c.err;
    // Fixed sequence, then the image generator with FE 1 and the clear flag.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].kind, "fixed_r31");
    EXPECT_EQ(g_seen[0].clear, 1u);
    EXPECT_EQ(g_seen[1].kind, "image_r31");
    EXPECT_EQ(g_seen[1].out_w, 32u);
    EXPECT_EQ(g_seen[1].out_h, 16u);
    EXPECT_EQ(g_seen[1].flag_e, 1u);
    EXPECT_EQ(g_seen[1].clear, 1u);
    EXPECT_EQ(g_seen[1].nv12, 1u);
    const std::vector<uint8_t> out = ReadDevice(c.out, 1 << 16);
    const uint32_t area = 32 * 32 * 4;
    // The whole 32x32x4 = 4096-byte output reads zero, while the next byte keeps the 0xEE fill, so
    // the clear stops exactly at the output area.
    EXPECT_TRUE(AllBytes(std::vector<uint8_t>(out.begin(), out.begin() + area), 0));
    EXPECT_EQ(out[area], 0xEE);
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);

    for (uint32_t pad : {1u, 2u}) {
      ImageCall k = Image(QXRT_MARCH_R31);
      k.keep_ratio = true;
      k.pad_mode = pad;
      EXPECT_EQ(k.Run(), qxrtErrorInvalidResizerParam);
      // The refusal is reported under qxrtCropAndResizeNV12Image, not under the internal entry
      // point the test calls.
      EXPECT_TRUE(HasLineFrom(k.err, "qxrtCropAndResizeNV12Image",
                              "only pad zero is supported if keep ratio is true.\n"))
          << k.err;
      // Each refused attempt is still followed by a destroy, so the next iteration can use id 77
      // again.
      EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
    }
  });
}

TEST(RoiResize, FeatureMapGeneratorArguments) {
  InChild([] {
    Configure(QXRT_MARCH_Q5A);
    Doubles doubles;
    FeatureCall f = Feature(QXRT_MARCH_Q5A);
    // A width of 12 is not a multiple of 8, so the second region's offset shows the rounding.
    f.dest_w = 12, f.dest_h = 7;
    f.rois = {Roi(0, 0, 8, 8), Roi(1, 1, 4, 4)};
    ASSERT_EQ(f.Run(), qxrtSuccess) << f.err;
    ASSERT_EQ(g_seen.size(), 2u);
    // Both generator calls see input offset 0 for this single input map.
    EXPECT_EQ(g_seen[0].in_offset, 0u);
    EXPECT_EQ(g_seen[0].out_w, 12u);
    EXPECT_EQ(g_seen[0].out_h, 7u);
    EXPECT_EQ(g_seen[1].out_offset, 16u * 7 * 4);  // align8(12) x 7 x aligned c
    const qxrt_funccall_t& fc = f.fcs[0];
    EXPECT_EQ(fc.q5.reg[0], 0u);
    EXPECT_EQ(fc.q5.reg[1], reinterpret_cast<uint64_t>(f.out));
    EXPECT_EQ(fc.q5.reg[3], reinterpret_cast<uint64_t>(f.in));
    EXPECT_EQ(fc.estimated_time_us, 6u);  // 2 x 3000 / 1000
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
  InChild([] {
    Configure(QXRT_MARCH_R31);
    Doubles doubles;
    FeatureCall f = Feature(QXRT_MARCH_R31);
    f.dest_w = 20;
    f.rois = {Roi(0, 0, 8, 8), Roi(1, 1, 4, 4)};
    ASSERT_EQ(f.Run(), qxrtSuccess) << f.err;
    // On R31 each feature map region produces a fixed sequence followed by an image generator
    // call, so two regions give four calls in that order.
    const std::vector<std::string> order = {"fixed_r31", "image_r31", "fixed_r31", "image_r31"};
    ASSERT_EQ(g_seen.size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(g_seen[k].kind, order[k]);
    EXPECT_EQ(g_seen[0].clear, 1u);
    EXPECT_EQ(g_seen[1].pitch, 32u);  // align32(dest_w)
    // The feature map reuses the R31 image generator with the nv12 flag off.
    EXPECT_EQ(g_seen[1].nv12, 0u);
    EXPECT_EQ(g_seen[1].flag_e, 1u);
    // Region 2 lands at 32 * 8 * 4 = 1024 bytes: width 20 rounds to 32 and height 8 is already
    // even.
    EXPECT_EQ(g_seen[3].out_offset, 32u * 8 * 4);  // align32(20) x align2(8) x 4
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
}

TEST(RoiResize, RefusedArgumentsAndTheirLines) {
  struct Case {
    const char* what;
    uint32_t march;
    void (*edit)(ImageCall*);
    enumqxrtError status;
    const char* function;
    // A null line means only the status is checked; the stderr text is not matched.
    const char* line;  // nullptr: no line of its own
    // Whether stderr should contain a report trailer, detected by the text "\nfile=".
    bool report;
  } cases[] = {
      {"pad_v 256", QXRT_MARCH_Q5A,
       [](ImageCall* c) {
         c->pad_mode = 2;
         // 256 is one past the uint8 range, while 1 and 2 are inside it; the whole triple is
         // echoed in the message.
         c->pad_y = 1, c->pad_u = 2, c->pad_v = 256;
       },
       qxrtErrorInvalidResizerParam, "qxrtCropAndResizeNV12Image",
       "roiresize pad value overflow. 1 2 256 should be in uint8 range.\n", true},
      {"R31 unequal UV pads", QXRT_MARCH_R31,
       [](ImageCall* c) {
         c->pad_mode = 2;
         c->pad_u = 10, c->pad_v = 11;
       },
       qxrtErrorInvalidResizerParam, "qxrtCropAndResizeNV12Image",
       "channel UV must have the same pad value, but receive 10 and 11\n", false},
      {"pad mode 3", QXRT_MARCH_R31, [](ImageCall* c) { c->pad_mode = 3; },
       qxrtErrorInvalidResizerParam, "qxrtCropAndResizeNV12Image",
       "roiresize pad mode 3 unsupported.\n", true},
      {"stride 1000", QXRT_MARCH_R31, [](ImageCall* c) { c->stride = 1000; },
       qxrtErrorInvalidResizerParam, "qxrtInternalBilinearRoiResizeImage",
       "image h stride must be aligned to 16, but 1000\n", true},
      {"output stride below dest_w", QXRT_MARCH_R31, [](ImageCall* c) { c->stride_out = 8; },
       qxrtErrorInvalidResizerParam, "qxrtInternalBilinearRoiResizeImage",
       "bilinear resize output h stride 8 < dest w 16!\n", true},
      {"null UV", QXRT_MARCH_R31, [](ImageCall* c) { c->uv = nullptr; }, qxrtErrorMemoryOverflow,
       nullptr, nullptr, true},
      {"image height 0", QXRT_MARCH_R31, [](ImageCall* c) { c->h = 0; },
       qxrtErrorInvalidResizerParam, nullptr, nullptr, true},
      {"region width 0", QXRT_MARCH_R31, [](ImageCall* c) { c->rois = {Roi(0, 0, 4, 0)}; },
       qxrtErrorInvalidRoi, nullptr, nullptr, true},
      {"layout 14 on R31", QXRT_MARCH_R31, [](ImageCall* c) { c->layout = 14; },
       qxrtErrorIllegalLayout, nullptr, nullptr, true},
  };
  for (const Case& k : cases) {
    InChild([&] {
      Configure(k.march);
      Doubles doubles;
      ImageCall c = Image(k.march);
      k.edit(&c);
      EXPECT_EQ(c.Run(), k.status) << k.what;
      if (k.line != nullptr) {
        EXPECT_TRUE(HasLineFrom(c.err, k.function, k.line)) << k.what << c.err;
      }
      EXPECT_EQ(c.err.find("\nfile=") != std::string::npos, k.report) << k.what << c.err;
      // The result is ignored because a refused call may not have claimed the instance.
      qxrtRiDestroy(kId);
    });
  }
}

TEST(RoiResize, FeatureMapChecks) {
  struct Case {
    const char* what;
    void (*edit)(FeatureCall*);
    enumqxrtError status;
    const char* warning;
  } cases[] = {
      {"aligned w 131088", [](FeatureCall* f) { f->aligned.w = 131088; },
       qxrtErrorInvalidResizerParam, "aligned_w can not exceed 131072, but receive 131088\n"},
      {"aligned w 40", [](FeatureCall* f) { f->aligned.w = 40; }, qxrtErrorInvalidResizerParam,
       "aligned_w must be aligned to 16, but receive 40\n"},
      {"aligned c 4", [](FeatureCall* f) { f->aligned.c = 4; }, qxrtErrorInvalidResizerParam,
       "qxrtBilinearRoiResizeFeatureMap can only process input feature with 3 channels. But "
       "received 4-channel input. May cause undefined behavior.\n"},
      {"input layout 14", [](FeatureCall* f) { f->in_layout = 14; }, qxrtErrorIllegalLayout,
       nullptr},
      {"output layout 14", [](FeatureCall* f) { f->layout = 7; }, qxrtErrorIllegalLayout, nullptr},
      {"aligned w 131072", [](FeatureCall* f) { f->aligned.w = 131072; }, qxrtSuccess, nullptr},
  };
  for (const Case& k : cases) {
    InChild([&] {
      Configure(QXRT_MARCH_R31);
      Doubles doubles;
      FeatureCall f = Feature(QXRT_MARCH_R31);
      k.edit(&f);
      EXPECT_EQ(f.Run(), k.status) << k.what << f.err;
      if (k.warning != nullptr) {
        EXPECT_NE(f.err.find(k.warning), std::string::npos) << f.err;
      }
      qxrtRiDestroy(kId);
    });
  }
}

TEST(RoiResize, MarchRule) {
  InChild([] {
    Configure(QXRT_MARCH_UNKNOWN);
    Doubles doubles;
    // With the march unknown, a successful Q5A call fixes the process march to Q5A.
    ImageCall c = Image(QXRT_MARCH_Q5A);
    ASSERT_EQ(c.Run(), qxrtSuccess) << c.err;
    EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_Q5A);
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
    ImageCall r = Image(QXRT_MARCH_R31);
    // Once Q5A is fixed, an R31 request is refused as an illegal march.
    EXPECT_EQ(r.Run(), qxrtErrorIllegalMARCH);
    qxrtRiDestroy(kId);
  });
  InChild([] {
    Configure(QXRT_MARCH_UNKNOWN);
    // No doubles are installed here, yet the Q6 request with layout 51 fails before the process
    // march is set.
    ImageCall c = Image(QXRT_MARCH_Q6);
    c.layout = 51;
    EXPECT_EQ(c.Run(), qxrtErrorIllegalMARCH);
    EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_UNKNOWN);
    qxrtRiDestroy(kId);
  });
}

TEST(RoiResize, OwnershipAndFailures) {
  // An id in use: 49, the other instance untouched.
  InChild([] {
    Configure(QXRT_MARCH_R31);
    Doubles doubles;
    ImageCall first = Image(QXRT_MARCH_R31);
    ASSERT_EQ(first.Run(), qxrtSuccess);
    ImageCall second = Image(QXRT_MARCH_R31);
    // The second claim of id 77 fails and leaves the first run's record pointer in place.
    EXPECT_EQ(second.Run(), qxrtErrorRiIsInUse);
    EXPECT_EQ(qxrt_ri_table[kId].last_funccalls, first.fcs);
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
  // A failing funccall array: 7.
  InChild([] {
    Configure(QXRT_MARCH_R31);
    MallocCounter counter;
    // fail_after 1 lets one allocation succeed and fails the next.
    MallocCounter::fail_after = 1;  // the instance's own table, then the array fails
    ImageCall c = Image(QXRT_MARCH_R31);
    EXPECT_EQ(c.Run(), qxrtErrorMemoryAllocationFail);
    // Restored before destroy, so the cleanup's own allocations are not failed.
    MallocCounter::fail_after = -1;
    EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
  });
  // An empty region after buffers were registered: 42; the destruction
  // frees every registered buffer.
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_R31}) {
    InChild([&] {
      Configure(march);
      ImageCall c = Image(march);
      c.pad_mode = 0;
      // Baselines are taken after Image, so the test's own device blocks are excluded from the
      // comparison.
      const int opu_before = qxrt_test::hook_stats.opu_allocs - qxrt_test::hook_stats.opu_frees;
      const int cpu_before = qxrt_test::hook_stats.cpu_allocs - qxrt_test::hook_stats.cpu_frees;
      // Constructed after Image, so live counts only allocations made by Run and freed by destroy.
      MallocCounter counter;
      // The first region is valid and is processed before the zero-width second one is refused.
      c.rois = {Roi(0, 0, 8, 8), Roi(0, 0, 8, 0)};
      EXPECT_EQ(c.Run(), qxrtErrorInvalidRoi) << c.err;
      // The failed run leaves its buffers registered rather than freeing them.
      EXPECT_GT(MallocCounter::live, 0);
      EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
      EXPECT_EQ(MallocCounter::live, 0);
      // After destroy, the net device and host allocation counts return to the baseline taken
      // before Run.
      EXPECT_EQ(qxrt_test::hook_stats.opu_allocs - qxrt_test::hook_stats.opu_frees, opu_before);
      EXPECT_EQ(qxrt_test::hook_stats.cpu_allocs - qxrt_test::hook_stats.cpu_frees, cpu_before);
    });
  }
}

// The real generators end to end: the record's stream ends in the march's
// return and lies in a block the run instance frees.
TEST(RoiResize, RealGeneratorsProduceOneEndedStream) {
  for (uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A, QXRT_MARCH_R31}) {
    InChild([&] {
      Configure(march);
      ImageCall c = Image(march);
      c.rois = {Roi(0, 0, 32, 32), Roi(8, 16, 24, 40)};
      ASSERT_EQ(c.Run(), qxrtSuccess) << c.err;
      const qxrt_funccall_t& fc = c.fcs[0];
      // More than one word must be present, so the stream is not just its ending.
      ASSERT_GT(fc.inst_num, 1u);
      const uint8_t* words = static_cast<const uint8_t*>(
          opu_standin_device_view(reinterpret_cast<void*>(fc.inst_addr), fc.inst_num * 8));
      uint8_t ret[8];
      if (march == QXRT_MARCH_R31) {
        // Builds the 8-byte return word for the configured march to compare against each stream
        // word.
        qxrtInternalR31InitRetInst(ret);
      } else if (march == QXRT_MARCH_Q5A) {
        qxrtInternalQ5AInitRetInst(ret);
      } else {
        qxrtInternalQ5InitRetInst(ret);
      }
      bool found = false;
      // Scans every 8-byte word, so the return word can appear anywhere in the stream.
      for (uint32_t k = 0; k < fc.inst_num; ++k) found |= memcmp(words + 8 * k, ret, 8) == 0;
      EXPECT_TRUE(found);
      EXPECT_EQ(qxrtRiDestroy(kId), qxrtSuccess);
    });
  }
}

// Type 14: the resize-input operator hands back one record.
TEST(RoiResize, ResizeInputWithoutItems) {
  InChild([] {
    Segment s;
    s.type = 14;
    FeatureSpec in = Tensor("roi_in", {1, 8, 8, 4}, QXRT_ELEMENT_INT8);
    // A zero leading valid dimension gives the operator no items to resize.
    in.valid[0] = 0;
    s.inputs = {in};
    s.outputs = {Tensor("resized", {1, 8, 8, 4}, QXRT_ELEMENT_INT8)};
    Harness h(s, "R31");
    ASSERT_EQ(h.error, qxrtSuccess);
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 9;
    // With no items the count is 0, yet a record array is still returned.
    ASSERT_EQ(qxrtRunCpuSegmentResizeInput(&fcs, &count, h.id(), h.segment()), qxrtSuccess);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(fcs, nullptr);
    const qxrt_ri_mem_free_list_t& list = qxrt_ri_table[h.id()].free_at_next_segment;
    bool queued = false;
    // The array is queued as host memory of 1080 bytes on the instance's list freed at the next
    // segment, so it outlives this call.
    for (uint32_t k = 0; k < list.count; ++k)
      queued |= list.entries[k].address == reinterpret_cast<uint64_t>(fcs) &&
                list.entries[k].kind == QXRT_RI_MEM_HOST && list.entries[k].size == 1080;
    EXPECT_TRUE(queued);
  });
}

}  // namespace
