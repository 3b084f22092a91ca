// A stand-alone resize request as a task: crops a region (the whole valid
// image without one) out of an image in accelerator memory and scales it
// bilinearly to the valid size of the caller's output tensor on the
// accelerator.
//
// qxDNNResize takes a task from ResizeTaskPool and calls Init, which copies
// the caller's records and runs the resize checks. RiStart (a CPU worker)
// pads the input when the checks asked for it, picks the buffer the resizer
// writes (the caller's, or an own one to be converted later), takes a
// run-instance id and compiles the resize with the accelerator runtime's
// ROI-resize functions into the task's single slice. RiDestroy (after the
// slice finished, or after a failed start) converts the output into the
// caller's tensor, ends the run instance and gives the id back. Release
// frees what this request allocated.
//
// Chip constants:
//
//   chip       resizer input layout   resizer output layout   own output: h, w rounded to
//   Q5, Q5A    14 NHCW_8W4C           14 NHCW_8W4C            h,            8
//   Q6         2  NCHW_NATIVE         51 NHCW_4H4W8C_4PEW     4,            16
//   other      0  NHWC_NATIVE         195 NHCW_2H32W4C        2,            32
//
// The own output buffer holds h x w x the configuration's image channel
// alignment bytes.
#ifndef SRC_TASK_RESIZE_TASK_H_
#define SRC_TASK_RESIZE_TASK_H_

#include <stdint.h>

#include <string>

#include "qx_dnn.h"
#include "qx_sys.h"
#include "qxrt/qxrt_hostops.h"
#include "task/task.h"
#include "util/mem_pool.h"

namespace vanto {
namespace dnn {

class ResizeTask : public Task {
 public:
  static constexpr unsigned kEstimateUs = 4000;

  ResizeTask() = default;
  ~ResizeTask() override = default;

  // Copies the records (roi may be null) and runs the input, region, output
  // and control checks in that order; the first non-zero status.
  int Init(qxDNNTensor* output, const qxDNNTensor* input, const qxDNNRoi* roi,
           qxDNNResizeCtrlParam* ctrl);

  int GetCoreID() override { return ctrl_param_.opuCoreId; }
  void SetCoreID(int core_id) override { ctrl_param_.opuCoreId = core_id; }
  int GetPriority() override { return ctrl_param_.priority; }
  // 0, or QX_DNN_STATUS_TASK_FAILED (the error code then set when the input
  // or output could not be prepared).
  int RiStart() override;
  int RiContinue() override { return 0; }
  bool RiIsDone() override { return true; }
  int RiDestroy() override;
  unsigned GetEstimateLatency() override { return kEstimateUs; }
  // Clears the per-request state: id, copies, flags, memory records.
  void Reset() override;
  void Release() override;
  std::string GetTaskDesc() override { return "ResizeTask"; }

  // The input memory by image type (padded into an own block when the
  // checks asked for it); 0 or the failing status.
  int SetInputData(qxDNNTensor* tensor);
  int SetInputTensorY(qxDNNTensor* tensor);
  int SetInputTensorNV12(qxDNNTensor* tensor);
  int SetInputTensorNV12Sep(qxDNNTensor* tensor);
  int SetInputTensorPacked(qxDNNTensor* tensor);
  int SetInputTensorPlanar(qxDNNTensor* tensor);
  // The memory the resizer writes: the caller's, or an own buffer.
  int SetOutputData(qxDNNTensor* tensor);
  // The resizer's output into the caller's tensor.
  int FormatResizeOutput();

  void* get_input_addr() const { return input_mem_.virtAddr; }
  void* get_input_uv_addr() const { return reinterpret_cast<void*>(input_uv_addr_); }
  void* get_output_addr() const { return output_mem_.virtAddr; }

  int32_t ri_id() const { return ri_id_; }
  const qxSysMem& output_mem() const { return output_mem_; }
  const qxSysMem& input_mem() const { return input_mem_; }

 private:
  int32_t ri_id_ = 0;
  qxDNNResizeCtrlParam ctrl_param_ = {};
  qxDNNTensor input_ = {};
  qxDNNTensor output_ = {};
  qxDNNRoi roi_ = {};
  bool has_roi_ = false;
  bool input_padding_ = false;
  bool output_padding_ = false;
  qxDNNTensorShape padded_shape_ = {};
  qxSysMem input_mem_ = {};
  qxSysMem output_mem_ = {};
  uint64_t input_uv_phys_addr_ = 0;
  uint64_t input_uv_addr_ = 0;
};

using ResizeTaskPool = MemPool<ResizeTask, 32>;

// The accelerator runtime's resize functions RiStart calls.
struct ResizeFunctions {
  decltype(&qxrtBilinearRoiResizeImage) image;
  decltype(&qxrtBilinearRoiResizeFeatureMap) feature_map;
};

// Tests only, while no resize task starts: replaces the resize functions
// (null: the runtime's own again).
void SetResizeFunctionsForTest(const ResizeFunctions* functions);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_RESIZE_TASK_H_
