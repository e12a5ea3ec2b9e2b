/* The libspice-usbredir of this build, on spice-client-glib: one SpiceSession and its USB
 * device manager per context.
 *
 * spice-client-glib runs everything on GLib's global default main context. A context owns
 * that main context from spice_usbredir_new_isolated until spice_usbredir_release_context,
 * so only its own thread dispatches the session's work; other threads' non-blocking passes
 * over the default context find it owned and dispatch nothing.
 *
 * Nothing here logs: the caller reports errors, and texts that may carry the SPICE password
 * (a URI, a description) never appear in an error message. */
#include <libusb.h>
#include <spice-client.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelta/usbredir/spice_usbredir_api.h"

/* Bounds of the waits inside the calls: a connection's first outcome and one device
 * operation; the clean-up's wait for the channels to go. */
#define CONNECT_WAIT_MS 10000
#define DEVICE_WAIT_MS 10000
#define RELEASE_WAIT_MS 2000
/* The clean-up's wait once the context was interrupted. */
#define INTERRUPTED_RELEASE_WAIT_MS 200
/* How long a new context waits for the default main context while another thread holds it.
 * A thread's non-blocking pass holds it only while that pass runs; a thread that serves it
 * (another live context) keeps it past this bound. */
#define ACQUIRE_WAIT_MS 500
/* The largest .vv file read; a description is a few hundred bytes. */
#define VV_FILE_MAX (1024 * 1024)

struct SpiceUsbredirContext {
  SpiceSession* session;
  SpiceUsbDeviceManager* manager; /* owned by the session */
  SpiceChannel* main_channel;     /* while the session has one; not referenced */
  gboolean connect_started;
  gboolean outcome;   /* the main channel opened or failed since the connection started */
  gboolean connected; /* the main channel is open */
  char* last_error;   /* why the session is not (or no longer) connected */
  gboolean released;
  gint interrupted; /* set by spice_usbredir_interrupt from any thread */
};

static GQuark layer_quark(void) { return g_quark_from_static_string("kelta-usbredir"); }

static gboolean fail(GError** error, const char* message) {
  g_set_error_literal(error, layer_quark(), 1, message);
  return FALSE;
}

static void set_last_error(SpiceUsbredirContext* ctx, char* text) {
  g_free(ctx->last_error);
  ctx->last_error = text;
}

/* ---- waiting on the default main context --------------------------------------------- */

static gboolean deadline_reached(gpointer data) {
  *(gboolean*)data = TRUE;
  return G_SOURCE_REMOVE;
}

static gboolean interrupted(SpiceUsbredirContext* ctx) {
  return g_atomic_int_get(&ctx->interrupted) != 0;
}

/* Dispatches the default context until *done, the bound has passed or the context is
 * interrupted; true when done. The calling thread owns the context, so nothing else
 * dispatches it meanwhile; an interrupt wakes the blocking iteration. */
static gboolean wait_until(SpiceUsbredirContext* ctx, const gboolean* done, guint bound_ms) {
  gboolean late = FALSE;
  GSource* timer = g_timeout_source_new(bound_ms);
  g_source_set_callback(timer, deadline_reached, &late, NULL);
  g_source_attach(timer, NULL);
  while (!*done && !late && !interrupted(ctx)) g_main_context_iteration(NULL, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return *done;
}

void spice_usbredir_interrupt(SpiceUsbredirContext* ctx) {
  if (!ctx) return;
  g_atomic_int_set(&ctx->interrupted, 1);
  g_main_context_wakeup(NULL);
}

/* ---- session and channel events ------------------------------------------------------- */

static char* event_text(SpiceChannel* channel, SpiceChannelEvent event) {
  const char* what;
  switch (event) {
    case SPICE_CHANNEL_CLOSED: what = "SPICE session closed"; break;
    case SPICE_CHANNEL_ERROR_CONNECT: what = "cannot connect to the SPICE server"; break;
    case SPICE_CHANNEL_ERROR_TLS: what = "TLS handshake with the SPICE server failed"; break;
    case SPICE_CHANNEL_ERROR_LINK: what = "SPICE link failed"; break;
    case SPICE_CHANNEL_ERROR_AUTH: what = "SPICE authentication failed"; break;
    case SPICE_CHANNEL_ERROR_IO: what = "SPICE connection lost"; break;
    default: what = "SPICE session ended"; break;
  }
  const GError* error = spice_channel_get_error(channel);
  if (error && error->message && *error->message) return g_strdup_printf("%s: %s", what, error->message);
  return g_strdup(what);
}

static void on_main_event(SpiceChannel* channel, SpiceChannelEvent event, gpointer data) {
  SpiceUsbredirContext* ctx = data;
  switch (event) {
    case SPICE_CHANNEL_NONE:
    case SPICE_CHANNEL_SWITCHING:
      return;
    case SPICE_CHANNEL_OPENED:
      ctx->connected = TRUE;
      set_last_error(ctx, NULL);
      break;
    default:
      ctx->connected = FALSE;
      set_last_error(ctx, event_text(channel, event));
      break;
  }
  ctx->outcome = TRUE;
}

static void on_channel_new(SpiceSession* session, SpiceChannel* channel, gpointer data) {
  (void)session;
  SpiceUsbredirContext* ctx = data;
  if (SPICE_IS_MAIN_CHANNEL(channel) && !ctx->main_channel) {
    ctx->main_channel = channel;
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_main_event), ctx);
  }
}

