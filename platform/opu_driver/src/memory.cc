/*
 * Accelerator memory behind the opu_mem_* and opu_cpumem_* C functions, served by one Memory
 * object created on first use. Each block gets a fake physical address from a first-fit free list
 * over [kPhysBase, kPhysEnd) and can be found by its process address or by its physical address. A
 * block's bytes come from one of four places: a plain host allocation, a parked block being
 * reused, a slice of the arena file, or, on split-address chips, a memory file mapped twice; in
 * strict mode a cacheable block also gets a shadow that the device sees, moved only by Flush and
 * Copy. Alloc reserves board capacity, then memory, then a physical range, and gives back what it
 * took if any step fails. Free returns the range and the capacity and then parks or releases the
 * memory; all maps are guarded by mu_.
 */
#include "memory.h"

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "control.h"
#include "settings.h"

// The build hands the same constants to the memstat stand-in and to the
// runtime's reserved-region platform facts.
static_assert(OPU_STANDIN_PHYS_BASE == opu_standin::kPhysBase, "memstat prints this base");
static_assert(OPU_STANDIN_ARENA_FD == opu_standin::kArenaFd, "the runtime maps this descriptor");
static_assert(OPU_STANDIN_MAX_ARENA_MB == opu_standin::kMaxArenaMb, "memstat's bound");
// With kPhysBase 0x90000000 and kPhysEnd 0x100000000 the range is 0x70000000 bytes, and shifting
// right by 20 gives 1792 MiB.
static_assert((opu_standin::kPhysEnd - opu_standin::kPhysBase) >> 20 == opu_standin::kMaxArenaMb,
              "the arena fits the fake physical range");

