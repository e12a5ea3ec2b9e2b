/*
 * Wraps the toolkit's immediate-mode widgets so that program text passes through prepare_text,
 * what is drawn is noted for the recorder, and the keyboard can reach the control. The usual order
 * is to draw the widget, record it, then register it with keyboard_item, whose activation is
 * merged with the mouse click into one result. Combos register first, because an open popup
 * changes where drawing goes. Text fields share edit_copy, which lets the toolkit edit a copy of
 * the caller's string. Selection state stays with the caller, and style pushes are matched by pops
 * within the same function.
 */
#include "kelta/gui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kelta/gui/gui_fonts.hpp"
#include "ui_detail.hpp"

namespace kelta_gui::ui {
namespace {

// A combo joins the keyboard before it is drawn: once open, the toolkit draws into its popup.
ui::KeyAction combo_keys(const char* imgui_label, std::string_view label) {
  // No item exists yet to ask for its rectangle, so it is worked out from the cursor, item width
  // and frame height. Nothing may move the cursor or change the id stack between here and
  // BeginCombo, or the rectangle and id would no longer be the combo's.
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
  return keyboard_item({.id = ImGui::GetID(imgui_label),
                        .min = min,
                        .max = max,
                        .label = visible_label(label),
                        .kind = FocusKind::Choice});
}

}  // namespace

bool button(std::string_view label, const ImVec2& size) {
  auto t = prepare_text(label);
  bool clicked = ImGui::Button(t.c_str(), size);
  record_item(label, "button");
  // keyboard_item stands left of the || so that it also runs in the frame of a mouse click; the
  // other way round, short-circuiting would leave the button unregistered in that frame.
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

bool link(std::string_view label) { return link(label, ImVec4(0.15f, 0.40f, 0.75f, 1)); }

bool link(std::string_view label, const ImVec4& color) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  // The invisible button has the same name in every link, so the label's id scope is what tells
  // links apart.
  ImGui::PushID(t.c_str());
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // The toolkit asserts on a button of zero size, which a label without visible text would
  // otherwise ask for.
  bool clicked = ImGui::InvisibleButton("##link", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  bool hovered = ImGui::IsItemHovered();
  ImVec4 shade = hovered ? ImVec4(color.x * 0.8f, color.y * 0.8f, color.z * 0.8f, color.w) : color;
  ImU32 col = ImGui::GetColorU32(shade);
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddText(pos, col, shown.data(), shown.data() + shown.size());
  if (hovered) {
    dl->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y), col);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  // This id was hashed inside the pushed scope; hashing the label after PopID would give a
  // different one.
  const ImGuiID id = ImGui::GetItemID();
  ImGui::PopID();
  record_item(label, "link");
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  return keyboard_item({.id = id, .min = pos, .max = end, .label = visible_label(label), .kind = FocusKind::Button})
             .activate ||
         clicked;
}

bool checkbox(std::string_view label, bool& value) {
  auto t = prepare_text(label);
  // The light theme fills an empty box white on a near-white panel: a grey frame shows it.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, checkbox_border_color);
  // With a border size above 0 the toolkit also draws a shadow line beside the border; full
  // transparency hides it.
  ImGui::PushStyleColor(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
  bool changed = ImGui::Checkbox(t.c_str(), &value);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  record_item(label, "checkbox");
  // The toolkit flips the value for the mouse only, so a key press flips it here. The box is
  // already drawn and shows the new state at the next layout.
  if (keyboard_item(label, FocusKind::Toggle).activate) {
    value = !value;
    changed = true;
  }
  return changed;
}

std::string toolkit_text_copy(std::string_view value) {
  const std::string whole(value);
  const char* text = whole.c_str();  // the toolkit reads the field as a C string
  const std::size_t length = std::strlen(text);
  // Plain ASCII comes through the conversions unchanged, so they are skipped. The text already
  // ends at its first NUL: "ab\0cd" gives "ab".
  if (std::all_of(text, text + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text, length);
  // The toolkit's own conversions, both ways, so the copy is the one its field holds.
  std::vector<ImWchar> wide(length + 1);
  // A character takes at least one byte, so length + 1 slots hold them all and the terminator. For
  // a two-byte "é" that is three slots, one of them used; `out` then gets three bytes and is cut
  // to two.
  ImTextStrFromUtf8(wide.data(), static_cast<int>(wide.size()), text, text + length);
  std::string out(static_cast<std::size_t>(ImTextCountUtf8BytesFromStr(wide.data(), nullptr)) + 1, '\0');
  const int bytes = ImTextStrToUtf8(out.data(), static_cast<int>(out.size()), wide.data(), nullptr);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

namespace {

// The toolkit's field over its own copy of `value`, taken back only when the user edited it.
bool edit_copy(const char* id, std::string& value, const char* hint, ImGuiInputTextFlags flags) {
  detail::field_focus_before(id);
  std::string copy = toolkit_text_copy(value);
  const std::string shown = copy;
  const bool result = hint ? ImGui::InputTextWithHint(id, hint, &copy, flags) : ImGui::InputText(id, &copy, flags);
  // The comparison is with the converted copy, not with `value`: text that the conversion alone
  // altered is not written back just by being drawn. `result` is the toolkit's own answer and,
  // with flags such as EnterReturnsTrue, can be false in a frame that changed `value`.
  if (copy != shown) value = std::move(copy);
  return result;
}

}  // namespace

bool text_field(const char* id, std::string& value, const char* hint, ImGuiInputTextFlags flags) {
  const bool result = edit_copy(id, value, hint, flags);
  keyboard_item(id, FocusKind::Field, value.empty());
  return result;
}

bool input_text(std::string_view label, std::string& value, ImGuiInputTextFlags flags) {
  auto t = prepare_text(label);
  bool changed = edit_copy(t.c_str(), value, nullptr, flags);
  record_item(label, "input");
  keyboard_item(label, FocusKind::Field, value.empty());
  return changed;
}

bool combo(std::string_view label, int& current, std::span<const std::string> items) {
  auto t = prepare_text(label);
  std::string preview =
      current >= 0 && static_cast<std::size_t>(current) < items.size() ? prepare_text(items[current]) : "";
  bool changed = false;
  // Keys are handled before drawing so that the closed frame already shows the new entry. With
  // three items, 2 and step +1 clamp back to 2 and report no change; -1 (nothing chosen) and +1
  // give 0. The empty check also keeps the clamp's upper bound from falling below 0.
  if (int step = combo_keys(t.c_str(), label).step; step != 0 && !items.empty()) {
    int next = std::clamp(current + step, 0, static_cast<int>(items.size()) - 1);
    changed = next != current;
    current = next;
    preview = prepare_text(items[current]);
  }
  bool open = ImGui::BeginCombo(t.c_str(), preview.c_str());
  record_item(label, "combo");
  if (open) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The index suffix keeps entries with equal text from sharing an id.
      auto item = prepare_text(items[i]) + fmt::format("##{}", i);
      if (ImGui::Selectable(item.c_str(), static_cast<int>(i) == current)) {
        current = static_cast<int>(i);
        // Clicking the current entry again also counts as a change, unlike a key step that stays
        // put.
        changed = true;
      }
      record_item(items[i], "combo_item");
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool input_text_sized(std::string_view label, std::string& value, const SizedField& field) {
  const auto& [size, hint, flags] = field;
  auto t = prepare_text(label);
  auto h = prepare_text(hint);
  ImGui::SetNextItemWidth(size.x);
  // A frame is the font size plus the padding twice: height 30 with a font of 14 needs 8. A height
  // below the font size gets no padding, so the field is then taller than asked.
  float pad_y = std::max(0.0f, (size.y - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  bool result = edit_copy(t.c_str(), value, h.c_str(), flags);
  ImGui::PopStyleVar();
  // A label with no visible part is recorded and registered under the hint, while the toolkit's id
  // still comes from the label.
  record_item(visible_label(label).empty() ? hint : label, "input");
  keyboard_item(visible_label(label).empty() ? hint : label, FocusKind::Field, value.empty());
  return result;
}

namespace {
ImU32 darker(ImU32 c, float f) {
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(v.x * f, v.y * f, v.z * f, v.w));
}
}  // namespace

bool colored_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  // Hover and press scale the channels and keep alpha: 200 becomes 180, then 160. A black fill
  // therefore shows no difference.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, darker(fill, 0.9f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, darker(fill, 0.8f));
  ImGui::PushStyleColor(ImGuiCol_Text, text_color);
  bool clicked = button(label, size);
  ImGui::PopStyleColor(4);
  return clicked;
}

float checkbox_width(std::string_view label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  float w = text_width(visible_label(label));
  // Mirrors the checkbox layout: a square of the frame height, then inner spacing and text. With
  // height 20, spacing 4 and text 50 it is 74; without text, 20.
  return ImGui::GetFrameHeight() + (w > 0 ? style.ItemInnerSpacing.x + w : 0.0f);
}

bool filled_button(std::string_view label, const ButtonLook& look) {
  ImVec4 base = ImGui::ColorConvertU32ToFloat4(look.fill);
  // Adds a fixed amount and stops at 1, so a black fill still reacts but a white one does not.
  auto lighter = [&](float by) {
    return ImVec4(std::min(base.x + by, 1.0f), std::min(base.y + by, 1.0f), std::min(base.z + by, 1.0f), base.w);
  };
  ImGui::PushStyleColor(ImGuiCol_Button, base);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, lighter(0.08f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, lighter(0.16f));
  ImGui::PushStyleColor(ImGuiCol_Text, look.text_color);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, look.rounding);
  bool clicked = button(label, look.size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

std::optional<std::size_t> combo_box(std::string_view id, std::string_view closed_text,
                                     std::span<const std::string> entries,
                                     std::optional<std::size_t> marked) {
  std::string widget_id = fmt::format("##{}", id);
  std::string preview = prepare_text(closed_text);
  std::optional<std::size_t> clicked;
  if (int step = combo_keys(widget_id.c_str(), id).step; step != 0 && !entries.empty()) {
    const long last = static_cast<long>(entries.size()) - 1;
    // Signed arithmetic lets a step go below zero before the clamp: entry 0 with step -1 stays 0
    // and returns nothing. Without a marked entry, any step picks the first.
    const long next = marked ? std::clamp(static_cast<long>(*marked) + step, 0L, last) : 0L;
    if (!marked || static_cast<std::size_t>(next) != *marked) clicked = static_cast<std::size_t>(next);
  }
  // The preview remains `closed_text` even after a key step; the caller has to take the returned
  // index and pass the new text next time.
  bool open = ImGui::BeginCombo(widget_id.c_str(), preview.c_str());
  record_item(id, "combo");
  record_item(closed_text, "combo_text");
  if (open) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool is_marked = marked && *marked == i;
      auto item = prepare_text(entries[i]) + fmt::format("##{}", i);
      if (ImGui::Selectable(item.c_str(), is_marked)) clicked = i;
      record_item(entries[i], is_marked ? "combo_item_marked" : "combo_item");
    }
    ImGui::EndCombo();
  }
  return clicked;
}

bool selectable_button(std::string_view label, bool selected) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // Given the text's size, because a width of 0 would stretch the selectable across the available
  // row.
  bool clicked = ImGui::Selectable(t.c_str(), selected, 0, size);
  record_item(label, "selectable");
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

float selectable_button_gap() { return ImGui::GetStyle().ItemSpacing.x + focus_mark_reach + 1.0f; }

bool small_button(std::string_view label) {
  auto t = prepare_text(label);
  bool clicked = ImGui::SmallButton(t.c_str());
  record_item(label, "button");
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

bool radio_button(std::string_view label, bool active) {
  auto t = prepare_text(label);
  bool clicked = ImGui::RadioButton(t.c_str(), active);
  record_item(label, "radio");
  // The caller owns the choice: `active` is only drawn, and a true result asks the caller to
  // switch.
  return keyboard_item(label, FocusKind::Toggle).activate || clicked;
}

bool selectable(std::string_view label, bool selected) {
  auto t = prepare_text(label);
  bool clicked = ImGui::Selectable(t.c_str(), selected);
  record_item(label, "selectable");
  return keyboard_item(label, FocusKind::Toggle).activate || clicked;
}

bool begin_combo(std::string_view id, std::string_view preview) {
  // The frame's rectangle is taken before the popup (a window of its own) may open.
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
  record_rect(id, "combo", min, max);
  record_rect(preview, "combo_preview", min, max);
  std::string full = "##" + std::string(id);
  auto shown = prepare_text(preview);
  // The step is dropped, since the entries are drawn by the caller and unknown here; the call
  // still registers the combo with the keyboard.
  combo_keys(full.c_str(), id);
  return ImGui::BeginCombo(full.c_str(), shown.c_str());
}

// To be called only after begin_combo returned true, as a closed combo has no popup to end.
void end_combo() { ImGui::EndCombo(); }

}  // namespace kelta_gui::ui
