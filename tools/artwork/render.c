/* Renders one SVG drawing to a PNG of the given size with librsvg (through
 * gdk-pixbuf). The page's images are committed as PNG; run render.sh after
 * changing a drawing. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: render <in.svg> <out.png> <width> <height>\n");
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(argv[1], atoi(argv[3]), atoi(argv[4]), FALSE, &error);
  if (pixbuf == NULL || !gdk_pixbuf_save(pixbuf, argv[2], "png", &error, "compression", "9", NULL)) {
    fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "failed");
    return 1;
  }
  g_object_unref(pixbuf);
  return 0;
}
