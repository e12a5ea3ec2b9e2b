/*
 * Turns a JSON description of monitors into one xrandr call and remembers it in two steps. `run`
 * picks the command: `apply` builds the argument list, runs it and stores the JSON text as
 * pending, `keep` copies the pending text over the kept file, and `restore` reads the kept text,
 * builds the arguments anew and compares the output names with xrandr's listing before running
 * them. The two files are the only state shared between calls, so `keep` finds something only
 * after an `apply`. Helpers return errors as std::expected or add them to `err`, and the commands
 * turn them into exit statuses.
 */
#include "kelta/screensetting/layout_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/display.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_screensetting {
namespace {

using nlohmann::json;

// A missing optional member comes back as an empty string, the same as one given as "", so callers
// treat both as not set. A null counts as present and is refused, since it is not a string.
std::expected<std::string, std::string> text_member(const json& entry, const char* key,
                                                    bool required) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    if (required) return std::unexpected(fmt::format("\"{}\" is missing", key));
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// The member is required, and only a real JSON boolean passes: 1 and "true" are both errors.
std::expected<bool, std::string> bool_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::unexpected(fmt::format("\"{}\" is missing", key));
  if (!it->is_boolean()) return std::unexpected(fmt::format("\"{}\" is not true or false", key));
  return it->get<bool>();
}

// The whole text must be a number equal to zero: "0" and "0.00" give true, "59.95" gives false.
// "0Hz" gives false too, because parsing stops before its end, and so does an empty string, which
// is a parse error.
bool is_zero_rate(std::string_view rate) {
  double value = 1.0;
  auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), value);
  return ec == std::errc() && end == rate.data() + rate.size() && value == 0.0;
}

}  // namespace

// Stops at the first bad entry and returns no partial command. An empty "monitors" list gives just
// {"xrandr"}; callers check for a size above 1, because xrandr without options would only print
// its listing.
std::expected<std::vector<std::string>, std::string> xrandr_arguments(std::string_view text) {
  // The false turns exceptions off, so bad input yields a discarded value to test for.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  // The order of these tests matters: on a non-const document, operator[] would add a missing key
  // and throws for a value such as a number.
  if (!doc.is_object() || !doc.contains("monitors") || !doc["monitors"].is_array()) {
    return std::unexpected(std::string("no \"monitors\" list"));
  }
  std::vector<std::string> argv{"xrandr"};
  std::size_t index = 0;
  for (const json& entry : doc["monitors"]) {
    // Captures `index` by reference, so the message names the current entry, counted from 0:
    // "entry 1" is the second monitor.
    auto fail = [&](const std::string& why) {
      return std::unexpected(fmt::format("entry {}: {}", index, why));
    };
    if (!entry.is_object()) return fail("not an object");
    auto name = text_member(entry, "name", true);
    auto mode = text_member(entry, "mode", true);
    auto rate = text_member(entry, "rate", true);
    auto rotation = text_member(entry, "rotation", true);
    auto placement = text_member(entry, "placement", false);
    auto relative_to = text_member(entry, "relative_to", false);
    auto primary = bool_member(entry, "primary");
    auto enabled = bool_member(entry, "enabled");
    // All members have been read by now, and the errors are reported in this order, text members
    // before booleans. An entry lacking both "mode" and "primary" is reported for "mode".
    for (const auto* t : {&name, &mode, &rate, &rotation, &placement, &relative_to}) {
      if (!*t) return fail(t->error());
    }
    for (const auto* b : {&primary, &enabled}) {
      if (!*b) return fail(b->error());
    }
    if (name->empty()) return fail("empty output name");
    // Checked before `enabled` is looked at, so a disabled output with an unknown rotation still
    // rejects the whole layout.
    if (*rotation != "normal" && *rotation != "left" && *rotation != "right" &&
        *rotation != "inverted") {
      return fail(fmt::format("unknown rotation \"{}\"", *rotation));
    }
    // The word is later joined to "--" to form an option, so only these five may pass. Empty means
    // no placement.
    if (!placement->empty() && *placement != "same-as" && *placement != "right-of" &&
        *placement != "left-of" && *placement != "above" && *placement != "below") {
      return fail(fmt::format("unknown placement \"{}\"", *placement));
    }

    // xrandr applies options to the last --output before them, so each entry's options must follow
    // its name directly. An enabled primary DP-1 with mode 1920x1080, rate 60 and normal rotation
    // becomes "--output DP-1 --mode 1920x1080 --rate 60 --rotate normal --primary".
    argv.insert(argv.end(), {"--output", *name});
    if (!*enabled) {
      argv.push_back("--off");
    } else {
      // "mode" must be present but may be empty; --auto then leaves the choice of mode to xrandr.
      if (mode->empty()) {
        argv.push_back("--auto");
      } else {
        argv.insert(argv.end(), {"--mode", *mode});
      }
      if (!rate->empty() && !is_zero_rate(*rate)) argv.insert(argv.end(), {"--rate", *rate});
      argv.insert(argv.end(), {"--rotate", *rotation});
      if (*primary) argv.push_back("--primary");
      // An output placed relative to itself has nowhere to go; xrandr would refuse it.
      if (!placement->empty() && !relative_to->empty() && *relative_to != *name) {
        argv.insert(argv.end(), {"--" + *placement, *relative_to});
      }
    }
    ++index;
  }
  return argv;
}

