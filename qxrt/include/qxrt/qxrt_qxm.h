/*
 * Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Compiled model files (qxm): versions, verification, handles, input-source
 * names, loading and unloading, and the queries over loaded files.
 */
#ifndef QXRT_QXRT_QXM_H_
#define QXRT_QXRT_QXM_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions ----------------------------------------------------------- */

/* 88 bytes. In a file (header, model record +360) and in this runtime's
 * linked record, `kind` holds the compiler major (0 when the record has no
 * compiler version). In the values the runtime hands out and compares it is
 * the kind: 0 runtime, 1 compiler, 2 operator version. */
typedef struct qxrt_version_t {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  char version[32]; /* NUL-terminated, at most 31 characters */
  char compiler_version[32];
  uint32_t kind; /* or compiler major, see above */
  uint32_t compiler_minor;
  uint32_t compiler_patch;
} qxrt_version_t;

#define QXRT_VERSION_KIND_RUNTIME 0u
#define QXRT_VERSION_KIND_COMPILER 1u
#define QXRT_VERSION_KIND_OPERATOR 2u

/* This runtime's version text ("3.13.27") and the model compiler's it was
 * built for ("3.27.4"). */
QXRT_API extern const char qxrt_version[];
QXRT_API extern const char qxdk_compiler_version[];

/* ---- Handles ------------------------------------------------------------ */

/* Bit 63 set; bits 48..62 the slot index (0x7fff: no file); then
 * model file: bits 0..47 all ones;
 * model: bits 22..47 the model index, bits 0..21 not read;
 * feature: bits 22..47 the model index, bits 0..21 the feature index. */
typedef uint64_t qxrt_qxm_handle_t;
typedef uint64_t qxrt_model_handle_t;
typedef uint64_t qxrt_feature_handle_t;

/* ---- Feature input sources ---------------------------------------------- */

typedef enum qxrt_input_source_t QXRT_ENUM_BASE_I32 {
  QXRT_INPUT_SOURCE_DDR = 0,
  QXRT_INPUT_SOURCE_RESIZER = 1,
  QXRT_INPUT_SOURCE_PYRAMID = 2,
} qxrt_input_source_t;

/* ---- Functions ------------------------------------------------------------ */

/* This runtime's version value: 3.13.27, text "3.13.27", kind 0, compiler
 * fields empty. */
QXRT_API enumqxrtError qxrtGetVersion(qxrt_version_t* version);

/* 0 when a version `a` may run with `b`, else qxrtErrorIncompatibleVersion. */
QXRT_API enumqxrtError qxrtIsCompatibleVersion(qxrt_version_t a, qxrt_version_t b);

/* Runtime version value of a loaded file's header. */
QXRT_API enumqxrtError qxrtGetQxmQxrtVersion(qxrt_version_t* version, qxrt_qxm_handle_t qxm);

/* Runtime version value of a model's own version record. */
QXRT_API enumqxrtError qxrtGetModelQxrtVersion(qxrt_version_t* version, qxrt_model_handle_t model);

/* Address of the tag text of a loaded file (header offset 104); 52 when the
 * header holds none. */
QXRT_API enumqxrtError qxrtGetQxmTag(const char** tag, qxrt_qxm_handle_t qxm);

/* Checks magic, layout and every section CRC of a complete file image. */
QXRT_API enumqxrtError qxrtVerifyQXM(const void* image);

/* "DDR", "resizer" or "pyramid". */
QXRT_API enumqxrtError qxrtGetInputSourceName(const char** name, qxrt_input_source_t source);

/* ---- Loading and unloading ---------------------------------------------- */

/* Loads a complete file image lying in ordinary memory (the image is copied;
 * the caller keeps it). The handle is written only on success. */
QXRT_API enumqxrtError qxrtLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* image,
                                           uint64_t size);
/* Loads a file of the board's system image by name, else the file at that
 * path. */
QXRT_API enumqxrtError qxrtLoadQXMFromFile(qxrt_qxm_handle_t* handle, const char* name);
/* Unloads a file; qxrtErrorQXMIdIsBusy while run instances use it. Every
 * handle of the file is invalid afterwards. */
QXRT_API enumqxrtError qxrtOffloadQXM(qxrt_qxm_handle_t qxm);
/* The model of that name (byte-exact, lowest index first) after its version
 * and operator checks. */
QXRT_API enumqxrtError qxrtGetModelHandle(qxrt_model_handle_t* handle, qxrt_qxm_handle_t qxm,
                                          const char* name);

