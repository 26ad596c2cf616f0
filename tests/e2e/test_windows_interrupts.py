"""Ctrl+C on the Windows build at the points where a run waits: each ends with
130 within a second, one report line, no temporary file, and the images saved
before it whole; a second Ctrl+C adds no report. wine hands SIGINT to the
console control handler as CTRL_C_EVENT, and runs the handlers one event at a
time; it has no way to raise the events of a closed console window, a logoff
or a shutdown (SIGTERM and SIGHUP end a wine process outright)."""

import os
import signal
import sys
import time
import unittest

from fake_site import Response
from game_site import LIST_URL, PROMPT, gets, image_url, page_url, serve_heroes
from harness import KEEP_OPEN, WINDOWS, E2ETestCase, json_response, leftovers, wait_until

HEROES = [(1, "甲", ["a", "b"]), (2, "乙", ["c"])]
FAULTY_IMAGE = image_url("2", 1)
STALL = Response(200, action="stall")


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class CtrlCWherever(E2ETestCase):
    def test_each_waiting_point(self):
        # A transfer's wait ends about once a second to ask whether to go on;
        # on Windows nothing wakes it sooner, so Ctrl+C may take that second.
        network = 2.0
        rows = {
            # name: (routes over HEROES' site, stdout, the URL after whose request
            #        the program waits there, bound in seconds, images saved)
            "the list in flight": ({LIST_URL: STALL}, "pipe", LIST_URL, network, ()),
            "an image in flight": ({FAULTY_IMAGE: STALL}, "pipe", FAULTY_IMAGE, network,
                                   ("甲-a.jpg", "甲-b.jpg")),
            # The page is in; the line before the hero's first image cannot go out.
            "a progress line on a full pipe": ({}, "full", page_url("1"), 1.0, ()),
            "the prompt on a full pipe": ({LIST_URL: json_response("[]")}, "full", LIST_URL, 1.0, ()),
            "the prompt's read": ({}, "pipe", PROMPT, 1.0, ("甲-a.jpg", "甲-b.jpg", "乙-c.jpg")),
        }
        for name, (routes, stdout, after, bound, saved) in rows.items():
            with self.subTest(name):
                for path in self.workdir.rglob("*.jpg"):
                    path.unlink()
                expected = serve_heroes(self.site, HEROES)
                self.site.routes.update(routes)
                before = len(gets(self.site))
                sent = []

                def there(out):
                    return after in out if after == PROMPT else after in gets(self.site)[before:]

                def interrupt(pid, out):
                    wait_until(lambda: there(out), name)
                    # A wine process shows no sign of the wait it is in; this
                    # leaves it ample time to get there from the last step seen.
                    time.sleep(0.3)
                    os.kill(pid, signal.SIGINT)
                    sent.append(time.monotonic())
                result = self.run_program(stdin=KEEP_OPEN, stdout=stdout, timeout=40, during=interrupt)
                self.assertEqual(result.returncode, 130, result.err)
                self.assertLess(result.ended - sent[0], bound, "slow to act on Ctrl+C")
                print(f"\n{name}: Ctrl+C to exit {result.ended - sent[0]:.3f} s", end="", file=sys.stderr)
                self.assertTrue(result.stderr.startswith(b"skin_downloader: interrupted")
                                and result.stderr.count(b"\n") == 1, result.stderr)
                self.assertEqual(self.img_files(), {n: expected[n] for n in saved})
                self.assertEqual(leftovers(self.workdir), [])

    def test_a_second_ctrl_c_gives_one_report(self):
        # A second Ctrl+C while the run stops at the first. On Windows it ends the process at once
        # if the run has not stopped yet; wine runs the console control handlers one at a time,
        # so there it comes once the first handler has returned, the run stopped: it must leave
        # the report to the run. Either way: status 130, one report, no temporary file.
        for name, gap in {"a twentieth of a second later": 0.05, "a third of a second later": 0.3}.items():
            with self.subTest(name):
                for path in self.workdir.rglob("*.jpg"):
                    path.unlink()
                expected = serve_heroes(self.site, HEROES)
                self.site.routes[FAULTY_IMAGE] = STALL
                before = len(gets(self.site))
                sent = []

                def interrupt_twice(pid, out):
                    wait_until(lambda: FAULTY_IMAGE in gets(self.site)[before:], name)
                    time.sleep(0.3)
                    os.kill(pid, signal.SIGINT)
                    time.sleep(gap)
                    os.kill(pid, signal.SIGINT)
                    sent.append(time.monotonic())
                result = self.run_program(stdin=KEEP_OPEN, stdout="pipe", timeout=40,
                                          during=interrupt_twice)
                self.assertEqual(result.returncode, 130, result.err)
                self.assertLess(result.ended - sent[0], 2.0, "slow to act on the second Ctrl+C")
                print(f"\n{name}: second Ctrl+C to exit {result.ended - sent[0]:.3f} s", end="",
                      file=sys.stderr)
                self.assertTrue(result.stderr.startswith(b"skin_downloader: interrupted")
                                and result.stderr.endswith(b"\r\n")
                                and result.stderr.count(b"\n") == 1, result.stderr)
                self.assertEqual(self.img_files(), {n: expected[n] for n in ("甲-a.jpg", "甲-b.jpg")})
                self.assertEqual(leftovers(self.workdir), [])


if __name__ == "__main__":
    unittest.main()