std::expected<std::filesystem::path, std::string> layout_store_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is not absolute, so it is ignored like an unset one and the home
  // directory is used.
  if (xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = kelta_util::home_dir();
    if (!home) return std::unexpected(std::string("no home directory"));
    base = *home / ".config";
  }
  return base / "screensetting" / "layout.json";
}

std::expected<std::filesystem::path, std::string> pending_layout_path() {
  auto kept = layout_store_path();
  // Derived from the kept path, so both files share a folder and a missing home directory is
  // reported with the same error.
  if (!kept) return kept;
  return kept->parent_path() / "pending.json";
}

std::vector<std::string> layout_output_names(std::string_view text) {
  std::vector<std::string> names;
  json doc = json::parse(text, nullptr, false);
  // A failed parse is no object either, so it needs no test of its own. Entries without a text
  // name are skipped here, whereas xrandr_arguments refuses them.
  if (!doc.is_object() || !doc.contains("monitors") || !doc["monitors"].is_array()) return names;
  for (const json& entry : doc["monitors"]) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
      names.push_back(entry["name"].get<std::string>());
  }
  return names;
}

namespace {

// Runs an xrandr argv; on failure adds xrandr's words (or how it ended) to `err`.
bool run_xrandr(const std::vector<std::string>& argv, std::string& err, std::string* stdout_text = nullptr) {
  kelta_process::RunOptions options;
  // A listing only asks; a layout switches modes, which waits for the monitors.
  options.time_limit = argv.size() > 1 ? kelta_process::time_limits::kDisplayApply : kelta_process::time_limits::kQuery;
  auto result = kelta_process::run_capture(argv, options);
  if (!result) {
    err += fmt::format("screensetting: failed to run xrandr: {}\n", result.error());
    return false;
  }
  if (!result->status.success()) {
    std::string text = kelta_util::utf8_lossy(result->stderr_bytes);
    // xrandr's own error text is passed on unchanged; only when it wrote none does the message say
    // how it ended.
    err += text.empty() ? fmt::format("xrandr ended with {}\n", result->status.describe()) : text;
    return false;
  }
  if (stdout_text) *stdout_text = kelta_util::utf8_lossy(result->stdout_bytes);
  return true;
}

// Writes `layout` to `path`, making its folder first.
bool store_layout(const std::filesystem::path& path, const std::string& layout, std::string& err) {
  std::error_code ec;
  // An existing folder is not an error, so later saves pass through here as well.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    err += fmt::format("screensetting: could not keep the layout: {}\n", ec.message());
    return false;
  }
  if (auto saved = kelta_config::write_file_atomically(path, layout); !saved) {
    err += fmt::format("screensetting: could not keep the layout: {}\n", saved.error());
    return false;
  }
  return true;
}

