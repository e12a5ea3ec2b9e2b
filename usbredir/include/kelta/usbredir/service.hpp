// The USB service of a session: a worker thread "spice-usbredir" that drives the
// redirection library, a status snapshot other threads read without waiting, and a command
// queue for connect, disconnect, refresh and shutdown requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "kelta/usbredir/binding.hpp"
#include "kelta/usbredir/filter.hpp"
#include "kelta/usbredir/types.hpp"

namespace kelta_usb {

// How the worker reaches the SPICE server.
struct SpiceConfig {
  enum class Kind { Uri, VvContent, VvFile };
  Kind kind = Kind::Uri;
  std::string text;

  // A ".vv" description (its text, or Base64 of it), a path of a ".vv" file, or a SPICE URI
  // ("spice://" is put in front of anything else). Never fails.
  static SpiceConfig parse(std::string_view text);

  // "Uri", "VvContent" or "VvFile".
  std::string_view kind_name() const;

  // The kind and what may be logged of the text: a URI with its secrets masked, the length
  // of a description (which carries the SPICE password), a path as it is.
  std::string log_form() const;

  bool operator==(const SpiceConfig&) const = default;
};

// The URI with its user information, fragment and every query value other than host and
// ports masked, so a password in it never reaches a log line.
std::string mask_spice_uri(std::string_view uri);

struct UsbCommand {
  enum class Kind { Connect, Disconnect, Refresh, Shutdown };
  Kind kind;
  std::string id;  // Connect and Disconnect
};

// An unbounded multi-producer queue; the worker holds the only receiving end.
class UsbCommandChannel {
 public:
  enum class Empty { Nothing, Closed };
  // False once the channel is closed.
  bool send(UsbCommand command);
  // One waiting command, else whether the queue is merely empty or closed for good.
  std::variant<UsbCommand, Empty> try_recv();
  // No more commands will be sent; what is queued can still be taken.
  void close();

 private:
  std::mutex mutex_;
  std::deque<UsbCommand> queue_;
  bool closed_ = false;
};

// The published status: only the worker writes, replacing it whole; readers never wait.
class StatusSnapshot {
 public:
  // Waits for the write lock and replaces the value.
  void publish(UsbStatus status);
  // A copy when the read lock can be had at once; else WARN and the default status.
  UsbStatus read_or_default() const;
  // The worker's own read (no other thread writes, so this never contends for long).
  UsbStatus read() const;
  // Holds the write lock (what publish does while replacing the value).
  std::unique_lock<std::shared_mutex> hold_for_write() { return std::unique_lock(mutex_); }

 private:
  mutable std::shared_mutex mutex_;
  UsbStatus status_;
};

// Time for the worker: production sleeps the thread; tests advance a clock of their own.
class UsbClock {
 public:
  virtual ~UsbClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The worker's outside world: the library, the clock and the sysfs tables.
struct UsbWorkerEnvironment {
  std::function<UsbResult<std::unique_ptr<UsbBackend>>()> create_backend;
  std::shared_ptr<UsbClock> clock;
  SysfsUsbTables* sysfs = nullptr;

  // libspice-usbredir, the steady clock and /sys/bus/usb/devices.
  static UsbWorkerEnvironment system();
};

// The devices of the list that are not connected and not blocked by the rules, in a stable
// order by description (the id when there is none), lower-cased, compared byte by byte.
std::vector<UsbDevice> auto_connect_candidates(const UsbFilterRules& rules,
                                               const std::vector<UsbDevice>& devices,
                                               SysfsUsbTables& tables);

class WorkerStop;

class UsbService {
 public:
  // Builds the rule lists (a present `blackusb`, even empty, adds the server's rules),
  // starts the worker and returns at once; the SPICE connection is made on the worker.
  // Nothing (after an ERROR line) when the worker thread cannot be created.
  static std::shared_ptr<UsbService> start(SpiceConfig config, bool usb_auto_connect,
                                           std::optional<std::string> blackusb);
  static std::shared_ptr<UsbService> start(SpiceConfig config, bool usb_auto_connect,
                                           std::optional<std::string> blackusb,
                                           UsbWorkerEnvironment environment);

  // Shuts the service down.
  ~UsbService();
  UsbService(const UsbService&) = delete;
  UsbService& operator=(const UsbService&) = delete;

  // A copy of the snapshot, or the default status when the worker is replacing it.
  UsbStatus status() const;

  // Queue a request; the outcome shows in the log and in later snapshots only. A request
  // that cannot be queued is dropped.
  void connect_device(std::string_view id);
  void disconnect_device(std::string_view id);
  void refresh();
  // Queues Shutdown and cuts the worker's waits short, without waiting for it to end
  // (shutdown() waits).
  void request_shutdown();

  // Asks the worker to stop and joins it (detaching it only if it takes longer than about
  // two seconds). Later calls do nothing.
  void shutdown();
  bool running() const;

  static constexpr std::chrono::milliseconds kJoinBound{2000};

 private:
  UsbService() = default;

  std::shared_ptr<UsbCommandChannel> channel_;
  std::shared_ptr<StatusSnapshot> snapshot_;
  std::shared_ptr<WorkerStop> stop_;
  std::thread worker_;
  std::future<void> worker_done_;
  mutable std::mutex state_mutex_;
  bool running_ = false;
};

}  // namespace kelta_usb
