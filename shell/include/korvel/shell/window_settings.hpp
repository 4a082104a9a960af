#pragma once

#include <optional>
#include <string>

namespace korvel_shell {

// How a configured window is created. Sizes are logical pixels. An unset
// optional means "the shell's behaviour for an unset option".
struct WindowSettings {
  std::string label = "main";
  // A page of the application, relative to the asset scheme's root.
  std::string page = "index.html";
  std::string title = "";
  double width = 800.0;
  double height = 600.0;
  bool create = true;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool title_bar_visible = true;
  bool transparent = false;
  bool drag_drop = true;
  bool allow_link_preview = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool input_accessory_view_disabled = false;

  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<std::string> user_agent;
  // Unset: on in debug builds, off otherwise.
  std::optional<bool> devtools;
};

}  // namespace korvel_shell
