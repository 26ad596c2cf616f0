"""Hostile but valid input: very long lists, very large bodies, odd names.

Each case either works or fails with a clear one-line report, and never
crashes, hangs or leaves a temporary file. Every run's peak memory (as GNU
time reads it) and time are printed at the end of the module, for the README.
"""

from __future__ import annotations

import hashlib
import json
import sys
import unittest
from dataclasses import dataclass
from typing import Callable

from game_site import LIST_URL, PROMPT, image_url, page_url, progress_lines, serve_heroes, skin_page
from harness import (WINDOWS, E2ETestCase, add_row_tests, html_response, image_response, json_response,
                     leftovers, sanitizer_build)

MIB = 1 << 20
NOT_FOUND = b"Not Found\n"  # what the fake site answers for a URL it has no route for

# The one hero every large list starts with; the rest of the list follows it.
FIRST_HERO = '[{"ename": 1, "cname": "甲"'.encode()


@dataclass
class LargeList:
    """A hero list of hostile size or depth: its bytes, and how the run ends
    (the report's text, or "" for a run that reaches the prompt after the
    first hero's image). ``wrap`` sets the process's limits."""

    name: str
    body: Callable[[], bytes]
    report: str
    wrap: tuple = ()


def first_hero_then(rest: bytes, count: int, members: bytes = b"") -> Callable[[], bytes]:
    """The first hero (with `members` inside it), then `rest` `count` times."""
    return lambda: FIRST_HERO + members + b"}" + rest * count + b"]"


def nested_member(depth: int) -> bytes:
    """A member of the first hero whose value nests `depth` levels below the list."""
    inner = depth - 2  # the list and the hero are the first two levels
    return b', "deep": ' + b'{"a": ' * inner + b"1" + b"}" * inner


SMALL_STACK = ("prlimit", "--stack=196608", "--")  # 192 KiB
STACK_OF_256_KIB = ("prlimit", "--stack=262144", "--")

# Each costs the reader at most a word (4 bytes) per two bytes of text on top
# of the text itself; the bound allows four times the list's size.
LARGE_LISTS = [
    LargeList("40 million numbers (80 MB)", first_hero_then(b",0", 40_000_000),
              "hero list entry 2 is not an object"),
    LargeList("20 million empty arrays (60 MB)", first_hero_then(b",[]", 20_000_000),
              "hero list entry 2 is not an object"),
    LargeList("20 million empty objects (60 MB)", first_hero_then(b",{}", 20_000_000),
              "hero list entry 2 has no ename"),
    LargeList("a member of 64 MiB",
              lambda: FIRST_HERO + b', "story": "' + b"x" * (64 * MIB) + b'"}]', ""),
    LargeList("a member of 63 MB of escapes",
              lambda: FIRST_HERO + b', "story": "' + b"\\u00e9\\ud83d\\ude00" * 3_500_000 + b'"}]', ""),
    LargeList("5 million strings of 10 bytes (65 MB)", first_hero_then(b',"0123456789"', 5_000_000),
              "hero list entry 2 is not an object"),
    LargeList("a member nested 900 deep, 192 KiB of stack", first_hero_then(b"", 0, nested_member(900)),
              "", wrap=SMALL_STACK),
    LargeList("a list nested 5,000 deep, 256 KiB of stack", lambda: b"[" * 5000 + b"]" * 5000,
              "invalid JSON at offset 1000: nesting deeper than 1000", wrap=STACK_OF_256_KIB),
]


