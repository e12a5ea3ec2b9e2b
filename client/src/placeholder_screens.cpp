// Stand-in screens so the shell runs end to end before the real login and VM screens
// exist. The login stand-in contacts no server: "Continue" reports a finished login under
// the typed name. The VM stand-in offers a logout.
#include <imgui.h>

#include "kelta/client/app.hpp"
#include "kelta/gui/widgets.hpp"

namespace kelta_client {
namespace {

// Centres the next window on every frame, so it follows a resized viewport. With a viewport at (0,
// 0) of 1280 by 800 the position is (640, 400), and the pivot of 0.5 puts the window's middle
// there. The height of 0 fits the content. The caller must close the window with ImGui::End().
void begin_centre_window(const char* name) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(360, 0), ImGuiCond_Always);
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
}

// Works by polling: update() draws and notes the click, and the owner then reads
// login_succeeded(). The flag is never cleared, so a finished login stays reported for the life of
// the object.
class PlaceholderLogin final : public LoginScreen {
 public:
  // The saved name only fills the field at first; edits stay in this copy and are not written back
  // to the configuration.
  PlaceholderLogin(const Context& context)
      : username_(context.config->values().username), repaint_after_(context.repaint_after),
        focused_(context.focused) {}

  void update() override {
    // Asks for a repaint after 10 seconds with focus and after 60 without.
    repaint_after_(focused_() ? std::chrono::seconds(10) : std::chrono::seconds(60));
    begin_centre_window("Login (placeholder)");
    kelta_gui::ui::text("The login screen is not part of this build yet.");
    kelta_gui::ui::input_text("User name", username_);
    // The button comes first in the condition because calling it also draws it; testing the name
    // first would make it vanish while the field is empty.
    if (kelta_gui::ui::button("Continue") && !username_.empty()) succeeded_ = true;
    ImGui::End();
  }
  bool login_succeeded() const override { return succeeded_; }
  std::string logged_in_username() const override { return username_; }
  std::string logged_in_display_name() const override { return username_; }
  // Ignored, since success comes only from the button.
  void set_autologin(bool) override {}

 private:
  std::string username_;
  std::function<void(kelta_gui::Clock::duration)> repaint_after_;
  std::function<bool()> focused_;
  bool succeeded_ = false;
};

// Shows the names given at construction and, like the login, latches its one request until the
// object is replaced.
class PlaceholderVm final : public VmScreen {
 public:
  PlaceholderVm(std::string user, std::string display)
      : user_(std::move(user)), display_(std::move(display)) {}

  void update() override {
    begin_centre_window("Desktops (placeholder)");
    kelta_gui::ui::text("Logged in as " + display_ + " (" + user_ + ")");
    if (kelta_gui::ui::button("Log out")) logout_ = true;
    ImGui::End();
  }
  bool logout_requested() const override { return logout_; }

 private:
  std::string user_, display_;
  bool logout_ = false;
};

}  // namespace

ScreenFactory placeholder_screens(const Context& context) {
  ScreenFactory f;
  // The context is captured by value, so the factory can be used after the argument is gone.
  f.login_with_textures = [context] { return std::make_unique<PlaceholderLogin>(context); };
  f.login = f.login_with_textures;
  f.vm = [](const std::string& user, const std::string& display) {
    return std::make_unique<PlaceholderVm>(user, display);
  };
  return f;
}

}  // namespace kelta_client
