"""What the benchmark prints: the machine and sources, tables of medians,
paired ratios, and the targets with their verdicts."""
from __future__ import annotations

import datetime
import os
import platform
import statistics
import subprocess
import time
from pathlib import Path

from contenders import machine_busy_seconds

HERE = Path(__file__).resolve().parent

MIB = 1 << 20
SCALES = (0, 1, 4, 16)  # the scale series' sizes, in N heroes; 0 is start-up alone


def median(values: list) -> float:
    return statistics.median(values) if values else float("nan")


def spread(values: list) -> str:
    return f"{min(values):.3g}–{max(values):.3g}" if values else "-"


def table(title: str, results: dict, sizes: dict) -> str:
    """One row per contender: medians over the measured runs, with the range of
    wall times."""
    head = (f"{title}\n"
            "| contender | runs | wall s (range) | CPU s (user+sys) | peak RSS MiB "
            "| ms/image | conns/requests | nginx CPU s | others' CPU s |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    rows = []
    for name, runs in results.items():
        wall = [m.wall for m in runs]
        images = sizes[name]["images"]
        per_image = f"{1000 * median(wall) / images:.2f}" if images else "-"
        rows.append(
            f"| {name} | {len(runs)} | {median(wall):.3f} ({spread(wall)}) "
            f"| {median([m.cpu for m in runs]):.3f} ({median([m.user for m in runs]):.2f}+"
            f"{median([m.sys for m in runs]):.2f}) "
            f"| {median([m.peak_rss_kib for m in runs]) / 1024:.1f} "
            f"| {per_image} "
            f"| {runs[0].connections}/{runs[0].requests} "
            f"| {median([m.server_cpu for m in runs]):.2f} "
            f"| {median([m.other_cpu for m in runs]):.2f} |")
    return head + "\n".join(rows) + "\n"


def paired(results: dict, top: str, bottom: str, attribute: str) -> list:
    """top/bottom of one attribute, run by run (the two ran in the same round)."""
    return [getattr(a, attribute) / getattr(b, attribute)
            for a, b in zip(results[top], results[bottom])]


def ratio_lines(results: dict, pairs: list) -> str:
    lines = []
    for top, bottom in pairs:
        for attribute in ("wall", "cpu"):
            values = paired(results, top, bottom, attribute)
            lines.append(f"  {top} / {bottom}, {attribute}: median {median(values):.2f} "
                         f"(range {spread(values)}, {len(values)} pairs)")
    return "\n".join(lines) + "\n"


def verdict(label: str, holds: bool, detail: str) -> str:
    return f"  [{'holds' if holds else 'MISS '}] {label}: {detail}"


def background_load(seconds: float = 2.0) -> float:
    """The share of all CPUs busy over a short wait with nothing of ours running."""
    before = machine_busy_seconds()
    time.sleep(seconds)
    return (machine_busy_seconds() - before) / (seconds * os.cpu_count())


def wait_for_quiet(limit_seconds: float, busy_share: float = 0.1) -> float:
    """Waits, up to the limit, until the rest of the machine keeps under
    `busy_share` of the CPUs busy; returns the last share seen."""
    deadline = time.monotonic() + limit_seconds
    load = background_load()
    while load > busy_share and time.monotonic() < deadline:
        load = background_load(5.0)
    return load


def source_state() -> str:
    """The commit the program's sources are at, and whether they differ from it
    (read only: no git command here writes to the repository, not even its index)."""
    def git(*words: str) -> str:
        return subprocess.run(["git", "--no-optional-locks", "-C", str(HERE.parent)] + list(words),
                              capture_output=True, text=True).stdout.strip()
    commit = git("rev-parse", "--short", "HEAD") or "unknown commit"
    changed = git("status", "--porcelain", "--untracked-files=no", "--", "run", "os", "site", "store",
                  "CMakeLists.txt")
    return commit + (" with uncommitted changes in run/, os/, site/ or store/" if changed else "")


def machine_line(load: float, binary: Path) -> str:
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), "unknown CPU")
    versions = []
    for command in (["nginx", "-v"], ["curl", "--version"], ["openssl", "version"]):
        done = subprocess.run(command, capture_output=True, text=True)
        versions.append((done.stdout or done.stderr).splitlines()[0])
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    versions.insert(0, f"program {binary}; repository at {source_state()}")
    warning = " — other work was running: figures are noisy" if load > 0.1 else ""
    return (f"{now}; {os.cpu_count()} cores ({model}); Linux {platform.release()}; "
            f"{100 * load:.0f}% of the CPUs busy before the start{warning}\n"
            + "; ".join(versions))


