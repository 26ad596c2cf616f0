"""Helpers for end-to-end test cases: run the program against a FakeSite.

A case subclasses E2ETestCase, fills ``self.site.routes`` and calls
``self.run_program()``; see README.md beside this file.
"""

from __future__ import annotations

import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Callable, Optional

from fake_site import CertAuthority, FakeSite, Request, Response

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BINARY = REPO_ROOT / "build" / "skin_downloader"
OUTPUT_SHOWN = 4000  # bytes of stdout/stderr quoted in a failure message


def binary_path() -> Path:
    """The program under test: $SKIN_DOWNLOADER or <repo>/build/skin_downloader."""
    return Path(os.environ.get("SKIN_DOWNLOADER") or DEFAULT_BINARY)


# A Windows build (a .exe) runs through wine, or through $SKIN_DOWNLOADER_WRAPPER when set.
WINDOWS = binary_path().suffix.lower() == ".exe"
WRAPPER = shlex.split(os.environ.get("SKIN_DOWNLOADER_WRAPPER") or ("wine" if WINDOWS else ""))
# What the program ends a line with, and how it names a saved file in a failure report.
LINE_END = b"\r\n" if WINDOWS else b"\n"
# The one User-Agent the program sends with every request.
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/80.0.3987.132 Safari/537.36")


def program_accepted_codings() -> str:
    """The Accept-Encoding the program sends, read from where the program defines it
    (`accepted_codings` in site/content_coding.h), so that a coding added there is expected
    here without a second copy. Raises when the header no longer defines it as one literal."""
    header = REPO_ROOT / "site" / "content_coding.h"
    found = re.search(r'^constexpr char accepted_codings\[\] = "([^"\\]*)";$',
                      header.read_text(encoding="utf-8"), re.MULTILINE)
    if not found:
        raise RuntimeError(f"{header}: no line `constexpr char accepted_codings[] = \"...\";`")
    return found.group(1)


# The one Accept-Encoding the program sends with every request.
ACCEPT_ENCODING = program_accepted_codings()


@lru_cache(maxsize=None)
def sanitizer_build(binary=None) -> bool:
    """True when the program is built with AddressSanitizer: said by
    $SKIN_DOWNLOADER_SANITIZED (1 or 0) when set, else read from the binary,
    which then names the sanitizer's start-up function."""
    said = os.environ.get("SKIN_DOWNLOADER_SANITIZED")
    if said:
        return said != "0"
    program = Path(binary) if binary else binary_path()
    return program.is_file() and b"__asan_init" in program.read_bytes()


def shown_path(name: str) -> str:
    """The image file `name` as a failure report names it: ./img/name or .\\img\\name."""
    return (".\\img\\" if WINDOWS else "./img/") + name


def program_command(binary=None) -> list:
    """The command line that starts the program (behind its wrapper, if any).

    Only a Windows program goes through wine: a helper binary such as sh,
    handed over in the harness's own tests, runs as it is.
    """
    program = Path(binary) if binary else binary_path()
    wrapped = not WINDOWS or program.suffix.lower() == ".exe"
    return [*(WRAPPER if wrapped else []), str(program)]


def program_env(site: FakeSite, env: Optional[dict] = None) -> dict:
    """The environment the program runs with.

    The current environment without any proxy or CA settings, then the fake
    site's proxy and CA, LANG=C.UTF-8, and finally ``env`` (None removes).
    """
    result = {
        k: v for k, v in os.environ.items()
        if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")
    }
    result.update(
        https_proxy=site.proxy_url,
        http_proxy=site.proxy_url,
        SSL_CERT_FILE=site.ca_file,
        LANG="C.UTF-8",
    )
    if WINDOWS:
        result.setdefault("WINEDEBUG", "-all")  # wine's own notes would land on stderr
    for key, value in (env or {}).items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = value
    return result


KEEP_OPEN = object()  # standard input: a pipe that stays open and silent until the end
WAIT = 30  # seconds any wait on the program's progress may take


@dataclass
class RunResult:
    """Exit status and raw output of one program run.

    ``peak_mib`` is the program's maximum resident size when the run was
    measured, else None; ``seconds`` the time from start to exit; ``ended``
    the time.monotonic() at which its exit was seen, to compare with the
    moment a ``during`` hook acted.
    """

    returncode: int
    stdout: bytes
    stderr: bytes
    peak_mib: Optional[float] = None
    seconds: float = 0.0
    ended: float = 0.0

    @property
    def out(self) -> str:
        """stdout decoded as UTF-8 (bad bytes replaced)."""
        return self.stdout.decode("utf-8", errors="replace")

    @property
    def err(self) -> str:
        """stderr decoded as UTF-8 (bad bytes replaced)."""
        return self.stderr.decode("utf-8", errors="replace")


