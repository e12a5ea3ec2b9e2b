/*
 * Runs a direct connect off the GUI thread and resets its form. LoginFlow::connect_direct hands
 * the worker a request, and the outcome goes to the log alone.
 */
#include "kelta/login/direct_connect_flow.hpp"

#include "kelta/sdk/log/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_log::LogLevel;

}  // namespace

void direct_connect_worker(DirectConnectMethod method, const kelta_connection::DirectConnectRequest& request,
                           const ConnectDirectFn& connect) {
  std::string_view name = direct_connect_method_text(method);
  kelta_log::log_fmt(LogLevel::Info, tag, "Starting {} direct connect to: {}", name, request.host);
  kelta_connection::ConnectResult result = connect(request.protocol, request.host, request.user, request.password);
  kelta_log::log_fmt(LogLevel::Info, tag, "{} direct connect result: {}", name, result);
}

// Wipes what was typed, the password included, but leaves form_.method as chosen.
void DirectConnectFlow::cancel() {
  open_ = false;
  form_.host.clear();
  form_.username.clear();
  form_.password.clear();
  form_.connecting = false;
}

}  // namespace kelta_login
