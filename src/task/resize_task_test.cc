#include "task/resize_task.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_dnn_ext.h"
#include "qx_sys.h"
#include "qxrt/qxrt.h"
#include "schedule/task_scheduler.h"
#include "support/child_process.h"
#include "task/testing/fake_model.h"
#include "task/testing/scripted_task.h"
#include "task/testing/sys_memory.h"
#include "util/configuration.h"
#include "util/id_pool.h"
#include "util/tensor_util.h"
#include "util/validate_util.h"

namespace vanto {
namespace dnn {
namespace {

using testing::LogCollector;
using testing::Memory;
using testing::Props;
using testing::Shape4;

// Runs body in a child process on a board of `chip`; body returns 0 when
// everything held, else a code naming what failed.
void OnChip(uint32_t chip, const std::function<int()>& body) {
  vrt_testing::ChildResult r = vrt_testing::RunInChild([&] {
    opu_standin_set_chip(chip);
    return body();
  });
  // exited is false when the child did not end normally; err carries its error text.
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Y image with one channel; aw is the aligned width, which serves as the row stride.
qxDNNTensorProperties YProps(int h, int w, int aw) {
  return Props(QX_DNN_IMG_TYPE_Y, Shape4(1, h, w, 1), Shape4(1, h, aw, 1));
}

// All fields are zero.
qxDNNResizeCtrlParam ResizeCtrl() { return qxDNNResizeCtrlParam{}; }

// ---- The own output buffer -----------------------------------------------------

TEST(ResizeTask, OwnOutputBufferPerChip) {
  // bytes is the expected own buffer size. aligned is null on Q5, where that trace line is not
  // logged.
  struct Case {
    uint32_t chip;
    uint32_t bytes;
    const char* aligned;
    const char* trace;
  } cases[] = {
      {OPU_STANDIN_CHIP_Q6, 8 * 32 * 8, "aligned_h: 8 aligned_w: 32", "alloc mem for kemra1"},
      {OPU_STANDIN_CHIP_Q5, 5 * 24 * 4, nullptr, "alloc mem for y5/6"},
      {OPU_STANDIN_CHIP_R31, 6 * 32 * 4, "aligned_h: 6 aligned_w: 32", "alloc mem for kemra2"},
  };
  // Worked sizes for a 5 x 17 output: Q6 rounds to 8 x 32 with 8 channel bytes, Q5 to 5 x 24 with
  // 4, and R31 to 6 x 32 with 4.
  for (const Case& c : cases) {
    OnChip(c.chip, [&] {
      LogCollector log;
      // out holds only 5 * 32 bytes; memSize matches c.bytes only because the checks asked for an
      // own output buffer.
      Memory in(64 * 64), out(5 * 32);
      qxDNNTensor input = in.Tensor(YProps(64, 64, 64));
      qxDNNTensor output = out.Tensor(YProps(5, 17, 32));
      qxDNNResizeCtrlParam ctrl = ResizeCtrl();
      ResizeTask task;
      task.Reset();
      if (task.Init(&output, &input, nullptr, &ctrl) != 0) return 1;
      if (task.SetOutputData(&output) != 0) return 2;
      if (task.output_mem().memSize != c.bytes) return 3;
      if (c.aligned != nullptr && log.Count(c.aligned) != 1) return 4;
      if (log.Count(c.trace) != 1) return 5;
      // Release frees the own buffer and zeroes its record, which the virtAddr check confirms.
      task.Release();
      if (task.output_mem().virtAddr != nullptr) return 6;
      return 0;
    });
  }
}

// A task released before it ever started (its checks asked for padding)
// frees nothing and returns no id; a later start of the same task decides
// from its own steps again.
TEST(ResizeTask, ReleasedBeforeStartFreesNothing) {
  // A 60-wide input, so the checks ask for padding, yet Init alone allocates nothing.
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    Memory in(60 * 60), out(24 * 32);
    qxDNNTensor input = in.Tensor(YProps(60, 60, 60));  // rows padded to 64
    qxDNNTensor output = out.Tensor(YProps(24, 24, 32));
    qxDNNResizeCtrlParam ctrl = ResizeCtrl();
    ResizeTask task;
    task.Reset();
    if (task.Init(&output, &input, nullptr, &ctrl) != 0) return 1;
    opu_standin_stats before, after;
    opu_standin_get_stats(&before);
    task.Release();
    opu_standin_get_stats(&after);
    // A release before any setter ran frees nothing and leaves the live-block count unchanged.
    if (after.bad_frees != before.bad_frees) return 2;
    if (after.live_mem_blocks != before.live_mem_blocks) return 3;
    if (task.ri_id() != 0) return 4;
    // The same request, started: its input is padded into an own block,
    // which the release frees.
    ResizeTask started;
    started.Reset();
    if (started.Init(&output, &input, nullptr, &ctrl) != 0) return 5;
    // A copy is passed because the setter rewrites the tensor's shape; input stays as the caller
    // made it.
    qxDNNTensor copy = input;
    if (started.SetInputData(&copy) != 0) return 6;
    // A padded input points at an own block, never at the caller's memory.
    if (started.get_input_addr() == nullptr || started.get_input_addr() == in.data()) return 7;
    opu_standin_get_stats(&after);
    // Exactly one block more: the padded input.
    if (after.live_mem_blocks != before.live_mem_blocks + 1) return 8;
    started.Release();
    opu_standin_get_stats(&after);
    if (after.live_mem_blocks != before.live_mem_blocks || after.bad_frees != before.bad_frees)
      return 9;
    return 0;
  });
}

// ---- The resize call ------------------------------------------------------------

// What RiStart handed the runtime's resize function, captured by a double.
struct ResizeCall {
  int calls = 0;
  bool image = false;
  const void* y = nullptr;
  const void* uv = nullptr;
  uint32_t h = 0, w = 0, stride = 0;
  bool has_uv = false;
  uint32_t pad_mode = 0;
  qxrt_dimension_t valid = {}, aligned = {};
  uint32_t input_layout = 0;
  qxrt_roi_t roi = {};
  uint32_t roi_num = 0, dest_w = 0, dest_h = 0, output_layout = 0;
  void* out = nullptr;
  uint32_t ri_id = 0, march = 0, interrupt = 0;
  // Starts true, so the test can see RiStart pass false.
  bool keep_ratio = true;
};
// A global, because the doubles are plain function pointers with no user data.
ResizeCall g_call;

enumqxrtError CaptureImage(qxrt_funccall_t** fcs, uint32_t* count, const void* y, const void* uv,
                           uint32_t h, uint32_t w, uint32_t stride, bool has_uv, uint32_t pad_mode,
                           const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                           uint32_t dest_h, uint32_t layout, void* out, uint32_t ri_id,
                           uint32_t march, uint32_t interrupt) {
  // Only the first region is copied. No function calls are returned, so RiStart stores an empty
  // slice.
  ++g_call.calls;
  g_call.image = true;
  g_call.y = y;
  g_call.uv = uv;
  g_call.h = h;
  g_call.w = w;
  g_call.stride = stride;
  g_call.has_uv = has_uv;
  g_call.pad_mode = pad_mode;
  g_call.roi = *rois;
  g_call.roi_num = roi_num;
  g_call.dest_w = dest_w;
  g_call.dest_h = dest_h;
  g_call.output_layout = layout;
  g_call.out = out;
  g_call.ri_id = ri_id;
  g_call.march = march;
  g_call.interrupt = interrupt;
  *fcs = nullptr;
  *count = 0;
  return qxrtSuccess;
}

enumqxrtError CaptureFeatureMap(qxrt_funccall_t** fcs, uint32_t* count, const void* input,
                                qxrt_dimension_t valid, qxrt_dimension_t aligned,
                                uint32_t input_layout, const qxrt_roi_t* rois, uint32_t roi_num,
                                uint32_t dest_w, uint32_t dest_h, uint32_t layout, void* out,
                                uint32_t ri_id, uint32_t march, uint32_t interrupt,
                                bool keep_ratio) {
  // It reuses CaptureImage for the shared arguments, so calls counts one per resize of either
  // kind; image is then set back to false.
  qxrt_funccall_t* none = nullptr;
  uint32_t zero = 0;
  CaptureImage(&none, &zero, input, nullptr, 0, 0, 0, false, 0, rois, roi_num, dest_w, dest_h,
               layout, out, ri_id, march, interrupt);
  g_call.image = false;
  g_call.valid = valid;
  g_call.aligned = aligned;
  g_call.input_layout = input_layout;
  g_call.keep_ratio = keep_ratio;
  *fcs = nullptr;
  *count = 0;
  return qxrtSuccess;
}

bool SameDims(const qxrt_dimension_t& a, const qxrt_dimension_t& b) {
  // Compared byte for byte across all four dimensions.
  return memcmp(&a, &b, sizeof a) == 0;
}

// Every image type, packed or planar, with the input as the resizer needs
// it or left to be padded, with a region or without: the arguments of the
// one resize call.
TEST(ResizeTask, ResizeCallArguments) {
  for (const uint32_t chip : {OPU_STANDIN_CHIP_Q5, OPU_STANDIN_CHIP_R31}) {
    OnChip(chip, [chip] {
      Scheduler::GetInstance();
      const ResizeFunctions doubles = {&CaptureImage, &CaptureFeatureMap};
      SetResizeFunctionsForTest(&doubles);
      // Expected layouts: R31 falls to LayoutsOf's default row, and Q5 uses NHCW_8W4C for both.
      const bool r31 = chip == OPU_STANDIN_CHIP_R31;
      const uint32_t in_layout = r31 ? NHWC_NATIVE : NHCW_8W4C;
      const uint32_t out_layout = r31 ? NHCW_2H32W4C : NHCW_8W4C;
      const int channels_al = Configuration::GetInstance()->GetImageChannelAlignment();
      struct Case {
        int type;
        int layout;
      } kinds[] = {{QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC},
                   {QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC},
                   {QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_LAYOUT_NHWC},
                   {QX_DNN_IMG_TYPE_BGR, QX_DNN_LAYOUT_NHWC},
                   {QX_DNN_IMG_TYPE_BGR, QX_DNN_LAYOUT_NCHW}};
      // Each combination adds 10, so a returned code names both the case and the check.
      int code = 100;
      for (const Case& k : kinds) {
        // The types up to NV12_SEPARATE are taken as the three luma types.
        const bool luma = k.type <= QX_DNN_IMG_TYPE_NV12_SEPARATE;
        const int c = k.type == QX_DNN_IMG_TYPE_Y ? 1 : 3;
        const bool nchw = k.layout == QX_DNN_LAYOUT_NCHW;
        auto shape = [&](int h, int w) { return nchw ? Shape4(1, c, h, w) : Shape4(1, h, w, c); };
        for (const bool prepadded : {false, true}) {
          for (const bool with_roi : {false, true}) {
            code += 10;
            // The valid 32 x 60 input; prepadded: aligned as the checks ask.
            qxDNNTensorProperties props = Props(k.type, shape(32, 60), shape(32, 60), k.layout);
            Memory in(1 << 16), uv(1 << 15), out(1 << 14), out_uv(1 << 13);
            auto tensor = [&] {
              qxDNNTensor t = in.Tensor(props);
              if (k.type == QX_DNN_IMG_TYPE_NV12_SEPARATE) t.sysMem[1] = uv.Tensor(props).sysMem[0];
              return t;
            };
            qxDNNTensor probe = tensor();
            bool padding = false;
            qxDNNTensorShape wanted = {};
            // The probe only learns the aligned shape the checks want; prepadded inputs get it so
            // that no padding is asked.
            if (InputValidityCheck(&probe, &padding, &wanted) != 0) return code;
            if (prepadded) props.alignedShape = wanted;
            (void)padding;
            qxDNNTensor input = tensor();
            const qxDNNTensorProperties out_props =
                Props(k.type, shape(24, 24), shape(24, 24), k.layout);
            qxDNNTensor output = out.Tensor(out_props);
            if (k.type == QX_DNN_IMG_TYPE_NV12_SEPARATE)
              output.sysMem[1] = out_uv.Tensor(out_props).sysMem[0];
            const qxDNNRoi roi = {4, 2, 43, 29};  // left, top, right, bottom
            qxDNNResizeCtrlParam ctrl = ResizeCtrl();
            ResizeTask task;
            task.Reset();
            if (task.Init(&output, &input, with_roi ? &roi : nullptr, &ctrl) != 0) return code + 1;
            g_call = ResizeCall();
            if (task.RiStart() != 0) return code + 2;
            const ResizeCall got = g_call;
            if (got.calls != 1 || got.image != luma) return code + 3;
            // Padded into an own block exactly when the checks asked; a
            // 60-wide input always asks.
            bool pads = false;
            qxDNNTensorShape scratch = {};
            // The check is rerun on the local input, which RiStart never altered, to learn whether
            // the task padded.
            if (InputValidityCheck(&input, &pads, &scratch) != 0) return code + 4;
            if (!prepadded && !pads) return code + 4;
            // The input address differs from the caller's exactly when padding was asked.
            if ((task.get_input_addr() != in.data()) != pads) return code + 4;
            int aligned_h = 0, aligned_w = 0;
            GetTensorHW(&wanted, k.layout, &aligned_h, &aligned_w);
            qxrt_roi_t expected_roi = {};
            // From roi {4, 2, 43, 29}: starts 2 and 4, sizes 29 - 2 + 1 = 28 and 43 - 4 + 1 = 40;
            // without a region, the whole 32 x 60 image.
            expected_roi.start_h = with_roi ? 2 : 0;
            expected_roi.start_w = with_roi ? 4 : 0;
            expected_roi.size_h = with_roi ? 28 : 32;
            expected_roi.size_w = with_roi ? 40 : 60;
            if (memcmp(&got.roi, &expected_roi, sizeof expected_roi) != 0) return code + 5;
            if (got.roi_num != 1 || got.dest_w != 24 || got.dest_h != 24) return code + 6;
            if (got.output_layout != out_layout || got.out != task.get_output_addr())
              return code + 7;
            if (got.ri_id == 0 || got.ri_id != static_cast<uint32_t>(task.ri_id())) return code + 8;
            if (got.march != chip || got.interrupt != 0) return code + 9;
            if (luma) {
              const bool has_uv = k.type != QX_DNN_IMG_TYPE_Y;
              if (got.y != task.get_input_addr() || got.has_uv != has_uv) return code + 11;
              if (got.uv != (has_uv ? task.get_input_uv_addr() : nullptr)) return code + 12;
              if (has_uv && got.uv == nullptr) return code + 13;
              // The height is the valid 32; width and stride are both the aligned width of the
              // wanted shape.
              if (got.h != 32 || got.w != static_cast<uint32_t>(aligned_w) || got.stride != got.w ||
                  got.pad_mode != QXRT_RESIZE_PAD_NEAREST)
                return code + 14;
            } else {
              if (got.y != task.get_input_addr() || got.input_layout != in_layout) return code + 15;
              const uint32_t c_al = r31 ? 3 : static_cast<uint32_t>(channels_al);
              // The valid shape always has 3 channels; the aligned shape has 3 on R31 and the
              // configured alignment on Q5.
              if (!SameDims(got.valid, qxrt_dimension_t{1, 32, 60, 3}) ||
                  !SameDims(got.aligned,
                            qxrt_dimension_t{1, 32, static_cast<uint32_t>(aligned_w), c_al}) ||
                  got.keep_ratio)
                return code + 16;
            }
            // Ends the run instance and returns the id, then frees any own blocks before the next
            // combination.
            task.RiDestroy();
            task.Release();
          }
        }
      }
      // Restores the runtime's functions.
      SetResizeFunctionsForTest(nullptr);
      return 0;
    });
  }
}

// ---- End to end, the resizer played by the device hook ---------------------------

struct Played {
  uint32_t bytes = 0;  // pattern bytes written at register 1
  int calls = 0;
};

// Stands in for the resizer: it reads register 1 of the function call as the output address in the
// layout for that march and writes the pattern there. With no device view, nothing is written or
// counted.
void PlayResizer(void* user, const void* funccall, uint32_t) {
  auto* played = static_cast<Played*>(user);
  qxrt_funccall_t fc;
  memcpy(&fc, funccall, sizeof fc);
  const uint64_t out = fc.march == QXRT_MARCH_R31 ? fc.r31.reg[1] : fc.q5.reg[1];
  uint8_t* at =
      static_cast<uint8_t*>(opu_standin_device_view(reinterpret_cast<void*>(out), played->bytes));
  if (at == nullptr) return;
  for (uint32_t i = 0; i < played->bytes; ++i) at[i] = static_cast<uint8_t>(i * 7 + 3);
  ++played->calls;
}

int EndToEnd() {
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  Played played;
  // The own buffer of a 12 x 20 Y output: rounded per chip, 4 channel bytes.
  played.bytes = chip == QXRT_MARCH_R31 ? 12 * 32 * 4 : 12 * 24 * 4;
  opu_standin_set_device_model(&PlayResizer, &played);
  // The output is filled with 0xEE, so bytes the conversion leaves alone still show.
  Memory in(64 * 64, 0x40), out(12 * 32, 0xEE);
  qxDNNTensor input = in.Tensor(YProps(64, 64, 64));
  qxDNNTensor output = out.Tensor(YProps(12, 20, 32));
  qxDNNRoi roi = {8, 4, 40, 30};
  qxDNNResizeCtrlParam ctrl = ResizeCtrl();
  qxDNNTaskHandle handle = nullptr;
  if (qxDNNResize(&handle, &output, &input, &roi, &ctrl) != 0) return 1;
  if (qxDNNWaitTaskDone(handle, 5000) != 0) return 2;
  if (played.calls != 1) return 3;
  // What the conversion makes of the pattern, row stride 32.
  std::vector<uint8_t> pattern(played.bytes);
  for (uint32_t i = 0; i < played.bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> expected(12 * 32, 0xEE);
  // The expected image is built by the same conversion from the same pattern into a 12 x 32 buffer
  // with row stride 32.
  if (GetYFromOPU(pattern.data(), 12, 20, 12, expected.data(), 32) != 0) return 4;
  if (memcmp(out.data(), expected.data(), expected.size()) != 0) return 5;
  ResizeTask* task = static_cast<ResizeTask*>(static_cast<Handle*>(handle));
  // RiDestroy has run by the time the wait returns, so the id is back to 0.
  if (task->ri_id() != 0) return 6;
  if (qxDNNReleaseTask(handle) != 0) return 7;
  if (task->output_mem().virtAddr != nullptr) return 8;  // own buffer freed
  opu_standin_set_device_model(nullptr, nullptr);
  return 0;
}

TEST(ResizeEndToEnd, R31) { OnChip(OPU_STANDIN_CHIP_R31, EndToEnd); }
TEST(ResizeEndToEnd, Q5A) { OnChip(OPU_STANDIN_CHIP_Q5A, EndToEnd); }

// ---- Failures --------------------------------------------------------------------

int WaitResult(qxDNNTaskHandle* handle) {
  Memory in(64 * 64), out(24 * 32);
  qxDNNTensor input = in.Tensor(YProps(64, 64, 64));
  qxDNNTensor output = out.Tensor(YProps(24, 24, 32));
  qxDNNResizeCtrlParam ctrl = ResizeCtrl();
  const int status = qxDNNResize(handle, &output, &input, nullptr, &ctrl);
  if (status != 0) return status;
  const int waited = qxDNNWaitTaskDone(*handle, 5000);
  qxDNNReleaseTask(*handle);
  return waited;
}

TEST(ResizeTask, Q6RefusesTheMarch) {
  OnChip(OPU_STANDIN_CHIP_Q6, [] {
    LogCollector log(rtc::LS_ERROR);
    qxDNNTaskHandle handle = nullptr;
    if (WaitResult(&handle) != QX_DNN_STATUS_TASK_FAILED) return 1;
    if (log.Count("resizer qxrt ri start failed : qxrtErrorIllegalMARCH") != 1) return 2;
    return 0;
  });
}

// The input padding cannot get its block: the wait reports the failure,
// nothing stays allocated.
TEST(ResizeTask, InputPaddingFailing) {
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    Scheduler::GetInstance();
    Memory in(60 * 60), out(24 * 32);
    qxDNNTensor input = in.Tensor(YProps(60, 60, 60));    // padded to 60 x 64: 3840 bytes
    qxDNNTensor output = out.Tensor(YProps(24, 24, 32));  // own buffer: 3072 bytes
    qxDNNResizeCtrlParam ctrl = ResizeCtrl();
    opu_standin_stats before, after;
    opu_standin_get_stats(&before);
    LogCollector log(rtc::LS_ERROR);
    // 3500 lies between the 3072-byte output buffer and the 3840-byte padded input, so only the
    // padding block fails; the input is prepared first, so no output buffer is taken.
    opu_standin_fail_alloc_above(3500);
    qxDNNTaskHandle handle = nullptr;
    if (qxDNNResize(&handle, &output, &input, nullptr, &ctrl) != 0) return 1;
    if (qxDNNWaitTaskDone(handle, 5000) != QX_DNN_STATUS_TASK_FAILED) return 2;
    opu_standin_fail_alloc_above(0);
    if (log.Count("set input data failed!") != 1) return 3;
    if (qxDNNReleaseTask(handle) != 0) return 4;
    opu_standin_get_stats(&after);
    // The allocator saw the refusal, and no block stayed live.
    if (after.failed_allocs == before.failed_allocs) return 5;
    if (after.live_mem_blocks != before.live_mem_blocks || after.bad_frees != before.bad_frees)
      return 6;
    return 0;
  });
}

TEST(ResizeTask, NoRunInstanceId) {
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    Scheduler::GetInstance();
    std::vector<uint32_t> held;
    // Holds all 255 ids the pool hands out, so the next request finds none.
    for (int i = 0; i < 255; ++i) held.push_back(RiIdPool::GetInstance().AllocId());
    LogCollector log(rtc::LS_ERROR);
    qxDNNTaskHandle handle = nullptr;
    if (WaitResult(&handle) != QX_DNN_STATUS_TASK_FAILED) return 1;
    if (log.Count("alloc ri_id failed!") != 1) return 2;
    // After the failed start the pool is still empty, so the task gave back no id it never held.
    if (RiIdPool::GetInstance().AllocId() != 0) return 3;  // none was given back
    for (uint32_t id : held) RiIdPool::GetInstance().ReleaseId(id);
    return 0;
  });
}

