// Display outputs and layouts: the connected outputs as xrandr lists them, and applying an
// edited layout through the system's layout tool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_system {

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // "{width}x{height}", such as 1920x1080.
  std::string fmt() const;

  bool operator==(const Resolution&) const = default;
};

// One rate of one mode line.
struct DisplayMode {
  Resolution resolution;
  float refresh_rate = 0.0f;
  bool is_current = false;    // marked '*'
  bool is_preferred = false;  // marked '+'

  bool operator==(const DisplayMode&) const = default;
};

// One connected output.
struct MonitorInfo {
  std::string name;
  std::vector<DisplayMode> modes;
  std::optional<DisplayMode> current_mode;    // the last rate marked '*'
  std::optional<DisplayMode> preferred_mode;  // the first rate marked '+'
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  bool connected = true;
  bool primary = false;
  bool enabled = false;  // the header carries a geometry word: switched on and placed

  bool operator==(const MonitorInfo&) const = default;
};

enum class Rotation : std::uint8_t { Normal, Left, Right, Inverted };

// "normal", "left", "right", "inverted".
std::string_view rotation_word(Rotation rotation);

// Parses xrandr's standard output (already valid UTF-8) into the connected outputs, in the
// order of their header lines.
std::vector<MonitorInfo> parse_xrandr_output(std::string_view text);

// Runs `xrandr` from PATH and parses its output. Never fails towards the caller: a failure
// is logged and gives an empty list.
std::vector<MonitorInfo> query_monitors();

enum class MonitorPlacement : std::uint8_t { SameAs, RightOf, LeftOf, Above, Below };

// The five placements in enumeration order.
std::array<MonitorPlacement, 5> all_monitor_placements();

// "same-as", "right-of", "left-of", "above", "below".
std::string_view placement_word(MonitorPlacement placement);

// The desired state of one output.
struct MonitorConfig {
  std::string name;
  std::string mode;  // as Resolution::fmt writes it
  std::string rate;  // whole hertz, as the page holds it
  Rotation rotation = Rotation::Normal;
  bool primary = false;
  bool enabled = true;
  std::optional<MonitorPlacement> placement;
  std::optional<std::string> relative_to;

  bool operator==(const MonitorConfig&) const = default;
};

struct MonitorLayout {
  std::vector<MonitorConfig> monitors;

  bool operator==(const MonitorLayout&) const = default;
};

struct ApplyOutcome {
  bool success = false;
  std::string message;
};

// The layout tool's fixed location.
inline constexpr std::string_view kScreenSettingPath = "/usr/bin/screensetting";

// The compact JSON description of a layout, or the writer's error text (a text that is not
// valid UTF-8 cannot be written).
std::expected<std::string, std::string> monitor_layout_json(const MonitorLayout& layout);

// Runs `<tool> apply <json>` and maps its outcome. The tool defaults to kScreenSettingPath;
// tests pass a fake one.
ApplyOutcome apply_monitor_layout(const MonitorLayout& layout);
ApplyOutcome apply_monitor_layout(const MonitorLayout& layout, const std::filesystem::path& tool);

// Runs `<tool> keep`: the layout applied last becomes the one the tool brings back at the next
// start of X. Until then an applied layout is only on screen, so a client that dies before
// the user confirms it does not leave it behind. Failure: "Keep failed: {}{}" with the tool's
// words, as for an apply.
ApplyOutcome keep_monitor_layout();
ApplyOutcome keep_monitor_layout(const std::filesystem::path& tool);

}  // namespace kelta_system
