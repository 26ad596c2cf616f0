"""The fault matrix: one run per fault, each with the outcome it must have.

Every row runs the same small site (two heroes, two skins each) with one
fault injected: in the network, in the system around the program, or an
interrupt. Whatever the fault, the program must end by itself with one line
on standard error and the row's status, every image saved before the fault
must be whole, a file an earlier run left under the faulty image's name must
be untouched, and no temporary file may be left in img.

Each run's peak memory (its maximum resident size, as GNU time reads it)
and time are printed at the end of the module, for the README's table.
"""

from __future__ import annotations

import gzip
import os
import signal
import socket
import sys
import time
import unittest
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

from fake_site import Response
from game_site import LIST_URL, PROMPT, gets, image_bytes, image_url, serve_heroes
from harness import (KEEP_OPEN, WAIT, WINDOWS, E2ETestCase, image_response, leftovers, redirect,
                     sanitizer_build, wait_until)

HEROES = [(1, "甲", ["a", "b"]), (2, "乙", ["c", "d"])]
BEFORE_FAULT = ("甲-a.jpg", "甲-b.jpg")  # saved when the fault is at 乙-c's image
EVERY_IMAGE = ("甲-a.jpg", "甲-b.jpg", "乙-c.jpg", "乙-d.jpg")
# Files an earlier run left: 甲-a is replaced before any fault at 乙-c, 乙-c never.
EARLIER = {"甲-a.jpg": b"earlier a", "乙-c.jpg": b"earlier c"}
FAULTY_IMAGE = image_url("2", 1)
MIB = 1 << 20


def closed_port() -> int:
    """A port of 127.0.0.1 on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def interrupt_when(predicate, what: str) -> Callable:
    """A `during` hook: SIGINT to the program once predicate(out) holds."""
    def during(pid, out):
        wait_until(lambda: predicate(out), what)
        os.kill(pid, signal.SIGINT)
    return during


def requested(site, url: str) -> Callable:
    return lambda _out: url in gets(site)


def gzip_of_zeros(size: int, wrapper_bits: int = 31) -> bytes:
    """gzip of `size` zero bytes, built a MiB at a time."""
    z = zlib.compressobj(9, zlib.DEFLATED, wrapper_bits)
    zeros = bytes(MIB)
    return b"".join(z.compress(zeros) for _ in range(size // MIB)) + z.flush()


# --------------------------------------------------------------------------
# The rows


@dataclass
class Row:
    """One fault: how it is made, and how the run must end."""

    name: str
    status: int
    report: str                # part of the one-line report (letter case ignored)
    saved: tuple               # images that hold the site's bytes afterwards
    routes: dict = field(default_factory=dict)  # url -> Response, over the scenario's
    env: Optional[Callable] = None              # () -> environment changes
    wrap: tuple = ()
    stdin: object = b"\n"
    stdout: str = "pipe"
    prepare: Optional[Callable] = None          # (test) -> None, before the run
    during: Optional[Callable] = None           # (test) -> `during` hook for the run
    prompt: bool = False                        # the run reached the closing prompt
    max_peak_mib: Optional[float] = None
    # Waits out a real time bound: run once per CI pass, on the release build.
    not_on_sanitizer_build: bool = False


def img_is_a_file(test) -> None:
    folder = test.workdir / "img"
    for name in EARLIER:
        (folder / name).unlink()
    folder.rmdir()
    folder.write_bytes(b"not a folder")


def img_closed_to_nobody(test) -> None:
    """img belongs to root and takes no new file from others; the program
    runs as nobody, so the CA file must stay readable."""
    os.chmod(test.workdir, 0o755)
    os.chmod(test.workdir / "img", 0o555)
    ca = Path(test.site.ca_file)
    os.chmod(ca.parent, 0o755)
    os.chmod(ca, 0o644)


# Each write of the program waits a tenth of a second (strace holds it), so
# 乙-c's 4 MiB reach its temporary file in steps the test can watch.
SLOW_WRITES = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
               "-e", "inject=write:delay_enter=100000", "--")


def temporary_sizes(test) -> list:
    """Sizes of the temporary files in img now (a file gone meanwhile: none)."""
    sizes = []
    for name in leftovers(test.workdir):
        try:
            sizes.append((test.workdir / "img" / name).stat().st_size)
        except FileNotFoundError:
            pass
    return sizes


def traced_program(tracer: int) -> int:
    """The process id of the program strace runs: its child that no longer
    runs strace itself (strace forks short-lived children of its own first)."""
    children = Path(f"/proc/{tracer}/task/{tracer}/children")
    tracer_exe = os.readlink(f"/proc/{tracer}/exe")

    def program():
        for pid in children.read_text().split():
            try:
                if os.readlink(f"/proc/{pid}/exe") != tracer_exe:
                    return int(pid)
            except OSError:  # gone meanwhile
                pass
        return None
    wait_until(lambda: program() is not None, "strace has started the program")
    return program()


def interrupt_while_writing(test) -> Callable:
    """SIGINT once 乙-c's temporary file holds its first MiB (the other
    images are far smaller); the file is watched until it is gone: the write
    ends its piece, then stops."""
    def during(tracer, _out):
        program = traced_program(tracer)
        largest = [0]

        def seen(predicate):
            sizes = temporary_sizes(test)
            largest[0] = max([largest[0], *sizes])
            return predicate(sizes)
        wait_until(lambda: seen(lambda sizes: any(size >= MIB for size in sizes)),
                   "乙-c's temporary file holds its first MiB")
        os.kill(program, signal.SIGINT)
        test.signalled = time.monotonic()
        wait_until(lambda: seen(lambda sizes: not sizes), "the temporary file is removed")
        test.assertLess(largest[0], 4 * MIB, "the write went on to the end after the interrupt")
    return during


def redirects(count: int) -> dict:
    """乙-c's image redirected `count` times before the image itself."""
    def hop(n):
        return f"http://img.game.example/hop/{n}"
    routes = {FAULTY_IMAGE: redirect(hop(1))}
    for n in range(1, count):
        routes[hop(n)] = redirect(hop(n + 1))
    routes[hop(count)] = image_response(image_bytes("2", 1))
    return routes


