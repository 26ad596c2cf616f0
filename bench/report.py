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


def paired_limit(results: dict, top: str, floor: str, pages: str, attribute: str) -> list:
    """top / (floor + pages) of one attribute, run by run: the limit L of a
    round is the floor's and the page reading's times in that round."""
    return [getattr(a, attribute) / (getattr(b, attribute) + getattr(c, attribute))
            for a, b, c in zip(results[top], results[floor], results[pages])]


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


def ratio(results: dict, top: str, bottom: str, attribute: str) -> float:
    return median(paired(results, top, bottom, attribute))


def target_line(label: str, results: dict, top: str, bottom: str, bound: float) -> list:
    """Verdicts on wall and CPU time of `top` against `bottom`: medians of the
    paired ratios, round by round."""
    lines = []
    for attribute, shown in (("wall", "wall"), ("cpu", "CPU")):
        values = paired(results, top, bottom, attribute)
        lines.append(verdict(f"{label}, {shown} ≤ {bound}× curl", median(values) <= bound,
                             f"median paired ratio {median(values):.2f} (range {spread(values)})"))
    return lines


LIMIT_BOUND = 1.05
LIMIT_ROUNDS = 12  # rounds the target against L asks for at least


def main_verdicts(main: dict, shapes: list) -> list:
    """Per shape: the program against curl, and against L = curl + the page
    reading (medians of ratios paired within each round)."""
    r = main["results"]
    lines = []
    for shape in shapes:
        label = f"{shape}, {main['heroes']} heroes"
        lines += target_line(label, r, f"program {shape}", f"curl {shape}", 1.3)
        for attribute, shown in (("wall", "wall"), ("cpu", "CPU")):
            values = paired_limit(r, f"program {shape}", f"curl {shape}", f"pages {shape}",
                                  attribute)
            few = (f"; {len(values)} rounds, fewer than the {LIMIT_ROUNDS} the target asks"
                   if len(values) < LIMIT_ROUNDS else f"; {len(values)} rounds")
            lines.append(verdict(f"{label}, {shown} ≤ {LIMIT_BOUND}× L (curl + page reading)",
                                 median(values) <= LIMIT_BOUND,
                                 f"median paired ratio {median(values):.3f} "
                                 f"(range {spread(values)}){few}"))
    return lines


def limit_table(main: dict, shapes: list) -> str:
    """Per shape, the program against L = curl + the page reading and against
    curl alone (medians of ratios paired within each round), and the
    program's peak RSS (median over rounds)."""
    r = main["results"]
    rows = ["| shape | rounds | program / L wall | program / L CPU | program / curl wall "
            "| program / curl CPU | program peak RSS MiB |", "|---|---:|---:|---:|---:|---:|---:|"]
    for shape in shapes:
        top, floor, pages = f"program {shape}", f"curl {shape}", f"pages {shape}"
        rows.append(f"| {shape} | {len(r[top])} "
                    f"| {median(paired_limit(r, top, floor, pages, 'wall')):.3f} "
                    f"| {median(paired_limit(r, top, floor, pages, 'cpu')):.3f} "
                    f"| {ratio(r, top, floor, 'wall'):.3f} | {ratio(r, top, floor, 'cpu'):.3f} "
                    f"| {median([m.peak_rss_kib for m in r[top]]) / 1024:.1f} |")
    return (f"Main, {main['heroes']} heroes: the program against L = curl + the page reading "
            "alone, medians of ratios paired within each round:\n" + "\n".join(rows) + "\n")


def big_verdict(big_mib: int, big: dict) -> list:
    rss = median([m.peak_rss_kib for m in big["results"]["program plain"]]) / 1024
    return [verdict("peak RSS ≤ largest body + 16 MiB", rss <= big_mib + 16,
                    f"{rss:.1f} MiB with a {big_mib} MiB body (limit {big_mib + 16} MiB)")]


