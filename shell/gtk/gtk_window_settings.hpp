#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "korvel/shell/context.hpp"
#include "korvel/shell/window_settings.hpp"

namespace korvel_shell::gtk {

class GtkApp;

// Before the toolkit starts: the program's name and the application's name
// as the desktop shows them.
void name_the_program(const PackageInfo& package, const std::string& product_name);
// Once the toolkit runs: the class of every window (WM_CLASS) is the
// program's name too, as the desktop entry expects.
void name_the_program_class();

// The settings of a window that the toolkit and the web view have a
// counterpart for: the title bar, the zoom keys and the handling of files
// dropped onto the window.
void apply_window_settings(GtkApp& app, GtkWindow* window, WebKitWebView* view, const WindowSettings& settings);

}  // namespace korvel_shell::gtk