TEST(ResizeTask, ForeignRunInstanceIsLeftAlone) {
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    Scheduler::GetInstance();
    // Claim the id the pool hands out next (the oldest released), outside
    // the pool.
    const uint32_t next = RiIdPool::GetInstance().AllocId();
    // Each cycle takes the front id and returns it to the back. After next is released, the second
    // cycle of 254 moves every other id behind it, so next is handed out first.
    for (int i = 0; i < 254; ++i)
      RiIdPool::GetInstance().ReleaseId(RiIdPool::GetInstance().AllocId());
    RiIdPool::GetInstance().ReleaseId(next);
    for (int i = 0; i < 254; ++i)
      RiIdPool::GetInstance().ReleaseId(RiIdPool::GetInstance().AllocId());
    Memory img(64 * 64), dst(1 << 14);
    qxrt_roi_t region = {0, 0, 0, 0, 1, 8, 8, 1};
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    // Creates a run instance under next directly through the runtime, outside the pool.
    if (qxrtBilinearRoiResizeImage(&fcs, &count, img.data(), nullptr, 64, 64, 64, false, 1, &region,
                                   1, 16, 16, NHCW_2H32W4C, dst.data(), next, QXRT_MARCH_R31,
                                   0) != qxrtSuccess)
      return 1;
    LogCollector log(rtc::LS_ERROR);
    qxDNNTaskHandle handle = nullptr;
    if (WaitResult(&handle) != QX_DNN_STATUS_TASK_FAILED) return 2;
    if (log.Count("resizer qxrt ri start failed : qxrtErrorRiIsInUse") != 1) return 3;
    qxrt_model_handle_t model = 0;
    // The run instance still answers for its model handle, so the refused task left it intact.
    if (qxrtRiGetModelHandle(&model, next) != qxrtSuccess) return 4;  // untouched
    // Ends the foreign run instance.
    qxrtRiDestroy(next);
    return 0;
  });
}

