"""What a failure report shows of text from outside: one table.

A server's Location and header values, the hero list's names and the file
names built from them reach the one-line report on standard error. Each row
makes a run fail on such text and checks the report: control characters
(C0, DEL, C1, the bidirectional controls) shown as %XX, so that no server
can set the terminal's title, clear its screen or overwrite the report; a
text of any length cut to about 1 KiB, so that the report still ends with
its reason and a line end.
"""

from __future__ import annotations

import re
import unittest
from urllib.parse import quote
from dataclasses import dataclass
from typing import Callable, Optional

from fake_site import Response
from game_site import image_url, page_url, serve_heroes
from harness import LINE_END, WINDOWS, E2ETestCase, add_row_tests, shown_path

ENAME, CNAME, SKIN = "7", "七", "s"
# Every character a report must not carry as itself, its line end apart.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")
# A report quotes at most 1 KiB of each outside text; with the words around
# it and a few %XX forms it stays well below this.
REPORT_BOUND = 4096


def raw(head: bytes, body: bytes = b"") -> Response:
    """A reply sent byte for byte as the whole response, ended by closing."""
    return Response(body=head + b"\r\n" + body, action="raw")


def at_image(response: Response) -> Callable:
    """The one-hero site with `response` in place of the image."""
    def serve(test):
        serve_heroes(test.site, [(ENAME, CNAME, [SKIN])])
        test.site.routes[image_url(ENAME, 1)] = response
    return serve


def heroes(*entries) -> Callable:
    def serve(test):
        serve_heroes(test.site, list(entries))
    return serve


def moved_to(location: bytes) -> Response:
    return raw(b"HTTP/1.1 302 Found\r\nLocation: " + location + b"\r\nContent-Length: 0\r\n")


@dataclass
class Row:
    name: str
    serve: Callable  # (test) -> None: routes the site
    shown: tuple  # parts the report must hold, as the report shows them
    reason: object  # the report's last words; a tuple: any one of them
    windows_reason: object = None  # the Windows build's, where it differs
    wine_skip: Optional[str] = None  # why wine cannot show the row, where it cannot


LONG_CNAME = "甲" * 150_000
HEAD_TOO_LONG = "response head refused as too long (libcurl reads header lines of up to 100 KiB)"
KIB = 1024
LONG_ENAME = "乙" * 50_000