namespace opu_standin {
namespace {

constexpr char kArenaName[] = "opu_standin_arena";

uint64_t PageSize() {
  // The page size is read once, in a thread-safe function-local static.
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

uint64_t RoundToPages(uint64_t size) {
  uint64_t page = PageSize();
  // Zero bytes still take one page. With 4096-byte pages, 0 becomes 4096 and 5000 becomes 8192.
  return size == 0 ? page : (size + page - 1) / page * page;
}

// Host memory of a block: page-aligned, exactly as long as asked (at least
// one byte) so that the sanitizers catch accesses past its end.
uint8_t* HostBlock(uint64_t size) {
  void* p = nullptr;
  return posix_memalign(&p, PageSize(), std::max<uint64_t>(size, 1)) == 0 ? static_cast<uint8_t*>(p)
                                                                          : nullptr;
}

// Split addressing: one memory object mapped twice, an inaccessible alias
// for the CPU and a read-write one for the device. False when it cannot.
bool MapSplit(uint64_t size, uint8_t** cpu, uint8_t** device) {
  // The descriptor is closed once both mappings exist; the mappings keep the memory object alive.
  // If the second mmap fails, the first is unmapped, and the outputs are written only on success.
  int fd = memfd_create("opu_standin_block", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  void* c = ok ? mmap(nullptr, size, PROT_NONE, MAP_SHARED, fd, 0) : MAP_FAILED;
  void* d =
      c != MAP_FAILED ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (d == MAP_FAILED) {
    if (c != MAP_FAILED) munmap(c, size);
    return false;
  }
  *cpu = static_cast<uint8_t*>(c);
  *device = static_cast<uint8_t*>(d);
  return true;
}

// Index into the BlockStats arrays: 0 for kMem, 1 for kCpuMem.
int Kind(BlockKind kind) { return kind == BlockKind::kMem ? 0 : 1; }

}  // namespace

namespace {
// Lets Existing() answer without creating the object.
std::atomic<Memory*> g_memory{nullptr};
}  // namespace

Memory& Memory::Get() {
  // The static local is initialized once and thread-safely, and the same initialization stores the
  // pointer into g_memory. The object is never deleted.
  static Memory* memory = g_memory = new Memory();  // never destroyed, as Control
  return *memory;
}

Memory* Memory::Existing() { return g_memory.load(); }

Memory::Memory() {
  // Keep the fake physical range out of reach of host pointers. Where the
  // range is taken already (the sanitizer's shadow gap) it is inaccessible.
  void* want = reinterpret_cast<void*>(kPhysBase);
  void* got = mmap(want, kPhysEnd - kPhysBase, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping. A kernel that does not know
  // the flag takes the address as a hint and may map elsewhere, and such a mapping is undone here.
  if (got != MAP_FAILED && got != want) munmap(got, kPhysEnd - kPhysBase);  // old kernel
  Control& control = Control::Get();
  const uint32_t arena_mb = control.environment().arena_mb;
  // An arena is opened only for a nonzero configured size on a chip that is not split-address.
  if (arena_mb != 0 && !IsSplitAddressChip(control.chip())) OpenArena(uint64_t{arena_mb} << 20);
  // The free list starts as one range at kPhysBase: the arena's size when the arena opened,
  // otherwise the whole 1792 MiB range.
  free_phys_[kPhysBase] = arena_ != nullptr ? arena_size_ : kPhysEnd - kPhysBase;
  // Park never keeps more than kParkedBlocks entries, so its push_back does not reallocate while
  // holding the lock.
  parked_.reserve(kParkedBlocks);
}

// Each step runs only when the previous one succeeded. The file is sized to kPhysBase + size, but
// only [kPhysBase, kPhysBase + size) is mapped, so the file offset of every byte equals its
// physical address. On any failure arena_ stays null and every block comes from host memory.
void Memory::OpenArena(uint64_t size) {
  const char* failure = nullptr;
  int fd = memfd_create(kArenaName, MFD_CLOEXEC);
  struct stat st = {};
  void* map = MAP_FAILED;
  if (fd < 0) {
    failure = "memfd_create";
  } else if (ftruncate(fd, static_cast<off_t>(kPhysBase + size)) != 0 || fstat(fd, &st) != 0) {
    failure = "ftruncate";
  } else if ((map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(kPhysBase))) == MAP_FAILED) {
    failure = "mmap";
  } else if (fcntl(kArenaFd, F_GETFD) != -1 || errno != EBADF) {
    errno = EBUSY;
    failure = "the arena descriptor is taken";
  } else if (dup3(fd, kArenaFd, O_CLOEXEC) != kArenaFd) {
    failure = "dup3";
  }
  // Saved before close(), which may change errno.
  const int error = errno;
  if (fd >= 0) close(fd);
  if (failure != nullptr) {
    if (map != MAP_FAILED) munmap(map, size);
    std::fprintf(stderr,
                 "opu stand-in: no arena of %" PRIu64
                 " MiB (%s: %s); blocks come from host memory\n",
                 size >> 20, failure, std::strerror(error));
    return;
  }
  arena_ = static_cast<uint8_t*>(map);
  arena_size_ = size;
  // The inode is what identifies this file among the lines of /proc/self/maps in
  // InArenaAliasLocked.
  arena_inode_ = st.st_ino;
  // Only live blocks are addressable.
  ASAN_POISON_MEMORY_REGION(arena_, size);
}

// First fit in ascending address order: the low end of the first range that is large enough is
// returned, and the remainder is kept. Example: from {0x90000000: 0x3000}, taking 0x2000 returns
// 0x90000000 and leaves {0x90002000: 0x1000}. The result is 0 when nothing fits, which can never
// be a real address because every range starts at or above kPhysBase.
uint64_t Memory::TakePhysLocked(uint64_t size) {
  for (auto it = free_phys_.begin(); it != free_phys_.end(); ++it) {
    if (it->second < size) continue;
    uint64_t phys = it->first;
    uint64_t rest = it->second - size;
    free_phys_.erase(it);
    if (rest != 0) free_phys_[phys + size] = rest;
    return phys;
  }
  return 0;
}

// A returned range is merged with the free range that starts right where it ends, and then with
// the free range that ends right where it starts. Example: with A:0x1000 and A+0x2000:0x1000 free,
// returning A+0x1000 of size 0x1000 leaves one range, A:0x3000.
void Memory::ReturnPhysLocked(uint64_t phys, uint64_t size) {
  auto next = free_phys_.lower_bound(phys);
  if (next != free_phys_.end() && phys + size == next->first) {
    size += next->second;
    next = free_phys_.erase(next);
  }
  if (next != free_phys_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == phys) {
      prev->second += size;
      return;
    }
  }
  free_phys_[phys] = size;
}

namespace {

// The runtime may have made whole pages of a host block read-only.
void MakeWritable(uintptr_t base, uint64_t size) {
  // The size is rounded down to whole pages: a 5000-byte block with 4096-byte pages has only its
  // first page reset. The mprotect result is ignored.
  uint64_t whole_pages = size / PageSize() * PageSize();
  if (whole_pages != 0)
    mprotect(reinterpret_cast<void*>(base), whole_pages, PROT_READ | PROT_WRITE);
}

}  // namespace

// An arena slice stays in the arena: it is made writable again and poisoned, and the caller
// returns its physical range. A split block loses both of its mappings. A host block is freed
// together with any shadow.
void Memory::Release(const Block& b) {
  if (b.in_arena) {
    mprotect(reinterpret_cast<void*>(b.base), b.map_size, PROT_READ | PROT_WRITE);
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(b.base), b.map_size);
    std::free(b.shadow);
    return;
  }
  if (b.device_alias != nullptr) {
    munmap(reinterpret_cast<void*>(b.base), b.map_size);
    munmap(b.device_alias, b.map_size);
    return;
  }
  MakeWritable(b.base, b.size);
  std::free(reinterpret_cast<void*>(b.base));
  std::free(b.shadow);
}

void Memory::Park(const Block& b) {
  // Only plain host blocks whose pages fit within kParkedBytes are kept; arena slices, split
  // blocks and larger blocks are released.
  if (b.in_arena || b.device_alias != nullptr || b.map_size > kParkedBytes) {
    Release(b);
    return;
  }
  MakeWritable(b.base, b.size);
  std::free(b.shadow);  // a reused block in strict mode gets a fresh device copy
  // Sanitizer reports then flag any use of the parked block by its former owner.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(b.base), std::max<uint64_t>(b.size, 1));
  std::lock_guard<std::mutex> lock(mu_);
  // The oldest entries are freed until there is both a free slot and room in the byte budget.
  // Freeing 65 blocks in a row therefore drops the first one.
  while (!parked_.empty() &&
         (parked_.size() == kParkedBlocks || parked_bytes_ + b.map_size > kParkedBytes)) {
    FreeParkedLocked(parked_.front());
    parked_.erase(parked_.begin());
  }
  // Only the memory is kept. The physical range and the capacity were already returned by Free,
  // and the shadow was freed above.
  parked_.push_back({b.base, b.size, b.map_size, b.flags, b.kind});
  parked_bytes_ += b.map_size;
}

uint8_t* Memory::TakeParked(BlockKind kind, uint64_t size, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  // The search runs from the newest entry backwards, so the block parked last is reused first.
  // Kind, size and flags must all match exactly, and the bytes are handed back as they were left.
  for (auto it = parked_.end(); it != parked_.begin();) {
    --it;
    if (it->kind != kind || it->size != size || it->flags != flags) continue;
    auto* base = reinterpret_cast<uint8_t*>(it->base);
    ASAN_UNPOISON_MEMORY_REGION(base, std::max<uint64_t>(size, 1));
    parked_bytes_ -= it->map_size;
    parked_.erase(it);
    return base;
  }
  return nullptr;
}

// The caller holds mu_ and removes p from parked_ afterwards.
void Memory::FreeParkedLocked(const Parked& p) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(p.base), std::max<uint64_t>(p.size, 1));
  std::free(reinterpret_cast<void*>(p.base));
  parked_bytes_ -= p.map_size;
}

