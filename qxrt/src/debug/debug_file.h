// Debug files: an optional 16-byte magic naming the file's kind and march,
// then a payload that is a non-empty multiple of 16 bytes (with a magic, also
// of the kind's record: 8 bytes for instructions, 64 for physical funccalls,
// the march's stored virtual funccall for virtual funccalls). Readers return
// the payload in a buffer from the malloc hook that the caller frees with the
// free hook.
#ifndef QXRT_DEBUG_DEBUG_FILE_H_
#define QXRT_DEBUG_DEBUG_FILE_H_

#include <stdint.h>

#include "qxrt/qxrt_debug.h"

// Kinds of debug files.
#define QXRT_DEBUG_FILE_INSTRUCTIONS 0u
#define QXRT_DEBUG_FILE_FUNCCALLS 1u
#define QXRT_DEBUG_FILE_VIRTUAL_FUNCCALLS 2u

extern "C" {

struct qxrt_debug_file_magic_t {
  uint32_t march;  // "???" for the placeholder row, which never matches
  char magic[17];  // 16 characters
};

// Per kind: the placeholder row, then the rows of "Q5 ", "Q5A" and "R31".
QXRT_API extern const qxrt_debug_file_magic_t qxrt_debug_file_magic_table[3][4];

// The payload of the file at path for a kind (0 to 2).
QXRT_API enumqxrtError ReadFromFileByOptionalHeader(void** data, uint32_t* size, const char* path,
                                                    uint32_t kind);
QXRT_API enumqxrtError ReadFromFileByKind(void** data, uint32_t* size, const char* path,
                                          uint32_t kind);
QXRT_API enumqxrtError ReadVirtualFunccallFromFile(void** data, uint32_t* size, const char* path);

// Writes size bytes of accelerator memory at opu_addr to a new file, through
// one 4 MiB buffer.
QXRT_API enumqxrtError qxrtInternalDumpOpuMem(uint64_t opu_addr, uint32_t size, const char* path);

}  // extern "C"

#endif  // QXRT_DEBUG_DEBUG_FILE_H_
