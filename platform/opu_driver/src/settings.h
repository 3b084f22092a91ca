// Settings of the stand-in driver: what the environment chooses once per
// process, and how a chip code reads.
#ifndef PLATFORM_OPU_DRIVER_SRC_SETTINGS_H_
#define PLATFORM_OPU_DRIVER_SRC_SETTINGS_H_

#include <cstdint>
#include <string>

namespace opu_standin {

constexpr uint32_t kChipQ5 = 0x203551;   // "Q5 "
constexpr uint32_t kChipQ5A = 0x413551;  // "Q5A"
constexpr uint32_t kChipQ6 = 0x203651;   // "Q6 "
constexpr uint32_t kChipR31 = 0x313352;  // "R31"
constexpr uint32_t kChipLetterMask = 0xFFFFFF;
constexpr uint32_t kDefaultQueueCapacity = 2048;

struct Settings {
  uint32_t chip = kChipR31;
  double time_scale = 0.0;
  bool strict = false;
  uint32_t version[3] = {1, 2, 3};
  uint64_t clock_hz = 600000000;
  uint32_t arena_mb = 0;  // 0: no arena
};

// The largest arena: the whole fake physical range, 1792 MiB.
constexpr uint32_t kMaxArenaMb = 1792;

// Chip names Q5, Q5A, Q6 and R31 (a trailing blank allowed), or a number in
// decimal or 0x hexadecimal that fits 32 bits. False for anything else.
bool ParseChip(const std::string& text, uint32_t* code);

// The settings chosen by OPU_STANDIN_CHIP, OPU_STANDIN_TIME_SCALE,
// OPU_STANDIN_STRICT, OPU_STANDIN_VERSION, OPU_STANDIN_CLOCK and
// OPU_STANDIN_ARENA_MB (decimal). An invalid
// value is reported on standard error and leaves that setting at its default.
Settings SettingsFromEnvironment();

// "R31", "Q5A", "Q6" ... for the letters of a chip code ("?" for others).
std::string ChipName(uint32_t chip);

// True when the runtime turns unified addressing off for this chip: the
// stand-in then hands out accelerator blocks the CPU cannot touch.
inline bool IsSplitAddressChip(uint32_t chip) { return (chip & kChipLetterMask) == kChipQ6; }

}  // namespace opu_standin

#endif  // PLATFORM_OPU_DRIVER_SRC_SETTINGS_H_
