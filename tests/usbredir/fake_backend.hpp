// An in-process stand-in for the redirection library, with a clock of its own, so the USB
// worker can be driven through whole sessions without a library and without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelta/usbredir/service.hpp"

namespace kelta_usb_test {

using namespace std::chrono_literals;
using kelta_usb::UsbredirError;

// Virtual time: sleeping advances it and runs the actions that have become due. The worker
// does not move until the test opens the gate (so actions can reach the started service).
class FakeClock final : public kelta_usb::UsbClock {
 public:
  using Action = std::function<void()>;

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }

  void sleep_for(std::chrono::milliseconds d) override {
    std::vector<Action> due;
    {
      std::unique_lock lock(mutex_);
      gate_cv_.wait(lock, [&] { return open_; });
      elapsed_ += d;
      for (auto it = actions_.begin(); it != actions_.end() && it->first <= elapsed_;) {
        due.push_back(std::move(it->second));
        it = actions_.erase(it);
      }
    }
    for (auto& a : due) a();
  }

  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

  void at(std::chrono::milliseconds when, Action action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(when, std::move(action));
  }

  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::milliseconds elapsed_{0};
  std::multimap<std::chrono::milliseconds, Action> actions_;
};

// What the fake library does, and what was asked of it.
struct FakeScript {
  std::optional<UsbredirError> create_error;
  std::optional<UsbredirError> connect_error;
  std::optional<std::chrono::milliseconds> handshake_after;  // never connected without it
  std::optional<std::chrono::milliseconds> channels_after;   // no channels without it
  int channels_total = 0;
  int channels_free = 0;
  std::vector<kelta_usb::UsbDevice> devices;
  std::map<std::string, UsbredirError> device_errors;  // connect/disconnect of these fail
  std::optional<UsbredirError> status_error;
  std::string throw_in;  // name of a call that throws

  std::vector<std::string> calls;  // every call but iterate, in order
  std::vector<std::chrono::milliseconds> status_times;
  bool freed = false;
};

class FakeWorld {
 public:
  explicit FakeWorld(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(script_);
  }

  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    script_.calls.push_back(call);
    if (script_.throw_in == call.substr(0, call.find(':'))) throw std::runtime_error("fake " + call + " blew up");
  }

  void mark_freed() {
    {
      std::lock_guard lock(mutex_);
      script_.freed = true;
    }
    cv_.notify_all();
  }

  // True once the worker let go of its context (or ended without one, which the caller
  // learns from the log); waits for at most the bound (real time).
  bool wait_freed(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return script_.freed; });
  }

  FakeClock& clock() { return *clock_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  FakeScript script_;
  std::shared_ptr<FakeClock> clock_;
};

class FakeBackend final : public kelta_usb::UsbBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

  kelta_usb::UsbResult<> connect_uri(std::string_view uri) override { return connect("connect_uri:" + std::string(uri)); }
  kelta_usb::UsbResult<> connect_file(std::string_view path) override { return connect("connect_file:" + std::string(path)); }
  kelta_usb::UsbResult<> connect_vv_content(std::string_view content) override {
    return connect("connect_vv_content:" + std::string(content));
  }

  kelta_usb::UsbResult<> connect_device(std::string_view id) override {
    world_->record("connect_device:" + std::string(id));
    return world_->with([&](FakeScript& s) -> kelta_usb::UsbResult<> {
      if (auto it = s.device_errors.find(std::string(id)); it != s.device_errors.end())
        return std::unexpected(it->second);
      for (auto& d : s.devices)
        if (d.id == id) {
          d.connected = true;
          --s.channels_free;
        }
      return {};
    });
  }

  kelta_usb::UsbResult<> disconnect_device(std::string_view id) override {
    world_->record("disconnect_device:" + std::string(id));
    return world_->with([&](FakeScript& s) -> kelta_usb::UsbResult<> {
      if (auto it = s.device_errors.find(std::string(id)); it != s.device_errors.end())
        return std::unexpected(it->second);
      for (auto& d : s.devices)
        if (d.id == id) d.connected = false;
      return {};
    });
  }

  bool iterate() override { return false; }

  bool is_connected() override {
    auto at = world_->with([](FakeScript& s) { return s.handshake_after; });
    return at && world_->clock().elapsed() >= *at;
  }

  kelta_usb::UsbResult<kelta_usb::UsbStatus> get_status() override {
    world_->record("get_status");
    auto elapsed = world_->clock().elapsed();
    bool connected = is_connected();
    return world_->with([&](FakeScript& s) -> kelta_usb::UsbResult<kelta_usb::UsbStatus> {
      s.status_times.push_back(elapsed);
      if (s.status_error) return std::unexpected(*s.status_error);
      kelta_usb::UsbStatus st;
      st.connected = connected;
      if (s.channels_after && elapsed >= *s.channels_after) {
        st.usb_channels_total = s.channels_total;
        st.usb_channels_free = s.channels_free;
      }
      st.devices = s.devices;
      return st;
    });
  }

  void release_context() override { world_->record("release_context"); }
  void free() override {
    world_->record("free");
    world_->mark_freed();
  }

 private:
  kelta_usb::UsbResult<> connect(const std::string& call) {
    world_->record(call);
    auto error = world_->with([](FakeScript& s) { return s.connect_error; });
    if (error) return std::unexpected(*error);
    return {};
  }

  std::shared_ptr<FakeWorld> world_;
};

}  // namespace kelta_usb_test
