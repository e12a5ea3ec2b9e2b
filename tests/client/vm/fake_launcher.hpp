// A session launcher for the VM screen's tests: records every call and answers from a script.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelta/vm/connect.hpp"

namespace kelta_vm_test {

using kelta_vm::ConnectLauncher;
using kelta_vm::Json;

using kelta_connection::ConnectResult;

struct FakeLauncher {
  struct Call {
    std::string protocol, vm_id, name, user, password;
    Json reply;  // the reply (first attempt) or the connection data (retry) it was given
    bool retry = false;
    std::string server_version;  // a retry's: the one its parameters were built with
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::deque<ConnectResult> answers;
  // What the launcher hands a launch as the configuration.
  kelta_connection::SessionConfig session;

  std::shared_ptr<const ConnectLauncher> make() {
    auto l = std::make_shared<ConnectLauncher>();
    l->session_config = [this] { return session; };
    l->connect_vm = [this](const Json& reply, std::string_view protocol, std::string_view id, std::string_view name) {
      return record({std::string(protocol), std::string(id), std::string(name), "", "", reply, false, ""});
    };
    l->launch = [this](const Json& data, const kelta_connection::ConnectionContext& context, std::string_view protocol,
                       const kelta_connection::VmCredentials& account, const kelta_connection::VmCredentials&,
                       std::string_view id, std::string_view name) {
      return record({std::string(protocol), std::string(id), std::string(name), account.user, account.password, data,
                     true, context.config.server_version});
    };
    return l;
  }
  ConnectResult record(Call call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (answers.empty()) return ConnectResult::success();
    auto r = answers.front();
    answers.pop_front();
    return r;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

}  // namespace kelta_vm_test
