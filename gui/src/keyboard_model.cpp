#include "kelta/gui/keyboard_model.hpp"

#include <imgui_internal.h>

#include <SDL_scancode.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelta/gui/repaint.hpp"
#include "ui_detail.hpp"

namespace kelta_gui::ui {
namespace {

struct Entry {
  ImGuiID id = 0;
  FocusKind kind = FocusKind::Button;
  KeyRole role = KeyRole::None;
  bool enabled = true;
  bool empty = false;
  bool ends_session = false;
};

struct Scope {
  std::vector<Entry> entries;  // this frame's, in drawing order
  ImGuiID focus = 0;
  bool placed = false;         // the first focus was given
  bool field_pending = false;  // the focused field is still to be made the toolkit's active item
  int field_attempts = 0;
  std::uint64_t stamp = 0;     // larger: appeared or clicked later
  std::uint64_t last_frame = 0;
  ScopeKind kind = ScopeKind::Plain;
  SurfaceColor surface;
  bool reveal = false;  // the keyboard moved the focus: its item is to be scrolled into view
  // Set at the end of a frame, answered by the items of the next.
  ImGuiID activate = 0;
  bool by_enter = false;  // the default button, for an Enter given elsewhere
  ImGuiID menu = 0;
  int step = 0;
  bool escaped = false;
};

struct Keys {
  bool tab = false, enter = false, escape = false;
  bool held = false;  // a box closed by itself a moment ago: no key acts
};

// The keys the toolkit is not shown: it would move its own focus on Tab, drop an edited
// field on Enter and revert it on Escape.
constexpr int taken_keys[] = {SDL_SCANCODE_TAB, SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER,
                              SDL_SCANCODE_ESCAPE};
// A field that the toolkit does not make active within this many frames (disabled, or
// hidden) keeps its focus mark without holding the frame loop.
constexpr int max_field_attempts = 3;

struct Model {
  ImGuiContext* context = nullptr;
  std::unordered_map<ImGuiID, Scope> scopes;
  std::vector<ImGuiID> stack;
  std::uint64_t frame = 0;
  std::uint64_t seq = 0;
  ImGuiID owner = 0;  // as of the end of the last frame
  bool prev_down[IM_ARRAYSIZE(taken_keys)] = {};
  Keys keys;
  KeyRole next_role = KeyRole::None;
  bool next_ends_session = false;
  double hold_until = -1.0;  // the toolkit's time
  int last_step = 0;
  bool last_entered = false;
  bool settling = false;
  int settle_left = 0;
};

// GUI thread only; never destroyed.
Model& model() {
  static auto* m = new Model;
  return *m;
}

Scope* current_scope() {
  Model& m = model();
  if (m.stack.empty()) return nullptr;
  return &m.scopes[m.stack.back()];
}

const Entry* find_entry(const Scope& s, ImGuiID id) {
  for (const auto& e : s.entries)
    if (e.id == id) return &e;
  return nullptr;
}

void focus_entry(Scope& s, const Entry& e) {
  s.focus = e.id;
  s.placed = true;
  s.reveal = true;
  s.field_pending = e.kind == FocusKind::Field;
  s.field_attempts = 0;
}

// The first field that needs typing, else the default button, else the first field, else
// the first item.
const Entry* first_focus(const Scope& s) {
  auto first = [&](auto pred) -> const Entry* {
    for (const auto& e : s.entries)
      if (e.enabled && pred(e)) return &e;
    return nullptr;
  };
  if (auto* e = first([](const Entry& e) { return e.kind == FocusKind::Field && e.empty; })) return e;
  if (auto* e = first([](const Entry& e) { return e.role == KeyRole::Default && !e.ends_session; })) return e;
  if (auto* e = first([](const Entry& e) { return e.kind == FocusKind::Field; })) return e;
  return first([](const Entry& e) { return !e.ends_session; });
}

bool items_inside_combo_popup() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return w && (w->Flags & ImGuiWindowFlags_Popup) && std::string_view(w->Name).starts_with("##Combo_");
}

std::optional<RecordedItem>& model_focus_mark() {
  static auto* mark = new std::optional<RecordedItem>;
  return *mark;
}

// Brings the focused item, its mark included, into view in its window and every window
// around it that scrolls.
void reveal(ImVec2 min, ImVec2 max) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w) return;
  const float m = focus_mark_reach + 1.0f;
  const ImRect rect(ImVec2(min.x - m, min.y - m), ImVec2(max.x + m, max.y + m));
  std::vector<std::pair<ImGuiWindow*, ImVec2>> before;
  for (ImGuiWindow* x = w; x; x = (x->Flags & ImGuiWindowFlags_ChildWindow) ? x->ParentWindow : nullptr)
    before.emplace_back(x, x->ScrollTarget);
  ImGui::ScrollToRect(w, rect, ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_KeepVisibleEdgeX);
  // The scroll lands in the next pass: lay the frame out again rather than show the mark away.
  for (const auto& [x, target] : before)
    if (x->ScrollTarget.x != target.x || x->ScrollTarget.y != target.y) {
      layout_changed();
      break;
    }
}

}  // namespace

