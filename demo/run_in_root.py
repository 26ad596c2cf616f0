#!/usr/bin/env python3
"""Runs a program inside a system root (chroot) against the sample site served outside it.

The sample site of run_demo.py listens on 127.0.0.1 of this machine, which the system root
shares; only the program runs inside, in a fresh folder, with a bare environment: the proxy
variables, LANG=C.UTF-8 and what --env adds. The site's CA certificate is copied to the paths
given with --ca (inside the root). Checks the outcome and says what it saw.

  run_in_root.py ROOT PROGRAM [--ca PATH]... [--env NAME=VALUE]... [--fails-with TEXT]...

Without --fails-with the run must end with status 0 and leave the sample's 8 images, byte for
byte, in its img/; with it, status 1, nothing saved and each TEXT in the report.
"""
import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from run_demo import SAMPLE, serve_sample

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from fake_site import FakeSite  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("program")
    parser.add_argument("--ca", action="append", default=[])
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--fails-with", action="append", default=[])
    args = parser.parse_args()
    root = Path(args.root)
    folder = Path(tempfile.mkdtemp(prefix="skin-run-", dir=root / "tmp"))
    inside = "/" + str(folder.relative_to(root))
    with FakeSite() as site:
        serve_sample(site)
        for path in args.ca:
            target = root / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(site.ca_file, target)
        env = ["PATH=/usr/bin:/bin", "LANG=C.UTF-8", f"https_proxy={site.proxy_url}",
               f"http_proxy={site.proxy_url}", *args.env]
        result = subprocess.run(["chroot", str(root), "/usr/bin/env", "-i", *env, "/bin/sh", "-c",
                                 f'cd "{inside}" && exec "{args.program}"'],
                                input=b"\n", capture_output=True, timeout=120)
    report = result.stderr.decode(errors="replace").strip()
    saved = {p.name: p.read_bytes() for p in (folder / "img").iterdir()} \
        if (folder / "img").is_dir() else {}
    shutil.rmtree(folder)
    print(f"  {args.program} in {root}: status {result.returncode}, {len(saved)} images"
          + (f"; report: {report}" if report else ""))
    if args.fails_with:
        missing = [text for text in args.fails_with if text not in report]
        if result.returncode != 1 or saved or missing:
            print(f"  expected status 1, no image and a report naming {missing or args.fails_with}")
            return 1
        return 0
    want = {p.name.replace("-bigskin-", "-"): p.read_bytes()
            for p in (SAMPLE / "images").iterdir()}
    if result.returncode != 0 or len(saved) != len(want) or \
            sorted(saved.values()) != sorted(want.values()):
        print(f"  expected status 0 and the sample's {len(want)} images")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
