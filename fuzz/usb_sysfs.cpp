// The sysfs readers of the USB filter: one device entry and one interface entry whose files
// hold the input's fields (separated by byte 0x1E: idVendor, idProduct, manufacturer,
// product, bInterfaceClass), scanned into the name and class tables.
#include <vector>

#include "harness.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/filter.hpp"

KELTA_FUZZ_SETUP {
  (void)kelta_fuzz::scratch_dir();
  return 0;
}

KELTA_FUZZ_ENTRY {
  auto text = kelta_fuzz::text_of(data, size);
  std::vector<std::string_view> fields;
  for (;;) {
    auto cut = text.find('\x1e');
    fields.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos || fields.size() == 5) break;
    text.remove_prefix(cut + 1);
  }
  fields.resize(5);
  const auto root = kelta_fuzz::scratch_dir() / "devices";
  const auto device = root / "1-1";
  const auto interface = root / "1-1:1.0";
  std::filesystem::create_directories(device);
  std::filesystem::create_directories(interface);
  const char* names[] = {"idVendor", "idProduct", "manufacturer", "product"};
  for (int i = 0; i < 4; ++i) kelta_fuzz::write_file(device / names[i], fields[i]);
  kelta_fuzz::write_file(interface / "bInterfaceClass", fields[4]);

  kelta_usb::SysfsUsbTables tables(root);
  for (const auto& [key, name] : tables.enumerate_usb_devices()) {
    kelta_fuzz::require(key.size() == 9);
    kelta_fuzz::require(kelta_util::is_valid_utf8(name));
  }
  (void)tables.usb_interface_classes();
  (void)kelta_usb::read_sysfs_text(device / "product");
  (void)kelta_usb::read_sysfs_hex_u16(device / "idVendor");
  return 0;
}
