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


def median(values: list) -> float:
    return statistics.median(values) if values else float("nan")


def spread(values: list) -> str:
    return f"{min(values):.3g}–{max(values):.3g}" if values else "-"


def table(title: str, results: dict, images: int) -> str:
    """One row per contender: medians over the measured runs, with the range of
    wall times."""
    head = (f"{title}\n"
            "| contender | runs | wall s (range) | CPU s (user+sys) | peak RSS MiB "
            "| ms/image | conns/requests | nginx CPU s | others' CPU s |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    rows = []
    for name, runs in results.items():
        wall = [m.wall for m in runs]
        rows.append(
            f"| {name} | {len(runs)} | {median(wall):.3f} ({spread(wall)}) "
            f"| {median([m.cpu for m in runs]):.3f} ({median([m.user for m in runs]):.2f}+"
            f"{median([m.sys for m in runs]):.2f}) "
            f"| {median([m.peak_rss_kib for m in runs]) / 1024:.1f} "
            f"| {1000 * median(wall) / images:.2f} "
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
    changed = git("status", "--porcelain", "--untracked-files=no", "--", "run", "site", "store",
                  "CMakeLists.txt")
    return commit + (" with uncommitted changes in run/, site/ or store/" if changed else "")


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


def scale_verdict(scale: list) -> list:
    walls = [median([m.wall for m in s["results"]["program"]]) for s in scale]
    per_image = [w / s["images"] for w, s in zip(walls, scale)]
    drift = [p / per_image[0] for p in per_image]
    # What each added image costs, start-up left out: tells a fixed cost spread
    # over few images from a cost per image that grows.
    added = [(w1 - w0) / (s1["images"] - s0["images"])
             for w0, w1, s0, s1 in zip(walls, walls[1:], scale, scale[1:])]
    return [verdict("time per image flat within 15% from N to 16N",
                    all(abs(d - 1) <= 0.15 for d in drift),
                    ", ".join(f"{s['heroes']} heroes {1000 * p:.2f} ms ({d:.2f}×)"
                              for s, p, d in zip(scale, per_image, drift))
                    + "; each added image: " + ", ".join(
                        f"{s0['heroes']}→{s1['heroes']} heroes {1000 * a:.2f} ms"
                        for s0, s1, a in zip(scale, scale[1:], added)))]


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
                          f"{main['urls']} requests", main["results"], main["images"]))
        candidates = [name for name in main["results"] if name.startswith("candidate")]
        text.append("Paired ratios (same round):\n" + ratio_lines(
            main["results"], [("program", "curl"), ("program", "curl+bundle"),
                              ("curl+bundle", "curl"), ("program+bundle", "program")]
            + [(c, other) for c in candidates for other in ("curl", "program")]))
    for k in (1, 4, 16):
        if f"scale{k}" in done:
            s = done[f"scale{k}"]
            text.append(table(f"Scale {k}N: {s['heroes']} heroes, {s['images']} images",
                              s["results"], s["images"])
                        + ratio_lines(s["results"], [("program", "curl")]))
    if "big" in done:
        text.append(table(f"Big body: one image of {big_mib} MiB", done["big"]["results"], 1))
    return text
