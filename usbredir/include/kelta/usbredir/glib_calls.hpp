// GLib, loaded with USB redirection rather than with kelta-connect: a session that redirects
// no device never maps it (nor the regular-expression library it brings). Its functions are
// bound once, on the first call that needs them; libspice-usbredir links GLib itself, so the
// two share one copy of it.
#pragma once

#include <glib.h>

#include <string>

namespace kelta_usb::glib {

// The functions of GLib the USB layer calls, bound from "libglib-2.0.so.0".
struct Calls {
  void (*free)(gpointer) = nullptr;
  void (*error_free)(GError*) = nullptr;
  gchar* (*utf8_strup)(const gchar*, gssize) = nullptr;
  gchar* (*utf8_strdown)(const gchar*, gssize) = nullptr;
  gboolean (*main_context_iteration)(GMainContext*, gboolean) = nullptr;
};

// The bound functions, loading GLib on the first call; nullptr when it cannot be loaded, and
// `load_error()` then says why (logged once, when the load failed).
const Calls* calls();
const std::string& load_error();

// One non-blocking pass of GLib's default main context once `calls()` has bound GLib (the
// USB layer does when it loads its library, which brings GLib); nothing before, as nothing
// can then be waiting on that context. Reads one pointer: never loads or looks up anything.
// True when it made the pass.
bool iterate_default_context();

}  // namespace kelta_usb::glib
