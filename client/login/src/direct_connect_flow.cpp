#include "kelta/login/direct_connect_flow.hpp"

#include "kelta/sdk/log.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_log::LogLevel;

}  // namespace

void direct_connect_worker(std::string host, std::string username, std::string password,
                           DirectConnectMethod method, const ConnectDirectFn& connect) {
  std::string_view name = direct_connect_method_text(method);
  kelta_log::log_fmt(LogLevel::Info, tag, "Starting {} direct connect to: {}", name, host);
  kelta_connection::ConnectResult result = connect(direct_connect_protocol(method), host, username, password);
  kelta_log::log_fmt(LogLevel::Info, tag, "{} direct connect result: {}", name, result);
}

void DirectConnectFlow::cancel() {
  open_ = false;
  form_.host.clear();
  form_.username.clear();
  form_.password.clear();
  form_.connecting = false;
}

}  // namespace kelta_login