_BOMBS: dict = {}


def serve_bomb(encoding: str) -> Callable:
    """A prepare hook: 乙-c's image is a gzip of 300 MiB of zeros, or a gzip
    of a gzip of 1 GiB of zeros (a body of a few KiB); made once per run."""
    def prepare(test):
        if encoding not in _BOMBS:
            _BOMBS[encoding] = (gzip_of_zeros(300 * MIB) if encoding == "gzip"
                                else gzip.compress(gzip_of_zeros(1024 * MIB), 9))
        test.site.routes[FAULTY_IMAGE] = Response(
            200, headers=[("Content-Type", "image/jpeg"), ("Content-Encoding", encoding)],
            body=_BOMBS[encoding])
    return prepare


def proxy_at_closed_port(variable: str) -> Callable:
    return lambda: {variable: f"http://127.0.0.1:{closed_port()}"}


NETWORK = [
    Row("refused: no proxy listening", 1, "Couldn't connect", (),
        env=proxy_at_closed_port("https_proxy")),
    Row("refused: the image host's proxy", 1, "Couldn't connect", (),
        env=proxy_at_closed_port("http_proxy")),
    Row("reset before headers", 1, FAULTY_IMAGE, BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, action="reset_before_headers")}),
    Row("reset mid-body", 1, FAULTY_IMAGE, BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, body=b"x" * 100000, action="reset_mid_body")}),
    Row("truncated body", 1, "transfer closed", BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, body=b"x" * 100000, action="truncate")}),
    Row("garbage answer", 1, FAULTY_IMAGE, BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, action="garbage")}),
    Row("30 redirects", 0, "", EVERY_IMAGE, routes=redirects(30), prompt=True),
    Row("31 redirects", 1, "more than 30 redirects", BEFORE_FAULT, routes=redirects(31)),
    Row("300 MiB announced", 1, "Maximum file size exceeded", BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, headers=[("Content-Length", str(300 * MIB))],
                                       body=b"x" * 1000)}),
    # The stall bound at its real value: a minute of silence (a unit test
    # checks the same with bounds of 2 s on every build).
    Row("stalled server (60 s)", 1, "too slow", BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, action="stall")}, not_on_sanitizer_build=True),
    Row("gzip decoding to 300 MiB", 1, "body larger than 268435456 bytes", BEFORE_FAULT,
        prepare=serve_bomb("gzip"), max_peak_mib=768),
    Row("gzip in gzip decoding to 1 GiB", 1, "body larger than 268435456 bytes", BEFORE_FAULT,
        prepare=serve_bomb("gzip, gzip"), max_peak_mib=768),
]

