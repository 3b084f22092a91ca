// Debug files: instruction, funccall and virtual-funccall files with an
// optional 16-byte magic naming their kind and march, the dump of funccalls'
// instruction streams, and the dump of a range of accelerator memory.
#include "debug/debug_file.h"

#include <stdio.h>
#include <string.h>

#include "core/config.h"
#include "core/fstream.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"
#include "debug/reserved_region.h"
#include "isa/inst_stream.h"
#include "isa/inst_word.h"
#include "isa/virtual_fc.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::debug::ErrorLinePrefix;
using qxrt::debug::PrefixedFile;

// A header is exactly 16 bytes. PayloadOf reads it into a 17-byte zeroed buffer so that strcmp
// sees a terminated string.
constexpr uint32_t kMagicBytes = 16;
constexpr uint32_t kBusBytes = 16;  // the accelerator's DDR bus
constexpr uint32_t kInstBytes = qxrt::isa::kInstWordBytes;
// Size of one physical funccall record, the unit for a kind-1 file that has a header.
constexpr uint32_t kPhysicalFuncallBytes = 64;
// Chunk size for qxrtInternalDumpOpuMem, so a dump of any size needs only one CPU buffer of this
// size.
constexpr uint32_t kDumpChunkBytes = 4194304;
// Payload and staging sizes are passed on as uint32_t, so anything at or above 2^32 bytes is
// refused rather than truncated.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// One file of an operation, with the reads and writes of the debug files.
class DebugFile : public PrefixedFile {
 public:
  using PrefixedFile::PrefixedFile;

  // Each helper builds its error prefix from its own line and from the public function name given
  // at construction. Failures therefore name the entry point that opened the file.
  enumqxrtError Size(uint64_t* size) {
    const ErrorLinePrefix header(__LINE__, function());
    QXRT_RETURN_IF_ERROR(qxrtInternalGetFstreamSizeWithErrHeader(size, stream(), header.text));
    return qxrtSuccess;
  }
  enumqxrtError Read(void* data, uint64_t size) {
    const ErrorLinePrefix header(__LINE__, function());
    QXRT_RETURN_IF_ERROR(
        qxrtInternalReadBinaryFromFstreamWithErrHeader(data, size, stream(), header.text));
    return qxrtSuccess;
  }
  // Writes go through the qxrt_debug slot, so a tool that replaced the writer also receives the
  // dump writes.
  enumqxrtError Write(const void* data, uint32_t size) {
    const ErrorLinePrefix header(__LINE__, function());
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalWriteBinaryToFstreamWithErrHeader)(
        data, size, stream(), header.text));
    return qxrtSuccess;
  }
  enumqxrtError Rewind() {
    // Succeeds only on an open file that seeks back to 0. A null file takes the failure path and
    // reports qxrtErrorCannotOpenFile.
    if (stream()->file != nullptr && fseek(stream()->file, 0, SEEK_SET) == 0) return qxrtSuccess;
    const ErrorLinePrefix header(__LINE__, function());
    fprintf(stderr, "%s Fail to seed file %s to position %zu: %s\n", header.text, stream()->path,
            size_t{0}, qxrtInternalFstreamFailureReason(stream()));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
};

// The march of a header equal to one of the kind's magics (rows whose march
// is "???" never match), or QXRT_MARCH_UNKNOWN.
uint32_t MarchOfMagic(const char* text, uint32_t kind) {
  // The placeholder row is skipped by its QXRT_MARCH_UNKNOWN march, so a header with that text is
  // read as payload and not as a magic.
  for (const qxrt_debug_file_magic_t& row : qxrt_debug_file_magic_table[kind]) {
    if (row.march != QXRT_MARCH_UNKNOWN && strcmp(text, row.magic) == 0) return row.march;
  }
  return QXRT_MARCH_UNKNOWN;
}

// The kind-0 magic of a march, or null.
const char* InstructionMagic(uint32_t march) {
  // Returns null for QXRT_MARCH_UNKNOWN and for any march without a row.
  for (const qxrt_debug_file_magic_t& row : qxrt_debug_file_magic_table[0]) {
    if (row.march != QXRT_MARCH_UNKNOWN && row.march == march) return row.magic;
  }
  return nullptr;
}

