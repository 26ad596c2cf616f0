"""Skin images: progress lines, files, and what a failure leaves behind."""

import unittest

from fake_site import Response
from game_site import (LIST_URL, PROMPT, gets, image_url, page_url, progress_lines,
                       serve_heroes, skin_page)
from harness import (WINDOWS, E2ETestCase, html_response, image_response, json_response,
                     leftovers)


class WholeRun(E2ETestCase):
    def test_several_heroes_byte_for_byte(self):
        heroes = [(501, "星河", ["晨曦之光", "暗夜行者", "星辰大海"]), (502, "青岚", ["春日花语"]),
                  ("503", "铁壁", ["烈焰战甲", "冰霜王冠"])]
        expected = serve_heroes(self.site, heroes)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        labels = [f"{c}-{s}" for _, c, skins in heroes for s in skins]
        self.assertEqual(result.stdout, progress_lines(labels) + PROMPT)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.img_files(), expected)
        order = [LIST_URL]
        for ename, _, skins in heroes:
            order += [page_url(str(ename))] + [image_url(str(ename), n) for n in range(1, len(skins) + 1)]
        self.assertEqual(gets(self.site), order)


class Labels(E2ETestCase):
    def run_hero(self, cname, value, images=None):
        """Runs one hero (ename 9) whose skin list is `value`; returns the result."""
        self.site.routes[LIST_URL] = json_response([{"ename": 9, "cname": cname}])
        self.site.routes[page_url("9")] = html_response(skin_page(value))
        for n in range(1, 6):
            self.site.routes[image_url("9", n)] = (images or {}).get(n, image_response(b"img%d" % n))
        return self.run_program()

    @unittest.skipIf(WINDOWS, "a row saves \" 铁 壁 -a:b?*.jpg\", a name Windows cannot hold; "
                              "test_windows.py covers the Windows file names")
    def test_labels_and_file_names(self):
        cases = {
            "no skin list: one empty name": ("星河", "", ["星河-"], {"星河-.jpg": b"img1"}),
            "an empty name in the middle keeps the numbers": (
                "星河", "a&0||c&2", ["星河-a", "星河-", "星河-c"],
                {"星河-a.jpg": b"img1", "星河-.jpg": b"img2", "星河-c.jpg": b"img3"}),
            "the later of two like names wins": ("月影", "同名&0|同名&1", ["月影-同名", "月影-同名"],
                                               {"月影-同名.jpg": b"img2"}),
            "separators are shown but not used": (
                "A/B", "x\\y&0", ["A/B-x\\y"], {"A_B-x_y.jpg": b"img1"}),
            "blanks and marks kept": (" 铁 壁 ", " 烈焰 战甲 &0|a:b?*&1", [" 铁 壁 - 烈焰 战甲 ", " 铁 壁 -a:b?*"],
                                     {" 铁 壁 - 烈焰 战甲 .jpg": b"img1", " 铁 壁 -a:b?*.jpg": b"img2"}),
        }
        for name, (cname, value, labels, files) in cases.items():
            with self.subTest(name):
                self.tearDown_img()
                result = self.run_hero(cname, value)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(result.stdout, progress_lines(labels) + PROMPT)
                self.assertEqual(self.img_files(), files)

    def tearDown_img(self):
        img = self.workdir / "img"
        if img.is_dir():
            for p in img.iterdir():
                p.unlink()

    def test_an_earlier_file_is_replaced_and_an_error_page_saved(self):
        (self.workdir / "img").mkdir()
        (self.workdir / "img" / "星河-a.jpg").write_bytes(b"from an earlier run")
        result = self.run_hero("星河", "a&0", {1: html_response(b"<h1>502</h1>", status=502)})
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {"星河-a.jpg": b"<h1>502</h1>"})

    def test_a_label_holding_nul_fails_after_its_request(self):
        self.site.routes[LIST_URL] = json_response('[{"ename": 9, "cname": "a\\u0000b"}]')
        self.site.routes[page_url("9")] = html_response(skin_page("s&0"))
        self.site.routes[image_url("9", 1)] = image_response(b"i")
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"U+0000", result.stderr)
        self.assertEqual(gets(self.site)[-1], image_url("9", 1))
        self.assertEqual(self.img_files(), {})


class Failures(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.expected = serve_heroes(self.site, [(1, "甲", ["a", "b"]), (2, "乙", ["c", "d"])])

    def test_a_failed_image_request_after_its_progress_line(self):
        (self.workdir / "img").mkdir()
        (self.workdir / "img" / "乙-c.jpg").write_bytes(b"earlier")
        self.site.routes[image_url("2", 1)] = Response(200, body=b"x" * 1000, action="reset_mid_body")
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, progress_lines(["甲-a", "甲-b", "乙-c"]))
        self.assertIn(f"GET {image_url('2', 1)}".encode(), result.stderr)
        self.assertEqual(self.img_files(), {"甲-a.jpg": self.expected["甲-a.jpg"],
                                            "甲-b.jpg": self.expected["甲-b.jpg"], "乙-c.jpg": b"earlier"})
        self.assertNotIn(image_url("2", 2), gets(self.site))

    @unittest.skipIf(WINDOWS, "the report names ./img/; test_windows.py checks the .\\img\\ form")
    def test_img_is_a_plain_file(self):
        (self.workdir / "img").write_bytes(b"not a folder")
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, progress_lines(["甲-a"]))
        self.assertIn("file ./img/甲-a.jpg".encode(), result.stderr)
        self.assertEqual((self.workdir / "img").read_bytes(), b"not a folder")
        self.assertEqual(gets(self.site)[-1], image_url("1", 1))

    @unittest.skipIf(WINDOWS, "POSIX only: RLIMIT_FSIZE stands in for a full disk")
    def test_a_write_that_fails_leaves_the_earlier_file_intact(self):
        # A file-size limit stands in for a full disk: writes past it fail.
        big = bytes(range(256)) * 64  # 16 KiB, over the 8 KiB limit below
        self.site.routes[image_url("1", 2)] = image_response(big)
        (self.workdir / "img").mkdir()
        (self.workdir / "img" / "甲-b.jpg").write_bytes(b"earlier")

        proc = self.run_program(
            wrap=("bash", "-c", 'trap "" XFSZ; exec prlimit --fsize=8192 -- "$@"', "bash"))
        self.assertEqual(proc.returncode, 1)
        self.assertIn("file ./img/甲-b.jpg".encode(), proc.stderr)
        self.assertEqual(self.img_files(), {"甲-a.jpg": self.expected["甲-a.jpg"], "甲-b.jpg": b"earlier"})
        self.assertEqual(leftovers(self.workdir), [])


if __name__ == "__main__":
    unittest.main()