void Memory::DropParked() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Parked& p : parked_) FreeParkedLocked(p);
  parked_.clear();
}

void* Memory::Alloc(BlockKind kind, uint32_t size, uint32_t flags) {
  Control& control = Control::Get();
  // Both the general injection and the kind-specific one are consulted for every call, and both
  // are decided before any memory is touched.
  bool fail = control.ShouldFail(OPU_STANDIN_FAIL_ALLOC);
  fail |= control.ShouldFail(kind == BlockKind::kMem ? OPU_STANDIN_FAIL_MEM_ALLOC
                                                     : OPU_STANDIN_FAIL_CPUMEM_ALLOC);
  uint64_t limit = control.alloc_limit();
  // A limit of 0 means no limit. Only a size above the limit fails, so a request equal to it
  // succeeds.
  fail |= limit != 0 && size > limit;
  const bool split = IsSplitAddressChip(control.chip());
  Block b;
  b.size = size;
  b.map_size = RoundToPages(size);
  b.flags = flags;
  b.kind = kind;
  b.in_arena = arena_ != nullptr && !split;
  // An arena slice also takes one extra page as the poisoned gap after it: a 100-byte block maps
  // 4096 bytes and takes 8192 of the physical range.
  b.phys_size = b.map_size + (b.in_arena ? PageSize() : 0);
  const uint64_t fill = std::max<uint64_t>(size, 1);
  // A board has a fixed amount of accelerator memory: a block that does not
  // fit in what is left fails at once, before any host memory is touched.
  bool reserved = false;
  if (!fail) {
    std::lock_guard<std::mutex> lock(mu_);
    // Capacity is counted in whole pages, so a 100-byte block uses 4096 bytes of it.
    reserved = b.map_size <= control.environment().memory_bytes - used_bytes_;
    if (reserved) used_bytes_ += b.map_size;
    fail = !reserved;
  }
  if (!fail) {
    uint8_t* cpu = nullptr;
    // The system-memory interface hands its blocks to callers who fill
    // them through the process address, so those stay CPU-accessible.
    const bool cpu_reachable = (flags & kSystemMemoryFlag) != 0;
    // The memory comes from the first of these that applies: an arena slice, a split mapping (for
    // kMem blocks outside the system-memory interface), a parked block of the same kind, size and
    // flags, or a new host block.
    if (b.in_arena) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        b.phys = TakePhysLocked(b.phys_size);
      }
      fail = b.phys == 0;
      if (!fail) {
        // The CPU address is the arena mapping at the block's offset from kPhysBase.
        cpu = arena_ + (b.phys - kPhysBase);
        ASAN_UNPOISON_MEMORY_REGION(cpu, fill);
        std::memset(cpu, kPoisonByte, fill);
      }
    } else if (kind == BlockKind::kMem && split && !cpu_reachable) {
      fail = !MapSplit(b.map_size, &cpu, &b.device_alias);
      if (!fail) std::memset(b.device_alias, kPoisonByte, b.map_size);
    } else if ((cpu = TakeParked(kind, size, flags)) == nullptr) {
      cpu = HostBlock(size);
      fail = cpu == nullptr;
      if (!fail) std::memset(cpu, kPoisonByte, fill);
    }
    // A split block already keeps the device's bytes apart in device_alias, so it never gets a
    // shadow.
    if (!fail && b.device_alias == nullptr && control.strict() &&
        (flags & OPU_MEM_FLAG_CACHEABLE) != 0) {
      b.shadow = HostBlock(size);
      if (b.shadow != nullptr) std::memset(b.shadow, kPoisonByte, fill);
      fail = b.shadow == nullptr;
    }
    b.base = reinterpret_cast<uintptr_t>(cpu);
  }
  if (!fail) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only now does a block outside the arena get its physical range; an arena slice took its
    // range above because that range decides where its bytes live.
    if (!b.in_arena) b.phys = TakePhysLocked(b.phys_size);
    fail = b.phys == 0;
    if (!fail) {
      // Both maps change together under one lock, so a lookup by process address and a lookup by
      // physical address always agree.
      blocks_[b.base] = b;
      by_phys_[b.phys] = b.base;
    }
  }
  if (fail) {
    // The unwinding handles each step on its own: an arena range that was taken is returned, any
    // memory is released, and the capacity is given back.
    if (b.in_arena && b.phys != 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ReturnPhysLocked(b.phys, b.phys_size);
    }
    if (b.base != 0) Release(b);
    if (reserved) {
      std::lock_guard<std::mutex> lock(mu_);
      used_bytes_ -= b.map_size;
    }
    ++control.counters().failed_allocs;
    return nullptr;
  }
  ++control.counters().allocs;
  return reinterpret_cast<void*>(b.base);
}