static void on_channel_destroy(SpiceSession* session, SpiceChannel* channel, gpointer data) {
  (void)session;
  SpiceUsbredirContext* ctx = data;
  if (channel != ctx->main_channel) return;
  g_signal_handlers_disconnect_by_data(channel, ctx);
  ctx->main_channel = NULL;
  if (ctx->connected) {
    ctx->connected = FALSE;
    if (!ctx->last_error) set_last_error(ctx, g_strdup("SPICE session closed"));
  }
  ctx->outcome = TRUE;
}

/* ---- context ------------------------------------------------------------------------- */

/* Takes the default main context for the calling thread, waiting out other threads' passes. */
static gboolean acquire_default_context(void) {
  const gint64 end = g_get_monotonic_time() + (gint64)ACQUIRE_WAIT_MS * 1000;
  while (!g_main_context_acquire(NULL)) {
    if (g_get_monotonic_time() >= end) return FALSE;
    g_usleep(200);
  }
  return TRUE;
}

SpiceUsbredirContext* spice_usbredir_new_isolated(void) {
  /* Another thread serving the default context would dispatch this session's work. */
  if (!acquire_default_context()) return NULL;
  SpiceSession* session = spice_session_new();
  /* USB redirection only: no sound, no smart card. */
  g_object_set(session, "enable-audio", FALSE, "enable-smartcard", FALSE, "enable-usbredir", TRUE,
               NULL);
  GError* error = NULL;
  SpiceUsbDeviceManager* manager = spice_usb_device_manager_get(session, &error);
  if (!manager) {
    g_clear_error(&error);
    g_object_unref(session);
    g_main_context_release(NULL);
    return NULL;
  }
  /* Which devices go to the machine is the caller's decision alone. */
  g_object_set(manager, "auto-connect", FALSE, NULL);
  SpiceUsbredirContext* ctx = g_new0(SpiceUsbredirContext, 1);
  ctx->session = session;
  ctx->manager = manager;
  g_signal_connect(session, "channel-new", G_CALLBACK(on_channel_new), ctx);
  g_signal_connect(session, "channel-destroy", G_CALLBACK(on_channel_destroy), ctx);
  return ctx;
}

static gboolean usable(SpiceUsbredirContext* ctx, GError** error) {
  if (!ctx) return fail(error, "no context");
  if (ctx->released) return fail(error, "the context was released");
  return TRUE;
}

/* Starts the session and waits for its first outcome: open, refused, or not yet decided
 * when the bound has passed (then the connection goes on in later iterations). */
static gboolean start_session(SpiceUsbredirContext* ctx, GError** error) {
  ctx->connect_started = TRUE;
  ctx->outcome = FALSE;
  if (!spice_session_connect(ctx->session)) return fail(error, "the SPICE session could not be started");
  if (wait_until(ctx, &ctx->outcome, CONNECT_WAIT_MS)) {
    if (!ctx->connected) return fail(error, ctx->last_error ? ctx->last_error : "SPICE session ended");
  } else if (interrupted(ctx)) {
    return fail(error, "the connection was interrupted");
  }
  return TRUE;
}

static gboolean may_start(SpiceUsbredirContext* ctx, GError** error) {
  if (!usable(ctx, error)) return FALSE;
  if (ctx->connect_started) return fail(error, "a connection was already started on this context");
  return TRUE;
}

