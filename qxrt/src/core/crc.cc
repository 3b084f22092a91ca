// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), sixteen bytes per
// step with sixteen derived tables; the result equals the classic one byte
// per step table method.
#include "core/crc.h"

#include <string.h>

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr int kSlices = 16;

using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

// tables[0] is the standard byte table; tables[k][b] is the CRC register
// after b followed by k zero bytes.
constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    tables[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < kSlices; ++k) {
      const uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

inline uint32_t Load32(const uint8_t* p) {
  // Little-endian word, whatever the host.
  uint32_t v;
  memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Runs the register (already complemented) over the bytes.
uint32_t Update(uint32_t crc, const uint8_t* p, uint64_t length) {
  const auto& t = kTables;
  while (length >= kSlices) {
    const uint32_t a = Load32(p) ^ crc;
    const uint32_t b = Load32(p + 4);
    const uint32_t c = Load32(p + 8);
    const uint32_t d = Load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += kSlices;
    length -= kSlices;
  }
  while (length-- != 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

}  // namespace

extern "C" {

uint32_t qxrtInternalCrc32(const void* data, uint64_t length) {
  if (length == 0) return 0;
  return ~Update(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length);
}

uint32_t qxrtInternalCrc32Continue(const void* data, uint64_t length, uint32_t previous) {
  if (length == 0) return previous;
  return ~Update(~previous, static_cast<const uint8_t*>(data), length);
}

}  // extern "C"
