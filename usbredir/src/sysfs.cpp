/*
 * Scans a sysfs directory of USB entries into two tables keyed by vendor and product id, one of
 * readable names and one of interface classes. Each table is cached with its own lock and build
 * time, and is scanned again once it is older than kCacheLifetime. Entries with missing or
 * malformed files are left out and no error is reported, so callers see an absent key instead.
 */
#include <fstream>
#include <iterator>
#include <system_error>

#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/filter.hpp"
#include "kelta/usbredir/text.hpp"

namespace kelta_usb {

namespace fs = std::filesystem;

namespace {

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !kelta_util::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// The names of the directory's entries in directory order; an unlistable directory gives
// none, an unreadable entry is skipped.
std::vector<fs::path> list_entries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// An error while checking, such as a denied permission, counts as absent.
bool has_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Zero stands for a missing, unreadable or malformed file as well as for a real zero. The trim
// matters because sysfs values end in a newline, which the parser would reject: "046d\n" gives
// 0x046D.
std::uint16_t read_sysfs_hex_u16(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return 0;
  return parse_hex_u16(kelta_util::trim_unicode_space(*text)).value_or(0);
}

std::optional<std::string> read_sysfs_text(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto trimmed = kelta_util::trim_unicode_space(*text);
  // A blank file counts as missing, so the name built from it gets no stray space.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SysfsUsbTables::SysfsUsbTables(fs::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

// Deliberately never deleted, so threads still running at process exit can go on using it.
SysfsUsbTables& SysfsUsbTables::system() {
  static auto* tables = new SysfsUsbTables("/sys/bus/usb/devices");
  return *tables;
}

std::chrono::steady_clock::time_point SysfsUsbTables::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

UsbNameTable SysfsUsbTables::scan_names() const {
  UsbNameTable table;
  for (const auto& entry : list_entries(root_)) {
    // Interface entries have no idVendor of their own, so this keeps only devices.
    if (!has_file(entry / "idVendor")) continue;
    std::uint16_t vid = read_sysfs_hex_u16(entry / "idVendor");
    std::uint16_t pid = read_sysfs_hex_u16(entry / "idProduct");
    // Only the pair 0/0 is refused, the result when neither id could be read; a single zero is
    // kept.
    if (vid == 0 && pid == 0) continue;
    std::string key = device_key(vid, pid);
    if (table.contains(key)) continue;  // the first entry in directory order wins
    auto manufacturer = read_sysfs_text(entry / "manufacturer");
    auto product = read_sysfs_text(entry / "product");
    std::string name;
    if (manufacturer && product) name = *manufacturer + " " + *product;
    else if (manufacturer) name = *manufacturer;
    else if (product) name = *product;
    else continue;
    // An entry with neither string never gets here and so does not claim the key; a later device
    // with the same ids can still supply the name.
    table.emplace(std::move(key), std::move(name));
  }
  return table;
}

UsbInterfaceClassTable SysfsUsbTables::scan_classes() const {
  UsbInterfaceClassTable table;
  for (const auto& entry : list_entries(root_)) {
    auto class_text = read_utf8_file(entry / "bInterfaceClass");
    if (!class_text) continue;
    auto usb_class = parse_hex_u8(kelta_util::trim_unicode_space(*class_text));
    if (!usb_class) continue;
    std::string name = entry.filename().string();
    if (!kelta_util::is_valid_utf8(name)) continue;
    // An interface entry such as 1-1.2:1.0 belongs to the device entry 1-1.2 beside it.
    fs::path device_dir = entry;
    if (auto colon = name.find(':'); colon != std::string::npos)
      device_dir = entry.parent_path() / name.substr(0, colon);
    if (!has_file(device_dir / "idVendor")) continue;
    std::uint16_t vid = read_sysfs_hex_u16(device_dir / "idVendor");
    std::uint16_t pid = read_sysfs_hex_u16(device_dir / "idProduct");
    if (vid == 0 && pid == 0) continue;
    // Classes add up over all interfaces of a device and over all devices with the same ids:
    // interfaces with "03" and "08" leave both 3 and 8 under one key.
    table[device_key(vid, pid)].insert(*usb_class);
  }
  return table;
}

UsbNameTable SysfsUsbTables::enumerate_usb_devices() {
  // Taken before the scan, so the table's age counts from when reading began. The lock is dropped
  // while scanning so that slow file reads hold nobody up; two callers may then both scan, and the
  // later store wins.
  auto at = now();
  {
    std::lock_guard lock(names_.mutex);
    if (names_.built && at - *names_.built < kCacheLifetime) return names_.table;
  }
  UsbNameTable fresh = scan_names();
  std::lock_guard lock(names_.mutex);
  names_.table = fresh;
  names_.built = at;
  return fresh;
}

// Cached like the names but with a separate lock and age, so the two tables can describe slightly
// different moments.
UsbInterfaceClassTable SysfsUsbTables::usb_interface_classes() {
  auto at = now();
  {
    std::lock_guard lock(classes_.mutex);
    if (classes_.built && at - *classes_.built < kCacheLifetime) return classes_.table;
  }
  UsbInterfaceClassTable fresh = scan_classes();
  std::lock_guard lock(classes_.mutex);
  classes_.table = fresh;
  classes_.built = at;
  return fresh;
}

// The answer can lag behind the hardware by up to kCacheLifetime, and a device without name
// strings gives nothing.
std::optional<std::string> SysfsUsbTables::sysfs_usb_device_name(std::uint16_t vid,
                                                                 std::uint16_t pid) {
  auto table = enumerate_usb_devices();
  auto it = table.find(device_key(vid, pid));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelta_usb
