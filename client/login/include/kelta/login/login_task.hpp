// The two pieces of the login screen that run away from the GUI thread: the login task on
// the request run time, and the terminal's power commands on the main run time.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelta/client/context.hpp"
#include "kelta/gui/message_box.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/login/login_model.hpp"
#include "kelta/sdk/api/slot.hpp"

namespace kelta_login {

// A failure notice of the login task: (title, message), shown as an error box.
using LoginNotice = std::pair<std::string, std::string>;

// What a login that went through leaves for the screen.
struct LoginOutcome {
  bool succeeded = false;
  std::string username;
  std::string display_name;
};

// What the screen and its login task share, behind one mutex; the GUI thread holds it only
// for a copy.
class LoginTaskRecord {
 public:
  // Marks a login as running, its earlier outcome dropped; false while one runs already.
  bool try_begin();
  bool logging_in() const;
  LoginOutcome outcome() const;

  // How a login ended, decided under the record's lock so that a frame sees the whole of it
  // or none: the notices are queued, the outcome kept, and no login runs any more.
  struct Ending {
    LoginOutcome outcome;
    std::vector<LoginNotice> notices;
  };
  void finish(const std::function<void(Ending&)>& decide);
  // A login that went through without the task (the QR code's).
  void succeed(std::string username, std::string display_name);
  // The notices queued so far, in order, and none left.
  std::vector<LoginNotice> take_notices();

 private:
  mutable std::mutex mutex_;
  bool logging_in_ = false;
  LoginOutcome outcome_;
  std::vector<LoginNotice> notices_;
};

// What a login task works with.
struct LoginTask {
  LoginCredentials credentials;
  std::shared_ptr<LoginTaskRecord> record;
  // The API client it posts with, and whose token it sets.
  kelta_api::ApiClientSlot* api_client = nullptr;
  // Where the login's user name (and password) are remembered.
  std::shared_ptr<kelta_client::ClientConfig> config;
  std::function<void()> repaint;
  // Where the configuration file's write after a login runs, so the next request on the
  // request run time need not wait for the file's sync.
  std::function<kelta_api::Runtime&()> main_runtime;
  // Run on the request run time as soon as the reply says the login went through (the
  // context's logged_in).
  std::function<void()> logged_in;
};

// The configuration file's write after a login, on `runtime`: what the login keeps is in the
// store (and the held values) already, for every reader, and only the disk is waited for
// there, not by a frame or the next request. Saves go one at a time, each rendering the store
// as it is then, so a late one never undoes a later change.
void write_config_on(kelta_api::Runtime& runtime);

// The login task: posts the credentials and reports only through the record. Runs on the
// request run time, which records the outcome and sets what the login keeps (name, saved
// password, server version) in the store and the held values in the same step; only the
// file's write goes to `main_runtime`.
asio::awaitable<void> login_request(LoginTask task);

// A reboot or power-off: `program` with the single argument `action`, after `delay`.
struct PowerCommand {
  std::filesystem::path program;
  std::string action;
  kelta_gui::Clock::duration delay{};
};

// Runs the command on `runtime` and waits for it there. A failure to start it is logged as an
// ERROR, a failing status as a WARN, and either is shown as an error box through `boxes`.
void run_power_command(kelta_api::Runtime& runtime, PowerCommand command, kelta_gui::MessageBoxManager boxes);

}  // namespace kelta_login
