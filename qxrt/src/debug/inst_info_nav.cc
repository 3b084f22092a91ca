// Navigation inside an instruction-info list. The operations get one entry
// and reach others by its links (entry + (link - index)); they know neither
// the list's start nor its length.
//
// A link that would run away gives null: a forward link below the entry's
// index, a backward link above it, or an entry whose index is not the link
// that led to it. So every walk moves strictly one way and ends. A link that
// leaves the list stays the caller's error.
#include "debug/debug_call.h"
#include "qxrt/qxrt_debug.h"

namespace {

using qxrt::debug::DebugSlot;

enum class Step { kEnd, kMoved, kBroken };

// Follows the forward (or backward) link of *entry.
Step Follow(qxrt_inst_info_t** entry, bool forward) {
  qxrt_inst_info_t* from = *entry;
  const uint32_t link = forward ? from->next_related_inst_index : from->prev_related_inst_index;
  if (link == from->index) return Step::kEnd;
  if (forward ? link < from->index : link > from->index) return Step::kBroken;
  qxrt_inst_info_t* to = from + (static_cast<int64_t>(link) - static_cast<int64_t>(from->index));
  if (to->index != link) return Step::kBroken;
  *entry = to;
  return Step::kMoved;
}

bool IsWork(const qxrt_inst_info_t* info) { return info->is_sync != 0 || info->is_async != 0; }

qxrt_inst_info_t* Related(qxrt_inst_info_t* info, bool forward) {
  if (info == nullptr) return nullptr;
  return Follow(&info, forward) == Step::kMoved ? info : nullptr;
}

qxrt_inst_info_t* EndOfChain(qxrt_inst_info_t* info, bool forward) {
  if (info == nullptr) return nullptr;
  for (;;) {
    switch (Follow(&info, forward)) {
      case Step::kEnd:
        return info;
      case Step::kBroken:
        return nullptr;
      case Step::kMoved:
        break;
    }
  }
}

// The first work entry along one direction; a work entry without a link in
// that direction is its own answer.
qxrt_inst_info_t* NearestWork(qxrt_inst_info_t* info, bool forward) {
  if (info == nullptr) return nullptr;
  if (Follow(&info, forward) == Step::kBroken) return nullptr;
  while (!IsWork(info)) {
    if (Follow(&info, forward) != Step::kMoved) return nullptr;
  }
  return info;
}

// Repeats the nearest-work step while it moves; see GetLastWorkInstInfo.
qxrt_inst_info_t* FarthestWork(qxrt_inst_info_t* info, bool forward) {
  if (info == nullptr) return nullptr;
  const auto toward =
      DebugSlot(forward ? &qxrt_debug_t::GetNextWorkInstInfo : &qxrt_debug_t::GetPrevWorkInstInfo);
  qxrt_inst_info_t* current = info;
  bool moved = false;
  for (;;) {
    qxrt_inst_info_t* next = toward(current);
    if (next == nullptr || next == current) break;
    current = next;
    moved = true;
  }
  if (moved) return current;
  if (IsWork(info)) return info;
  return DebugSlot(forward ? &qxrt_debug_t::GetPrevWorkInstInfo
                           : &qxrt_debug_t::GetNextWorkInstInfo)(info);
}

}  // namespace

extern "C" {

qxrt_inst_info_t* GetNextRelatedInstInfo(qxrt_inst_info_t* info) { return Related(info, true); }

qxrt_inst_info_t* GetPrevRelatedInstInfo(qxrt_inst_info_t* info) { return Related(info, false); }

qxrt_inst_info_t* GetLastRelatedInstInfo(qxrt_inst_info_t* info) { return EndOfChain(info, true); }

qxrt_inst_info_t* GetFirstRelatedInstInfo(qxrt_inst_info_t* info) {
  return EndOfChain(info, false);
}

qxrt_inst_info_t* GetNextWorkInstInfo(qxrt_inst_info_t* info) { return NearestWork(info, true); }

qxrt_inst_info_t* GetPrevWorkInstInfo(qxrt_inst_info_t* info) { return NearestWork(info, false); }

qxrt_inst_info_t* GetWorkInstInfo(qxrt_inst_info_t* info) {
  if (info == nullptr) return nullptr;
  if (IsWork(info)) return info;
  if (info->is_check) return DebugSlot(&qxrt_debug_t::GetPrevWorkInstInfo)(info);
  if (info->is_set) return DebugSlot(&qxrt_debug_t::GetNextWorkInstInfo)(info);
  return nullptr;
}

qxrt_inst_info_t* GetLastWorkInstInfo(qxrt_inst_info_t* info) { return FarthestWork(info, true); }

qxrt_inst_info_t* GetFirstWorkInstInfo(qxrt_inst_info_t* info) { return FarthestWork(info, false); }

}  // extern "C"
