#!/usr/bin/env bash
# Renders the drawings of tools/artwork/ into the page's PNG images.
# Needs libgdk-pixbuf-2.0-dev and librsvg2-common (the SVG loader).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
page=$here/../../frontend
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
cc -O2 -o "$tool/render" "$here/render.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)

render() { "$tool/render" "$here/$1.svg" "$page/$2" "$3" "$4"; }
render app-icon assets/app-icon.png 256 256
render wecom assets/wecom.png 128 128
render dingtalk assets/dingtalk.png 128 128
render feishu assets/feishu.png 128 128
render template-support templates/customer-support.png 640 400
render template-sales templates/sales-assistant.png 640 400
render template-knowledge templates/knowledge-base.png 640 400
