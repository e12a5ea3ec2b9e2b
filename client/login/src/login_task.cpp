// The login task and the terminal's power commands: the two pieces of the login screen that
// run away from the GUI thread.
#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <thread>

#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_task.hpp"
#include "kelta/sdk/api/records.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_login {
namespace {

constexpr std::string_view tag = "ui_login";
using kelta_log::LogLevel;
using kelta_log::log_fmt;

// Said once per process: the password itself still goes, as configured.
void warn_if_plain_http(std::string_view base_url) {
  static std::atomic<bool> warned{false};
  if (!kelta_util::ascii_lower(base_url).starts_with("http://")) return;
  if (warned.exchange(true)) return;
  kelta_log::log_message(LogLevel::Warn, tag,
                         "The server address uses plain HTTP: login credentials are sent unencrypted");
}

// An error text may quote what was sent (a server echoing the request in its error page);
// the password never reaches a log line or a message box that way.
std::string without_secret(std::string_view text, std::string_view secret) {
  return kelta_util::without_secrets(text, {secret});
}

std::string display_name_of(std::string_view username) {
  return std::string(username.substr(0, username.find('@')));
}

}  // namespace

bool LoginTaskRecord::try_begin() {
  std::lock_guard lock(mutex_);
  if (logging_in_) return false;
  logging_in_ = true;
  outcome_ = LoginOutcome{};
  return true;
}

bool LoginTaskRecord::logging_in() const {
  std::lock_guard lock(mutex_);
  return logging_in_;
}

LoginOutcome LoginTaskRecord::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void LoginTaskRecord::finish(const std::function<void(Ending&)>& decide) {
  std::lock_guard lock(mutex_);
  logging_in_ = false;
  Ending ending;
  decide(ending);
  outcome_ = std::move(ending.outcome);
  for (auto& n : ending.notices) notices_.push_back(std::move(n));
}

void LoginTaskRecord::succeed(std::string username, std::string display_name) {
  std::lock_guard lock(mutex_);
  outcome_ = LoginOutcome{true, std::move(username), std::move(display_name)};
}

std::vector<LoginNotice> LoginTaskRecord::take_notices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

namespace {

using LoginResult = std::expected<kelta_api::LoginResponse, std::string>;

LoginResult read_reply(const kelta_api::KeltaClient& client, kelta_api::ApiResult reply) {
  if (!reply) return std::unexpected(reply.error());
  auto parsed = kelta_api::LoginResponse::deserialize(*reply);
  if (!parsed) return std::unexpected(fmt::format("Parse login response: {}", parsed.error()));
  if (parsed->success && parsed->data) {
    kelta_api::KeltaClient copy = client;  // shares the token store of the held client
    copy.set_token(parsed->data->access_token);
  }
  return std::move(*parsed);
}

// Everything after the answer, under the lock of the task's record: the outcome, the token,
// and what the login keeps (the server's version, the user's name and password) set in the
// store and the held values in the same step, so whoever sees the outcome sees them too. It
// writes nothing to the file. True when the login went through.
bool finish_login(const LoginTask& task, const LoginResult& result) {
  const LoginCredentials& sent = task.credentials;
  // In MAC mode the "password" is the address already in the user name: nothing to hide.
  std::string_view secret = sent.mac_mode ? std::string_view() : sent.password;
  bool succeeded = false;
  // The setters below store at once and leave the file to write_config_on.
  kelta_config::SaveBatch batch;
  task.record->finish([&](LoginTaskRecord::Ending& ending) {
    // A failure is titled by what started the login: the form's user did not ask for an
    // automatic one.
    const std::string title = kelta_i18n::tr(sent.automatic ? "login.auto_login_failed" : "login.login_failed");
    auto notify = [&](std::string message) { ending.notices.emplace_back(title, std::move(message)); };

    if (!result) {
      std::string error = without_secret(result.error(), secret);
      kelta_log::log_fmt(LogLevel::Error, tag, "Auto login network error: {}", error);
      // A refused login is no network fault and no expired token: the name or password was
      // not taken. The raw text stays in the log line above.
      if (kelta_api::is_unauthorized(error)) {
        notify(kelta_i18n::tr("login.invalid_credentials"));
      } else {
        notify(fmt::format("{}: {}", kelta_i18n::tr("error.network"), error));
      }
      return;
    }
    if (!result->success) {
      std::string message = without_secret(result->message.value_or("Auto login failed"), secret);
      kelta_log::log_fmt(LogLevel::Info, tag, "Auto login failed: {}", message);
      notify(message);
      return;
    }
    if (!result->data) {
      notify(kelta_i18n::tr("login.format_error"));
      return;
    }
    const kelta_api::LoginData& data = *result->data;
    kelta_api::set_api_token(*task.api_client, data.access_token);
    if (data.version) task.config->set_server_version(*data.version);
    kelta_log::log_fmt(LogLevel::Info, tag, "login data {}",
                       without_secret(kelta_api::readable(*result), secret));

    ending.outcome = LoginOutcome{true, sent.username, data.name ? *data.name : display_name_of(sent.username)};

    if (!sent.mac_mode) {
      if (auto saved = task.config->remember_login(sent.username, sent.password); !saved)
        kelta_log::log_fmt(LogLevel::Error, tag, "Failed to save password: {}", saved.error());
    }
    succeeded = true;
  });
  batch.leave_write_to_caller();
  // The screen may sleep for seconds between frames; show the outcome now, not after the sync.
  if (task.repaint) task.repaint();
  return succeeded;
}

}  // namespace

