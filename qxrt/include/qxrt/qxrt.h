/*
 * The accelerator runtime's public interface: the qxrt functions and types.
 * Each area of the runtime declares its part in a header of its own; this
 * header gathers them.
 */
#ifndef QXRT_QXRT_H_
#define QXRT_QXRT_H_

#include "qxrt/qxrt_core.h"   /* status codes, configuration, memory, element types */
#include "qxrt/qxrt_layout.h" /* layouts, padding, endianness, quantisation */
#include "qxrt/qxrt_qxm.h"    /* model files, versions, model and feature queries */
#include "qxrt/qxrt_isa.h"    /* instruction words and function calls */
#include "qxrt/qxrt_ri.h"     /* run instances */
#include "qxrt/qxrt_hostops.h" /* host-side segment operators, ROI resize */
#include "qxrt/qxrt_debug.h"  /* debug table, dumps, snapshots */

#endif /* QXRT_QXRT_H_ */
