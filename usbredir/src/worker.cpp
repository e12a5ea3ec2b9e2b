/*
 * Runs one session's USB redirection from start to finish on its own thread. It creates the
 * backend, connects it, waits briefly for the handshake, auto-connects devices if asked, and then
 * alternates between driving the library and handling one queued command until a shutdown or a
 * closed channel ends the loop. Each successful status query replaces both the private unfiltered
 * device list and the published, filtered snapshot. On a normal end the backend is released,
 * detached from the stop flag and then freed, in that order.
 */
#include "worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "kelta/sdk/log/log.hpp"
#include "kelta/usbredir/text.hpp"

namespace kelta_usb {

using kelta_log::log_fmt;
using kelta_log::log_message;
using kelta_log::LogLevel;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTag = "usb";

// Both waits are measured with the environment's clock. At 10 ms a poll the handshake gets at most
// about 150 polls, and at 100 ms a poll the channels get about 100.
constexpr auto kHandshakeWait = 1500ms;
constexpr auto kChannelWait = 10s;
constexpr int kIterationsPerPass = 100;
constexpr int kIterationsAfterAutoConnect = 50;

// Stops at the first false, so the count is only a ceiling; it keeps a busy library from holding
// off commands for good.
void iterate_up_to(UsbBackend& backend, int count) {
  for (int i = 0; i < count; ++i)
    if (!backend.iterate()) break;
}

void log_devices(std::string_view label, const std::vector<UsbDevice>& devices) {
  if (!kelta_log::enabled(LogLevel::Debug)) return;
  for (const auto& d : devices)
    log_fmt(LogLevel::Debug, kTag, "USB device [{}]: id={}, vid={:04X}, pid={:04X}, desc=\"{}\", connected={}",
            label, d.id, d.vid, d.pid, d.desc, d.connected);
}

// Returns whether the query succeeded (the snapshot and the unfiltered list are fresh).
bool refresh_usb_status(UsbWorker& w) {
  // A failed query returns before anything is replaced, so the snapshot and the unfiltered list
  // keep their older contents.
  auto queried = w.backend->get_status();
  if (!queried) {
    log_fmt(LogLevel::Warn, kTag, "failed to get SPICE status: {}", queried.error().display());
    return false;
  }
  UsbStatus status = std::move(*queried);
  log_fmt(LogLevel::Debug, kTag, "SPICE status: connected={}, channels={}/{}, devices={}",
          status.connected, status.usb_channels_free, status.usb_channels_total,
          status.devices.size());
  fill_usb_device_names(status.devices, *w.env.sysfs);
  log_devices("RAW", status.devices);
  // Copied after the names are filled in and before blocked devices are erased, so that
  // handle_connect can tell a blocked device from an absent one.
  w.unfiltered = status.devices;
  std::erase_if(status.devices, [&](const UsbDevice& d) {
    return usb_device_blocked(w.server_rules, d, *w.env.sysfs);
  });
  log_devices("FILTERED", status.devices);
  w.snapshot->publish(std::move(status));
  return true;
}

void auto_connect_devices(UsbWorker& w) {
  refresh_usb_status(w);
  UsbStatus copy = w.snapshot->read();
  if (!copy.connected) {
    log_message(LogLevel::Info, kTag, "auto-connect skipped, SPICE not connected");
    return;
  }
  auto candidates = auto_connect_candidates(w.full_blacklist, copy.devices, *w.env.sysfs);
  log_fmt(LogLevel::Info, kTag, "auto-connect: {} candidates, {} available channels",
          candidates.size(), copy.usb_channels_free);
  // Counted here because the status copy is not renewed between connections. A failed attempt uses
  // no channel: with 2 free and three candidates of which the first fails, all three are tried.
  std::int32_t left = copy.usb_channels_free;
  for (const auto& device : candidates) {
    if (w.stop->requested()) break;
    if (left <= 0) {
      log_message(LogLevel::Info, kTag, "auto-connect: out of channels");
      break;
    }
    log_fmt(LogLevel::Info, kTag, "auto-connecting {} ({:04X}:{:04X})", device.desc, device.vid,
            device.pid);
    if (auto done = w.backend->connect_device(device.id); done) {
      --left;
    } else {
      log_fmt(LogLevel::Warn, kTag, "auto-connect {} failed: {}", device.id, done.error().display());
    }
    // Gives the library a chance to process this attempt before the next one starts.
    iterate_up_to(*w.backend, kIterationsAfterAutoConnect);
  }
  refresh_usb_status(w);
}

void handle_connect(UsbWorker& w, const std::string& id) {
  log_fmt(LogLevel::Info, kTag, "Connect device: {}", id);
  // Only a device the library has just reported may be connected, so a stale or invented
  // id never reaches it and the server's rules are checked against what is really there.
  const bool fresh = refresh_usb_status(w);
  // The iterator points into w.unfiltered, which the next refresh replaces, so it must not be used
  // after the refresh at the end.
  auto it = std::find_if(w.unfiltered.begin(), w.unfiltered.end(),
                         [&](const UsbDevice& d) { return d.id == id; });
  if (!fresh || it == w.unfiltered.end()) {
    log_fmt(LogLevel::Warn, kTag, "connect_device({}) rejected: not in the current device list", id);
  } else if (usb_device_blocked(w.server_rules, *it, *w.env.sysfs)) {
    log_fmt(LogLevel::Warn, kTag, "connect_device({}) rejected by USB blacklist", id);
  } else if (auto done = w.backend->connect_device(id); !done) {
    log_fmt(LogLevel::Error, kTag, "connect_device({}) failed: {}", id, done.error().display());
  }
  // Done after a rejection or failure too, so the published status reflects what the library
  // reports now.
  refresh_usb_status(w);
}

// Handles one command of the event loop; false when the loop ends with this pass.
bool handle_command(UsbWorker& w, std::variant<UsbCommand, UsbCommandChannel::Empty> taken) {
  if (auto* empty = std::get_if<UsbCommandChannel::Empty>(&taken)) {
    // An empty queue keeps the loop alive, while a closed and drained one ends it just as a
    // Shutdown command does.
    if (*empty == UsbCommandChannel::Empty::Nothing) return true;
    log_message(LogLevel::Info, kTag, "command channel disconnected");
    return false;
  }
  auto& command = std::get<UsbCommand>(taken);
  switch (command.kind) {
    case UsbCommand::Kind::Connect:
      handle_connect(w, command.id);
      return true;
    case UsbCommand::Kind::Disconnect:
      log_fmt(LogLevel::Info, kTag, "Disconnect device: {}", command.id);
      if (auto done = w.backend->disconnect_device(command.id); !done)
        log_fmt(LogLevel::Error, kTag, "disconnect_device({}) failed: {}", command.id,
                done.error().display());
      refresh_usb_status(w);
      return true;
    case UsbCommand::Kind::Refresh:
      refresh_usb_status(w);
      return true;
    case UsbCommand::Kind::Shutdown:
      log_message(LogLevel::Info, kTag, "Shutdown command received");
      return false;
  }
  return true;
}

void release_and_free(UsbWorker& w) {
  w.backend->release_context();
  // Detaching takes the lock that request() holds while it interrupts, so it waits for an
  // interrupt under way and prevents later ones before the context is freed.
  w.stop->detach();
  w.backend->free();
  w.backend.reset();
}

// A URI or VV content can carry a password, so the log gets the masked URI or just the size of the
// content.
void connect_spice(UsbWorker& w, UsbResult<>& result) {
  const SpiceConfig& c = w.config;
  switch (c.kind) {
    case SpiceConfig::Kind::Uri:
      log_fmt(LogLevel::Info, kTag, "connecting SPICE URI: {}", mask_spice_uri(c.text));
      result = w.backend->connect_uri(c.text);
      break;
    case SpiceConfig::Kind::VvContent:
      log_fmt(LogLevel::Info, kTag, "connecting via VV content ({} bytes)", c.text.size());
      result = w.backend->connect_vv_content(c.text);
      break;
    case SpiceConfig::Kind::VvFile:
      log_fmt(LogLevel::Info, kTag, "connecting via VV file: {}", c.text);
      result = w.backend->connect_file(c.text);
      break;
  }
}

void run_worker(UsbWorker& w) {
  UsbClock& clock = *w.env.clock;
  log_message(LogLevel::Info, kTag, "SPICE USB worker thread started");
  auto created = w.env.create_backend();
  if (!created) {
    log_fmt(LogLevel::Error, kTag, "failed to create SpiceUsbredir: {}", created.error().display());
    return;
  }
  w.backend = std::move(*created);
  // Attached before connecting, so that a stop request can interrupt a connection attempt that
  // blocks.
  w.stop->attach(w.backend.get());
  log_message(LogLevel::Info, kTag, "SpiceUsbredir instance created");

  UsbResult<> connected;
  connect_spice(w, connected);
  if (!connected) {
    // A connection cut short by the session's end is no error of the session.
    log_fmt(w.stop->requested() ? LogLevel::Info : LogLevel::Error, kTag, "SPICE connect failed: {}",
            connected.error().display());
    release_and_free(w);
    return;
  }

  log_message(LogLevel::Info, kTag, "SPICE connect initiated, waiting for handshake");
  // Running out of time is not an error: the worker goes on and the handshake may still complete
  // in the later loops.
  for (auto began = clock.now(); clock.now() - began < kHandshakeWait && !w.stop->requested();) {
    w.backend->iterate();
    clock.sleep_for(10ms);
    if (w.backend->is_connected()) {
      log_message(LogLevel::Info, kTag, "SPICE handshake completed");
      break;
    }
  }

  refresh_usb_status(w);

  if (w.usb_auto_connect) {
    bool ready = false;
    // This wait ends early on the Shutdown command, not on the stop flag. One command is taken per
    // pass, so a Shutdown queued behind five other requests is seen on the sixth pass, after about
    // 600 ms.
    for (auto began = clock.now(); clock.now() - began < kChannelWait;) {
      w.backend->iterate();
      clock.sleep_for(100ms);
      refresh_usb_status(w);
      UsbStatus now = w.snapshot->read();
      // Tests the total and not the free count, so channels that exist but are all in use end the
      // wait as well.
      if (now.usb_channels_total > 0) {
        log_fmt(LogLevel::Info, kTag, "auto-connect: USB channels ready ({}/{})",
                now.usb_channels_free, now.usb_channels_total);
        auto_connect_devices(w);
        ready = true;
        break;
      }
      // Requests that arrive before the channels are up are dropped; only a shutdown counts.
      auto taken = w.channel->try_recv();
      if (auto* command = std::get_if<UsbCommand>(&taken);
          command && command->kind == UsbCommand::Kind::Shutdown) {
        log_message(LogLevel::Info, kTag, "Shutdown during auto-connect wait");
        release_and_free(w);
        return;
      }
    }
    if (!ready)
      log_message(LogLevel::Warn, kTag, "auto-connect: timed out waiting for USB channels, skipping");
  }

  log_message(LogLevel::Info, kTag, "Entering SPICE event loop");
  // Handles at most one command per pass and never blocks on the queue, so the library is driven
  // even when no command arrives. The sleep keeps an idle loop to about 100 passes a second.
  for (bool more = true; more;) {
    iterate_up_to(*w.backend, kIterationsPerPass);
    more = handle_command(w, w.channel->try_recv());
    clock.sleep_for(10ms);
  }

  w.backend->release_context();
  log_message(LogLevel::Info, kTag, "SPICE USB worker thread exited");
  w.stop->detach();
  w.backend->free();
  w.backend.reset();
}

}  // namespace

