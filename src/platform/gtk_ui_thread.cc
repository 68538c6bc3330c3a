/*
 * Posts each call to the default GLib main context as a one-shot idle source. The heap copy of the
 * function runs once, and GLib then frees it through DeleteQueued.
 */
#include "platform/gtk_ui_thread.h"

#include <glib.h>

namespace tessaril::platform {

namespace {

gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkUiThread::Post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)), DeleteQueued);
}

}  // namespace tessaril::platform
