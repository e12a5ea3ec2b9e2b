// GLib as the USB layer binds it at run time: the default main context's pass of the session
// runner's loop, once GLib is in the process.
#include <glib.h>
#include <gtest/gtest.h>

#include "kelta/usbredir/glib_calls.hpp"

namespace {

TEST(GlibCalls, APassOverTheDefaultContextDispatchesWhatWaitsOnItOnce) {
  ASSERT_NE(kelta_usb::glib::calls(), nullptr) << kelta_usb::glib::load_error();
  int runs = 0;
  g_idle_add(
      +[](gpointer counter) -> gboolean {
        ++*static_cast<int*>(counter);
        return G_SOURCE_REMOVE;
      },
      &runs);
  kelta_usb::glib::iterate_default_context();
  EXPECT_EQ(runs, 1);
  kelta_usb::glib::iterate_default_context();
  EXPECT_EQ(runs, 1);
}

}  // namespace