// Applies the layout and sets it aside until the user keeps it: a client that dies while it
// asks must not leave it to be restored at every later start of X.
int apply_command(const std::string& layout, std::string& err) {
  // Checked before anything runs, so an invalid layout changes neither the screens nor the pending
  // file.
  auto argv = xrandr_arguments(layout);
  if (!argv) {
    err += fmt::format("screensetting: invalid layout: {}\n", argv.error());
    return 1;
  }
  // A layout without monitors skips xrandr but is still stored. When xrandr fails, the function
  // returns before storing, so an earlier pending layout stays as it was.
  if (argv->size() > 1 && !run_xrandr(*argv, err)) return 1;
  auto path = pending_layout_path();
  if (!path) {
    err += fmt::format("screensetting: could not keep the layout: {}\n", path.error());
    return 1;
  }
  // Stores the JSON text, not the arguments, so `restore` can check it again. A 1 from here means
  // the layout could not be saved, although xrandr has already applied it.
  return store_layout(*path, layout, err) ? 0 : 1;
}

// The layout applied last becomes the kept one. It is written over the kept file like any
// save (so a kept file an administrator owns keeps its owner and mode) and only then is the
// pending one removed.
int keep_command(std::string& err) {
  auto pending = pending_layout_path();
  auto kept = layout_store_path();
  if (!pending || !kept) {
    err += fmt::format("screensetting: could not keep the layout: {}\n",
                       pending ? kept.error() : pending.error());
    return 1;
  }
  auto read = kelta_util::read_regular_file(*pending, max_layout_file_bytes);
  // Reached when `keep` runs without an `apply` before it, or a second time after a successful one
  // removed the file. Unlike in `restore`, a missing file is a failure here.
  if (!read && read.error().missing) {
    err += "screensetting: no applied layout awaits keeping\n";
    return 1;
  }
  if (!read) {
    err += fmt::format("screensetting: could not read {}: {}\n", pending->string(), read.error().text);
    return 1;
  }
  if (!store_layout(*kept, *read, err)) return 1;
  std::error_code ec;
  // An error is ignored, since the kept file is already written. A pending file left behind would
  // just be copied again by the next `keep`.
  std::filesystem::remove(*pending, ec);
  return 0;
}

// Applies the kept layout again when every output it names is connected; any other case
// leaves the outputs as the X server set them up.
int restore_command(std::string& out, std::string& err) {
  auto path = layout_store_path();
  if (!path) {
    err += fmt::format("screensetting: no kept layout: {}\n", path.error());
    return 1;
  }
  // Read at the start of X, before anything else runs: a FIFO there must not hold it up.
  auto read = kelta_util::read_regular_file(*path, max_layout_file_bytes);
  // Having no kept layout is the normal state of a new user, so this is a message on `out` and
  // status 0.
  if (!read && read.error().missing) {
    out += "screensetting: no kept layout; nothing applied\n";
    return 0;
  }
  if (!read) {
    err += fmt::format("screensetting: could not read {}: {}\n", path->string(), read.error().text);
    return 1;
  }
  std::string layout = std::move(*read);
  // Built before xrandr is asked for its listing, so an invalid file fails without starting a
  // process.
  auto argv = xrandr_arguments(layout);
  if (!argv) {
    err += fmt::format("screensetting: invalid kept layout: {}\n", argv.error());
    return 1;
  }
  std::string listing;
  if (!run_xrandr({"xrandr"}, err, &listing)) return 1;
  auto connected = kelta_system::parse_xrandr_output(listing);
  // Disabled outputs are named too, so a layout that turns HDMI-1 off is not applied while HDMI-1
  // is missing from the listing. The first missing name ends the command with status 0.
  for (const auto& name : layout_output_names(layout)) {
    bool present = std::any_of(connected.begin(), connected.end(), [&](const auto& m) { return m.name == name; });
    if (!present) {
      out += fmt::format("screensetting: {} is not connected; the kept layout is not applied\n", name);
      return 0;
    }
  }
  if (argv->size() > 1 && !run_xrandr(*argv, err)) return 1;
  return 0;
}

}  // namespace

// `args` excludes the program name. Each command needs its exact number of arguments, so `apply`
// without JSON or `keep` with an extra word ends at the usage line with status 2.
int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.size() == 1 && args[0] == "--version") {
    // The install step recognises its own stand-in by this marker and never replaces
    // another program.
    out += "screensetting 1.0 (kelta-screensetting-stand-in)\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "apply") return apply_command(args[1], err);
  if (args.size() == 1 && args[0] == "keep") return keep_command(err);
  if (args.size() == 1 && args[0] == "restore") return restore_command(out, err);
  err += "usage: screensetting apply JSON | screensetting keep | screensetting restore\n";
  return 2;
}

}  // namespace kelta_screensetting
