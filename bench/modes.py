"""The benchmark's two other modes: a profile of one run of the program, and
the site served for trying things by hand."""
from __future__ import annotations

import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import contenders as cs
from site_server import SiteServer


SAMPLE_HZ = 4999

# Where the program's time goes, inclusive of callees: its own steps and the
# library calls they make.
PROFILED_CALLS = (
    "run_all read_hero_list read_skin_list fetch_page_text fetch_text skin_names_from "
    "decode_detected detect_encoding decode_with htmlParseDocument "
    "htmlReadMemory xmlFreeDoc xmlXPathEvalExpression save_hero_skins fetch fetch_response "
    "curl_easy_init curl_easy_perform curl_easy_cleanup write_whole_file inflate "
    "uchardet_handle_data ucnv_convertEx X509_verify_cert SSL_CTX_new SSL_do_handshake "
    "__libc_recv __GI___libc_write __poll malloc free").split()


def perf_report(data: Path, *options: str) -> str:
    return subprocess.run(["perf", "report", "-i", str(data), "--stdio", "-g", "none"]
                          + list(options), capture_output=True, text=True, check=True).stdout


def record(folder: Path, name: str, contender: cs.Contender) -> Path:
    """One run of the contender under perf, with call graphs; its perf.data."""
    data = folder / f"{name}.perf.data"
    run_folder = folder / name
    run_folder.mkdir()
    command = ["perf", "record", "-q", "-F", str(SAMPLE_HZ), "--call-graph", "dwarf,32768",
               "-o", str(data), "--"] + contender.command
    subprocess.run(command, cwd=run_folder, env=contender.env, input=contender.stdin, check=True,
                   stdout=subprocess.DEVNULL)
    return data


def samples_by_dso(data: Path) -> dict:
    """{shared object: samples} over the whole run, self time."""
    text = perf_report(data, "--no-children", "-n", "--sort", "dso")
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0].endswith("%") and fields[1].isdigit():
            counts[fields[2]] = counts.get(fields[2], 0) + int(fields[1])
    return counts


def dso_table(program: dict, curl: dict) -> str:
    """CPU milliseconds per shared object, the program's beside curl's."""
    rows = ["| shared object | program ms | curl ms | program − curl ms |", "|---|---:|---:|---:|"]
    names = sorted(set(program) | set(curl), key=lambda n: -(program.get(n, 0) - curl.get(n, 0)))
    for name in names:
        p, c = program.get(name, 0), curl.get(name, 0)
        if max(p, c) * 1000 / SAMPLE_HZ >= 5:
            rows.append(f"| {name} | {p * 1000 / SAMPLE_HZ:.0f} | {c * 1000 / SAMPLE_HZ:.0f} "
                        f"| {(p - c) * 1000 / SAMPLE_HZ:+.0f} |")
    total_p, total_c = sum(program.values()), sum(curl.values())
    rows.append(f"| all | {total_p * 1000 / SAMPLE_HZ:.0f} | {total_c * 1000 / SAMPLE_HZ:.0f} "
                f"| {(total_p - total_c) * 1000 / SAMPLE_HZ:+.0f} |")
    return "\n".join(rows)


def profile(args, server: SiteServer, trust: dict, manifest: dict) -> str:
    """One run of the program and one of curl at the main size, in the site
    shape --shape, under perf; the reports go to the work folder and their
    heads are returned: CPU per shared object for both, and for the program
    its hottest symbols and the time of its steps."""
    heroes = manifest["heroes"][:args.heroes]
    server.use_shape(args.shape)
    server.serve_hero_list(heroes)
    config = args.work / "curl-profile.conf"
    cs.write_curl_config(config, heroes, f"localhost:{args.site_port}", f"localhost:{args.img_port}")
    folder = args.work / "profile"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    data = record(folder, "program",
                  cs.program("program", args.binary.resolve(), trust["ca"], trust["empty"]))
    curl_data = record(folder, "curl", cs.curl("curl", config, trust["ca"], trust["empty"]))
    texts = [f"perf at {SAMPLE_HZ} Hz, {len(heroes)} heroes, shape {args.shape}; CPU per shared "
             "object (self time):\n" + dso_table(samples_by_dso(data), samples_by_dso(curl_data))]
    for sort, rows in (("dso,symbol", 30),):
        text = perf_report(data, "--no-children", "--percent-limit", "0.5", "--sort", sort)
        (folder / f"self-{sort.replace(',', '-')}.txt").write_text(text)
        body = [line.rstrip(" -") for line in text.splitlines() if line and not line.startswith("#")]
        texts.append(f"perf, the program's self time by {sort}:\n" + "\n".join(body[:rows]))
    text = perf_report(data, "--children", "--sort", "symbol")
    (folder / "inclusive-symbol.txt").write_text(text)
    symbol = re.compile(r"\[[.k]\] ([^\s\[]+)")
    wanted = [line.rstrip(" -") for line in text.splitlines()
              if (found := symbol.search(line)) and found.group(1) in PROFILED_CALLS]
    texts.append("perf, the program's time including callees, for its steps and main library calls:\n"
                 + "\n".join(wanted))
    return "\n\n".join(texts) + f"\n\n(full reports and perf.data in {folder})\n"


def serve(args, server: SiteServer, trust: dict, manifest: dict) -> str:
    """Serves the main list in the site shape --shape for trying things by
    hand, until standard input ends."""
    heroes = manifest["heroes"][:args.heroes]
    server.use_shape(args.shape)
    server.serve_hero_list(heroes)
    config = args.work / "curl-serve.conf"
    cs.write_curl_config(config, heroes, f"localhost:{args.site_port}", f"localhost:{args.img_port}")
    print(f"serving {len(heroes)} heroes, shape {args.shape}; access log {server.log_path}\n"
          f"  program: SSL_CERT_FILE={trust['ca']} SSL_CERT_DIR={trust['empty']} {args.binary.resolve()}\n"
          f"  curl:    {shlex.join(cs.curl('curl', config, trust['ca'], trust['empty']).command)}\n"
          "end standard input (Ctrl+D) to stop", flush=True)
    sys.stdin.read()
    return ""
