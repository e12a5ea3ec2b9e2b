#include "kelta/gui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_gui::ui::detail {
void field_focus_before(const char* imgui_label);
}  // namespace kelta_gui::ui::detail

namespace kelta_gui {
namespace {

void record_last(std::string_view label, std::string_view kind) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Recorded as far as it can be drawn: a label of outside origin may be megabytes long.
  const std::string shown = bounded_shown_text(label);
  item_recorder().record({window ? window->Name : "", std::string(visible_label(shown)),
                          std::string(kind), min.x, min.y, max.x - min.x, max.y - min.y});
}

// A combo joins the keyboard before it is drawn: once open, the toolkit draws into its popup.
ui::KeyAction combo_keys(const char* imgui_label, std::string_view label) {
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
  return ui::keyboard_item(ImGui::GetID(imgui_label), min, max, visible_label(label), ui::FocusKind::Choice);
}

}  // namespace

void ItemRecorder::record(RecordedItem item) {
  if (!items_.empty()) {
    RecordedItem& last = items_.back();
    if (last.window == item.window && last.label == item.label && last.x == item.x && last.y == item.y &&
        last.w == item.w && last.h == item.h) {
      last.kind = std::move(item.kind);
      return;
    }
  }
  items_.push_back(std::move(item));
}

std::optional<RecordedItem> ItemRecorder::find(std::string_view label,
                                               std::string_view window) const {
  std::optional<RecordedItem> text;
  for (const auto& i : items_)
    if (i.label == label && (window.empty() || i.window == window)) {
      if (i.kind != "text") return i;
      if (!text) text = i;
    }
  return text;
}

