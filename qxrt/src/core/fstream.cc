// File wrapper with error headers.
#include "core/fstream.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/report.h"

namespace {

// A null header prints as empty, so the message then starts with the blank that follows it.
const char* Header(const char* header) { return header != nullptr ? header : ""; }

const char* Reason(const qxrt_fstream_t* stream) {
  return qxrtInternalFstreamFailureReason(stream);
}

// Both the plain and the "b" spelling of each fopen mode map to the same text; any other spelling,
// such as "r+b", falls through to the unknown-mode text.
const char* ModeDescription(const char* mode) {
  struct Row {
    const char* modes[2];
    const char* description;
  };
  static constexpr Row kRows[] = {
      {{"r", "rb"}, "open the file for reading"},
      {{"w", "wb"}, "create the empty file for writing"},
      {{"a", "ab"}, "open or create the file for appending"},
      {{"r+", "rb+"}, "open the file for reading and writing"},
      {{"w+", "wb+"}, "create the empty file for both reading and writing"},
      {{"a+", "ab+"}, "open or create the file for reading and appending"},
  };
  for (const Row& row : kRows) {
    if (strcmp(mode, row.modes[0]) == 0 || strcmp(mode, row.modes[1]) == 0) {
      return row.description;
    }
  }
  return "open the file with unknown mode";
}

// A stream counts as open only while both fields are set; close clears file, so every later call
// treats the stream as closed.
bool IsOpen(const qxrt_fstream_t* stream) {
  return stream->file != nullptr && stream->path != nullptr;
}

}  // namespace

