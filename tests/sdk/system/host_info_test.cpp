// Host information read from the real system: network namespaces made by the test give known
// interfaces, a UTS namespace gives a known host name, and /sys is the reference for the
// serial ports.
#include "kelta/sdk/system/host_info.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/netns.hpp"

using namespace kelta_system;

namespace {

using Netns = kelta_testing::NetworkNamespace;

bool can_make_namespaces(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return false;
  }
  Netns probe("probe");
  if (!probe.ok()) {
    why = "'ip netns add' failed";
    return false;
  }
  return true;
}

struct HostAnswers {
  std::string mac, ip;
};

// Asks for the MAC and IP address from a child that has entered the namespace, so this
// process's own namespace is never changed.
void expect_in_namespace(const Netns& ns, const HostAnswers& want) {
  const std::string path = "/var/run/netns/" + ns.name();
  int status = kelta_testing::run_in_child([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << "setns: " << errno;
    ::close(fd);
    EXPECT_EQ(get_mac_address(), want.mac);
    EXPECT_EQ(get_local_ip(), want.ip);
  });
  EXPECT_EQ(status, 0) << "in namespace " << ns.name();
}

}  // namespace

TEST(HostInfo, MacAndAddressInNetworkNamespaces) {
  std::string why;
  if (!can_make_namespaces(why)) GTEST_SKIP() << why;

  // Set in lower case, read back in upper case. The first interface gets the larger address,
  // so "first listed" and "smallest" give different answers.
  const std::string va = "link add va address 02:4b:45:4c:54:0b type veth peer name pa netns PEER";
  const std::string vb = "link add vb address 02:4b:45:4c:54:0a type veth peer name pb netns PEER";
  const std::string mac_a = "02:4B:45:4C:54:0B";
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // ip commands in the namespace under test
    HostAnswers want;
  } cases[] = {
      {"loopback down", {}, {"none", ""}},
      {"loopback up", {"link set lo up"}, {"none", ""}},
      {"veth without an address", {"link set lo up", va, "link set va up"}, {mac_a, ""}},
      {"address but no default route",
       {"link set lo up", va, "link set va up", "addr add 10.213.7.2/24 dev va"},
       {mac_a, ""}},
      {"address and default route",
       {"link set lo up", va, "link set va up", "addr add 10.213.7.2/24 dev va",
        "route add default via 10.213.7.1"},
       {mac_a, "10.213.7.2"}},
      {"IPv6 only",
       {"link set lo up", va, "link set va up", "addr add fd00:4b::2/64 dev va nodad",
        "-6 route add default via fd00:4b::1"},
       {mac_a, ""}},
      // The MAC comes from the first listed interface, the address from the default route's.
      {"two interfaces",
       {va, vb, "link set va up", "link set vb up", "addr add 10.213.8.2/24 dev vb",
        "route add default via 10.213.8.1"},
       {mac_a, "10.213.8.2"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Netns ns("c" + std::to_string(index));
    Netns peer("p" + std::to_string(index));
    ++index;
    ASSERT_TRUE(ns.ok() && peer.ok());
    for (std::string cmd : c.setup) {
      cmd = kelta_util::replace_all(cmd, "PEER", peer.name());
      ASSERT_EQ(ns.ip(cmd), 0) << "ip -n " << ns.name() << " " << cmd;
    }
    // Peer ends up, so the links have carrier (cases without them just fail these quietly).
    peer.ip("link set pa up");
    peer.ip("link set pb up");
    expect_in_namespace(ns, c.want);
  }
}

TEST(HostInfo, HostnameIsTheNodeName) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(get_hostname(), kelta_util::utf8_lossy(u.nodename));
}