// Only the exact base of a live block of the same kind is freed. Interior addresses, the other
// kind and second frees all return -1, change nothing, and count as bad frees; null returns 0 and
// is not counted. Park is called after the lock is dropped because it takes mu_ itself.
int Memory::Free(BlockKind kind, void* addr) {
  if (addr == nullptr) return 0;
  Block b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(addr));
    if (it == blocks_.end() || it->second.kind != kind) {
      ++Control::Get().counters().bad_frees;
      return -1;
    }
    b = it->second;
    blocks_.erase(it);
    by_phys_.erase(b.phys);
    ReturnPhysLocked(b.phys, b.phys_size);
    used_bytes_ -= b.map_size;
  }
  Park(b);
  return 0;
}

// This finds the last block whose base is at or below addr. With size 0 the address must fall
// within the requested size, and a 0-byte block still owns its first byte. Otherwise the whole
// range must fit: for a 100-byte block, base+16 with size 32 fits, while base+99 with size 2 does
// not. An addr past the block gives a huge unsigned offset, and the check rejects it.
Memory::Block* Memory::FindLocked(uintptr_t addr, uint64_t size) {
  auto it = blocks_.upper_bound(addr);
  if (it == blocks_.begin()) return nullptr;
  Block& b = std::prev(it)->second;
  uint64_t offset = addr - b.base;
  if (size == 0) return offset < std::max<uint64_t>(b.size, 1) ? &b : nullptr;
  return offset <= b.size && size <= b.size - offset ? &b : nullptr;
}