def scale_verdicts(scale: dict, shapes: list) -> list:
    """Per shape: wall and CPU against curl at N, 4N and 16N heroes, start-up
    (an empty list) against curl's; and time per image from N to 16N, as wall
    time over images and with the start-up (same round) taken off first, which
    tells a fixed cost spread over few images from a cost per image that grows."""
    runs, sizes = scale["results"], scale["sizes"]
    lines = []
    for shape in shapes:
        def name(who: str, k: int) -> str:
            return f"{who} {shape} @{k}N"
        for k in report_scales():
            label = f"{shape}, {k}N = {sizes[name('program', k)]['heroes']} heroes"
            lines += target_line(label, runs, name("program", k), name("curl", k), 1.3)
        start = paired(runs, name("program", 0), name("curl", 0), "wall")
        lines.append(verdict(f"{shape}, start-up (empty list), wall ≤ 1.5× curl",
                             median(start) <= 1.5,
                             f"median paired ratio {median(start):.2f} (range {spread(start)}); "
                             f"{1000 * median([m.wall for m in runs[name('program', 0)]]):.0f} ms "
                             f"against {1000 * median([m.wall for m in runs[name('curl', 0)]]):.0f} ms"))
        empty = [m.wall for m in runs[name("program", 0)]]

        def per_image(k: int, net: bool) -> list:
            images = sizes[name("program", k)]["images"]
            return [(m.wall - (s if net else 0)) / images
                    for m, s in zip(runs[name("program", k)], empty)]

        for net, label in ((False, "time per image flat within 15% from N to 16N"),
                           (True, "the same with start-up taken off")):
            drift = {k: median([a / b for a, b in zip(per_image(k, net), per_image(1, net))])
                     for k in (4, 16)}
            shown = ", ".join(f"{k}N {1000 * median(per_image(k, net)):.2f} ms"
                              + (f" ({drift[k]:.2f}×)" if k in drift else "")
                              for k in report_scales())
            lines.append(verdict(f"{shape}, {label}",
                                 all(abs(d - 1) <= 0.15 for d in drift.values()), shown))
    return lines


def report_scales() -> tuple:
    """The sizes with targets: all but the empty list."""
    return tuple(k for k in SCALES if k > 0)


def ratio_table(scale: dict, main: dict | None, shapes: list) -> str:
    """Program / curl, medians of paired ratios, one row per shape and size."""
    rows = ["| shape | heroes | wall | CPU |", "|---|---:|---:|---:|"]
    for shape in shapes:
        if main is not None:
            r = main["results"]
            rows.append(f"| {shape} | {main['heroes']} (main) "
                        f"| {ratio(r, f'program {shape}', f'curl {shape}', 'wall'):.2f} "
                        f"| {ratio(r, f'program {shape}', f'curl {shape}', 'cpu'):.2f} |")
        if scale is not None:
            r = scale["results"]
            for k in SCALES:
                top, bottom = f"program {shape} @{k}N", f"curl {shape} @{k}N"
                rows.append(f"| {shape} | {scale['sizes'][top]['heroes']} ({k}N) "
                            f"| {ratio(r, top, bottom, 'wall'):.2f} "
                            f"| {ratio(r, top, bottom, 'cpu'):.2f} |")
    return "Program / curl, medians of paired ratios (same round):\n" + "\n".join(rows) + "\n"


def load_during(done: dict) -> str:
    """How busy the rest of the machine was while the contenders ran."""
    every = [m for s in done.values() for runs in s["results"].values() for m in runs]
    wall = sum(m.wall for m in every)
    other = sum(m.other_cpu for m in every)
    share = other / (wall * os.cpu_count()) if wall else 0.0
    return (f"Other work on the machine during the runs: {100 * share:.0f}% of the CPUs on average "
            f"(the contenders and nginx not counted)\n")


def connection_verdict(done: dict) -> list:
    every = [m for s in done.values() for name, runs in s["results"].items()
             if name.startswith(("program", "candidate")) for m in runs]
    own = all(m.connections == m.requests and m.most_per_connection == 1 for m in every)
    return [verdict("every request on its own connection", own,
                    f"{sum(m.requests for m in every)} requests in {len(every)} program runs")]


def tables(big_mib: int, done: dict, shapes: list) -> list:
    """The tables of the series that ran, each with its paired ratios."""
    text = []
    if "main" in done:
        main = done["main"]
        text.append(table(f"Main: {main['heroes']} heroes, {main['images']} images, "
                          f"{main['urls']} requests", main["results"], main["sizes"]))
        candidates = [name for name in main["results"] if name.startswith("candidate")]
        pairs = [(f"program {shape}", f"curl {shape}") for shape in shapes]
        if "gzip" in shapes:
            pairs += [("program gzip", "curl+bundle gzip"), ("curl+bundle gzip", "curl gzip"),
                      ("program+bundle gzip", "program gzip")]
        for c in candidates:
            shape = c.split()[1]
            pairs += [(c, f"curl {shape}"), (c, f"program {shape}")]
        text.append("Paired ratios (same round):\n" + ratio_lines(main["results"], pairs))
        text.append(limit_table(main, shapes))
    if "scale" in done:
        s = done["scale"]
        heroes = ", ".join(f"{k}N = {s['sizes'][f'program {shapes[0]} @{k}N']['heroes']}"
                           for k in SCALES)
        text.append(table(f"Scale, all sizes and shapes in each round ({heroes} heroes)",
                          s["results"], s["sizes"]))
    if "main" in done or "scale" in done:
        text.append(ratio_table(done.get("scale"), done.get("main"), shapes))
    if "big" in done:
        big = done["big"]
        text.append(table(f"Big body: one image of {big_mib} MiB", big["results"], big["sizes"]))
    text.append(load_during(done))
    return text