// ---- The public call ---------------------------------------------------------------

TEST(ResizeApi, ArgumentChecksAndTaskHandles) {
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    LogCollector log(rtc::LS_ERROR);
    Memory in(64 * 64), out(24 * 32);
    qxDNNTensor input = in.Tensor(YProps(64, 64, 64));
    qxDNNTensor output = out.Tensor(YProps(24, 24, 32));
    qxDNNResizeCtrlParam ctrl = ResizeCtrl();
    qxDNNTaskHandle handle = nullptr;
    struct Case {
      qxDNNTaskHandle* h;
      qxDNNTensor* out;
      const qxDNNTensor* in;
      qxDNNResizeCtrlParam* ctrl;
      const char* text;
    } cases[] = {
        {nullptr, &output, &input, &ctrl, "taskHandle is null pointer"},
        {&handle, nullptr, &input, &ctrl, "output is null pointer"},
        {&handle, &output, nullptr, &ctrl, "input is null pointer"},
        {&handle, &output, &input, nullptr, "resizeCtrlParam is null pointer"},
    };
    // Each null argument must give BAD_ARGUMENT and exactly one matching error line.
    int code = 10;
    for (const Case& c : cases) {
      if (qxDNNResize(c.h, c.out, c.in, nullptr, c.ctrl) != QX_DNN_STATUS_BAD_ARGUMENT) return code;
      if (log.Count(c.text) != 1) return code + 1;
      code += 2;
    }
    // A handle holding a live task: a new task, the handle overwritten.
    if (qxDNNResize(&handle, &output, &input, nullptr, &ctrl) != 0) return 1;
    qxDNNTaskHandle first = handle;
    if (qxDNNWaitTaskDone(first, 5000) != 0) return 2;
    // A handle still holding a finished, unreleased task gets a new task; first keeps the old one
    // for release.
    if (qxDNNResize(&handle, &output, &input, nullptr, &ctrl) != 0) return 3;
    if (handle == first) return 4;
    int32_t estimate = 0;
    // 4000 equals ResizeTask::kEstimateUs.
    if (qxDNNGetTaskEstimateTime(&estimate, handle) != 0 || estimate != 4000) return 5;
    // Continuing a resize task is refused as a bad handle and logged.
    if (qxDNNContinueTask(handle) != QX_DNN_STATUS_BAD_TASK_HANDLE) return 8;
    if (log.Count("invalid task handle") != 1) return 9;
    qxDNNWaitTaskDone(handle, 5000);
    qxDNNReleaseTask(handle);
    qxDNNReleaseTask(first);
    return 0;
  });
}

