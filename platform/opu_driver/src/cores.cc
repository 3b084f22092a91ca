#include "cores.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "control.h"
#include "memory.h"

namespace opu_standin {
namespace {

using Clock = std::chrono::steady_clock;

// Core index of the record that hands a task binary to the DSP.
constexpr uint32_t kDspHandOffCore = 0xffff02;

std::atomic<Cores*> g_cores{nullptr};
std::mutex g_create_mu;

template <typename T>
T Field(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

}  // namespace

// A function call is identified by its ri_id, instruction address and core index, so IsRunning
// cannot tell apart records that are equal in all three.
FuncKey KeyOf(const uint8_t* record) {
  return {Field<uint32_t>(record, OPU_FC_RI_ID_OFFSET),
          Field<uint64_t>(record, OPU_FC_INST_ADDR_OFFSET),
          Field<uint32_t>(record, OPU_FC_CORE_INDEX_OFFSET)};
}

// Creation is double-checked: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the constructed object.
Cores& Cores::Get() {
  Cores* cores = g_cores.load(std::memory_order_acquire);
  if (cores == nullptr) {
    std::lock_guard<std::mutex> lock(g_create_mu);
    cores = g_cores.load();
    if (cores == nullptr) {
      // Never deleted: the threads are joined at exit, the object stays.
      cores = new Cores();
      g_cores.store(cores, std::memory_order_release);
    }
  }
  return *cores;
}

void Cores::ShutdownAll() {
  if (Cores* cores = g_cores.load()) cores->Stop();
}

// stop_ is set and every condition variable woken under mu_, so no waiter misses it. Threads are
// joined only after the lock is dropped, since each one needs mu_ to see stop_ and return.
void Cores::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (Core& c : cores_) c.work.notify_all();
    for (auto& cv : done_cv_) cv.notify_all();
    state_cv_.notify_all();
  }
  for (Core& c : cores_) {
    if (c.thread.joinable()) c.thread.join();
  }
}

// Takes g_create_mu and then the object's mu_, and leaves both held; the parent or child fork
// handler releases them.
void Cores::LockForFork() {
  g_create_mu.lock();
  if (Cores* cores = g_cores.load()) {
    std::unique_lock<std::mutex> lock(cores->mu_);
    // A core thread that has not run yet may be inside the thread start-up
    // of the C library or of a sanitizer's runtime, whose locks the child
    // would inherit taken: fork() waits until each has taken this lock once.
    cores->state_cv_.wait(lock, [cores] {
      for (const Core& c : cores->cores_) {
        if (c.thread.joinable() && !c.started) return cores->stop_;
      }
      return true;
    });
    lock.release();  // held across fork()
  }
}

void Cores::UnlockAfterFork() {
  if (Cores* cores = g_cores.load()) cores->mu_.unlock();
  g_create_mu.unlock();
}

void Cores::RenewInChild() {
  // The child has only the forking thread: the old object's threads and
  // waiters are gone, so it is left as it is (locked) and replaced.
  if (Cores* old = g_cores.load()) {
    // Only open flags, open-failure flags and the device model carry over. Queues, outstanding
    // counts, undelivered ids and holds all start empty in the child.
    Cores* fresh = new Cores();
    for (int i = 0; i < 2; ++i) {
      fresh->cores_[i].open = old->cores_[i].open;
      fresh->cores_[i].fail_open = old->cores_[i].fail_open;
    }
    fresh->model_ = old->model_;
    fresh->model_user_ = old->model_user_;
    // The old object is kept and never destroyed: its std::thread members may still be joinable,
    // and destroying a joinable thread calls std::terminate.
    static std::vector<Cores*>* abandoned = new std::vector<Cores*>();
    abandoned->push_back(old);
    g_cores.store(fresh);
  }
  g_create_mu.unlock();
}

void Cores::StartLocked(int core) {
  Core& c = cores_[core];
  // Each core gets one thread, started lazily; no thread starts once stop_ is set.
  if (c.thread.joinable() || stop_) return;
  // Not waited for here: work queued before the thread first takes the lock
  // is found by its first wait, and fork() waits for the thread to have run.
  c.thread = std::thread(&Cores::Run, this, core);
}

// Returns -1 for an index other than 0 or 1, while open failure is injected for the core, or after
// Stop. Opening a core does not start its thread.
int Cores::Open(int core) {
  if (core < 0 || core > 1) return -1;
  std::unique_lock<std::mutex> lock(mu_);
  if (cores_[core].fail_open || stop_) return -1;
  cores_[core].open = true;
  return 0;
}

