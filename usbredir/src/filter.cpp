/*
 * Decides which USB devices are blocked from redirection and gives devices readable names.
 * Comma-separated text becomes a list of rules by vendor and product ID, keyword or interface
 * class, and a device is blocked as soon as one rule matches. Names and interface classes missing
 * from the device record come from the sysfs tables passed in by the caller. Keyword rules read
 * the description as it stands at the time of the check, so filling in names first can change the
 * result.
 */
#include "kelta/usbredir/filter.hpp"

#include <fmt/format.h>

#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/text.hpp"

namespace kelta_usb {

namespace {

// Empty pieces are kept, so "a,,b" gives three and empty text gives one. The pieces are views into
// the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<UsbFilterRule> parse_rule(std::string_view part) {
  // The prefixed forms go first because they too contain a colon and would otherwise be read as an
  // ID pair.
  if (part.starts_with("class:")) {
    auto value = parse_hex_u8(kelta_util::trim_unicode_space(part.substr(6)));
    if (!value) return std::nullopt;
    return ClassRule{*value};
  }
  if (part.starts_with("keyword:")) {
    auto rest = kelta_util::trim_unicode_space(part.substr(8));
    if (rest.empty()) return std::nullopt;
    return KeywordRule{to_upper_full(rest)};
  }
  if (part.find(':') != std::string_view::npos) {
    auto pieces = split(part, ':');
    if (pieces.size() != 2) return std::nullopt;
    auto vid = parse_hex_u16(kelta_util::trim_unicode_space(pieces[0]));
    auto pid = parse_hex_u16(kelta_util::trim_unicode_space(pieces[1]));
    if (!vid || !pid) return std::nullopt;
    return VidPidRule{*vid, *pid};
  }
  return std::nullopt;
}

// The name keyword rules look at: the description, else the sysfs name, upper-cased.
std::string device_name(const UsbDevice& device, SysfsUsbTables& tables) {
  if (!device.desc.empty()) return to_upper_full(device.desc);
  if (auto name = tables.sysfs_usb_device_name(device.vid, device.pid)) return to_upper_full(*name);
  return {};
}

}  // namespace

UsbFilterRules default_usb_blacklist() {
  return {KeywordRule{"KEYBOARD"}, KeywordRule{"MOUSE"}, KeywordRule{"TOUCHPAD"}, ClassRule{0x03}};
}

// Keeps the rules in order and free of duplicates.
void add_filter_rule(UsbFilterRules& rules, UsbFilterRule rule) {
  for (const auto& existing : rules)
    if (existing == rule) return;
  rules.push_back(std::move(rule));
}

// Adds to the rules already there and silently skips malformed parts: "class:03, bogus" on top of
// the defaults changes nothing.
void parse_usb_blacklist(UsbFilterRules& rules, std::string_view text) {
  for (auto raw : split(text, ',')) {
    auto part = kelta_util::trim_unicode_space(raw);
    if (part.empty()) continue;
    if (auto rule = parse_rule(part)) add_filter_rule(rules, std::move(*rule));
  }
}

bool usb_device_blocked(const UsbFilterRules& rules, const UsbDevice& device,
                        SysfsUsbTables& tables) {
  if (rules.empty()) return false;
  const std::string key = device_key(device.vid, device.pid);
  const std::string name = device_name(device, tables);
  // The class table needs a whole sysfs scan; fetch it only when a class rule asks.
  std::optional<UsbInterfaceClassTable> classes;
  for (const auto& rule : rules) {
    if (const auto* vp = std::get_if<VidPidRule>(&rule)) {
      if (vp->vid == device.vid && vp->pid == device.pid) return true;
    } else if (const auto* kw = std::get_if<KeywordRule>(&rule)) {
      // Both sides must be upper-cased already, since the search is case-sensitive.
      if (!name.empty() && name.find(kw->keyword) != std::string::npos) return true;
    } else if (const auto* cl = std::get_if<ClassRule>(&rule)) {
      if (!classes) classes = tables.usb_interface_classes();
      auto it = classes->find(key);
      if (it != classes->end() && it->second.contains(cl->usb_class)) return true;
    }
  }
  return false;
}

void fill_usb_device_names(std::vector<UsbDevice>& devices, SysfsUsbTables& tables) {
  const UsbNameTable names = tables.enumerate_usb_devices();
  for (auto& device : devices) {
    // The last prefix also covers the fallback text made below, so a later pass can still replace
    // it with a real name.
    const bool generic = device.desc.empty() || device.desc == "Unknown USB Device" ||
                         device.desc.starts_with("USB Device");
    if (!generic) continue;
    auto it = names.find(device_key(device.vid, device.pid));
    if (it != names.end()) {
      device.desc = it->second;
    } else if (device.desc.empty()) {
      device.desc = fmt::format("USB Device ({:04X}:{:04X})", device.vid, device.pid);
    }
  }
}

}  // namespace kelta_usb