std::string ItemRecorder::json_lines() const {
  std::string out;
  for (const auto& i : items_) {
    nlohmann::ordered_json j;
    j["window"] = i.window;
    j["label"] = i.label;
    j["kind"] = i.kind;
    j["x"] = i.x;
    j["y"] = i.y;
    j["w"] = i.w;
    j["h"] = i.h;
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

ItemRecorder& item_recorder() {
  static auto* r = new ItemRecorder;
  return *r;
}

void dump_recorded_items(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // The frame number lets a reader tell a new frame from an unchanged one; the keys and
    // mouse buttons held in the frame tell it that the frame saw the input it sent.
    static std::uint64_t frame = 0;
    nlohmann::ordered_json head;
    head["frame"] = ++frame;
    head["keys"] = nlohmann::ordered_json::array();
    head["buttons"] = nlohmann::ordered_json::array();
    if (ImGui::GetCurrentContext()) {
      const ImGuiIO& io = ImGui::GetIO();
      for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
        if (io.KeysDown[k]) head["keys"].push_back(k);
      for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        if (io.MouseDown[b]) head["buttons"].push_back(b);
    }
    if (auto mark = ui::focus_mark())
      head["focus"] = {{"window", mark->window}, {"label", mark->label}, {"x", mark->x}, {"y", mark->y},
                       {"w", mark->w}, {"h", mark->h}, {"light", mark->kind == "focus_light"}};
    out << head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << item_recorder().json_lines();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

std::string_view visible_label(std::string_view label) {
  return label.substr(0, label.find("##"));
}

namespace ui {

void text(std::string_view s) {
  auto t = prepare_text(s);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  record_last(s, "text");
}

void text_colored(const ImVec4& color, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  text(s);
  ImGui::PopStyleColor();
}

void text_wrapped(std::string_view s) {
  ImGui::PushTextWrapPos(0.0f);
  text(s);
  ImGui::PopTextWrapPos();
}

float text_width(std::string_view s) {
  auto t = prepare_text(s);
  return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
}

bool button(std::string_view label, const ImVec2& size) {
  auto t = prepare_text(label);
  bool clicked = ImGui::Button(t.c_str(), size);
  record_last(label, "button");
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

bool link(std::string_view label) { return link(label, ImVec4(0.15f, 0.40f, 0.75f, 1)); }

bool link(std::string_view label, const ImVec4& color) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  ImGui::PushID(t.c_str());
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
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
  const ImGuiID id = ImGui::GetItemID();
  ImGui::PopID();
  record_last(label, "link");
  return keyboard_item(id, pos, ImVec2(pos.x + size.x, pos.y + size.y), visible_label(label),
                       FocusKind::Button)
             .activate ||
         clicked;
}

bool checkbox(std::string_view label, bool& value) {
  auto t = prepare_text(label);
  // The light theme fills an empty box white on a near-white panel: a grey frame shows it.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, checkbox_border_color);
  ImGui::PushStyleColor(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
  bool changed = ImGui::Checkbox(t.c_str(), &value);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  record_last(label, "checkbox");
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
  if (std::all_of(text, text + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text, length);
  // The toolkit's own conversions, both ways, so the copy is the one its field holds.
  std::vector<ImWchar> wide(length + 1);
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
  record_last(label, "input");
  keyboard_item(label, FocusKind::Field, value.empty());
  return changed;
}

bool combo(std::string_view label, int& current, std::span<const std::string> items) {
  auto t = prepare_text(label);
  std::string preview =
      current >= 0 && static_cast<std::size_t>(current) < items.size() ? prepare_text(items[current]) : "";
  bool changed = false;
  if (int step = combo_keys(t.c_str(), label).step; step != 0 && !items.empty()) {
    int next = std::clamp(current + step, 0, static_cast<int>(items.size()) - 1);
    changed = next != current;
    current = next;
    preview = prepare_text(items[current]);
  }
  bool open = ImGui::BeginCombo(t.c_str(), preview.c_str());
  record_last(label, "combo");
  if (open) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = prepare_text(items[i]) + fmt::format("##{}", i);
      if (ImGui::Selectable(item.c_str(), static_cast<int>(i) == current)) {
        current = static_cast<int>(i);
        changed = true;
      }
      record_last(items[i], "combo_item");
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool input_text_sized(std::string_view label, std::string& value, const ImVec2& size,
                      std::string_view hint, ImGuiInputTextFlags flags) {
  auto t = prepare_text(label);
  auto h = prepare_text(hint);
  ImGui::SetNextItemWidth(size.x);
  float pad_y = std::max(0.0f, (size.y - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  bool result = edit_copy(t.c_str(), value, h.c_str(), flags);
  ImGui::PopStyleVar();
  record_last(visible_label(label).empty() ? hint : label, "input");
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
  return ImGui::GetFrameHeight() + (w > 0 ? style.ItemInnerSpacing.x + w : 0.0f);
}

void align_right(float item_width, float row_x, float row_width, bool same_line) {
  if (same_line) ImGui::SameLine(0, 0);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(std::max(p.x, row_x + row_width - item_width), p.y));
}

namespace {
// Whether an item `item_width` wide fits `gap` after the current line's end (screen x, into
// `line_end`) within a row from `row_x` `row_width` wide; when not, the cursor goes to the
// next line.
bool fits_on_line_or_wrap(float item_width, float row_x, float row_width, float gap, float& line_end) {
  ImGui::SameLine(0, 0);
  line_end = ImGui::GetCursorScreenPos().x;
  bool fits = line_end + gap + item_width <= row_x + row_width + 0.5f;
  if (!fits) wrap_row(row_x);
  return fits;
}
}  // namespace

void wrap_row(float row_x) {
  ImGui::NewLine();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(row_x, p.y + wrapped_line_gap()));
}

float wrapped_line_gap() { return focus_mark_reach; }

bool align_right_or_wrap(float item_width, float row_x, float row_width, float gap) {
  float x = 0;
  bool fits = fits_on_line_or_wrap(item_width, row_x, row_width, gap, x);
  float right = row_x + row_width - item_width;
  ImGui::SetCursorScreenPos(
      ImVec2(fits ? std::max(x + gap, right) : std::max(row_x, right), ImGui::GetCursorScreenPos().y));
  return fits;
}

bool same_line_or_wrap(float item_width, float row_x, float row_width, float gap) {
  float x = 0;
  bool fits = fits_on_line_or_wrap(item_width, row_x, row_width, gap, x);
  ImGui::SetCursorScreenPos(ImVec2(fits ? x + gap : row_x, ImGui::GetCursorScreenPos().y));
  return fits;
}

namespace {

// The byte length of the character at `s` (at least 1, so a scan always moves on).
std::size_t char_length(const char* s, const char* end) {
  unsigned int c = 0;
  return static_cast<std::size_t>(std::max(1, ImTextCharFromUtf8(&c, s, end)));
}

// The longest run of whole characters from `s` that, followed by `tail`, is at most `width`
// wide (at least one character, so a line always holds something).
const char* fitting_end(ImFont* font, float size, const char* s, const char* end, float width, float tail) {
  const float scale = size / font->FontSize;
  float used = 0;
  const char* at = s;
  while (at < end) {
    unsigned int c = 0;
    const int n = std::max(1, ImTextCharFromUtf8(&c, at, end));
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    if (used + advance + tail > width && at > s) break;
    used += advance;
    at += n;
  }
  return at;
}

}  // namespace

std::vector<std::string> wrap_lines(std::string_view text, float width, std::size_t max_lines) {
  const std::string t = prepare_text(text);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  width = std::max(width, 1.0f);
  std::vector<std::string> lines;
  const char* s = t.data();
  const char* end = t.data() + t.size();
  while (s < end) {
    const char* stop = std::find(s, end, '\n');
    if (max_lines != 0 && lines.size() + 1 == max_lines) {
      // The last line allowed: what does not fit is left out, marked by the ellipsis.
      const bool rest = stop + 1 < end || font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, stop).x > width;
      if (rest) {
        gui_fonts().note_text(kelta_util::kEllipsis);
        const float tail = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kelta_util::kEllipsis.data(),
                                               kelta_util::kEllipsis.data() + kelta_util::kEllipsis.size()).x;
        const char* cut = fitting_end(font, size, s, stop, width, tail);
        while (cut > s && cut[-1] == ' ') --cut;
        lines.emplace_back(std::string(s, cut) + std::string(kelta_util::kEllipsis));
        return lines;
      }
    }
    // What fits is one line (the toolkit's word wrap breaks a little early); a line feed
    // always ends one.
    const char* line_end = stop;
    if (font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, stop).x > width) {
      line_end = font->CalcWordWrapPositionA(size / font->FontSize, s, stop, width);
      // A word longer than the column is cut where the column ends.
      if (line_end == s || font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, line_end).x > width)
        line_end = fitting_end(font, size, s, stop, width, 0.0f);
    }
    if (line_end == s && s < stop) line_end = s + char_length(s, end);
    const char* shown_end = line_end;
    while (shown_end > s && shown_end[-1] == ' ') --shown_end;
    lines.emplace_back(s, shown_end);
    const char* next = line_end;
    while (next < stop && *next == ' ') ++next;
    if (next == stop && stop < end) ++next;  // past the line feed
    s = next;
  }
  return lines;
}

void wrapped_text(std::string_view text, const ImVec4& color, float width, std::size_t max_lines, bool centred) {
  text_lines(wrap_lines(text, width, max_lines), color, width, centred);
}

void text_lines(const std::vector<std::string>& lines, const ImVec4& color, float width, bool centred) {
  const float left = ImGui::GetCursorPosX();
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  for (const std::string& line : lines) {
    const float w = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
    ImGui::SetCursorPosX(centred ? left + std::max(0.0f, (width - w) * 0.5f) : left);
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
    record_last(line, "label");
  }
  ImGui::PopStyleColor();
}

std::string fit_line(std::string_view text, float width, float size, const LineCut& cut) {
  ImFont* font = size > 0 ? font_near(size) : ImGui::GetFont();
  if (size <= 0) size = ImGui::GetFontSize();
  auto measure = [&](std::string_view s) {
    const std::string t = prepare_text(s);
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  };
  const std::string whole = bounded_shown_text(text);
  if (std::string line = whole + std::string(cut.end); measure(line) <= width) return line;
  // The most whole characters that fit with the mark (at least none).
  auto prefix = [&](std::size_t chars) {
    return whole.substr(0, kelta_util::utf8_prefix_size(whole, chars)) + std::string(cut.mark) + std::string(cut.end);
  };
  std::size_t lo = 0, hi = whole.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure(prefix(mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  return prefix(lo);
}

}  // namespace ui
}  // namespace kelta_gui

// ---- Text at any size, filled buttons, recorded custom items ----
namespace kelta_gui::ui {

ImFont* font_near(float size) {
  if (ImFont* f = gui_fonts().font(FontFamily::Proportional, size)) return f;
  return ImGui::GetFont();
}

float text_width_at(std::string_view s, float size) {
  auto t = prepare_text(s);
  return font_near(size)->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
}

void draw_text_at(ImDrawList* list, ImVec2 pos, float size, ImU32 color, std::string_view s,
                  const ImVec4* clip) {
  auto t = prepare_text(s);
  list->AddText(font_near(size), size, pos, color, t.data(), t.data() + t.size(), 0.0f, clip);
}

ScopedFontSize::ScopedFontSize(float size) {
  if (ImFont* f = gui_fonts().font(FontFamily::Proportional, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
  // The window scale multiplies the baked size, so widgets come out at exactly `size`.
  saved_scale_ = ImGui::GetCurrentWindow()->FontWindowScale;
  float baked = ImGui::GetFont()->FontSize;
  if (baked > 0) ImGui::SetWindowFontScale(size / baked);
}

ScopedFontSize::~ScopedFontSize() {
  ImGui::SetWindowFontScale(saved_scale_);
  if (pushed_) ImGui::PopFont();
}

bool filled_button(std::string_view label, const ImVec2& size, ImU32 fill, ImU32 text_color,
                   float rounding) {
  ImVec4 base = ImGui::ColorConvertU32ToFloat4(fill);
  auto lighter = [&](float by) {
    return ImVec4(std::min(base.x + by, 1.0f), std::min(base.y + by, 1.0f), std::min(base.z + by, 1.0f), base.w);
  };
  ImGui::PushStyleColor(ImGuiCol_Button, base);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, lighter(0.08f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, lighter(0.16f));
  ImGui::PushStyleColor(ImGuiCol_Text, text_color);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
  bool clicked = button(label, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

void record_item(std::string_view label, std::string_view kind) { record_last(label, kind); }

}  // namespace kelta_gui::ui


// ---------------------------------------------------------------------------------------
// Combo boxes with the caller's closed text, selectable buttons
namespace kelta_gui::ui {

std::optional<std::size_t> combo_box(std::string_view id, std::string_view closed_text,
                                     std::span<const std::string> entries,
                                     std::optional<std::size_t> marked) {
  std::string widget_id = fmt::format("##{}", id);
  std::string preview = prepare_text(closed_text);
  std::optional<std::size_t> clicked;
  if (int step = combo_keys(widget_id.c_str(), id).step; step != 0 && !entries.empty()) {
    const long last = static_cast<long>(entries.size()) - 1;
    const long next = marked ? std::clamp(static_cast<long>(*marked) + step, 0L, last) : 0L;
    if (!marked || static_cast<std::size_t>(next) != *marked) clicked = static_cast<std::size_t>(next);
  }
  bool open = ImGui::BeginCombo(widget_id.c_str(), preview.c_str());
  record_last(id, "combo");
  record_last(closed_text, "combo_text");
  if (open) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool is_marked = marked && *marked == i;
      auto item = prepare_text(entries[i]) + fmt::format("##{}", i);
      if (ImGui::Selectable(item.c_str(), is_marked)) clicked = i;
      record_last(entries[i], is_marked ? "combo_item_marked" : "combo_item");
    }
    ImGui::EndCombo();
  }
  return clicked;
}

bool selectable_button(std::string_view label, bool selected) {
  auto t = prepare_text(label);
  auto shown = visible_label(t);
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  bool clicked = ImGui::Selectable(t.c_str(), selected, 0, size);
  record_last(label, "selectable");
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

float selectable_button_gap() { return ImGui::GetStyle().ItemSpacing.x + focus_mark_reach + 1.0f; }

}  // namespace kelta_gui::ui
// End of the combo boxes and selectable buttons
// ---------------------------------------------------------------------------------------

// ---- Labels, choices bound to a field, groups ----------------------------------------------
#include <algorithm>
#include <optional>

namespace kelta_gui::ui {

void record_rect(std::string_view label, std::string_view kind, ImVec2 min, ImVec2 max) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  item_recorder().record({window ? window->Name : "", bounded_shown_text(label), std::string(kind), min.x, min.y,
                          max.x - min.x, max.y - min.y});
}

void record_window_title(std::string_view title) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (!window || (window->Flags & ImGuiWindowFlags_NoTitleBar)) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImRect bar = window->TitleBarRect();
  // The toolkit's title layout: the collapse arrow, when there is one, stands on the left.
  float left = style.FramePadding.x;
  if (!(window->Flags & ImGuiWindowFlags_NoCollapse) && style.WindowMenuButtonPosition == ImGuiDir_Left)
    left += ImGui::GetFontSize() + style.ItemInnerSpacing.x;
  const std::string shown(visible_label(title));
  const float w = ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size(), false).x;
  item_recorder().record({window->Name, shown, "title", bar.Min.x + left, bar.Min.y, w, bar.GetHeight()});
}

namespace {

struct FramedGroup {
  ImVec2 outer_min;
  float outer_right;
  float margin;
};

// GUI thread only; never destroyed.
std::vector<FramedGroup>& framed_groups() {
  static auto* stack = new std::vector<FramedGroup>;
  return *stack;
}

}  // namespace

void label(std::string_view s, const LabelStyle& style) {
  std::optional<ScopedFont> font;
  if (style.size) font.emplace(*style.size);
  if (style.color) ImGui::PushStyleColor(ImGuiCol_Text, *style.color);
  auto t = prepare_text(s);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  int first_vertex = dl->VtxBuffer.Size;
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (style.strong)
    dl->AddText(ImVec2(min.x + 1.0f, min.y), ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
  if (style.italic) {
    for (int i = first_vertex; i < dl->VtxBuffer.Size; ++i) {
      ImDrawVert& v = dl->VtxBuffer[i];
      v.pos.x += (max.y - v.pos.y) * 0.2f;
    }
  }
  if (style.color) ImGui::PopStyleColor();
  record_rect(s, "label", min, max);
}

bool small_button(std::string_view label) {
  auto t = prepare_text(label);
  bool clicked = ImGui::SmallButton(t.c_str());
  record_last(label, "button");
  return keyboard_item(label, FocusKind::Button).activate || clicked;
}

bool radio_button(std::string_view label, bool active) {
  auto t = prepare_text(label);
  bool clicked = ImGui::RadioButton(t.c_str(), active);
  record_last(label, "radio");
  return keyboard_item(label, FocusKind::Toggle).activate || clicked;
}

bool selectable(std::string_view label, bool selected) {
  auto t = prepare_text(label);
  bool clicked = ImGui::Selectable(t.c_str(), selected);
  record_last(label, "selectable");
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
  combo_keys(full.c_str(), id);
  return ImGui::BeginCombo(full.c_str(), shown.c_str());
}

void end_combo() { ImGui::EndCombo(); }

void vertical_separator() { ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical); }

void separator() {
  ImVec2 start = ImGui::GetCursorScreenPos();
  float end = line_right_edge();
  ImGui::Dummy(ImVec2(std::max(end - start.x, 1.0f), 1.0f));
  float y = ImGui::GetItemRectMin().y;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(start.x, y), ImVec2(end, y), ImGui::GetColorU32(ImGuiCol_Separator));
  record_item("", "separator");
}

void vertical_space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

void begin_framed_group(float margin) {
  ImVec2 outer = ImGui::GetCursorScreenPos();
  framed_groups().push_back({outer, line_right_edge(), margin});
  ImGui::SetCursorScreenPos(ImVec2(outer.x + margin, outer.y + margin));
  ImGui::BeginGroup();
}

void end_framed_group() {
  ImGui::EndGroup();
  IM_ASSERT(!framed_groups().empty());
  FramedGroup g = framed_groups().back();
  framed_groups().pop_back();
  ImVec2 inner_max = ImGui::GetItemRectMax();
  ImVec2 outer_max(std::max(g.outer_right, inner_max.x + g.margin), inner_max.y + g.margin);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::GetWindowDrawList()->AddRect(g.outer_min, outer_max, ImGui::GetColorU32(ImGuiCol_Border),
                                      style.FrameRounding);
  record_rect("framed_group", "panel", g.outer_min, outer_max);
  // One item covering the frame, so the layout continues below it.
  ImGui::SetCursorScreenPos(g.outer_min);
  ImGui::Dummy(ImVec2(outer_max.x - g.outer_min.x, outer_max.y - g.outer_min.y));
}

float line_right_edge() {
  if (!framed_groups().empty()) {
    const FramedGroup& g = framed_groups().back();
    return g.outer_right - g.margin;
  }
  return ImGui::GetContentRegionMaxAbs().x;
}

void same_line_right_aligned(float width) {
  ImGui::SameLine();
  ImVec2 cursor = ImGui::GetCursorScreenPos();
  float x = line_right_edge() - width;
  if (x > cursor.x) ImGui::SetCursorScreenPos(ImVec2(x, cursor.y));
}

}  // namespace kelta_gui::ui

// ---- Strong text: a face the fonts lack ---------------------------------------------------
namespace kelta_gui::ui {

void strong_text(std::string_view s) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  auto t = prepare_text(s);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 1, pos.y), ImGui::GetColorU32(ImGuiCol_Text),
                                      t.data(), t.data() + t.size());
  record_item(s, "strong");
}

}  // namespace kelta_gui::ui
// ---- end of strong text ------------------------------------------------------------------