// The device's bytes are found in the split alias if there is one, then in the shadow, and
// otherwise at the CPU address itself.
uint8_t* Memory::DeviceLocked(Block* b, uintptr_t addr) const {
  uint64_t offset = addr - b->base;
  if (b->device_alias != nullptr) return b->device_alias + offset;
  if (b->shadow != nullptr) return b->shadow + offset;
  return reinterpret_cast<uint8_t*>(addr);
}

int Memory::Copy(void* dst, const void* src, uint32_t size, uint32_t direction) {
  Control& control = Control::Get();
  // The counter includes copies that fail. A size of 0 with a valid direction succeeds without any
  // lookup.
  ++control.counters().memcpys;
  bool fail = control.ShouldFail(OPU_STANDIN_FAIL_MEMCPY) || direction > 1 ||
              (size != 0 && (dst == nullptr || src == nullptr));
  if (!fail && size != 0) {
    // The accelerator side must lie inside one block; the device's view of it
    // is what the copy reads or writes. In strict mode a copy into a block
    // also updates the CPU's view: the driver's copy is coherent.
    std::lock_guard<std::mutex> lock(mu_);
    uintptr_t device_addr =
        reinterpret_cast<uintptr_t>(direction == OPU_MEMCPY_TO_DEVICE ? dst : src);
    Block* b = FindLocked(device_addr, size);
    fail = b == nullptr;
    // Only when no block holds the range does another mapping of the arena file count; memmove is
    // used because the two sides may overlap.
    if (fail && InArenaAliasLocked(device_addr, size, direction == OPU_MEMCPY_TO_DEVICE)) {
      // Another mapping of the arena (the reserved region): plain memory.
      std::memmove(dst, src, size);
      fail = false;
    } else if (!fail) {
      uint8_t* device = DeviceLocked(b, device_addr);
      if (direction == OPU_MEMCPY_TO_DEVICE) {
        std::memmove(device, src, size);
        // In strict mode both the shadow and the CPU bytes are written.
        if (b->shadow != nullptr) std::memmove(dst, src, size);
      } else {
        std::memmove(dst, device, size);
      }
    }
  }
  if (fail) {
    ++control.counters().failed_memcpys;
    return -1;
  }
  return 0;
}

int Memory::Flush(void* addr, uint32_t size, uint32_t op) {
  Control& control = Control::Get();
  ++control.counters().flushes;
  // Every call is recorded, including ones with a bad op or an unknown address.
  control.RecordFlush({addr, size, op});
  if (op != OPU_CACHE_INVALIDATE && op != OPU_CACHE_CLEAN) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  Block* b = FindLocked(a, size);
  if (b == nullptr) return -1;
  // Bytes move only for blocks with a shadow. A clean copies the CPU bytes into the shadow, and an
  // invalidate copies the shadow back to the CPU. Without a shadow, a known range simply returns
  // 0.
  if (b->shadow != nullptr && size != 0) {
    uint8_t* shadow = b->shadow + (a - b->base);
    if (op == OPU_CACHE_CLEAN) {
      std::memcpy(shadow, addr, size);
    } else {
      std::memcpy(addr, shadow, size);
    }
  }
  return 0;
}

