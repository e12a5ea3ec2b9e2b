// What the terminal knows about itself: host name, local IPv4 address, MAC address and serial
// ports. Every helper asks the system afresh, keeps no state, may be called from any thread and
// never fails: when the system cannot answer it returns a fixed fall-back text that the
// callers show as it is.
#pragma once

#include <string>
#include <string_view>

namespace kelta_system {

// The host name, invalid UTF-8 replaced by U+FFFD; "none" when the system cannot tell.
std::string get_hostname();

// The local IPv4 address the kernel would use for outside traffic, dotted decimal
// (192.168.1.20); the empty text when there is none (never an IPv6 address).
std::string get_local_ip();

// The first non-zero link-layer address in the system's interface order, as 00:1A:2B:3C:4D:5E;
// "none" when no interface has one (a loopback-only machine).
std::string get_mac_address();

// The serial ports' device names (/dev/ttyS0, /dev/ttyUSB0, ...) as a compact JSON array;
// "[]" when there are none or they cannot be listed.
std::string list_serial_ports();

namespace detail {
// The text of a host-name buffer: the bytes up to the first zero byte (all of them when there
// is none), invalid UTF-8 replaced by U+FFFD.
std::string hostname_text(std::string_view buffer);
}  // namespace detail

}  // namespace kelta_system
