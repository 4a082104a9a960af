#pragma once

#include <memory>

#include "korvel/shell/plugin.hpp"

namespace korvel_shell::gtk {

class GtkApp;

// The "menu" facility drawn with GTK menu bars and context menus.
std::unique_ptr<Plugin> menu_facility(GtkApp& app);

}  // namespace korvel_shell::gtk
