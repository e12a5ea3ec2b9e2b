// A scripted libspice-usbredir for tests: the same C interface as the build's library,
// driven by a JSON scenario named in KELTA_USBREDIR_SCENARIO, writing one JSON line per
// call to the file named in KELTA_USBREDIR_TRACE. Loaded in place of the real one through
// LD_LIBRARY_PATH; never installed.
//
// Scenario members (all optional):
//   "create_fails": bool            spice_usbredir_new_isolated returns NULL
//   "connect_error": text or null    connects fail (null: without an error record)
//   "handshake_ms": number           connected this long after the connect started
//   "channels": {"total", "free", "after_ms"}   USB channels offered from after_ms on
//   "devices": [ {"id", "id_hex", "vid", "pid", "desc", "desc_hex", "connected"} or null ]
//              (a null element stays a NULL list element; a null id or desc a NULL text;
//              *_hex give raw bytes, for texts that are not UTF-8)
//   "failing_devices": {"<id>": text or null}   connect/disconnect of these fail
//   "status_fails": bool             spice_usbredir_get_status returns NULL
#include <glib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelta/usbredir/spice_usbredir_api.h"

using nlohmann::json;

namespace {

struct Device {
  bool null_element = false;
  std::optional<std::string> id;
  std::optional<std::string> desc;
  guint16 vid = 0, pid = 0;
  bool connected = false;
};

std::mutex trace_mutex;

void trace(json line) {
  const char* path = std::getenv("KELTA_USBREDIR_TRACE");
  if (!path || !*path) return;
  std::lock_guard lock(trace_mutex);
  std::ofstream out(path, std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

json load_scenario() {
  const char* path = std::getenv("KELTA_USBREDIR_SCENARIO");
  if (!path || !*path) return json::object();
  std::ifstream in(path);
  json s = json::parse(in, nullptr, false);
  return s.is_object() ? s : json::object();
}

std::optional<std::string> text_member(const json& o, const char* name, const char* hex_name) {
  if (o.contains(hex_name) && o[hex_name].is_string()) {
    std::string hex = o[hex_name], out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  if (o.contains(name) && o[name].is_string()) return o[name].get<std::string>();
  return std::nullopt;
}

GQuark double_quark() { return g_quark_from_static_string("kelta-usbredir-double"); }

}  // namespace

struct SpiceUsbredirContext {
  json scenario;
  std::vector<Device> devices;
  std::optional<std::chrono::steady_clock::time_point> connect_started;
  int channels_free = 0;
  int pending = 0;
};

namespace {

long ms_since_connect(const SpiceUsbredirContext* ctx) {
  if (!ctx->connect_started) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               *ctx->connect_started)
      .count();
}

bool session_connected(const SpiceUsbredirContext* ctx) {
  long ms = ms_since_connect(ctx);
  return ms >= 0 && ms >= ctx->scenario.value("handshake_ms", 0);
}

bool channels_up(const SpiceUsbredirContext* ctx) {
  const json& ch = ctx->scenario.value("channels", json::object());
  long ms = ms_since_connect(ctx);
  return session_connected(ctx) && ch.is_object() && ms >= ch.value("after_ms", 0) &&
         ch.value("total", 0) > 0;
}

// Fails with the scenario's text (null: no error record at all).
gboolean fail(GError** error, const json& message) {
  if (message.is_string()) g_set_error_literal(error, double_quark(), 1, message.get<std::string>().c_str());
  return FALSE;
}

gboolean start_connect(SpiceUsbredirContext* ctx, json line, GError** error) {
  trace(std::move(line));
  if (ctx->scenario.contains("connect_error")) return fail(error, ctx->scenario["connect_error"]);
  ctx->connect_started = std::chrono::steady_clock::now();
  ctx->pending = 2;
  return TRUE;
}

Device* find_device(SpiceUsbredirContext* ctx, const char* id) {
  for (auto& d : ctx->devices)
    if (!d.null_element && d.id && *d.id == id) return &d;
  return nullptr;
}

gboolean device_call(SpiceUsbredirContext* ctx, const char* call, const char* id, bool connect,
                     GError** error) {
  trace({{"call", call}, {"id", id}});
  const json& failing = ctx->scenario.value("failing_devices", json::object());
  if (failing.is_object() && failing.contains(id)) return fail(error, failing[id]);
  Device* d = find_device(ctx, id);
  if (!d) return fail(error, "no such device");
  if (connect) {
    if (!channels_up(ctx) || ctx->channels_free <= 0) return fail(error, "no free USB channel");
    if (!d->connected) --ctx->channels_free;
    d->connected = true;
  } else {
    if (d->connected) ++ctx->channels_free;
    d->connected = false;
  }
  ctx->pending = 1;
  return TRUE;
}

char* dup_or_null(const std::optional<std::string>& s) { return s ? g_strdup(s->c_str()) : nullptr; }

void free_device(gpointer p) {
  auto* d = static_cast<SpiceUsbredirDevice*>(p);
  if (!d) return;
  g_free(d->id);
  g_free(d->description);
  g_free(d);
}

}  // namespace

extern "C" {

SpiceUsbredirContext* spice_usbredir_new_isolated(void) {
  json scenario = load_scenario();
  trace({{"call", "new_isolated"}});
  if (scenario.value("create_fails", false)) return nullptr;
  auto* ctx = new SpiceUsbredirContext;
  ctx->scenario = scenario;
  for (const auto& e : scenario.value("devices", json::array())) {
    Device d;
    if (!e.is_object()) {
      d.null_element = true;
    } else {
      d.id = text_member(e, "id", "id_hex");
      d.desc = text_member(e, "desc", "desc_hex");
      d.vid = static_cast<guint16>(e.value("vid", 0));
      d.pid = static_cast<guint16>(e.value("pid", 0));
      d.connected = e.value("connected", false);
    }
    ctx->devices.push_back(std::move(d));
  }
  const json& ch = scenario.value("channels", json::object());
  ctx->channels_free = ch.is_object() ? ch.value("free", 0) : 0;
  return ctx;
}

gboolean spice_usbredir_connect_uri(SpiceUsbredirContext* ctx, const char* uri, GError** error) {
  return start_connect(ctx, {{"call", "connect_uri"}, {"uri", uri}}, error);
}

gboolean spice_usbredir_connect_file(SpiceUsbredirContext* ctx, const char* path, GError** error) {
  return start_connect(ctx, {{"call", "connect_file"}, {"path", path}}, error);
}

gboolean spice_usbredir_connect_vv_content(SpiceUsbredirContext* ctx, const char* content,
                                           GError** error) {
  // The description carries the SPICE password; the trace keeps its size only.
  return start_connect(ctx, {{"call", "connect_vv_content"}, {"bytes", std::string(content).size()}},
                       error);
}

gboolean spice_usbredir_connect_device(SpiceUsbredirContext* ctx, const char* id, GError** error) {
  return device_call(ctx, "connect_device", id, true, error);
}

gboolean spice_usbredir_disconnect_device(SpiceUsbredirContext* ctx, const char* id,
                                          GError** error) {
  return device_call(ctx, "disconnect_device", id, false, error);
}

gboolean spice_usbredir_iterate(SpiceUsbredirContext* ctx, gboolean may_block) {
  trace({{"call", "iterate"}, {"may_block", may_block != FALSE}});
  if (ctx->pending > 0) {
    --ctx->pending;
    return TRUE;
  }
  return FALSE;
}

gboolean spice_usbredir_is_connected(SpiceUsbredirContext* ctx) {
  bool c = session_connected(ctx);
  trace({{"call", "is_connected"}, {"result", c}});
  return c;
}

SpiceUsbredirStatus* spice_usbredir_get_status(SpiceUsbredirContext* ctx) {
  trace({{"call", "get_status"}});
  if (ctx->scenario.value("status_fails", false)) return nullptr;
  auto* st = g_new0(SpiceUsbredirStatus, 1);
  st->connected = session_connected(ctx);
  st->text = g_strdup("scripted");
  if (channels_up(ctx)) {
    st->usb_channels_total = ctx->scenario["channels"].value("total", 0);
    st->usb_channels_free = ctx->channels_free;
  }
  for (const auto& d : ctx->devices) {
    SpiceUsbredirDevice* rec = nullptr;
    if (!d.null_element) {
      rec = g_new0(SpiceUsbredirDevice, 1);
      rec->id = dup_or_null(d.id);
      rec->description = dup_or_null(d.desc);
      rec->vendor_id = d.vid;
      rec->product_id = d.pid;
      rec->connected = d.connected;
    }
    st->devices = g_list_append(st->devices, rec);
  }
  return st;
}

void spice_usbredir_status_free(SpiceUsbredirStatus* status) {
  trace({{"call", "status_free"}});
  if (!status) return;
  g_list_free_full(status->devices, free_device);
  g_free(status->text);
  g_free(status);
}

// The double never waits, so there is nothing to cut short; not traced, since every
// shutdown makes this call whatever the scenario.
void spice_usbredir_interrupt(SpiceUsbredirContext* ctx) { (void)ctx; }

void spice_usbredir_release_context(SpiceUsbredirContext* ctx) {
  (void)ctx;
  trace({{"call", "release_context"}});
}

void spice_usbredir_free(SpiceUsbredirContext* ctx) {
  trace({{"call", "free"}});
  delete ctx;
}

}  // extern "C"
