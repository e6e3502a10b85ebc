#!/usr/bin/env python3
"""Writes the emblem SVGs: logo.svg (312x309) and icon.svg (square, with
room around the emblem so it survives a maskable crop). The emblem is a
lens: a ring and a six-blade iris around a dark opening with a glint."""
import math

ACCENT, LIGHT, DARK, BG = "#d4a593", "#f3d0c1", "#9c7063", "#0a0d12"
BLADES = [DARK, "#b5887a", ACCENT, "#e2b9a8", ACCENT, "#b5887a"]


def emblem(cx, cy, r):
    ring_w = r * 0.09
    inner = r - ring_w * 1.6          # iris radius
    hex_r = inner * 0.42              # opening radius
    rot = math.radians(-12)
    v = [(cx + hex_r * math.cos(rot + i * math.pi / 3),
          cy + hex_r * math.sin(rot + i * math.pi / 3)) for i in range(6)]

    def extend(a, b):
        # where the line a->b, past b, meets the iris circle
        dx, dy = b[0] - a[0], b[1] - a[1]
        fx, fy = b[0] - cx, b[1] - cy
        A = dx * dx + dy * dy
        B = 2 * (fx * dx + fy * dy)
        C = fx * fx + fy * fy - inner * inner
        t = (-B + math.sqrt(B * B - 4 * A * C)) / (2 * A)
        return (b[0] + t * dx, b[1] + t * dy)

    q = [extend(v[i], v[(i + 1) % 6]) for i in range(6)]
    out = []
    out.append(f'<circle cx="{cx:.2f}" cy="{cy:.2f}" r="{r - ring_w / 2:.2f}" fill="none" '
               f'stroke="{LIGHT}" stroke-width="{ring_w:.2f}"/>')
    out.append(f'<circle cx="{cx:.2f}" cy="{cy:.2f}" r="{inner + ring_w * 0.3:.2f}" fill="{BG}"/>')
    for i in range(6):
        a, b = v[i], v[(i + 1) % 6]
        qi, qp = q[i], q[(i - 1) % 6]
        d = (f'M{a[0]:.2f},{a[1]:.2f} L{b[0]:.2f},{b[1]:.2f} L{qi[0]:.2f},{qi[1]:.2f} '
             f'A{inner:.2f},{inner:.2f} 0 0 0 {qp[0]:.2f},{qp[1]:.2f} Z')
        out.append(f'<path d="{d}" fill="{BLADES[i]}" stroke="{BG}" '
                   f'stroke-width="{r * 0.018:.2f}" stroke-linejoin="round"/>')
    out.append(f'<circle cx="{cx - hex_r * 0.32:.2f}" cy="{cy - hex_r * 0.32:.2f}" '
               f'r="{hex_r * 0.16:.2f}" fill="{LIGHT}" opacity="0.9"/>')
    return "\n  ".join(out)


def svg(w, h, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">\n  {body}\n</svg>\n')


with open("logo.svg", "w") as f:
    f.write(svg(312, 309, emblem(156, 154.5, 152)))
with open("icon.svg", "w") as f:
    f.write(svg(512, 512, emblem(256, 256, 200)))