// The record of a kind in a file whose header names the march: an
// instruction, a physical funccall, or the march's stored virtual funccall.
uint32_t RecordBytes(uint32_t kind, uint32_t march) {
  // Only kind 2 depends on the march. For example, a kind-1 file with a Q5 header needs 64-byte
  // records, while a kind-2 Q5A file needs the size qxrtInternalQ5AGetVirtualFcSize returns. Every
  // march other than Q5 and Q5A takes the R31 size.
  if (kind == QXRT_DEBUG_FILE_INSTRUCTIONS) return kInstBytes;
  if (kind == QXRT_DEBUG_FILE_FUNCCALLS) return kPhysicalFuncallBytes;
  switch (march) {
    case QXRT_MARCH_Q5:
      return qxrtInternalQ5GetVirtualFcSize();
    case QXRT_MARCH_Q5A:
      return qxrtInternalQ5AGetVirtualFcSize();
    default:
      return qxrtInternalR31GetVirtualFcSize();
  }
}

// Logs under the public entry point's name, which each user of this macro has in scope as
// function.
#define FILE_LOG_ERROR(...) qxrtInternalLogError(__LINE__, function, __VA_ARGS__)

// The payload length after the header (if any), with the position after it.
enumqxrtError PayloadOf(DebugFile* file, uint64_t* payload, const char* path, uint32_t kind,
                        const char* function) {
  // Worked case for kind 0: an 80-byte file that starts with the R31 instruction magic gives
  // payload 64 and leaves the position at byte 16. An 80-byte file with no matching magic is
  // rewound and keeps payload 80. Files under 16 bytes are never checked for a magic.
  uint64_t length = 0;
  QXRT_RETURN_IF_ERROR(file->Size(&length));
  uint32_t march = QXRT_MARCH_UNKNOWN;
  *payload = length;
  if (length >= kMagicBytes) {
    // One byte longer than the magic and zero-filled, so the 16 bytes read end in a terminator.
    char* magic = static_cast<char*>(qxrtInternalHookCalloc(kMagicBytes + 1, 1));
    if (magic == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    enumqxrtError status = file->Read(magic, kMagicBytes);
    if (status == qxrtSuccess) {
      march = MarchOfMagic(magic, kind);
      if (march != QXRT_MARCH_UNKNOWN) {
        *payload = length - kMagicBytes;
      } else {
        // No magic matched, so the file goes back to byte 0 and the caller reads those bytes as
        // payload.
        status = file->Rewind();
      }
    }
    // Freed before the status is returned, on failure and on success alike.
    qxrtInternalHookFree(magic);
    QXRT_RETURN_IF_ERROR(status);
  }
  // A file that holds only a matching magic also ends here, with payload 0.
  if (*payload == 0) {
    FILE_LOG_ERROR("File %s is empty or only contains the magic header without content\n", path);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (*payload % kBusBytes != 0) {
    FILE_LOG_ERROR(
        "File size of %s (without header, if exists) is %zu, not divisible by the DDR bus size "
        "%u\n",
        path, static_cast<size_t>(*payload), kBusBytes);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // A header's march asks for whole records of the kind.
  const uint32_t unit = march == QXRT_MARCH_UNKNOWN ? kBusBytes : RecordBytes(kind, march);
  if (*payload % unit != 0) {
    FILE_LOG_ERROR(
        "File size of %s (without header, if exists) is %zu, not divisible by the required unit "
        "size %u\n",
        path, static_cast<size_t>(*payload), unit);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Checked last, so a payload that is too large and also breaks a size rule is reported under
  // that rule.
  if (*payload >= kFourGiB) {
    FILE_LOG_ERROR("File %s holds %zu bytes, more than a buffer of 4 GiB\n", path,
                   static_cast<size_t>(*payload));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

enumqxrtError ReadByKind(void** data, uint32_t* size, const char* path, uint32_t kind,
                         const char* function) {
  // The kind is checked before the output pointers and before the file is opened.
  if (kind > QXRT_DEBUG_FILE_VIRTUAL_FUNCCALLS) {
    FILE_LOG_ERROR("Unsupported file type %u\n", kind);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (data == nullptr || size == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  DebugFile file(function);
  QXRT_RETURN_IF_ERROR(file.Open(path, "rb"));
  uint64_t payload = 0;
  enumqxrtError status = PayloadOf(&file, &payload, path, kind, function);
  void* buffer = nullptr;
  // Each step runs only if the one before it succeeded, so one exit path frees the buffer and
  // closes the file.
  if (status == qxrtSuccess) {
    buffer = qxrtInternalHookMalloc(payload);
    if (buffer == nullptr) status = qxrtErrorMemoryAllocationFail;
  }
  if (status == qxrtSuccess) status = file.Read(buffer, payload);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(buffer);
    // On this path the close status is ignored, and the first failure is the one reported.
    file.Close();
    return QXRT_REPORT(status);
  }
  *data = buffer;
  *size = static_cast<uint32_t>(payload);
  // The buffer is the caller's even when the close fails.
  QXRT_RETURN_IF_ERROR(file.Close());
  return qxrtSuccess;
}

// A funccall's instructions in a CPU staging buffer.
struct StagedInsts {
  // Owns the CPU staging buffer and releases it through the slot when the object leaves scope,
  // including on early returns in its callers' loops.
  void* cpu = nullptr;
  uint32_t bytes = 0;
  ~StagedInsts() {
    if (cpu != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(cpu);
  }
  enumqxrtError Load(void* opu, uint32_t inst_num) {
    // Computed in 64 bits, so inst_num times the instruction size cannot wrap before the 4 GiB
    // check.
    const uint64_t length = uint64_t{inst_num} * kInstBytes;
    if (length >= kFourGiB) return QXRT_REPORT(qxrtErrorNumericOverflow);
    bytes = static_cast<uint32_t>(length);
    // The staging buffer is requested with the accelerator address, then filled from that address
    // through the copy slot.
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
        &cpu, bytes, 0, QXRT_POOL_NONE, opu));
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(cpu, opu, bytes));
    return qxrtSuccess;
  }
  enumqxrtError Load(const qxrt_funccall_t& fc) {
    return Load(reinterpret_cast<void*>(static_cast<uintptr_t>(fc.inst_addr)), fc.inst_num);
  }
};

// Writes one funccall's instructions, an even number of them.
enumqxrtError WriteFuncallInsts(DebugFile* file, const uint8_t* insts, uint32_t count,
                                const uint8_t* nop, bool skip_nops) {
  // The last instruction is always written and never skipped. Before it, the loop writes the
  // others and leaves out those equal to nop when skip_nops is set. Loop write errors are
  // remembered and the loop goes on, while errors on the padding or the last instruction return at
  // once.
  if (count == 0) return qxrtSuccess;
  enumqxrtError remembered = qxrtSuccess;
  uint32_t written = 0;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const uint8_t* inst = insts + size_t{i} * kInstBytes;
    if (skip_nops && memcmp(inst, nop, kInstBytes) == 0) continue;
    const enumqxrtError status = file->Write(inst, kInstBytes);
    if (status != qxrtSuccess) remembered = status;
    ++written;
  }
  // Pads the total to an even count. With 5 instructions and no skipping, the loop writes 4, a nop
  // follows, then the last: 6 in all. With 4, the loop writes 3 and the last makes 4.
  if (written % 2 == 0) QXRT_RETURN_IF_ERROR(file->Write(nop, kInstBytes));
  QXRT_RETURN_IF_ERROR(file->Write(insts + size_t{count - 1} * kInstBytes, kInstBytes));
  if (remembered != qxrtSuccess) return QXRT_REPORT(remembered);
  return qxrtSuccess;
}

enumqxrtError DumpFuncalls(DebugFile* file, const qxrt_funccall_t* fcs, uint32_t count,
                           bool write_header, bool skip_nops, const uint8_t* nop,
                           const char* function) {
  // Reads fcs[0], so count must be at least 1; DumpInstByQxrtFunccall checks this.
  const uint32_t march = fcs[0].march;
  for (uint32_t k = 0; k < count; ++k) {
    // Checked one funccall at a time, so the funccalls before a mismatch are already in the file.
    if (fcs[k].march != march) {
      FILE_LOG_ERROR("March of funccalls are different\n");
      return QXRT_REPORT(qxrtErrorInvalidFunccall);
    }
    StagedInsts staged;
    QXRT_RETURN_IF_ERROR(staged.Load(fcs[k]));
    // The header is written once, after the first funccall's instructions have been staged.
    if (k == 0 && write_header)
      QXRT_RETURN_IF_ERROR(file->Write(InstructionMagic(march), kMagicBytes));
    QXRT_RETURN_IF_ERROR(WriteFuncallInsts(file, static_cast<const uint8_t*>(staged.cpu),
                                           fcs[k].inst_num, nop, skip_nops));
  }
  return qxrtSuccess;
}

// Each physical funccall's whole stream, read through the reserved region.
enumqxrtError DumpPhysicalFuncalls(DebugFile* file, const qxrt_physical_funccall_t* pfcs,
                                   uint32_t count, uint32_t march, bool write_header) {
  for (uint32_t k = 0; k < count; ++k) {
    qxrt_fc_desc_t desc = {};
    // The slot returns an int status, which is cast to the enum for the return check.
    QXRT_RETURN_IF_ERROR(static_cast<enumqxrtError>(
        DebugSlot(&qxrt_debug_t::ConvertPhysicalFunccallToFcDesc)(&desc, &pfcs[k], march)));
    void* insts = nullptr;
    // The descriptor's instruction address is narrowed to 32 bits and turned into a pointer by
    // qxrtInternalPhysStreamToPtr before staging.
    QXRT_RETURN_IF_ERROR(qxrtInternalPhysStreamToPtr(
        static_cast<uint32_t>(desc.instruction_address), desc.instruction_length, &insts));
    StagedInsts staged;
    QXRT_RETURN_IF_ERROR(staged.Load(insts, desc.instruction_length));
    if (k == 0 && write_header) {
      const char* magic = InstructionMagic(march);
      if (magic == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
      QXRT_RETURN_IF_ERROR(file->Write(magic, kMagicBytes));
    }
    // The whole staged stream is written as it is, with no nop skipping or padding.
    QXRT_RETURN_IF_ERROR(file->Write(staged.cpu, staged.bytes));
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// Indexed by kind (0 instructions, 1 funccalls, 2 virtual funccalls) and then by row. Row 0 of
// each kind is the placeholder that MarchOfMagic and InstructionMagic skip.
const qxrt_debug_file_magic_t qxrt_debug_file_magic_table[3][4] = {
    {{QXRT_MARCH_UNKNOWN, "################"},
     {QXRT_MARCH_Q5, "#Q5 qxinst######"},
     {QXRT_MARCH_Q5A, "#Q5Aqxinst######"},
     {QXRT_MARCH_R31, "#R31qxinst######"}},
    {{QXRT_MARCH_UNKNOWN, "################"},
     {QXRT_MARCH_Q5, "#Q5 qxfunc######"},
     {QXRT_MARCH_Q5A, "#Q5Aqxfunc######"},
     {QXRT_MARCH_R31, "#R31qxfunc######"}},
    {{QXRT_MARCH_UNKNOWN, "################"},
     {QXRT_MARCH_Q5, "#Q5 qxvtfc######"},
     {QXRT_MARCH_Q5A, "#Q5Aqxvtfc######"},
     {QXRT_MARCH_R31, "#R31qxvtfc######"}},
};

// Both kind-taking readers pass the kind on unchecked, and ReadByKind rejects kinds above 2.
enumqxrtError ReadFromFileByOptionalHeader(void** data, uint32_t* size, const char* path,
                                           uint32_t kind) {
  return ReadByKind(data, size, path, kind, __func__);
}

enumqxrtError ReadFromFileByKind(void** data, uint32_t* size, const char* path, uint32_t kind) {
  return ReadByKind(data, size, path, kind, __func__);
}

// Each reader passes its own name down, so log lines and error prefixes name the public entry
// point.
int ReadInstFromFile(void** data, uint32_t* size, const char* path) {
  return ReadByKind(data, size, path, QXRT_DEBUG_FILE_INSTRUCTIONS, __func__);
}

int ReadFunccallFromFile(void** data, uint32_t* size, const char* path) {
  return ReadByKind(data, size, path, QXRT_DEBUG_FILE_FUNCCALLS, __func__);
}

enumqxrtError ReadVirtualFunccallFromFile(void** data, uint32_t* size, const char* path) {
  return ReadByKind(data, size, path, QXRT_DEBUG_FILE_VIRTUAL_FUNCCALLS, __func__);
}

int DumpInstByQxrtFunccall(const qxrt_funccall_t* funccalls, uint32_t count, const char* path,
                           bool write_header, bool skip_nops) {
  const char* function = __func__;
  // A zero count is logged and refused before funccalls is examined.
  if (count == 0) {
    FILE_LOG_ERROR("Fc number is zero\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (funccalls == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  DebugFile file(function);
  QXRT_RETURN_IF_ERROR(file.Open(path, "wb"));
  // The nop used for skipping and padding is built for the first funccall's march.
  uint8_t* nop = static_cast<uint8_t*>(qxrtInternalHookMalloc(kInstBytes));
  enumqxrtError status = nop == nullptr ? qxrtErrorMemoryAllocationFail : qxrtSuccess;
  if (status == qxrtSuccess)
    status = static_cast<enumqxrtError>(InitNopInst(nop, funccalls[0].march));
  if (status == qxrtSuccess) {
    status = DumpFuncalls(&file, funccalls, count, write_header, skip_nops, nop, function);
  }
  // Once opened, the file is always closed, and a failed close replaces any earlier status.
  const enumqxrtError closed = file.Close();
  if (closed != qxrtSuccess) status = closed;
  qxrtInternalHookFree(nop);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

int DumpInstByPhysicalFunccall(const qxrt_physical_funccall_t* physical_funccalls, uint32_t count,
                               uint32_t march, const char* path, bool write_header) {
  const char* function = __func__;
  if (count == 0) {
    FILE_LOG_ERROR("Fc number is zero\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // A known march is needed both for the descriptor conversion and for the header magic.
  if (march == QXRT_MARCH_UNKNOWN || physical_funccalls == nullptr)
    return QXRT_REPORT(qxrtErrorForDeveloper);
  DebugFile file(function);
  QXRT_RETURN_IF_ERROR(file.Open(path, "wb"));
  enumqxrtError status =
      DumpPhysicalFuncalls(&file, physical_funccalls, count, march, write_header);
  const enumqxrtError closed = file.Close();
  if (closed != qxrtSuccess) status = closed;
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDumpOpuMem(uint64_t opu_addr, uint32_t size, const char* path) {
  DebugFile file(__func__);
  QXRT_RETURN_IF_ERROR(file.Open(path, "wb"));
  void* buffer = nullptr;
  // One 4 MiB CPU buffer serves the whole dump. If it cannot be allocated the loop never runs, but
  // the file is still closed.
  enumqxrtError status = qxrt_opu_cpumem_alloc_wrapper(&buffer, kDumpChunkBytes, 0, QXRT_POOL_NONE);
  // Each chunk is the smaller of the remaining bytes and 4 MiB, so a 10 MiB dump copies 4, 4 and 2
  // MiB. A size of 0 leaves an empty file. The loop stops at the first failed copy or write.
  for (uint64_t done = 0; status == qxrtSuccess && done < size;) {
    const uint32_t chunk =
        static_cast<uint32_t>(size - done < kDumpChunkBytes ? size - done : kDumpChunkBytes);
    const void* from = reinterpret_cast<const void*>(static_cast<uintptr_t>(opu_addr + done));
    status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(buffer, from, chunk);
    if (status == qxrtSuccess) status = file.Write(buffer, chunk);
    done += chunk;
  }
  const enumqxrtError closed = file.Close();
  if (closed != qxrtSuccess) status = closed;
  // Freed through the slot, and only if the allocation produced a buffer.
  if (buffer != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(buffer);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

}  // extern "C"