asio::awaitable<void> login_request(LoginTask task) {
  auto client = kelta_api::get_api_client(*task.api_client);
  if (!client) {
    finish_login(task, std::unexpected(client.error()));
    co_return;
  }
  warn_if_plain_http(client->base_url());
  auto reply = co_await client->post("/api/custom/login", login_request_body(task.credentials));
  LoginResult result = read_reply(*client, std::move(reply));
  // The client holds the token now: the next screen's first request leaves at once, on this
  // worker, not after the frame that builds the screen.
  if (result && result->success && result->data && task.logged_in) task.logged_in();
  // The outcome and the values it keeps are recorded here, as the reply is read: a frame
  // that looks for them finds them, whatever the main run time is busy with.
  if (!finish_login(task, result)) co_return;
  // Only the file's write goes to the main run time: the request thread is at once free for
  // the VM list the next screen asks for, which would otherwise wait for the file's sync.
  write_config_on(task.main_runtime());
}

void write_config_on(kelta_api::Runtime& runtime) {
  runtime.spawn([]() -> asio::awaitable<void> {
    if (auto saved = kelta_config::save(); !saved)
      kelta_log::log_fmt(LogLevel::Error, tag, "Failed to save config: {}", saved.error());
    co_return;
  });
}

void run_power_command(kelta_api::Runtime& runtime, PowerCommand command, kelta_gui::MessageBoxManager boxes) {
  runtime.spawn([program = std::move(command.program), action = std::move(command.action), delay = command.delay,
                 boxes]() -> asio::awaitable<void> {
    // A plain sleep on purpose: it holds one worker of the main run time, nothing else.
    std::this_thread::sleep_for(delay);
    // The user was told the terminal goes down in a moment: when it does not, say so.
    auto report = [&](const std::string& reason) {
      boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("common.error"),
                 kelta_i18n::tr(action == "reboot" ? "system.reboot_failed" : "system.shutdown_failed",
                                {{"error", reason}}),
                 false);
    };
    kelta_process::RunOptions options;
    options.time_limit = kelta_process::time_limits::kPower;
    // Its words go where they went before, to our standard error.
    options.stderr_mode = kelta_process::Stdio::Inherit;
    auto ran = kelta_process::run_capture({program.string(), action}, options);
    if (!ran) {
      log_fmt(LogLevel::Error, tag, "Cannot start {} {}: {}", program.string(), action, ran.error());
      report(ran.error());
    } else if (!ran->status.success()) {
      log_fmt(LogLevel::Warn, tag, "{} {} failed: {}", program.string(), action, ran->status.describe());
      report(ran->status.describe());
    }
    co_return;
  });
}

}  // namespace kelta_login
