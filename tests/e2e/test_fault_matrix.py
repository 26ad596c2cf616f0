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
import shutil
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
from game_site import LIST_URL, PROMPT, gets, image_bytes, image_url, page_url, serve_heroes
from harness import (KEEP_OPEN, WAIT, WINDOWS, E2ETestCase, add_row_tests, binary_path, image_response,
                     json_response, leftovers, redirect, sanitizer_build, wait_until)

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


# --------------------------------------------------------------------------
# Reaching a blocking point, then signalling
#
# Each interrupt row waits until the program is at its blocking point, and
# knows it is there by what the program shows from outside, not by luck:
# - a request in flight: the site has the request and answers it never;
# - a wait on the console (a full pipe, the prompt's read): the program is
#   asleep in the kernel with no connection open, after the last request;
# - a step that does not block (a file being written, the work after the
#   last request): the program is stopped (SIGSTOP) again and again until,
#   stopped, it is inside the step (a temporary file in img; the list's
#   connection closed and no prompt yet); the signal is then sent while it
#   is stopped, and lands inside the step when it is continued. A step that
#   short can be run through while a busy machine keeps this side waiting:
#   that run tests nothing (MissedMoment), and the row runs again.


def process_state(pid: int) -> str:
    """The kernel's one-letter state of the process: R, S, D, T..."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2]


def has_connection(pid: int) -> bool:
    """True while the process has a TCP connection open (a socket pair that
    libcurl keeps for itself between requests does not count)."""
    sockets = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            if line.split()[9] in sockets:
                return True
    return False


def asleep_off_the_network(pid: int) -> bool:
    """Asleep in the kernel, three looks in a row, with no connection open."""
    for _ in range(3):
        if process_state(pid) != "S" or has_connection(pid):
            return False
        time.sleep(0.02)
    return True


def in_flight(url: str) -> Callable:
    """The request for `url` has reached the site (which stalls it)."""
    def reach(test, pid, _out):
        wait_until(lambda: url in gets(test.site), f"{url} is requested")
    return reach


def waiting_on_the_console(after: str) -> Callable:
    """The program waits on a console stream, after the request for `after`."""
    def reach(test, pid, _out):
        wait_until(lambda: after in gets(test.site), f"{after} is requested")
        wait_until(lambda: asleep_off_the_network(pid), "the program waits on the console")
    return reach


def at_the_prompt(test, pid, out):
    """The prompt is out and the program waits for the line."""
    wait_until(lambda: PROMPT in out and asleep_off_the_network(pid), "the program waits at the prompt")


def stopped_when(inside: Callable, what: str) -> Callable:
    """Stops the program over and over until, stopped, inside(test, pid, out)
    holds; leaves it stopped there."""
    def reach(test, pid, out):
        deadline = time.monotonic() + WAIT
        while True:
            os.kill(pid, signal.SIGSTOP)
            wait_until(lambda: process_state(pid) in "Tt", "the program has stopped")
            if inside(test, pid, out):
                return True
            os.kill(pid, signal.SIGCONT)
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting until {what}")
            time.sleep(0.002)
    return reach


def writing_the_faulty_image(test, _pid, _out) -> bool:
    """乙-c has been requested and a temporary file is in img: 乙-c's."""
    return FAULTY_IMAGE in gets(test.site) and bool(leftovers(test.workdir))


MOMENT_TRIES = 5


class MissedMoment(Exception):
    """The program ran past the moment a row's signal is meant for before it could be stopped
    there (a busy machine leaves the stopping side without a processor for a while): that run
    tests nothing, and the row runs again."""


def past_the_last_request(test, pid, _out) -> bool:
    """The list has come in whole (its connection is closed), the prompt is not out.
    Standard output is a file ("file"): stopped, the program has all it wrote there, where a
    pipe's reader could still be behind, the prompt written but not yet read."""
    if PROMPT in Path(f"/proc/{pid}/fd/1").read_bytes():
        raise MissedMoment("the prompt came before the program could be stopped on its way there")
    return LIST_URL in gets(test.site)[test.gets_before:] and not has_connection(pid)


def signal_at(signal_number: int, reach: Callable) -> Callable:
    """A Row.during: `signal_number` to the program once reach(test, pid, out)
    returns. When reach leaves the program stopped, the signal is sent while
    it is, and the program continued. test.signalled is when it could act."""
    def make(test):
        def during(pid, out):
            stopped = reach(test, pid, out)
            os.kill(pid, signal_number)
            test.signalled = time.monotonic()
            if stopped:
                os.kill(pid, signal.SIGCONT)
        return during
    return make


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


# Root may write anywhere, so as root the program runs as nobody; an ordinary
# user owns img and is refused by the modes alone.
AS_NOBODY = (("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")
             if hasattr(os, "geteuid") and os.geteuid() == 0 else ())