// ---- Keyboard model --------------------------------------------------------------------
#include <SDL_scancode.h>

#include <unordered_map>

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

// The background a window paints, if any (a window drawn without one shows what lies beneath).
std::optional<ImU32> window_background(const ImGuiWindow* w) {
  if (w->Flags & ImGuiWindowFlags_NoBackground) return std::nullopt;
  ImGuiCol col = ImGuiCol_WindowBg;
  if (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) col = ImGuiCol_PopupBg;
  else if (w->Flags & ImGuiWindowFlags_ChildWindow) col = ImGuiCol_ChildBg;
  // The style's colour as the item is drawn: a window's own colour is pushed around it.
  const ImU32 c = ImGui::GetColorU32(col);
  if (((c >> IM_COL32_A_SHIFT) & 0xFF) < 0x80) return std::nullopt;
  return c | IM_COL32_A_MASK;
}

// Whether the mark around [min, max] is the light one: the surface is read just outside the
// ring, in the middle of each side, from the nearest window with a background of its own,
// else from the scope's surface, else the style's window colour.
bool mark_is_light(const Scope* s, ImVec2 min, ImVec2 max) {
  std::optional<ImU32> flat;
  for (ImGuiWindow* w = ImGui::GetCurrentWindow(); w && !flat; w = w->ParentWindow) {
    flat = window_background(w);
    if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) break;
  }
  if (flat || !s || !s->surface) return focus_mark_light_on(flat.value_or(ImGui::GetColorU32(ImGuiCol_WindowBg) | IM_COL32_A_MASK));
  // The worse side decides: whichever ring keeps the higher least contrast all round, read
  // just outside the mark.
  const float out = focus_mark_reach + 1.0f;
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  const ImVec2 points[] = {{cx, min.y - out}, {cx, max.y + out}, {min.x - out, cy}, {max.x + out, cy},
                           {min.x - out, min.y - out}, {max.x + out, max.y + out}};
  double dark = 21.0, light = 21.0;
  for (const ImVec2& p : points) {
    const ImU32 c = s->surface(p) | IM_COL32_A_MASK;
    dark = std::min(dark, contrast_ratio(focus_mark_color, c));
    light = std::min(light, contrast_ratio(focus_mark_light_color, c));
  }
  return light > dark;
}

