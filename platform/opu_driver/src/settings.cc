#include "settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace opu_standin {
namespace {

// Digits only (base 0: also 0x hexadecimal), no sign or blank.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value, int base = 0) {
  // strtoull would otherwise skip leading blanks and accept a minus sign, wrapping "-1" to a huge
  // value.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  // errno catches overflow; a non-null end character means trailing text such as "12x".
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

void ReportInvalid(const char* name, const char* value, const char* expected) {
  std::fprintf(stderr, "opu stand-in: %s=\"%s\" is invalid (expected %s); using the default\n",
               name, value, expected);
}

}  // namespace

bool ParseChip(const std::string& text, uint32_t* code) {
  static const struct {
    const char* name;
    uint32_t code;
  } kNames[] = {{"Q5", kChipQ5}, {"Q5 ", kChipQ5}, {"Q5A", kChipQ5A},
                {"Q6", kChipQ6}, {"Q6 ", kChipQ6}, {"R31", kChipR31}};
  for (const auto& n : kNames) {
    if (text == n.name) {
      *code = n.code;
      return true;
    }
  }
  uint64_t v = 0;
  // Any 32-bit number is accepted, even one that matches no known chip.
  if (!ParseUnsigned(text, UINT32_MAX, &v)) return false;
  *code = static_cast<uint32_t>(v);
  return true;
}

Settings SettingsFromEnvironment() {
  Settings s;
  if (const char* v = std::getenv("OPU_STANDIN_CHIP")) {
    if (!ParseChip(v, &s.chip)) {
      ReportInvalid("OPU_STANDIN_CHIP", v, "Q5, Q5A, Q6, R31 or a number");
    }
  }
  if (const char* v = std::getenv("OPU_STANDIN_TIME_SCALE")) {
    char* end = nullptr;
    errno = 0;
    double scale = std::strtod(v, &end);
    // For an empty string strtod returns 0, so the separate empty check is what rejects it.
    // isfinite rejects inf and nan.
    if (*v == '\0' || *end != '\0' || errno != 0 || !std::isfinite(scale) || scale < 0) {
      ReportInvalid("OPU_STANDIN_TIME_SCALE", v, "a number >= 0");
    } else {
      s.time_scale = scale;
    }
  }
  if (const char* v = std::getenv("OPU_STANDIN_STRICT")) {
    std::string t = v;
    if (t == "1" || t == "0") {
      s.strict = t == "1";
    } else {
      ReportInvalid("OPU_STANDIN_STRICT", v, "0 or 1");
    }
  }
  if (const char* v = std::getenv("OPU_STANDIN_VERSION")) {
    std::string text = v;
    uint64_t parts[3];
    size_t dot1 = text.find('.');
    size_t dot2 = dot1 == std::string::npos ? dot1 : text.find('.', dot1 + 1);
    if (dot2 != std::string::npos &&
        ParseUnsigned(text.substr(0, dot1), UINT32_MAX, &parts[0], 10) &&
        ParseUnsigned(text.substr(dot1 + 1, dot2 - dot1 - 1), UINT32_MAX, &parts[1], 10) &&
        ParseUnsigned(text.substr(dot2 + 1), UINT32_MAX, &parts[2], 10)) {
      // Nothing is copied unless all three parts parsed, so a half-valid version never lands.
      for (int i = 0; i < 3; ++i) s.version[i] = static_cast<uint32_t>(parts[i]);
    } else {
      ReportInvalid("OPU_STANDIN_VERSION", v, "major.minor.patch");
    }
  }
  if (const char* v = std::getenv("OPU_STANDIN_CLOCK")) {
    uint64_t hz = 0;
    if (ParseUnsigned(v, UINT64_MAX, &hz)) {
      s.clock_hz = hz;
    } else {
      ReportInvalid("OPU_STANDIN_CLOCK", v, "a clock in Hz");
    }
  }
  if (const char* v = std::getenv("OPU_STANDIN_ARENA_MB")) {
    uint64_t mb = 0;
    // Base 10 rejects 0x forms here.
    if (ParseUnsigned(v, kMaxArenaMb, &mb, 10)) {
      s.arena_mb = static_cast<uint32_t>(mb);
    } else {
      ReportInvalid("OPU_STANDIN_ARENA_MB", v, "a size in MiB from 0 to 1792");
    }
  }
  return s;
}

std::string ChipName(uint32_t chip) {
  std::string name;
  for (int i = 0; i < 3; ++i) {
    // Byte 0 is the first character. The top byte is never read.
    char c = static_cast<char>((chip >> (8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) return "?";
    name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "?" : name;
}

}  // namespace opu_standin