void next_item_role(KeyRole role) { model().next_role = role; }

void next_item_ends_session() { model().next_ends_session = true; }

KeyScope::KeyScope(std::string_view id, ScopeKind kind) {
  Model& m = model();
  ImGuiID key = ImHashStr(id.data(), id.size());
  Scope& s = m.scopes[key];
  if (s.last_frame + 1 < m.frame || s.last_frame == 0) {
    // Appearing (again): the keyboard comes here, and the focus starts afresh.
    s = Scope{};
    s.stamp = ++m.seq;
  }
  if (s.last_frame != m.frame) s.entries.clear();
  s.last_frame = m.frame;
  s.kind = kind;
  escaped_ = m.owner == key && s.escaped;
  key_ = key;
  m.stack.push_back(key);
}

void KeyScope::surface(SurfaceColor colour_at) { model().scopes[key_].surface = std::move(colour_at); }

KeyScope::~KeyScope() {
  Model& m = model();
  if (!m.stack.empty()) m.stack.pop_back();
}

KeyAction keyboard_item(const KeyItem& item) {
  const auto& [id, min, max, label, kind, empty] = item;
  Model& m = model();
  KeyAction action;
  const KeyRole role = std::exchange(m.next_role, KeyRole::None);
  const bool ends_session = std::exchange(m.next_ends_session, false);
  Scope* s = current_scope();
  m.last_entered = false;
  if (!s || id == 0 || items_inside_combo_popup()) return action;
  const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  s->entries.push_back({id, kind, role, enabled, empty, ends_session});
  // A click moves the keyboard to the clicked item and its scope.
  if (GImGui->ActiveId == id && GImGui->ActiveIdIsJustActivated && GImGui->ActiveIdSource == ImGuiInputSource_Mouse) {
    s->focus = id;
    s->placed = true;
    s->field_pending = false;
    if (s->stamp != m.seq) s->stamp = ++m.seq;
    // A focus the keyboard asked for before the click must not land after it.
    ImGuiContext& g = *GImGui;
    if (g.NavActivateInputId != id) g.NavActivateInputId = 0;
    if (g.NavActivateId != id) g.NavActivateId = 0;
    g.NavNextActivateId = 0;
    if (g.NavMoveScoringItems) ImGui::NavMoveRequestCancel();
  }
  if (m.owner != m.stack.back()) return action;
  if (s->activate == id) action.activate = enabled;
  m.last_entered = action.activate && s->by_enter;
  if (s->menu == id) action.menu = true;
  if (s->focus == id && s->step != 0 && kind == FocusKind::Choice) action.step = s->step;
  if (kind == FocusKind::Choice) m.last_step = action.step;
  if (s->focus == id) {
    if (std::exchange(s->reveal, false)) reveal(min, max);
    model_focus_mark() = detail::draw_focus_mark(s->surface, min, max, label);
  }
  return action;
}

KeyAction keyboard_item(std::string_view label, FocusKind kind, bool empty) {
  // A field without visible words goes by its id.
  std::string_view name = visible_label(label);
  if (auto at = label.find_first_not_of('#'); name.empty() && at != std::string_view::npos) name = label.substr(at);
  return keyboard_item({.id = ImGui::GetItemID(),
                        .min = ImGui::GetItemRectMin(),
                        .max = ImGui::GetItemRectMax(),
                        .label = name,
                        .kind = kind,
                        .empty = empty});
}

bool keyboard_focused(ImGuiID id) {
  Model& m = model();
  auto it = m.scopes.find(m.owner);
  return it != m.scopes.end() && it->second.focus == id;
}

int last_choice_step() { return std::exchange(model().last_step, 0); }

