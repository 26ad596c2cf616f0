"""The program's instructions against the limit of what it has to do.

The limit L is curl fetching the same URLs one at a time on fresh connections
(the floor) plus the program's own page reading alone (bench/page_reading, on
the same pages); callgrind counts the instructions of each (user space, every
thread), which repeat within a fraction of a percent from run to run. A small
site of the benchmark's generator, both shapes: pages as they are and
gzip-coded. bench/README.md has the figures of the full-size site.
"""

from __future__ import annotations

import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from fake_site import Response
from game_site import LIST_URL, image_url, page_url
from harness import (REPO_ROOT, USER_AGENT, WINDOWS, E2ETestCase, binary_path, html_response,
                     image_response, json_response, program_env, sanitizer_build)

# The most the program may take, in instructions, per instruction of L.
GOAL = 1.03
HEROES = 3


def page_reading_path() -> Path | None:
    named = os.environ.get("SKIN_PAGE_READING")
    if named:
        return Path(named)
    built = binary_path().parent / "bench" / "page_reading" / "page_reading"
    return built if built.is_file() else None


def missing() -> str:
    """Why the count cannot be taken here; empty when it can."""
    if WINDOWS:
        return "callgrind counts Linux programs"
    if sanitizer_build():
        return "a sanitizer build does not run under valgrind"
    for tool in ("valgrind", "callgrind_annotate", "curl"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-deps.sh installs it)"
    path = page_reading_path()
    if path is None or not path.is_file():
        return "no page reading program (bench/page_reading; SKIN_PAGE_READING names it)"
    return ""


def callgrind(folder: Path, name: str, command: list, env: dict, stdin: bytes | None,
              wrapper: tuple = ()) -> int:
    """Runs the command under callgrind in a folder of its own (through
    `wrapper`, a command that ends by running its arguments); its
    instructions."""
    out = folder / f"{name}.callgrind"
    run_folder = folder / name
    run_folder.mkdir()
    result = subprocess.run(list(wrapper) + ["valgrind", "--tool=callgrind", "--quiet",
                                             f"--callgrind-out-file={out}"] + command,
                            cwd=run_folder, env=env, input=stdin, capture_output=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"{name} exited with status {result.returncode}: "
                             + result.stderr.decode(errors="replace")[-2000:])
    for line in out.read_text(errors="replace").splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise AssertionError(f"no total in {out}")


def system_store(folder: Path, ca_file: str) -> tuple:
    """A command prefix that runs its arguments with /etc/ssl/certs replaced,
    for them alone, by a copy whose bundle and hashed names also hold the
    site's CA, as on a system that trusts the site; empty where no mount
    namespace can be made (it needs root)."""
    if not Path("/etc/ssl/certs/ca-certificates.crt").is_file() or shutil.which("unshare") is None:
        return ()
    wrapper = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(folder))
    shutil.copytree("/etc/ssl/certs", folder, symlinks=True)
    shutil.copy(ca_file, folder / "e2e-site-ca.pem")
    bundle = folder / "ca-certificates.crt"
    text = Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()
    bundle.unlink()
    bundle.write_bytes(text + b"\n" + Path(ca_file).read_bytes())
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    if subprocess.run(list(wrapper) + ["true"], capture_output=True).returncode != 0:
        return ()
    return wrapper


def quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