// The order decides who gets a channel when there are too few. Devices are sorted by lowercased
// description, or by id if that is empty, so "camera" comes before "Mouse", which a plain byte
// comparison would reverse. Equal keys keep the order in which they were reported.
std::vector<UsbDevice> auto_connect_candidates(const UsbFilterRules& rules,
                                               const std::vector<UsbDevice>& devices,
                                               SysfsUsbTables& tables) {
  std::vector<std::pair<std::string, UsbDevice>> keyed;
  for (const auto& d : devices) {
    if (d.connected || usb_device_blocked(rules, d, tables)) continue;
    keyed.emplace_back(to_lower_full(d.desc.empty() ? d.id : d.desc), d);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UsbDevice> out;
  out.reserve(keyed.size());
  for (auto& [key, d] : keyed) out.push_back(std::move(d));
  return out;
}

// An exception leaving a thread's function would end the whole process, so everything is caught
// here.
void usb_worker_loop(UsbWorker& worker) {
  std::string failure;
  try {
    run_worker(worker);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  try {
    log_fmt(LogLevel::Error, kTag, "SPICE worker thread panicked: {}", failure);
    // run_worker resets the pointer once it has freed the backend, so a set pointer means the
    // context still has to be freed.
    if (worker.backend) {
      worker.stop->detach();
      worker.backend->free();
      worker.backend.reset();
    }
  } catch (...) {
  }
}

}  // namespace kelta_usb
