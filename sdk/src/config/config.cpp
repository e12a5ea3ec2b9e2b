#include "kelta/sdk/config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kelta/sdk/config/schema.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/safe_file.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_config {
namespace {

constexpr std::string_view kTag = "kelta_config";
using kelta_log::LogLevel;
using kelta_log::log_fmt;

using ChangedKeys = std::map<std::string, std::uint64_t, std::less<>>;

struct ConfigStore {
  std::shared_mutex mutex;  // guards map
  ConfigMap map;
  std::mutex save_mutex;  // one save writes the file at a time
  std::once_flag init_once;
  std::mutex path_mutex;
  std::filesystem::path path;
  // The file existed but could not be read or parsed: keep a copy before overwriting it.
  std::atomic<bool> keep_broken_copy{false};
  std::mutex writer_mutex;
  ConfigWriter writer;  // empty: write_config_text
  // Keys this process set since its last save reached the file, each with the number of its
  // latest set (guarded by mutex): a save writes these over what the file holds now, and
  // leaves every other key as another process of the user may have saved it.
  ChangedKeys changed;
  std::uint64_t sets = 0;
  // The map as it last was in step with the file (loaded, or rendered by a save): a value that
  // differs from it is this process's too, however it got into the map.
  ConfigMap in_step;
  // The map was replaced whole (replace_config_map): the next save writes it as it is, keys
  // the file holds beyond it dropped, rather than merged into the file (guarded by mutex).
  bool replaced_whole = false;
};

// Open batches of this thread, and whether a setter left a write to them.
thread_local int open_batches = 0;
thread_local bool batch_has_changes = false;

// Created on first use and never destroyed: detached threads may still read settings while
// the process exits.
ConfigStore& store() {
  static ConfigStore* s = new ConfigStore();
  return *s;
}

void set_path(const std::filesystem::path& p) {
  std::lock_guard lock(store().path_mutex);
  store().path = p;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

enum class ReadStatus { Ok, Missing, Error };

// Reads the whole file as UTF-8 text: a regular file of a configuration's size, opened
// without blocking (a FIFO there would hold the client up before its window).
ReadStatus read_text(const std::filesystem::path& path, std::string* text, std::string* error) {
  auto read = kelta_util::read_regular_file(path, kMaxConfigFileBytes);
  if (!read) {
    if (read.error().missing) return ReadStatus::Missing;
    *error = std::move(read.error().text);
    return ReadStatus::Error;
  }
  if (!kelta_util::is_valid_utf8(*read)) {
    *error = "stream did not contain valid UTF-8";
    return ReadStatus::Error;
  }
  *text = std::move(*read);
  return ReadStatus::Ok;
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

constexpr auto kFolderLockWait = std::chrono::seconds(5);
// Without the lock, a temporary copy younger than this may be another process's save at work.
constexpr auto kLiveTempAge = std::chrono::minutes(10);

// The folder of the file, locked while one process of the user reads the file to merge into
// it, writes it, or clears temporary copies: another process's save waits its turn. A lock that
// cannot be had in time (a process stuck in the middle of a save) is done without.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto give_up = std::chrono::steady_clock::now() + kFolderLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::expected<ConfigMap, std::string> parse_config_object(const std::string& text) {
  if (!kelta_util::json_depth_within(text))
    return std::unexpected(fmt::format("nested deeper than {} levels", kelta_util::kMaxJsonDepth));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the token it was reading ("; last read: '...'"), which may be the
    // saved password: the complaint is logged, so keep only the position and the reason.
    std::string what = e.what();
    if (auto cut = what.find("; last read: "); cut != std::string::npos) what.resize(cut);
    return std::unexpected(std::move(what));
  }
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  ConfigMap map;
  for (auto& [k, v] : doc.items()) map[k] = v;
  return map;
}

std::filesystem::path resolve_file_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // A link chain longer than the kernel's own limit is a loop: it has no target, and the link
  // where the loop was met may be in any folder, so the path itself is all there is.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(current, ec);
    if (ec || !std::filesystem::is_symlink(status)) return current;
    auto target = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return path;
}