@unittest.skipIf(missing(), missing())
class InstructionCount(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.made = Path(tempfile.mkdtemp(prefix="e2e-site-"))
        self.addCleanup(shutil.rmtree, self.made, True)
        subprocess.run([sys.executable, str(REPO_ROOT / "bench" / "make_site.py"), "--out",
                        str(self.made), "--heroes", str(HEROES), "--big-mib", "1"],
                       check=True, capture_output=True)
        self.heroes = json.loads((self.made / "manifest.json").read_text())["heroes"]

    def serve(self, gzipped: bool) -> list:
        """The site's routes in one shape; the pages' files."""
        listing = [{"ename": h["ename"], "cname": h["cname"]} for h in self.heroes]
        self.site.routes[LIST_URL] = json_response(listing)
        pages = []
        for hero in self.heroes:
            ename = str(hero["ename"])
            path = self.made / "www-plain/web201605/herodetail" / f"{ename}.shtml"
            pages.append(path)
            page = path.read_bytes()
            self.site.routes[page_url(ename)] = (
                Response(200, headers=[("Content-Type", "text/html"),
                                       ("Content-Encoding", "gzip")],
                         body=gzip.compress(page, 6, mtime=0))
                if gzipped else html_response(page, content_type="text/html"))
            for number in range(1, len(hero["skins"]) + 1):
                image = (self.made / "img/images/vemk/img201606/skin/hero-info" / ename
                         / f"{ename}-bigskin-{number}.jpg").read_bytes()
                self.site.routes[image_url(ename, number)] = image_response(image)
        return pages

    def floor_command(self, folder: Path) -> list:
        """curl with the program's URLs in order, each to a file, a fresh
        connection and full handshake per request, trusting the site's CA."""
        lines = [f"url = {quoted(LIST_URL)}", "output = pages/herolist.json"]
        for hero in self.heroes:
            ename = str(hero["ename"])
            lines += [f"url = {quoted(page_url(ename))}", f"output = pages/{ename}.shtml"]
            for number, skin in enumerate(hero["skins"], start=1):
                lines += [f"url = {quoted(image_url(ename, number))}",
                          f"output = {quoted('img/' + hero['cname'] + '-' + skin['name'] + '.jpg')}"]
        config = folder / "curl.conf"
        config.write_text("\n".join(lines) + "\n", encoding="utf-8")
        empty = folder / "no-certs"
        empty.mkdir()
        return ["curl", "-q", "--silent", "--show-error", "--compressed", "--no-sessionid",
                "-H", "Connection: close", "-A", USER_AGENT, "--proxy", self.site.proxy_url,
                "--cacert", self.site.ca_file, "--capath", str(empty), "--create-dirs",
                "-K", str(config)]

    def test_the_program_stays_within_the_goal_of_the_floor_and_the_page_reading(self):
        # (label, pages gzip-coded, the program trusts the system's store rather than
        # SSL_CERT_FILE). Reading the whole system bundle once cost more than the goal allows.
        rows = [("plain", False, False), ("gzip", True, False), ("system store", False, True)]
        limits = {}  # the floor and the page reading, by shape
        for label, gzipped, system in rows:
            with self.subTest(label):
                folder = self.workdir / label.replace(" ", "-")
                folder.mkdir()
                pages = self.serve(gzipped)
                env = program_env(self.site)
                wrapper = ()
                if system:
                    wrapper = system_store(folder / "certs", self.site.ca_file)
                    if not wrapper:
                        self.skipTest("the system store is tried in a mount namespace: needs root")
                    env = program_env(self.site, {"SSL_CERT_FILE": None})
                program = callgrind(folder, "program", [str(binary_path())], env, b"\n", wrapper)
                self.assertEqual(len(list((folder / "program" / "img").iterdir())),
                                 sum(len(h["skins"]) for h in self.heroes))
                if gzipped not in limits:
                    env = {k: v for k, v in os.environ.items()
                           if not k.lower().endswith("_proxy")}
                    limits[gzipped] = (
                        callgrind(folder, "floor", self.floor_command(folder), env, None),
                        callgrind(folder, "pages", [str(page_reading_path())]
                                  + [str(p) for p in pages], env, None))
                floor, reading = limits[gzipped]
                limit = floor + reading
                self.assertLessEqual(
                    program / limit, GOAL,
                    f"{label}: program {program:,} instructions, floor {floor:,}, page reading "
                    f"{reading:,}: program / L = {program / limit:.4f}")

if __name__ == "__main__":
    unittest.main()
