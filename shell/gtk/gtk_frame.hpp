#pragma once

#include <gtk/gtk.h>

#include <chrono>

namespace korvel_shell::gtk {

// The decorations the window manager puts around a toplevel, in logical
// pixels.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Asks the window manager which frame it will give the realised (not yet
// shown) `toplevel` and waits up to `limit` for the answer. Zeros where no
// window manager runs or it cannot answer: such a window gets no frame.
FrameExtents request_frame_extents(GtkWidget* toplevel, std::chrono::milliseconds limit);

}  // namespace korvel_shell::gtk
