// A small multi-producer channel: senders are copied into threads and tasks, the one
// receiver drains without blocking. A send after the receiver is gone is dropped.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelta_util {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    std::function<void()> wake;
  };

 public:
  class Sender {
   public:
    // False when the receiving end is gone (the value is dropped).
    bool send(T value) const {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      // Under the lock, so no wake runs once the receiver is gone.
      if (state_->wake) state_->wake();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      state_->wake = nullptr;
    }

    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

    // Called after every send from then on (on the sender's thread, under the channel's lock:
    // it must not drain or send): a receiver that drains only when it is woken (a frame
    // loop) learns of the value at once.
    void wake_with(std::function<void()> wake) {
      std::lock_guard lock(state_->mutex);
      state_->wake = std::move(wake);
    }

    // Everything waiting now, in arrival order.
    std::vector<T> drain() {
      std::lock_guard lock(state_->mutex);
      std::vector<T> out(std::make_move_iterator(state_->queue.begin()),
                         std::make_move_iterator(state_->queue.end()));
      state_->queue.clear();
      return out;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kelta_util
