// Helpers of the run-instance tests: the builder models of ri_test_models.h
// loaded into the runtime, a test-side release of a claimed record, a
// counting and failing malloc hook, and ERROR-line matching.
#ifndef QXRT_RI_RI_TEST_UTIL_H_
#define QXRT_RI_RI_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/test_util.h"
#include "model_builder/qxm_writer.h"
#include "qxm/format.h"
#include "qxm/heap.h"
#include "qxm/load_test_util.h"
#include "qxm/slots.h"
#include "ri/ri_record.h"
#include "ri/ri_test_models.h"
#include "support/capture.h"

namespace ri_test {

using qxm_load_test::InChild;

// ---- Loaded models -----------------------------------------------------------

struct Loaded {
  qxrt_qxm_handle_t qxm = 0;
  qxrt_model_handle_t model = 0;
  qb::Written written;
  uint32_t slot() const { return qxrt::HandleSlot(qxm); }
  // Handle of feature k of the model (in the feature table).
  qxrt_feature_handle_t Feature(uint32_t k) const {
    return qxrtInternalMakeFeatureHandle(slot(), 0, k);
  }
  const uint8_t* Info() const {
    const uint8_t* info = nullptr;
    qxrtInternalGetModelInfoFromHandle(&info, &model);
    return info;
  }
  // Stored funccall c of segment s.
  const uint8_t* Stored(uint32_t s = 0, uint32_t c = 0) const {
    const uint8_t* seg = qxrtInternalGetModelSegmentTable(Info()) + 72ull * s;
    return qxrtInternalGetSegmentFunccalls(seg) + 1208ull * c;
  }
};

inline Loaded LoadModel(const qb::Model& model, const std::string& march = "Q5 ") {
  qb::QxmFile file;
  file.SetMarch(march);
  file.models.push_back(model);
  Loaded l;
  l.written = qb::Write(file);
  EXPECT_EQ(qxrtLoadQXMFromAddr(&l.qxm, l.written.bytes.data(), l.written.bytes.size()),
            qxrtSuccess);
  EXPECT_EQ(qxrtGetModelHandle(&l.model, l.qxm, model.name.c_str()), qxrtSuccess);
  return l;
}

// ---- Records -------------------------------------------------------------------

inline qxrt_ri_record_t* Claim(uint32_t id, qxrt_model_handle_t model) {
  EXPECT_EQ(qxrtInternalRiInit(id, model), qxrtSuccess);
  return &qxrt_ri_table[id];
}

// What destruction will do, for tests: frees the host entries of both lists,
// grown list storage, the bound-info block, input_info_of and dynamic_n, then
// zeroes the record.
inline void Release(uint32_t id) {
  qxrt_ri_record_t* ri = &qxrt_ri_table[id];
  for (qxrt_ri_mem_free_list_t* list : {&ri->free_at_next_segment, &ri->free_at_destroy}) {
    for (uint32_t k = 0; k < list->count; ++k) {
      if (list->entries[k].kind == QXRT_RI_MEM_HOST)
        qxrtInternalHookFree(reinterpret_cast<void*>(list->entries[k].address));
    }
    if (list->capacity > QXRT_RI_FREE_LIST_INLINE) qxrtInternalHookFree(list->entries);
  }
  if (ri->input_info_of != nullptr) {
    if (ri->input_info_of[0] != ri->bound_input_storage) qxrtInternalHookFree(ri->input_info_of[0]);
    qxrtInternalHookFree(ri->input_info_of);
  }
  qxrtInternalDynArrayDestroy(&ri->dynamic_n);
  memset(static_cast<void*>(ri), 0, sizeof(*ri));
}

// ---- Host-memory hook that counts and can fail -----------------------------

struct MallocCounter {
  static inline int mallocs = 0, frees = 0, live = 0;
  static inline int fail_after = -1;  // >= 0: that many more mallocs succeed
  static void* Malloc(size_t size) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    ++mallocs;
    ++live;
    return malloc(size);
  }
  static void* Calloc(size_t n, size_t size) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    ++mallocs;
    ++live;
    return calloc(n, size);
  }
  static void Free(void* p) {
    if (p == nullptr) return;
    ++frees;
    --live;
    free(p);
  }
  MallocCounter() {
    mallocs = frees = live = 0;
    fail_after = -1;
    qxrt_memory_hook_t hook = {};
    hook.malloc_fn = &Malloc;
    hook.free_fn = &Free;
    hook.calloc_fn = &Calloc;
    EXPECT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  }
  ~MallocCounter() {
    qxrt_memory_hook_t hook = {};
    qxrtSetGlobalMemoryHook(&hook);
  }
};

// ---- Output matching -------------------------------------------------------------

// The message part of the first ERROR line, "" when none.
inline bool HasError(const std::string& err, const std::string& message) {
  return err.find("[QXRT ERROR]") != std::string::npos && err.find(message) != std::string::npos;
}
inline size_t Reports(const std::string& err, const std::string& name) {
  return qxrt_test::Count(err, name + "\nfile=");
}

}  // namespace ri_test

#endif  // QXRT_RI_RI_TEST_UTIL_H_
