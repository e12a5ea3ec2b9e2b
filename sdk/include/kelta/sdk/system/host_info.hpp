// What the terminal knows about itself: host name, local IPv4 address, MAC address and serial
// ports. Every helper asks the system afresh (but for the serial-port list started ahead, taken
// once), may be called from any thread and never fails: when the system cannot answer it
// returns a fixed fall-back text that the callers show as it is.
#pragma once

#include <chrono>
#include <stop_token>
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
// "[]" when there are none or they cannot be listed. Once `stop` is asked to stop, the ports
// found so far.
std::string list_serial_ports(std::stop_token stop = {});

// How long a list made ahead stays good for the caller it was made for.
inline constexpr std::chrono::seconds kSerialPortsAheadValidFor{10};

// Starts list_serial_ports on a worker thread (work ahead, settled with the rest at the
// program's end), for a settings form about to be built (the first screen builds one before
// its first frame).
void list_serial_ports_ahead();

// The list started ahead, once (waiting for it if need be), when it was started at most
// kSerialPortsAheadValidFor before `now`; else list_serial_ports().
std::string take_serial_ports_ahead_or_list(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

namespace detail {
// The text of a host-name buffer: the bytes up to the first zero byte (all of them when there
// is none), invalid UTF-8 replaced by U+FFFD.
std::string hostname_text(std::string_view buffer);
}  // namespace detail

}  // namespace kelta_system
