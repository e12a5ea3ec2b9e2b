/* The libspice-usbredir of this build: an honest stand-in. It hands out a context so the
 * USB worker can start and end cleanly, but it has no SPICE backend: every connection and
 * every device request fails with a clear error, and it never reports a connection, a
 * channel or a device. */
#include <glib.h>

#include "kelta/usbredir/spice_usbredir_api.h"

#define STANDIN_MESSAGE "SPICE USB redirection backend not available in this build"

struct SpiceUsbredirContext {
  int released;
};

static GQuark standin_error_quark(void) {
  return g_quark_from_static_string("kelta-usbredir-standin");
}

static gboolean unavailable(GError** error) {
  g_set_error_literal(error, standin_error_quark(), 1, STANDIN_MESSAGE);
  return FALSE;
}

SpiceUsbredirContext* spice_usbredir_new_isolated(void) {
  return g_new0(SpiceUsbredirContext, 1);
}

gboolean spice_usbredir_connect_uri(SpiceUsbredirContext* ctx, const char* uri, GError** error) {
  (void)ctx;
  (void)uri;
  return unavailable(error);
}

gboolean spice_usbredir_connect_file(SpiceUsbredirContext* ctx, const char* path, GError** error) {
  (void)ctx;
  (void)path;
  return unavailable(error);
}

gboolean spice_usbredir_connect_vv_content(SpiceUsbredirContext* ctx, const char* content,
                                           GError** error) {
  (void)ctx;
  (void)content;
  return unavailable(error);
}

gboolean spice_usbredir_connect_device(SpiceUsbredirContext* ctx, const char* id, GError** error) {
  (void)ctx;
  (void)id;
  return unavailable(error);
}

gboolean spice_usbredir_disconnect_device(SpiceUsbredirContext* ctx, const char* id,
                                          GError** error) {
  (void)ctx;
  (void)id;
  return unavailable(error);
}

gboolean spice_usbredir_iterate(SpiceUsbredirContext* ctx, gboolean may_block) {
  (void)ctx;
  (void)may_block;
  return FALSE;
}

gboolean spice_usbredir_is_connected(SpiceUsbredirContext* ctx) {
  (void)ctx;
  return FALSE;
}

SpiceUsbredirStatus* spice_usbredir_get_status(SpiceUsbredirContext* ctx) {
  (void)ctx;
  return g_new0(SpiceUsbredirStatus, 1);
}

void spice_usbredir_status_free(SpiceUsbredirStatus* status) {
  g_free(status);
}

/* Nothing here ever waits. */
void spice_usbredir_interrupt(SpiceUsbredirContext* ctx) {
  (void)ctx;
}

void spice_usbredir_release_context(SpiceUsbredirContext* ctx) {
  if (ctx) ctx->released = 1;
}

void spice_usbredir_free(SpiceUsbredirContext* ctx) {
  g_free(ctx);
}
