// The USB filter rules of the configuration ("blackusb"), applied to one device whose
// description is the text after the first newline.
#include "harness.hpp"
#include "kelta/usbredir/filter.hpp"

KELTA_FUZZ_SETUP {
  (void)kelta_fuzz::scratch_dir();
  return 0;
}

KELTA_FUZZ_ENTRY {
  auto text = kelta_fuzz::text_of(data, size);
  auto newline = text.find('\n');
  auto rules_text = text.substr(0, newline);
  kelta_usb::UsbFilterRules rules;
  kelta_usb::parse_usb_blacklist(rules, rules_text);
  // An empty tree: only the rules and the description decide.
  static kelta_usb::SysfsUsbTables tables(kelta_fuzz::scratch_dir() / "no-devices");
  kelta_usb::UsbDevice device;
  device.vid = 0x1234;
  device.pid = 0x5678;
  device.desc = newline == std::string_view::npos ? "Storage Stick" : std::string(text.substr(newline + 1));
  const bool blocked = kelta_usb::usb_device_blocked(rules, device, tables);
  // A device named after nothing a rule names is never blocked by a keyword alone.
  kelta_usb::UsbDevice plain = device;
  plain.desc.assign(1, '\x01');
  bool keyword_only = true;
  for (const auto& rule : rules)
    if (!std::holds_alternative<kelta_usb::KeywordRule>(rule)) keyword_only = false;
  if (keyword_only && rules_text.find('\x01') == std::string_view::npos)
    kelta_fuzz::require(!kelta_usb::usb_device_blocked(rules, plain, tables));
  (void)blocked;
  return 0;
}
