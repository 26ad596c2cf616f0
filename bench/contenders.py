"""The contenders of the benchmark, how one run of each is measured, and the
check that it saved every image byte for byte."""
from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

# The header the program sends with every request; curl sends it too.
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/80.0.3987.132 Safari/537.36")
IMAGE_PATH = "/images/vemk/img201606/skin/hero-info"


@dataclass
class Contender:
    name: str
    command: list
    env: dict
    stdin: bytes | None = None        # the program waits for one line at the end
    progress_lines: bool = False      # the program prints one line per image
    output: bytes | None = None       # all it must print, for one that makes no requests


@dataclass
class Measure:
    wall: float        # seconds
    user: float
    sys: float
    peak_rss_kib: int
    server_cpu: float  # the nginx worker's CPU seconds during the run
    other_cpu: float   # CPU seconds the rest of the machine used meanwhile
    requests: int = 0
    connections: int = 0
    most_per_connection: int = 0
    extra: dict = field(default_factory=dict)

    @property
    def cpu(self) -> float:
        return self.user + self.sys


def machine_busy_seconds() -> float:
    """CPU seconds all processors have spent busy since boot (not idle or
    waiting for I/O), from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def clean_env() -> dict:
    """The environment without proxies or CA settings that would change a
    contender's path to the site or what it trusts."""
    dropped = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "CURL_HOME")
    return {k: v for k, v in os.environ.items()
            if not k.lower().endswith("_proxy") and k not in dropped}


def program(name: str, binary: Path, ca_file: Path, empty_dir: Path) -> Contender:
    env = clean_env()
    # OpenSSL's default paths: the file given, and a folder with nothing in it.
    env.update(SSL_CERT_FILE=str(ca_file), SSL_CERT_DIR=str(empty_dir), LANG="C.UTF-8")
    return Contender(name, [str(binary)], env, stdin=b"\n", progress_lines=True)


def curl(name: str, config: Path, ca_file: Path, empty_dir: Path) -> Contender:
    """curl fetching every URL of the run in order, in one process. `Connection:
    close` makes nginx close each connection after its response, so every
    request opens a new one; --no-sessionid keeps TLS sessions from being
    resumed. Only `ca_file` is trusted (the folder given is empty)."""
    command = ["curl", "-q", "--silent", "--show-error", "--compressed", "--no-sessionid",
               "-H", "Connection: close", "-A", USER_AGENT,
               "--cacert", str(ca_file), "--capath", str(empty_dir),
               "--create-dirs", "-K", str(config)]
    return Contender(name, command, clean_env())


def saved_pages(site: Path, heroes: list) -> list:
    """The hero pages as the program has them once fetched: the plain files.
    In the gzip shape libcurl inflates a page before the program sees it, so
    the bytes are the same; the inflating is in curl's time too."""
    return [site / "www-plain/web201605/herodetail" / f"{h['ename']}.shtml" for h in heroes]


def page_reading(name: str, binary: Path, site: Path, heroes: list) -> Contender:
    """The page reading alone (bench/page_reading): the program's own code on
    the saved hero pages, read whole from disk, no network. It prints the
    pages and skin names it read, which must be the site's."""
    names = sum(len(h["skins"]) for h in heroes)
    return Contender(name, [str(binary)] + [str(p) for p in saved_pages(site, heroes)],
                     clean_env(), output=f"{len(heroes)} pages, {names} skin names\n".encode())


def quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_curl_config(path: Path, heroes: list, site: str, img: str) -> int:
    """Writes curl's list of the run's URLs, in the program's order, each to a
    file of its own: the list and pages into pages/, each image as
    img/<cname>-<skin name>.jpg. Returns the number of URLs."""
    lines = [f"url = {quoted(f'https://{site}/web201605/js/herolist.json')}",
             "output = pages/herolist.json"]
    for hero in heroes:
        ename = hero["ename"]
        lines += [f"url = {quoted(f'https://{site}/web201605/herodetail/{ename}.shtml')}",
                  f"output = pages/{ename}.shtml"]
        for number, skin in enumerate(hero["skins"], start=1):
            url = f"http://{img}{IMAGE_PATH}/{ename}/{ename}-bigskin-{number}.jpg"
            lines += [f"url = {quoted(url)}",
                      f"output = {quoted('img/' + hero['cname'] + '-' + skin['name'] + '.jpg')}"]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return len(lines) // 2


