/* The C interface of libspice-usbredir, the platform library through which kelta-connect
 * redirects USB devices over a SPICE session.
 *
 * That library is not part of Debian, so this header is OUR OWN description of its
 * interface, written from what this system needs of it: twelve functions and two records.
 * The build makes our own implementation of it, which kelta-connect loads when it first
 * redirects (see src/binding.cpp): on spice-client-glib
 * (usbredir/spiceglib/) when that is installed, else an honest stand-in (usbredir/standin/)
 * that never connects. The tests swap in a scripted double with the same interface through
 * LD_LIBRARY_PATH.
 *
 * Every fallible call takes an error out-parameter: the address of a GError pointer that
 * the caller sets to NULL; on failure the library may fill it, and the caller frees it with
 * g_error_free. Records returned by spice_usbredir_get_status are the library's and go back
 * through spice_usbredir_status_free.
 *
 * Threads: a context is used from one thread only, from spice_usbredir_new_isolated to
 * spice_usbredir_free. spice-client-glib does all its work on GLib's global default main
 * context, so the thread that creates a context becomes that main context's owner
 * (g_main_context_acquire) and stays so until spice_usbredir_release_context. Meanwhile other
 * threads' non-blocking passes over the default context (kelta-connect's main thread runs
 * one every 10 ms) find it owned and dispatch nothing, and the session's work runs only in
 * spice_usbredir_iterate and inside the calls below that wait. Creating a context waits out
 * another thread's pass (up to 0.5 s) and fails (NULL) while another thread still owns the
 * default context. After release_context the context only answers "not connected" until it
 * is freed.
 *
 * Waiting calls (they dispatch the default context themselves, within a bound):
 * the three connect calls wait up to about 10 s for the session's first outcome and fail
 * with the server's refusal (wrong port, wrong password); when the bound passes undecided
 * they report the connection as started. connect_device and disconnect_device wait up to
 * about 10 s for the device manager. release_context ends the session and waits up to about
 * 2 s for its channels to close. spice_usbredir_interrupt, the one call another thread may
 * make, cuts every such wait short.
 *
 * Device ids are "bus-address" of the device on this terminal (as in "1-4").
 */
#ifndef KELTA_USBREDIR_SPICE_USBREDIR_API_H
#define KELTA_USBREDIR_SPICE_USBREDIR_API_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpiceUsbredirContext SpiceUsbredirContext;

/* One device the library could redirect (the element data of SpiceUsbredirStatus.devices). */
typedef struct SpiceUsbredirDevice {
  char* id;              /* offset 0: NUL-terminated, or NULL */
  guint16 vendor_id;     /* offset 8 */
  guint16 product_id;    /* offset 10 */
  char* description;     /* offset 16: NUL-terminated, or NULL */
  int connected;         /* offset 24: non-zero while redirected */
} SpiceUsbredirDevice;

/* The session's state at one moment. */
typedef struct SpiceUsbredirStatus {
  int connected;         /* offset 0: non-zero once the SPICE session is connected */
  char* text;            /* offset 8: why the session is not (or no longer) connected, or
                            NULL; not read by the binding */
  int reserved1;         /* offset 16: not read by us */
  int reserved2;         /* offset 20: not read by us */
  int usb_channels_total;/* offset 24 */
  int usb_channels_free; /* offset 28 */
  GList* devices;        /* offset 32: element data are SpiceUsbredirDevice*, may be NULL */
} SpiceUsbredirStatus;

/* A fresh context with a SPICE session of its own; NULL on failure, or when another thread
 * owns GLib's default main context. */
SpiceUsbredirContext* spice_usbredir_new_isolated(void);

/* Start connecting; non-zero when the connection was started (or is already open). Accepted:
 * "spice://host[:port][?port=N&tls-port=N&password=P]" and "spice+tls://host:port"; a .vv
 * description (text or file) with type=spice, host, port and/or tls-port (possibly a quoted
 * text), and optionally password, ca, host-subject and proxy. One connection per context. */
gboolean spice_usbredir_connect_uri(SpiceUsbredirContext* ctx, const char* uri, GError** error);
gboolean spice_usbredir_connect_file(SpiceUsbredirContext* ctx, const char* path, GError** error);
gboolean spice_usbredir_connect_vv_content(SpiceUsbredirContext* ctx, const char* content,
                                           GError** error);

/* Redirect or release one device by the id the status record gave; non-zero on success. */
gboolean spice_usbredir_connect_device(SpiceUsbredirContext* ctx, const char* id, GError** error);
gboolean spice_usbredir_disconnect_device(SpiceUsbredirContext* ctx, const char* id,
                                          GError** error);

/* One pass of the library's own work; non-zero when it did work and may have more. With
 * may_block FALSE it never blocks. */
gboolean spice_usbredir_iterate(SpiceUsbredirContext* ctx, gboolean may_block);

gboolean spice_usbredir_is_connected(SpiceUsbredirContext* ctx);

/* A status record owned by the caller until spice_usbredir_status_free; NULL on failure. */
SpiceUsbredirStatus* spice_usbredir_get_status(SpiceUsbredirContext* ctx);
void spice_usbredir_status_free(SpiceUsbredirStatus* status);

/* Ends the waits of the context, from any thread, at any time between new_isolated and
 * free: a waiting call returns at once (a connect or device call fails as interrupted), later
 * calls no longer wait for the server, and release_context waits only briefly for the
 * channels. Used to shut a session down while a server does not answer. */
void spice_usbredir_interrupt(SpiceUsbredirContext* ctx);

/* Drop the session and everything it holds; called once, before spice_usbredir_free. */
void spice_usbredir_release_context(SpiceUsbredirContext* ctx);
void spice_usbredir_free(SpiceUsbredirContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