// Free slots are capacity minus outstanding (queued plus running), floored at 0 and capped at
// INT32_MAX. For example, capacity 2048 with 2050 outstanding gives 0. core_id 2 answers the
// smaller of the two cores' free slots.
int Cores::AvailableSlots(int core_id) {
  if (core_id < 0 || core_id > 2) return -1;
  uint32_t capacity = Control::Get().queue_capacity();
  std::lock_guard<std::mutex> lock(mu_);
  auto free_slots = [&](int c) {
    return static_cast<int>(
        std::min<uint32_t>(INT32_MAX, capacity - std::min(capacity, cores_[c].outstanding)));
  };
  return core_id == 2 ? std::min(free_slots(0), free_slots(1)) : free_slots(core_id);
}

// Searches a short list linearly; an id not yet present is added with count 0 for the caller to
// increment.
uint32_t& Cores::Submission::Pending(uint32_t interrupt) {
  for (auto& entry : pending) {
    if (entry.first == interrupt) return entry.second;
  }
  pending.emplace_back(interrupt, 0);
  return pending.back().second;
}

// Appends through the job's own next pointer, so queueing never allocates; a Job is in at most one
// queue at a time.
void Cores::JobQueue::Push(Job* job) {
  job->next = nullptr;
  (head == nullptr ? head : tail->next) = job;
  tail = job;
}

Cores::Job* Cores::JobQueue::Pop() {
  Job* job = head;
  head = job->next;
  if (head == nullptr) tail = nullptr;
  return job;
}

