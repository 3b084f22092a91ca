// Message queues: every scheduling thread is the consumer of one. A queue is
// a mutex, a condition variable, a stop flag and a FIFO or a priority heap.
#ifndef SRC_SCHEDULE_MESSAGE_QUEUE_H_
#define SRC_SCHEDULE_MESSAGE_QUEUE_H_

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "task/task.h"

namespace vanto {
namespace dnn {

template <typename T>
class MessageHandler;

// Copied by value into and out of queues; never owns its payload.
template <typename T>
struct Message {
  MessageHandler<T>* handler = nullptr;
  int kind = 0;
  T* payload = nullptr;
};

template <typename T>
class MessageHandler {
 public:
  virtual void OnMessage(Message<T>* message) = 0;
  virtual ~MessageHandler() = default;
};

// A binary heap of messages. Cmp(a, b) answers whether a comes after b; the
// front is the message after which no other comes.
template <typename T, typename Cmp>
class MessageHeap {
 public:
  void push(const Message<T>& message) {
    heap_.push_back(message);
    std::push_heap(heap_.begin(), heap_.end(), Cmp());
  }
  const Message<T>& front() const { return heap_.front(); }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Cmp());
    heap_.pop_back();
  }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

 private:
  std::vector<Message<T>> heap_;
};

namespace queue_order {

inline bool IsPreemptive(Task* task) { return task->GetPriority() == 255; }

// The task of the first slice of a slice list (lists are never empty).
inline Task* KeyTask(std::vector<Funccalls>* list) { return list->front().task; }

}  // namespace queue_order

// Worker queue order: preemptive tasks, then released ones, then the lowest
// schedule id; only tasks with equal schedule ids fall through to the
// priority (lower task id first when equal, else higher priority first).
struct TaskPreempCmp {
  bool operator()(const Message<Task>& a, const Message<Task>& b) const {
    Task* ta = a.payload;
    Task* tb = b.payload;
    const int pa = ta->GetPriority();
    const int pb = tb->GetPriority();
    if ((pa == 255) != (pb == 255)) return pb == 255;
    if (ta->release_flag() != tb->release_flag()) return tb->release_flag();
    if (ta->schedule_id() != tb->schedule_id()) return ta->schedule_id() > tb->schedule_id();
    if (pa == pb) return ta->task_id() > tb->task_id();
    return pa < pb;
  }
};

// Dispatcher queue order: preemptive lists, then finished before start
// messages, then the lowest schedule id.
struct PriorMsgVecFuncsCmp {
  bool operator()(const Message<std::vector<Funccalls>>& a,
                  const Message<std::vector<Funccalls>>& b) const {
    Task* ta = queue_order::KeyTask(a.payload);
    Task* tb = queue_order::KeyTask(b.payload);
    const bool pa = queue_order::IsPreemptive(ta);
    const bool pb = queue_order::IsPreemptive(tb);
    if (pa != pb) return pb;
    if (a.kind != b.kind) return a.kind < b.kind;
    return ta->schedule_id() > tb->schedule_id();
  }
};

// Submission handle order: preemptive slices, then the lowest submission id.
struct PriorFuncsCmp {
  bool operator()(const Message<Funccalls>& a, const Message<Funccalls>& b) const {
    const bool pa = a.payload->IsPreemp();
    const bool pb = b.payload->IsPreemp();
    if (pa != pb) return pb;
    return a.payload->id > b.payload->id;
  }
};

using TaskPreempQueue = MessageHeap<Task, TaskPreempCmp>;
using MsgVecFuncsPriorQueue = MessageHeap<std::vector<Funccalls>, PriorMsgVecFuncsCmp>;
using FuncsPriorQueue = MessageHeap<Funccalls, PriorFuncsCmp>;

// Base of every scheduling singleton: the queue and the threads consuming it.
// Q offers push, front, pop and empty over Message<T>.
template <typename T, typename Q>
class MessageQueue {
 public:
  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends a message and wakes one consumer. Any thread.
  virtual void Post(MessageHandler<T>* handler, int kind, T* payload) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Message<T>{handler, kind, payload});
    }
    cv_.notify_one();
  }

  // Starts n consumer threads.
  virtual void Start(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.push_back(std::make_unique<std::thread>(&MessageQueue::Run, this));
    }
  }

  // Derived classes call Stop first in their own destructors, so that no
  // handler runs on a partly destroyed object.
  virtual ~MessageQueue() { Stop(); }

  // Sets the stop flag, wakes every consumer and joins them. Messages still
  // queued are dropped, their payloads untouched. Idempotent.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
    }
    cv_.notify_all();
    for (auto& thread : threads_) {
      if (!thread->joinable()) continue;
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
      } else {
        thread->join();
      }
    }
    threads_.clear();
  }

  bool stopped() const { return stop_.load(); }

 protected:
  void Run() {
    for (;;) {
      if (stop_.load()) return;
      Message<T> message;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
        if (stop_.load()) return;
        message = queue_.front();
        queue_.pop();
      }
      if (stop_.load()) return;
      message.handler->OnMessage(&message);
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<std::thread>> threads_;
  Q queue_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_SCHEDULE_MESSAGE_QUEUE_H_
