#include "kelta/client/footer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <ctime>

#include "kelta/client/pictures.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/sdk/build_config.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_client {
namespace {

using kelta_log::LogLevel;

constexpr float bar_height = 25.0f;
constexpr float footer_font_size = 11.0f;

// stat follows links, so a dangling link counts as missing, while a directory counts as present.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

float monospace_width(std::string_view text) {
  ImFont* mono = kelta_gui::gui_fonts().font(kelta_gui::FontFamily::Monospace, footer_font_size);
  if (!mono) mono = ImGui::GetFont();
  auto t = kelta_gui::prepare_text(text);
  return mono->CalcTextSizeA(footer_font_size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
}

}  // namespace

BrandingRoots default_branding_roots() {
  BrandingRoots roots;
  std::error_code ec;
  // The error_code form does not throw. If the link cannot be read, executable_dir stays unset and
  // the marker is looked for in share_dir alone.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) roots.executable_dir = exe.parent_path();
  return roots;
}

std::string version_suffix() { return fmt::format(" v{}", kelta_build::version); }

// The first path that exists wins, so the order of the list is the order of preference.
std::optional<std::filesystem::path> find_existing_path(std::span<const std::filesystem::path> paths) {
  for (const auto& p : paths)
    if (metadata_readable(p)) return p;
  return std::nullopt;
}

bool oem_branding_enabled(const BrandingRoots& roots) {
  std::vector<std::filesystem::path> candidates;
  if (roots.executable_dir) candidates.push_back(*roots.executable_dir / oem_marker_name);
  candidates.push_back(roots.share_dir / oem_marker_name);
  if (auto found = find_existing_path(candidates)) {
    kelta_log::log_fmt(LogLevel::Info, "ui_oem", "Quarvine branding enabled by marker file: {}",
                       found->string());
    return true;
  }
  return false;
}

// The marker outranks a configured text. A configured text of blanks alone counts as empty, and
// one that is used is shown without the version suffix.
std::string footer_copyright_text(const BrandingRoots& roots, std::string_view configured_footer) {
  if (oem_branding_enabled(roots)) return std::string(oem_company_name) + version_suffix();
  auto configured = std::string(kelta_util::trim_ascii(configured_footer));
  if (!configured.empty()) return configured;
  return std::string(maker_company_name) + version_suffix();
}

std::string footer_clock_text(std::chrono::system_clock::time_point now) {
  // Shifting by eight hours and then formatting as UTC gives UTC+8 whatever the host's time zone:
  // 20:30 UTC on 31 December shows as 04:30 on 1 January.
  std::time_t t = std::chrono::system_clock::to_time_t(now) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M", &tm);
  return buf.data();
}

std::optional<float> copyright_slot_width(float available, float left_width, float clock_width) {
  float w = available - left_width - clock_width - 40.0f;
  if (w > 0) return w;
  return std::nullopt;
}

std::optional<kelta_gui::TextureHandle> load_logo_texture(const BrandingRoots& roots, std::string_view configured_logo_path) {
  if (oem_branding_enabled(roots)) return load_resource_texture(ResourceId::QuarvineLogo, "logo-oem");
  auto configured = std::string(kelta_util::trim_ascii(configured_logo_path));
  if (!configured.empty()) {
    // A configured logo that is missing or cannot be decoded costs only a warning; both cases fall
    // through to the built-in logo.
    if (!metadata_readable(configured)) {
      kelta_log::log_fmt(LogLevel::Warn, "ui_oem", "Configured logo_path does not exist: {}",
                         configured);
    } else if (auto texture = kelta_gui::load_texture_from_file(configured, "logo-custom")) {
      return texture;
    } else {
      kelta_log::log_fmt(LogLevel::Warn, "ui_oem", "Configured logo_path could not be decoded: {}",
                         configured);
    }
  }
  return load_resource_texture(ResourceId::Logo, "logo");
}

HostInfo system_host_info() { return {kelta_system::get_hostname(), kelta_system::get_local_ip()}; }

Footer Footer::create(FooterSources sources) {
  Footer f;
  f.host_info_ = sources.host_info ? std::move(sources.host_info) : HostInfoSource(system_host_info);
  f.wall_ = sources.wall ? std::move(sources.wall) : WallClock([] { return std::chrono::system_clock::now(); });
  f.mono_ = sources.mono ? std::move(sources.mono) : MonoClock([] { return kelta_gui::Clock::now(); });
  f.copyright = footer_copyright_text(sources.roots, sources.configured_footer);
  // mono_ has to be set by now, and wall_ before the clock text is formatted below; calling an
  // empty one would throw.
  f.last_refresh = f.mono_();
  auto info = f.host_info_();
  f.host_name = std::move(info.host_name);
  f.ip_address = std::move(info.ip_address);
  f.format_footer_clock();
  kelta_log::log_fmt(LogLevel::Info, "ui_footer", "Footer初始化 - 主机名: {}, IP: {}, 版权: {}",
                     f.host_name, f.ip_address, f.copyright);
  return f;
}

void Footer::format_footer_clock() { clock_text = footer_clock_text(wall_()); }

void Footer::show() {
  auto now = mono_();
  // Time is checked only when a frame is drawn, so the texts can be older than refresh_interval if
  // frames come rarely. The interval runs on mono_, the shown time comes from wall_.
  if (now - last_refresh >= refresh_interval) {
    format_footer_clock();
    auto info = host_info_();
    host_name = std::move(info.host_name);
    ip_address = std::move(info.ip_address);
    last_refresh = now;
  }

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - bar_height), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, bar_height), ImGuiCond_Always);
  // Pushed before Begin, which reads the padding and border size; set later they would not affect
  // this window.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::Begin("##kelta_footer", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar);
  ImFont* bar_font = kelta_gui::gui_fonts().font(kelta_gui::FontFamily::Proportional, footer_font_size);
  // The font goes on before anything is measured, because line height and text widths depend on
  // the current one.
  if (bar_font) ImGui::PushFont(bar_font);
  const ImVec4 grey(180 / 255.0f, 180 / 255.0f, 180 / 255.0f, 1.0f);
  float available = ImGui::GetContentRegionAvail().x;
  float line_h = ImGui::GetTextLineHeight();
  float text_y = std::max(0.0f, (bar_height - line_h) * 0.5f);
  // Measured first, as both ends of the bar depend on it. With 800 available and a clock of 90,
  // the left text may be 680 wide and ends at 690 at most, 10 short of the clock at 700.
  float clock_w = kelta_gui::ui::text_width(clock_text);
  // One line whatever the texts: the host name (and the configured copyright line) are cut
  // with "…" where they would reach the clock (or run past their slot).
  auto left = kelta_gui::ui::fit_line(fmt::format("{} | {}", host_name, ip_address),
                                      std::max(0.0f, available - 10 - 10 - clock_w - 10));

  ImGui::SetCursorPos(ImVec2(10, text_y));
  kelta_gui::ui::text_colored(grey, left);

  auto slot = copyright_slot_width(available, monospace_width(left), monospace_width(clock_text));
  float left_end = 10 + kelta_gui::ui::text_width(left);
  if (slot) {
    const std::string shown = kelta_gui::ui::fit_line(copyright, *slot);
    float cw = kelta_gui::ui::text_width(shown);
    // Centres the line in its slot, counted from the end of the left text; the clamp keeps a line
    // wider than the slot from sliding back over that text.
    ImGui::SetCursorPos(ImVec2(left_end + std::max(0.0f, (*slot - cw) * 0.5f), text_y));
    kelta_gui::ui::text_colored(grey, shown);
  }
  ImGui::SetCursorPos(ImVec2(std::max(0.0f, available - 10 - clock_w), text_y));
  kelta_gui::ui::text_colored(grey, clock_text);
  if (bar_font) ImGui::PopFont();
  ImGui::End();
  // Matches the three style pushes above; a push added there has to be counted here.
  ImGui::PopStyleVar(3);
}

}  // namespace kelta_client