ROWS = [
    Row("Location whose host sets the window title",
        at_image(moved_to(b"http://evil\x1b]0;pwned\x07.example/x.jpg")),
        ("evil%1B]0;pwned%07.example",), "Bad hostname"),
    Row("Location whose host clears the screen and writes the prompt's words",
        at_image(moved_to("http://x\x1b[2J\x1b[1A\x1b[2K全部下载完成.example/x.jpg".encode())),
        ("x%1B[2J%1B[1A%1B[2K全部下载完成.example",), "Bad hostname"),
    # Refused before any request, whether or not libcurl converts IDN host names.
    Row("Location whose host turns the text right to left",
        at_image(moved_to("http://x\u202e\u2066gpj.example/x.jpg".encode())),
        ("redirect to http://x%E2%80%AE%E2%81%A6gpj.example/x.jpg",), "Bad hostname"),
    Row("Location whose host holds C1 controls and a byte that is no UTF-8",
        at_image(moved_to(b"http://x\xc2\x9b2J\x9b2J.example/x.jpg")),
        ("redirect to http://x%C2%9B2J%9B2J.example/x.jpg",), "Bad hostname"),
    # Its own reason rather than libcurl's, which would be the locale's ("URL using bad/illegal
    # format" where the locale is C).
    Row("Location whose host breaks the bidi rule",
        at_image(moved_to("http://aא.example/x.jpg".encode())),
        ("cannot follow redirect to http://aא.example/x.jpg",),
        "bad international host name: a mix of right-to-left and left-to-right that the bidi rule "
        "forbids"),
    Row("Transfer-Encoding that rings the bell and sets the window title",
        at_image(raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\x07\x1b]0;pwned\x07\r\n", b"x")),
        # libcurl 8 refuses the coding itself, quoting the value up to its last control
        ("GET " + image_url(ENAME, 1), "gzip%07%1B]0;pwned"),
        ("unsupported transfer coding: gzip%07%1B]0;pwned%07",
         "(Unsolicited Transfer-Encoding (gzip%07%1B]0;pwned) found)")),
    # libcurl refuses a header line over 100 KiB in words of its own: "Out of memory" (7.88).
    Row("header field line of 101 KiB",
        at_image(raw(b"HTTP/1.1 200 OK\r\nX-Filler: " + b"f" * (101 * KIB) + b"\r\n", b"x")),
        ("GET " + image_url(ENAME, 1),), HEAD_TOO_LONG),
    Row("Location of 200 KiB", at_image(moved_to(b"http://x.example/" + b"l" * (200 * KIB))),
        ("GET " + image_url(ENAME, 1),), HEAD_TOO_LONG),
    Row("Set-Cookie of 200 KiB",
        at_image(raw(b"HTTP/1.1 200 OK\r\nSet-Cookie: c=" + b"v" * (200 * KIB) + b"\r\n", b"x")),
        ("GET " + image_url(ENAME, 1),), HEAD_TOO_LONG),
    Row("cname of 150,000 characters", heroes((ENAME, LONG_CNAME, [SKIN])),
        ("file " + shown_path("甲" * 100), f"\u2026({len(LONG_CNAME.encode()) + 12} bytes in all)"),
        ": File name too long", windows_reason="",
        wine_skip="wine saves the file under the first 255 bytes of the name's 150,000 "
        "characters where Windows refuses a name of more than 255"),
    # The fake site answers a request line longer than 64 KiB with nothing: an empty reply, or
    # a reset or a broken pipe where it closes before it has read all the request. Schannel
    # words a failed receive or send without the system's reason.
    Row("ename of 50,000 characters", heroes((LONG_ENAME, CNAME, [SKIN])),
        ("GET https://www.game.example/web201605/herodetail/%E4%B9%99%E4%B9%99",
         f"\u2026({len(page_url(quote(LONG_ENAME)))} bytes in all): "),
        ("(Empty reply from server)", "(Recv failure: Connection reset by peer)",
         "(Send failure: Broken pipe)", "(Send failure: Connection reset by peer)"),
        windows_reason=("(Empty reply from server)", "Failure when receiving data from the peer",
                        "Failed sending data to the peer", "(Recv failure: Connection was reset)",
                        "(Send failure: Connection was reset)")),
]


class Reports(E2ETestCase):
    def run_row(self, row: Row) -> None:
        if WINDOWS and row.wine_skip:
            self.skipTest(row.wine_skip)
        row.serve(self)
        result = self.run_program()
        report = result.stderr
        shown = f"stderr ({len(report)} bytes) {report[:300]!r} ... {report[-300:]!r}"
        self.assertEqual(result.returncode, 1, shown)
        text = report.decode("utf-8")  # a report is UTF-8 whatever the server sent
        self.assertTrue(text.startswith("skin_downloader: "), shown)
        reason = row.windows_reason if WINDOWS and row.windows_reason is not None else row.reason
        reasons = reason if isinstance(reason, tuple) else (reason,)
        self.assertTrue(any(report.endswith(r.encode() + LINE_END) for r in reasons), shown)
        self.assertEqual(report.count(b"\n"), 1, shown)
        self.assertIsNone(CONTROL.search(text[:-len(LINE_END)]), shown)
        self.assertLessEqual(len(report), REPORT_BOUND, shown)
        for part in row.shown:
            self.assertIn(part, text, shown)


add_row_tests(Reports, ROWS)


if __name__ == "__main__":
    unittest.main()
