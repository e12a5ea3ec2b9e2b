#include "kelta/connect/app.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "kelta/connect/ipc.hpp"
#include "kelta/connect/moonlight_process.hpp"
#include "kelta/connect/rdp_process.hpp"
#include "kelta/connect/usb_service.hpp"
#include "kelta/connection/freerdp.hpp"
#include "kelta/connection/option_probe.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/glib_calls.hpp"
#include "kelta/usbredir/service.hpp"
#include "stop_signals.hpp"

namespace kelta_connect {

using kelta_log::log_fmt;
using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "app";

// The exit slot shared by the driver's wait loop and the client's exit callback, which wakes
// the loop.
struct RdpExitSlot {
  std::mutex mutex;
  std::condition_variable stored;
  std::optional<std::int32_t> code;
};

// How often the wait loop passes over GLib's default main context once GLib is in.
constexpr auto kGlibPass = std::chrono::milliseconds(10);

// The program's exit status for the client's last exit code.
int session_status(std::int32_t code) {
  if (!rdp_exit_message(code)) return 0;  // a normal end
  if (code < 0 || code > 255) return 255;
  return code;
}

// A client that ends this soon, without ever reaching the socket, did not run a session: with
// code 1 (a client started without a display ends so at once) that is a failure of the
// runner, not the normal end it is after a session; with 23 it refused an option.
constexpr auto kQuickEnd = std::chrono::seconds(5);

// The client's command-line error, its answer to an option it does not know.
constexpr std::int32_t kOptionRefused = 23;

void log_stop_signal(int signal) {
  const char* name = sigabbrev_np(signal);
  log_fmt(LogLevel::Warn, kTag, "Stop signal {} (SIG{}) received, ending the session", signal,
          name ? name : "?");
}

}  // namespace

bool is_credential_reentry_code(std::int32_t code) {
  switch (code) {
    case 132: case 134: case 135: case 148: case 149: case 151: case 152: case 154:
    case 155: case 157: case 159:
      return true;
    default:
      return false;
  }
}

void apply_credentials(std::vector<std::string>& rdp_args, const std::string& username,
                       const std::string& password) {
  bool user_seen = false;
  bool password_seen = false;
  for (auto& arg : rdp_args) {
    if (arg.starts_with("/u:")) {
      arg = "/u:" + username;
      user_seen = true;
    } else if (arg.starts_with("/p:")) {
      arg = "/p:" + password;
      password_seen = true;
    }
  }
  if (!user_seen) rdp_args.push_back("/u:" + username);
  if (!password_seen) rdp_args.push_back("/p:" + password);
}

SessionParts default_session_parts() {
  SessionParts parts;
  parts.find_client = [](std::string_view version) {
    return kelta_connection::find_freerdp_executable(version, true);
  };
  parts.find_moonlight = [] { return find_moonlight_executable(); };
  parts.ask_credentials = show_credential_dialog;
  parts.usb_environment = kelta_usb::UsbWorkerEnvironment::system;
  return parts;
}

std::expected<int, std::string> run_rdp(RdpSessionArgs args) {
  return run_rdp(std::move(args), default_session_parts());
}