bool last_item_entered() { return model().last_entered; }

bool escape_pressed() { return model().keys.escape; }

bool enter_pressed() { return model().keys.enter; }
void hold_keys_after_close() {
  if (!ImGui::GetCurrentContext()) return;
  model().hold_until = ImGui::GetTime() + key_hold_after_close;
}

double keys_held_for() {
  if (!ImGui::GetCurrentContext()) return 0.0;
  return std::max(0.0, model().hold_until - ImGui::GetTime());
}

std::optional<RecordedItem> focus_mark() { return model_focus_mark(); }

// Before a text field: the field the keyboard moved to becomes the toolkit's active item.
void detail::field_focus_before(const char* imgui_label) {
  Model& m = model();
  Scope* s = current_scope();
  if (!s || m.owner != m.stack.back()) return;
  const ImGuiID id = ImGui::GetID(imgui_label);
  if (s->focus != id || !s->field_pending) return;
  if (GImGui->ActiveId == id) {
    s->field_pending = false;
    return;
  }
  // Never in a frame of the pointer's: the request would land after a click into another field.
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < 3; ++b)
    if (io.MouseDown[b] || io.MouseClicked[b] || io.MouseReleased[b]) return;
  if (s->field_attempts++ >= max_field_attempts) {
    s->field_pending = false;
    return;
  }
  ImGui::SetKeyboardFocusHere(0);
}

void keyboard_new_frame() {
  Model& m = model();
  if (m.context != ImGui::GetCurrentContext()) {
    keyboard_reset();
    m.context = ImGui::GetCurrentContext();
    // A context made after this one is destroyed may lie at the same address (a window
    // closed and the next one opened): it is forgotten with its end, so the next starts afresh.
    ImGuiContextHook forget;
    forget.Type = ImGuiContextHookType_Shutdown;
    forget.Callback = [](ImGuiContext* ended, ImGuiContextHook*) {
      if (model().context == ended) model().context = nullptr;
    };
    ImGui::AddContextHook(m.context, &forget);
  }
  ++m.frame;
  ImGuiIO& io = ImGui::GetIO();
  bool held[IM_ARRAYSIZE(taken_keys)];
  bool pressed[IM_ARRAYSIZE(taken_keys)];
  for (std::size_t i = 0; i < std::size(taken_keys); ++i) {
    held[i] = io.KeysDown[taken_keys[i]];
    pressed[i] = held[i] && !m.prev_down[i];
    m.prev_down[i] = held[i];
    io.KeysDown[taken_keys[i]] = false;
  }
  m.keys = Keys{pressed[0], pressed[1] || pressed[2], pressed[3]};
  // The toolkit's clock as this frame will read it.
  if (ImGui::GetTime() + io.DeltaTime < m.hold_until) {
    m.keys = Keys{};
    m.keys.held = true;
    io.InputQueueCharacters.resize(0);
  }
  model_focus_mark().reset();
  m.stack.clear();
  m.next_role = KeyRole::None;
  m.next_ends_session = false;
  m.last_step = 0;
  ImGui::NewFrame();
  // Still held as far as the backend and the item dump know.
  for (std::size_t i = 0; i < std::size(taken_keys); ++i) io.KeysDown[taken_keys[i]] = held[i];
}

