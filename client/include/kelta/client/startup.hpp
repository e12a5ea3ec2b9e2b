// Start-up of kelta-client: the log-level and language choices and the steps that run on
// the main thread before the window exists.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/client/app.hpp"
#include "kelta/gui/resources.hpp"
#include "kelta/gui/window_shell.hpp"
#include "kelta/sdk/log/log.hpp"

namespace kelta_client {

using kelta_log::LogLevel;

// The generic log-filter variable, read after KELTA_LOG_LEVEL with the same syntax.
inline constexpr const char* generic_log_env = "LOG_LEVEL";
inline constexpr const char* kelta_log_env = "KELTA_LOG_LEVEL";

// "error", "warn"/"warning", "info", "debug", "trace" (exact lower case) or none.
std::optional<LogLevel> parse_level_name(std::string_view word);

// A level word, or a list "target=level,..." whose most verbose level wins; none when no
// item names a level. Surrounding white space and ASCII case are ignored.
std::optional<LogLevel> parse_log_level(std::string_view text);

// Command line (--debug/-d, then --info/-i), KELTA_LOG_LEVEL, LOG_LEVEL, then the `debug`
// configuration key (DEBUG when true, else WARN). `args` starts with the program name.
LogLevel choose_log_level(std::span<const std::string> args);

// The arguments the program was started with, kept for reload_log_level.
void set_program_arguments(std::vector<std::string> args);
std::vector<std::string> program_arguments();

// Applies choose_log_level again (after the settings were saved).
void reload_log_level();

// The system's preferred locales, best first: LANGUAGE (a ':' list), LC_ALL, LC_MESSAGES,
// LANG, with encodings and modifiers removed and '_' written as '-'. Empty and unset
// variables are passed over.
std::vector<std::string> system_locales();

// A system locale reduced to one of the catalogue's locales by its first two bytes.
std::string map_system_language(std::string_view system_locale);

// The saved `language`, or the mapped system locale (en-US when there is none). Logs the
// choice; does not set the current locale.
std::string choose_language();

// The embedded application icon as RGBA; a 32 x 32 transparent icon when it does not decode.
kelta_gui::WindowIcon load_window_icon();
// The icon of a decoded picture, or the transparent one for a picture that did not decode.
kelta_gui::WindowIcon window_icon_from(std::expected<kelta_gui::Image, std::string> image);

kelta_gui::WindowOptions make_window_options(bool fullscreen);

// Steps 2-10 of start-up over `args`: log, configuration, level, --low, API client,
// language, window options. Returns the window options.
kelta_gui::WindowOptions prepare_client(std::vector<std::string> args);

// Keeps the window on a display a person sees: SDL_VIDEODRIVER, when the user set it, is
// used as it stands; otherwise only the X11 and Wayland drivers may open the window (never
// SDL's offscreen or dummy ones), and with neither DISPLAY nor WAYLAND_DISPLAY set there is
// nothing to open it on. The error names what is missing.
std::expected<void, std::string> restrict_video_drivers();

// The context the screens are handed, once prepare_client has read the configuration.
Context make_context();

// The start-up's memory tricks, each on unless its environment variable is set to anything
// but "" or "0": KELTA_NO_ONE_HEAP (one malloc heap for every thread),
// KELTA_NO_FONT_PAGE_RELEASE (the font files' pages handed back after each atlas build). Read
// once, by client_main; bench-startup times each one off against all on.
struct StartupTricks {
  bool one_heap = true;
  bool font_pages_released = true;
};
StartupTricks startup_tricks_from_environment();

// The whole program: start-up, then the window until it closes. The process exit status.
// `screens` makes the screens from the start-up context (kelta-client's client_screens).
int client_main(int argc, char** argv, ScreensFor screens);

}  // namespace kelta_client
