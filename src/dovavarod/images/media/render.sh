#!/bin/sh
# Redraws norvex_icon.png and norvex_logo.png in this folder from the shapes in draw_artwork.cpp.
# Run from anywhere inside the checkout, after the dev preset was configured.
set -eu
root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
cd "$root"
cmake --build --preset dev --target dovavarod_draw_artwork
QT_QPA_PLATFORM=offscreen build/dev/src/dovavarod/images/dovavarod_draw_artwork \
  src/dovavarod/images/media
