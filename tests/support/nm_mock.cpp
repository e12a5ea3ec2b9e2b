/*
 * Runs a private message bus as a child process, and on request a python-dbusmock NetworkManager
 * on it, with DBUS_SYSTEM_BUS_ADDRESS pointing at that bus until the object stops. The constructor
 * starts the bus, connects, then starts the mock and waits until it owns its bus name; the later
 * methods are blocking D-Bus calls over that one connection. Most go through call_mock to the
 * mock's control object, while device_state reads a property the way an ordinary client would.
 * stop() serves both the destructor and the constructor's time-out paths.
 */
#include "kelta/testing/nm_mock.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelta_testing {

namespace {

constexpr const char* kBusName = "org.freedesktop.NetworkManager";
constexpr const char* kMockPath = "/org/freedesktop";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

// args[0] must be a path, since posix_spawn does not search PATH. The child gets the environment
// as it stands at the call, so variables set earlier reach it.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so anything but 0 is a failure.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Takes the pid by reference and leaves it at -1, so a second call does nothing. The guard
// matters: kill() with 0 or -1 would signal a whole group or every process it may reach.
void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie of the test process.
  waitpid(pid, &status, 0);
  pid = -1;
}

// The result is a floating reference that g_variant_new takes over through "@as", so callers do
// not unref it. An empty list still has the type "as", because the builder is given it up front.
GVariant* strings(const std::vector<std::string>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : list) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

// Calls `method` and returns the first string of its reply, or "" when there is none. `params` may
// be null for a method without arguments. A reply of another type than `reply`, a D-Bus error or
// 20 s without an answer throws.
std::string call_mock(GDBusConnection* conn, const char* method, GVariant* params, const char* reply) {
  GError* err = nullptr;
  GVariant* out = g_dbus_connection_call_sync(conn, kBusName, kMockPath, kMockIface, method, params,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
  if (!out) {
    std::string message = std::string(method) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
    throw std::runtime_error(message);
  }
  std::string text;
  // A "()" reply, as SetDns gives, has no child to fetch.
  if (g_variant_n_children(out) > 0) {
    GVariant* first = g_variant_get_child_value(out, 0);
    // The characters belong to `first`, so they are copied before it is released.
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  g_variant_unref(out);
  return text;
}

}  // namespace

NmMock::NmMock(bool with_network_manager) {
  const std::string socket = (dir_.path() / "system_bus_socket").string();
  const std::string config = (dir_.path() / "bus.conf").string();
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + socket + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  address_ = "unix:path=" + socket;
  // Stays unset when the variable did not exist, which tells stop() to remove it rather than
  // restore it.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_address_ = old;
  // Set before either child is started, so that both inherit the private address.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

  // With --nofork the spawned pid stays the daemon's own, the one stop() must signal.
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
  // The socket appears only some time after the spawn, so failed connects are retried: 500 tries
  // 20 ms apart, about 10 s.
  for (int i = 0; i < 500 && !conn_; ++i) {
    // A connection of its own rather than GLib's shared one, so closing it affects no other user.
    // The message bus flag performs the Hello exchange, without which the bus would not route
    // calls by name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!conn_) {
    // A constructor that throws gets no destructor call, so the child and the variable are dealt
    // with here.
    stop();
    throw std::runtime_error("the private bus did not come up");
  }
  if (!with_network_manager) return;

  // The mock's call log goes to a file beside the bus (read it when a test fails).
  mock_pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", KELTA_NM_MOCK_PY, "--logfile",
                     (dir_.path() / "mock.log").string()});
  bool owned = false;
  for (int i = 0; i < 1000 && !owned; ++i) {
    // The bus itself answers this, so it works before the mock is there.
    GVariant* out = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (out) {
      gboolean has = FALSE;
      g_variant_get(out, "(b)", &has);
      g_variant_unref(out);
      owned = has;
    }
    if (owned) break;
    int status = 0;
    // A mock that exited early ends the wait at once instead of after some 20 s. This call has
    // reaped it, so its pid is forgotten: end() must not signal a number the system may reuse.
    if (waitpid(mock_pid_, &status, WNOHANG) == mock_pid_) {
      mock_pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!owned) {
    stop();
    throw std::runtime_error("the NetworkManager mock did not come up");
  }
}

NmMock::~NmMock() { stop(); }

