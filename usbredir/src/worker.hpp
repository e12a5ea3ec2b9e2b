// The USB worker's state; everything here lives on the worker thread alone, apart from the
// shared command channel and snapshot.
#pragma once

#include <memory>
#include <vector>

#include "kelta/usbredir/service.hpp"

namespace kelta_usb {

struct UsbWorker {
  UsbWorker(SpiceConfig config, bool usb_auto_connect, UsbFilterRules server_rules,
            UsbFilterRules full_blacklist, std::shared_ptr<UsbCommandChannel> channel,
            std::shared_ptr<StatusSnapshot> snapshot, UsbWorkerEnvironment environment)
      : config(std::move(config)),
        usb_auto_connect(usb_auto_connect),
        server_rules(std::move(server_rules)),
        full_blacklist(std::move(full_blacklist)),
        channel(std::move(channel)),
        snapshot(std::move(snapshot)),
        env(std::move(environment)) {}

  SpiceConfig config;
  bool usb_auto_connect;
  UsbFilterRules server_rules;    // what is listed and what a request may connect
  UsbFilterRules full_blacklist;  // defaults plus server rules: what auto-connect avoids
  std::shared_ptr<UsbCommandChannel> channel;
  std::shared_ptr<StatusSnapshot> snapshot;
  UsbWorkerEnvironment env;
  std::unique_ptr<UsbBackend> backend;
  std::vector<UsbDevice> unfiltered;  // of the last successful status query
};

// The thread body; never throws.
void usb_worker_loop(UsbWorker& worker);

}  // namespace kelta_usb
