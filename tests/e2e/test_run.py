"""The run as a whole: its order, the closing prompt, and failure handling."""

import json
import os
import pty
import select
import signal
import subprocess
import time
import unittest

from game_site import (LIST_URL, PROMPT, gets, image_url, page_url, progress_lines, serve_heroes,
                       skin_page)
from harness import WINDOWS, E2ETestCase, binary_path, html_response, json_response, program_env

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/80.0.3987.132 Safari/537.36")


class EmptyAndValidLists(E2ETestCase):
    def test_empty_list_makes_the_folder_and_prompts(self):
        for body in ("[]", "{}", '""', " [ ]\r\n"):
            with self.subTest(body=body):
                self.site.routes[LIST_URL] = json_response(body)
                result = self.run_program()
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(result.stdout, PROMPT)
                self.assertEqual(result.stderr, b"")
                self.assertTrue((self.workdir / "img").is_dir())
                self.assertEqual(gets(self.site)[-1], LIST_URL)
        self.assertEqual(gets(self.site), [LIST_URL] * 4)

    def test_list_request_carries_exactly_the_user_agent(self):
        self.site.routes[LIST_URL] = json_response("[]")
        self.run_program()
        request = [r for r in self.site.requests if r.method == "GET"][0]
        agents = [v for k, v in request.headers if k.lower() == "user-agent"]
        self.assertEqual(agents, [USER_AGENT])
        self.assertEqual([r.method for r in self.site.requests], ["CONNECT", "GET"])

    def test_second_run_in_the_same_folder_fetches_everything_again(self):
        expected = serve_heroes(self.site, [(1, "甲", ["x"]), (2, "乙", ["y", "z"])])
        (self.workdir / "img").mkdir()
        (self.workdir / "img" / "甲-x.jpg").write_bytes(b"old")
        for _ in range(2):
            result = self.run_program()
            self.assertEqual(result.returncode, 0, result.err)
            self.assertEqual(self.img_files(), expected)
        self.assertEqual(len(gets(self.site)), 2 * 6)


class BrokenLists(E2ETestCase):
    def test_a_bad_list_ends_the_run_before_any_page(self):
        cases = {
            "invalid JSON": "[{]",
            "byte order mark kept by a declared UTF-8": "\ufeff[]",
            "top level object": '{"ename": 1}',
            "top level number": "105",
            "empty body": "",
            "trailing text": "[] []",
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.site.routes[LIST_URL] = json_response(
                    body.encode(), content_type="application/json; charset=utf-8")
                before = len(gets(self.site))
                result = self.run_program()
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"hero list", result.stderr)
                self.assertNotIn(PROMPT, result.stdout + result.stderr)
                self.assertEqual(gets(self.site)[before:], [LIST_URL])
                self.assertTrue((self.workdir / "img").is_dir())

    def test_a_bad_entry_ends_the_run_when_the_walk_reaches_it(self):
        heroes = [{"ename": 1, "cname": "一"}, {"ename": 2, "cname": "二"}, {"ename": 3},
                  {"ename": 4, "cname": "四"}]
        self.site.routes[LIST_URL] = json_response(heroes)
        for e in (1, 2):
            self.site.routes[page_url(str(e))] = html_response(skin_page("s&0"))
            self.site.routes[image_url(str(e), 1)] = html_response(b"img%d" % e)
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().strip(),
                         "skin_downloader: hero list entry 3 has no cname")
        self.assertEqual(self.img_files(), {"一-s.jpg": b"img1", "二-s.jpg": b"img2"})
        self.assertNotIn(page_url("3"), gets(self.site))
        self.assertNotIn(page_url("4"), gets(self.site))
        self.assertEqual(result.stdout, progress_lines(["一-s", "二-s"]))

    def test_an_entry_that_is_not_an_object(self):
        self.site.routes[LIST_URL] = json_response('[7]')
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"hero list entry 1 is not an object", result.stderr)
        self.assertEqual(gets(self.site), [LIST_URL])


class ClosingPrompt(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.site.routes[LIST_URL] = json_response("[]")

    def test_the_line_that_ends_the_wait(self):
        cases = {"enter": b"\n", "a line": b"anything\n", "text then end of input": b"x",
                 "two lines": b"a\nb\n"}
        for name, stdin in cases.items():
            with self.subTest(name):
                result = self.run_program(stdin=stdin)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(result.stdout, PROMPT)

    def test_end_of_input_before_any_character_fails(self):
        for stdin in (b"", None):
            with self.subTest(stdin=stdin):
                result = self.run_program(stdin=stdin)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, PROMPT)
                self.assertIn(b"standard input", result.stderr)

    def _run_on_terminal(self, stderr_to_file: bool):
        """Runs the program with stdin and stdout on a pseudo-terminal."""
        master, slave = pty.openpty()
        err_path = self.workdir / "stderr.txt"
        with open(err_path, "wb") as err_file:
            proc = subprocess.Popen([str(binary_path())], cwd=self.workdir,
                                    env=program_env(self.site), stdin=slave, stdout=slave,
                                    stderr=err_file if stderr_to_file else slave)
            os.close(slave)
            seen = b""
            deadline = time.monotonic() + 20
            while PROMPT not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.5)[0]:
                    seen += os.read(master, 4096)
                elif stderr_to_file and PROMPT in err_path.read_bytes():
                    break
            os.write(master, b"\n")
            code = proc.wait(timeout=20)
        os.close(master)
        return code, seen, err_path.read_bytes()

    @unittest.skipIf(WINDOWS, "POSIX only: the binary itself on a pseudo-terminal; "
                              "test_windows.py covers the Windows console")
    def test_on_a_terminal_the_prompt_goes_to_standard_error(self):
        code, terminal, err = self._run_on_terminal(stderr_to_file=True)
        self.assertEqual(code, 0)
        self.assertEqual(err, PROMPT)
        self.assertNotIn(PROMPT, terminal)


@unittest.skipIf(WINDOWS, "POSIX only: SIGINT sent to the binary itself; "
                          "test_windows.py covers Ctrl+C on Windows")
class Interrupts(E2ETestCase):
    def test_interrupt_while_the_list_is_requested(self):
        from fake_site import Response
        self.site.routes[LIST_URL] = Response(200, action="stall")
        proc = subprocess.Popen([str(binary_path())], cwd=self.workdir,
                                env=program_env(self.site), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not any(r.method == "GET" for r in self.site.requests):
            self.assertLess(time.monotonic(), deadline, "the list was never requested")
            time.sleep(0.05)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(proc.returncode, 130)
        self.assertIn(b"interrupted", err)
        self.assertEqual(out, b"")

    def test_interrupt_at_the_prompt(self):
        self.site.routes[LIST_URL] = json_response("[]")
        proc = subprocess.Popen([str(binary_path())], cwd=self.workdir,
                                env=program_env(self.site), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(proc.stdout.fileno(), False)
        seen = b""
        deadline = time.monotonic() + 20
        while PROMPT not in seen:
            self.assertLess(time.monotonic(), deadline, "no prompt")
            seen += proc.stdout.read() or b""
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 130)  # stdin is still open
        _, err = proc.communicate(timeout=10)
        self.assertIn(b"interrupted", err)


if __name__ == "__main__":
    unittest.main()
