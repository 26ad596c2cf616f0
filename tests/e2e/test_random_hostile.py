"""The random hostile server on a fixed run of seeds.

Each seed draws a whole site whose responses are well formed or misbehave in
the ways of hostile_grammar.py, runs the program against it once and checks
what must hold for any response (random_hostile.py): no death by a signal, an
end within the run's bound, status 0 only with every image exactly as the
server meant it, no temporary file, nothing outside img/, no secret shown.

Environment:
- RANDOM_HOSTILE_SEEDS: how many seeds (default: SEEDS, or SANITIZED_SEEDS on a
  build checked by AddressSanitizer, whose runs are slower);
- RANDOM_HOSTILE_FIRST: the first seed (default 1);
- RANDOM_HOSTILE_SKIP: classes to leave out, comma-separated ("known": every
  class of a known open fault).

A finding names its seed; `python3 tests/e2e/random_hostile.py --seed S`
(with the same --skip) replays it and shows the drawn site.
"""

from __future__ import annotations

import os
import sys
import time
import unittest
from collections import Counter
from unittest import mock

import hostile_grammar
from fake_site import CertAuthority
from harness import WINDOWS, sanitizer_build
from hostile_grammar import draw_site
from random_hostile import parse_skip, report, run_seed

SEEDS = 180  # about two minutes on the release build
SANITIZED_SEEDS = 150


# Its checks hold a run to the platform's own TLS and temporary folder: under wine the wine
# server keeps its socket in TMPDIR, and wine's Schannel fails every body that a TLS
# close ends. The Windows build meets the same shapes through the torture table.
SKIP_ON_WINDOWS = ("the random hostile server judges the Linux build; under wine the wine "
                   "server writes in TMPDIR and bodies ended by a TLS close fail")


def run_seeds(case: unittest.TestCase, half: int) -> None:
    """Runs one half of the fixed seeds (0: the first, 1: the rest), so that the two halves
    can run beside each other; a range named by the environment runs whole in the first."""
    default = SANITIZED_SEEDS if sanitizer_build() else SEEDS
    named = bool(os.environ.get("RANDOM_HOSTILE_SEEDS") or os.environ.get("RANDOM_HOSTILE_FIRST"))
    count = int(os.environ.get("RANDOM_HOSTILE_SEEDS") or default)
    first = int(os.environ.get("RANDOM_HOSTILE_FIRST") or 1)
    if named and half == 1:
        case.skipTest("the seeds the environment names run in RandomHostileServer")
    if not named:
        middle = first + count // 2
        first, count = (first, middle - first) if half == 0 else (middle, first + count - middle)
    skip = parse_skip(os.environ.get("RANDOM_HOSTILE_SKIP", ""))
    ca = CertAuthority()
    case.addCleanup(ca.close)
    started = time.monotonic()
    drawn = served = 0
    statuses = Counter()
    for seed in range(first, first + count):
        outcome = run_seed(seed, ca, skip)
        drawn += len(outcome.plan.routes)
        served += outcome.served
        statuses[outcome.returncode] += 1
        with case.subTest(seed=seed):
            case.assertEqual(outcome.findings, [], "\n" + report(outcome, skip))
    print(f"\nrandom hostile server: seeds {first}..{first + count - 1}, skipped {sorted(skip)}: "
          f"{drawn} responses drawn, {served} served, statuses {dict(statuses)}, "
          f"{time.monotonic() - started:.0f} s", file=sys.stderr)


@unittest.skipIf(WINDOWS, SKIP_ON_WINDOWS)
class RandomHostileServer(unittest.TestCase):
    def test_seeds(self):
        run_seeds(self, 0)


@unittest.skipIf(WINDOWS, SKIP_ON_WINDOWS)
class RandomHostileServerSecondHalf(unittest.TestCase):
    def test_seeds(self):
        run_seeds(self, 1)


def drawn(plan) -> dict:
    """What a site sends: each route's pieces and ending, and the proxy variable."""
    return {"proxy": plan.proxy, **{url: (w.pieces, w.ending) for url, w in plan.routes.items()}}


class GrammarDraws(unittest.TestCase):
    """A recorded seed keeps drawing its site as the grammar grows."""

    SEEDS = range(1, 21)

    def test_a_new_choice_leaves_the_other_draws(self):
        class WithNewChoices(hostile_grammar.Drawer):
            def noise_fields(self, w):
                self.chance("a new chance", 0.5)
                self.stream("a new stream").random()
                self.choose("a new choice", [(1, "one", None), (1, "another", None)])
                return super().noise_fields(w)

        for seed in self.SEEDS:
            with self.subTest(seed=seed):
                before = drawn(draw_site(seed))
                with mock.patch.object(hostile_grammar, "Drawer", WithNewChoices):
                    after = drawn(draw_site(seed))
                self.assertEqual(sorted(after), sorted(before))
                self.assertEqual([url for url in before if after[url] != before[url]], [])

    def test_a_class_left_out_changes_only_the_replies_that_held_it(self):
        left_out = "obs-fold"
        changed = 0
        for seed in self.SEEDS:
            plan = draw_site(seed)
            whole, without = drawn(plan), drawn(draw_site(seed, {left_out}))
            self.assertEqual(without.keys(), whole.keys(), seed)
            for url, sent in whole.items():
                if without[url] != sent:
                    changed += 1
                    self.assertIn(left_out, plan.routes[url].classes, f"seed {seed}, {url}")
        self.assertGreater(changed, 0, f"no reply of seeds {self.SEEDS} held {left_out}")


if __name__ == "__main__":
    unittest.main()