static gboolean port_text(const char* text) {
  if (!text || !*text || strlen(text) > 5) return FALSE;
  for (const char* p = text; *p; ++p)
    if (!g_ascii_isdigit(*p)) return FALSE;
  long port = strtol(text, NULL, 10);
  return port >= 1 && port <= 65535;
}

/* spice://host[:port][/][?port=N&tls-port=N&password=P], or spice+tls://host:port. Parsed
 * here rather than by the session, whose parser reports a bad URI in full on the log. */
gboolean spice_usbredir_connect_uri(SpiceUsbredirContext* ctx, const char* uri, GError** error) {
  if (!may_start(ctx, error)) return FALSE;
  if (!uri) return fail(error, "no SPICE URI");
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_NON_DNS, NULL);
  if (!parsed) return fail(error, "invalid SPICE URI");
  gboolean ok = FALSE;
  GHashTable* params = NULL;
  char* port = NULL;
  char* tls_port = NULL;
  const char* scheme = g_uri_get_scheme(parsed);
  gboolean tls = g_strcmp0(scheme, "spice+tls") == 0;
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  if (!tls && g_strcmp0(scheme, "spice") != 0) {
    fail(error, "invalid SPICE URI: the scheme must be spice or spice+tls");
    goto out;
  }
  if (!host || !*host) {
    fail(error, "invalid SPICE URI: no host");
    goto out;
  }
  if (g_uri_get_userinfo(parsed)) {
    fail(error, "invalid SPICE URI: user information is not supported");
    goto out;
  }
  if (path && *path && strcmp(path, "/") != 0) {
    fail(error, "invalid SPICE URI: unexpected path");
    goto out;
  }
  if (g_uri_get_port(parsed) > 0) {
    char* authority_port = g_strdup_printf("%d", g_uri_get_port(parsed));
    if (tls) tls_port = authority_port;
    else port = authority_port;
  }
  const char* password = NULL;
  const char* query = g_uri_get_query(parsed);
  if (query && *query) {
    params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, NULL);
    if (!params) {
      fail(error, "invalid SPICE URI: malformed query");
      goto out;
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, params);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      if (strcmp(key, "port") == 0) {
        g_free(port);
        port = g_strdup(value);
      } else if (strcmp(key, "tls-port") == 0) {
        g_free(tls_port);
        tls_port = g_strdup(value);
      } else if (strcmp(key, "password") == 0) {
        password = value;
      } else {
        char* text = g_strdup_printf("invalid SPICE URI: unknown parameter %s", (const char*)key);
        fail(error, text);
        g_free(text);
        goto out;
      }
    }
  }
  if (!port && !tls_port) {
    fail(error, "invalid SPICE URI: no port");
    goto out;
  }
  if ((port && !port_text(port)) || (tls_port && !port_text(tls_port))) {
    fail(error, "invalid SPICE URI: a port must be a number from 1 to 65535");
    goto out;
  }
  g_object_set(ctx->session, "host", host, "port", port, "tls-port", tls_port, "password", password,
               NULL);
  ok = start_session(ctx, error);
out:
  g_free(port);
  g_free(tls_port);
  if (params) g_hash_table_unref(params);
  g_uri_unref(parsed);
  return ok;
}

/* A value as the description carries it, blank meaning absent. */
static char* vv_string(GKeyFile* file, const char* group, const char* key) {
  char* value = g_key_file_get_string(file, group, key, NULL);
  if (value && !*g_strstrip(value)) g_clear_pointer(&value, g_free);
  return value;
}

/* The description of a .vv file ([virt-viewer] group). This system writes the password
 * as it is, without key-file escapes, so it is read raw; tls-port may be a quoted text. */
