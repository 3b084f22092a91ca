// Accelerator memory of the stand-in: page-aligned blocks of host memory
// (split addressing: of a memory file mapped twice), each with a fake physical address from a range
// below 4 GiB that no host pointer can take.
//
// With an arena (OPU_STANDIN_ARENA_MB > 0, unified addressing) every block is
// instead a page-aligned slice of one sparse memory file that covers the fake
// physical range [kPhysBase, kPhysBase + arena size): the slice is mapped at
// file offset = its physical address, so mapping the file at a physical
// address (the board's reserved region through "/dev/mem") aliases the blocks.
// The file stays open as descriptor kArenaFd; /proc/self/fd/<kArenaFd> is the
// device file of the reserved-region stand-in. A poisoned gap (under
// AddressSanitizer) follows every slice.
//
// Fresh blocks are filled with kPoisonByte, so that reads of bytes nobody
// wrote show. A freed host block (no arena, no split mapping) is parked for
// reuse instead of being released: the next request of the same kind, size
// and flags takes it back as it was left, without a second fill, the way a
// driver's pool hands back its blocks. Parked blocks are inaccessible to the
// sanitizer, count as free board memory, and are bounded (kParkedBlocks,
// kParkedBytes; the oldest is released first).
#ifndef PLATFORM_OPU_DRIVER_SRC_MEMORY_H_
#define PLATFORM_OPU_DRIVER_SRC_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace opu_standin {

// Allocation flag bit of blocks the system-memory interface hands out
// (0x30000, 0x30001): in split addressing they keep a CPU mapping.
constexpr uint32_t kSystemMemoryFlag = 0x20000u;

enum class BlockKind { kMem, kCpuMem };

constexpr uint8_t kPoisonByte = 0xA5;
constexpr size_t kParkedBlocks = 64;
constexpr uint64_t kParkedBytes = uint64_t{64} << 20;
// The fake physical range. Nothing of the process is mapped there: the
// stand-in reserves it (under AddressSanitizer it is the shadow gap).
constexpr uint64_t kPhysBase = 0x90000000;
constexpr uint64_t kPhysEnd = 0x100000000;
// The descriptor of the arena's memory file while the arena is on.
constexpr int kArenaFd = 1000;

struct BlockStats {
  uint64_t live_blocks[2] = {0, 0};  // by BlockKind
  uint64_t live_bytes[2] = {0, 0};
  uint64_t live_registrations = 0;
};

class Memory {
 public:
  static Memory& Get();
  static Memory* Existing();  // null before the first Get

  void* Alloc(BlockKind kind, uint32_t size, uint32_t flags);
  int Free(BlockKind kind, void* addr);
  int Copy(void* dst, const void* src, uint32_t size, uint32_t direction);
  int Flush(void* addr, uint32_t size, uint32_t op);
  uint64_t PhysAddr(const void* addr);
  int IsCacheable(const void* addr);
  void* Register(uint64_t phys, uint32_t size);
  int Unregister(void* addr);
  // Where the device reads and writes [addr, addr + size); null outside a block.
  void* DeviceView(const void* addr, uint32_t size);
  BlockStats Stats();
  // Releases every parked block: each later allocation is a fresh one.
  void DropParked();

  std::mutex& mutex() { return mu_; }

 private:
  struct Block {
    uintptr_t base = 0;      // the address handed out
    uint64_t size = 0;       // as requested
    uint64_t map_size = 0;   // whole pages, at least one
    uint64_t phys_size = 0;  // the physical range taken: map_size, in the arena plus the gap
    bool in_arena = false;
    uint32_t flags = 0;
    BlockKind kind = BlockKind::kMem;
    uint64_t phys = 0;
    uint8_t* shadow = nullptr;        // strict coherence: the device's copy
    uint8_t* device_alias = nullptr;  // split addressing: the device's mapping
  };

  Memory();
  void OpenArena(uint64_t size);
  // True when [addr, addr + size) lies in one mapping of the arena's file
  // other than the stand-in's own, with the access the copy needs.
  bool InArenaAliasLocked(uintptr_t addr, uint64_t size, bool write) const;
  // The live block holding [addr, addr + size) (size 0: addr alone), or null.
  Block* FindLocked(uintptr_t addr, uint64_t size);
  uint8_t* DeviceLocked(Block* b, uintptr_t addr) const;
  uint64_t TakePhysLocked(uint64_t size);
  void ReturnPhysLocked(uint64_t phys, uint64_t size);
  static void Release(const Block& b);
  // A parked host block of exactly this kind, size and flags (the newest),
  // or null.
  uint8_t* TakeParked(BlockKind kind, uint64_t size, uint32_t flags);
  // Parks a freed host block, or releases it when it cannot be kept.
  void Park(const Block& b);

  struct Parked {
    uintptr_t base;
    uint64_t size;
    uint64_t map_size;
    uint32_t flags;
    BlockKind kind;
  };
  void FreeParkedLocked(const Parked& p);

  std::mutex mu_;
  uint8_t* arena_ = nullptr;  // the stand-in's mapping of the arena, from kPhysBase
  uint64_t arena_size_ = 0;
  uint64_t arena_inode_ = 0;
  std::map<uintptr_t, Block> blocks_;       // by base
  std::map<uint64_t, uintptr_t> by_phys_;   // phys -> base
  std::map<uint64_t, uint64_t> free_phys_;  // start -> length, coalesced
  std::multiset<uintptr_t> registrations_;  // addresses opu_mem_register gave out
  uint64_t used_bytes_ = 0;                 // whole pages of the live blocks
  std::vector<Parked> parked_;              // oldest first
  uint64_t parked_bytes_ = 0;
};

}  // namespace opu_standin

#endif  // PLATFORM_OPU_DRIVER_SRC_MEMORY_H_
