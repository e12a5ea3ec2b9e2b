// Connection requests of the VM screen: the fetch of a VM's connection data, the threads
// that hand it to the session launcher, and the reports they send back to the screen.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelta/client/context.hpp"
#include "kelta/connection/connection.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/sdk/api/records.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/util/channel.hpp"

namespace kelta_vm {

using kelta_api::Json;

inline constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(45);
inline constexpr std::uint32_t MAX_AUTH_RETRIES = 2;
inline constexpr std::string_view vm_config_path = "/api/custom/getVmConfig";

// A connection thread's report to the screen.
struct ConnectEvent {
  struct Finished {
    std::string vm_id;
    bool success = false;
  };
  struct AuthFailed {
    std::string vm_id;
    std::string username;  // what the credential dialog offers
    std::string password;
    // The refused launch, which a retry replays with the typed account.
    kelta_connection::VmConnectRequest request;
  };
  std::variant<Finished, AuthFailed> value;
};

using ConnectChannel = kelta_util::Channel<ConnectEvent>;
using ConnectSender = ConnectChannel::Sender;

// The launcher calls the threads make; the screen's tests put their own behind them.
struct ConnectParts {
  // The configuration and server version a launch takes, read anew for each one (a Save in
  // the settings window applies to the next launch).
  std::function<kelta_connection::SessionConfig()> session_config;
  std::function<kelta_connection::ConnectResult(const kelta_connection::VmConnectRequest& request,
                                                const kelta_connection::SessionConfig& config)>
      connect_vm;
  std::function<std::expected<kelta_connection::ConnectResult, std::string>(
      const kelta_connection::VmConnectRequest& previous, const kelta_connection::VmCredentials& account,
      const kelta_connection::SessionConfig& config)>
      retry_vm;

  static ConnectParts real();
};

// "all" becomes the configured connection type.
std::string protocol_word(std::string_view method, std::string_view configured_connecttype);
// What the server is asked for: the RDP family as "rdp", every other word unchanged.
std::string requested_type(std::string_view protocol);
// The request path with both values percent-encoded.
std::string vm_config_request_path(std::string_view vm_id, std::string_view requested);
// data.ip when it is a string; otherwise empty.
std::string vm_address(const Json& reply);
// For a reply whose "success" is there and not true: its "message" when that is a string,
// else the empty text. None for any other reply.
std::optional<std::string> refusal_text(const Json& reply);
// What the error box shows for a launch failure: the catalogue's text of a failure key that
// has one, else the failure text itself.
std::string launch_error_text(std::string_view error);
// The box text for a first attempt's launcher error.
std::string first_attempt_error_text(std::string_view error);

// Starts `body` on a thread of its own; the error text when the system gives none. The
// client's context hands its own down; tests put theirs behind it.
using kelta_client::ThreadStarter;

// Where the launcher's blocking work runs: a worker made when the VM screen opens waits for
// starts, so a click's start makes no thread of its own; a start that finds it busy (an
// earlier one still watching its client) gets a thread of its own, so no start waits behind
// another. Dropped with the screen: the waiting worker ends, a start under way finishes first.
class LaunchWorkers {
 public:
  // Makes the worker through `start_thread`; without one (the system gave none), every start
  // gets a thread of its own.
  explicit LaunchWorkers(ThreadStarter start_thread);
  ~LaunchWorkers();
  LaunchWorkers(const LaunchWorkers&) = delete;
  LaunchWorkers& operator=(const LaunchWorkers&) = delete;

  // Runs `job` on the waiting worker, or on a thread named `what` when it is busy; the error
  // text when no thread could start.
  std::expected<void, std::string> run(std::string_view what, std::function<void()> job);
  // A starter that runs through run() (what ConnectRequest takes).
  ThreadStarter starter();
  // The worker waits for a start now.
  bool waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  ThreadStarter start_thread_;
};

// What every connection thread reports through and launches with.
struct ConnectLinks {
  ConnectSender sender;
  kelta_gui::MessageBoxManager boxes;
  std::shared_ptr<const ConnectParts> launcher;
};

struct ConnectRequest {
  ConnectLinks links;
  std::string vm_id;
  std::string requested;
  std::string protocol;
  std::string display_name;
  // The screen's: its launcher thread's starter, and the slot whose client the data is
  // fetched with (it outlives the task).
  ThreadStarter start_thread;
  kelta_api::ApiClientSlot* api_client = nullptr;
};

// The task on the request run time: fetches the data and starts the connect thread.
asio::awaitable<void> fetch_vm_connection(ConnectRequest request);

// Thread bodies (blocking; never on the GUI thread or the request run time): the first
// attempt, and a second one of the refused `previous` with the credentials typed into the
// retry dialog.
void vm_connect_worker(ConnectLinks links, kelta_connection::VmConnectRequest request);
void vm_connect_retry_worker(ConnectLinks links, kelta_connection::VmConnectRequest previous,
                             kelta_connection::VmCredentials account);

}  // namespace kelta_vm
