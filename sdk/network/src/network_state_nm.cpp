// The network-state layer's NetworkManager side: reading devices, addresses, routes and DNS
// servers through libnm, and applying a desired state as profile edits and activations.
// Everything runs on a GLib main context made for the call (see network_state.hpp). Built as
// a module of its own, loaded on first use (see network_manager_module.hpp).
#include <gio/gio.h>
extern "C" {  // nm-errors.h lacks C++ linkage guards; GLib is included above, outside the block
#include <NetworkManager.h>
}
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "kelta/sdk/system/network_state.hpp"
#include "network_manager_module.hpp"

namespace kelta_system {

namespace {

using Error = std::unexpected<NetworkStateError>;

Error error(std::string message) { return Error(NetworkStateError{std::move(message)}); }
// The `true` marks the error as a time-out, so a caller can tell a slow answer from a refusal
// without reading the message.
Error timed_out(std::string message) { return Error(NetworkStateError{std::move(message), true}); }

// Consumes `err`: the text is copied out before the error is freed, so callers must not touch or
// free it afterwards. A null error, or one without a message, gives "unknown error".
std::string take_message(GError* err) {
  std::string message = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return message;
}

// A fresh main context, the calling thread's default while the object lives.
class ThreadContext {
 public:
  // GLib delivers an asynchronous call's completion on the context that was the thread's default
  // when the call began. Pushing ours first means callbacks started under this object run when
  // this context is iterated, not on a main loop of the host program.
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  // Contexts are pushed and popped as a stack per thread, so the object has to die on the thread
  // that made it, in reverse order of creation. A local variable gives both.
  ~ThreadContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return ctx_; }

  // Runs the context until `done` holds or `timeout` passes; true when `done` holds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Written by the timer's callback through a pointer to this stack variable, so the timer has
    // to be destroyed before the function returns.
    bool expired = false;
    // The loop below blocks in each iteration until some source is ready. The timer is what wakes
    // it when nothing else happens; without it a silent peer would block the call for good.
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer, [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, ctx_);
    while (!done() && !expired) g_main_context_iteration(ctx_, TRUE);
    // Needed when `done` held first and the timer is still pending. If it has already fired,
    // G_SOURCE_REMOVE destroyed it and this does nothing.
    g_source_destroy(timer);
    // The context held its own reference from the attach; this drops the one from
    // g_timeout_source_new.
    g_source_unref(timer);
    // Asked again instead of returning `!expired`: if the timer and the awaited event come up in
    // the same iteration, the event still counts as in time.
    return done();
  }

 private:
  GMainContext* ctx_;
};

