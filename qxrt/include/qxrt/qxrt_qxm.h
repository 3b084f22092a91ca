/*
 * Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Compiled model files (qxm): versions, verification, handles, input-source
 * names.
 */
#ifndef QXRT_QXRT_QXM_H_
#define QXRT_QXRT_QXM_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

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

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_QXM_H_ */
