#!/usr/bin/env python3
"""Runs the program against a small sample site on this machine.

The sample site plays the game's web site through the fake site of the
end-to-end tests: a hero list, one GBK-encoded page per hero, and real JPEG
images. The program runs in a fresh folder and saves the images in its img/.
"""
import json
import shutil
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_site import FakeSite  # noqa: E402
from game_site import LIST_URL, image_url, page_url  # noqa: E402
from harness import html_response, image_response, json_response, program_env  # noqa: E402

SAMPLE = ROOT / "demo" / "sample"


STORY = ("在遥远的大陆上，英雄们守护着各自的城邦。每一位英雄都有自己的故事、技能和装备，"
         "玩家可以通过不同的皮肤展现他们的风采。这里是英雄的背景介绍、技能说明和推荐出装。")


def hero_page(cname: str, skins: list) -> bytes:
    """A hero page in GBK, its skin list among ordinary markup and text."""
    value = "|".join(f"{skin}&{i}" for i, skin in enumerate(skins))
    story = "".join(f"<p>{cname}：{STORY}</p>" for _ in range(12))
    html = (f"<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>{cname}</title></head><body>"
            f"<h1>{cname}</h1>{story}"
            f"<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"{value}\"></ul></body></html>")
    return html.encode("gbk")


def serve_sample(site: FakeSite) -> None:
    heroes = json.loads((SAMPLE / "heroes.json").read_text(encoding="utf-8"))
    site.routes[LIST_URL] = json_response([{"ename": h["ename"], "cname": h["cname"]} for h in heroes])
    for hero in heroes:
        ename = str(hero["ename"])
        site.routes[page_url(ename)] = html_response(hero_page(hero["cname"], hero["skins"]),
                                                     content_type="text/html")
        for number in range(1, len(hero["skins"]) + 1):
            image = (SAMPLE / "images" / f"{ename}-bigskin-{number}.jpg").read_bytes()
            site.routes[image_url(ename, number)] = image_response(image)


def main() -> int:
    program = ROOT / "build" / "skin_downloader"
    folder = ROOT / "build" / "demo"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    with FakeSite() as site:
        serve_sample(site)
        interactive = sys.stdin.isatty()
        print(f"Running {program} in {folder} against the sample site\n", flush=True)
        # Ctrl+C is the program's to handle: it reports and ends with 130. This
        # wrapper only waits for it, then passes its status on.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            result = subprocess.run([str(program)], cwd=folder, env=program_env(site),
                                    input=None if interactive else b"\n",
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        finally:
            signal.signal(signal.SIGINT, previous)
    if result.returncode == 130:  # interrupted: the program has said so itself
        return result.returncode
    print(f"\n\nExit status {result.returncode}. The images are in {folder / 'img'}:")
    for path in sorted((folder / "img").iterdir()):
        print(f"  {path.name}  ({path.stat().st_size} bytes)")
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