def img_closed_to_nobody(test) -> None:
    """img and its images take nothing new from the program, which runs as
    nobody when the test runs as root, so the CA file must stay readable."""
    os.chmod(test.workdir, 0o755)
    for image in (test.workdir / "img").iterdir():
        os.chmod(image, 0o444)
    os.chmod(test.workdir / "img", 0o555)
    ca = Path(test.site.ca_file)
    os.chmod(ca.parent, 0o755)
    os.chmod(ca, 0o644)


def img_missing_and_folder_closed(test) -> None:
    """No img, and the program (nobody, when the test runs as root) may not
    make one in the work folder."""
    img_closed_to_nobody(test)
    folder = test.workdir / "img"
    os.chmod(folder, 0o755)  # closed to its owner too when the test does not run as root
    for name in EARLIER:
        (folder / name).unlink()
    folder.rmdir()
    os.chmod(test.workdir, 0o555)


# Each write of the program waits a twentieth of a second (strace holds it),
# so 乙-c's 4 MiB reach its temporary file in steps the test can watch.
SLOW_WRITES = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
               "-e", "inject=write:delay_enter=50000", "--")


def not_leak_checked() -> dict:
    """LeakSanitizer cannot work under ptrace (strace): a sanitizer build run
    under strace checks all but leaks."""
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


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
    """The process id of the program strace runs: its child that runs the
    program's binary (strace forks short-lived children of its own too)."""
    children = Path(f"/proc/{tracer}/task/{tracer}/children")
    binary = str(binary_path().resolve())
    found = []

    def program():
        for pid in children.read_text().split():
            try:
                if os.readlink(f"/proc/{pid}/exe") == binary:
                    found.append(int(pid))
                    return True
            except OSError:  # gone meanwhile
                pass
        return False
    wait_until(program, "strace has started the program")
    return found[0]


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
    Row("refused: no proxy listening", 1, "connect to server", (),
        env=proxy_at_closed_port("https_proxy")),
    Row("refused: the image host's proxy", 1, "connect to server", (),
        env=proxy_at_closed_port("http_proxy")),
    Row("reset before headers", 1, FAULTY_IMAGE, BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, action="reset_before_headers")}),
    Row("reset mid-body", 1, FAULTY_IMAGE, BEFORE_FAULT,
        routes={FAULTY_IMAGE: Response(200, body=b"x" * 100000, action="reset_mid_body")}),
    Row("truncated body", 1, "transferred a partial file", BEFORE_FAULT,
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
        wrap=AS_NOBODY),
    # The folder's failure is passed over at the start; the first image says it.
    Row("img missing, and the work folder not writable", 1,
        "folder ./img: missing, and it could not be made: Permission denied", (),
        prepare=img_missing_and_folder_closed, wrap=AS_NOBODY),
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

_LARGE: dict = {}


