"""The local site for the benchmark: nginx started with its own prefix and
configuration, the hero list it serves, and its access log read back per run."""
from __future__ import annotations

import gzip
import json
import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The two shapes of the site: hero pages and hero list served as they are, or
# gzip-coded (nginx's gzip_static, from the precompressed copies beside them).
SHAPES = ("plain", "gzip")
SHAPE_FOLDERS = {"plain": "www-plain", "gzip": "www"}


@dataclass
class LogSlice:
    """What the access log says about one run."""
    requests: int
    connections: int             # distinct $connection values
    most_per_connection: int     # highest $connection_requests
    statuses: dict


class SiteServer:
    """nginx serving `site` (made by make_site.py): HTTPS on site_port with the
    certificate in `certs`, plain HTTP on img_port, both on 127.0.0.1. The
    HTTPS root is a link in the prefix to the folder of one site shape, so a
    shape is chosen between runs without touching nginx."""

    def __init__(self, prefix: Path, site: Path, certs: Path, site_port: int, img_port: int):
        self.prefix, self.site, self.certs = prefix, site, certs
        self.site_port, self.img_port = site_port, img_port
        self.process: subprocess.Popen | None = None
        self.worker_pid = 0
        self.log_path = prefix / "access.log"
        self.shape = ""

    def start(self) -> None:
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.prefix / "tmp" / name).mkdir(parents=True, exist_ok=True)
        text = (HERE / "nginx.conf.in").read_text()
        for key, value in (("PREFIX", self.prefix), ("CERTS", self.certs), ("SITE", self.site),
                           ("SITE_PORT", self.site_port), ("IMG_PORT", self.img_port)):
            text = text.replace(f"@{key}@", str(value))
        conf = self.prefix / "nginx.conf"
        conf.write_text(text)
        self.use_shape(SHAPES[0])
        self.process = subprocess.Popen(
            ["nginx", "-p", str(self.prefix), "-c", str(conf), "-e", str(self.prefix / "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_until_listening(10.0)
        self.worker_pid = self._find_worker()

    def stop(self) -> None:
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGQUIT)  # graceful: the worker ends, then the master
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)

    def _wait_until_listening(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx exited at start:\n" + self._error_log())
            if all(_accepts(port) for port in (self.site_port, self.img_port)):
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not start listening:\n" + self._error_log())

    def _error_log(self) -> str:
        path = self.prefix / "error.log"
        return path.read_text(errors="replace") if path.exists() else "(no error log)"

    def _find_worker(self) -> int:
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.process.pid:
                    return int(entry.name)
        return 0

    def worker_cpu_seconds(self) -> float:
        """user+sys CPU time the nginx worker has used so far (0 if unknown)."""
        if not self.worker_pid:
            return 0.0
        fields = Path(f"/proc/{self.worker_pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def use_shape(self, shape: str) -> None:
        """Serves the site in this shape from the next request on."""
        if shape == self.shape:
            return
        link, temporary = self.prefix / "www", self.prefix / "www.new"
        if temporary.is_symlink():
            temporary.unlink()
        temporary.symlink_to(self.site / SHAPE_FOLDERS[shape])
        os.replace(temporary, link)
        self.shape = shape

    def serve_hero_list(self, heroes: list) -> None:
        """Makes the served hero list these manifest entries, in order, in
        every shape."""
        listing = [{"ename": h["ename"], "cname": h["cname"], "title": h["cname"],
                    "new_type": 0, "hero_type": 1 + h["ename"] % 6,
                    "skin_name": "|".join(s["name"] for s in h["skins"])} for h in heroes]
        data = json.dumps(listing, ensure_ascii=False).encode()
        coded = gzip.compress(data, 6, mtime=0)
        for shape, files in (("plain", (("herolist.json", data),)),
                             ("gzip", (("herolist.json", data), ("herolist.json.gz", coded)))):
            folder = self.site / SHAPE_FOLDERS[shape] / "web201605/js"
            folder.mkdir(parents=True, exist_ok=True)
            for name, body in files:
                temporary = folder / (name + ".new")
                temporary.write_bytes(body)
                os.replace(temporary, folder / name)

    def log_offset(self) -> int:
        return self.log_path.stat().st_size if self.log_path.exists() else 0

    def log_since(self, offset: int, expected: int = 0, patience: float = 5.0) -> LogSlice:
        """The log's lines from `offset` on. nginx writes a request's line after
        the response has gone out, so a client can be done before its last line
        is written: up to `patience` seconds are given for `expected` lines."""
        deadline = time.monotonic() + patience
        while True:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                text = f.read().decode(errors="replace")
            lines = text.split("\n")[:-1]  # whole lines only
            if len(lines) >= expected or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        connections, most, statuses = set(), 0, {}
        for line in lines:
            # $msec $request_time $connection $connection_requests $server_port $status ...
            fields = line.split()
            connections.add(fields[2])
            most = max(most, int(fields[3]))
            statuses[fields[5]] = statuses.get(fields[5], 0) + 1
        return LogSlice(len(lines), len(connections), most, statuses)


def _accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False