void Cores::IdQueue::Push(uint32_t id) {
  // Drop what was taken once it is most of the buffer, so that a queue that
  // is never drained completely stays bounded.
  if (head >= 64 && head * 2 >= ids.size()) {
    // For example, with head at 64 of 128 ids, the 64 ids already taken are erased and head
    // restarts at 0.
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  ids.push_back(id);
}

uint32_t Cores::IdQueue::Pop() {
  const uint32_t id = ids[head++];
  if (head == ids.size()) Clear();
  return id;
}

void Cores::IdQueue::Clear() {
  ids.clear();
  head = 0;
}

// jobs_ owns every Job for the object's lifetime, and free_jobs_ recycles them. Reserving to
// jobs_.size() lets CompleteLocked return every job without reallocating.
Cores::Job* Cores::TakeJobLocked() {
  if (free_jobs_.empty()) {
    jobs_.push_back(std::make_unique<Job>());
    free_jobs_.reserve(jobs_.size());
    return jobs_.back().get();
  }
  Job* job = free_jobs_.back();
  free_jobs_.pop_back();
  *job = Job{};
  return job;
}

Cores::Submission* Cores::TakeSubmissionLocked() {
  if (free_submissions_.empty()) {
    submissions_.push_back(std::make_unique<Submission>());
    free_submissions_.reserve(submissions_.size());
    return submissions_.back().get();
  }
  Submission* submission = free_submissions_.back();
  free_submissions_.pop_back();
  return submission;
}

int Cores::Submit(const void* funccalls, uint32_t count, uint32_t driver_core, uint32_t reserved,
                  uint32_t preempt) {
  Control& control = Control::Get();
  // The injection counts this call before validation, so its call numbers include malformed calls
  // too.
  bool fail = control.ShouldFail(OPU_STANDIN_FAIL_SUBMIT);
  fail |= funccalls == nullptr || count == 0 || driver_core < 1 || driver_core > 3 ||
          count > UINT32_MAX / OPU_FUNCCALL_SIZE;
  const auto* bytes = static_cast<const uint8_t*>(funccalls);
  // Both cores: each record runs on the core it names; the record that
  // hands a task to the DSP runs on core 0.
  auto core_of = [&](const uint8_t* record) {
    // driver_core 1 maps to core 0 and 2 to core 1. With 3, a named index other than 0, 1 or the
    // hand-off value lands outside 0..1 and fails the whole submission.
    if (driver_core != 3) return static_cast<int64_t>(driver_core) - 1;
    const uint32_t named = Field<uint32_t>(record, OPU_FC_CORE_INDEX_OFFSET);
    return static_cast<int64_t>(named == kDspHandOffCore ? 0 : named);
  };
  uint32_t per_core[2] = {0, 0};
  // Checked before the lock and before anything is queued, so one bad record rejects the whole
  // submission.
  for (uint32_t i = 0; i < count && !fail; ++i) {
    const int64_t core = core_of(bytes + size_t{i} * OPU_FUNCCALL_SIZE);
    fail = core < 0 || core > 1;
    if (!fail) ++per_core[core];
  }
  uint64_t number = 0;
  bool wake[2] = {false, false};
  if (!fail) {
    std::unique_lock<std::mutex> lock(mu_);
    uint32_t capacity = control.queue_capacity();
    for (int c = 0; c < 2; ++c) {
      // A core is needed when it gets records or driver_core names it. So driver_core 3 with every
      // record on core 0 still fails unless core 1 is open.
      bool needed = per_core[c] != 0 || (driver_core & (1u << c)) != 0;
      fail |= needed && (!cores_[c].open ||
                         per_core[c] > capacity - std::min(capacity, cores_[c].outstanding));
    }
    fail |= stop_;
    if (!fail) {
      // The post-increment happens under mu_, so submission numbers start at 0 and follow queueing
      // order.
      number = control.counters().submissions++;
      Submission* submission = TakeSubmissionLocked();
      // The records are copied, so the caller may reuse its buffer as soon as the call returns.
      submission->bytes.assign(bytes, bytes + size_t{count} * OPU_FUNCCALL_SIZE);
      submission->driver_core = driver_core;
      submission->jobs_left = count;
      submission->pending.clear();
      for (uint32_t i = 0; i < count; ++i) {
        Job* job = TakeJobLocked();
        job->submission = submission;
        job->record = submission->bytes.data() + size_t{i} * OPU_FUNCCALL_SIZE;
        job->key = KeyOf(job->record);
        job->interrupt = Field<uint32_t>(job->record, OPU_FC_INTERRUPT_NUM_OFFSET);
        job->time_us = Field<uint32_t>(job->record, OPU_FC_ESTIMATED_TIME_US_OFFSET);
        // With both cores, jobs that share an interrupt id are counted together. Two records with
        // interrupt 7 give Pending(7) = 2, and 7 is reported once, after both complete.
        if (driver_core == 3 && job->interrupt != 0) ++submission->Pending(job->interrupt);
        Core& core = cores_[core_of(job->record)];
        ++core.outstanding;
        (preempt != 0 ? core.preempt : core.normal).Push(job);
      }
      for (int c = 0; c < 2; ++c) {
        if (per_core[c] != 0) {
          StartLocked(c);
          wake[c] = true;
        }
      }
    }
  }
  if (fail) {
    // Every rejection, injected or not, is counted here and returns -1 with nothing queued.
    ++control.counters().failed_submissions;
    return -1;
  }
  for (int c = 0; c < 2; ++c) {
    if (wake[c]) cores_[c].work.notify_one();
  }
  // The caller's records are the submitted bytes (the copy may be recycled
  // by now).
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = bytes + size_t{i} * OPU_FUNCCALL_SIZE;
    FuncKey key = KeyOf(r);
    control.RecordSubmit({number, driver_core, preempt, reserved, i, key.inst_addr,
                          Field<uint32_t>(r, OPU_FC_INST_NUM_OFFSET),
                          Field<uint32_t>(r, OPU_FC_INTERRUPT_NUM_OFFSET), key.core_index,
                          Field<uint32_t>(r, OPU_FC_ESTIMATED_TIME_US_OFFSET), key.ri_id,
                          Field<uint8_t>(r, OPU_FC_RI_ID_VALID_OFFSET)});
  }
  return 0;
}