class Terminal:
    """A pseudo-terminal to give the program as any of its standard streams.

    What the program writes to it collects in ``output``; ``type(data)``
    sends keys. The harness closes the program's end once it has started.
    """

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.output = bytearray()
        self._ended = threading.Event()

    def type(self, data: bytes) -> None:
        os.write(self.master, data)

    def _collect(self) -> threading.Thread:
        # Another process (a console host under wine) may keep the terminal
        # open after the program ends; reading stops once nothing more comes.
        def read():
            while True:
                if not select.select([self.master], [], [], 0.05)[0]:
                    if self._ended.is_set():
                        return
                    continue
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: every other end of it is closed
                    return
                if not chunk:
                    return
                self.output.extend(chunk)
        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        return thread

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class FullPipe:
    """Standard output as a pipe filled to the brim that nobody reads while
    the program runs: its first write blocks. What the program managed to
    write comes back as the run's stdout."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.write_end, False)
        self.filler = 0
        try:
            while True:
                self.filler += os.write(self.write_end, bytes(4096))
        except BlockingIOError:
            pass
        os.set_blocking(self.write_end, True)

    def program_started(self) -> None:
        """Leaves the program (and its wrappers) the only writers."""
        os.close(self.write_end)
        self.write_end = -1

    def drain(self) -> bytes:
        """Everything in the pipe after the filler, once every writer is gone;
        closes the pipe."""
        if self.write_end >= 0:
            os.close(self.write_end)
        data = bytearray()
        while chunk := os.read(self.read_end, 65536):
            data.extend(chunk)
        os.close(self.read_end)
        return bytes(data[self.filler:])


def _shown(data: Optional[bytes]) -> str:
    """The tail of captured output, for a failure message."""
    return bytes(data or b"")[-OUTPUT_SHOWN:].decode("utf-8", errors="replace")


def _collect(stream, into: bytearray) -> threading.Thread:
    """Reads a pipe into `into` on a thread of its own until its end."""
    def read():
        for chunk in iter(lambda: stream.read1(65536), b""):
            into.extend(chunk)
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def wait_until(predicate, what: str, limit: float = WAIT) -> None:
    """Polls predicate() until it holds; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.01)


def _child_of(parent: int) -> int:
    """The one child process of `parent` (GNU time's child: the program)."""
    children = Path(f"/proc/{parent}/task/{parent}/children")
    wait_until(lambda: children.read_text().split(), "the program has started")
    return int(children.read_text().split()[0])


