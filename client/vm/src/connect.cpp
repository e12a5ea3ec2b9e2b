/*
 * Turns a connect request into a started client session: a coroutine asks the server for the VM's
 * connection data, checks the reply, and hands the blocking launch to a thread obtained from the
 * request's starter. The worker there runs the launcher and reports back through the sender, and a
 * retry worker repeats the launch with other credentials. Each path that returns sends one event,
 * Finished or AuthFailed, and failures other than a refused login also show a message box. The
 * launcher threads share one mutex-guarded slot for a single waiting worker.
 */
#include "kelta/vm/connect.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/http.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

using kelta_gui::MessageBoxKind;
using kelta_connection::ConnectResult;
using kelta_i18n::tr;
using kelta_log::LogLevel;

// Shared by the owner, the waiting thread and every starter handed out, so it lives until the last
// of them is gone. The mutex guards all the fields below it.
struct LaunchWorkers::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> job;
  bool idle = false;  // the worker waits and no job is handed to it yet
  bool closed = false;
};

LaunchWorkers::LaunchWorkers(ThreadStarter start_thread)
    : state_(std::make_shared<State>()), start_thread_(std::move(start_thread)) {
  // The thread captures the state and not the object, because the destructor does not join it. If
  // the start fails, idle stays false and every job takes the fallback in starter().
  auto started = start_thread_("the VM session launcher", [state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->idle = true;
      state->wake.wait(lock, [&] { return state->job || state->closed; });
      // A job is looked at before closed: one handed over just before the destructor ran is still
      // executed, and the next pass through the loop ends the thread.
      if (!state->job) return;  // closed
      // The exchange leaves the slot definitely empty, which a plain move from a std::function
      // does not promise; the wait condition depends on it.
      auto job = std::exchange(state->job, nullptr);
      // The job runs unlocked, so starters meanwhile see idle as false and go on to a thread of
      // their own instead of blocking for the whole launch.
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the worker waits again
      lock.lock();
    }
  });
  if (!started)
    kelta_log::log_fmt(LogLevel::Warn, tag, "No waiting launcher thread, each start makes its own: {}",
                       started.error());
}

LaunchWorkers::~LaunchWorkers() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->wake.notify_all();
}

std::expected<void, std::string> LaunchWorkers::run(std::string_view what, std::function<void()> job) {
  return starter()(what, std::move(job));
}

// A snapshot only: it is false until the new thread first reaches its wait, and a starter may
// claim the worker right after the call.
bool LaunchWorkers::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

ThreadStarter LaunchWorkers::starter() {
  // The request task may outlive the screen: it holds the workers' state, not the screen.
  return [state = state_, start = start_thread_](std::string_view what,
                                                  std::function<void()> job) -> std::expected<void, std::string> {
    {
      std::lock_guard lock(state->mutex);
      // closed must be tested too, since idle stays true after the waiting thread has ended.
      if (state->idle && !state->closed) {
        // Cleared here and not by the worker: a second caller arriving before the worker wakes
        // would otherwise overwrite the first job.
        state->idle = false;
        state->job = std::move(job);
        state->wake.notify_one();
        return {};
      }
    }
    // Reached with job untouched, as it is moved only in the branch that returns, and with the
    // mutex released, so starting a thread holds up nobody.
    return start(what, std::move(job));
  };
}

ConnectParts ConnectParts::real() {
  return ConnectParts{.session_config = kelta_connection::read_session_config,
                         .connect_vm = kelta_connection::connect_vm,
                         .retry_vm = kelta_connection::retry_vm};
}

std::string protocol_word(std::string_view method, std::string_view configured_connecttype) {
  if (method == "all") return std::string(configured_connecttype);
  return std::string(method);
}

std::string requested_type(std::string_view protocol) {
  if (kelta_connection::is_rdp_family(protocol)) return "rdp";
  return std::string(protocol);
}

// Both values are encoded so that an "&" in an id cannot begin another query parameter.
std::string vm_config_request_path(std::string_view vm_id, std::string_view requested) {
  return fmt::format("{}?vmid={}&reqconnectType={}", vm_config_path, kelta_api::percent_encode(vm_id),
                     kelta_api::percent_encode(requested));
}

// Each level's type is checked before it is read, as get throws on a mismatch; {"data":{"ip":7}}
// gives an empty string, which the caller treats as no address.
std::string vm_address(const Json& reply) {
  if (!reply.is_object()) return {};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return {};
  auto ip = data->find("ip");
  if (ip == data->end() || !ip->is_string()) return {};
  return ip->get<std::string>();
}

// No value means not refused, which includes a reply without "success". Anything there but boolean
// true refuses, even the string "true" or the number 1. An empty string is a refusal without a
// message, for which the caller puts its own text.
std::optional<std::string> refusal_text(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto success = reply.find("success");
  if (success == reply.end() || (success->is_boolean() && success->get<bool>())) return std::nullopt;
  auto message = reply.find("message");
  if (message != reply.end() && message->is_string()) return message->get<std::string>();
  return std::string();
}

std::string launch_error_text(std::string_view error) {
  // Failure keys are shown as they are, unless the catalogue gives one a text.
  if (auto text = kelta_i18n::translate(error)) return std::string(*text);
  return std::string(error);
}

std::string first_attempt_error_text(std::string_view error) {
  if (error.find("unknownip") != std::string_view::npos) return tr("vm.cannot_get_vm_ip");
  return launch_error_text(error);
}