std::expected<int, std::string> run_rdp(RdpSessionArgs args, const SessionParts& parts) {
  auto found = parts.find_client(args.freerdp_version);
  if (!found) return std::unexpected(std::string("failed to locate direct xfreerdp executable"));
  const std::string client = kelta_util::utf8_lossy(found->string());

  auto usb_slot = std::make_shared<UsbServiceSlot>();
  const std::filesystem::path base = parts.socket_path.empty() ? ipc_socket_base() : std::filesystem::path();
  auto started = parts.socket_path.empty() ? IpcServer::start_private(base, usb_slot)
                                           : IpcServer::start(parts.socket_path, usb_slot);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<IpcServer> ipc = std::move(*started);
  const std::string socket_path = ipc->socket_path();
  log_fmt(LogLevel::Info, kTag, "IPC socket: {}", socket_path);

  if (args.usb && args.spice_vv && !args.spice_vv->empty()) {
    auto service = start_usb_service(
        {.spice_vv = *args.spice_vv, .auto_connect = args.usb_auto_connect, .blackusb = args.blackusb}, kTag,
        parts.usb_environment());
    if (!service) {
      ipc.reset();
      return std::unexpected(service.error());
    }
    std::lock_guard lock(usb_slot->mutex);
    usb_slot->service = std::move(*service);
  }

  auto exit_slot = std::make_shared<RdpExitSlot>();
  auto process = std::make_unique<RdpProcess>();
  process->set_exit_callback([exit_slot](std::int32_t code) {
    log_fmt(LogLevel::Info, kTag, "RDP disconnected, exit_code={}", code);
    std::lock_guard lock(exit_slot->mutex);
    exit_slot->code = code;
    exit_slot->stored.notify_all();
  });
  process->set_error_callback(
      [](std::string_view text) { log_fmt(LogLevel::Error, kTag, "RDP error: {}", text); });

  // The launch settings: changed only by a credential re-entry.
  std::vector<std::string> rdp_args = std::move(args.rdp_args);
  std::string username = std::move(args.username);
  std::string password = std::move(args.password);

  // A stock client refuses the socket option and exits without connecting; such a client
  // then runs without it and USB follows the automatic connection alone.
  std::optional<std::string> ipc_option = socket_path;
  // A new answer is kept once the client has been started: the write syncs to disk, and the
  // first start need not wait for that.
  kelta_connection::IpcOptionAnswer option_answer = kelta_connection::ipc_option_answer(client, socket_path);
  auto keep_option_answer = [&] {
    if (auto keep = std::exchange(option_answer.keep, {})) keep();
  };
  if (!option_answer.accepted) {
    log_fmt(LogLevel::Warn, kTag,
            "The RDP client does not accept /kelta-ipc, USB control from the client is "
            "unavailable");
    ipc_option.reset();
  }

  // The order of every end: the client, then the IPC server, then the USB service.
  auto shutdown = [&] {
    process.reset();
    ipc.reset();
    exit_slot.reset();
    usb_slot.reset();
  };
  auto end_by_signal = [&](int signal) {
    log_stop_signal(signal);
    shutdown();
    return stop_signal_status(signal);
  };

  if (int signal = stop_signal()) {
    keep_option_answer();
    return end_by_signal(signal);
  }
  auto started_at = std::chrono::steady_clock::now();
  auto start_client = [&] {
    started_at = std::chrono::steady_clock::now();
    return process->spawn(client, rdp_args,
                          {.fullscreen = args.fullscreen,
                           .multimon = args.multimon,
                           .width = args.width,
                           .height = args.height,
                           .socket_path = ipc_option,
                           .menubar = args.menubar});
  };
  auto ended_at_once = [&] {
    return std::chrono::steady_clock::now() - started_at < kQuickEnd && ipc->connections() == 0;
  };
  const auto first_start = start_client();
  keep_option_answer();
  if (!first_start) {
    shutdown();
    return std::unexpected(first_start.error());
  }
  // Folders of runners that were killed, from both places a runner may have used: swept once
  // the client runs, since a /tmp of thousands of entries takes a while to read and the
  // session need not wait for it.
  if (!base.empty()) {
    remove_stale_private_dirs(base);
    if (base != "/tmp") remove_stale_private_dirs("/tmp");
  }
  // A later start of the same session: a code of the run before is never taken for its end.
  // False when the start failed (logged) and the session has been shut down.
  auto relaunch = [&] {
    {
      std::lock_guard lock(exit_slot->mutex);
      exit_slot->code.reset();
    }
    if (auto r = start_client(); !r) {
      log_fmt(LogLevel::Error, kTag, "failed to relaunch xfreerdp: {}", r.error());
      shutdown();
      return false;
    }
    return true;
  };
  bool retried_without_option = false;

  for (;;) {
    std::int32_t code = 0;
    for (;;) {
      if (int signal = stop_signal()) return end_by_signal(signal);
      // Without GLib in the process a pass has nothing to serve: the loop then sleeps until
      // the client's end, looking for a stop signal now and then.
      const bool served = kelta_usb::glib::iterate_default_context();
      std::unique_lock lock(exit_slot->mutex);
      if (exit_slot->stored.wait_for(lock, served ? kGlibPass : kStopSignalCheck,
                                     [&] { return exit_slot->code.has_value(); })) {
        code = *exit_slot->code;
        break;
      }
    }

    // The probe's answer (or the kept one) was wrong for this start: the option the client
    // refuses is dropped once, and USB follows the automatic connection alone.
    if (code == kOptionRefused && ipc_option && !retried_without_option && ended_at_once()) {
      log_fmt(LogLevel::Warn, kTag,
              "The RDP client refused /kelta-ipc at its start, starting it again without it");
      retried_without_option = true;
      ipc_option.reset();
      if (!relaunch()) return session_status(code);
      continue;
    }

    if (!is_credential_reentry_code(code)) {
      log_fmt(LogLevel::Info, kTag, "RDP exited (code={}), quitting application", code);
      const bool never_ran = code == 1 && ended_at_once();
      shutdown();
      if (never_ran) {
        log_fmt(LogLevel::Error, kTag,
                "The RDP client ended with code 1 at once without connecting; the session "
                "could not start");
        return kelta_connection::kSessionRunnerFailureStatus;
      }
      return session_status(code);
    }

    log_fmt(LogLevel::Info, kTag, "Auth error (code={}), showing credential dialog on main thread",
            code);
    auto reply = parts.ask_credentials(username, rdp_exit_message(code));
    // A signal closes the window too; it is never the user's answer.
    if (int signal = stop_signal()) return end_by_signal(signal);
    if (!reply) {
      // Not the user's answer: the session ends with the client's code, so the caller
      // still learns that the account was refused.
      log_fmt(LogLevel::Warn, kTag, "Credential dialog could not be opened: {}", reply.error());
      log_fmt(LogLevel::Info, kTag, "RDP exited (code={}), quitting application", code);
      shutdown();
      return session_status(code);
    }
    if (!*reply) {
      log_fmt(LogLevel::Info, kTag, "User cancelled auth dialog, quitting");
      shutdown();
      return 0;
    }
    username = (*reply)->username;
    password = (*reply)->password;
    apply_credentials(rdp_args, username, password);
    log_fmt(LogLevel::Info, kTag, "Retrying RDP connection with new credentials");
    if (!relaunch()) return session_status(code);
  }
}

