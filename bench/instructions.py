"""The benchmark's instruction counts: the program, the floor (curl) and the
page reading alone, each run once under callgrind on the same site; the
limit L is the floor plus the page reading, and the report gives
program / L, program / floor, and the functions where the program spends
more than L does."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import contenders as cs
from site_server import SiteServer

# The rows of the table of functions where the program exceeds L.
TOP_PLACES = 12

ANNOTATED_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$")


class InstructionFailure(Exception):
    pass


def callgrind(folder: Path, name: str, command: list, env: dict, stdin: bytes | None,
              wrapper: tuple = ()) -> tuple:
    """Runs the command under callgrind in a fresh folder (through `wrapper`,
    a command that ends by running its arguments); its profile and standard
    output."""
    out = folder / f"{name}.callgrind"
    run_folder = folder / name
    shutil.rmtree(run_folder, ignore_errors=True)
    run_folder.mkdir(parents=True)
    result = subprocess.run(list(wrapper) + ["valgrind", "--tool=callgrind", "--quiet",
                                             f"--callgrind-out-file={out}"] + command,
                            cwd=run_folder, env=env, input=stdin, capture_output=True)
    if result.returncode != 0:
        raise InstructionFailure(f"{name} exited with status {result.returncode}: "
                                 + result.stderr.decode(errors="replace")[-600:])
    return out, result.stdout


def total(profile: Path) -> int:
    """The instructions of the whole run, user space, every thread."""
    with open(profile, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise InstructionFailure(f"no total in {profile}")


def by_function(profile: Path, own: tuple) -> dict:
    """{"function [object]": instructions in the function itself}. The
    objects named in `own` (the program and the page reading, both made
    from the program's library) are named "app_core" alike."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(profile)],
                          capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        found = ANNOTATED_LINE.match(line)
        if not found or "PROGRAM TOTALS" in line or ":" not in found.group(2):
            continue
        place = found.group(2).split(":", 1)[1]
        name, _, shared_object = place.partition(" [")
        shared_object = Path(shared_object.rstrip("]")).name
        if shared_object in own:
            shared_object = "app_core"
        key = f"{name} [{shared_object}]" if shared_object else name
        costs[key] = costs.get(key, 0) + int(found.group(1).replace(",", ""))
    return costs


def checked_program_run(folder: Path, server: SiteServer, contender: cs.Contender,
                        want: dict, urls: int, wrapper: tuple = ()) -> Path:
    """The contender under callgrind, its run checked as the timed series
    check theirs: status, images byte for byte, requests and connections."""
    offset = server.log_offset()
    profile, out = callgrind(folder, contender.name, contender.command, contender.env,
                             contender.stdin, wrapper)
    log = server.log_since(offset, expected=urls)
    measure = cs.Measure(0, 0, 0, 0, 0, 0, log.requests, log.connections,
                         log.most_per_connection, {"statuses": log.statuses})
    faults = cs.check_run(contender, folder / contender.name, (measure, 0, out, b""), want, urls)
    if faults:
        raise InstructionFailure(f"{contender.name}: " + "; ".join(faults))
    return profile


def system_store(work: Path, ca_file: Path) -> tuple:
    """A command prefix that runs its arguments with /etc/ssl/certs replaced,
    for them alone, by a copy that also trusts the benchmark's CA (its bundle
    and its hashed names), as a system that trusts the site looks; empty
    when this process may not make a mount namespace (it needs root)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return ()
    folder = work / "system-certs"
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree("/etc/ssl/certs", folder, symlinks=True)
    shutil.copy(ca_file, folder / "bench-ca.pem")
    bundle = folder / "ca-certificates.crt"
    text = Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()
    bundle.unlink()
    bundle.write_bytes(text + b"\n" + ca_file.read_bytes())
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    return ("unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(folder))


def page_reading_run(folder: Path, page_reading: Path, site: Path, heroes: list) -> Path:
    reading = cs.page_reading("pages", page_reading, site, heroes)
    profile, out = callgrind(folder, reading.name, reading.command, reading.env, None)
    if out != reading.output:
        raise InstructionFailure(f"the page reading gave {out.decode().strip()!r}, "
                                 f"want {reading.output.decode().strip()!r}")
    return profile


def excess_table(program: dict, floor: dict, pages: dict) -> str:
    """The functions whose own instructions in the program exceed those in
    the floor and the page reading together, largest first."""
    excess = {name: cost - floor.get(name, 0) - pages.get(name, 0)
              for name, cost in program.items()}
    rows = ["| function [object] | program | floor + pages | program − L |", "|---|---:|---:|---:|"]
    for name in sorted(excess, key=lambda n: -excess[n])[:TOP_PLACES]:
        if excess[name] <= 0:
            break
        rows.append(f"| {name} | {program[name] / 1e6:.1f} M "
                    f"| {(floor.get(name, 0) + pages.get(name, 0)) / 1e6:.1f} M "
                    f"| {excess[name] / 1e6:+.1f} M |")
    return "\n".join(rows)


def measure_shape(args, server: SiteServer, trust: dict, heroes: list, shape: str) -> dict:
    folder = args.work / "instructions" / shape
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    server.use_shape(shape)
    server.serve_hero_list(heroes)
    config = folder / "curl.conf"
    urls = cs.write_curl_config(config, heroes, f"localhost:{args.site_port}",
                                f"localhost:{args.img_port}")
    want = cs.expected_images(heroes)
    program = cs.program("program", args.binary.resolve(), trust["ca"], trust["empty"])
    floor = cs.curl("floor", config, trust["ca"], trust["empty"])
    with_system_store = cs.Contender("program-system-store", program.command,
                                     {k: v for k, v in program.env.items()
                                      if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")},
                                     program.stdin, program.progress_lines)
    wrapper = system_store(args.work / "instructions", trust["ca"])
    profiles = {"program": checked_program_run(folder, server, program, want, urls),
                "floor": checked_program_run(folder, server, floor, want, urls),
                "pages": page_reading_run(folder, args.page_reading.resolve(),
                                          args.site, heroes)}
    if wrapper:
        profiles["system store"] = checked_program_run(folder, server, with_system_store, want,
                                                       urls, wrapper)
    return {"urls": urls, "profiles": profiles,
            "totals": {name: total(p) for name, p in profiles.items()}}


def instructions(args, server: SiteServer, trust: dict, manifest: dict) -> str:
    """The instruction counts of --heroes heroes in each shape of --shapes,
    --instruction-rounds times each; the report."""
    heroes = manifest["heroes"][:args.heroes]
    texts = [f"Instructions (callgrind, user space, every thread), {len(heroes)} heroes; "
             "L = floor (curl) + pages (the page reading alone). The program and curl trust "
             "the benchmark's CA alone (SSL_CERT_FILE, --cacert); \"system store\" is the "
             "program with neither variable set, on a system whose store also trusts it."]
    rows = ["| shape | round | requests | program | floor | pages | L | program / L "
            "| program / floor | program, system store / L |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    tables = []
    for shape in args.shapes:
        for number in range(1, args.instruction_rounds + 1):
            m = measure_shape(args, server, trust, heroes, shape)
            t = m["totals"]
            limit = t["floor"] + t["pages"]
            rows.append(f"| {shape} | {number} | {m['urls']} | {t['program'] / 1e6:,.1f} M "
                        f"| {t['floor'] / 1e6:,.1f} M | {t['pages'] / 1e6:,.1f} M "
                        f"| {limit / 1e6:,.1f} M | {t['program'] / limit:.4f} "
                        f"| {t['program'] / t['floor']:.3f} "
                        + (f"| {t['system store'] / 1e6:,.1f} M: {t['system store'] / limit:.4f} |"
                           if "system store" in t else "| (needs root) |"))
            if number == 1:
                own = (args.binary.name, args.page_reading.name)
                costs = {name: by_function(m["profiles"][name], own)
                         for name in ("program", "floor", "pages")}
                tables.append(f"Where the program exceeds L ({shape}), instructions in each "
                              "function itself:\n"
                              + excess_table(costs["program"], costs["floor"], costs["pages"]))
    texts.append("\n".join(rows))
    texts += tables
    texts.append(f"(profiles in {args.work / 'instructions'}; callgrind_annotate reads them)")
    return "\n\n".join(texts) + "\n"
