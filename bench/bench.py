#!/usr/bin/env python3
"""Benchmark of skin_downloader against curl on a local copy of the site.

The site comes in two shapes, measured alike: hero pages (and the hero list)
served as they are ("plain") and served gzip-coded ("gzip").
Series, each in rounds whose first (warm-up) is not counted, the entries
taking turns in an order that rotates from round to round:
  main   the site's usual size (--heroes), in both shapes: the program, curl
         and the page reading alone (bench/page_reading on the saved hero
         pages), whose sum with curl is the limit L; in the gzip shape also
         curl trusting the system bundle plus the throwaway CA, and the
         program given the same bundle;
  scale  0, N, 4N and 16N heroes (--scale-n) in both shapes, all in each round:
         the program and curl (0 heroes: the start-up alone);
  big    one hero whose one image is --big-mib MiB: peak memory against the body.
Every run is checked: exit status, every image byte for byte against the
site's files, and one connection per request in nginx's log (the page
reading: exit status and the pages and skin names it read, no requests).

Run through bench/run.sh, which installs nginx, builds the program for the
local site and passes the ports.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import contenders as cs
import report
from instructions import InstructionFailure, instructions
from modes import profile, serve
from site_server import SHAPES, SiteServer

HERE = Path(__file__).resolve().parent
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


class BenchFailure(Exception):
    pass


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", type=Path, required=True)
    p.add_argument("--site-port", type=int, required=True)
    p.add_argument("--img-port", type=int, required=True)
    p.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "skin_downloader-bench")
    p.add_argument("--seed", type=int, default=2016)
    p.add_argument("--heroes", type=int, default=110)
    p.add_argument("--scale-n", type=int, default=20)
    p.add_argument("--big-mib", type=int, default=200)
    p.add_argument("--rounds", type=int, default=15, help="measured rounds of the main series")
    p.add_argument("--scale-rounds", type=int, default=7,
                   help="measured rounds of the scale series (0, N, 4N and 16N heroes in each)")
    p.add_argument("--big-rounds", type=int, default=3)
    p.add_argument("--candidate", type=Path, action="append", default=[],
                   help="another build of the program to measure beside it (repeatable), "
                        "e.g. one with a change under trial")
    p.add_argument("--wait-quiet", type=float, default=60,
                   help="seconds to wait at most for other work on the machine to calm down")
    p.add_argument("--series", default="main,scale,big", help="which series to run")
    p.add_argument("--shapes", default=",".join(SHAPES),
                   help="which site shapes the main and scale series measure")
    p.add_argument("--shape", default="plain", choices=SHAPES,
                   help="the site shape for --profile and --serve")
    p.add_argument("--quick", action="store_true", help="few rounds: a rough look in a minute or two")
    p.add_argument("--profile", action="store_true",
                   help="instead of measuring, record one run of the program with perf")
    p.add_argument("--serve", action="store_true",
                   help="instead of measuring, serve the main list until standard input ends")
    p.add_argument("--instructions", action="store_true",
                   help="instead of timing, count instructions under callgrind: the program, "
                        "curl and the page reading alone, once each per shape")
    p.add_argument("--instruction-rounds", type=int, default=1,
                   help="how many times --instructions measures each shape (its spread)")
    p.add_argument("--page-reading", type=Path,
                   help="the page reading program (bench/page_reading), for the main "
                        "series and --instructions")
    args = p.parse_args()
    if args.quick:
        args.rounds, args.scale_rounds, args.big_rounds = 3, 2, 1
    args.series = args.series.split(",")
    args.shapes = args.shapes.split(",")
    if not set(args.shapes) <= set(SHAPES):
        p.error(f"--shapes: each of {', '.join(SHAPES)}")
    if args.instructions and not args.page_reading:
        p.error("--instructions needs --page-reading")
    timed = not (args.instructions or args.profile or args.serve)
    if timed and "main" in args.series and not args.page_reading:
        p.error("the main series needs --page-reading")
    return args


def make_site(args) -> dict:
    """The site in args.site; its manifest. The instruction counts need only
    the main list (the first heroes are the same whatever the count), so they
    keep a smaller site of their own with a token big image."""
    heroes = max(args.heroes, 16 * args.scale_n)
    big_mib = args.big_mib
    args.site = args.work / "site"
    if args.instructions:
        heroes, big_mib, args.site = args.heroes, 1, args.work / "site-instructions"
    subprocess.run([sys.executable, str(HERE / "make_site.py"), "--out", str(args.site),
                    "--seed", str(args.seed), "--heroes", str(heroes),
                    "--big-mib", str(big_mib)], check=True)
    return json.loads((args.site / "manifest.json").read_text(encoding="utf-8"))


def make_trust(folder: Path) -> dict:
    subprocess.run(["bash", str(HERE / "make_certs.sh"), str(folder)], check=True)
    bundle = folder / "bundle.pem"
    bundle.write_bytes(SYSTEM_BUNDLE.read_bytes() + b"\n" + (folder / "ca.pem").read_bytes())
    empty = folder / "empty"
    empty.mkdir()
    return {"ca": folder / "ca.pem", "bundle": bundle, "empty": empty}


def contenders_for(args, trust: dict, config: Path, heroes: list, with_bundles: bool,
                   with_pages: bool) -> list:
    """The program, curl, with `with_pages` the page reading alone, any
    candidates, and with `with_bundles` the two that trust the system bundle
    plus the throwaway CA."""
    binary = args.binary.resolve()
    chosen = [cs.program("program", binary, trust["ca"], trust["empty"]),
              cs.curl("curl", config, trust["ca"], trust["empty"])]
    if with_pages:
        chosen.append(cs.page_reading("pages", args.page_reading.resolve(), args.site, heroes))
    chosen += [cs.program(f"candidate{i}", path.resolve(), trust["ca"], trust["empty"])
               for i, path in enumerate(args.candidate, start=1)]
    if with_bundles:
        chosen += [cs.curl("curl+bundle", config, trust["bundle"], trust["empty"]),
                   cs.program("program+bundle", binary, trust["bundle"], trust["empty"])]
    return chosen


@dataclass
class Entry:
    """One contender at one size and shape of the site."""
    name: str
    contender: cs.Contender
    heroes: list
    shape: str
    want: dict   # the images it must save
    urls: int    # the requests it must make


def entries_for(args, trust: dict, label: str, heroes: list, shape: str,
                with_bundles: bool = False, with_pages: bool = False, suffix: str = "") -> list:
    """Entries named "<contender> <shape><suffix>", e.g. "curl gzip @4N"."""
    config = args.work / f"curl-{label}.conf"
    urls = cs.write_curl_config(config, heroes, f"localhost:{args.site_port}",
                                f"localhost:{args.img_port}")
    want = cs.expected_images(heroes)
    return [Entry(f"{c.name} {shape}{suffix}", c, heroes, shape, want, urls)
            for c in contenders_for(args, trust, config, heroes, with_bundles, with_pages)]


def series(args, server: SiteServer, label: str, entries: list, rounds: int) -> dict:
    """Rounds in which every entry runs once, in an order that rotates; the
    first round warms up and is not counted."""
    results = {e.name: [] for e in entries}
    folder = args.work / "out"
    served = None
    for number in range(rounds + 1):
        shift = number % len(entries)
        for entry in entries[shift:] + entries[:shift]:
            server.use_shape(entry.shape)
            if entry.heroes is not served:
                server.serve_hero_list(entry.heroes)
                served = entry.heroes
            result = cs.run_once(entry.contender, folder, server, entry.urls)
            faults = cs.check_run(entry.contender, folder, result, entry.want, entry.urls)
            if faults:
                raise BenchFailure(f"{label}: {entry.name}: " + "; ".join(faults))
            if number > 0:
                results[entry.name].append(result[0])
            shutil.rmtree(folder)
            os.sync()  # the next run does not wait behind this one's writes
            print(f"  {label} round {number}{' (warm-up)' if number == 0 else ''} "
                  f"{entry.name}: {result[0].wall:.3f} s", file=sys.stderr)
    sizes = {e.name: {"heroes": len(e.heroes), "images": len(e.want), "urls": e.urls}
             for e in entries}
    return {**sizes[entries[0].name], "sizes": sizes, "results": results}


def run_series(args, server: SiteServer, trust: dict, manifest: dict) -> dict:
    """The chosen series by name: main, scale, big."""
    heroes = manifest["heroes"]
    done = {}
    if "main" in args.series:
        entries = [e for shape in args.shapes
                   for e in entries_for(args, trust, "main", heroes[:args.heroes], shape,
                                        with_bundles=shape == "gzip", with_pages=True)]
        done["main"] = series(args, server, "main", entries, args.rounds)
    if "scale" in args.series:
        # All sizes and shapes in the same rounds, so that a machine whose
        # speed drifts over minutes drifts for each alike; 0N (an empty list)
        # is the start-up cost.
        entries = [e for shape in args.shapes for k in report.SCALES
                   for e in entries_for(args, trust, f"scale{k}", heroes[:k * args.scale_n],
                                        shape, suffix=f" @{k}N")]
        done["scale"] = series(args, server, "scale", entries, args.scale_rounds)
    if "big" in args.series:
        entries = entries_for(args, trust, "big", [manifest["big"]], "plain")
        done["big"] = series(args, server, "big", entries, args.big_rounds)
    return done


def measure_all(args, server: SiteServer, trust: dict, manifest: dict) -> str:
    """Runs the chosen series and returns the report; it is also saved, with
    every measurement, in the work folder."""
    load = report.wait_for_quiet(args.wait_quiet)
    started = time.monotonic()
    done = run_series(args, server, trust, manifest)
    elapsed = time.monotonic() - started
    checks = []
    if "main" in done:
        checks += report.main_verdicts(done["main"], args.shapes)
    if "scale" in done:
        checks += report.scale_verdicts(done["scale"], args.shapes)
    if "big" in done:
        checks += report.big_verdict(args.big_mib, done["big"])
    checks += report.connection_verdict(done)
    text = ([report.machine_line(load, args.binary), ""]
            + report.tables(args.big_mib, done, args.shapes))
    text.append("Targets (the program against curl with a new connection per request, and "
                "against L = that curl + the page reading alone):\n"
                + "\n".join(checks) + "\n")
    text.append(f"(measured in {elapsed / 60:.1f} min)\n")
    dump = {name: {**{k: v for k, v in s.items() if k != "results"},
                   "results": {c: [asdict(m) for m in runs] for c, runs in s["results"].items()}}
            for name, s in done.items()}
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    (args.work / f"results-{stamp}.json").write_text(json.dumps(dump, indent=1))
    (args.work / f"results-{stamp}.md").write_text("\n".join(text))
    return "\n".join(text)


def main() -> int:
    args = parse_args()
    os.umask(0o022)  # nginx's worker reads the site as another user
    args.work.mkdir(parents=True, exist_ok=True)
    manifest = make_site(args)
    with tempfile.TemporaryDirectory(prefix="skin-bench-") as temporary:
        prefix = Path(temporary)
        trust = make_trust(prefix / "certs")
        server = SiteServer(prefix / "nginx", args.site, prefix / "certs",
                            args.site_port, args.img_port)
        (prefix / "nginx").mkdir()
        os.chmod(prefix, 0o755)
        server.start()
        try:
            task = (profile if args.profile else serve if args.serve else
                    instructions if args.instructions else measure_all)
            text = task(args, server, trust, manifest)
        except (BenchFailure, InstructionFailure) as e:
            print(f"benchmark stopped: {e}", file=sys.stderr)
            return 1
        finally:
            server.stop()
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