def main_verdicts(main: dict) -> list:
    """Wall and CPU time: medians of the program/curl ratios, round by round."""
    r = main["results"]
    wall = median(paired(r, "program", "curl", "wall"))
    cpu = median(paired(r, "program", "curl", "cpu"))
    return [verdict("wall ≤ 1.3× curl", wall <= 1.3, f"median paired ratio {wall:.2f}"),
            verdict("CPU ≤ 1.3× curl", cpu <= 1.3, f"median paired ratio {cpu:.2f}")]


def big_verdict(big_mib: int, big: dict) -> list:
    rss = median([m.peak_rss_kib for m in big["results"]["program"]]) / 1024
    return [verdict("peak RSS ≤ largest body + 16 MiB", rss <= big_mib + 16,
                    f"{rss:.1f} MiB with a {big_mib} MiB body (limit {big_mib + 16} MiB)")]


def scale_verdict(scale: dict) -> list:
    """Time per image at N, 4N and 16N against N, round by round: as wall time
    over images, and with the start-up (the run on an empty list, same round)
    taken off first, which tells a fixed cost spread over few images from a
    cost per image that grows."""
    runs, sizes = scale["results"], scale["sizes"]
    start = [m.wall for m in runs["program @0N"]]

    def per_image(k: int, net: bool) -> list:
        images = sizes[f"program @{k}N"]["images"]
        return [(m.wall - (s if net else 0)) / images
                for m, s in zip(runs[f"program @{k}N"], start)]

    lines = []
    for net, label in ((False, "time per image flat within 15% from N to 16N"),
                       (True, "the same with start-up taken off")):
        drift = {k: median([a / b for a, b in zip(per_image(k, net), per_image(1, net))])
                 for k in (4, 16)}
        shown = ", ".join(f"{sizes[f'program @{k}N']['heroes']} heroes "
                          f"{1000 * median(per_image(k, net)):.2f} ms"
                          + (f" ({drift[k]:.2f}×)" if k in drift else "") for k in (1, 4, 16))
        lines.append(verdict(label, all(abs(d - 1) <= 0.15 for d in drift.values()),
                             shown + (f"; start-up {1000 * median(start):.0f} ms" if net else "")))
    return lines


def connection_verdict(done: dict) -> list:
    every = [m for s in done.values() for name, runs in s["results"].items()
             if name.startswith("program") for m in runs]
    own = all(m.connections == m.requests and m.most_per_connection == 1 for m in every)
    return [verdict("every request on its own connection", own,
                    f"{sum(m.requests for m in every)} requests in {len(every)} program runs")]


def tables(big_mib: int, done: dict) -> list:
    """The tables of the series that ran, each with its paired ratios."""
    text = []
    if "main" in done:
        main = done["main"]
        text.append(table(f"Main: {main['heroes']} heroes, {main['images']} images, "
                          f"{main['urls']} requests", main["results"], main["sizes"]))
        candidates = [name for name in main["results"] if name.startswith("candidate")]
        text.append("Paired ratios (same round):\n" + ratio_lines(
            main["results"], [("program", "curl"), ("program", "curl+bundle"),
                              ("curl+bundle", "curl"), ("program+bundle", "program")]
            + [(c, other) for c in candidates for other in ("curl", "program")]))
    if "scale" in done:
        s = done["scale"]
        heroes = ", ".join(f"{k}N = {s['sizes'][f'program @{k}N']['heroes']}" for k in SCALES)
        text.append(table(f"Scale, all sizes in each round ({heroes} heroes)",
                          s["results"], s["sizes"])
                    + "Paired ratios (same round):\n"
                    + ratio_lines(s["results"], [(f"program @{k}N", f"curl @{k}N")
                                                 for k in SCALES]))
    if "big" in done:
        big = done["big"]
        text.append(table(f"Big body: one image of {big_mib} MiB", big["results"], big["sizes"]))
    return text
