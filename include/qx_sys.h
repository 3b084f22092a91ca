/*
 * System memory: blocks that both the CPU and the accelerator can address.
 */
#ifndef QX_SYS_H_
#define QX_SYS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One block of memory the accelerator can reach. */
typedef struct qxSysMem {
  uint64_t physAddr; /* device address of the block */
  void* virtAddr;    /* the same block's address in this process */
  uint32_t memSize;  /* size of the block in bytes */
} qxSysMem;

/* Status codes of the qxSys functions (0 is success). */
#define QX_SYS_STATUS_OK 0
#define QX_SYS_STATUS_BAD_ARGUMENT (-6000129)
#define QX_SYS_STATUS_NO_MEMORY (-6000130)
#define QX_SYS_STATUS_REGISTER_FAILED (-6000131)

/* Cache maintenance flags of qxSysFlushMem. */
#define QX_SYS_FLUSH_INVALIDATE 1 /* before the CPU reads what the device wrote */
#define QX_SYS_FLUSH_CLEAN 2      /* before the device reads what the CPU wrote */

/*
 * Allocates size bytes (1 to 2^31 - 4096, rounded up to a multiple of 16) of
 * memory the CPU does not cache / caches.
 */
int qxSysAllocMem(qxSysMem* mem, uint32_t size);
int qxSysAllocCachedMem(qxSysMem* mem, uint32_t size);
/* Releases the block and clears the record. */
int qxSysFreeMem(qxSysMem* mem);
/* Cache maintenance of the whole block; flag is 1 or 2. */
int qxSysFlushMem(const qxSysMem* mem, int flag);
/* Copies size bytes into / out of the block, keeping the cache consistent. */
int qxSysWriteMem(qxSysMem* dest, const void* src, uint32_t size);
int qxSysReadMem(void* dest, const qxSysMem* src, uint32_t size);
/* Maps a device range (physAddr, memSize) into the process (virtAddr). */
int qxSysRegisterMem(qxSysMem* mem);
int qxSysUnregisterMem(qxSysMem* mem);

#ifdef __cplusplus
}
#endif

#endif /* QX_SYS_H_ */
