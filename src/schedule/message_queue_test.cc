/*
 * Tests the order of the three message heaps and of a plain FIFO. Every message is posted before a
 * single consumer starts, so the handling order comes from the queue alone. Other tests check that
 * a handler may post to its own queue and that Stop joins promptly. The memory pool is tested for
 * exhaustion, reuse and double-free refusal, and the interrupt id pool for order, reuse and the
 * bounded wait for a released id. Tasks are ScriptedTask objects, and a task created later has the
 * higher task id.
 */
#include "schedule/message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "util/id_pool.h"
#include "util/mem_pool.h"
#include "task/testing/scripted_task.h"

namespace vanto {
namespace dnn {
namespace {

using testing::LogCollector;
using testing::ScriptedTask;

// Records the payloads of the messages it handles, in order.
template <typename T>
class Recorder : public MessageHandler<T> {
 public:
  // Runs on the consumer thread, so the lock guards against WaitFor reading on the test thread.
  void OnMessage(Message<T>* message) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(message->payload);
    kinds_.push_back(message->kind);
  }
  // Waits up to 5 s for n messages.
  std::vector<T*> WaitFor(size_t n) {
    // Polls every 1 ms for up to 5000 tries. On timeout it returns what was seen, so the caller's
    // size check reports the shortfall.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (seen_.size() >= n) return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<T*> seen_;
  std::vector<int> kinds_;
};

// Posts every message first, then lets one thread take them all.
template <typename T, typename Q>
std::vector<T*> TakenOrder(const std::vector<std::pair<int, T*>>& messages) {
  // Posting before Start means all messages sit in the queue when the one consumer begins.
  Recorder<T> recorder;
  MessageQueue<T, Q> queue;
  for (const auto& [kind, payload] : messages) queue.Post(&recorder, kind, payload);
  queue.Start(1);
  std::vector<T*> order = recorder.WaitFor(messages.size());
  queue.Stop();
  return order;
}

class QueueOrder : public ::testing::Test {
 protected:
  // Each task is reset and given the priority, schedule id and release flag the case needs. The
  // fixture owns it for the whole test.
  ScriptedTask* NewTask(int priority, uint64_t schedule_id, bool released = false) {
    tasks_.push_back(std::make_unique<ScriptedTask>());
    ScriptedTask* t = tasks_.back().get();
    t->Reset();
    t->priority = priority;
    t->set_schedule_id(schedule_id);
    if (released) t->set_release_flag();
    return t;
  }
  std::vector<std::unique_ptr<ScriptedTask>> tasks_;
};

TEST_F(QueueOrder, TaskPreempQueueTakesTheMostUrgentFirst) {
  // pa, sa and ra are task a's priority, schedule id and release flag, and pb, sb and rb are task
  // b's.
  struct Case {
    const char* what;
    int pa;
    uint64_t sa;
    bool ra;
    int pb;
    uint64_t sb;
    bool rb;
  };
  // In each case task a must be taken first; both posting orders are tried.
  const Case cases[] = {
      {"255 before a lower schedule id", 255, 9, false, 254, 1, false},
      {"schedule id before priority", 10, 2, false, 200, 3, false},
      {"released before unreleased", 10, 7, true, 10, 3, false},
      {"released, any priority", 1, 7, true, 200, 3, false},
      {"never started, equal priority: lower task id", 7, Task::kNeverStarted, false, 7,
       Task::kNeverStarted, false},
      {"equal schedule id: higher priority", 9, 4, false, 3, 4, false},
  };
  for (const Case& c : cases) {
    for (bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (a_first ? ", a posted first" : ", b posted first"));
      Task* a = NewTask(c.pa, c.sa, c.ra);  // reset first: the lower task id
      Task* b = NewTask(c.pb, c.sb, c.rb);
      std::vector<std::pair<int, Task*>> msgs = {{0, a}, {1, b}};
      // Trying both posting orders shows that the order comes from the comparator, not from
      // posting.
      if (!a_first) std::swap(msgs[0], msgs[1]);
      std::vector<Task*> order = TakenOrder<Task, TaskPreempQueue>(msgs);
      ASSERT_EQ(order.size(), 2u);
      EXPECT_EQ(order[0], a);
    }
  }
}

TEST_F(QueueOrder, MsgVecFuncsPriorQueueTakesFinishedListsFirst) {
  Task* late = NewTask(10, 9);
  Task* early = NewTask(10, 1);
  Task* preempt = NewTask(255, 20);
  std::vector<Funccalls> finished(1), started(1), preemptive(1);
  finished[0].task = late;
  started[0].task = early;
  preemptive[0].task = preempt;
  // Kind 1 (finished) is taken before kind 0 (started) even though its task has the higher
  // schedule id, 9.
  EXPECT_EQ((TakenOrder<std::vector<Funccalls>, MsgVecFuncsPriorQueue>(
                {{0, &started}, {1, &finished}})),
            (std::vector<std::vector<Funccalls>*>{&finished, &started}));
  // A preemptive list beats even a finished one.
  EXPECT_EQ((TakenOrder<std::vector<Funccalls>, MsgVecFuncsPriorQueue>(
                {{1, &finished}, {0, &preemptive}})),
            (std::vector<std::vector<Funccalls>*>{&preemptive, &finished}));
  std::vector<Funccalls> started_late(1);
  started_late[0].task = late;
  // With equal kinds, the list whose task has the lower schedule id, 1, goes first.
  EXPECT_EQ((TakenOrder<std::vector<Funccalls>, MsgVecFuncsPriorQueue>(
                {{0, &started_late}, {0, &started}})),
            (std::vector<std::vector<Funccalls>*>{&started, &started_late}));
}

TEST_F(QueueOrder, FuncsPriorQueueTakesPreemptiveSlicesThenLowerIds) {
  Task* normal = NewTask(3, 1);
  Task* preempt = NewTask(255, 1);
  Funccalls a, b, c;
  a.task = normal;
  a.id = 5;
  b.task = normal;
  b.id = 2;
  c.task = preempt;
  c.id = 9;
  // c goes first because its task has priority 255, then b (id 2) before a (id 5).
  EXPECT_EQ((TakenOrder<Funccalls, FuncsPriorQueue>({{0, &a}, {0, &b}, {0, &c}})),
            (std::vector<Funccalls*>{&c, &b, &a}));
}

TEST(MessageQueue, FifoHandlesInPostingOrder) {
  int v[5];
  std::vector<std::pair<int, int*>> posts;
  for (int& x : v) posts.push_back({0, &x});
  std::vector<int*> expected;
  for (int& x : v) expected.push_back(&x);
  // std::queue offers push, front, pop and empty, so it works as Q and keeps posting order.
  EXPECT_EQ((TakenOrder<int, std::queue<Message<int>>>(posts)), expected);
}

// A handler that posts to its own queue while it runs.
class Chain : public MessageHandler<int>, public MessageQueue<int, std::queue<Message<int>>> {
 public:
  ~Chain() override { Stop(); }
  void OnMessage(Message<int>* message) override {
    // Posting from inside OnMessage cannot deadlock, because Run releases the queue mutex before
    // calling the handler.
    if (++handled < 100) Post(this, 0, message->payload);
  }
  std::atomic<int> handled{0};
};

TEST(MessageQueue, HandlerMayPostToItsOwnQueueAndStopJoinsPromptly) {
  Chain chain;
  int x = 0;
  // Two consumers may each handle any step, which is why the counter is atomic.
  chain.Start(2);
  chain.Post(&chain, 0, &x);
  for (int i = 0; i < 5000 && chain.handled < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly 100: the handling that raises the count to 100 posts nothing more, so the chain ends.
  EXPECT_EQ(chain.handled.load(), 100);
  auto start = std::chrono::steady_clock::now();
  chain.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(chain.stopped());
}

// ---- Pools --------------------------------------------------------------------

TEST(MemPool, HandsOutEveryObjectOnceThenNull) {
  MemPool<ScriptedTask, 32> pool;
  LogCollector log;
  std::vector<ScriptedTask*> got;
  for (int i = 0; i < 32; ++i) {
    got.push_back(pool.Alloc());
    ASSERT_NE(got.back(), nullptr);
  }
  // A fresh pool hands out the last built object first.
  for (int i = 1; i < 32; ++i) EXPECT_EQ(got[i - 1] - got[i], 1);
  // The 33rd Alloc returns null and logs exactly once.
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(log.Count("no more element can be alloc"), 1);
  for (ScriptedTask* t : got) t->Free();
}

TEST(MemPool, FreeThenAllocGivesTheSameObjectReset) {
  MemPool<ScriptedTask, 32> pool;
  ScriptedTask* a = pool.Alloc();
  ScriptedTask* b = pool.Alloc();
  const uint32_t id = b->task_id();
  b->priority = 7;
  b->set_error_code(-1);
  b->Free();  // through its recycle function
  ScriptedTask* again = pool.Alloc();
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->task_id(), id + 1) << "a new task id";
  // Reallocation also resets priority, error code and status.
  EXPECT_EQ(again->priority, 0);
  EXPECT_EQ(again->error_code(), 0);
  EXPECT_EQ(again->GetStatus(), kTaskCreated);
  a->Free();
  again->Free();
}

TEST(MemPool, FreeIntoAFullListIsRefused) {
  MemPool<ScriptedTask, 32> pool;
  ScriptedTask* a = pool.Alloc();
  a->Free();
  LogCollector log;
  a->Free();  // double free
  EXPECT_EQ(log.Count("free list is full, but do double free"), 1);
  std::vector<ScriptedTask*> got;
  // Draining the pool afterwards yields exactly 32 distinct objects, so the refused free did not
  // queue a duplicate.
  for (ScriptedTask* t; (t = pool.Alloc()) != nullptr;) got.push_back(t);
  EXPECT_EQ(got.size(), 32u) << "no object handed out twice";
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  for (ScriptedTask* t : got) t->Free();
}

TEST(IDPool, HandsOutInOrderAndReusesFirstFreedFirst) {
  IDPool<1, 1, 255> pool;
  EXPECT_EQ(pool.AllocId(), 1u);
  EXPECT_EQ(pool.AllocId(), 2u);
  EXPECT_EQ(pool.AllocId(), 3u);
  // Released ids queue behind the unused ones: 4 to 254 come first, then 2 and 1 in release order.
  pool.ReleaseId(2);
  pool.ReleaseId(1);
  for (uint32_t id = 4; id <= 254; ++id) ASSERT_EQ(pool.AllocId(), id);
  EXPECT_EQ(pool.AllocId(), 2u);
  EXPECT_EQ(pool.AllocId(), 1u);
}

TEST(IDPool, EmptyPoolWaitsAboutThirtyMillisecondsThenFails) {
  IDPool<1, 1, 255> pool;
  // 254 allocations use every id from 1 to 254.
  for (int i = 0; i < 254; ++i) ASSERT_NE(pool.AllocId(), 0u);
  pool.ReleaseId(255);  // outside 1..254: ignored
  pool.ReleaseId(0);
  LogCollector log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.AllocId(), 0u);
  // AllocId keeps retrying for at least 30 ms before returning 0, logging the wait once and the
  // failure once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(log.Count("Can not alloc id from pool! Wait id release!"), 1);
  EXPECT_EQ(log.Count("Can not alloc id from pool after many attempts!"), 1);
}

TEST(IDPool, AnIdReleasedDuringTheWaitGoesToTheWaiter) {
  IDPool<0, 1, 256> pool;
  for (int i = 0; i < 255; ++i) ASSERT_NE(pool.AllocId(), 0u);
  // Releasing 77 about 5 ms into the wait lets the blocked AllocId return it instead of 0.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pool.ReleaseId(77);
  });
  EXPECT_EQ(pool.AllocId(), 77u);
  releaser.join();
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
