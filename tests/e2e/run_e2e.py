#!/usr/bin/env python3
"""Run the end-to-end tests from any working directory.

    python3 tests/e2e/run_e2e.py            # everything
    python3 tests/e2e/run_e2e.py -k Cert    # tests whose name contains "Cert"

    python3 tests/e2e/run_e2e.py -k test_torture.Torture.    # one class (as CTest runs it)

Ends with a "N passed, N failed, N skipped" line and exits non-zero on failure;
with 77 when every test it ran was skipped, which CTest shows as "Skipped".
"""

import argparse
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ALL_SKIPPED = 77  # the exit status CTest is told means "skipped"


def parse_args(argv):
    """Command-line options: -k patterns and -q."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="only tests whose name contains this (repeatable)")
    parser.add_argument("-q", dest="quiet", action="store_true", help="less output")
    return parser.parse_args(argv)


def failed_tests(result) -> set:
    """Ids of the tests that failed or errored (a test's subtests count once)."""
    return {getattr(test, "test_case", test).id()
            for test, _ in result.failures + result.errors + result.unexpectedSuccesses}


def main(argv=None) -> int:
    """Discover test_*.py here and below, run them, print the summary line."""
    args = parse_args(argv)
    sys.path.insert(0, str(HERE))
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = [f"*{p}*" for p in args.patterns]
    suite = loader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE))
    result = unittest.TextTestRunner(verbosity=1 if args.quiet else 2).run(suite)
    failed = len(failed_tests(result))
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if not result.wasSuccessful():
        return 1
    return ALL_SKIPPED if result.testsRun and skipped == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
