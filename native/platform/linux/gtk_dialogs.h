// The window's native open and save dialogs (GtkFileChooserNative, modal to the window).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/dialogs.h"

namespace velmora::platform {

// Dialogs owned by `owner`. Callable from any thread but the GTK one: each call
// shows its dialog on the GTK main thread and waits for the answer.
std::shared_ptr<Dialogs> make_gtk_dialogs(GtkWindow* owner);

// "*.pdf" -> "*.[pP][dD][fF]": GTK patterns match case, Windows filters do not.
std::string case_blind_pattern(const std::string& pattern);

}  // namespace velmora::platform
