/*
 * Decides and measures for the VM screen without drawing anything: which VM to connect or power on
 * unasked, the user button's text, the repaint delay and the connecting overlay's geometry. The
 * functions keep no state between calls, so the caller carries out what they return.
 */
#include "kelta/vm/vm_model.hpp"

#include <algorithm>

namespace kelta_vm {

AutoConnectPlan plan_auto_connect(const VmRecords& list, std::string_view favorite_id) {
  auto type_of = [](const VmInfo& vm, const char* fallback) {
    // The fallback stands in only for a missing pool or connecttype; one that is present but empty
    // is returned as it is.
    return vm.pool && vm.pool->connecttype ? *vm.pool->connecttype : std::string(fallback);
  };
  AutoConnectPlan plan;
  if (!favorite_id.empty()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const VmInfo& vm) { return vm.vmid == favorite_id; });
    if (it != list.end() && it->status == VmStatus::Running) {
      plan.step = AutoConnectPlan::Step::ConnectFavorite;
      plan.index = static_cast<std::size_t>(it - list.begin());
      plan.connecttype = type_of(*it, "freerdp");
      return plan;
    }
    plan.favorite = it != list.end() ? AutoConnectPlan::FavoriteSeen::NotRunning
                                     : AutoConnectPlan::FavoriteSeen::NotListed;
  }
  // A favorite that cannot be connected does not end the search: a lone stopped favorite yields
  // both NotRunning and PowerOnSingle.
  if (list.size() != 1) return plan;
  const VmInfo& vm = list.front();
  if (vm.status == VmStatus::Running) {
    plan.step = AutoConnectPlan::Step::ConnectSingle;
    plan.connecttype = type_of(vm, "kelta");
  } else if (vm.status == VmStatus::Stopped) {
    plan.step = AutoConnectPlan::Step::PowerOnSingle;
  } else {
    plan.single_skipped = true;
  }
  return plan;
}

bool is_favorite(std::string_view favorite_id, std::string_view vm_id) {
  // Without the empty test, having no favorite would match a VM whose id is empty.
  return !favorite_id.empty() && favorite_id == vm_id;
}

std::string user_button_text(std::string_view display_name, bool mac_mode, std::string_view mac_address,
                             std::string_view user_name) {
  if (!display_name.empty()) return std::string(display_name);
  if (mac_mode) return std::string(mac_address);
  return std::string(user_name);
}

Clock::duration vm_repaint_delay(bool focused, bool busy, bool menu_open, bool has_cards) {
  using std::chrono::seconds;
  // Tested before the cards, so a focused, busy screen with cards waits 1 s, not 20.
  if (busy || menu_open) return focused ? seconds(1) : seconds(5);
  if (has_cards) return focused ? seconds(20) : seconds(60);
  return focused ? seconds(60) : seconds(180);
}

OverlayLayout connecting_overlay_layout(const Rect& screen, bool with_id) {
  // The column: space 10, the dot (32), space 10, the title (16), the id line (12), space 10;
  // the frame is at least 100 high and grows to hold it inside its margins.
  const float column = 10 + 32 + 10 + 16 + (with_id ? 12.0f : 0.0f) + 10;
  const float height = std::max(100.0f, column + 2 * overlay_margin);
  const ImVec2 min(screen.min.x + (screen.width() - 300) / 2, screen.min.y + (screen.height() - height) / 2);
  OverlayLayout l;
  l.box = Rect{min, ImVec2(min.x + 300, min.y + height)};
  // Spare height is split evenly: without the id the column is 78, so in a box 100 high it starts
  // 11 down.
  const float top = min.y + (height - column) / 2;
  l.dot_top = top + 10;
  l.title_top = l.dot_top + 32 + 10;
  l.id_top = l.title_top + 16;
  return l;
}

}  // namespace kelta_vm