namespace {

std::string temp_prefix(const std::filesystem::path& file) {
  return "." + file.filename().string() + ".tmp-";
}

// The mode a file of ours gets: 0600, plus the group bits of the file it replaces when that
// file is ours and keeps its group (a configuration shared with a group stays shared).
mode_t own_file_mode(int fd, const struct stat* replaced) {
  if (replaced == nullptr || !S_ISREG(replaced->st_mode) || replaced->st_uid != ::geteuid()) return 0600;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return 0600;
  if (now.st_gid != replaced->st_gid && ::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) return 0600;
  return 0600 | (replaced->st_mode & 0070);
}

std::expected<void, std::string> write_resolved_atomically(const std::filesystem::path& path,
                                                           std::string_view text, int* temp_errno) {
  auto dir = path.parent_path();
  struct stat replaced {};
  const bool replaces = ::lstat(path.c_str(), &replaced) == 0;
  std::string tmpl = (dir / (temp_prefix(path) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    if (temp_errno) *temp_errno = errno;
    return std::unexpected(errno_text(errno));
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  };
  if (!kelta_util::write_all(fd, text)) return fail(errno);
  if (::fchmod(fd, own_file_mode(fd, replaces ? &replaced : nullptr)) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
  fsync_dir(dir);
  return {};
}

// Where a save writes: through a symbolic link, the link's target, since a rename onto the
// link itself would replace the link by a plain file. A link to something that is no regular
// file (a FIFO, a device) is replaced instead: a rename onto /dev/zero would replace the
// device for every program.
std::filesystem::path save_target(const std::filesystem::path& path) {
  auto target = resolve_file_links(path);
  struct stat st {};
  if (target != path && ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path;
  return target;
}

// Rewrites an existing regular file in place; `own` files get mode 0600 (and keep their group
// bits), another's keeps its owner, group and mode.
std::expected<void, std::string> write_in_place(const std::filesystem::path& target, std::string_view text,
                                                bool own) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(errno_text(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (::ftruncate(fd, 0) != 0) return fail(errno);
  if (!kelta_util::write_all(fd, text)) return fail(errno);
  if (own && ::fchmod(fd, own_file_mode(fd, &st)) != 0 && errno != EPERM) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view text) {
  return write_resolved_atomically(save_target(path), text, nullptr);
}

std::expected<void, std::string> write_config_text(const std::filesystem::path& path,
                                                   std::string_view text) {
  auto target = save_target(path);
  // Another user's file (one configuration shared through links, group-writable): a new file
  // in its place would be ours with mode 0600 and lock its owner out. Written in place it
  // keeps its owner, group and mode.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
    return write_in_place(target, text, false);
  int temp_errno = 0;
  auto atomic = write_resolved_atomically(target, text, &temp_errno);
  if (atomic || (temp_errno != EACCES && temp_errno != EPERM)) return atomic;
  // No temporary file can be made beside the file (a folder the user may not write): when the
  // file itself can be written, rewrite it in place rather than lose the change.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)
    return atomic;
  log_fmt(LogLevel::Warn, kTag,
          "Cannot create a temporary file beside {} ({}): writing it in place, this save is not atomic",
          target.string(), atomic.error());
  return write_in_place(target, text, true);
}

namespace {

// The folder a save of `path` writes in, and which its lock is taken on.
std::filesystem::path write_folder(const std::filesystem::path& path) { return save_target(path).parent_path(); }

// With the folder locked (`locked`) no save of a process of ours is under way, so every copy is
// left over; without the lock only old ones are sure to be.
std::size_t remove_temp_copies(const std::filesystem::path& path, bool locked) {
  std::size_t removed = 0;
  auto target = resolve_file_links(path);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::filesystem::path> files{path};
  if (target != path) files.push_back(target);
  for (const auto& file : files) {
    auto dir = file.parent_path();
    const std::string prefix = temp_prefix(file);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // mkostemp's six characters follow the prefix
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
      auto full = dir / std::string(name);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        continue;
      if (!locked && now - std::chrono::system_clock::from_time_t(st.st_mtime) < kLiveTempAge) continue;
      if (::unlink(full.c_str()) == 0) {
        ++removed;
        log_fmt(LogLevel::Info, kTag, "Removed a leftover temporary copy: {}", full.string());
      }
    }
    ::closedir(d);
  }
  return removed;
}

}  // namespace

std::size_t remove_leftover_temp_files(const std::filesystem::path& path) {
  FolderLock lock(write_folder(path));
  return remove_temp_copies(path, lock.held());
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto h = kelta_util::home_dir()) return *h;
  return std::unexpected(std::string("Cannot determine home directory"));
}

std::filesystem::path config_path() {
  std::lock_guard lock(store().path_mutex);
  return store().path;
}

void init() {
  auto& s = store();
  std::call_once(s.init_once, [] {
    auto home = home_dir();
    if (!home) return;
    set_path((*home / ".dunmarch" / "keltaconfig.json"));
    load_config_file();
  });
}

void init_config() {
  init();
  kelta_log::log_message(LogLevel::Info, "ui_config",
                         "Config initialized via kelta_config, path: " + config_path().string());
}

void replace_config_map(ConfigMap map) {
  std::unique_lock lock(store().mutex);
  store().map = std::move(map);
  store().replaced_whole = true;
}

namespace {

// The store takes what the file holds.
void take_loaded(ConfigMap map) {
  std::unique_lock lock(store().mutex);
  store().in_step = map;
  store().map = std::move(map);
  store().replaced_whole = false;
}

}  // namespace

void load_config_file() {
  auto path = config_path();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // errors surface on save
  // Another process of the user may be saving: its file is read once that save is done.
  FolderLock lock(write_folder(path));
  // A save cut short (the program killed mid-write) leaves its full temporary copy behind.
  remove_temp_copies(path, lock.held());

  std::string text, error;
  switch (read_text(path, &text, &error)) {
    case ReadStatus::Ok: {
      auto parsed = parse_config_object(text);
      if (parsed) {
        take_loaded(migrate_legacy_keys(*parsed));
        kelta_log::log_message(LogLevel::Info, kTag, "Config loaded from " + path.string());
      } else {
        take_loaded(migrate_legacy_keys({}));
        store().keep_broken_copy = true;
        log_fmt(LogLevel::Warn, kTag, "Config file parse error: {}, starting fresh", parsed.error());
      }
      return;
    }
    case ReadStatus::Missing: {
      auto migrated = migrate_legacy_config_files(path);
      if (!migrated) {
        take_loaded(migrate_legacy_keys({}));
        log_fmt(LogLevel::Warn, kTag, "Config migration failed: {}", migrated.error());
      } else if (*migrated) {
        std::string again, again_error;
        if (read_text(path, &again, &again_error) == ReadStatus::Ok) {
          if (auto parsed = parse_config_object(again)) {
            take_loaded(migrate_legacy_keys(*parsed));
            kelta_log::log_message(LogLevel::Info, kTag, "Old config migrated to " + path.string());
          }
        }
      } else {
        take_loaded(migrate_legacy_keys({}));
        kelta_log::log_message(LogLevel::Info, kTag,
                               "Config file not found, will create on save: " + path.string());
      }
      return;
    }
    case ReadStatus::Error:
      store().keep_broken_copy = true;
      log_fmt(LogLevel::Warn, kTag, "Config file read error: {}", error);
      return;
  }
}

std::string to_pretty_json(const ConfigMap& map) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : map) doc[k] = v;
  return doc.dump(2);
}

std::optional<std::string> get_string(std::string_view key) {
  std::shared_lock lock(store().mutex);
  auto it = store().map.find(key);
  if (it == store().map.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::string get_string_or(std::string_view key, std::string_view default_value) {
  if (auto v = get_string(key)) return *v;
  return std::string(default_value);
}

std::optional<bool> get_bool(std::string_view key) {
  std::shared_lock lock(store().mutex);
  auto it = store().map.find(key);
  if (it == store().map.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

bool get_bool_or(std::string_view key, bool default_value) {
  return get_bool(key).value_or(default_value);
}

std::optional<nlohmann::json> get_value(std::string_view key) {
  std::shared_lock lock(store().mutex);
  auto it = store().map.find(key);
  if (it == store().map.end()) return std::nullopt;
  return it->second;
}

ConfigMap snapshot() {
  std::shared_lock lock(store().mutex);
  return store().map;
}

std::size_t stored_text_limit(std::string_view key) {
  // In characters. Names a server or a user gives are a line on a card or a field; an
  // address or a path may be longer; the scrambled password is stored whole or not at all.
  static constexpr std::pair<std::string_view, std::size_t> limits[] = {
      {"username", 256},  {"favorite_vm_id", 256}, {"favorite_vm_name", 256}, {"server", 2048},
      {"password", 4096}, {"footer", 1024},        {"logo_path", 4096},
  };
  for (const auto& [name, limit] : limits)
    if (name == key) return limit;
  return 512;  // the settings' own words and numbers
}

std::string stored_text(std::string_view key, std::string_view value) {
  // The file is JSON: keep every stored text valid UTF-8 so a save can always render it.
  return kelta_util::utf8_lossy(kelta_util::cut_chars(value, stored_text_limit(key), ""));
}

void set_string(std::string_view key, std::string_view value) {
  {
    std::unique_lock lock(store().mutex);
    store().map[std::string(key)] = stored_text(key, value);
    store().changed[std::string(key)] = ++store().sets;
  }
  if (open_batches > 0) {
    batch_has_changes = true;
    return;
  }
  if (auto r = save(); !r) log_fmt(LogLevel::Warn, kTag, "Auto-save failed after set_string: {}", r.error());
}

void set_bool(std::string_view key, bool value) {
  {
    std::unique_lock lock(store().mutex);
    store().map[std::string(key)] = value;
    store().changed[std::string(key)] = ++store().sets;
    if (key == "save_password" && !value) {
      store().map["password"] = "";
      store().changed["password"] = store().sets;
    }
  }
  if (open_batches > 0) {
    batch_has_changes = true;
    return;
  }
  if (auto r = save(); !r) log_fmt(LogLevel::Warn, kTag, "Auto-save failed after set_bool: {}", r.error());
}

namespace {

// The file on disk could not be used at start-up: a copy is kept before the first save
// replaces it, beside it or, where its folder takes no new file (a folder of root's), in the
// user's home. Without either the save still goes on, so that settings are stored again.
void keep_unusable_copy(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // nothing left to keep
  if (!S_ISREG(st.st_mode)) {
    log_fmt(LogLevel::Warn, kTag, "Unusable config file {} is not a regular file: no copy kept", path.string());
    return;
  }
  std::vector<std::filesystem::path> places{std::filesystem::path(path.string() + ".broken")};
  if (auto home = kelta_util::home_dir()) places.push_back(*home / ("." + path.filename().string() + ".broken"));
  std::string first_error;
  for (const auto& copy : places) {
    std::error_code ec;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) {
      log_fmt(LogLevel::Warn, kTag, "Unusable config file kept as {}", copy.string());
      return;
    }
    if (first_error.empty()) first_error = ec.message();
  }
  log_fmt(LogLevel::Warn, kTag, "Cannot keep a copy of the unusable config file {} ({}): it is replaced",
          path.string(), first_error);
}

// What the file holds now, when it can be read as a configuration.
std::optional<ConfigMap> read_current(const std::filesystem::path& path) {
  std::string text, error;
  if (read_text(path, &text, &error) != ReadStatus::Ok) return std::nullopt;
  auto parsed = parse_config_object(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The file's content with this process's changes over it (keys set since the last save,
// values no longer as they were in step with the file) and what it holds that the file
// lacks: another process's saved settings stay as that process saved them.
ConfigMap merged(ConfigMap on_disk, const ConfigStore& s) {
  for (const auto& [key, value] : s.map) {
    auto was = s.in_step.find(key);
    const bool mine = s.changed.contains(key) || was == s.in_step.end() || was->second != value;
    if (mine || !on_disk.contains(key)) on_disk[key] = value;
  }
  // The rules of the keys (a password only with its flag) hold for the mix too.
  return migrate_legacy_keys(on_disk);
}

}  // namespace

std::expected<void, std::string> save() {
  auto path = config_path();
  if (path.empty()) return std::unexpected(std::string("Config not initialized, call init() first"));
  auto& s = store();
  // Taken before the render, so the saves reach the file in the order they rendered.
  std::lock_guard save_lock(s.save_mutex);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Create config dir failed: {}", ec.message()));
  // Another process of the user saves too: its file is read and written back with only this
  // process's changes over it, under the folder's lock.
  FolderLock folder_lock(write_folder(path));
  std::optional<ConfigMap> on_disk = read_current(path);
  std::string text;
  ChangedKeys written;
  ConfigMap rendered;
  bool whole = false;
  {
    std::shared_lock lock(s.mutex);
    written = s.changed;
    rendered = s.map;
    whole = s.replaced_whole;
    try {
      text = to_pretty_json(on_disk && !whole ? merged(std::move(*on_disk), s) : s.map);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("Config serialize failed: {}", e.what()));
    }
  }
  // The next start would refuse such a file and come up without any setting.
  if (text.size() > kMaxConfigFileBytes)
    return std::unexpected(fmt::format("Config not written: {} bytes, more than the {} a start reads; the previous file is kept",
                                       text.size(), kMaxConfigFileBytes));
  if (on_disk) s.keep_broken_copy = false;  // repaired meanwhile
  if (s.keep_broken_copy) {
    keep_unusable_copy(path);
    s.keep_broken_copy = false;
  }
  ConfigWriter writer;
  {
    std::lock_guard lock(s.writer_mutex);
    writer = s.writer;
  }
  if (auto w = writer ? writer(path, text) : write_config_text(path, text); !w)
    return std::unexpected(fmt::format("Write config file failed: {}", w.error()));
  {
    // In the file now, unless set again meanwhile.
    std::unique_lock lock(s.mutex);
    for (const auto& [key, number] : written)
      if (auto it = s.changed.find(key); it != s.changed.end() && it->second == number) s.changed.erase(it);
    s.in_step = std::move(rendered);
    if (whole) s.replaced_whole = false;
  }
  kelta_log::log_message(LogLevel::Info, kTag, "Config saved to " + path.string());
  return {};
}

void set_config_writer(ConfigWriter writer) {
  std::lock_guard lock(store().writer_mutex);
  store().writer = std::move(writer);
}

SaveBatch::SaveBatch() {
  if (open_batches++ == 0) batch_has_changes = false;
}

SaveBatch::~SaveBatch() {
  if (!open_) return;
  open_ = false;
  if (--open_batches > 0 || !batch_has_changes) return;
  if (auto r = kelta_config::save(); !r) log_fmt(LogLevel::Warn, kTag, "Auto-save failed after a batch: {}", r.error());
}

std::expected<void, std::string> SaveBatch::save() {
  if (!open_) return kelta_config::save();
  open_ = false;
  // An outer batch writes for both.
  if (--open_batches > 0) return {};
  return kelta_config::save();
}

void SaveBatch::leave_write_to_caller() {
  if (!open_) return;
  open_ = false;
  // An outer batch still writes for both.
  --open_batches;
}

}  // namespace kelta_config
