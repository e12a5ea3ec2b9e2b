// The top-level application object: fonts and theme, the active screen (login before a
// login, VM screen after it), the shell's repaint schedule, and the footer drawn last.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelta/client/context.hpp"
#include "kelta/client/footer.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/gui/window_shell.hpp"

namespace kelta_client {

// What the shell needs of the login screen.
class LoginScreen {
 public:
  virtual ~LoginScreen() = default;
  virtual void update() = 0;
  virtual bool login_succeeded() const = 0;
  virtual std::string logged_in_username() const = 0;
  virtual std::string logged_in_display_name() const = 0;
  // A login screen built after a logout never logs in by itself.
  virtual void set_autologin(bool enabled) = 0;
  // The VM screen ended because the server no longer took the session's token: the login
  // screen says so, so that the user knows why they are back.
  virtual void tell_session_expired() {}
  // The background picture passes from screen to screen at a login and a logout (both
  // screens show the same one): the leaving screen gives up its texture, if it has one, and
  // the next one takes it instead of decoding and uploading the picture again.
  virtual std::optional<kelta_gui::TextureHandle> take_background() { return std::nullopt; }
  virtual void adopt_background(kelta_gui::TextureHandle) {}
};

// What the shell needs of the VM screen.
class VmScreen {
 public:
  virtual ~VmScreen() = default;
  virtual void update() = 0;
  virtual bool logout_requested() const = 0;
  // The logout came from the server refusing the token, not from the user.
  virtual bool session_expired() const { return false; }
  // As the login screen's.
  virtual std::optional<kelta_gui::TextureHandle> take_background() { return std::nullopt; }
  virtual void adopt_background(kelta_gui::TextureHandle) {}
};

// Built from the start-up context (its closures hold it), so every screen made through it
// works with the same values.
struct ScreenFactory {
  // The first login screen, with its pictures already uploaded.
  std::function<std::unique_ptr<LoginScreen>()> login_with_textures;
  // The login screen after a logout (it loads its pictures itself).
  std::function<std::unique_ptr<LoginScreen>()> login;
  std::function<std::unique_ptr<VmScreen>(const std::string& user, const std::string& display)> vm;
};

// The screens of a program, made once the start-up context exists.
using ScreensFor = std::function<ScreenFactory(const Context&)>;

class MainApp : public kelta_gui::ShellApp {
 public:
  struct Parts {
    // Complete (the program's is Context::system()); one lacking a part is refused.
    Context context;
    // The program's screens (client_screens): each one the shell switches to is set.
    ScreenFactory screens;
    // Default: the footer with the context's configured text.
    std::function<Footer()> make_footer;
    bool install_fonts = true;
  };

  static std::unique_ptr<MainApp> create(Parts parts);

  // One frame, on the GUI thread.
  void update() override;

 private:
  explicit MainApp(Parts parts);

  std::unique_ptr<LoginScreen> login_;
  std::unique_ptr<VmScreen> vm_;
  Footer footer_;
  kelta_gui::Clock::time_point last_focus_check_;
  bool logged_in_ = false;
  bool window_focused_ = true;
  Parts parts_;
};


}  // namespace kelta_client
