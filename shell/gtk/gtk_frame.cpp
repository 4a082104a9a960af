/*
 * Asks an X11 window manager, through a _NET_REQUEST_FRAME_EXTENTS client message, for the frame
 * it will give a toplevel, and reads the answer from the window's _NET_FRAME_EXTENTS property.
 * request_frame_extents reads the property first and sends the request only when it is absent. It
 * then alternates read_extents with wait_for_change, which blocks on the connection's socket for a
 * PropertyNotify on that window and property until one shared deadline.
 */
#include "gtk_frame.hpp"

#include <gdk/gdkx.h>
#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

namespace korvel_shell::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// Yields a value only when the property holds exactly four 32-bit cardinals, taken as left, right,
// top, bottom; a missing, shorter or retyped property gives nothing.
std::optional<FrameExtents> read_extents(Display* display, ::Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                                  &after, &data);
  std::optional<FrameExtents> out;
  if (status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
    // Format 32 properties come back as longs, whatever their width.
    const auto* v = reinterpret_cast<const long*>(data);
    out = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                       static_cast<int>(v[3])};
  }
  // Freed whenever Xlib handed data back, even when it was rejected above.
  if (data != nullptr) XFree(data);
  return out;
}

struct Wanted {
  ::Window window;
  Atom property;
};

Bool is_extents_change(Display*, XEvent* event, XPointer arg) {
  const auto* wanted = reinterpret_cast<const Wanted*>(arg);
  return event->type == PropertyNotify && event->xproperty.window == wanted->window &&
         event->xproperty.atom == wanted->property;
}

// Blocks on the X connection until the property changes or time runs out.
// Other events stay queued for the toolkit.
bool wait_for_change(Display* display, const Wanted& wanted, Clock::time_point deadline) {
  XEvent event;
  while (true) {
    // XCheckIfEvent removes only the matching event from the queue.
    if (XCheckIfEvent(display, &event, is_extents_change, reinterpret_cast<XPointer>(const_cast<Wanted*>(&wanted)))) {
      return true;
    }
    // duration_cast truncates: with 0.8 ms left this gives 0, and the wait counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    // poll only shows that bytes wait on the socket; XEventsQueued with QueuedAfterReading pulls
    // them into Xlib's queue so the next XCheckIfEvent can match them.
    if (poll(&fd, 1, static_cast<int>(left)) > 0) XEventsQueued(display, QueuedAfterReading);
  }
}

}  // namespace

FrameExtents request_frame_extents(GtkWidget* toplevel, std::chrono::milliseconds limit) {
  GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
  if (gdk_window == nullptr) return {};
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return {};
  GdkScreen* screen = gdk_window_get_screen(gdk_window);
  // False as well when no window manager runs.
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
    return {};
  }

  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  ::Window window = GDK_WINDOW_XID(gdk_window);
  Atom property = gdk_x11_get_xatom_by_name_for_display(gdk_display, "_NET_FRAME_EXTENTS");
  // A frame already known is returned without sending a request.
  if (auto known = read_extents(display, window, property)) return *known;

  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = window;
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gdk_display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  // Sent to the root window with the substructure masks so the window manager receives it; the
  // data fields stay zero from the value initialisation.
  XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(display);

  Wanted wanted{window, property};
  auto deadline = Clock::now() + limit;
  while (true) {
    // Read again after every change, since the change may be a deletion or a value read_extents
    // rejects.
    if (auto answer = read_extents(display, window, property)) return *answer;
    if (!wait_for_change(display, wanted, deadline)) return {};
  }
}

}  // namespace korvel_shell::gtk