// Moves a side of the rectangle a mark `reach` wide is drawn around inwards where the mark
// would otherwise lie on or past the edge of `root`, its window, when that window paints a
// border or a surface of its own: there it would merge with the border or with what lies
// beyond (the first of a row of selectable tabs stands at the window's edge, its rectangle
// taking in half the item spacing). The mark then covers that much of the item's edge. A
// window that paints neither lets the mark reach past it, up to the screen's edge. An item
// wholly outside keeps its rectangle.
void keep_mark_inside(const ImGuiWindow* root, float reach, ImVec2& min, ImVec2& max) {
  ImRect room;
  if (root->WindowBorderSize > 0.0f || !(root->Flags & ImGuiWindowFlags_NoBackground)) {
    const float inset = root->WindowBorderSize + 1.0f + reach;
    room = ImRect(root->InnerRect.Min.x + inset, root->InnerRect.Min.y + inset, root->InnerRect.Max.x - inset,
                  root->InnerRect.Max.y - inset);
  } else {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    room = ImRect(vp->Pos.x + reach, vp->Pos.y + reach, vp->Pos.x + vp->Size.x - reach, vp->Pos.y + vp->Size.y - reach);
  }
  auto side = [](float& lo, float& hi, float from, float to) {
    const float a = std::max(lo, from), b = std::min(hi, to);
    if (b - a >= 1.0f) lo = a, hi = b;
  };
  side(min.x, max.x, std::ceil(room.Min.x), std::floor(room.Max.x));
  side(min.y, max.y, std::ceil(room.Min.y), std::floor(room.Max.y));
}

