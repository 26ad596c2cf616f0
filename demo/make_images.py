#!/usr/bin/env python3
"""Makes the sample site's skin images: small gradient pictures, one per skin,
as JPEG files through cjpeg (Debian package libjpeg-turbo-progs).

Only needed to remake demo/sample/images; the demo itself uses the files as
they are committed.
"""
import colorsys
import json
import math
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
WIDTH, HEIGHT = 480, 270


def picture(hue: float) -> bytes:
    """A binary PPM: a diagonal gradient around `hue` with soft rings."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            ring = 0.5 + 0.5 * math.sin(math.hypot(x - WIDTH * 0.7, y - HEIGHT * 0.4) / 9.0)
            light = 0.25 + 0.5 * (x + y) / (WIDTH + HEIGHT) + 0.15 * ring
            r, g, b = colorsys.hls_to_rgb((hue + 0.1 * y / HEIGHT) % 1.0, min(light, 0.95), 0.7)
            row += bytes((int(r * 255), int(g * 255), int(b * 255)))
        rows.append(bytes(row))
    return b"P6 %d %d 255\n" % (WIDTH, HEIGHT) + b"".join(rows)


def main() -> None:
    heroes = json.loads((HERE / "sample" / "heroes.json").read_text(encoding="utf-8"))
    count = sum(len(h["skins"]) for h in heroes)
    index = 0
    for hero in heroes:
        for number, _ in enumerate(hero["skins"], start=1):
            jpeg = subprocess.run(["cjpeg", "-quality", "80"], input=picture(index / count),
                                  capture_output=True, check=True).stdout
            name = f"{hero['ename']}-bigskin-{number}.jpg"
            (HERE / "sample" / "images" / name).write_bytes(jpeg)
            index += 1


if __name__ == "__main__":
    main()
