"""The run as a whole: its order, the closing prompt, and failure handling."""

import shutil
import unittest

from game_site import (LIST_URL, PROMPT, gets, image_url, page_url, progress_lines, serve_heroes,
                       skin_page)
from harness import (LINE_END, USER_AGENT, WINDOWS, E2ETestCase, Terminal, html_response,
                     json_response, wait_until)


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

    def test_u_feff_after_the_byte_order_mark_ends_the_run_before_any_page(self):
        # A list without a charset is decoded by detection: its mark goes, and the
        # U+FEFF after it is the text's first character, which no JSON begins with.
        text = '\ufeff[{"ename": 1, "cname": "一"}]'
        self.site.routes[page_url("1")] = html_response(skin_page("s&0"))
        self.site.routes[image_url("1", 1)] = html_response(b"img1")
        for encoding in ("utf-16-le", "utf-16-be", "utf-32-le", "utf-8"):
            with self.subTest(encoding):
                shutil.rmtree(self.workdir / "img", ignore_errors=True)
                body = "\ufeff".encode(encoding) + text.encode(encoding)
                self.site.routes[LIST_URL] = json_response(body, content_type="application/json")
                before = len(gets(self.site))
                result = self.run_program()
                self.assertEqual(result.returncode, 1, result.err)
                self.assertEqual(result.stderr, f"skin_downloader: hero list {LIST_URL}: "
                                 "invalid JSON at offset 0: byte order mark".encode() + LINE_END)
                self.assertEqual(gets(self.site)[before:], [LIST_URL])
                self.assertEqual(self.img_files(), {})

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

    def _run_on_terminal(self):
        """Runs the program with stdin and stdout on a pseudo-terminal and
        stderr in a file; Enter once the prompt is in that file."""
        terminal = Terminal()
        err_path = self.workdir / "stderr.txt"

        def answer(_pid, _out):
            wait_until(lambda: err_path.exists() and PROMPT in err_path.read_bytes(), "the prompt")
            terminal.type(b"\n")
        return self.run_program(stdin=terminal, stdout=terminal, stderr=err_path, during=answer)

    @unittest.skipIf(WINDOWS, "POSIX only: the binary itself on a pseudo-terminal; "
                              "test_windows.py covers the Windows console")
    def test_on_a_terminal_the_prompt_goes_to_standard_error(self):
        result = self._run_on_terminal()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, PROMPT)
        self.assertNotIn(PROMPT, result.stdout)


if __name__ == "__main__":
    unittest.main()
