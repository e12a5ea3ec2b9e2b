#include "kelta/usbredir/binding.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "kelta/sdk/util/program_library.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/glib_calls.hpp"
#include "kelta/usbredir/spice_usbredir_api.h"

namespace kelta_usb {

// The records are read in place; their layout is the library's, fixed on x86-64.
static_assert(offsetof(SpiceUsbredirStatus, connected) == 0);
static_assert(offsetof(SpiceUsbredirStatus, text) == 8);
static_assert(offsetof(SpiceUsbredirStatus, usb_channels_total) == 24);
static_assert(offsetof(SpiceUsbredirStatus, usb_channels_free) == 28);
static_assert(offsetof(SpiceUsbredirStatus, devices) == 32);
static_assert(offsetof(SpiceUsbredirDevice, id) == 0);
static_assert(offsetof(SpiceUsbredirDevice, vendor_id) == 8);
static_assert(offsetof(SpiceUsbredirDevice, product_id) == 10);
static_assert(offsetof(SpiceUsbredirDevice, description) == 16);
static_assert(offsetof(SpiceUsbredirDevice, connected) == 24);

namespace {

using Kind = UsbredirError::Kind;

// The library is loaded when the first context is made, not with the program: most sessions
// redirect no device, and its dependencies (some sixty libraries) would otherwise be loaded
// and linked before every session start. It is looked up as the dynamic loader would look
// up a linked one (LD_LIBRARY_PATH, the program's run path, the system's directories) and
// stays loaded.
constexpr const char* kLibraryName = "libspice-usbredir.so.0";

// The library's functions, each named once: a field of Library and the symbol it is bound to.
#define KELTA_USBREDIR_FUNCTIONS(X)                                                          \
  X(new_isolated) X(connect_uri) X(connect_file) X(connect_vv_content) X(connect_device)     \
  X(disconnect_device) X(iterate) X(is_connected) X(get_status) X(status_free) X(interrupt) \
  X(release_context) X(free)

struct Library {
#define KELTA_USBREDIR_FIELD(name) decltype(&spice_usbredir_##name) name = nullptr;
  KELTA_USBREDIR_FUNCTIONS(KELTA_USBREDIR_FIELD)
#undef KELTA_USBREDIR_FIELD
};

UsbResult<Library> load_library() {
  auto handle = kelta_util::open_program_library(kLibraryName);
  if (!handle) return std::unexpected(UsbredirError{Kind::ConnectionFailed, handle.error()});
  Library lib;
  kelta_util::LibraryFunctions functions(*handle, kLibraryName);
#define KELTA_USBREDIR_BIND(name) functions.bind(lib.name, "spice_usbredir_" #name);
  KELTA_USBREDIR_FUNCTIONS(KELTA_USBREDIR_BIND)
#undef KELTA_USBREDIR_BIND
  if (auto lacking = functions.error(); !lacking.empty())
    return std::unexpected(UsbredirError{Kind::ConnectionFailed, std::move(lacking)});
  // The library brought GLib: bound now, the session's loop serves its default main context
  // from here on (a failure is logged, and the pass then stays off).
  (void)glib::calls();
  return lib;
}

// Loaded once per process; a failed load is not tried again.
const UsbResult<Library>& library() {
  static const UsbResult<Library> loaded = load_library();
  return loaded;
}

// Only reached through a context, which exists only once the library was loaded.
const Library& lib() { return *library(); }

std::string lossy(const char* text) {
  return text ? kelta_util::utf8_lossy(text) : std::string();
}

// A NUL-terminated copy, unless the text holds a NUL byte (the library would see less).
UsbResult<std::string> c_text(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return std::unexpected(UsbredirError{
        Kind::InvalidParameter, fmt::format("nul byte found in provided data at position: {}", at)});
  return std::string(text);
}

// The library's error records are GLib's, freed by the GLib the library itself links.
void free_error(GError* error) {
  if (!error) return;
  if (const glib::Calls* g = glib::calls()) g->error_free(error);
}

UsbredirError library_error(GError* error, Kind kind, std::string_view fallback) {
  if (!error) return {kind, std::string(fallback)};
  std::string text = lossy(error->message);
  free_error(error);
  return {kind, std::move(text)};
}

template <typename Call>
UsbResult<> checked_call(std::string_view arg, Kind kind, std::string_view fallback, Call call) {
  auto text = c_text(arg);
  if (!text) return std::unexpected(text.error());
  GError* error = nullptr;
  if (call(text->c_str(), &error)) {
    free_error(error);
    return {};
  }
  return std::unexpected(library_error(error, kind, fallback));
}

}  // namespace

std::string UsbredirError::display() const {
  switch (kind) {
    case Kind::ConnectionFailed: return fmt::format("Connection failed: {}", text);
    case Kind::DeviceOperationFailed: return fmt::format("Device operation failed: {}", text);
    case Kind::InvalidParameter: return fmt::format("Invalid parameter: {}", text);
  }
  return text;
}

UsbResult<std::unique_ptr<SpiceUsbredir>> SpiceUsbredir::new_isolated() {
  const auto& loaded = library();
  if (!loaded) return std::unexpected(loaded.error());
  SpiceUsbredirContext* ctx = loaded->new_isolated();
  if (!ctx) return std::unexpected(UsbredirError{Kind::ConnectionFailed, "Failed to create instance"});
  return std::unique_ptr<SpiceUsbredir>(new SpiceUsbredir(ctx));
}

UsbResult<> SpiceUsbredir::connect_uri(std::string_view uri) {
  return checked_call(uri, Kind::ConnectionFailed, "Connection failed",
                      [&](const char* t, GError** e) { return lib().connect_uri(ctx_, t, e); });
}

UsbResult<> SpiceUsbredir::connect_file(std::string_view path) {
  return checked_call(path, Kind::ConnectionFailed, "Connection failed",
                      [&](const char* t, GError** e) { return lib().connect_file(ctx_, t, e); });
}

UsbResult<> SpiceUsbredir::connect_vv_content(std::string_view content) {
  return checked_call(content, Kind::ConnectionFailed, "Connection failed",
                      [&](const char* t, GError** e) {
                        return lib().connect_vv_content(ctx_, t, e);
                      });
}

UsbResult<> SpiceUsbredir::connect_device(std::string_view id) {
  return checked_call(id, Kind::DeviceOperationFailed, "Device connection failed",
                      [&](const char* t, GError** e) {
                        return lib().connect_device(ctx_, t, e);
                      });
}

UsbResult<> SpiceUsbredir::disconnect_device(std::string_view id) {
  return checked_call(id, Kind::DeviceOperationFailed, "Device disconnection failed",
                      [&](const char* t, GError** e) {
                        return lib().disconnect_device(ctx_, t, e);
                      });
}

bool SpiceUsbredir::iterate() { return lib().iterate(ctx_, FALSE) != 0; }

bool SpiceUsbredir::is_connected() { return lib().is_connected(ctx_) != 0; }

UsbResult<UsbStatus> SpiceUsbredir::get_status() {
  SpiceUsbredirStatus* record = lib().get_status(ctx_);
  if (!record) return std::unexpected(UsbredirError{Kind::ConnectionFailed, "Failed to get status"});
  UsbStatus status;
  for (const GList* item = record->devices; item; item = item->next) {
    auto* dev = static_cast<const SpiceUsbredirDevice*>(item->data);
    if (!dev) continue;
    status.devices.push_back(UsbDevice{lossy(dev->id), lossy(dev->description), dev->vendor_id,
                                       dev->product_id, dev->connected != 0});
  }
  status.connected = record->connected != 0;
  status.usb_channels_total = record->usb_channels_total;
  status.usb_channels_free = record->usb_channels_free;
  lib().status_free(record);
  return status;
}

void SpiceUsbredir::release_context() { lib().release_context(ctx_); }

void SpiceUsbredir::interrupt() {
  if (ctx_) lib().interrupt(ctx_);
}

void SpiceUsbredir::free() {
  lib().free(ctx_);
  ctx_ = nullptr;
}

}  // namespace kelta_usb