bool Memory::InArenaAliasLocked(uintptr_t addr, uint64_t size, bool write) const {
  if (arena_ == nullptr || IsSplitAddressChip(Control::Get().chip())) return false;
  const uintptr_t own = reinterpret_cast<uintptr_t>(arena_);
  // Ranges that touch the object's own arena mapping are refused here. That mapping holds blocks
  // only, and FindLocked is what finds them.
  if (addr < own + arena_size_ && own < addr + size) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    uint64_t start = 0, end = 0, offset = 0, inode = 0;
    char perms[5] = {};
    int path_at = 0;
    // Parses start-end, permissions, file offset and inode, skipping the device field, and %n
    // records where the path begins. Lines that do not parse are skipped.
    if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %*s %" SCNu64 " %n", &start,
                    &end, perms, &offset, &inode, &path_at) < 5 ||
        path_at == 0) {
      continue;
    }
    // A match needs this arena's inode, a memfd path naming kArenaName, the whole range inside
    // this one mapping, read permission, and write permission for a copy to the device.
    found = inode == arena_inode_ && std::strncmp(line + path_at, "/memfd:", 7) == 0 &&
            std::strstr(line + path_at, kArenaName) != nullptr && addr >= start && addr < end &&
            size <= end - addr && perms[0] == 'r' && (!write || perms[1] == 'w');
  }
  std::fclose(maps);
  return found;
}

uint64_t Memory::PhysAddr(const void* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  Block* b = FindLocked(a, 0);
  // The result is the block's physical address plus the offset. Any address past the requested
  // size, including the rest of the block's last page, gives 0.
  return b == nullptr ? 0 : b->phys + (a - b->base);
}

int Memory::IsCacheable(const void* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  Block* b = FindLocked(reinterpret_cast<uintptr_t>(addr), 0);
  return b != nullptr && (b->flags & OPU_MEM_FLAG_CACHEABLE) != 0 ? 1 : 0;
}

void* Memory::Register(uint64_t phys, uint32_t size) {
  if (size == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // This finds the block with the nearest physical start at or below phys, and the range must lie
  // within its requested size. For a block at P of 100 bytes, Register(P + 64, 36) succeeds and
  // Register(P + 64, 37) is null.
  auto it = by_phys_.upper_bound(phys);
  if (it == by_phys_.begin()) return nullptr;
  --it;
  const Block& b = blocks_.at(it->second);
  uint64_t offset = phys - b.phys;
  if (offset > b.size || size > b.size - offset) return nullptr;
  uintptr_t addr = b.base + offset;
  // A multiset, so registering the same address twice takes two Unregister calls.
  registrations_.insert(addr);
  return reinterpret_cast<void*>(addr);
}

int Memory::Unregister(void* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registrations_.find(reinterpret_cast<uintptr_t>(addr));
  if (it == registrations_.end()) {
    ++Control::Get().counters().bad_unregisters;
    return -1;
  }
  registrations_.erase(it);
  return 0;
}

void* Memory::DeviceView(const void* addr, uint32_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  Block* b = FindLocked(a, size);
  return b == nullptr ? nullptr : DeviceLocked(b, a);
}

BlockStats Memory::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  BlockStats s;
  for (const auto& entry : blocks_) {
    ++s.live_blocks[Kind(entry.second.kind)];
    // Bytes are summed as requested, not as whole pages.
    s.live_bytes[Kind(entry.second.kind)] += entry.second.size;
  }
  s.live_registrations = registrations_.size();
  return s;
}

}  // namespace opu_standin

using opu_standin::BlockKind;
using opu_standin::Memory;

extern "C" {

// Each entry point creates the Memory object on first use.
void* opu_mem_alloc(uint32_t size, uint32_t flags) {
  return Memory::Get().Alloc(BlockKind::kMem, size, flags);
}
void* opu_cpumem_alloc(uint32_t size, uint32_t flags) {
  return Memory::Get().Alloc(BlockKind::kCpuMem, size, flags);
}
int opu_mem_free(void* addr) { return Memory::Get().Free(BlockKind::kMem, addr); }
int opu_cpumem_free(void* addr) { return Memory::Get().Free(BlockKind::kCpuMem, addr); }
int opu_memcpy(void* dst, const void* src, uint32_t size, uint32_t direction) {
  return Memory::Get().Copy(dst, src, size, direction);
}
int opu_mem_cache_flush(void* addr, uint32_t size, uint32_t operation) {
  return Memory::Get().Flush(addr, size, operation);
}
uint64_t opu_mem_phyaddr(const void* addr) { return Memory::Get().PhysAddr(addr); }
int opu_mem_is_cacheable(const void* addr) { return Memory::Get().IsCacheable(addr); }
void* opu_mem_register(uint64_t phys_addr, uint32_t size) {
  return Memory::Get().Register(phys_addr, size);
}
int opu_mem_unregister(void* addr) { return Memory::Get().Unregister(addr); }
void* opu_standin_device_view(const void* addr, uint32_t size) {
  return Memory::Get().DeviceView(addr, size);
}

}  // extern "C"