static gboolean connect_key_file(SpiceUsbredirContext* ctx, GKeyFile* file, GError** error) {
  const char* group = g_key_file_has_group(file, "virt-viewer") ? "virt-viewer"
                      : g_key_file_has_group(file, "Virt-Viewer") ? "Virt-Viewer"
                                                                    : NULL;
  if (!group) return fail(error, "invalid VV description: no [virt-viewer] group");
  gboolean ok = FALSE;
  char* type = vv_string(file, group, "type");
  char* host = vv_string(file, group, "host");
  char* port = vv_string(file, group, "port");
  char* tls_port = vv_string(file, group, "tls-port");
  char* password = g_key_file_get_value(file, group, "password", NULL);
  char* ca = vv_string(file, group, "ca");
  char* subject = vv_string(file, group, "host-subject");
  char* proxy = vv_string(file, group, "proxy");
  if (g_strcmp0(type, "spice") != 0) {
    fail(error, "invalid VV description: type must be spice");
    goto out;
  }
  if (!host) {
    fail(error, "invalid VV description: no host");
    goto out;
  }
  size_t tls_len = tls_port ? strlen(tls_port) : 0;
  if (tls_len >= 2 && tls_port[0] == '"' && tls_port[tls_len - 1] == '"') {
    memmove(tls_port, tls_port + 1, tls_len - 2);
    tls_port[tls_len - 2] = '\0';
  }
  if (!port && !tls_port) {
    fail(error, "invalid VV description: no port or tls-port");
    goto out;
  }
  if ((port && !port_text(port)) || (tls_port && !port_text(tls_port))) {
    fail(error, "invalid VV description: a port must be a number from 1 to 65535");
    goto out;
  }
  g_object_set(ctx->session, "host", host, "port", port, "tls-port", tls_port, "password",
               password && *password ? password : NULL, "cert-subject", subject, "proxy", proxy,
               NULL);
  if (ca) {
    GByteArray* bytes = g_byte_array_new();
    g_byte_array_append(bytes, (const guint8*)ca, (guint)strlen(ca));
    g_object_set(ctx->session, "ca", bytes, NULL);
    g_byte_array_unref(bytes);
  }
  ok = start_session(ctx, error);
out:
  g_free(type);
  g_free(host);
  g_free(port);
  g_free(tls_port);
  if (password) {
    memset(password, 0, strlen(password));
    g_free(password);
  }
  g_free(ca);
  g_free(subject);
  g_free(proxy);
  return ok;
}

gboolean spice_usbredir_connect_vv_content(SpiceUsbredirContext* ctx, const char* content,
                                           GError** error) {
  if (!may_start(ctx, error)) return FALSE;
  if (!content) return fail(error, "no VV description");
  GKeyFile* file = g_key_file_new();
  gboolean ok = FALSE;
  /* GLib's parse errors quote the offending line, which may be the password's. */
  if (!g_key_file_load_from_data(file, content, (gsize)-1, G_KEY_FILE_NONE, NULL))
    fail(error, "invalid VV description: not a key file");
  else
    ok = connect_key_file(ctx, file, error);
  g_key_file_free(file);
  return ok;
}

/* The whole of a regular file under VV_FILE_MAX into *content (NUL-terminated), or why not.
 * Opened non-blocking, so a FIFO or a device never holds the caller; only a regular file is
 * read, so /dev/zero cannot fill the memory. */
static const char* read_vv_file(const char* path, char** content) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return g_strerror(errno);
  struct stat st;
  const char* why = NULL;
  if (fstat(fd, &st) != 0) {
    why = g_strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size >= VV_FILE_MAX) {
    why = "larger than 1 MiB";
  }
  if (why) {
    close(fd);
    return why;
  }
  char* buffer = g_malloc(VV_FILE_MAX + 1);
  size_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + size, VV_FILE_MAX - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = g_strerror(errno);
      break;
    }
    if (n == 0) break;
    size += (size_t)n;
    if (size >= VV_FILE_MAX) {
      why = "larger than 1 MiB"; /* it grew after the check */
      break;
    }
  }
  close(fd);
  if (why) {
    memset(buffer, 0, size);
    g_free(buffer);
    return why;
  }
  buffer[size] = '\0';
  *content = buffer;
  return NULL;
}

gboolean spice_usbredir_connect_file(SpiceUsbredirContext* ctx, const char* path, GError** error) {
  if (!may_start(ctx, error)) return FALSE;
  if (!path) return fail(error, "no VV file");
  char* content = NULL;
  const char* why = read_vv_file(path, &content);
  if (why) {
    char* text = g_strdup_printf("cannot read VV file: %s", why);
    fail(error, text);
    g_free(text);
    return FALSE;
  }
  /* Already checked; the connection has not been started yet. */
  gboolean ok = spice_usbredir_connect_vv_content(ctx, content, error);
  memset(content, 0, strlen(content));
  g_free(content);
  return ok;
}

