// The values the USB-redirection layer hands around: one device as the library reports it
// and the published status snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelta_usb {

struct UsbDevice {
  std::string id;    // the library's identifier; the key of connect and disconnect requests
  std::string desc;  // human-readable, possibly completed from sysfs
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool connected = false;  // currently redirected into the virtual machine

  bool operator==(const UsbDevice&) const = default;
};

struct UsbStatus {
  bool connected = false;  // the SPICE session is connected
  std::int32_t usb_channels_total = 0;
  std::int32_t usb_channels_free = 0;
  std::vector<UsbDevice> devices;

  bool operator==(const UsbStatus&) const = default;
};

}  // namespace kelta_usb