// The host name as the system reports it, set in a UTS namespace of a child.
TEST(HostInfo, HostnameFromTheSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a host name needs root";
  struct Case {
    std::string set, want;
  } cases[] = {
      {"kelta-term-01", "kelta-term-01"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"term-\xFF-x\xC3", "term-\xEF\xBF\xBD-x\xEF\xBF\xBD"},
      {std::string(64, 'h'), std::string(64, 'h')},  // the longest name the kernel takes
  };
  for (const auto& c : cases) {
    int status = kelta_testing::run_in_child([&] {
      ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << "unshare: " << errno;
      ASSERT_EQ(::sethostname(c.set.data(), c.set.size()), 0) << "sethostname: " << errno;
      EXPECT_EQ(get_hostname(), c.want);
    });
    EXPECT_EQ(status, 0) << c.want;
  }
}

TEST(HostInfo, HostnameBufferToText) {
  using kelta_system::detail::hostname_text;
  struct Case {
    std::string buffer, want;
  } cases[] = {
      {std::string("host\0\0\0", 7), "host"},
      {std::string("host\0junk", 9), "host"},           // only up to the first zero
      {std::string("\0host", 5), ""},
      {"no-terminator", "no-terminator"},
      {std::string("a\xFF" "b\0", 4), "a\xEF\xBF\xBD" "b"},
      {std::string("\xE4\xB8\xAD\xE6\x96\0", 6), "\xE4\xB8\xAD\xEF\xBF\xBD"},  // cut character
  };
  for (const auto& c : cases) EXPECT_EQ(hostname_text(c.buffer), c.want) << c.want;
}

namespace {
// Serial ports as /sys shows them: tty class entries backed by a device, under the node name
// their uevent gives.
std::vector<std::string> serial_ports_from_sysfs() {
  namespace fs = std::filesystem;
  std::vector<std::string> ports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
    if (!fs::exists(entry.path() / "device")) continue;
    std::ifstream uevent(entry.path() / "uevent");
    for (std::string line; std::getline(uevent, line);)
      if (line.rfind("DEVNAME=", 0) == 0) ports.push_back("/dev/" + line.substr(8));
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// The device-backed ttys in the order the device database's enumeration of the class gives.
std::vector<std::string> serial_ports_enumerated() {
  std::vector<std::string> ports;
  udev* ctx = udev_new();
  udev_enumerate* en = ctx ? udev_enumerate_new(ctx) : nullptr;
  if (en && udev_enumerate_add_match_subsystem(en, "tty") >= 0 && udev_enumerate_scan_devices(en) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
      udev_device* dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry));
      if (!dev) continue;
      const char* node = udev_device_get_devnode(dev);
      if (udev_device_get_parent(dev) && node) ports.emplace_back(node);
      udev_device_unref(dev);
    }
  }
  if (en) udev_enumerate_unref(en);
  if (ctx) udev_unref(ctx);
  return ports;
}
}  // namespace

TEST(HostInfo, SerialPortsAreTheDeviceBackedTtys) {
  const std::string text = list_serial_ports();
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
  ASSERT_TRUE(parsed.is_array()) << text;
  EXPECT_EQ(parsed.dump(), text);  // compact: no spaces or newlines
  std::vector<std::string> names;
  for (const auto& item : parsed) {
    ASSERT_TRUE(item.is_string()) << text;
    names.push_back(item.get<std::string>());
    EXPECT_EQ(names.back().rfind("/dev/", 0), 0u) << names.back();
  }
  EXPECT_EQ(names, serial_ports_enumerated()) << "in the enumeration's order";
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, serial_ports_from_sysfs());
  if (names.empty()) {
    EXPECT_EQ(text, "[]");
  }
  // Neither virtual consoles nor pseudo-terminals are serial ports.
  for (const auto& n : names) {
    EXPECT_NE(n, "/dev/tty0");
    EXPECT_NE(n, "/dev/ptmx");
    EXPECT_NE(n, "/dev/console");
  }
}

// A listing done ahead and no longer wanted stops at the next device it would look up.
TEST(HostInfo, SerialPortsListedAheadStopWhenNoLongerWanted) {
  auto unwanted = std::make_unique<std::stop_source>();
  unwanted->request_stop();
  EXPECT_EQ(list_serial_ports(unwanted->get_token()), "[]");
}
