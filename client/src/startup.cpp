#include "kelta/client/startup.hpp"

#include <SDL.h>

#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kelta/client/app.hpp"
#include "kelta/client/pictures.hpp"
#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/window_shell.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/host_info.hpp"
#include "kelta/sdk/process/start.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "stop_signals.hpp"

namespace kelta_client {
namespace {

constexpr std::string_view tag = "ui";
constexpr std::string_view kAppName = "KELTA";  // SDL's application name, the window class

// Removes Unicode white space at both ends; invalid UTF-8 is left as it is (it cannot be a
// level word anyway).
std::string_view trim_unicode(std::string_view text) {
  if (!kelta_util::is_valid_utf8(text)) return text;
  return kelta_util::trim_unicode_space(text);
}

std::optional<LogLevel> level_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !kelta_util::is_valid_utf8(value)) return std::nullopt;
  return parse_log_level(value);
}

std::mutex& args_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::string>& args_slot() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

// "de_DE.UTF-8@euro" -> "de-DE"
std::string normalise_posix_locale(std::string_view value) {
  auto cut = value.find_first_of(".@");
  std::string out(value.substr(0, cut));
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

bool has_arg(std::span<const std::string> args, std::string_view a, std::string_view b) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == a || args[i] == b) return true;
  return false;
}

}  // namespace

std::optional<LogLevel> parse_level_name(std::string_view word) {
  if (word == "error") return LogLevel::Error;
  if (word == "warn" || word == "warning") return LogLevel::Warn;
  if (word == "info") return LogLevel::Info;
  if (word == "debug") return LogLevel::Debug;
  if (word == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lowered = kelta_util::ascii_lower(trim_unicode(text));
  if (auto whole = parse_level_name(lowered)) return whole;
  std::optional<LogLevel> best;
  std::string_view rest = lowered;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto eq = item.rfind('=');
    std::string_view value = eq == std::string_view::npos ? item : item.substr(eq + 1);
    if (auto level = parse_level_name(trim_unicode(value))) {
      if (!best || *level > *best) best = level;
      if (*best == LogLevel::Trace) return best;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return best;
}

LogLevel choose_log_level(std::span<const std::string> args) {
  if (has_arg(args, "--debug", "-d")) return LogLevel::Debug;
  if (has_arg(args, "--info", "-i")) return LogLevel::Info;
  if (auto l = level_from_env(kelta_log_env)) return *l;
  if (auto l = level_from_env(generic_log_env)) return *l;
  return kelta_config::get_bool_or("debug", false) ? LogLevel::Debug : LogLevel::Warn;
}

void set_program_arguments(std::vector<std::string> args) {
  std::lock_guard lock(args_mutex());
  args_slot() = std::move(args);
}

std::vector<std::string> program_arguments() {
  std::lock_guard lock(args_mutex());
  return args_slot();
}

void reload_log_level() {
  auto args = program_arguments();
  auto level = choose_log_level(args);
  kelta_log::set_log_level(level);
  kelta_log::log_fmt(LogLevel::Info, tag, "Log level reloaded: {}", level);
}

std::vector<std::string> system_locales() {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    auto n = normalise_posix_locale(v);
    if (!n.empty()) out.push_back(std::move(n));
  };
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view rest = language;
    for (;;) {
      auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(name)) add(v);
  return out;
}

std::string map_system_language(std::string_view system_locale) {
  if (system_locale.size() < 2) return "en-US";
  auto two = system_locale.substr(0, 2);
  if (two == "zh") return "zh-CN";
  if (two == "ja") return "ja-JP";
  if (two == "ko") return "ko-KR";
  if (two == "ru") return "ru-RU";
  return "en-US";
}

std::string choose_language() {
  auto saved = kelta_config::get_string_or("language", "");
  if (!saved.empty()) {
    kelta_log::log_fmt(LogLevel::Info, tag, "Using saved language: {}", saved);
    return saved;
  }
  auto locales = system_locales();
  std::string system = locales.empty() ? std::string("en-US") : locales.front();
  kelta_log::log_fmt(LogLevel::Info, tag, "No saved language, detecting system language: {}",
                     system);
  return map_system_language(system);
}

kelta_gui::WindowIcon window_icon_from(std::expected<kelta_gui::Image, std::string> image) {
  if (image) return {image->width, image->height, std::move(image->rgba)};
  return {32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
}

kelta_gui::WindowIcon load_window_icon() { return window_icon_from(take_decoded_resource(ResourceId::AppIcon)); }

kelta_gui::WindowOptions make_window_options(bool fullscreen) {
  kelta_gui::WindowOptions o;
  o.title = "KELTA Thin Client";
  o.icon = load_window_icon;
  o.fullscreen = fullscreen;
  if (!fullscreen) o.inner_size = kelta_gui::preferred_window_size;
  // Also for a full-screen start: it holds once the window leaves full screen.
  o.min_inner_size = std::pair{800, 600};
  return o;
}

kelta_gui::WindowOptions prepare_client(std::vector<std::string> args) {
  set_program_arguments(args);
  kelta_log::init_logger(LogLevel::Debug);
  kelta_config::init_config();
  auto level = choose_log_level(args);
  kelta_log::set_log_level(level);
  kelta_log::log_fmt(LogLevel::Info, tag, "Log level initialized: {}", level);
  if (has_arg(args, "-l", "--low")) kelta_config::set_bool("bg", false);

  // Only a missing key or one of another type falls back; an empty text is passed on.
  auto server = kelta_config::get_string("server").value_or(std::string(default_server_address));
  if (auto r = kelta_api::init_api_client(server); !r)
    kelta_log::log_fmt(LogLevel::Error, tag, "API client init failed: {}", r.error());

  auto language = choose_language();
  kelta_i18n::set_current_locale(language);
  kelta_log::log_fmt(LogLevel::Info, tag, "Language set to: {}", language);

  return make_window_options(kelta_config::get_bool_or("fullscreen", false));
}

std::expected<void, std::string> restrict_video_drivers() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("SDL_VIDEODRIVER")) return {};
  ::unsetenv("SDL_VIDEODRIVER");  // set but empty: SDL would read it as no choice at all
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return std::unexpected(std::string(
        "no display to open the window on: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) is set"));
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  return {};
}

