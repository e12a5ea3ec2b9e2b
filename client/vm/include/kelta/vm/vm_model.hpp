// The VM screen's rules as plain functions of plain values: what the screen asks for after a
// list arrives, which card is the favourite, what the user button says, how often it repaints
// and where the connecting overlay stands. Neither drawing nor threads nor the store here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/repaint.hpp"
#include "kelta/vm/vm_list.hpp"

namespace kelta_vm {

using kelta_gui::Clock;

// What the auto-connect asks for after a list arrived: the favourite when it is listed and
// running, else the only VM (connected when running, powered on when stopped).
struct AutoConnectPlan {
  enum class Step { Nothing, ConnectFavorite, ConnectSingle, PowerOnSingle };
  enum class FavoriteSeen { NotAsked, NotRunning, NotListed };
  Step step = Step::Nothing;
  // The VM of the step (an index into the list), and the type to connect with.
  std::size_t index = 0;
  std::string connecttype;
  // Why a configured favourite was passed over.
  FavoriteSeen favorite = FavoriteSeen::NotAsked;
  // The only VM is neither running nor stopped.
  bool single_skipped = false;
};
AutoConnectPlan plan_auto_connect(const VmRecords& list, std::string_view favorite_id);

// A card is the favourite when a favourite is set and it is this VM.
bool is_favorite(std::string_view favorite_id, std::string_view vm_id);

// The user button's text before it is fitted: the display name, else in MAC mode the MAC
// address, else the user name.
std::string user_button_text(std::string_view display_name, bool mac_mode, std::string_view mac_address,
                             std::string_view user_name);

// The repaint delay the screen asks for in a frame.
Clock::duration vm_repaint_delay(bool focused, bool busy, bool menu_open, bool has_cards);

// Where the connecting overlay puts its frame and its lines (tops of the texts).
inline constexpr float overlay_margin = 20.0f;
struct OverlayLayout {
  Rect box;
  float dot_top = 0, title_top = 0, id_top = 0;
};
OverlayLayout connecting_overlay_layout(const Rect& screen, bool with_id);

}  // namespace kelta_vm
