/*
 * Reads the monitor setup from xrandr's text and hands a chosen layout to an external tool.
 * query_monitors runs xrandr and passes its output to parse_xrandr_output, which feeds a Parser
 * line by line: a connected output's header opens a monitor, the indented lines under it add
 * modes, and the next header or the end of the text stores it. In the other direction,
 * apply_monitor_layout sends the layout to the tool as JSON, and keep_monitor_layout runs the tool
 * with another command; both get their ApplyOutcome from run_layout_tool.
 */
#include "kelta/sdk/system/display.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_system {
namespace {

constexpr std::string_view kTag = "kelta_system";

// A signed 32-bit decimal: an optional '-' or '+', then digits only.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  auto v = kelta_util::parse_i64(text);
  // The value is parsed in 64 bits first, so 2147483648 is seen as out of range and refused
  // instead of wrapping in the cast below.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// A rate in ordinary decimal notation (an optional sign, digits with an optional point and
// fraction, an optional exponent); words such as "inf" or "nan" do not count.
std::optional<float> parse_rate(std::string_view text) {
  // std::from_chars accepts a leading '-' but not a '+', so the plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view body = text;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  // from_chars would also read "inf" and "nan", so the first character after the sign must be a
  // digit or a point.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  float value = 0.0f;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  // The whole text has to be consumed: "59.94x" stops at the 'x' and gives no rate.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Collects monitors from lines given in xrandr's order. A monitor stays in `open` while its mode
// lines arrive and reaches `result` only through close(), so close() must also run after the last
// line.
struct Parser {
  std::vector<MonitorInfo> result;
  std::optional<MonitorInfo> open;

  void close() {
    if (open) {
      result.push_back(std::move(*open));
      open.reset();
    }
  }

  void header(std::string_view line) {
    // The previous output ends here even if this one turns out not to be connected; `open` is then
    // empty and line() drops the mode lines that follow.
    close();
    auto words = kelta_util::split_unicode_space(line);
    if (words.size() < 2 || words[1] != "connected") return;
    MonitorInfo info;
    info.name = std::string(words[0]);
    info.connected = true;
    info.primary = line.contains(" primary ");
    for (std::size_t i = 2; i < words.size(); ++i) {
      std::string_view w = words[i];
      // The geometry word has the form "1920x1080+1920+0"; a word like this is what marks the
      // output as enabled.
      if (!w.contains("+") || !w.contains("x")) continue;
      info.enabled = true;
      std::string_view placed = w.substr(w.find('+') + 1);
      std::size_t plus = placed.find('+');
      // Exactly two '+' are expected: "1920+0" after the first one splits into x 1920 and y 0.
      // Otherwise the position is left as it was, though the output still counts as enabled.
      if (plus == std::string_view::npos || placed.substr(plus + 1).contains("+")) continue;
      info.x = parse_i32(placed.substr(0, plus)).value_or(0);
      info.y = parse_i32(placed.substr(plus + 1)).value_or(0);
    }
    // For "527mm x 296mm" the last word before the match is "527", and the text after it is cut at
    // the next "mm" to "296". A size that does not parse becomes 0.
    if (auto at = line.find("mm x "); at != std::string_view::npos) {
      auto before = kelta_util::split_unicode_space(line.substr(0, at));
      if (!before.empty()) info.width_mm = kelta_util::parse_u32(before.back()).value_or(0);
      std::string_view after = line.substr(at + 5);
      if (auto mm = after.find("mm"); mm != std::string_view::npos) after = after.substr(0, mm);
      info.height_mm = kelta_util::parse_u32(kelta_util::trim_unicode_space(after)).value_or(0);
    }
    open = std::move(info);
  }

  void mode_line(std::string_view line) {
    auto words = kelta_util::split_unicode_space(kelta_util::trim_unicode_space(line));
    // A mode needs its name and at least one rate word after it.
    if (words.size() < 2) return;
    std::string_view name = words[0];
    auto x = name.find('x');
    if (x == std::string_view::npos) return;
    auto width = kelta_util::parse_u32(name.substr(0, x));
    auto height = kelta_util::parse_u32(name.substr(x + 1));
    // Names not of the form width x height, with both parts plain numbers, are skipped with all
    // their rates.
    if (!width || !height) return;
    // xrandr writes a current flag ('*' or a blank) and then a preferred flag ('+' or a blank)
    // after each rate, so the '+' of a mode that is not the current one stands apart
    // ("59.94 +"): a word of marks alone belongs to the rate before it.
    struct Rate {
      std::string_view number;
      std::string marks;
    };
    std::vector<Rate> rates;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view word = words[i];
      std::string_view number = word;
      while (!number.empty() && (number.back() == '*' || number.back() == '+')) number.remove_suffix(1);
      // What was stripped from the end: "60.00*+" splits into the number "60.00" and the marks
      // "*+".
      std::string marks(word.substr(number.size()));
      if (number.empty()) {
        // Marks standing alone join the preceding rate; with no rate before them they are dropped.
        if (!rates.empty()) rates.back().marks += marks;
        continue;
      }
      rates.push_back({number, std::move(marks)});
    }
    for (const Rate& r : rates) {
      auto rate = parse_rate(r.number);
      if (!rate) continue;
      // Each rate becomes a mode of its own, so one line with three valid rates adds three modes
      // of the same resolution.
      DisplayMode mode{Resolution{*width, *height}, *rate, r.marks.contains("*"), r.marks.contains("+")};
      // `open` is used unchecked, so mode_line may only be called while a monitor is open, as
      // line() ensures. If several modes carry marks, the last current one wins but the first
      // preferred one is kept.
      if (mode.is_current) open->current_mode = mode;
      if (mode.is_preferred && !open->preferred_mode) open->preferred_mode = mode;
      open->modes.push_back(mode);
    }
  }

  void line(std::string_view line) {
    // "unknown connection" ends the output before it just like a disconnected one, so the
    // mode lines under it are never attached to the wrong output.
    if (line.contains(" connected") || line.contains(" disconnected") ||
        line.contains(" unknown connection")) {
      header(line);
    } else if (line.starts_with("   ") && open) {
      mode_line(line);
    }
  }
};

}  // namespace

