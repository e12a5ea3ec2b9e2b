// The bottom bar (host name and address, copyright line, clock) and the branding: an OEM
// edition switched on by a marker file, otherwise a logo and footer text from the
// configuration.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kelta/gui/repaint.hpp"
#include "kelta/gui/resources.hpp"

namespace kelta_client {

inline constexpr std::string_view maker_company_name = "Kelta Systems";
inline constexpr std::string_view oem_company_name = "Quarvine Technologies";
inline constexpr std::string_view oem_marker_name = "quarvine";

// Where the OEM marker is looked for: beside the executable, then the shared directory.
struct BrandingRoots {
  std::optional<std::filesystem::path> executable_dir;
  std::filesystem::path share_dir = "/usr/share/kelta";
};
BrandingRoots default_branding_roots();

// " v0.1.0": what follows a company name in the copyright line.
std::string version_suffix();

// The first path whose metadata can be read (files and directories, links followed).
std::optional<std::filesystem::path> find_existing_path(std::span<const std::filesystem::path> paths);

// Looks at the file system on every call; logs the marker it found.
bool oem_branding_enabled(const BrandingRoots& roots);

// OEM: the OEM company with the suffix; else a non-blank configured `footer` (trimmed);
// else the maker with the suffix. Never empty.
std::string footer_copyright_text(const BrandingRoots& roots, std::string_view configured_footer);

// "%Y-%m-%d %H:%M" at UTC+08:00, whatever the system's time zone.
std::string footer_clock_text(std::chrono::system_clock::time_point now);

// The width of the copyright slot for an available row width and the two measured texts;
// none when it does not fit.
std::optional<float> copyright_slot_width(float available, float left_width, float clock_width);

// The OEM logo in the OEM edition; else the configured `logo_path`; else the embedded logo.
std::optional<kelta_gui::TextureHandle> load_logo_texture(const BrandingRoots& roots, std::string_view configured_logo_path);

struct HostInfo {
  std::string host_name;
  std::string ip_address;
};
using HostInfoSource = std::function<HostInfo()>;
// The terminal's own host name and address.
HostInfo system_host_info();

// What a footer reads: the branding, the host, the two clocks (empty: the system's) and the
// configuration's `footer` text.
struct FooterSources {
  BrandingRoots roots = default_branding_roots();
  HostInfoSource host_info = system_host_info;
  std::function<std::chrono::system_clock::time_point()> wall{};
  std::function<kelta_gui::Clock::time_point()> mono{};
  std::string configured_footer{};
};

class Footer {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using MonoClock = std::function<kelta_gui::Clock::time_point()>;

  static Footer create(FooterSources sources = {});

  // Refreshes host, address and clock when 30 s have passed, then draws the bar.
  void show();
  void format_footer_clock();

  std::string host_name;
  std::string ip_address;
  std::string copyright;
  std::string clock_text;
  kelta_gui::Clock::time_point last_refresh;
  kelta_gui::Clock::duration refresh_interval = std::chrono::seconds(30);

 private:
  HostInfoSource host_info_;
  WallClock wall_;
  MonoClock mono_;
};

}  // namespace kelta_client
