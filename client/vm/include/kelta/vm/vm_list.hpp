// The VM list: the fetch task and the record it shares with the screen, the cards built
// from the fetched records, and the arithmetic of the card grid.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/sdk/api/records.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/util/stable_list.hpp"

namespace kelta_vm {

using kelta_api::Json;
using kelta_api::VmInfo;
using kelta_api::VmStatus;
// The fetched records: a list of thousands grows without moving the records already read,
// and a card's reference to its record holds while the list is handed on.
using VmRecords = kelta_util::StableList<VmInfo>;

inline constexpr const char* tag = "ui_vm";
inline constexpr std::string_view vm_list_path = "/api/custom/getUserVmList";

// What the user asks for a VM. The card click and the card menu produce it; the action
// layer (power operations, connections) consumes it.
enum class VmAction : std::uint8_t {
  Start = 0,
  Stop = 1,
  Shutdown = 2,
  Reboot = 3,
  Reset = 4,
  Resume = 5,
  ConnectFreeRdp = 6,
  ConnectSpice = 7,
  ConnectMoonlight = 8,
  ConnectBlast = 9,
  ConnectPcoip = 10,
  ConnectKelta = 11,
  ManageSnapshots = 12,
};

// The word handed on for an action ("start", "freerdp", ...); empty for ManageSnapshots.
std::string_view action_word(VmAction action);

// The texts a card draws in its inner area of `width`: its name (font size 16) and, when the
// VM has a pool name, "({})" with it (font size 12), each cut to end with "…" when too wide.
struct CardText {
  std::string name;
  std::optional<std::string> pool;
};

// One grid entry. It refers to its record in the list it was built from (which never moves
// it) rather than holding a second copy beside it.
struct VmCard {
  explicit VmCard(const VmInfo& record) : info(&record) {}
  std::optional<kelta_gui::TextureHandle> icon;
  const VmInfo* info;
  kelta_gui::FitCache<CardText> fitted;  // card_text of the width drawn at

  // vmname decoded for display and cut to what the toolkit draws, worked out when the card
  // is first drawn or named: a list of thousands is shown without decoding the names of the
  // cards out of view.
  const std::string& shown_name();

 private:
  std::optional<std::string> shown_name_;
};

// Result slot between the list task and the screen: the task's thread and the GUI thread
// reach it only through these calls, each holding its mutex for the moment it needs.
class VmListShared {
 public:
  // A fetched list with its cards, built on the task's thread before the record is locked.
  struct Taken {
    VmRecords vms;
    std::vector<VmCard> cards;  // each refers to its record in vms
    // One of each character of the records' ids and names (UTF-8): noted for the font
    // atlas as the list is taken, so a click's overlay ("VM ID: ...") and a card scrolled
    // to bring no glyph of their own to bake.
    std::string glyphs;
  };
  static Taken prepare(VmRecords list);

  // A refresh begins: false while one is running, or while the record is busy this instant
  // (the GUI thread never waits for it). Clears the last error.
  bool try_begin();
  // The task's outcomes: a list, a reply without its "data" array (the text to show), or a
  // failure, which is logged (once while it comes again alike) and shown.
  void succeed(Taken list);
  void fail_missing_data(std::string shown);
  void fail(const std::string& failure);

  bool loading() const;
  // A list is waiting to be taken over (or was left behind after it was).
  bool holds_list() const;

  // What the frame takes over: the rejected-token mark and the error (both cleared), the
  // loading flag, and the list not taken over yet (moved out, so a long list costs no copy).
  struct Update {
    bool unauthorized = false;
    bool loading = false;
    std::optional<std::string> error;
    std::optional<Taken> list;
  };
  Update take_update();

 private:
  mutable std::mutex mutex_;
  std::string error_;
  VmRecords vms_;
  std::vector<VmCard> cards_;
  std::string glyphs_;
  bool loading_ = false;
  bool list_updated_ = false;
  bool unauthorized_ = false;
  // The failure last logged in full (its hash and size) and how often it came again since:
  // a server failing alike at every refresh fills no log with copies of its error page.
  std::optional<std::pair<std::size_t, std::size_t>> logged_failure_;
  std::size_t failure_repeats_ = 0;
};

// The task: fetches the list on the request run time with the client `api` holds (which
// outlives the task), reports only through `state`, and asks for a frame through `repaint`
// whatever the outcome.
asio::awaitable<void> fetch_vm_list(std::shared_ptr<VmListShared> state, kelta_api::ApiClientSlot& api,
                                    std::function<void()> repaint);

// How one list reply reads: the list, a "data" member that is not an array, or a failure
// text (which goes through the task's failure path).
struct MissingDataField {};
struct ListFailure {
  std::string text;
};
using VmListReply = std::variant<VmRecords, MissingDataField, ListFailure>;
// Read straight from the reply's body text, without a JSON document of the whole reply first
// (a long list would be held twice): each entry is read as it ends, and the reply reads as
// its document would. A body that is not one JSON value fails with the body itself as the
// text, as the client's own parsing does.
VmListReply read_vm_list_body(const std::string& text);

// One card per record, each referring to its record: the list must outlive the cards and
// stay where it is (a VmRecords may be moved; its records stay in place).
std::vector<VmCard> vm_cards_from_list(const VmRecords& list);
// The same for every card without an icon, with one upload shared by all of them.
void load_missing_icons(std::vector<VmCard>& cards);
// A screen's one picture for all its lists: decoded on a worker when the screen opens
// (decode_card_icon_ahead), uploaded into `icon` when that is empty, even before any list is
// there, so a list that arrives later costs its frame no decode and no upload; then handed
// to every card without one. A failed upload leaves `icon` empty, to be tried again.
void decode_card_icon_ahead();
void give_card_icons(std::vector<VmCard>& cards, std::optional<kelta_gui::TextureHandle>& icon);

std::string vm_status_label(VmStatus status);
ImU32 vm_status_color(VmStatus status);

// Grid arithmetic over a content width: the number of columns (0 when the content is
// narrower than one card with its margins) and the top-left corner of the card at `index`.
inline constexpr float card_width = 200.0f;
inline constexpr float card_height = 220.0f;
inline constexpr float card_gap = 20.0f;
int grid_columns(float content_width);
ImVec2 card_position(ImVec2 content_min, std::size_t index, int columns);
// Height of the whole grid: every row with the space after it (0 without columns).
float grid_height(std::size_t cards, int columns);

// `shown_name`: the card's decoded name (VmCard::shown_name). Measured in the current fonts.
CardText card_text(const VmInfo& vm, std::string_view shown_name, float width);

// What a plain click on a card asks for. `configured_connecttype` is read only when the
// pool's type is "all".
std::optional<VmAction> primary_click_action(
    const VmInfo& vm, const std::function<std::string()>& configured_connecttype);

// The screen's content rectangle inside the window rectangle.
struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};
Rect content_rect(ImVec2 window_pos, ImVec2 window_size);

// The user button's label and font size: the largest of 14..10 at which it fits 212
// points, else size 10 with the label cut to whole characters and "..." appended. Measured
// in the current fonts.
struct UserLabel {
  std::string label;
  float font_size = 14.0f;
};
inline constexpr float user_label_max_width = 212.0f;
UserLabel fit_user_label(std::string_view label);

}  // namespace kelta_vm