std::string Resolution::fmt() const { return fmt::format("{}x{}", width, height); }

std::string_view rotation_word(Rotation rotation) {
  switch (rotation) {
    case Rotation::Normal: return "normal";
    case Rotation::Left: return "left";
    case Rotation::Right: return "right";
    case Rotation::Inverted: return "inverted";
  }
  // Reached only by a value outside the enumerators, which the switch has no case for.
  return "normal";
}

std::vector<MonitorInfo> parse_xrandr_output(std::string_view text) {
  Parser parser;
  std::size_t start = 0;
  // The `<=` lets empty text, or the text after a final newline, pass through as one empty line,
  // which the parser ignores.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    parser.line(line);
    if (last) break;
    start = end + 1;
  }
  // No header follows the last output, so without this call it would be missing from the result.
  parser.close();
  // A member of a local object is not moved implicitly on return, hence the explicit move.
  return std::move(parser.result);
}

// A failed run is logged and gives an empty list, which a caller cannot tell from a system with no
// connected outputs.
std::vector<MonitorInfo> query_monitors() {
  kelta_process::RunOptions options;
  options.time_limit = kelta_process::time_limits::kQuery;
  auto out = kelta_process::run_capture({"xrandr"}, options);
  if (!out) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, kTag, "Failed to run xrandr: {}", out.error());
    return {};
  }
  if (!out->status.success()) {
    kelta_log::log_fmt(kelta_log::LogLevel::Error, kTag, "xrandr failed: {}",
                       kelta_util::utf8_lossy(out->stderr_bytes));
    return {};
  }
  return parse_xrandr_output(kelta_util::utf8_lossy(out->stdout_bytes));
}

std::array<MonitorPlacement, 5> all_monitor_placements() {
  return {MonitorPlacement::SameAs, MonitorPlacement::RightOf, MonitorPlacement::LeftOf,
          MonitorPlacement::Above, MonitorPlacement::Below};
}