def large_faulty_image(test) -> None:
    """A prepare hook: 乙-c's image is 64 MiB, long enough to write that the
    program can be stopped while it does."""
    if "image" not in _LARGE:
        _LARGE["image"] = bytes(range(256)) * (64 * MIB // 256)
    test.site.routes[FAULTY_IMAGE] = image_response(_LARGE["image"])


def large_empty_list(test) -> None:
    """A prepare hook: a hero list of 4 MiB that holds no hero: the only
    request, then a read of tens of milliseconds before the prompt. (The read
    of a list is not cut short by an interrupt, so a far longer one would
    hold the signal up for longer than the second allowed.)"""
    if "list" not in _LARGE:
        _LARGE["list"] = b"[" + b" " * (4 * MIB) + b"]"
    test.site.routes[LIST_URL] = Response(
        200, headers=[("Content-Type", "application/json; charset=utf-8")], body=_LARGE["list"])


STALL = Response(200, action="stall")
SIGINT, SIGTERM, SIGHUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP

# One row per blocking point (SIGINT), and SIGTERM and SIGHUP at some of them.
# Each ends with 130 within a second of the signal, no temporary file left,
# and every image saved before it whole.
INTERRUPTS = [
    Row("SIGINT while the list is requested", 130, "interrupted", (),
        routes={LIST_URL: STALL}, stdin=KEEP_OPEN, during=signal_at(SIGINT, in_flight(LIST_URL))),
    Row("SIGINT while a page is requested", 130, "interrupted", BEFORE_FAULT,
        routes={page_url("2"): STALL}, stdin=KEEP_OPEN,
        during=signal_at(SIGINT, in_flight(page_url("2")))),
    Row("SIGINT while an image downloads", 130, "interrupted", BEFORE_FAULT,
        routes={FAULTY_IMAGE: STALL}, stdin=KEEP_OPEN,
        during=signal_at(SIGINT, in_flight(FAULTY_IMAGE))),
    Row("SIGTERM while an image downloads", 130, "interrupted", BEFORE_FAULT,
        routes={FAULTY_IMAGE: STALL}, stdin=KEEP_OPEN,
        during=signal_at(SIGTERM, in_flight(FAULTY_IMAGE))),
    Row("SIGINT while a progress line waits on a full pipe", 130, "interrupted", (),
        stdout="full", stdin=KEEP_OPEN,
        during=signal_at(SIGINT, waiting_on_the_console(after=page_url("1")))),
    Row("SIGINT while a file is written", 130, "interrupted", BEFORE_FAULT,
        routes={FAULTY_IMAGE: image_response(b"w" * (4 * MIB))}, wrap=SLOW_WRITES,
        env=not_leak_checked, stdin=KEEP_OPEN, during=interrupt_while_writing),
    Row("SIGHUP while a large file is written", 130, "interrupted", BEFORE_FAULT,
        prepare=large_faulty_image, stdin=KEEP_OPEN,
        during=signal_at(SIGHUP, stopped_when(writing_the_faulty_image, "乙-c's temporary file is written"))),
    Row("SIGINT after the last request, before the prompt", 130, "interrupted", (),
        prepare=large_empty_list, stdin=KEEP_OPEN, stdout="file",
        during=signal_at(SIGINT, stopped_when(past_the_last_request,
                                              "the list is in and the prompt not yet out"))),
    Row("SIGINT while the prompt waits on a full pipe", 130, "interrupted", (),
        routes={LIST_URL: json_response("[]")}, stdout="full", stdin=KEEP_OPEN,
        during=signal_at(SIGINT, waiting_on_the_console(after=LIST_URL))),
    Row("SIGINT at the prompt", 130, "interrupted", EVERY_IMAGE, stdin=KEEP_OPEN, prompt=True,
        during=signal_at(SIGINT, at_the_prompt)),
    Row("SIGTERM at the prompt", 130, "interrupted", EVERY_IMAGE, stdin=KEEP_OPEN, prompt=True,
        during=signal_at(SIGTERM, at_the_prompt)),
    Row("SIGHUP at the prompt", 130, "interrupted", EVERY_IMAGE, stdin=KEEP_OPEN, prompt=True,
        during=signal_at(SIGHUP, at_the_prompt)),
]


@unittest.skipIf(WINDOWS, "POSIX only: the binary itself under GNU time, faults from setpriv, prlimit, "
                          "closed descriptors and signals; test_windows.py covers Windows failures")
class FaultMatrix(E2ETestCase):
    """One test per row (test_<row name>), each with a fresh site and folder."""

    figures: list = []

    @classmethod
    def tearDownClass(cls):
        if cls.figures:
            print("\nrow | status | images kept | files lost | peak MiB | seconds | signal to exit",
                  file=sys.stderr)
            for line in cls.figures:
                print(line, file=sys.stderr)
        super().tearDownClass()

    def run_row(self, row: Row) -> None:
        if row.not_on_sanitizer_build and sanitizer_build():
            self.skipTest("waits out a real time bound: the release build's run is enough")
        self.expected = serve_heroes(self.site, HEROES)
        self.site.routes.update(row.routes)
        folder = self.workdir / "img"
        for attempt in range(1, MOMENT_TRIES + 1):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            for name, data in EARLIER.items():
                (folder / name).write_bytes(data)
            self.pid = None
            self.signalled = None
            self.gets_before = len(gets(self.site))
            if row.prepare:
                row.prepare(self)
            try:
                outcome = self.run_program(stdin=row.stdin, env=row.env() if row.env else None,
                                           wrap=row.wrap, stdout=row.stdout, timeout=120,
                                           measure=True,
                                           during=row.during(self) if row.during else None)
                break
            except MissedMoment as missed:
                if attempt == MOMENT_TRIES:
                    raise AssertionError(f"{missed}, in each of {MOMENT_TRIES} runs") from None
                print(f"{row.name}: {missed}; running it again", file=sys.stderr)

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
        elif folder.exists():
            self.assertEqual(folder.read_bytes(), b"not a folder")
        else:  # nothing at all was made in the work folder
            self.assertEqual(list(self.workdir.iterdir()), [])
        if row.max_peak_mib is not None:
            self.assertLess(outcome.peak_mib, row.max_peak_mib)
        to_exit = "-"
        if row.status == 130:
            # How quickly a signal is acted on is the behaviour under test here.
            self.assertIsNotNone(self.signalled, "the row never sent its signal")
            self.assertLess(outcome.ended - self.signalled, 1.0, "slow to act on the signal")
            to_exit = f"{outcome.ended - self.signalled:.3f}"
        kept = len(row.saved) + sum(1 for name in EARLIER if name not in row.saved)
        self.figures.append(f"{row.name} | {outcome.returncode} | {kept if folder.is_dir() else 0}"
                            f" | 0 | {outcome.peak_mib:.0f} | {outcome.seconds:.1f} | {to_exit}")


add_row_tests(FaultMatrix, NETWORK + SYSTEM + INTERRUPTS)


if __name__ == "__main__":
    unittest.main()