// One asynchronous call's result. The call gets a cancellable; a call that runs past the
// deadline is cancelled and its (cancelled) completion still waited for, so the callback never
// outlives the stack frame it writes to.
class AsyncCall {
 public:
  // Keeps a reference to `ctx`, which has to outlive the call. One object serves one operation:
  // `result_` is never reset, so a second wait would return at once with the first result.
  explicit AsyncCall(ThreadContext& ctx) : ctx_(ctx), cancellable_(g_cancellable_new()) {}
  ~AsyncCall() {
    if (result_) g_object_unref(result_);
    g_object_unref(cancellable_);
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    // GIO lends the result for the duration of the callback. The extra reference keeps it for the
    // `_finish` function, which callers run after wait() returns; the destructor drops it.
    static_cast<AsyncCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Waits for the completion; false when it had to be cancelled.
  bool wait(std::chrono::milliseconds timeout = kApplyTimeout) {
    // On false, `result_` is set too, but it belongs to a call that was given up, so callers
    // report a time-out and do not pass it to a `_finish` function.
    bool in_time = ctx_.run_until([this] { return result_ != nullptr; }, timeout);
    if (!in_time) {
      // Cancelling only asks for an early end; the completion still arrives through the context.
      // The loop after it has no deadline because `done` holds a pointer to this object, and
      // leaving before it ran would let it write to a dead frame.
      g_cancellable_cancel(cancellable_);
      while (!result_) g_main_context_iteration(ctx_.get(), TRUE);
    }
    return in_time;
  }
  GAsyncResult* result() const { return result_; }

 private:
  ThreadContext& ctx_;
  GCancellable* cancellable_;
  GAsyncResult* result_ = nullptr;
};

// A weak-reference callback: GLib runs it when the watched object is finalized, and the flag it
// sets ends the wait in ~Client.
void mark_gone(gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }

// The client, released so that its last events drain from our context before it goes.
class Client {
 public:
  // Takes over the caller's reference to `client`; the destructor releases it, so nobody else
  // should.
  Client(ThreadContext& ctx, NMClient* client) : ctx_(ctx), client_(client) {}
  ~Client() {
    // libnm keeps this object alive while the client still has work queued on the context, even
    // after the client itself is released. It has to be fetched, and the weak reference placed,
    // before the unref below, since afterwards there is no client to ask and the watcher may
    // already be gone.
    GObject* watcher = nm_client_get_context_busy_watcher(client_);
    bool gone = false;
    g_object_weak_ref(watcher, &mark_gone, &gone);
    g_object_unref(client_);
    // Bounded, so a watcher that does not go away delays the caller by five seconds at most.
    ctx_.run_until([&] { return gone; }, std::chrono::seconds(5));
    // `gone` is about to leave the stack; a watcher finalized later would otherwise write through
    // a dangling pointer. When `gone` is set, the watcher no longer exists and must not be
    // touched.
    if (!gone) g_object_weak_unref(watcher, &mark_gone, &gone);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  NMClient* get() const { return client_; }
  ThreadContext& context() const { return ctx_; }

 private:
  ThreadContext& ctx_;
  NMClient* client_;
};

// GDBus takes its time-out as an int of milliseconds, while the error text in bus_call prints the
// same constant in seconds.
constexpr int kAnswerMs = static_cast<int>(std::chrono::milliseconds(kAnswerTimeout).count());

// A method call on the bus, and who is asked in its time-out error.
struct BusCall {
  const char* name;
  const char* path;
  const char* interface;
  const char* method;
  // Passed floating, as g_variant_new returns it; the call consumes it, so it is not unreferenced
  // here and a BusCall is good for one call.
  GVariant* args;
  // GDBus turns a reply of another type into an error, so the callers can unpack the reply without
  // checking its shape.
  const GVariantType* reply_type;
  std::string_view asked;
};

// One call to the bus, bounded to kAnswerTimeout; a call that runs out says so in its error.
std::expected<GVariant*, NetworkStateError> bus_call(GDBusConnection* bus, const BusCall& call) {
  GError* err = nullptr;
  // Blocks the thread without running our context. The reply goes to the caller, who has to
  // unreference it.
  GVariant* reply = g_dbus_connection_call_sync(bus, call.name, call.path, call.interface, call.method, call.args,
                                                call.reply_type, G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, &err);
  if (reply) return reply;
  // Sorted out from the other failures so that the error carries the time-out mark; the rest, such
  // as a denied call, keep D-Bus's own message.
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(err);
    return timed_out(fmt::format("{} did not answer within {} s (timed out)", call.asked, kAnswerTimeout.count()));
  }
  return error(take_message(err));
}

// Asked before a client is made: a client made while nobody owns the name lingers on the
// context long after it is released. Then NetworkManager itself is asked a question: the
// client's own first read would wait D-Bus's 25 seconds for one that hangs and then report no
// devices at all.
std::expected<void, NetworkStateError> network_manager_running() {
  // The connection is a counted reference to the shared system bus, so each way out of this
  // function after it is obtained drops that reference once.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) return error(take_message(err));
  // This question goes to the bus daemon, which can answer even when NetworkManager hangs or is
  // absent. That separates "not running" from the time-out the second call may report.
  auto reply = bus_call(bus, {.name = "org.freedesktop.DBus",
                              .path = "/org/freedesktop/DBus",
                              .interface = "org.freedesktop.DBus",
                              .method = "NameHasOwner",
                              .args = g_variant_new("(s)", NM_DBUS_SERVICE),
                              .reply_type = G_VARIANT_TYPE("(b)"),
                              .asked = "The system bus"});
  if (!reply) {
    g_object_unref(bus);
    return Error(reply.error());
  }
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  if (!owned) {
    g_object_unref(bus);
    return error("NetworkManager is not running");
  }
  // The version itself is not used. That a reply comes back at all shows the service is handling
  // requests; an owned name alone does not.
  auto version = bus_call(bus, {.name = NM_DBUS_SERVICE,
                                .path = NM_DBUS_PATH,
                                .interface = "org.freedesktop.DBus.Properties",
                                .method = "Get",
                                .args = g_variant_new("(ss)", NM_DBUS_INTERFACE, "Version"),
                                .reply_type = G_VARIANT_TYPE("(v)"),
                                .asked = "NetworkManager"});
  g_object_unref(bus);
  if (!version) return Error(version.error());
  g_variant_unref(*version);
  return {};
}

// Expects `ctx` to be the thread's default context already, because the new client binds to that
// one. The Client returned keeps a reference to `ctx` and must be destroyed before it.
std::expected<std::unique_ptr<Client>, NetworkStateError> connect(ThreadContext& ctx) {
  if (auto running = network_manager_running(); !running) return Error(running.error());
  AsyncCall call(ctx);
  nm_client_new_async(call.cancellable(), &AsyncCall::done, &call);
  if (!call.wait(kReadTimeout)) return timed_out("timed out connecting to NetworkManager");
  GError* err = nullptr;
  NMClient* client = nm_client_new_finish(call.result(), &err);
  if (!client) return error(take_message(err));
  // Wrapped before the next check, so that an early return also releases the client through
  // ~Client and drains the context.
  auto handle = std::make_unique<Client>(ctx, client);
  // NetworkManager can stop between the bus check and the client's first read; the client is still
  // created then, but with nothing behind it.
  if (!nm_client_get_nm_running(client)) return error("NetworkManager is not running");
  return handle;
}

// These words work in both directions: read_state reports them, and apply_state compares a desired
// `type` with them. Changing one makes states that carry the old word fail with a type mismatch.
std::string type_word(NMDevice* device) {
  switch (nm_device_get_device_type(device)) {
    case NM_DEVICE_TYPE_ETHERNET: return "ethernet";
    case NM_DEVICE_TYPE_WIFI: return "wifi";
    case NM_DEVICE_TYPE_BOND: return "bond";
    case NM_DEVICE_TYPE_BRIDGE: return "linux-bridge";
    case NM_DEVICE_TYPE_DUMMY: return "dummy";
    case NM_DEVICE_TYPE_LOOPBACK: return "loopback";
    case NM_DEVICE_TYPE_MACVLAN:
      // Both kinds share one device type in NetworkManager; the tap flag tells them apart.
      return nm_device_macvlan_get_tap(NM_DEVICE_MACVLAN(device)) ? "mac-vtap" : "mac-vlan";
    case NM_DEVICE_TYPE_OVS_BRIDGE: return "ovs-bridge";
    case NM_DEVICE_TYPE_OVS_INTERFACE: return "ovs-interface";
    case NM_DEVICE_TYPE_VETH: return "veth";
    case NM_DEVICE_TYPE_VLAN: return "vlan";
    case NM_DEVICE_TYPE_VRF: return "vrf";
    case NM_DEVICE_TYPE_VXLAN: return "vxlan";
    case NM_DEVICE_TYPE_INFINIBAND: return "infiniband";
    case NM_DEVICE_TYPE_TUN: return "tun";
    case NM_DEVICE_TYPE_MACSEC: return "macsec";
    case NM_DEVICE_TYPE_UNKNOWN:
    case NM_DEVICE_TYPE_GENERIC: return "unknown";
    default: {
      // Types without a schema word keep NetworkManager's own name for them.
      const char* description = nm_device_get_type_description(device);
      return description && *description ? description : "unknown";
    }
  }
}

// Folds NetworkManager's many states into four words, so a device that is still activating,
// unavailable or failed reads as "down". "ignore" and "unknown" can be read but not applied:
// apply_network_state accepts "up", "down" or no state.
std::string state_word(NMDeviceState state) {
  switch (state) {
    case NM_DEVICE_STATE_ACTIVATED: return "up";
    case NM_DEVICE_STATE_UNMANAGED: return "ignore";
    case NM_DEVICE_STATE_UNKNOWN: return "unknown";
    default: return "down";
  }
}

// Skips null and empty values and keeps the order of first appearance, which matters for DNS
// servers because earlier ones are preferred.
void push_unique(std::vector<std::string>& list, const char* value) {
  if (value && *value && std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

// The enabled / dhcp / autoconf flags a profile's method stands for.
IpFamilyState family_from_method(const char* method, bool ipv6) {
  // For IPv6, "auto" gives enabled, dhcp and autoconf; "dhcp" gives enabled and dhcp with autoconf
  // false; "manual" gives enabled alone. method_for turns these three back into the same methods.
  IpFamilyState f;
  // A null method, from a device without an active profile, sets `enabled` and `dhcp` to false;
  // read_ip_config may still raise `enabled`.
  std::string m = method ? method : "";
  bool disabled = m == "disabled" || m == "ignore";
  f.enabled = !m.empty() && !disabled;
  f.dhcp = m == "auto" || m == "dhcp";
  // Left unset for IPv4, which has no such setting, instead of being reported as false.
  if (ipv6) f.autoconf = m == "auto";
  return f;
}

// Where one device's address configuration is read into.
struct IpConfigInto {
  // These are references, so the reader writes straight into the caller's state even though the
  // struct is passed as const.
  IpFamilyState& family;
  std::vector<RouteState>& routes;
  std::vector<std::string>& nameservers;
};

void read_ip_config(NMIPConfig* config, const std::string& iface, bool ipv6, const IpConfigInto& into) {
  auto& [family, routes, nameservers] = into;
  // Set before the null check, so a device without a configuration reports an empty address list,
  // not an absent one. The two differ when applied: edit_family replaces the addresses for an
  // empty list.
  family.address.emplace();
  if (!config) return;
  const GPtrArray* addresses = nm_ip_config_get_addresses(config);
  for (guint k = 0; addresses && k < addresses->len; ++k) {
    auto* a = static_cast<NMIPAddress*>(g_ptr_array_index(addresses, k));
    family.address->push_back({nm_ip_address_get_address(a), static_cast<std::uint8_t>(nm_ip_address_get_prefix(a))});
  }
  // The live addresses outrank the profile: a device with no active profile, or one whose method
  // is "ignore", still counts as enabled when it carries an address.
  if (!family.address->empty() && !family.enabled.value_or(false)) family.enabled = true;
  const GPtrArray* list = nm_ip_config_get_routes(config);
  for (guint k = 0; list && k < list->len; ++k) {
    auto* r = static_cast<NMIPRoute*>(g_ptr_array_index(list, k));
    RouteState route;
    route.destination = fmt::format("{}/{}", nm_ip_route_get_dest(r), nm_ip_route_get_prefix(r));
    route.next_hop_interface = iface;
    // A directly connected route has no next hop, and its address stays unset.
    if (const char* hop = nm_ip_route_get_next_hop(r)) route.next_hop_address = hop;
    routes.push_back(std::move(route));
  }
  // The gateway is reported as a default route, the same form edit_family looks for when it sets
  // the gateway of a profile.
  if (const char* gateway = nm_ip_config_get_gateway(config); gateway && *gateway)
    routes.push_back({ipv6 ? "::/0" : "0.0.0.0/0", iface, gateway});
  for (const char* const* ns = nm_ip_config_get_nameservers(config); ns && *ns; ++ns) push_unique(nameservers, *ns);
}

std::expected<NetworkState, NetworkStateError> read_state() {
  // Declared before the client so that it is destroyed after it: ~Client still runs this context
  // to drain its events.
  ThreadContext ctx;
  auto client = connect(ctx);
  if (!client) return Error(client.error());
  NMClient* c = (*client)->get();

  NetworkState state;
  // Both lists are made present even if nothing is found. The loop below dereferences `routes` for
  // each device, and "none" stays distinct from "not stated".
  state.routes.emplace();
  state.dns_servers.emplace();
  // Collected per device as a fallback, used at the end if NetworkManager's overall DNS
  // configuration lists no servers.
  std::vector<std::string> device_nameservers;
  const GPtrArray* devices = nm_client_get_devices(c);
  for (guint k = 0; devices && k < devices->len; ++k) {
    auto* device = static_cast<NMDevice*>(g_ptr_array_index(devices, k));
    const char* name = nm_device_get_iface(device);
    // Interface names are how a state refers to devices, so one without a name could not be
    // addressed when applying.
    if (!name || !*name) continue;
    InterfaceState i;
    i.name = name;
    i.type = type_word(device);
    i.state = state_word(nm_device_get_state(device));
    if (const char* mac = nm_device_get_hw_address(device); mac && *mac) i.mac_address = mac;
    // Zero stands for an unknown MTU and is left out.
    if (guint32 mtu = nm_device_get_mtu(device)) i.mtu = mtu;

    NMActiveConnection* active = nm_device_get_active_connection(device);
    // Null at either step is normal: an inactive device has no active connection, and an active
    // connection may have no profile visible to us. The methods are then null, and
    // family_from_method accepts that.
    NMRemoteConnection* profile = active ? nm_active_connection_get_connection(active) : nullptr;
    NMSettingIPConfig* s4 = profile ? nm_connection_get_setting_ip4_config(NM_CONNECTION(profile)) : nullptr;
    NMSettingIPConfig* s6 = profile ? nm_connection_get_setting_ip6_config(NM_CONNECTION(profile)) : nullptr;
    i.ipv4 = family_from_method(s4 ? nm_setting_ip_config_get_method(s4) : nullptr, false);
    i.ipv6 = family_from_method(s6 ? nm_setting_ip_config_get_method(s6) : nullptr, true);
    read_ip_config(nm_device_get_ip4_config(device), i.name, false,
                   {.family = *i.ipv4, .routes = *state.routes, .nameservers = device_nameservers});
    read_ip_config(nm_device_get_ip6_config(device), i.name, true,
                   {.family = *i.ipv6, .routes = *state.routes, .nameservers = device_nameservers});
    state.interfaces.push_back(std::move(i));
  }
  // Gives the same order whatever order the devices are listed in. The type breaks ties because an
  // OVS bridge and its interface can share a name; dereferencing it is valid since the loop sets
  // it for each entry.
  std::stable_sort(state.interfaces.begin(), state.interfaces.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, *a.type) < std::tie(b.name, *b.type);
  });

  const GPtrArray* dns = nm_client_get_dns_configuration(c);
  for (guint k = 0; dns && k < dns->len; ++k) {
    auto* entry = static_cast<NMDnsEntry*>(g_ptr_array_index(dns, k));
    for (const char* const* ns = nm_dns_entry_get_nameservers(entry); ns && *ns; ++ns)
      push_unique(*state.dns_servers, *ns);
  }
  if (state.dns_servers->empty()) state.dns_servers = std::move(device_nameservers);
  return state;
}

// ---- applying --------------------------------------------------------------------------

struct ParsedPrefix {
  std::string ip;
  unsigned prefix = 0;
  // AF_INET or AF_INET6, as libnm's route constructor expects.
  int family = 0;
};

ParsedPrefix split_destination(const std::string& destination) {
  ParsedPrefix p;
  auto slash = destination.find('/');
  p.ip = destination.substr(0, slash);
  if (slash != std::string::npos) p.prefix = static_cast<unsigned>(std::stoul(destination.substr(slash + 1)));
  unsigned char buf[sizeof(struct in6_addr)];
  // Text that does not parse as IPv4 is labelled IPv6 without a second test. If it is not an
  // address at all, nm_ip_route_new refuses it and add_routes reports the error.
  p.family = inet_pton(AF_INET, p.ip.c_str(), buf) == 1 ? AF_INET : AF_INET6;
  return p;
}

// Gives 0 for text that is neither kind, which equals no family edit_family compares it with.
int family_of_address(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return AF_INET6;
  return 0;
}

// The counterpart of family_from_method. An unset `enabled` counts as true, the other unset flags
// as false, so a family stated with addresses alone becomes "manual".
const char* method_for(const IpFamilyState& f, bool ipv6) {
  if (!f.enabled.value_or(true)) return "disabled";
  bool dhcp = f.dhcp.value_or(false);
  bool autoconf = ipv6 && f.autoconf.value_or(false);
  if (!ipv6) return dhcp ? "auto" : "manual";
  // DHCPv6 without router-advertised addresses has a method of its own. With dhcp and autoconf
  // both set, or autoconf alone, the method is "auto".
  if (dhcp && !autoconf) return "dhcp";
  return dhcp || autoconf ? "auto" : "manual";
}

// Waits until the device reaches `wanted` (or, for a connection, until it fails).
std::expected<void, NetworkStateError> wait_for_activation(ThreadContext& ctx, NMActiveConnection* active,
                                                           const std::string& name) {
  // Read afresh each time: the client updates the object as the context runs, so a stored value
  // would never change.
  auto state = [&] { return nm_active_connection_get_state(active); };
  bool settled = ctx.run_until(
      [&] {
        // Activation passes through intermediate states, which keep the wait going. DEACTIVATED
        // has to end it as well, or a failed activation would be reported as a time-out after the
        // full wait.
        auto s = state();
        return s == NM_ACTIVE_CONNECTION_STATE_ACTIVATED || s == NM_ACTIVE_CONNECTION_STATE_DEACTIVATED;
      },
      kApplyTimeout);
  if (!settled) return timed_out(fmt::format("timed out activating {}", name));
  if (state() != NM_ACTIVE_CONNECTION_STATE_ACTIVATED) return error(fmt::format("activation of {} failed", name));
  return {};
}

std::expected<void, NetworkStateError> disconnect(ThreadContext& ctx, NMDevice* device, const std::string& name) {
  // NMDeviceState values rise from unknown, unmanaged and unavailable through disconnected to the
  // activation stages, so `<=` covers each state in which nothing is up. Such a device needs no
  // request and counts as done.
  if (!nm_device_get_active_connection(device) && nm_device_get_state(device) <= NM_DEVICE_STATE_DISCONNECTED)
    return {};
  AsyncCall call(ctx);
  nm_device_disconnect_async(device, call.cancellable(), &AsyncCall::done, &call);
  if (!call.wait()) return timed_out(fmt::format("timed out disconnecting {}", name));
  GError* err = nullptr;
  if (!nm_device_disconnect_finish(device, call.result(), &err)) {
    // The device can go down by itself between the check above and the request; the goal is
    // reached then, so this is a success.
    if (g_error_matches(err, NM_DEVICE_ERROR, NM_DEVICE_ERROR_NOT_ACTIVE)) {
      g_error_free(err);
      return {};
    }
    return error(fmt::format("disconnecting {} failed: {}", name, take_message(err)));
  }
  // An accepted request does not mean that the client has seen the device go down, so its state is
  // awaited separately, with a time limit of its own.
  bool down = ctx.run_until([&] { return nm_device_get_state(device) <= NM_DEVICE_STATE_DISCONNECTED; },
                            kApplyTimeout);
  if (!down) return timed_out(fmt::format("timed out disconnecting {}", name));
  return {};
}

// Prefers the profile in use, so edits go to what is running now; otherwise takes the first one
// NetworkManager offers for the device. The pointer is borrowed from the client and must not be
// unreferenced; null means there is no profile.
NMRemoteConnection* profile_of(NMDevice* device) {
  if (NMActiveConnection* active = nm_device_get_active_connection(device))
    if (NMRemoteConnection* profile = nm_active_connection_get_connection(active)) return profile;
  const GPtrArray* available = nm_device_get_available_connections(device);
  if (available && available->len > 0) return static_cast<NMRemoteConnection*>(g_ptr_array_index(available, 0));
  return nullptr;
}

// Returns a profile in memory that the caller owns; bring_up saves it. No IP settings are added
// here: ip_setting creates them when a family is edited.
NMConnection* new_ethernet_profile(const std::string& name) {
  NMConnection* connection = nm_simple_connection_new();
  NMSetting* s_con = nm_setting_connection_new();
  char* uuid = nm_utils_uuid_generate();
  // The interface name ties the profile to this one device; without it the profile could be used
  // on another Ethernet port. The properties copy their strings, which is why `uuid` can be freed
  // right after.
  g_object_set(s_con, NM_SETTING_CONNECTION_ID, name.c_str(), NM_SETTING_CONNECTION_UUID, uuid,
               NM_SETTING_CONNECTION_TYPE, NM_SETTING_WIRED_SETTING_NAME, NM_SETTING_CONNECTION_INTERFACE_NAME,
               name.c_str(), nullptr);
  g_free(uuid);
  nm_connection_add_setting(connection, s_con);
  nm_connection_add_setting(connection, nm_setting_wired_new());
  return connection;
}

// Finds the family's setting or adds an empty one, so callers need no null check. The connection
// owns the result in both cases: adding a setting hands over the reference.
NMSettingIPConfig* ip_setting(NMConnection* connection, bool ipv6) {
  NMSettingIPConfig* s = ipv6 ? nm_connection_get_setting_ip6_config(connection)
                              : nm_connection_get_setting_ip4_config(connection);
  if (!s) {
    NMSetting* fresh = ipv6 ? nm_setting_ip6_config_new() : nm_setting_ip4_config_new();
    nm_connection_add_setting(connection, fresh);
    s = NM_SETTING_IP_CONFIG(fresh);
  }
  return s;
}

// Requires the family to be present in `want`; bring_up checks that before calling. It edits the
// in-memory copy, so an error return leaves the saved profile as it was.
std::expected<void, NetworkStateError> edit_family(NMConnection* connection, const InterfaceState& want,
                                                   const NetworkState& desired, bool ipv6) {
  const IpFamilyState& f = ipv6 ? *want.ipv6 : *want.ipv4;
  const int family = ipv6 ? AF_INET6 : AF_INET;
  NMSettingIPConfig* s = ip_setting(connection, ipv6);
  const char* method = method_for(f, ipv6);
  g_object_set(s, NM_SETTING_IP_CONFIG_METHOD, method, nullptr);
  const bool is_manual = std::string_view(method) == "manual";
  const bool is_auto = std::string_view(method) == "auto" || std::string_view(method) == "dhcp";

  // A stated list, even an empty one, replaces the profile's addresses. With no list, "manual"
  // keeps the existing ones, while the other methods drop them so that old static addresses do not
  // stay beside DHCP or in a disabled family.
  if (f.address || !is_manual) nm_setting_ip_config_clear_addresses(s);
  if (f.address) {
    for (const auto& a : *f.address) {
      GError* err = nullptr;
      NMIPAddress* address = nm_ip_address_new(family, a.ip.c_str(), a.prefix_length, &err);
      if (!address) return error(fmt::format("address {}: {}", a.ip, take_message(err)));
      nm_setting_ip_config_add_address(s, address);
      // The setting stores its own copy, so ours is released.
      nm_ip_address_unref(address);
    }
  }

  const std::string default_destination = ipv6 ? "::/0" : "0.0.0.0/0";
  // Default routes are expressed through the gateway property and skipped by add_routes. If
  // several match this interface and family, the last wins; if none does, the null below clears
  // the property.
  std::optional<std::string> gateway;
  if (desired.routes)
    for (const auto& r : *desired.routes)
      if (r.next_hop_interface == want.name && r.destination == default_destination && r.next_hop_address)
        gateway = r.next_hop_address;
  g_object_set(s, NM_SETTING_IP_CONFIG_GATEWAY, gateway ? gateway->c_str() : nullptr, nullptr);

  // The profile's servers are dropped first, and then those of this family are added in the order
  // given. A mixed list is thus split between the IPv4 and IPv6 settings.
  nm_setting_ip_config_clear_dns(s);
  bool have_servers = false;
  if (desired.dns_servers)
    for (const auto& server : *desired.dns_servers)
      if (family_of_address(server) == family) {
        nm_setting_ip_config_add_dns(s, server.c_str());
        have_servers = true;
      }
  // Stated servers replace the ones learned from DHCP or router advertisements instead of joining
  // them. With none stated for this family, the learned ones stay in use.
  g_object_set(s, NM_SETTING_IP_CONFIG_IGNORE_AUTO_DNS, static_cast<gboolean>(have_servers && is_auto), nullptr);
  return {};
}

// Adds to the routes the profile already has and removes none. Routes of other interfaces are
// passed over here and handled when their own interface has its turn.
std::expected<void, NetworkStateError> add_routes(NMConnection* connection, const InterfaceState& want,
                                                  const NetworkState& desired) {
  if (!desired.routes) return {};
  for (const auto& r : *desired.routes) {
    if (r.next_hop_interface != want.name || !r.destination) continue;
    if (*r.destination == "0.0.0.0/0" || *r.destination == "::/0") continue;
    ParsedPrefix dest = split_destination(*r.destination);
    GError* err = nullptr;
    // A metric of -1 leaves the choice to NetworkManager.
    NMIPRoute* route = nm_ip_route_new(dest.family, dest.ip.c_str(), dest.prefix,
                                       r.next_hop_address ? r.next_hop_address->c_str() : nullptr, -1, &err);
    if (!route) return error(fmt::format("route {}: {}", *r.destination, take_message(err)));
    NMSettingIPConfig* s = ip_setting(connection, dest.family == AF_INET6);
    // Skipping a route that is already there keeps a repeated apply from changing the profile, so
    // bring_up need not save it again. The comparison includes the metric, so the same route with
    // an explicit metric counts as different.
    bool present = false;
    for (guint k = 0; k < nm_setting_ip_config_get_num_routes(s); ++k)
      if (nm_ip_route_equal(nm_setting_ip_config_get_route(s, k), route)) present = true;
    if (!present) nm_setting_ip_config_add_route(s, route);
    nm_ip_route_unref(route);
  }
  return {};
}

// The MTU lives in the setting of the link type, so the device type decides where it goes.
// bring_up calls this only for a stated MTU, so a bridge, for instance, can be brought up if the
// state leaves its MTU out.
std::expected<void, NetworkStateError> set_mtu(NMConnection* connection, NMDevice* device, std::uint32_t mtu,
                                               const std::string& name) {
  switch (nm_device_get_device_type(device)) {
    case NM_DEVICE_TYPE_ETHERNET: {
      NMSettingWired* s = nm_connection_get_setting_wired(connection);
      if (!s) {
        s = NM_SETTING_WIRED(nm_setting_wired_new());
        nm_connection_add_setting(connection, NM_SETTING(s));
      }
      g_object_set(s, NM_SETTING_WIRED_MTU, static_cast<guint>(mtu), nullptr);
      return {};
    }
    case NM_DEVICE_TYPE_WIFI: {
      NMSettingWireless* s = nm_connection_get_setting_wireless(connection);
      // Unlike the wired setting, this one cannot be created empty: a Wi-Fi profile needs an SSID,
      // which is not known here.
      if (!s) return error(fmt::format("the profile of {} has no Wi-Fi settings", name));
      g_object_set(s, NM_SETTING_WIRELESS_MTU, static_cast<guint>(mtu), nullptr);
      return {};
    }
    default:
      return error(fmt::format("setting the MTU of {} is not supported", name));
  }
}

// Edits a copy of the profile, saves it if it differs, then activates it and waits for the
// outcome. Parts not stated in `want` do not trigger their edit step. Errors before the save leave
// NetworkManager untouched; after it, the saved profile stays even if the activation fails.
std::expected<void, NetworkStateError> bring_up(const Client& session, NMDevice* device, const InterfaceState& want,
                                                const NetworkState& desired) {
  ThreadContext& ctx = session.context();
  NMClient* client = session.get();
  NMRemoteConnection* remote = profile_of(device);
  // An Ethernet profile can be built from the interface name alone; other types need details that
  // a state does not carry here.
  if (!remote && nm_device_get_device_type(device) != NM_DEVICE_TYPE_ETHERNET)
    return error(fmt::format("{} has no connection profile", want.name));

  // The remote profile mirrors what NetworkManager has stored, so the edits go to a clone. The
  // untouched original is also what the comparison below measures against.
  std::unique_ptr<NMConnection, decltype(&g_object_unref)> edited(
      remote ? nm_simple_connection_new_clone(NM_CONNECTION(remote)) : new_ethernet_profile(want.name),
      &g_object_unref);
  NMConnection* c = edited.get();
  if (want.mtu)
    if (auto r = set_mtu(c, device, *want.mtu, want.name); !r) return r;
  if (want.ipv4)
    if (auto r = edit_family(c, want, desired, false); !r) return r;
  if (want.ipv6)
    if (auto r = edit_family(c, want, desired, true); !r) return r;
  if (auto r = add_routes(c, want, desired); !r) return r;

  // Only a profile that differs is saved (and checked): an unchanged one is merely activated.
  bool changed = !remote || !nm_connection_compare(c, NM_CONNECTION(remote), NM_SETTING_COMPARE_FLAG_EXACT);
  // Shared by the calls below: each one that sets it returns at once, so it is null again whenever
  // the next call starts.
  GError* err = nullptr;
  if (changed && !nm_connection_normalize(c, nullptr, nullptr, &err))
    return error(fmt::format("the profile of {} is not valid: {}", want.name, take_message(err)));

  if (remote && changed) {
    AsyncCall call(ctx);
    // A floating variant that the update call consumes.
    GVariant* settings = nm_connection_to_dbus(c, NM_CONNECTION_SERIALIZE_ALL);
    nm_remote_connection_update2(remote, settings, NM_SETTINGS_UPDATE2_FLAG_TO_DISK, nullptr, call.cancellable(),
                                 &AsyncCall::done, &call);
    if (!call.wait()) return timed_out(fmt::format("timed out saving the profile of {}", want.name));
    GVariant* out = nm_remote_connection_update2_finish(remote, call.result(), &err);
    if (!out) return error(fmt::format("saving the profile of {} failed: {}", want.name, take_message(err)));
    // The returned dictionary holds extra results that are not needed, but it has to be released.
    g_variant_unref(out);
  } else if (!remote) {
    AsyncCall call(ctx);
    // TRUE saves the profile to disk, as the update branch does with its flag, so it outlives a
    // restart.
    nm_client_add_connection_async(client, c, TRUE, call.cancellable(), &AsyncCall::done, &call);
    if (!call.wait()) return timed_out(fmt::format("timed out adding a profile for {}", want.name));
    remote = nm_client_add_connection_finish(client, call.result(), &err);
    if (!remote) return error(fmt::format("adding a profile for {} failed: {}", want.name, take_message(err)));
    g_object_unref(remote);  // the client's cache keeps it
  }

  // Looked up only now, because the context may have run while saving and the device's active
  // connection may have changed meanwhile.
  NMActiveConnection* current = nm_device_get_active_connection(device);
  // Activating again would interrupt a working link, so an unchanged profile that is already up on
  // this device is left alone. A changed one goes on to activation, since saving a profile does
  // not alter the running connection.
  if (!changed && current && nm_active_connection_get_connection(current) == remote &&
      nm_device_get_state(device) == NM_DEVICE_STATE_ACTIVATED)
    return {};

  AsyncCall call(ctx);
  nm_client_activate_connection_async(client, NM_CONNECTION(remote), device, nullptr, call.cancellable(),
                                      &AsyncCall::done, &call);
  if (!call.wait()) return timed_out(fmt::format("timed out activating {}", want.name));
  // This succeeds once NetworkManager has accepted the request, usually while the connection is
  // still activating, so the real outcome comes from wait_for_activation. The reference is ours
  // and is held until that wait ends.
  NMActiveConnection* active = nm_client_activate_connection_finish(client, call.result(), &err);
  if (!active) return error(fmt::format("activating {} failed: {}", want.name, take_message(err)));
  auto done = wait_for_activation(ctx, active, want.name);
  g_object_unref(active);
  return done;
}

// `desired` has passed the checks that need no NetworkManager (apply_network_state's).
std::expected<void, NetworkStateError> apply_state(const NetworkState& desired) {
  ThreadContext ctx;
  auto client = connect(ctx);
  if (!client) return Error(client.error());
  NMClient* c = (*client)->get();

  // The first loop finds and checks each device before the second changes anything, so an unknown
  // name or a wrong type is refused with the system untouched. The pointers are borrowed from the
  // client, and entry k belongs to `desired.interfaces[k]`.
  std::vector<NMDevice*> devices;
  for (const auto& i : desired.interfaces) {
    NMDevice* device = nm_client_get_device_by_iface(c, i.name.c_str());
    if (!device) return error(fmt::format("interface {} not found", i.name));
    if (i.type && *i.type != type_word(device))
      return error(fmt::format("interface {} is of type {}, not {}", i.name, type_word(device), *i.type));
    devices.push_back(device);
  }
  // Interfaces are handled one after another in the order given. The first failure ends the run,
  // and the interfaces before it keep their new state.
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const InterfaceState& want = desired.interfaces[k];
    // An interface without a stated state is brought up, since only "down" takes the other branch.
    auto result = want.state == "down" ? disconnect(ctx, devices[k], want.name)
                                       : bring_up(**client, devices[k], want, desired);
    if (!result) return result;
  }
  return {};
}

}  // namespace
}  // namespace kelta_system

// C linkage keeps the symbol's name equal to kNetworkManagerModuleEntry, by which the loader finds
// it, and default visibility exports it even if the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const kelta_system::NetworkManagerCalls*
kelta_network_manager_calls() {
  // Static, so the returned pointer stays valid for as long as the module is loaded. The two
  // functions have internal linkage and are reached from outside through this table.
  static const kelta_system::NetworkManagerCalls calls{kelta_system::read_state, kelta_system::apply_state};
  return &calls;
}