std::string_view placement_word(MonitorPlacement placement) {
  switch (placement) {
    case MonitorPlacement::SameAs: return "same-as";
    case MonitorPlacement::RightOf: return "right-of";
    case MonitorPlacement::LeftOf: return "left-of";
    case MonitorPlacement::Above: return "above";
    case MonitorPlacement::Below: return "below";
  }
  return "same-as";
}

// The ordered JSON type keeps the keys in the order they are inserted here.
std::expected<std::string, std::string> monitor_layout_json(const MonitorLayout& layout) {
  nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
  for (const auto& m : layout.monitors) {
    nlohmann::ordered_json entry;
    entry["name"] = m.name;
    entry["mode"] = m.mode;
    entry["rate"] = m.rate;
    entry["rotation"] = std::string(rotation_word(m.rotation));
    entry["primary"] = m.primary;
    entry["enabled"] = m.enabled;
    // An unset placement or reference monitor leaves its key out of the entry instead of writing
    // null.
    if (m.placement) entry["placement"] = std::string(placement_word(*m.placement));
    if (m.relative_to) entry["relative_to"] = *m.relative_to;
    monitors.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["monitors"] = std::move(monitors);
  try {
    // dump() throws on a string that is not valid UTF-8, such as a bad monitor name; the exception
    // becomes the error value.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

ApplyOutcome apply_monitor_layout(const MonitorLayout& layout) {
  return apply_monitor_layout(layout, std::filesystem::path(kScreenSettingPath));
}

namespace {

// One run of the layout tool: its arguments, its time limit, the start of its failure message
// and its success message.
struct LayoutToolRun {
  std::vector<std::string> args;
  std::chrono::milliseconds limit;
  // Only a view: the text must outlive the run. Both callers pass string literals.
  std::string_view failed;
  std::string success;
};

// A failure to start the tool or any end but status 0 is a failure whose message starts with
// the run's `failed` and carries the tool's words.
ApplyOutcome run_layout_tool(const std::filesystem::path& tool, LayoutToolRun run) {
  // The tool's path comes first in the argument list, followed by the run's own arguments.
  std::vector<std::string> argv{tool.string()};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  kelta_process::RunOptions options;
  options.time_limit = run.limit;
  auto out = kelta_process::run_capture(argv, options);
  if (!out) return {false, fmt::format("Failed to execute {}: {}", tool.string(), out.error())};
  if (!out->status.success()) {
    std::string err = kelta_util::utf8_lossy(out->stderr_bytes);
    std::string std_out = kelta_util::utf8_lossy(out->stdout_bytes);
    std::string_view err_t = kelta_util::trim_unicode_space(err);
    std::string_view out_t = kelta_util::trim_unicode_space(std_out);
    // Standard output is added in parentheses only if something is left after trimming: error text
    // "bad mode" and output "DP-1" give "Apply failed: bad mode (DP-1)".
    std::string detail = out_t.empty() ? std::string() : fmt::format(" ({})", out_t);
    return {false, fmt::format("{}: {}{}", run.failed, err_t, detail)};
  }
  return {true, std::move(run.success)};
}

}  // namespace

// If the layout cannot be serialized, the tool is not started and the outcome carries the reason.
ApplyOutcome apply_monitor_layout(const MonitorLayout& layout, const std::filesystem::path& tool) {
  auto json = monitor_layout_json(layout);
  if (!json) return {false, fmt::format("Failed to serialize config: {}", json.error())};
  kelta_log::log_fmt(kelta_log::LogLevel::Debug, kTag, "Applying monitor config: {}", *json);
  // The whole JSON document travels as a single argument after the "apply" command.
  return run_layout_tool(tool, {.args = {"apply", *json},
                                .limit = kelta_process::time_limits::kLayoutApply,
                                .failed = "Apply failed",
                                .success = "Settings applied and saved"});
}

ApplyOutcome keep_monitor_layout() { return keep_monitor_layout(std::filesystem::path(kScreenSettingPath)); }

// Sends no layout, only the "keep" command, and uses a different time limit from applying.
ApplyOutcome keep_monitor_layout(const std::filesystem::path& tool) {
  return run_layout_tool(tool, {.args = {"keep"},
                                .limit = kelta_process::time_limits::kChange,
                                .failed = "Keep failed",
                                .success = "Settings kept"});
}

}  // namespace kelta_system