/* ---- Model-file and model queries ----------------------------------------
 * Output first, handle second; a null output is qxrtErrorMemoryOverflow; the
 * output is written only on success. Addresses handed out stay valid until
 * the file is unloaded. */

QXRT_API enumqxrtError qxrtGetModelNumberInQXM(uint32_t* count, qxrt_qxm_handle_t qxm);
/* Model names in model order (ascending record offset). */
QXRT_API enumqxrtError qxrtGetModelNamesInQXM(const char* const** names, qxrt_qxm_handle_t qxm);
QXRT_API enumqxrtError qxrtGetModelName(const char** name, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetModelMarch(uint32_t* march, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetModelCoreNumber(uint8_t* cores, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetModelPeNumber(uint8_t* pes, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetModelDescription(const char** description,
                                               qxrt_model_handle_t model);
/* Microseconds: core 0's time, or the larger of both cores' times. */
QXRT_API enumqxrtError qxrtGetModelEstimatedLatency(uint32_t* latency, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtIsOneSegmentModel(uint8_t* one, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetInputFeatureHandles(const qxrt_feature_handle_t** handles,
                                                  qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetOutputFeatureHandles(const qxrt_feature_handle_t** handles,
                                                   qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetInputFeatureNumber(uint32_t* count, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtGetOutputFeatureNumber(uint32_t* count, qxrt_model_handle_t model);
/* Sum of the aligned byte sizes of all outputs. */
QXRT_API enumqxrtError qxrtGetOutputFeatureTotalSize(uint32_t* size, qxrt_model_handle_t model);

/* ---- Feature queries -------------------------------------------------- */

QXRT_API enumqxrtError qxrtGetFeatureName(const char** name, qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureOperatorType(uint32_t* type, qxrt_feature_handle_t feature);
/* NULL when the feature has no description. */
QXRT_API enumqxrtError qxrtGetFeatureDescription(const char** description,
                                                 qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureAlignedDimension(qxrt_dimension_t* dims,
                                                      qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureValidDimension(qxrt_dimension_t* dims,
                                                    qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureElementType(qxrt_element_type_t* type,
                                                 qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureLayoutType(qxrt_layout_type_t* layout,
                                                qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtFeatureIsBigEndian(uint8_t* big_endian, qxrt_feature_handle_t feature);
/* 0 none, 1 shifts, 2 scales. */
QXRT_API enumqxrtError qxrtGetFeatureQuantiType(uint32_t* type, qxrt_feature_handle_t feature);
/* qxrtErrorAccessToEmptyData (no report) when the feature holds the other
 * kind of values. */
QXRT_API enumqxrtError qxrtGetFeatureShiftValues(const uint8_t** shifts,
                                                 qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureScaleValues(const float** scales,
                                                 qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureShiftValueNumber(uint32_t* count,
                                                      qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetFeatureScaleValueNumber(uint32_t* count,
                                                      qxrt_feature_handle_t feature);
/* Bytes of one stored feature, rounded up to 16; qxrtErrorNumericOverflow
 * above 32 bits. Sub-byte element types count 0 bytes per element. */
QXRT_API enumqxrtError qxrtGetFeatureAlignedTotalByteSize(uint32_t* size,
                                                          qxrt_feature_handle_t feature);
/* Valid N x H x W x C x element bytes, not rounded. */
QXRT_API enumqxrtError qxrtGetFeatureValidTotalByteSize(uint32_t* size,
                                                        qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetResizerRoiHeightAlignment(uint32_t* alignment,
                                                        qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetResizerRoiWidthAlignment(uint32_t* alignment,
                                                       qxrt_feature_handle_t feature);

/* ---- Inputs and stages ------------------------------------------------ */

/* qxrtErrorInvalidFeatureHandle with a warning for a feature that is not an
 * input. */
QXRT_API enumqxrtError qxrtGetInputFeatureSource(qxrt_input_source_t* source,
                                                 qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetInputPyramidStride(uint32_t* stride, qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtGetModelStageNumber(uint32_t* count, qxrt_model_handle_t model);
/* The region of an input the stage needs. */
QXRT_API enumqxrtError qxrtGetModelStageRequiredInputRoi(qxrt_roi_t* roi, qxrt_model_handle_t model,
                                                         uint32_t stage,
                                                         qxrt_feature_handle_t feature);

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_QXM_H_ */
