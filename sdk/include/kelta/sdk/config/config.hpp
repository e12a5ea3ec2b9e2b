// The configuration store: one process-wide map from key to JSON value, loaded once from
// ~/.dunmarch/keltaconfig.json and written back whole after every change.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelta_config {

// A configuration file (the current one or an older one) is read only up to this size: a
// real one holds a few KiB, so anything larger is not one.
inline constexpr std::size_t kMaxConfigFileBytes = 256 * 1024;

using ConfigMap = std::map<std::string, nlohmann::json, std::less<>>;

// Creates the store and, once per process, finds the configuration path and loads the file.
void init();

// The configuration path, empty until init() found a home directory.
std::filesystem::path config_path();

std::optional<std::string> get_string(std::string_view key);
std::string get_string_or(std::string_view key, std::string_view default_value);
std::optional<bool> get_bool(std::string_view key);
bool get_bool_or(std::string_view key, bool default_value);

// The raw value of a key, whatever its type.
std::optional<nlohmann::json> get_value(std::string_view key);

// A copy of the whole map.
ConfigMap snapshot();

// The most characters a text stored under `key` keeps: a server's or a user's text of any
// size must not make a file the next start refuses.
std::size_t stored_text_limit(std::string_view key);
// `value` as set_string stores it: cut to the key's limit on a character boundary, valid UTF-8.
std::string stored_text(std::string_view key, std::string_view value);

// Store the value (as stored_text), then save; a failed save is logged, never reported.
void set_string(std::string_view key, std::string_view value);
// Setting save_password to false also empties password in the same step.
void set_bool(std::string_view key, bool value);

// Writes the map to the configuration path. Another process of the user (a second client on
// another display) may have saved since this one loaded: under a lock on the file's folder the
// file is read again and written back with this process's changes over it (keys set since its
// last save, values no longer as loaded or last saved, keys the file lacks), so neither
// process reverts the other's settings. A text larger than a start reads
// (kMaxConfigFileBytes) is not written: the previous file stays. The store's lock is held only
// while the map is rendered, not while the file is written and synced: readers and setters on
// other threads (the GUI thread's next frame) do not wait for the disk. Saves still write one
// at a time, in the order they rendered, so the file ends with the later content.
std::expected<void, std::string> save();

// Several changes, one file write: while a batch is open on a thread, the setters on that
// thread store their values at once but leave the writing to the batch's save(), which
// writes the whole map once (also when nothing was set). A batch that ends unsaved writes
// what was set through it.
class SaveBatch {
 public:
  SaveBatch();
  ~SaveBatch();
  SaveBatch(const SaveBatch&) = delete;
  SaveBatch& operator=(const SaveBatch&) = delete;
  // Closes the batch and writes the file.
  std::expected<void, std::string> save();
  // Closes the batch without writing: what was set through it is in the store at once, and
  // the caller's later save() (on any thread) writes it.
  void leave_write_to_caller();

 private:
  bool open_ = true;
};

// What save() writes the rendered text with: write_config_text, unless a test puts in one
// that records the writes or holds a write while it looks at who waits for it. An empty
// function restores write_config_text.
using ConfigWriter =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
void set_config_writer(ConfigWriter writer);

// Start-up wrapper: init() and an INFO line with the path.
void init_config();

// Steps of init() and save(): the migration replaces the map whole and renders it, and the
// file reader's fuzz harness loads the file as init() does.
std::expected<std::filesystem::path, std::string> home_dir();
void load_config_file();
void replace_config_map(ConfigMap map);
std::string to_pretty_json(const ConfigMap& map);

// The text as a JSON object, or the parser's complaint (which never quotes the input).
std::expected<ConfigMap, std::string> parse_config_object(const std::string& text);

// Writes `text` to `path` atomically (temporary file in the same folder, fsync, rename),
// with mode 0600 (a file of the user's that it replaces keeps its group and the group's
// bits). A symbolic link at `path` is followed: its final target is replaced and the
// link stays, unless that target is no regular file (a FIFO, a device): the link itself is
// replaced then. The error text carries the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view text);
// The configuration file's write: atomic as above; another user's file (shared through a
// link) is rewritten in place, keeping its owner, group and mode; when no temporary file can
// be created beside the file but the file itself can be written, it is rewritten in place
// too (one WARN).
std::expected<void, std::string> write_config_text(const std::filesystem::path& path,
                                                   std::string_view text);
// The final target of a chain of symbolic links at `path` (`path` itself when it is none, or
// when the chain is a loop).
std::filesystem::path resolve_file_links(const std::filesystem::path& path);
// Removes the user's own temporary copies ".<name>.tmp-XXXXXX" that an interrupted save left
// beside the file (and beside its link target); returns how many were removed. A copy that may
// be another process's save at work (the folder's lock not had, and the copy recent) stays.
std::size_t remove_leftover_temp_files(const std::filesystem::path& path);

}  // namespace kelta_config