/* ---- devices ------------------------------------------------------------------------- */

/* "bus-address", as the device's place on this terminal; NULL for a device without a
 * libusb device behind it. */
static char* device_id(SpiceUsbDevice* device) {
  libusb_device* usb = (libusb_device*)spice_usb_device_get_libusb_device(device);
  if (!usb) return NULL;
  return g_strdup_printf("%u-%u", libusb_get_bus_number(usb), libusb_get_device_address(usb));
}

static SpiceUsbDevice* find_device(SpiceUsbredirContext* ctx, const char* id, GPtrArray** list) {
  *list = spice_usb_device_manager_get_devices(ctx->manager);
  for (guint i = 0; *list && i < (*list)->len; ++i) {
    SpiceUsbDevice* device = g_ptr_array_index(*list, i);
    char* this_id = device_id(device);
    gboolean same = g_strcmp0(this_id, id) == 0;
    g_free(this_id);
    if (same) return device;
  }
  return NULL;
}

typedef struct {
  gboolean connect;
  gboolean done;
  gboolean ok;
  gboolean abandoned; /* the caller stopped waiting; the callback frees the record */
  GError* error;
} DeviceOp;

static void device_op_done(GObject* source, GAsyncResult* result, gpointer data) {
  DeviceOp* op = data;
  SpiceUsbDeviceManager* manager = SPICE_USB_DEVICE_MANAGER(source);
  op->ok = op->connect ? spice_usb_device_manager_connect_device_finish(manager, result, &op->error)
                       : spice_usb_device_manager_disconnect_device_finish(manager, result, &op->error);
  op->done = TRUE;
  if (op->abandoned) {
    g_clear_error(&op->error);
    g_free(op);
  }
}

static gboolean device_operation(SpiceUsbredirContext* ctx, const char* id, gboolean connect,
                                 GError** error) {
  if (!usable(ctx, error)) return FALSE;
  if (!id) return fail(error, "no device id");
  GPtrArray* list = NULL;
  SpiceUsbDevice* device = find_device(ctx, id, &list);
  gboolean ok = FALSE;
  if (!device) {
    char* text = g_strdup_printf("no USB device %s on this terminal", id);
    fail(error, text);
    g_free(text);
    goto out;
  }
  gboolean redirected = spice_usb_device_manager_is_device_connected(ctx->manager, device);
  if (connect && redirected) {
    fail(error, "the device is already redirected");
    goto out;
  }
  if (!connect && !redirected) {
    fail(error, "the device is not redirected");
    goto out;
  }
  if (connect && !spice_usb_device_manager_can_redirect_device(ctx->manager, device, error)) goto out;

  DeviceOp* op = g_new0(DeviceOp, 1);
  op->connect = connect;
  GCancellable* cancel = g_cancellable_new();
  if (connect)
    spice_usb_device_manager_connect_device_async(ctx->manager, device, cancel, device_op_done, op);
  else
    spice_usb_device_manager_disconnect_device_async(ctx->manager, device, cancel, device_op_done, op);
  if (wait_until(ctx, &op->done, DEVICE_WAIT_MS)) {
    ok = op->ok;
    if (!ok) {
      if (op->error) g_propagate_error(error, op->error);
      else fail(error, connect ? "Device connection failed" : "Device disconnection failed");
    } else {
      g_clear_error(&op->error);
    }
    g_free(op);
  } else {
    op->abandoned = TRUE;
    g_cancellable_cancel(cancel);
    if (interrupted(ctx))
      fail(error, connect ? "the device connection was interrupted"
                          : "the device disconnection was interrupted");
    else
      fail(error, connect ? "the device connection did not finish in time"
                          : "the device disconnection did not finish in time");
  }
  g_object_unref(cancel);
out:
  if (list) g_ptr_array_unref(list);
  return ok;
}

gboolean spice_usbredir_connect_device(SpiceUsbredirContext* ctx, const char* id, GError** error) {
  return device_operation(ctx, id, TRUE, error);
}

gboolean spice_usbredir_disconnect_device(SpiceUsbredirContext* ctx, const char* id,
                                          GError** error) {
  return device_operation(ctx, id, FALSE, error);
}

/* ---- running and status --------------------------------------------------------------- */

