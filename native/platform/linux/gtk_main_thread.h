// Runs work on the GTK main thread from any thread (inline when already there).
#pragma once

#include <glib.h>

#include <utility>

namespace velmora::platform {

template <class F>
void on_main_thread(F fn) {
  auto* boxed = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace velmora::platform
