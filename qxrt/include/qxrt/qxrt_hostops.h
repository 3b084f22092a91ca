/* Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Bilinear ROI resize on the accelerator. Each call compiles a resize of
 * roi_num regions into one function call of a run instance of its own
 * (ri_id, which must be free) and hands it back:
 *
 *   qxrt_funccall_t* fcs = NULL;
 *   uint32_t count = 0;
 *   status = qxrtBilinearRoiResizeImage(&fcs, &count, y, uv, h, w, stride, 1,
 *                                       QXRT_RESIZE_PAD_NEAREST, &roi, 1,
 *                                       224, 224, 195, out, id, march, 0);
 *   ... submit fcs[0], wait for its interrupt ...
 *   qxrtRiDestroy(id);
 *
 * The addresses (y_addr, uv_addr, input_addr, output_addr) are written into
 * the function call unchanged. The outputs of the regions follow one another
 * from output_addr, region i at i x the per-region size, which is dest_w x
 * dest_h rounded to the output layout's blocks:
 *
 *   image, "Q5 "/"Q5A", layout 14:   align8(dest_w)  x dest_h         x 4
 *   image, "Q5 "/"Q5A", layout 15:   align16(dest_w) x dest_h         x 4
 *   image, "R31", layout 195:        align32(dest_w) x align2(dest_h) x 4
 *   feature map, layout 14:          align8(dest_w)  x dest_h         x aligned c
 *   feature map, layout 15:          align16(dest_w) x dest_h         x aligned c
 *   feature map, layout 51:          align16(dest_w) x align4(dest_h) x 8
 *   feature map, layout 48:          align4(dest_w)  x align4(dest_h) x 8
 *   feature map, layout 195:         align32(dest_w) x align2(dest_h) x 4
 *
 * so output_addr must hold roi_num x that size (keep_ratio zeroes each
 * region's whole area from the CPU).
 *
 * On success with roi_num > 0: *funccall_count = 1 and *funccalls points to
 * the record, owned by the run instance, which qxrtRiDestroy frees together
 * with the instruction stream and the pad block. roi_num = 0 succeeds with
 * *funccall_count = 0 and creates no run instance. After a failure past the
 * instance's creation the instance stays in use and the caller destroys it.
 *
 * march must agree with the configured march; while none is configured
 * ("???"), the first call with "Q5 ", "Q5A" or "R31" sets it.
 */
#ifndef QXRT_QXRT_HOSTOPS_H_
#define QXRT_QXRT_HOSTOPS_H_

#include <stdbool.h>
#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_layout.h"
#include "qxrt/qxrt_ri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the resizer fills pixels outside the image. */
typedef enum qxrt_resize_pad_mode {
  QXRT_RESIZE_PAD_ZERO = 0,
  QXRT_RESIZE_PAD_NEAREST = 1, /* the nearest edge pixel */
  QXRT_RESIZE_PAD_VALUE = 2    /* pad_y, pad_u, pad_v (each at most 255) */
} qxrt_resize_pad_mode;

/* Regions of a Y image (has_uv false) or an NV12 image (Y plane and
 * interleaved UV plane, both image_h_stride bytes per row, a multiple of
 * 16) resized to dest_w x dest_h. Each region's output keeps its aspect
 * ratio with keep_ratio (then only pad mode 0), the rest of its area zero.
 * Codes: 8 null argument; 38 zero sizes, unaligned stride, pad values out of
 * range, a pad mode above 2, unequal U and V pad values on "R31"; 11 march;
 * 17, 49 run-instance id; 25 output layout; 42 empty region; 7 allocation;
 * the generators' codes. */
QXRT_API enumqxrtError qxrtBilinearRoiResizeImageExt(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y, uint32_t pad_u, uint32_t pad_v);

/* As the Ext form with keep_ratio false (true) and pad values 0. */
QXRT_API enumqxrtError qxrtBilinearRoiResizeImage(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num);
QXRT_API enumqxrtError qxrtBilinearRoiResizeImageKeepRatio(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num);

/* Regions of a three-channel feature map (valid c 3): on "R31" layout 0
 * with aligned c 3 and aligned w a multiple of 16 up to 131072, on "Q5 " and
 * "Q5A" layout 14 with aligned c 4. Codes as for images. */
QXRT_API enumqxrtError qxrtBilinearRoiResizeFeatureMap(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* input_addr,
    qxrt_dimension_t valid_shape, qxrt_dimension_t aligned_shape, uint32_t input_layout,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num, bool keep_ratio);

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_HOSTOPS_H_ */
