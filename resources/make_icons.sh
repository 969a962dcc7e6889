#!/usr/bin/env bash
# Draws the product's own logo and window icon with ImageMagick: a yellow "Z" with a darker extruded edge
# on black (the window makes near-black transparent for its connection node), and the same mark on a
# rounded dark tile for the icon at 16, 32, 48 and 256 pixels. Run from anywhere; writes beside itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
z_face="polygon 52,44 204,44 204,84 112,172 204,172 204,212 52,212 52,172 144,84 52,84"
z_edge="polygon 64,56 216,56 216,96 124,184 216,184 216,224 64,224 64,184 156,96 64,96"

convert -size 256x256 xc:black \
  -fill '#8A7200' -draw "$z_edge" \
  -fill '#F9CF00' -draw "$z_face" \
  -strip -define png:compression-level=9 "$here/zelvo-roblox-logo.png"

convert -size 256x256 xc:none -fill '#2A2A2A' -draw 'roundrectangle 0,0 255,255 48,48' \
  \( "$here/zelvo-roblox-logo.png" -fuzz 4% -transparent black -resize 84% \) -gravity center -composite \
  -depth 8 -define icon:auto-resize=256,48,32,16 "$here/app.ico"

# The application-menu icon of the Linux package: the 256-pixel member of the icon as a PNG.
convert "$here/app.ico[0]" -strip -define png:compression-level=9 "$here/linux/zelvo-roblox-bridge.png"
