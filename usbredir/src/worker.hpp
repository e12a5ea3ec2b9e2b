// The USB worker's state; everything here lives on the worker thread alone, apart from the
// shared command channel and snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kelta/usbredir/service.hpp"

namespace kelta_usb {

// The shutdown request as the worker's waits see it: a flag the worker's own loops check, and
// the library context's interrupt for the waits inside the library. The worker attaches its
// context once made and detaches it before freeing it, so an interrupt never reaches a freed
// context.
class WorkerStop {
 public:
  // Any thread.
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (backend_) backend_->interrupt();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // The worker: a request made before its context existed interrupts it at once.
  void attach(UsbBackend* backend) {
    std::lock_guard lock(mutex_);
    backend_ = backend;
    if (requested_) backend_->interrupt();
  }
  void detach() {
    std::lock_guard lock(mutex_);
    backend_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  UsbBackend* backend_ = nullptr;
};

struct UsbWorker {
  SpiceConfig config;
  bool usb_auto_connect = false;
  UsbFilterRules server_rules;    // what is listed and what a request may connect
  UsbFilterRules full_blacklist;  // defaults plus server rules: what auto-connect avoids
  std::shared_ptr<UsbCommandChannel> channel;
  std::shared_ptr<StatusSnapshot> snapshot;
  std::shared_ptr<WorkerStop> stop;
  UsbWorkerEnvironment env;
  std::unique_ptr<UsbBackend> backend{};
  std::vector<UsbDevice> unfiltered{};  // of the last successful status query
};

// The thread body; never throws.
void usb_worker_loop(UsbWorker& worker);

}  // namespace kelta_usb