gboolean spice_usbredir_iterate(SpiceUsbredirContext* ctx, gboolean may_block) {
  if (!ctx || ctx->released) return FALSE;
  return g_main_context_iteration(NULL, may_block);
}

gboolean spice_usbredir_is_connected(SpiceUsbredirContext* ctx) {
  return ctx && !ctx->released && ctx->connected;
}

static char* device_description(SpiceUsbDevice* device) {
  char* text = spice_usb_device_get_description(device, "%s %s");
  if (text) g_strstrip(text);
  return text;
}

SpiceUsbredirStatus* spice_usbredir_get_status(SpiceUsbredirContext* ctx) {
  if (!ctx || ctx->released) return NULL;
  SpiceUsbredirStatus* status = g_new0(SpiceUsbredirStatus, 1);
  status->connected = ctx->connected;
  status->text = g_strdup(ctx->last_error);

  GList* channels = spice_session_get_channels(ctx->session);
  for (GList* c = channels; c; c = c->next)
    if (SPICE_IS_USBREDIR_CHANNEL(c->data)) status->usb_channels_total++;
  g_list_free(channels);
  gint free_channels = 0;
  g_object_get(ctx->manager, "free-channels", &free_channels, NULL);
  status->usb_channels_free = free_channels;

  GPtrArray* list = spice_usb_device_manager_get_devices(ctx->manager);
  GList* devices = NULL;
  for (guint i = 0; list && i < list->len; ++i) {
    SpiceUsbDevice* device = g_ptr_array_index(list, i);
    libusb_device* usb = (libusb_device*)spice_usb_device_get_libusb_device(device);
    struct libusb_device_descriptor descriptor;
    if (!usb || libusb_get_device_descriptor(usb, &descriptor) != 0) continue;
    SpiceUsbredirDevice* record = g_new0(SpiceUsbredirDevice, 1);
    record->id = device_id(device);
    record->vendor_id = descriptor.idVendor;
    record->product_id = descriptor.idProduct;
    record->description = device_description(device);
    record->connected = spice_usb_device_manager_is_device_connected(ctx->manager, device);
    devices = g_list_prepend(devices, record);
  }
  if (list) g_ptr_array_unref(list);
  status->devices = g_list_reverse(devices);
  return status;
}

static void device_record_free(gpointer data) {
  SpiceUsbredirDevice* record = data;
  if (!record) return;
  g_free(record->id);
  g_free(record->description);
  g_free(record);
}

void spice_usbredir_status_free(SpiceUsbredirStatus* status) {
  if (!status) return;
  g_list_free_full(status->devices, device_record_free);
  g_free(status->text);
  g_free(status);
}

/* ---- clean-up ------------------------------------------------------------------------- */

static gboolean no_channels(SpiceSession* session) {
  GList* channels = spice_session_get_channels(session);
  gboolean none = channels == NULL;
  g_list_free(channels);
  return none;
}

static gboolean channels_gone(gpointer data) {
  return no_channels(data);
}

/* Ends the session while this thread still owns the default context, so the channels'
 * clean-up runs here, then gives the context back. */
void spice_usbredir_release_context(SpiceUsbredirContext* ctx) {
  if (!ctx || ctx->released) return;
  ctx->released = TRUE;
  spice_session_disconnect(ctx->session);
  gboolean late = FALSE;
  GSource* timer = g_timeout_source_new(interrupted(ctx) ? INTERRUPTED_RELEASE_WAIT_MS : RELEASE_WAIT_MS);
  g_source_set_callback(timer, deadline_reached, &late, NULL);
  g_source_attach(timer, NULL);
  while (!channels_gone(ctx->session) && !late) g_main_context_iteration(NULL, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  if (ctx->main_channel) {
    g_signal_handlers_disconnect_by_data(ctx->main_channel, ctx);
    ctx->main_channel = NULL;
  }
  g_signal_handlers_disconnect_by_data(ctx->session, ctx);
  ctx->connected = FALSE;
  ctx->manager = NULL;
  g_clear_object(&ctx->session);
  /* What the session's end queued runs now, on this thread. */
  for (int i = 0; i < 100 && g_main_context_iteration(NULL, FALSE); ++i) {
  }
  g_main_context_release(NULL);
}

void spice_usbredir_free(SpiceUsbredirContext* ctx) {
  if (!ctx) return;
  spice_usbredir_release_context(ctx);
  g_free(ctx->last_error);
  g_free(ctx);
}