class _Streams:
    """The program's three standard streams, made from the run's modes."""

    def __init__(self, stdin, stdout, stderr):
        self.stdin, self.stdout, self.stderr = stdin, stdout, stderr
        self.out, self.err = bytearray(), bytearray()
        self.readers = []
        self.to_close_after_start = []
        self.err_file = None
        self.out_file = tempfile.TemporaryFile() if stdout == "file" else None
        self.closes_stdout = stdout == "closed"
        if isinstance(stdout, str) and stdout == "full":
            self.stdout = FullPipe()

    def popen_arguments(self) -> dict:
        stdin = (subprocess.DEVNULL if self.stdin is None
                 else self.stdin.slave if isinstance(self.stdin, Terminal) else subprocess.PIPE)
        if isinstance(self.stdout, Terminal):
            stdout = self.stdout.slave
        elif isinstance(self.stdout, FullPipe):
            stdout = self.stdout.write_end
        elif self.stdout == "reader_gone":
            read_end, stdout = os.pipe()
            os.close(read_end)
            self.to_close_after_start.append(stdout)
        elif self.out_file is not None:
            stdout = self.out_file
        elif self.stdout in ("pipe", "closed"):
            stdout = subprocess.PIPE  # "closed": the wrapper closes it before the program starts
        else:
            raise ValueError(f"unknown stdout mode {self.stdout!r}")
        if isinstance(self.stderr, Terminal):
            stderr = self.stderr.slave
        elif self.stderr == "pipe":
            stderr = subprocess.PIPE
        else:
            self.err_file = open(self.stderr, "wb")
            stderr = self.err_file
        return dict(stdin=stdin, stdout=stdout, stderr=stderr)

    def started(self, proc: subprocess.Popen) -> None:
        """Closes this side's copies of the program's ends and starts the readers."""
        for fd in self.to_close_after_start:
            os.close(fd)
        for terminal in {s for s in (self.stdin, self.stdout, self.stderr)
                         if isinstance(s, Terminal)}:
            os.close(terminal.slave)
            terminal.slave = -1
            self.readers.append(terminal._collect())
        if isinstance(self.stdout, FullPipe):
            self.stdout.program_started()
        if proc.stdout is not None:
            self.readers.append(_collect(proc.stdout, self.out))
        if proc.stderr is not None:
            self.readers.append(_collect(proc.stderr, self.err))
        if isinstance(self.stdin, (bytes, bytearray)):
            try:
                proc.stdin.write(self.stdin)
                proc.stdin.close()
            except BrokenPipeError:
                pass

    def output_so_far(self) -> bytearray:
        """What a `during` hook sees: standard output (or the terminal) so far."""
        return self.stdout.output if isinstance(self.stdout, Terminal) else self.out

    def finish(self, proc: subprocess.Popen) -> tuple:
        """Closes what is left and returns (stdout, stderr) bytes."""
        if proc.stdin is not None and not proc.stdin.closed:
            proc.stdin.close()
        for terminal in (self.stdin, self.stdout, self.stderr):
            if isinstance(terminal, Terminal):
                terminal._ended.set()
        for reader in self.readers:
            reader.join(10)
        for stream in (proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()
        out = bytes(self.output_so_far())
        if isinstance(self.stdout, FullPipe):
            out = self.stdout.drain()
        elif self.out_file is not None:
            self.out_file.seek(0)
            out = self.out_file.read()
            self.out_file.close()
        err = bytes(self.err)
        if self.err_file is not None:
            self.err_file.close()
            err = Path(self.stderr).read_bytes()
        elif isinstance(self.stderr, Terminal) and self.stderr is not self.stdout:
            err = bytes(self.stderr.output)
        return out, err


def run_program(site: FakeSite, workdir, stdin=b"\n", env: Optional[dict] = None,
                timeout: float = 60, args=(), binary=None, wrap=(), stdout="pipe",
                stderr="pipe", during: Optional[Callable] = None,
                measure: bool = False) -> RunResult:
    """Runs the program in ``workdir`` through ``site`` and waits for its end.

    - ``stdin``: bytes fed then closed; None for /dev/null; KEEP_OPEN for a
      pipe that stays open and silent; a Terminal.
    - ``stdout``: "pipe" (captured); "closed" (no descriptor 1 at all);
      "reader_gone" (a pipe whose only reader closed before the start);
      "full" (a full pipe nobody reads until the end); "file" (an unnamed
      file: while the program is stopped, /proc/PID/fd/1 holds all it has
      written, where a pipe's reader may lag behind); a Terminal.
    - ``stderr``: "pipe" (captured); a Terminal; a file path to write it to
      (its bytes come back as the result's stderr).
    - ``args`` are extra arguments, ``binary`` overrides the program path,
      ``wrap`` is a command prefix (``["unshare", "-n"]``) that ends by
      exec'ing the program, so the program keeps the wrapper's process id.
    - ``during(pid, out)`` runs while the program does, with the program's
      process id and a bytearray that grows with its standard output (not
      with "file").
    - ``measure``: run it as the child of GNU time, which reads its peak
      resident size (the test process's own size never counts).

    A missing binary, a run past ``timeout`` (the process group is killed)
    or a failing ``during`` hook fails the test with the output so far.
    """
    program = Path(binary) if binary else binary_path()
    if not program.is_file():
        raise AssertionError(
            f"program not found at {program}: build it or set SKIN_DOWNLOADER")
    streams = _Streams(stdin, stdout, stderr)
    prefix = ["bash", "-c", 'exec "$@" >&-', "bash"] if streams.closes_stdout else []
    with tempfile.TemporaryDirectory(prefix="e2e-time-") as scratch:
        peak_file = Path(scratch) / "peak"
        measurer = ["/usr/bin/time", "-f", "%M", "-o", str(peak_file)] if measure else []
        started = time.monotonic()
        proc = subprocess.Popen(
            [*measurer, *prefix, *wrap, *program_command(program), *args],
            cwd=str(workdir), env=program_env(site, env), start_new_session=True,
            **streams.popen_arguments())
        terminals = {s for s in (stdin, stdout, stderr) if isinstance(s, Terminal)}
        try:
            streams.started(proc)
            if during is not None:
                during(_child_of(proc.pid) if measure else proc.pid, streams.output_so_far())
            proc.wait(timeout)
            ended = time.monotonic()
        except BaseException as failure:
            _kill(proc)
            out, err = streams.finish(proc)
            for terminal in terminals:
                terminal.close()
            if isinstance(failure, subprocess.TimeoutExpired):
                raise AssertionError(
                    f"{program.name} did not finish within {timeout}s and was killed\n"
                    f"--- stdout ---\n{_shown(out)}\n--- stderr ---\n{_shown(err)}\n"
                    f"--- site ---\n{site.describe()}") from None
            raise
        out, err = streams.finish(proc)
        for terminal in terminals:
            terminal.close()
        peak = None
        if measure:
            # GNU time may put "Command exited with non-zero status N" first.
            peak = int(peak_file.read_text().split()[-1]) / 1024
    return RunResult(proc.returncode, out, err, peak, ended - started, ended)


def _kill(proc: subprocess.Popen) -> None:
    """Kills the program's process group and reaps it."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def leftovers(workdir) -> list:
    """Temporary download files left in img/ (img/.download-*)."""
    folder = Path(workdir) / "img"
    if not folder.is_dir():
        return []
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".download-"))


def read_img_files(workdir) -> dict:
    """{relative name: bytes} of every file under workdir/img ({} if absent)."""
    root = Path(workdir) / "img"
    if not root.is_dir():
        return {}
    return {
        path.relative_to(root).as_posix(): path.read_bytes()
        for path in sorted(root.rglob("*")) if path.is_file()
    }


# --------------------------------------------------------------------------
# Response builders


def json_response(obj_or_text, content_type: str = "application/json; charset=utf-8",
                  status: int = 200, headers=(), action=None) -> Response:
    """A JSON reply; str/bytes are sent verbatim, anything else is dumped."""
    if isinstance(obj_or_text, (str, bytes)):
        body = obj_or_text
    else:
        body = json.dumps(obj_or_text, ensure_ascii=False)
    return Response(status, headers=[("Content-Type", content_type), *headers],
                    body=body, action=action)


def html_response(text_or_bytes, content_type: str = "text/html; charset=utf-8",
                  status: int = 200, headers=(), action=None) -> Response:
    """An HTML page; str is encoded as UTF-8."""
    return Response(status, headers=[("Content-Type", content_type), *headers],
                    body=text_or_bytes, action=action)


def image_response(data: bytes, content_type: str = "image/jpeg",
                   status: int = 200, headers=(), action=None) -> Response:
    """An image (or any binary) reply."""
    return Response(status, headers=[("Content-Type", content_type), *headers],
                    body=data, action=action)


def redirect(location: str, status: int = 302, headers=()) -> Response:
    """A redirect to ``location`` with a tiny body."""
    return Response(status, headers=[("Location", location), *headers],
                    body=b"moved\n")


def in_turn(*responses: Response):
    """A route that answers with each response in order, then repeats the last.

    Useful for a resource that fails first and works on a retry.
    """
    remaining = list(responses)

    def route(_request: Request) -> Response:
        return remaining.pop(0) if len(remaining) > 1 else remaining[0]

    return route


# --------------------------------------------------------------------------
# Base test case


class E2ETestCase(unittest.TestCase):
    """A fresh work folder and a started FakeSite for every test.

    The test CA is made once per class (certificates are cached in it); each
    test gets its own site, so routes and logs never leak between tests.
    A route callable that raised makes the test error out at cleanup.
    """

    ca: CertAuthority
    site_host = "127.0.0.1"  # the loopback address the site listens on

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = CertAuthority()
        cls.addClassCleanup(cls.ca.close)

    def setUp(self):
        super().setUp()
        self.workdir = Path(tempfile.mkdtemp(prefix="e2e-work-"))
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.site = FakeSite(ca=self.ca, host=self.site_host)
        self.site.start()
        self.addCleanup(self.site.stop)
        self.addCleanup(self._check_route_errors)

    def _check_route_errors(self):
        """Fail loudly when a route callable raised during the test."""
        if self.site.errors:
            raise AssertionError("a route raised:\n" + "\n".join(self.site.errors))

    def run_program(self, stdin=b"\n", env: Optional[dict] = None, timeout: float = 60,
                    args=(), binary=None, wrap=(), **modes) -> RunResult:
        """run_program() against this test's site and work folder; ``modes``
        are its stdout, stderr, during and measure options."""
        return run_program(self.site, self.workdir, stdin=stdin, env=env, timeout=timeout,
                           args=args, binary=binary, wrap=wrap, **modes)

    def img_files(self) -> dict:
        """{name: bytes} of the files the program wrote under img/."""
        return read_img_files(self.workdir)


def _slug(name: str) -> str:
    return "_".join("".join(c if c.isalnum() else " " for c in name.lower()).split())


def add_row_tests(case: type, rows, run: str = "run_row", prefix: str = "test") -> None:
    """Gives `case` one test per row, <prefix>_<row name as a slug>, that calls case.<run>(row).

    A row is then a test of its own: it can be run alone by its name
    (run_e2e.py -k <part of the name>) and shows alone when it fails or is skipped.
    A row's name stays the same when rows are added or moved; two rows whose
    names give the same slug (or a slug that names another test) are refused.
    """
    def row_test(row):
        def test(self):
            getattr(self, run)(row)
        test.__doc__ = row.name
        return test

    for row in rows:
        slug = _slug(row.name)
        name = f"{prefix}_{slug}"
        if not slug or hasattr(case, name):
            raise ValueError(f"{case.__name__}: row {row.name!r} gives the test name {name!r}, "
                             "which is empty or taken: name the row apart")
        setattr(case, name, row_test(row))

