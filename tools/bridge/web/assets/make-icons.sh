#!/usr/bin/env bash
# Makes the panel's bitmap icons from app-icon.svg (the installed app's icons, a phone's home
# screen) and icon.svg (the browser tab's). Debian's ImageMagick has no SVG reader, so headless
# Chromium (the browser tests' own) draws each SVG once, large, and ImageMagick makes the sizes
# and favicon.ico. Run by hand after changing either SVG; the PNGs and favicon.ico are committed,
# so the build needs neither tool.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
draw() { # svg size out.png
  chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --default-background-color=00000000 \
    --user-data-dir="$work/profile" --window-size="$2,$2" --screenshot="$3" "file://$PWD/$1" 2>/dev/null
}
draw app-icon.svg 1024 "$work/app.png"
draw icon.svg 256 "$work/tab.png"
for size in 192 512 180; do
  convert "$work/app.png" -filter Lanczos -resize "${size}x${size}" -strip "PNG32:$work/$size.png"
done
mv "$work/192.png" icon-192.png
mv "$work/512.png" icon-512.png
mv "$work/180.png" apple-touch-icon.png
convert "$work/tab.png" -define icon:auto-resize=48,32,16 favicon.ico