void keyboard_end_frame() {
  Model& m = model();
  const ImGuiIO& io = ImGui::GetIO();
  // What the last frame asked for was answered by this frame's items, or is void.
  for (auto& [key, s] : m.scopes) {
    s.activate = s.menu = 0;
    s.by_enter = false;
    s.step = 0;
    s.escaped = false;
  }
  std::erase_if(m.scopes, [&](const auto& kv) { return kv.second.last_frame + 1 < m.frame; });
  ImGuiID owner = 0;
  std::uint64_t best = 0;
  for (const auto& [key, s] : m.scopes)
    if (s.last_frame == m.frame && s.stamp > best) {
      best = s.stamp;
      owner = key;
    }
  const bool owner_changed = owner != m.owner;
  m.owner = owner;
  m.settling = false;
  if (owner == 0) {
    m.settle_left = 0;
    return;
  }
  Scope& s = m.scopes[owner];
  const Entry* focused = find_entry(s, s.focus);
  if (!s.placed || !focused || (focused && !focused->enabled && focused->kind != FocusKind::Field)) {
    if (const Entry* e = first_focus(s)) focus_entry(s, *e);
    focused = find_entry(s, s.focus);
  } else if (owner_changed && focused->kind == FocusKind::Field) {
    // Back from a dialog or box above: typing goes on in the field it left.
    s.field_pending = true;
    s.field_attempts = 0;
  }

  const bool plain = !io.KeyCtrl && !io.KeyAlt;
  // Tab, Shift+Tab, and in a menu Down and Up.
  int move = 0;
  if (m.keys.tab && plain) move = io.KeyShift ? -1 : 1;
  if (s.kind == ScopeKind::Menu && plain && !io.KeyShift && !m.keys.held) {
    if (ImGui::IsKeyPressed(SDL_SCANCODE_DOWN)) move = 1;
    if (ImGui::IsKeyPressed(SDL_SCANCODE_UP)) move = -1;
  }
  if (move != 0) {
    std::vector<const Entry*> ring;
    for (const auto& e : s.entries)
      if (e.enabled) ring.push_back(&e);
    const int n = static_cast<int>(ring.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (ring[i]->id == s.focus) at = i;
    int next = at < 0 ? (move > 0 ? 0 : n) : at + move;
    if (next < 0 || next >= n) {
      // Round the end of the order, past what ends the session: one slip from the first
      // field must not land on power off.
      next = move > 0 ? 0 : n - 1;
      while (next >= 0 && next < n && ring[next]->ends_session) next += move;
    }
    if (next >= 0 && next < n) {
      focus_entry(s, *ring[next]);
      focused = ring[next];
    }
  }
  if (m.keys.enter && plain) {
    if (focused && focused->enabled && focused->kind == FocusKind::Button) {
      s.activate = focused->id;
    } else {
      for (const auto& e : s.entries)
        if (e.role == KeyRole::Default) {
          if (e.enabled) {
            s.activate = e.id;
            s.by_enter = true;
          }
          break;
        }
    }
  }
  if (m.keys.escape) {
    s.escaped = true;
    for (const auto& e : s.entries)
      if (e.role == KeyRole::Cancel && e.enabled) {
        s.activate = e.id;
        break;
      }
  }
  if (focused && focused->enabled && !m.keys.held) {
    const bool in_field = GImGui->ActiveId == focused->id && focused->kind == FocusKind::Field;
    if (!in_field && plain && ImGui::IsKeyPressed(SDL_SCANCODE_SPACE, false) &&
        (focused->kind == FocusKind::Button || focused->kind == FocusKind::Toggle))
      s.activate = focused->id;
    if (ImGui::IsKeyPressed(SDL_SCANCODE_APPLICATION, false) ||
        (io.KeyShift && ImGui::IsKeyPressed(SDL_SCANCODE_F10, false)))
      s.menu = focused->id;
    if (focused->kind == FocusKind::Choice && plain) {
      if (ImGui::IsKeyPressed(SDL_SCANCODE_DOWN)) s.step = 1;
      if (ImGui::IsKeyPressed(SDL_SCANCODE_UP)) s.step = -1;
    }
  }
  // Typing must not go on in a field the keyboard left.
  if (GImGui->ActiveId != 0 && GImGui->ActiveId != s.focus)
    for (const auto& e : s.entries)
      if (e.id == GImGui->ActiveId && e.kind == FocusKind::Field) {
        ImGui::ClearActiveID();
        break;
      }
  // A key's effect may close what has the keyboard: the frames after it settle who owns it.
  if (m.keys.tab || m.keys.enter || m.keys.escape || move != 0 || s.activate || s.menu || s.step) m.settle_left = 2;
  if ((s.field_pending && s.field_attempts < max_field_attempts) || owner_changed || m.settle_left > 0)
    m.settling = true;
  if (m.settle_left > 0) --m.settle_left;
  // Settled in the layout passes of the same frame where it can be: the frame shown already
  // has the focus where it goes (a frame left unsettled after them asks for the next).
  if (m.settling) layout_changed();
}

bool keyboard_settling() { return model().settling; }

void keyboard_reset() {
  Model& m = model();
  m.scopes.clear();
  m.stack.clear();
  m.owner = 0;
  m.keys = {};
  m.settling = false;
  m.next_role = KeyRole::None;
  m.next_ends_session = false;
  m.hold_until = -1.0;
  std::fill(std::begin(m.prev_down), std::end(m.prev_down), false);
}

}  // namespace kelta_gui::ui
