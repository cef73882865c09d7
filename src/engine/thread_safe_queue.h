#pragma once
// TThreadSafeQueue: first-in first-out hand-over of objects between threads
// (the directory monitor and the real-time thread, the work-action manager).
// Count and Empty are read without the lock: they are hints for polling
// loops, and a stale answer only delays the next Pop by one round.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tw {

template <class T>
class TThreadSafeQueue {
 public:
  explicit TThreadSafeQueue(bool owns_objects = false) : owns_(owns_objects) {}
  ~TThreadSafeQueue() { Clear(); }
  TThreadSafeQueue(const TThreadSafeQueue&) = delete;
  TThreadSafeQueue& operator=(const TThreadSafeQueue&) = delete;

  bool OwnsObjects() const { return owns_; }

  void Add(T* obj) {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_back(obj);
    count_.store(items_.size(), std::memory_order_release);
  }

  // The oldest object, now belonging to the caller; nullptr when empty.
  T* Pop() {
    std::lock_guard<std::mutex> lock(lock_);
    if (items_.empty()) return nullptr;
    T* obj = items_.front();
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return obj;
  }

  T* Peek() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.empty() ? nullptr : items_.front();
  }

  // Takes the object out of the queue and frees it when the queue owns it.
  // A queue that does not own its objects must never free them: the owner
  // still holds them. False when the object was not queued.
  bool Remove(T* obj) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = items_.begin();
      while (it != items_.end() && *it != obj) ++it;
      if (it == items_.end()) return false;
      items_.erase(it);
      count_.store(items_.size(), std::memory_order_release);
    }
    if (owns_) delete obj;
    return true;
  }

  void Clear() {
    std::deque<T*> taken;
    {
      std::lock_guard<std::mutex> lock(lock_);
      taken.swap(items_);
      count_.store(0, std::memory_order_release);
    }
    // Freed outside the lock so that a destructor that queues or reads the
    // queue again cannot deadlock.
    if (owns_)
      for (T* obj : taken) delete obj;
  }

  size_t Count() const { return count_.load(std::memory_order_acquire); }
  bool Empty() const { return Count() == 0; }

 private:
  const bool owns_;
  mutable std::mutex lock_;
  std::deque<T*> items_;
  std::atomic<size_t> count_{0};
};

}  // namespace tw