std::expected<int, std::string> run_moonlight(kelta_connection::MoonlightWrapperArgs args) {
  return run_moonlight(std::move(args), default_session_parts());
}

std::expected<int, std::string> run_moonlight(kelta_connection::MoonlightWrapperArgs args,
                                              const SessionParts& parts) {
  log_fmt(LogLevel::Info, kTag, "Moonlight mode: title={}", args.title);

  std::shared_ptr<SessionUsbService> usb;
  if (args.usb) {
    if (!args.spice_vv) {
      log_fmt(LogLevel::Info, kTag, "USB enabled but no spice_vv config, skipping USB service");
    } else {
      auto service = start_usb_service(
          {.spice_vv = *args.spice_vv, .auto_connect = args.usb_auto_connect, .blackusb = args.blackusb}, kTag,
          parts.usb_environment());
      if (!service) return std::unexpected(service.error());
      usb = std::move(*service);
    }
  }

  auto path = parts.find_moonlight();
  if (!path) return std::unexpected(std::string("moonlight executable not found"));
  const std::string client = kelta_util::utf8_lossy(path->string());
  log_fmt(LogLevel::Info, kTag, "Moonlight path: {}", client);

  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool value = false;
  };
  auto done = std::make_shared<Done>();
  auto process = std::make_unique<MoonlightProcess>();
  process->set_exit_callback([done](std::int32_t code) {
    log_fmt(LogLevel::Info, kTag, "Moonlight exited (code={})", code);
    std::lock_guard lock(done->mutex);
    done->value = true;
    done->cv.notify_all();
  });
  process->set_error_callback(
      [](std::string_view text) { log_fmt(LogLevel::Error, kTag, "Moonlight error: {}", text); });

  if (auto r = process->spawn(client, args.moonlight_args); !r) {
    process.reset();
    usb.reset();
    return std::unexpected(r.error());
  }
  for (;;) {
    std::unique_lock lock(done->mutex);
    if (done->cv.wait_for(lock, kStopSignalCheck, [&] { return done->value; })) break;
    lock.unlock();
    if (int signal = stop_signal()) {
      log_stop_signal(signal);
      process.reset();
      usb.reset();
      return stop_signal_status(signal);
    }
  }
  done.reset();
  process.reset();
  usb.reset();
  log_fmt(LogLevel::Info, kTag, "Moonlight session ended");
  return 0;
}

}  // namespace kelta_connect