void draw_focus_mark(const Scope* s, ImVec2 min, ImVec2 max, std::string_view label) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  // On whole pixels, so each band is solid and its soft edge ends at the mark's rectangle.
  min = ImVec2(std::floor(min.x), std::floor(min.y));
  max = ImVec2(std::ceil(max.x), std::ceil(max.y));
  // Outside the item, so it covers none of it and moves nothing.
  const bool light = mark_is_light(s, min, max);
  const float reach = light ? focus_mark_reach : focus_mark_dark_reach;
  if (w) keep_mark_inside(w->RootWindow ? w->RootWindow : w, reach, min, max);
  if (w) dl->PushClipRect(ImVec2(w->ClipRect.Min.x - reach, w->ClipRect.Min.y - reach),
                          ImVec2(w->ClipRect.Max.x + reach, w->ClipRect.Max.y + reach), true);
  auto ring = [&](float from, float to, ImU32 colour) {
    // A stroke of the band's width along its middle line, so the band is solid between.
    const float mid = (from + to) * 0.5f;
    dl->AddRect(ImVec2(min.x - mid, min.y - mid), ImVec2(max.x + mid, max.y + mid), colour, 3.0f + mid, 0,
                to - from);
  };
  if (light) {
    ring(0.5f, 2.5f, focus_mark_color);          // the dark edge against the item
    ring(2.0f, reach, focus_mark_light_color);  // the light ring against the surface
  } else {
    ring(1.0f, reach, focus_mark_color);
  }
  if (w) dl->PopClipRect();
  // Beside the frame's items, not among them: the mark overlaps its item by design.
  const ImVec2 a(min.x - reach, min.y - reach), b(max.x + reach, max.y + reach);
  model_focus_mark() = RecordedItem{w ? w->Name : "", bounded_shown_text(label), light ? "focus_light" : "focus",
                                    a.x, a.y, b.x - a.x, b.y - a.y};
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