// The core thread holds mu_ except while it waits or runs the device model. Setting started tells
// LockForFork that the thread is past start-up.
void Cores::Run(int index) {
  Core& core = cores_[index];
  std::unique_lock<std::mutex> lock(mu_);
  core.started = true;
  state_cv_.notify_all();
  for (;;) {
    // Preempt jobs always go before normal ones; within each queue the order is first in, first
    // out.
    core.work.wait(lock, [&] { return stop_ || !core.preempt.empty() || !core.normal.empty(); });
    if (stop_) return;
    core.current = (core.preempt.empty() ? core.normal : core.preempt).Pop();
    Job* job = core.current;

    double scale = Control::Get().time_scale();
    // A zero scale or zero estimated time skips the wait. Otherwise 1000 us at scale 2.5 waits 2.5
    // ms. Only stop_ ends the wait early, and mu_ stays free in the meantime.
    if (scale > 0 && job->time_us != 0) {
      auto deadline =
          Clock::now() +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double, std::micro>(static_cast<double>(job->time_us) * scale));
      core.work.wait_until(lock, deadline, [&] { return stop_; });
    }
    // Holds apply to the next jobs that either core takes. A hold_polls_ of -1 never counts down,
    // so such a job stays held until ReleaseHeld.
    if (holds_left_ > 0) {
      --holds_left_;
      job->held = true;
      job->polls_left = hold_polls_;
      state_cv_.notify_all();
      core.work.wait(lock, [&] { return stop_ || job->released; });
    }
    if (stop_) return;
    // The model is copied under mu_ and called without it, so other driver calls can proceed
    // meanwhile. The job stays current, so IsRunning still reports it.
    if (opu_standin_device_model model = model_) {
      void* user = model_user_;
      lock.unlock();
      model(user, job->record, static_cast<uint32_t>(index));
      lock.lock();
    }
    const uint32_t report = CompleteLocked(index);
    // Woken after the lock: the waiter must not find it taken.
    lock.unlock();
    if (report != 0) done_cv_[report - 1].notify_one();
    state_cv_.notify_all();
    lock.lock();
  }
}

// An interrupt id of 0 is never reported. For driver_core 1 or 2, each job's nonzero id is posted;
// for 3, an id is posted only when its count reaches 0. The submission is freed with its last job,
// after which its bytes may be overwritten.
uint32_t Cores::CompleteLocked(int index) {
  Core& core = cores_[index];
  Job* job = core.current;
  core.current = nullptr;
  --core.outstanding;
  ++Control::Get().counters().completed_funccalls;
  Submission& s = *job->submission;
  uint32_t report = 0;
  if (job->interrupt != 0 && (s.driver_core != 3 || --s.Pending(job->interrupt) == 0)) {
    done_[s.driver_core - 1].Push(job->interrupt);
    report = s.driver_core;
  }
  if (--s.jobs_left == 0) free_submissions_.push_back(&s);
  free_jobs_.push_back(job);
  return report;
}

// Returns -1 for an invalid driver_core, 0 on timeout or stop, and otherwise the oldest posted id,
// one per call. With several waiters on one driver core, only one of them gets each id.
int Cores::WaitDone(uint32_t driver_core, uint32_t timeout_ms) {
  if (driver_core < 1 || driver_core > 3) return -1;
  std::unique_lock<std::mutex> lock(mu_);
  IdQueue& queue = done_[driver_core - 1];
  done_cv_[driver_core - 1].wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return stop_ || !queue.empty(); });
  if (queue.empty()) return 0;
  return static_cast<int>(queue.Pop());
}

bool Cores::UnfinishedLocked(const FuncKey& key) const {
  for (const Core& c : cores_) {
    if (c.current != nullptr && c.current->key == key) return true;
    for (const JobQueue* q : {&c.preempt, &c.normal}) {
      for (const Job* j = q->head; j != nullptr; j = j->next) {
        if (j->key == key) return true;
      }
    }
  }
  return false;
}

bool Cores::HeldReleasedLocked(const std::vector<FuncKey>& keys) const {
  for (const Core& c : cores_) {
    const Job* j = c.current;
    if (j != nullptr && j->held && j->released &&
        std::find(keys.begin(), keys.end(), j->key) != keys.end()) {
      return true;
    }
  }
  return false;
}

