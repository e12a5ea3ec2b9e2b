// USB blacklist rules and the sysfs lookups behind them: which devices may be redirected,
// and names for devices the redirection library describes only generically.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelta/usbredir/types.hpp"

namespace kelta_usb {

// The device's name (its description, else its sysfs name, upper-cased) contains the text.
struct KeywordRule {
  std::string keyword;  // upper case
  bool operator==(const KeywordRule&) const = default;
};

// One of the device's interfaces in sysfs has this bInterfaceClass.
struct ClassRule {
  std::uint8_t usb_class = 0;
  bool operator==(const ClassRule&) const = default;
};

// Both ids equal the device's.
struct VidPidRule {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool operator==(const VidPidRule&) const = default;
};

using UsbFilterRule = std::variant<KeywordRule, ClassRule, VidPidRule>;
using UsbFilterRules = std::vector<UsbFilterRule>;

// Device key -> display name ("manufacturer product").
using UsbNameTable = std::map<std::string, std::string>;
// Device key -> interface class codes of every interface of every device with those ids.
using UsbInterfaceClassTable = std::map<std::string, std::set<std::uint8_t>>;

// The two sysfs tables of one devices directory, each cached for 30 seconds behind its own
// lock. The lock is held only to check, copy or store a table, never during a scan.
class SysfsUsbTables {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCacheLifetime{30};

  explicit SysfsUsbTables(std::filesystem::path root, Clock clock = {});

  // The process-wide tables of /sys/bus/usb/devices (made once, never destroyed).
  static SysfsUsbTables& system();

  const std::filesystem::path& root() const { return root_; }

  UsbNameTable enumerate_usb_devices();
  UsbInterfaceClassTable usb_interface_classes();
  std::optional<std::string> sysfs_usb_device_name(std::uint16_t vid, std::uint16_t pid);

 private:
  template <typename Table>
  struct Cache {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> built;
    Table table;
  };

  std::chrono::steady_clock::time_point now() const;
  UsbNameTable scan_names() const;
  UsbInterfaceClassTable scan_classes() const;

  std::filesystem::path root_;
  Clock clock_;
  Cache<UsbNameTable> names_;
  Cache<UsbInterfaceClassTable> classes_;
};

// KEYBOARD, MOUSE and TOUCHPAD keywords and the HID interface class, in this order.
UsbFilterRules default_usb_blacklist();

// Appends a rule unless an equal one is already in the list.
void add_filter_rule(UsbFilterRules& rules, UsbFilterRule rule);

// Appends the rules of a comma-separated rule text ("class:03", "keyword:Card Reader",
// "1a2b:3c4d"); parts that do not parse are skipped silently.
void parse_usb_blacklist(UsbFilterRules& rules, std::string_view text);

// True when the first matching rule exists.
bool usb_device_blocked(const UsbFilterRules& rules, const UsbDevice& device, SysfsUsbTables& tables);

// Completes empty or generic descriptions from the sysfs name table.
void fill_usb_device_names(std::vector<UsbDevice>& devices, SysfsUsbTables& tables);

// The file as UTF-8 text, trimmed, as an unsigned 16-bit hexadecimal number; 0 when the file
// cannot be read or does not parse.
std::uint16_t read_sysfs_hex_u16(const std::filesystem::path& path);

// The file as UTF-8 text, trimmed; nothing when it cannot be read or is empty after trimming.
std::optional<std::string> read_sysfs_text(const std::filesystem::path& path);

}  // namespace kelta_usb
