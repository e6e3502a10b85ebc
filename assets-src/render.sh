#!/bin/sh
# Renders the emblem SVGs into the page tree's PNGs (rsvg-convert from
# librsvg2-bin). Run from this folder after editing make_emblem.py.
set -eu
python3 make_emblem.py
out=../frontend
rsvg-convert -w 312 -h 309 -o "$out/logo.png" logo.svg
rsvg-convert -w 192 -h 192 -o "$out/phone/icons/icon-192.png" icon.svg
rsvg-convert -w 512 -h 512 -o "$out/phone/icons/icon-512.png" icon.svg
rsvg-convert -w 180 -h 180 -o "$out/phone/icons/apple-touch-icon.png" icon.svg