int Cores::IsRunning(const void* funccalls, uint32_t count) {
  if (funccalls == nullptr || count == 0) return 0;
  std::vector<FuncKey> keys(count);
  for (uint32_t i = 0; i < count; ++i) {
    keys[i] = KeyOf(static_cast<const uint8_t*>(funccalls) + size_t{i} * OPU_FUNCCALL_SIZE);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // A held call counts this question as one poll and still runs now.
  bool held_running = false;
  for (Core& c : cores_) {
    Job* j = c.current;
    if (j == nullptr || !j->held || j->released ||
        std::find(keys.begin(), keys.end(), j->key) == keys.end()) {
      continue;
    }
    held_running = true;
    // Example with polls 2: the first question lowers polls_left to 1 and the second to 0,
    // releasing the job; both answer 1. A hold of -1 never counts down.
    if (j->polls_left > 0 && --j->polls_left == 0) {
      j->released = true;
      c.work.notify_all();
    }
  }
  if (held_running) return 1;
  // A call whose hold ended is done once its core has reported it.
  state_cv_.wait(lock, [&] { return stop_ || !HeldReleasedLocked(keys); });
  for (const FuncKey& k : keys) {
    if (UnfinishedLocked(k)) return 1;
  }
  return 0;
}

void Cores::HoldNext(uint32_t count, int32_t polls) {
  std::lock_guard<std::mutex> lock(mu_);
  // polls 0 cancels holds; negative polls become -1. count replaces any unused holds rather than
  // adding to them.
  holds_left_ = polls == 0 ? 0 : count;
  hold_polls_ = polls < 0 ? -1 : polls;
}

// Also cancels holds not yet used, and releases the held jobs on both cores.
void Cores::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mu_);
  holds_left_ = 0;
  for (Core& c : cores_) {
    if (c.current != nullptr && c.current->held) {
      c.current->released = true;
      c.work.notify_all();
    }
  }
}

// Counts the current jobs that are held and not released. With two cores at most 2 can be held, so
// a count above 2 always times out and a count of 0 is met at once.
bool Cores::WaitHeld(uint32_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return state_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    uint32_t held = 0;
    for (const Core& c : cores_) {
      held += c.current != nullptr && c.current->held && !c.current->released ? 1 : 0;
    }
    return held >= count;
  });
}

void Cores::SetDeviceModel(opu_standin_device_model model, void* user) {
  std::lock_guard<std::mutex> lock(mu_);
  model_ = model;
  model_user_ = user;
}

void Cores::SetOpenFails(int core, bool fail) {
  if (core < 0 || core > 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  cores_[core].fail_open = fail;
}

bool Cores::WaitIdle(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return state_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return cores_[0].outstanding == 0 && cores_[1].outstanding == 0;
  });
}

// Open cores and queued jobs are kept. Ids not yet collected by WaitDone are discarded, though
// jobs still queued report theirs later.
void Cores::ResetControl() {
  ReleaseHeld();
  SetDeviceModel(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  for (Core& c : cores_) c.fail_open = false;
  for (auto& q : done_) q.Clear();
}

namespace {

// Locks of the stand-in are held across fork() so that the child finds them
// in a consistent state; the core threads are joined at exit.
struct Lifetime {
  // The prepare handler takes the Control, Memory and Cores locks in that order. The parent and
  // child handlers release them in reverse, and the child first replaces Cores.
  Lifetime() {
    pthread_atfork(
        [] {
          if (Control* c = Control::Existing()) c->mutex().lock();
          if (Memory* m = Memory::Existing()) m->mutex().lock();
          Cores::LockForFork();
        },
        [] {
          Cores::UnlockAfterFork();
          if (Memory* m = Memory::Existing()) m->mutex().unlock();
          if (Control* c = Control::Existing()) c->mutex().unlock();
        },
        [] {
          Cores::RenewInChild();
          if (Memory* m = Memory::Existing()) m->mutex().unlock();
          if (Control* c = Control::Existing()) c->mutex().unlock();
        });
  }
  // At exit the core threads are stopped and joined; jobs still queued are not run.
  ~Lifetime() { Cores::ShutdownAll(); }
} g_lifetime;

}  // namespace
}  // namespace opu_standin

using opu_standin::Cores;

extern "C" {

int cnn_core_open(int core) { return Cores::Get().Open(core); }
int qx_opu_core_fc_avl_cap(int core_id) { return Cores::Get().AvailableSlots(core_id); }
int qx_opu_core_set_fc_prio(const void* funccalls, uint32_t count, uint32_t driver_core,
                            uint32_t reserved, uint32_t preempt) {
  return Cores::Get().Submit(funccalls, count, driver_core, reserved, preempt);
}
int cnn_core_wait_fc_done(uint32_t driver_core, uint32_t timeout_ms) {
  return Cores::Get().WaitDone(driver_core, timeout_ms);
}
uint32_t qx_opu_core_type(int core) {
  return core == 0 || core == 1 ? opu_standin::Control::Get().chip() : 0;
}
int opu_standin_query_fc_running(const void* funccalls, uint32_t count, uint32_t reserved) {
  (void)reserved;
  return Cores::Get().IsRunning(funccalls, count);
}

}  // extern "C"