namespace {

// The display the window was meant for, for an error text.
std::string display_names() {
  std::string out;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={}", name, v);
  }
  return out;
}

}  // namespace

Context make_context() { return Context::system(); }

StartupTricks startup_tricks_from_environment() {
  auto off = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  };
  return {.one_heap = !off("KELTA_NO_ONE_HEAP"),
          .font_pages_released = !off("KELTA_NO_FONT_PAGE_RELEASE")};
}

int client_main(int argc, char** argv, ScreensFor screens) {
  // Before anything opens a file (a closed standard descriptor would hand its number to the
  // log file); the process holds the user's password, token and session records.
  kelta_process_start::ensure_standard_descriptors();
  kelta_process_start::keep_memory_private();
  kelta_util::ignore_sigpipe();
  const StartupTricks tricks = startup_tricks_from_environment();
  // One heap for every thread: the workers' allocations (start-up fonts and pictures, replies)
  // are short-lived, and a heap of their own each would keep its freed pages resident.
  if (tricks.one_heap) mallopt(M_ARENA_MAX, 1);
  kelta_gui::set_font_file_pages_released(tricks.font_pages_released);
  auto drivers = restrict_video_drivers();
  // No return leaves work ahead running (pictures, fonts and serial ports from start-up, the
  // DPI and the RDP client's option from the VM screen): one still at work while the process
  // exits meets what exit has torn down (a SIGSEGV after the "Error: " line). Each is asked
  // to stop and ends at its next step, so an early return waits for none to its end.
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
  // The video system starts before any other thread does: starting, it reads the X input
  // method's compose tables through stdio, one character at a time, and once a second thread
  // runs each of those reads takes a lock (SDL_Init took 28 ms instead of 19 here beside one
  // idle thread). A start that fails is tried again, and reported, by the window shell.
  if (drivers) (void)kelta_gui::start_video_system(kAppName);
  // After the event system's start, whose handlers turn SIGTERM and SIGINT into a quit event.
  watch_stop_signals();
  try {
    kelta_api::global_runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Fatal: cannot create the global asynchronous run time: %s\n", e.what());
    return 1;
  }
  // Decoded on workers while the client prepares and its window and GL context are made.
  static constexpr ResourceId first_pictures[] = {ResourceId::AppIcon, ResourceId::Background, ResourceId::Logo};
  predecode_resources(first_pictures);
  std::vector<std::string> args(argv, argv + argc);
  auto options = prepare_client(std::move(args));
  // Built once, after the configuration is read: every screen works with this one.
  Context context = make_context();
  if (!drivers) {
    kelta_log::log_fmt(LogLevel::Error, tag, "Cannot start: {}", drivers.error());
    std::fprintf(stderr, "Error: %s\n", drivers.error().c_str());
    return 1;
  }
  // Read and listed on workers while the window and its GL context are being made (the fonts
  // once the language is known).
  install_screen_emoji();  // the preload bakes their pictures
  kelta_gui::preload_fonts();
  kelta_system::list_serial_ports_ahead();  // for the login screen's settings form
  auto result = kelta_gui::run_window_shell(kAppName, options, [&screens, &context] {
    MainApp::Parts parts;
    parts.context = context;
    parts.screens = screens(context);
    return MainApp::create(std::move(parts));
  });
  if (!result) {
    std::string error = result.error();
    if (auto names = display_names(); !names.empty() && !std::getenv("SDL_VIDEODRIVER"))
      error += fmt::format(" (display {})", names);
    kelta_log::log_fmt(LogLevel::Error, tag, "Cannot start: {}", error);
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kelta_client
