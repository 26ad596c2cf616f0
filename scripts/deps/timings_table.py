#!/usr/bin/env python3
"""Prints where a test run's time went: the stages of scripts/test.sh with their seconds and what
each took from a cache, the stages of the runs it made in system roots beneath theirs, then the
ten slowest tests of every ctest run (their JUnit files).

  timings_table.py TIMINGS_FOLDER
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def stages(folder: Path, indent: str) -> list[str]:
    lines = []
    path = folder / "stages"
    if not path.exists():
        return lines
    for row in path.read_text(encoding="utf-8").splitlines():
        name, seconds, status, source, busy = (row.split("\t") + ["", "", "", "", ""])[:5]
        failed = "" if status == "0" else f"  FAILED (status {status})"
        lines.append(f"{indent + name:<44} {seconds:>6} s {busy:>5}  {source}{failed}")
        nested = folder / ("sysroot-" + name.split()[-1])
        if name.startswith("system root") and nested.is_dir():
            lines += stages(nested, indent + "  ")
    return lines


def slowest(folder: Path, count: int) -> list[str]:
    cases = []
    for junit in sorted(folder.rglob("junit-*.xml")):
        where = junit.parent.name.removeprefix("sysroot-") if junit.parent != folder else ""
        run = junit.stem.removeprefix("junit-") + (f" in {where}" if where else "")
        try:
            root = ET.parse(junit).getroot()
        except ET.ParseError:
            continue
        for case in root.iter("testcase"):
            try:
                seconds = float(case.get("time", "0"))
            except ValueError:
                continue
            cases.append((seconds, case.get("name", "?"), run))
    cases.sort(key=lambda c: -c[0])
    return [f"{s:8.1f} s  {name}  ({run})" for s, name, run in cases[:count]]


def main() -> int:
    folder = Path(sys.argv[1])
    print("Where the time went (stage, seconds, processors busy, what came from a cache):")
    print("\n".join(stages(folder, "  ")))
    tests = slowest(folder, 10)
    if tests:
        print("The ten slowest tests:")
        print("\n".join(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