double contrast_ratio(ImU32 a, ImU32 b) {
  auto luminance = [](ImU32 c) {
    auto channel = [](unsigned v) {
      const double x = v / 255.0;
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((c >> IM_COL32_R_SHIFT) & 0xFF) + 0.7152 * channel((c >> IM_COL32_G_SHIFT) & 0xFF) +
           0.0722 * channel((c >> IM_COL32_B_SHIFT) & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool focus_mark_light_on(ImU32 surface) {
  return contrast_ratio(focus_mark_light_color, surface) > contrast_ratio(focus_mark_color, surface);
}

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

KeyAction keyboard_item(ImGuiID id, ImVec2 min, ImVec2 max, std::string_view label, FocusKind kind, bool empty) {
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
    draw_focus_mark(s, min, max, label);
  }
  return action;
}

KeyAction keyboard_item(std::string_view label, FocusKind kind, bool empty) {
  // A field without visible words goes by its id.
  std::string_view name = visible_label(label);
  if (auto at = label.find_first_not_of('#'); name.empty() && at != std::string_view::npos) name = label.substr(at);
  return keyboard_item(ImGui::GetItemID(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), name, kind, empty);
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

std::optional<RecordedItem> focus_mark() { return model_focus_mark(); }

namespace {

}  // namespace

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
// ---- end of the keyboard model -----------------------------------------------------------
