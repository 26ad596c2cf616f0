"""Helpers for end-to-end test cases: run the program against a FakeSite.

A case subclasses E2ETestCase, fills ``self.site.routes`` and calls
``self.run_program()``; see README.md beside this file.
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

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


def shown_path(name: str) -> str:
    """The image file `name` as a failure report names it: ./img/name or .\\img\\name."""
    return (".\\img\\" if WINDOWS else "./img/") + name


def program_command(binary=None) -> list:
    """The command line that starts the program (behind its wrapper, if any)."""
    return [*WRAPPER, str(Path(binary) if binary else binary_path())]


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


@dataclass
class RunResult:
    """Exit status and raw output of one program run."""

    returncode: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        """stdout decoded as UTF-8 (bad bytes replaced)."""
        return self.stdout.decode("utf-8", errors="replace")

    @property
    def err(self) -> str:
        """stderr decoded as UTF-8 (bad bytes replaced)."""
        return self.stderr.decode("utf-8", errors="replace")


def _shown(data: Optional[bytes]) -> str:
    """The tail of captured output, for a failure message."""
    return (data or b"")[-OUTPUT_SHOWN:].decode("utf-8", errors="replace")


def run_program(site: FakeSite, workdir, stdin: Optional[bytes] = b"\n",
                env: Optional[dict] = None, timeout: float = 60, args=(),
                binary=None, wrap=()) -> RunResult:
    """Run the program in ``workdir`` through ``site``; kill it on timeout.

    ``stdin`` is fed as bytes; None means stdin is /dev/null. ``args`` are
    extra command-line arguments, ``binary`` overrides the program path,
    ``wrap`` is a command prefix (``["unshare", "-n"]``) to run it under.
    A missing binary or a timeout raises AssertionError (a test failure).
    """
    program = Path(binary) if binary else binary_path()
    if not program.is_file():
        raise AssertionError(
            f"program not found at {program}: build it or set SKIN_DOWNLOADER")
    proc = subprocess.Popen(
        [*wrap, *program_command(program), *args],
        cwd=str(workdir),
        env=program_env(site, env),
        stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        stdout, stderr = proc.communicate(input=stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        stdout, stderr = _kill(proc)
        raise AssertionError(
            f"{program.name} did not finish within {timeout}s and was killed\n"
            f"--- stdout ---\n{_shown(stdout)}\n--- stderr ---\n{_shown(stderr)}\n"
            f"--- site ---\n{site.describe()}") from None
    return RunResult(proc.returncode, stdout, stderr)


def _kill(proc: subprocess.Popen) -> tuple:
    """Kill the program's process group and collect what it printed."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        return proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        return b"", b""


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

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = CertAuthority()
        cls.addClassCleanup(cls.ca.close)

    def setUp(self):
        super().setUp()
        self.workdir = Path(tempfile.mkdtemp(prefix="e2e-work-"))
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.site = FakeSite(ca=self.ca)
        self.site.start()
        self.addCleanup(self.site.stop)
        self.addCleanup(self._check_route_errors)

    def _check_route_errors(self):
        """Fail loudly when a route callable raised during the test."""
        if self.site.errors:
            raise AssertionError("a route raised:\n" + "\n".join(self.site.errors))

    def run_program(self, stdin: Optional[bytes] = b"\n", env: Optional[dict] = None,
                    timeout: float = 60, args=(), binary=None, wrap=()) -> RunResult:
        """run_program() against this test's site and work folder."""
        return run_program(self.site, self.workdir, stdin=stdin, env=env,
                           timeout=timeout, args=args, binary=binary, wrap=wrap)

    def img_files(self) -> dict:
        """{name: bytes} of the files the program wrote under img/."""
        return read_img_files(self.workdir)
