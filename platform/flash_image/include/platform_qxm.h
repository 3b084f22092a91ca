/*
 * The flash-image platform library (libplatform_qxm.so) as the runtime opens
 * it: compiled model files stored in the board's system image, with their
 * instruction and parameter areas already in accelerator memory.
 */
#ifndef PLATFORM_QXM_H_
#define PLATFORM_QXM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where one model file lies (24 bytes). */
typedef struct {
  int32_t fd;          /* open for reading and seeking; the caller closes it */
  uint32_t offset;     /* of the file within fd */
  uint64_t inst_addr;  /* accelerator address of the file's instruction area */
  uint64_t param_addr; /* accelerator address of the file's parameter area */
} platform_qxm_info_t;

/* Number of model files in the image (0 or less: none). */
int platform_get_qxm_number(void);
/* 0 and *info filled when the image holds the named file, else non-zero. */
int platform_qxm_info_get(platform_qxm_info_t* info, const char* name);
/* Name of file index (0 .. number - 1), NULL for any other index. */
const char* platform_get_qxm_name(int index);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_QXM_H_ */
