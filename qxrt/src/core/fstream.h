// File wrapper (qxrt_fstream_t in qxrt/qxrt_core.h) whose every failure is
// described in one line starting with the caller's header text (NULL: "").
// Statuses: 0, qxrtErrorCannotOpenFile (1) or qxrtErrorForDeveloper (57).
#ifndef QXRT_CORE_FSTREAM_H_
#define QXRT_CORE_FSTREAM_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

// Largest piece of one read or write.
#define QXRT_FSTREAM_PIECE_SIZE 4194304u

extern "C" {

// Why the last call on the stream failed: "Null file stream", the system's
// text for the saved errno, "Unexpected EOF" or "Unknown error".
QXRT_API const char* qxrtInternalFstreamFailureReason(const qxrt_fstream_t* stream);

QXRT_API enumqxrtError qxrtInternalOpenFstreamWithErrHeader(qxrt_fstream_t* stream,
                                                            const char* path, const char* mode,
                                                            const char* header);
QXRT_API enumqxrtError qxrtInternalCloseFstreamWithErrHeader(qxrt_fstream_t* stream,
                                                             const char* header);
// The file's length; the position is kept. A failure closes the stream.
QXRT_API enumqxrtError qxrtInternalGetFstreamSizeWithErrHeader(uint64_t* size,
                                                               qxrt_fstream_t* stream,
                                                               const char* header);
QXRT_API enumqxrtError qxrtInternalFlushFstreamWithErrHeader(qxrt_fstream_t* stream,
                                                             const char* header);
// Exactly length bytes in pieces of at most 4 MiB; a short write or read
// closes the stream.
QXRT_API enumqxrtError qxrtInternalWriteBinaryToFstreamWithErrHeader(const void* data,
                                                                     uint32_t length,
                                                                     qxrt_fstream_t* stream,
                                                                     const char* header);
QXRT_API enumqxrtError qxrtInternalReadBinaryFromFstreamWithErrHeader(void* buffer,
                                                                      uint64_t length,
                                                                      qxrt_fstream_t* stream,
                                                                      const char* header);

}  // extern "C"

#endif  // QXRT_CORE_FSTREAM_H_