void NmMock::stop() {
  // The connection goes first, then the mock, and last the bus both depend on.
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    conn_ = nullptr;
  }
  end(mock_pid_);
  end(bus_pid_);
  if (old_address_)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// True only while the bus runs and the variable still names its socket inside this object's
// directory. The trailing slash keeps a directory such as /tmp/ab from matching /tmp/a.
bool NmMock::is_system_bus() const {
  const char* current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return bus_pid_ > 0 && current && current == address_ &&
         address_.starts_with("unix:path=" + dir_.path().string() + "/");
}

std::string NmMock::add_device(const std::string& device_name, const std::string& iface, std::uint32_t type,
                               std::uint32_t state, std::uint32_t mtu, const std::string& mac,
                               const std::string& specific_iface) {
  // The mock takes specific_iface fourth, before state and mtu, unlike this method's own
  // parameters. The format must match the variadic arguments exactly, as the compiler does not
  // convert them.
  return call_mock(conn_, "AddTestDevice",
                   g_variant_new("(ssusuus)", device_name.c_str(), iface.c_str(), type, specific_iface.c_str(),
                                 state, mtu, mac.c_str()),
                   "(s)");
}

std::string NmMock::set_ip_config(const std::string& device, int version, const std::vector<std::string>& addresses,
                                  const std::string& gateway, const std::vector<std::string>& routes,
                                  const std::vector<std::string>& nameservers) {
  return call_mock(conn_, "SetIpConfig",
                   g_variant_new("(su@ass@as@as)", device.c_str(), static_cast<guint32>(version),
                                 strings(addresses), gateway.c_str(), strings(routes), strings(nameservers)),
                   "(s)");
}

std::string NmMock::add_profile(const std::string& device, const std::string& id, const std::string& ipv4_method,
                                const std::vector<std::string>& ipv4_addresses, const std::string& ipv4_gateway,
                                const std::string& ipv6_method, const std::vector<std::string>& ipv4_dns,
                                const std::string& iface) {
  return call_mock(conn_, "AddTestProfile",
                   g_variant_new("(sss@asss@ass)", device.c_str(), id.c_str(), ipv4_method.c_str(),
                                 strings(ipv4_addresses), ipv4_gateway.c_str(), ipv6_method.c_str(),
                                 strings(ipv4_dns), iface.c_str()),
                   "(s)");
}

std::string NmMock::add_wifi_profile(const std::string& id, const std::string& ssid) {
  return call_mock(conn_, "AddTestWifiProfile", g_variant_new("(ss)", id.c_str(), ssid.c_str()), "(s)");
}

// The mock sends its profiles as JSON text in one string; text that does not parse throws.
nlohmann::json NmMock::profiles() { return nlohmann::json::parse(call_mock(conn_, "Profiles", nullptr, "(s)")); }

std::string NmMock::activate_profile(const std::string& connection, const std::string& device) {
  return call_mock(conn_, "ActivateTestProfile", g_variant_new("(ss)", connection.c_str(), device.c_str()), "(s)");
}

void NmMock::set_dns(const std::vector<std::string>& servers) {
  call_mock(conn_, "SetDns", g_variant_new("(@as)", strings(servers)), "()");
}

std::string NmMock::add_access_point(const std::string& device, const std::string& name, const std::string& ssid,
                                     const std::string& bssid, std::uint32_t frequency, std::uint8_t strength,
                                     std::uint32_t security) {
  // Infrastructure mode (2), 54 Mbit/s.
  return call_mock(conn_, "AddAccessPoint",
                   g_variant_new("(ssssuuuyu)", device.c_str(), name.c_str(), ssid.c_str(), bssid.c_str(), 2u,
                                 frequency, 54000u, strength, security),
                   "(s)");
}

nlohmann::json NmMock::events() { return nlohmann::json::parse(call_mock(conn_, "Events", nullptr, "(s)")); }

// `device` is the object path of the device, and the call addresses it directly.
std::uint32_t NmMock::device_state(const std::string& device) {
  GError* err = nullptr;
  GVariant* out = g_dbus_connection_call_sync(conn_, kBusName, device.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager.Device", "State"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
  if (!out) {
    std::string message = err ? err->message : "Get failed";
    if (err) g_error_free(err);
    throw std::runtime_error(message);
  }
  GVariant* value = nullptr;
  // Properties.Get wraps its value in a variant; this unwraps it into a reference of its own,
  // released separately from the reply.
  g_variant_get(out, "(v)", &value);
  std::uint32_t state = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(out);
  return state;
}

}  // namespace kelta_testing