@unittest.skipIf(WINDOWS, "POSIX only: the binary itself under GNU time, for its peak memory")
class HostileInput(E2ETestCase):
    figures: list = []
    empty_list_peak_mib: float = 0.0

    @classmethod
    def tearDownClass(cls):
        if cls.figures:
            print("\ncase | status | peak MiB | seconds", file=sys.stderr)
            for line in cls.figures:
                print(line, file=sys.stderr)
        super().tearDownClass()

    def run_measured(self, case: str, timeout: float = 120, wrap=()):
        outcome = self.run_program(timeout=timeout, measure=True, wrap=wrap)
        self.figures.append(f"{case} | {outcome.returncode} | {outcome.peak_mib:.0f} | "
                            f"{outcome.seconds:.1f}")
        self.assertEqual(leftovers(self.workdir), [])
        return outcome

    def fixed_footprint(self) -> float:
        """The program's peak MiB for an empty hero list, measured once."""
        if not HostileInput.empty_list_peak_mib:
            self.site.routes[LIST_URL] = json_response("[]")
            outcome = self.run_measured("empty hero list")
            self.assertEqual(outcome.returncode, 0, outcome.stderr)
            HostileInput.empty_list_peak_mib = outcome.peak_mib
        return HostileInput.empty_list_peak_mib

    def run_large_list(self, row: LargeList) -> None:
        base = self.fixed_footprint()
        body = row.body()
        self.site.routes[LIST_URL] = json_response(body)
        self.site.routes[page_url("1")] = html_response(skin_page("大&0"))
        self.site.routes[image_url("1", 1)] = image_response(b"image 1")
        outcome = self.run_measured(f"hero list: {row.name}", timeout=300, wrap=row.wrap)
        shown = f"stderr {outcome.stderr[:300]!r}"
        if row.report:
            self.assertEqual(outcome.returncode, 1, shown)
            self.assertEqual(outcome.stderr.decode(), f"skin_downloader: {row.report}\n"
                             if row.report.startswith("hero list entry")
                             else f"skin_downloader: hero list {LIST_URL}: {row.report}\n")
        else:
            self.assertEqual(outcome.returncode, 0, shown)
            self.assertEqual(outcome.stdout, progress_lines(["甲-大"]) + PROMPT)
        want = {"甲-大.jpg": b"image 1"} if body.startswith(FIRST_HERO) else {}
        self.assertEqual(self.img_files(), want)
        # AddressSanitizer keeps freed blocks resident for a while (its
        # quarantine), so only the release build's peak is held to the bound.
        if not sanitizer_build():
            self.assertLessEqual(outcome.peak_mib, 4 * len(body) / MIB + 16 + base)

    def test_hero_list_of_100000_entries(self):
        # A walk through all 100,000 heroes costs two requests each, one of
        # them on a fresh TLS connection: over an hour against this site. The
        # whole list is read; the walk is cut at entry 101, whose cname is missing.
        walked = 100
        heroes = [{"ename": n, "cname": f"h{n}"} for n in range(1, 100001)]
        del heroes[walked]["cname"]
        self.site.routes[LIST_URL] = json_response(heroes)  # every page and image: 404
        outcome = self.run_measured("hero list of 100,000 entries, 100 walked")
        self.assertEqual(outcome.returncode, 1)
        self.assertEqual(outcome.stderr, b"skin_downloader: hero list entry 101 has no cname\n")
        self.assertEqual(self.img_files(), {f"h{n}-.jpg": NOT_FOUND for n in range(1, walked + 1)})
        self.assertEqual(outcome.stdout, progress_lines([f"h{n}-" for n in range(1, walked + 1)]))

    def test_page_of_50_mb(self):
        paragraph = "<p>英雄的故事写在这里，很长很长。The story goes on and on.</p>\n"
        filler = paragraph * (50 * MIB // len(paragraph.encode()))
        self.site.routes[LIST_URL] = json_response([{"ename": 1, "cname": "甲"}])
        self.site.routes[page_url("1")] = html_response(skin_page("甲一&0|甲二&1", extra=filler))
        for n in (1, 2):
            self.site.routes[image_url("1", n)] = image_response(b"image %d" % n)
        outcome = self.run_measured("page of 50 MB", timeout=300)
        self.assertEqual(outcome.returncode, 0, outcome.stderr)
        self.assertEqual(self.img_files(), {"甲-甲一.jpg": b"image 1", "甲-甲二.jpg": b"image 2"})

    def test_skin_list_of_10000_names(self):
        names = [f"皮肤{n}" for n in range(10000)]
        expected = serve_heroes(self.site, [(1, "甲", names)])
        outcome = self.run_measured("skin list of 10,000 names", timeout=300)
        self.assertEqual(outcome.returncode, 0, outcome.stderr)
        self.assertEqual(outcome.stdout, progress_lines([f"甲-{n}" for n in names]) + PROMPT)
        self.assertEqual(self.img_files(), expected)

    def test_image_of_200_mb(self):
        image = bytes(range(256)) * (200 * MIB // 256)
        self.site.routes[LIST_URL] = json_response([{"ename": 1, "cname": "甲"}])
        self.site.routes[page_url("1")] = html_response(skin_page("大&0"))
        self.site.routes[image_url("1", 1)] = image_response(image)
        outcome = self.run_measured("image of 200 MB", timeout=300)
        self.assertEqual(outcome.returncode, 0, outcome.stderr)
        saved = (self.workdir / "img" / "甲-大.jpg").read_bytes()
        self.assertEqual(len(saved), len(image))
        self.assertEqual(hashlib.sha256(saved).digest(), hashlib.sha256(image).digest())

    def test_names_of_every_character_class(self):
        # (cname, skin name): the file is img/<cname>-<skin>.jpg, byte for byte.
        works = [
            ("控制\x01\x1f\x7f", "tab\there"),
            ("line\nbreak\r", "x"),
            ("\u202eevil\u200f", "\u200fright\u202c"),
            ("e\u0301\u0308", "a\u0300\u0323"),
            ("\U0001F600\U00020000", "\U0001F3A8"),
            ("..", ".."),
            (".", ""),
            (" ", " "),
            ("a" * 249, "b"),  # 255 bytes with "-b.jpg": the longest file name there is
        ]
        too_long = ("a" * 250, "b")  # 256 bytes
        heroes = [(n, cname, [skin]) for n, (cname, skin) in enumerate(works + [too_long], 1)]
        self.site.routes[LIST_URL] = json_response(
            json.dumps([{"ename": n, "cname": c} for n, c, _ in heroes]))
        for n, _, [skin] in heroes:
            # The page carries each name as character references, control characters too.
            value = "".join(f"&#{ord(ch)};" for ch in skin) + "&amp;0"
            self.site.routes[page_url(str(n))] = html_response(skin_page(value))
            self.site.routes[image_url(str(n), 1)] = image_response(b"image %d" % n)
        outcome = self.run_measured("names of every character class")
        self.assertEqual(outcome.returncode, 1)
        report = outcome.stderr.decode()
        self.assertTrue(report.startswith("skin_downloader: file ./img/" + "a" * 250 + "-b.jpg"), report)
        self.assertTrue(report.endswith(": File name too long\n"), report)
        self.assertEqual(self.img_files(), {f"{c}-{s}.jpg": b"image %d" % n
                                            for n, (c, s) in enumerate(works, 1)})
        self.assertEqual(outcome.stdout, progress_lines([f"{c}-{s}" for c, s in works + [too_long]]))


add_row_tests(HostileInput, LARGE_LISTS, run="run_large_list", prefix="test_large_list")


if __name__ == "__main__":
    unittest.main()
