// The bodies of the windows over the login screen and the frame's input query: ImGui only,
// each drawing a flow's state and saying what was asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/login/direct_connect_model.hpp"
#include "kelta/login/qr_flow.hpp"
#include "kelta/login/registration_model.hpp"

namespace kelta_login {

struct LoginInputState {
  bool focused = false;
  bool settings_shortcut = false;
};
// The focus flag as given (the context's) and whether Ctrl+Alt+K was pressed this frame (K by
// its scan code, other modifiers not looked at).
LoginInputState login_input_state(bool focused);

// The generator's decoded picture as the texture "qr_code"; none when it cannot be uploaded.
std::optional<kelta_gui::TextureHandle> load_qr_texture(const kelta_gui::Image& picture);

// The translucent light plate under a status text drawn over the code.
inline constexpr unsigned qr_overlay_plate_color = 0xE6FFFFFFu;  // white, alpha 230 (ABGR)

// What the QR window asks for in one frame.
struct QrWindowAsks {
  bool refresh = false;  // a new code
  bool close = false;
};

// The body of the QR window, showing `texture` as the code. The flags of `asks` are only ever
// set here; a running countdown asks for a frame a second later through `repaint_after`.
void qr_login_view(const QrFlow& qr, const std::optional<kelta_gui::TextureHandle>& texture,
                   const std::function<void(kelta_gui::Clock::duration)>& repaint_after, QrWindowAsks& asks);

// The registration dialog's outcome in one frame.
enum class RegisterOutcome { None, Cancel, Submit };

// The dialog's body (the window around it is the screen's). Edits `form` in place; the
// copies are this frame's view of the domain list.
RegisterOutcome register_dialog(RegistrationForm& form, const std::vector<std::string>& domains,
                                bool loading, const std::string& error);

// The direct-connect window's body; the two flags are only ever set here.
void direct_connect_window(DirectConnectForm& form, bool& connect_requested, bool& cancel_requested);

}  // namespace kelta_login