extern "C" {

// Order of precedence: a null file, then the saved errno when the stream's error flag is set and
// the value is nonzero, then end of file, then "Unknown error". A short read at end of file
// therefore shows "Unexpected EOF".
const char* qxrtInternalFstreamFailureReason(const qxrt_fstream_t* stream) {
  if (stream->file == nullptr) return "Null file stream";
  const bool eof = feof(stream->file) != 0;
  if (ferror(stream->file) && stream->error != 0) return strerror(stream->error);
  return eof ? "Unexpected EOF" : "Unknown error";
}

// The stream stores the caller's path pointer, so that string must stay alive for as long as the
// stream is open.
enumqxrtError qxrtInternalOpenFstreamWithErrHeader(qxrt_fstream_t* stream, const char* path,
                                                   const char* mode, const char* header) {
  if (stream == nullptr || path == nullptr || mode == nullptr) {
    fprintf(stderr, "%s Invalid filename or open_mode\n", Header(header));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Clearing errno first means the saved value comes from fopen and not from an earlier call.
  errno = 0;
  FILE* file = fopen(path, mode);
  stream->error = errno;
  if (file == nullptr) {
    fprintf(stderr, "%s Fail to %s(%s): %s\n", Header(header), ModeDescription(mode), path,
            Reason(stream));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  stream->file = file;
  stream->path = path;
  // Only the warnings in the binary read and write paths use this flag; a text-mode stream is
  // still read and written.
  stream->binary = strchr(mode, 'b') != nullptr ? 1 : 0;
  return qxrtSuccess;
}

// A null stream is reported; a stream that is already closed returns success, so a second close
// does nothing.
enumqxrtError qxrtInternalCloseFstreamWithErrHeader(qxrt_fstream_t* stream, const char* header) {
  if (stream == nullptr) {
    fprintf(stderr, "%s Invalid file stream\n", Header(header));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  if (!IsOpen(stream)) return qxrtSuccess;
  errno = 0;
  const int result = fclose(stream->file);
  // The file is cleared even when fclose fails, because the stream cannot be used after fclose in
  // either case.
  stream->file = nullptr;
  if (result != 0) {
    // The stream is gone; the saved error number tells why.
    stream->error = errno;
    fprintf(stderr, "%s Fail to close file %s: %s\n", Header(header), stream->path,
            strerror(stream->error));
    return qxrtErrorCannotOpenFile;
  }
  return qxrtSuccess;
}

// Takes the size from the offset at the end and then seeks back to the saved offset, so the
// caller's read or write position is kept. If either seek fails, the stream is closed.
enumqxrtError qxrtInternalGetFstreamSizeWithErrHeader(uint64_t* size, qxrt_fstream_t* stream,
                                                      const char* header) {
  if (size == nullptr || stream == nullptr) {
    fprintf(stderr, "%s Invalid file stream\n", Header(header));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (!IsOpen(stream)) return QXRT_REPORT(qxrtErrorCannotOpenFile);
  const off_t position = ftello(stream->file);
  errno = 0;
  if (fseeko(stream->file, 0, SEEK_END) != 0) {
    stream->error = errno;
    fprintf(stderr, "%s Fail to set fstream position to the end of file %s: %s\n", Header(header),
            stream->path, Reason(stream));
    qxrtInternalCloseFstreamWithErrHeader(stream, header);
    return qxrtErrorCannotOpenFile;
  }
  const off_t end = ftello(stream->file);
  errno = 0;
  if (fseeko(stream->file, position, SEEK_SET) != 0) {
    stream->error = errno;
    fprintf(stderr, "%s Fail to set fstream position to %ld : %s: %s\n", Header(header),
            static_cast<long>(position), stream->path, Reason(stream));
    qxrtInternalCloseFstreamWithErrHeader(stream, header);
    return qxrtErrorCannotOpenFile;
  }
  *size = static_cast<uint64_t>(end);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalFlushFstreamWithErrHeader(qxrt_fstream_t* stream, const char* header) {
  if (stream == nullptr || !IsOpen(stream)) {
    fprintf(stderr, "%s Invalid file stream\n", Header(header));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  errno = 0;
  if (fflush(stream->file) != 0) {
    stream->error = errno;
    fprintf(stderr, "%s Fail to flush file %s: %s\n", Header(header), stream->path,
            Reason(stream));
    return qxrtErrorCannotOpenFile;
  }
  return qxrtSuccess;
}

// Writes in pieces of at most QXRT_FSTREAM_PIECE_SIZE bytes; for example, one piece plus 10 bytes
// is written as a full piece and then 10 bytes. A length of 0 writes nothing and succeeds.
enumqxrtError qxrtInternalWriteBinaryToFstreamWithErrHeader(const void* data, uint32_t length,
                                                            qxrt_fstream_t* stream,
                                                            const char* header) {
  if (data == nullptr || stream == nullptr) {
    fprintf(stderr, "%s Invalid data or file stream\n", Header(header));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (!IsOpen(stream)) return QXRT_REPORT(qxrtErrorCannotOpenFile);
  if (!stream->binary) {
    fprintf(stderr, "%s %s is written in binary, but not opened in binary mode\n", Header(header),
            stream->path);
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = length - done < QXRT_FSTREAM_PIECE_SIZE ? length - done
                                                                    : QXRT_FSTREAM_PIECE_SIZE;
    // The offset is taken before the write so that the failure message shows where the piece
    // began.
    const size_t position = static_cast<size_t>(ftello(stream->file));
    errno = 0;
    // On a short write, the pieces already written stay in the file, the stream is closed, and
    // later calls on it fail as not open.
    if (fwrite(bytes + done, 1, piece, stream->file) < piece) {
      stream->error = errno;
      QXRT_LOG_ERROR("Fail to write %u bytes from pos %zu to %s: %s\n", piece, position,
                     stream->path, Reason(stream));
      qxrtInternalCloseFstreamWithErrHeader(stream, header);
      return QXRT_REPORT(qxrtErrorCannotOpenFile);
    }
    done += piece;
  }
  return qxrtSuccess;
}

// Reads in pieces just as the write path does; a file that ends before length bytes fails the
// read, and the bytes already read stay in the buffer.
enumqxrtError qxrtInternalReadBinaryFromFstreamWithErrHeader(void* buffer, uint64_t length,
                                                             qxrt_fstream_t* stream,
                                                             const char* header) {
  if (buffer == nullptr || stream == nullptr) {
    fprintf(stderr, "%s Invalid data or file stream\n", Header(header));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (!IsOpen(stream)) return QXRT_REPORT(qxrtErrorCannotOpenFile);
  if (!stream->binary) {
    fprintf(stderr, "%s %s is read in binary, but not opened in binary mode\n", Header(header),
            stream->path);
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < length;) {
    const uint32_t piece = static_cast<uint32_t>(
        length - done < QXRT_FSTREAM_PIECE_SIZE ? length - done : QXRT_FSTREAM_PIECE_SIZE);
    const size_t position = static_cast<size_t>(ftello(stream->file));
    errno = 0;
    if (fread(bytes + done, 1, piece, stream->file) < piece) {
      stream->error = errno;
      QXRT_LOG_ERROR("Fail to read %u bytes from pos %zu from %s: %s\n", piece, position,
                     stream->path, Reason(stream));
      // The stream is closed on failure, so the caller must open it again before any further use.
      qxrtInternalCloseFstreamWithErrHeader(stream, header);
      return QXRT_REPORT(qxrtErrorCannotOpenFile);
    }
    done += piece;
  }
  return qxrtSuccess;
}

}  // extern "C"