SYSTEM = [
    Row("img is a plain file", 1, "Not a directory", (), prepare=img_is_a_file),
    Row("img not writable", 1, "Permission denied", (), prepare=img_closed_to_nobody,
        wrap=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")),
    # A file-size limit stands in for a full disk; 乙-c is the one image over it.
    Row("disk full mid-write", 1, "File too large", BEFORE_FAULT,
        routes={FAULTY_IMAGE: image_response(bytes(range(256)) * 256)},
        wrap=("bash", "-c", 'trap "" XFSZ; exec prlimit --fsize=16384 -- "$@"', "bash")),
    Row("standard output closed", 1, "cannot write to standard output: Bad file descriptor",
        (), stdout="closed"),
    Row("standard output's reader gone", 1, "cannot write to standard output: Broken pipe",
        (), stdout="reader_gone"),
    Row("end of input at the prompt", 1, "standard input", EVERY_IMAGE, stdin=None, prompt=True),
]

INTERRUPTS = [
    Row("SIGINT while the list is requested", 130, "interrupted", (),
        routes={LIST_URL: Response(200, action="stall")}, stdin=KEEP_OPEN,
        during=lambda t: interrupt_when(requested(t.site, LIST_URL), "the list is requested")),
    Row("SIGINT while an image downloads", 130, "interrupted", BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, action="stall")}, stdin=KEEP_OPEN,
        during=lambda t: interrupt_when(requested(t.site, FAULTY_IMAGE), "乙-c is requested")),
    Row("SIGINT while a file is written", 130, "interrupted", BEFORE_FAULT,
        routes={FAULTY_IMAGE: image_response(b"w" * (4 * MIB))}, wrap=SLOW_WRITES,
        stdin=KEEP_OPEN, during=interrupt_while_writing),
    Row("SIGINT at the prompt", 130, "interrupted", EVERY_IMAGE, stdin=KEEP_OPEN, prompt=True,
        during=lambda t: interrupt_when(lambda out: PROMPT in out, "the prompt shows")),
]


@unittest.skipIf(WINDOWS, "POSIX only: the binary itself under GNU time, faults from setpriv, prlimit, "
                          "closed descriptors and signals; test_windows.py covers Windows failures")
class FaultMatrix(E2ETestCase):
    """One test per row (test_NN_<row name>), each with a fresh site and folder."""

    figures: list = []

    @classmethod
    def tearDownClass(cls):
        if cls.figures:
            print("\nrow | status | images kept | files lost | peak MiB | seconds",
                  file=sys.stderr)
            for line in cls.figures:
                print(line, file=sys.stderr)
        super().tearDownClass()

    def run_row(self, row: Row) -> None:
        self.expected = serve_heroes(self.site, HEROES)
        self.site.routes.update(row.routes)
        folder = self.workdir / "img"
        folder.mkdir()
        for name, data in EARLIER.items():
            (folder / name).write_bytes(data)
        self.pid = None
        if row.prepare:
            row.prepare(self)
        outcome = self.run_program(stdin=row.stdin, env=row.env() if row.env else None,
                                   wrap=row.wrap, stdout=row.stdout, timeout=120, measure=True,
                                   during=row.during(self) if row.during else None)

        shown = f"stdout {outcome.stdout[-500:]!r}\nstderr {outcome.stderr!r}"
        self.assertEqual(outcome.returncode, row.status, shown)
        if row.status == 0:
            self.assertEqual(outcome.stderr, b"")
        else:
            report = outcome.stderr.decode("utf-8", "replace")
            self.assertTrue(report.startswith("skin_downloader: ") and report.count("\n") == 1,
                            shown)
            self.assertIn(row.report.lower(), report.lower())
        self.assertEqual(PROMPT in outcome.stdout, row.prompt, shown)

        if folder.is_dir():
            want = {name: self.expected[name] for name in row.saved}
            for name, data in EARLIER.items():
                want.setdefault(name, data)
            self.assertEqual(self.img_files(), want)
            self.assertEqual(leftovers(self.workdir), [])
        else:
            self.assertEqual(folder.read_bytes(), b"not a folder")
        if row.max_peak_mib is not None:
            self.assertLess(outcome.peak_mib, row.max_peak_mib)
        kept = len(row.saved) + sum(1 for name in EARLIER if name not in row.saved)
        self.figures.append(f"{row.name} | {outcome.returncode} | {kept if folder.is_dir() else 0}"
                            f" | 0 | {outcome.peak_mib:.0f} | {outcome.seconds:.1f}")


def _slug(name: str) -> str:
    return "_".join("".join(c if c.isalnum() else " " for c in name.lower()).split())


def _row_test(row: Row):
    def test(self):
        if row.not_on_sanitizer_build and sanitizer_build():
            self.skipTest("waits out a real time bound: the release build's run is enough")
        self.run_row(row)
    test.__doc__ = row.name
    return test


for _number, _row in enumerate(NETWORK + SYSTEM + INTERRUPTS, start=1):
    setattr(FaultMatrix, f"test_{_number:02d}_{_slug(_row.name)}", _row_test(_row))


if __name__ == "__main__":
    unittest.main()