TEST(ResizeApi, PoolOfThirtyTwo) {
  OnChip(OPU_STANDIN_CHIP_R31, [] {
    Memory in(64 * 64), out(24 * 32);
    qxDNNTensor input = in.Tensor(YProps(64, 64, 64));
    qxDNNTensor output = out.Tensor(YProps(24, 24, 32));
    qxDNNResizeCtrlParam ctrl = ResizeCtrl();
    std::vector<qxDNNTaskHandle> handles(32, nullptr);
    for (auto& h : handles)
      if (qxDNNResize(&h, &output, &input, nullptr, &ctrl) != 0) return 1;
    LogCollector log(rtc::LS_ERROR);
    qxDNNTaskHandle extra = nullptr;
    // The 33rd request is refused, and its handle stays null.
    if (qxDNNResize(&extra, &output, &input, nullptr, &ctrl) != QX_DNN_STATUS_TOO_MANY_TASKS)
      return 2;
    if (log.Count("task number exceed limit") != 1 || extra != nullptr) return 3;
    for (auto& h : handles) {
      qxDNNWaitTaskDone(h, 5000);
      qxDNNReleaseTask(h);
    }
    // A failed Init gives the task back without a handle.
    qxDNNTensor bad = output;
    // A type the checks reject, so Init fails.
    bad.properties.tensorType = 77;
    qxDNNTaskHandle none = nullptr;
    if (qxDNNResize(&none, &bad, &input, nullptr, &ctrl) == 0 || none != nullptr) return 4;
    // All 32 succeed again, so the failed Init returned its task to the pool.
    for (auto& h : handles)
      if (qxDNNResize(&h, &output, &input, nullptr, &ctrl) != 0) return 5;  // all 32 again
    for (auto& h : handles) {
      qxDNNWaitTaskDone(h, 5000);
      qxDNNReleaseTask(h);
    }
    return 0;
  });
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
