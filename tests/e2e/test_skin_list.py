"""Skin names read from each hero's page."""

import unittest
from pathlib import Path

from game_site import LIST_URL, gets, image_url, page_url, progress_lines, skin_page
from harness import E2ETestCase, html_response, image_response, json_response

PAGES = Path(__file__).resolve().parents[1] / "data" / "pages"


class SkinPages(E2ETestCase):
    def serve(self, heroes, pages):
        self.site.routes[LIST_URL] = json_response([{"ename": e, "cname": c} for e, c in heroes])
        for ename, page in pages.items():
            self.site.routes[page_url(str(ename))] = page
            for n in range(1, 4):
                self.site.routes[image_url(str(ename), n)] = image_response(b"%d-%d" % (ename, n))

    def test_pages_are_read_in_list_order_one_per_hero(self):
        self.serve([(3, "丙"), (1, "甲"), (2, "乙")],
                   {1: html_response(skin_page("a&0")), 2: html_response(skin_page("b&0|c&1")),
                    3: html_response(skin_page("d&0"))})
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(gets(self.site), [LIST_URL, page_url("3"), image_url("3", 1),
                                           page_url("1"), image_url("1", 1),
                                           page_url("2"), image_url("2", 1), image_url("2", 2)])

    def test_a_page_answered_404_is_still_read(self):
        self.serve([(1, "甲")], {1: html_response(skin_page("x&0|y&1"), status=404)})
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {"甲-x.jpg": b"1-1", "甲-y.jpg": b"1-2"})

    def test_a_gbk_page_that_declares_utf8_is_read_by_detection(self):
        page = (PAGES / "gbk_declares_utf8.html").read_bytes()
        self.serve([(1, "甲")], {1: html_response(page, content_type="text/html; charset=utf-8")})
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(sorted(self.img_files()), ["甲-千金重弩.jpg", "甲-末日机甲.jpg", "甲-沉稳之力.jpg"])

    def test_a_korean_page_that_declares_utf8_is_read_by_detection(self):
        # EUC-KR, which uchardet names "UHC", a name ICU knows only as windows-949.
        page = (PAGES / "euckr_declares_utf8.html").read_bytes()
        self.serve([(1, "甲")], {1: html_response(page, content_type="text/html; charset=utf-8")})
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(sorted(self.img_files()),
                         ["甲-종말의 기갑.jpg", "甲-천금의 석궁.jpg", "甲-침착한 힘.jpg"])

    def test_a_page_without_a_root_element_ends_the_run(self):
        for body in (b"", b"  \r\n", b"<!-- nothing -->"):
            with self.subTest(body=body):
                self.serve([(1, "甲"), (2, "乙"), (3, "丙")],
                           {1: html_response(skin_page("a&0")), 2: html_response(body),
                            3: html_response(skin_page("c&0"))})
                before = len(gets(self.site))
                result = self.run_program()
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"hero page {page_url('2')}: the page has no root element".encode(),
                              result.stderr)
                self.assertEqual(result.stdout, progress_lines(["甲-a"]))
                self.assertEqual(self.img_files(), {"甲-a.jpg": b"1-1"})
                self.assertEqual(gets(self.site)[before:],
                                 [LIST_URL, page_url("1"), image_url("1", 1), page_url("2")])


if __name__ == "__main__":
    unittest.main()