def expected_images(heroes: list) -> dict:
    """{file name: (size, sha256)} of the images a run must leave in img/."""
    return {f"{h['cname']}-{s['name']}.jpg": (s["size"], s["sha256"])
            for h in heroes for s in h["skins"]}


def run_once(contender: Contender, folder: Path, server, urls: int) -> tuple:
    """Runs the contender, which must make `urls` requests, in a fresh
    `folder`; returns its Measure and the exit status, standard output and
    error (outside the timing)."""
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    out_path, err_path, rss_path = (folder / name for name in ("stdout.txt", "stderr.txt", "rss.txt"))
    # GNU time starts the contender: a child forked from this Python process
    # would carry the interpreter's resident size into its peak (ru_maxrss
    # survives exec), one forked from time carries only time's own.
    command = ["/usr/bin/time", "-f", "%M", "-o", str(rss_path)] + contender.command
    offset, server_before = server.log_offset(), server.worker_cpu_seconds()
    busy_before = machine_busy_seconds()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=folder, env=contender.env,
                                   stdin=subprocess.PIPE if contender.stdin else subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        if contender.stdin:
            process.stdin.write(contender.stdin)  # fits the pipe: read only at the end
            process.stdin.close()
        # time's own usage (a millisecond or so) plus the contender's, which it waited for.
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    busy = machine_busy_seconds() - busy_before
    process.returncode = os.waitstatus_to_exitcode(status)
    log = server.log_since(offset, expected=urls)
    peak_kib = int(rss_path.read_text().split()[-1])
    server_cpu = server.worker_cpu_seconds() - server_before
    # Clock ticks make this rough (±0.02 s); it tells a quiet machine from a busy one.
    other = max(0.0, busy - usage.ru_utime - usage.ru_stime - server_cpu)
    measure = Measure(wall, usage.ru_utime, usage.ru_stime, peak_kib, server_cpu, other,
                      log.requests, log.connections, log.most_per_connection,
                      {"statuses": log.statuses})
    return measure, process.returncode, out_path.read_bytes(), err_path.read_bytes()


def file_digest(path: Path) -> tuple:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
            size += len(chunk)
    return size, digest.hexdigest()


def check_run(contender: Contender, folder: Path, result: tuple, want: dict, urls: int) -> list:
    """What is wrong with one run: exit status, saved images (names, sizes,
    SHA-256 against the site's own files), progress lines, requests and
    connections as nginx logged them. Empty when all is right."""
    measure, code, out, err = result
    faults = []
    if code != 0:
        faults.append(f"exit status {code}: {err.decode(errors='replace')[-400:]}")
    if contender.output is not None:
        if out != contender.output:
            faults.append(f"printed {out.decode(errors='replace').strip()!r}, "
                          f"want {contender.output.decode().strip()!r}")
        if measure.requests != 0:
            faults.append(f"nginx logged {measure.requests} requests, want none")
        return faults
    img = folder / "img"
    have = {p.name: p for p in img.iterdir()} if img.is_dir() else {}
    missing = sorted(set(want) - set(have))
    extra = sorted(set(have) - set(want))
    if missing or extra:
        faults.append(f"{len(missing)} images missing (e.g. {missing[:2]}), "
                      f"{len(extra)} unexpected (e.g. {extra[:2]})")
    wrong = [name for name in sorted(set(want) & set(have)) if file_digest(have[name]) != want[name]]
    if wrong:
        faults.append(f"{len(wrong)} images differ from the site's (e.g. {wrong[:2]})")
    lines = out.count(b"\n")
    if contender.progress_lines and lines != len(want):
        faults.append(f"{lines} progress lines for {len(want)} images")
    if measure.requests != urls or measure.extra["statuses"] != {"200": urls}:
        faults.append(f"nginx logged {measure.requests} requests {measure.extra['statuses']}, "
                      f"want {urls} answered 200")
    if measure.connections != measure.requests or measure.most_per_connection > 1:
        faults.append(f"{measure.requests} requests on {measure.connections} connections "
                      f"(up to {measure.most_per_connection} on one)")
    return faults
