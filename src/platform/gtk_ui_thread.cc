#include "platform/gtk_ui_thread.h"

#include <glib.h>

#include <future>

namespace tessaril::platform {

namespace {

gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkUiThread::RunSync(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void GtkUiThread::Post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)), DeleteQueued);
}

}  // namespace tessaril::platform
