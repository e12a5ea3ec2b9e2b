// A session launcher for the VM screen's tests: records every call and answers from a script.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelta/vm/connect.hpp"

namespace kelta_vm_test {

using kelta_vm::ConnectParts;
using kelta_vm::Json;

using kelta_connection::ConnectResult;

struct FakeLauncher {
  struct Call {
    std::string protocol, vm_id, name, user, password;
    Json reply;  // the reply of the request it launched (a retry: of the refused one)
    bool retry = false;
    std::string server_version;  // the one the launch was handed
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::deque<ConnectResult> answers;
  // What the launcher hands a launch as the configuration.
  kelta_connection::SessionConfig session;

  std::shared_ptr<const ConnectParts> make() {
    using kelta_connection::SessionConfig;
    using kelta_connection::VmConnectRequest;
    auto l = std::make_shared<ConnectParts>();
    l->session_config = [this] { return session; };
    l->connect_vm = [this](const VmConnectRequest& r, const SessionConfig& config) {
      return record({r.protocol, r.vmid, r.display_name, "", "", r.answer, false, config.server_version});
    };
    l->retry_vm = [this](const VmConnectRequest& r, const kelta_connection::VmCredentials& account,
                         const SessionConfig& config) -> std::expected<ConnectResult, std::string> {
      return record({r.protocol, r.vmid, r.display_name, account.user, account.password, r.answer, true,
                     config.server_version});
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