// The request is taken by value so that it stays in the coroutine frame across the co_await; the
// references and the fail lambda below reach through it.
asio::awaitable<void> fetch_vm_connection(ConnectRequest request) {
  kelta_gui::MessageBoxManager& boxes = request.links.boxes;
  ConnectSender& sender = request.links.sender;
  auto fail = [&](const std::string& error) {
    kelta_log::log_fmt(LogLevel::Error, tag, "VM connection request failed: {}", error);
    boxes.show(MessageBoxKind::Error, tr("vm.request_error"), error, false);
    sender.send(ConnectEvent{ConnectEvent::Finished{request.vm_id, false}});
  };
  auto client = kelta_api::get_api_client(*request.api_client);
  if (!client) {
    fail(client.error());
    co_return;
  }
  auto reply = co_await client->get(vm_config_request_path(request.vm_id, request.requested));
  if (!reply) {
    fail(reply.error());
    co_return;
  }
  // A refusal never starts a client, whatever else the reply carries.
  if (auto refusal = refusal_text(*reply)) {
    kelta_log::log_fmt(LogLevel::Error, tag, "VM connection refused: '{}', vmid={}", *refusal, request.vm_id);
    boxes.show(MessageBoxKind::Error, tr("vm.vm_error"), refusal->empty() ? tr("vm.cannot_get_vm_ip") : *refusal,
               false);
    sender.send(ConnectEvent{ConnectEvent::Finished{request.vm_id, false}});
    co_return;
  }
  std::string address = vm_address(*reply);
  // A loopback address would point the client at this machine instead of the VM, so it counts as
  // missing.
  if (address.empty() || address == "127.0.0.1") {
    kelta_log::log_fmt(LogLevel::Error, tag, "VM ip invalid: '{}', vmid={}", address, request.vm_id);
    boxes.show(MessageBoxKind::Error, tr("vm.vm_error"), tr("vm.cannot_get_vm_ip"), false);
    sender.send(ConnectEvent{ConnectEvent::Finished{request.vm_id, false}});
    co_return;
  }
  // The launcher blocks while it starts the client: never on the request run time.
  kelta_connection::VmConnectRequest launch{.answer = std::move(*reply),
                                            .protocol = request.protocol,
                                            .vmid = request.vm_id,
                                            .display_name = request.display_name};
  // links is copied and the id in launch is a copy, because the failure branch below still needs
  // the request. The lambda is mutable so that it can move its captures on to the worker.
  auto started = request.start_thread(
      "the VM connection", [links = request.links, launch = std::move(launch)]() mutable {
        vm_connect_worker(std::move(links), std::move(launch));
      });
  if (!started) {
    boxes.show(MessageBoxKind::Error, tr("error.connection_failed"), started.error(), false);
    sender.send(ConnectEvent{ConnectEvent::Finished{request.vm_id, false}});
  }
}

void vm_connect_worker(ConnectLinks links, kelta_connection::VmConnectRequest request) {
  auto& [sender, boxes, launcher] = links;
  ConnectResult result = launcher->connect_vm(request, launcher->session_config());
  if (result.is_success()) {
    kelta_log::log_fmt(LogLevel::Info, tag, "Connection successful: {}", request.vmid);
    sender.send(ConnectEvent{ConnectEvent::Finished{request.vmid, true}});
    return;
  }
  if (const auto* refused = result.auth_failed()) {
    kelta_log::log_fmt(LogLevel::Warn, tag, "Auth failed: vm={}, user={}", refused->vmid, refused->username);
    // Braced initialisers are evaluated left to right, and refused points into result, so moving
    // the request last is sound. The event carries the request along, in the form the retry worker
    // takes as previous; the password is empty as none was entered here.
    sender.send(
        ConnectEvent{ConnectEvent::AuthFailed{refused->vmid, refused->username, std::string(), std::move(request)}});
    return;
  }
  const std::string text = result.error() ? result.error()->text : std::string();
  kelta_log::log_fmt(LogLevel::Error, tag, "Connection error: {}", text);
  boxes.show(MessageBoxKind::Error, tr("vm.vm_error"), first_attempt_error_text(text), false);
  sender.send(ConnectEvent{ConnectEvent::Finished{request.vmid, false}});
}

void vm_connect_retry_worker(ConnectLinks links, kelta_connection::VmConnectRequest previous,
                             kelta_connection::VmCredentials account) {
  auto& [sender, boxes, launcher] = links;
  auto launched = launcher->retry_vm(previous, account, launcher->session_config());
  // Two layers of failure: no launch result at all, whose error is shown untranslated, and below
  // it a result that itself reports a refused login or an error.
  if (!launched) {
    boxes.show(MessageBoxKind::Error, tr("vm.vm_error"), launched.error(), false);
    sender.send(ConnectEvent{ConnectEvent::Finished{previous.vmid, false}});
    return;
  }
  const ConnectResult& result = *launched;
  if (result.is_success()) {
    kelta_log::log_fmt(LogLevel::Info, tag, "Retry connection successful: {}", previous.vmid);
    sender.send(ConnectEvent{ConnectEvent::Finished{previous.vmid, true}});
    return;
  }
  if (const auto* refused = result.auth_failed()) {
    kelta_log::log_fmt(LogLevel::Warn, tag, "Retry auth failed: vm={}", refused->vmid);
    // Unlike the first attempt, this hands back the password just tried, together with the request
    // for a further retry.
    sender.send(ConnectEvent{
        ConnectEvent::AuthFailed{refused->vmid, refused->username, std::move(account.password), std::move(previous)}});
    return;
  }
  const std::string text = result.error() ? result.error()->text : std::string();
  kelta_log::log_fmt(LogLevel::Error, tag, "Retry connection error: {}", text);
  boxes.show(MessageBoxKind::Error, tr("vm.vm_error"), launch_error_text(text), false);
  sender.send(ConnectEvent{ConnectEvent::Finished{previous.vmid, false}});
}

}  // namespace kelta_vm
