"""A password in a proxy variable never reaches the console or a file.

libcurl's detail for a proxy it cannot use quotes the proxy's URL whole; the
report masks the password in it (``alice:***@``) and keeps the rest, so the
user still sees which proxy failed. Each row sets proxy variables, runs the
program and looks for the secret in stdout, stderr and every file it left.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Optional

from game_site import LIST_URL, page_url, image_url, skin_page
from harness import E2ETestCase, html_response, image_response, json_response

SECRET = "S3cret"
LONG_SECRET = "k" * 300  # longer than libcurl's detail can hold


@dataclass
class Row:
    """Proxy variables (with {port}: the fake site's) and what the run comes to."""

    name: str
    env: dict
    secrets: tuple = (SECRET,)
    status: int = 1
    shown: Optional[str] = None  # the masked proxy the report names, when it names one


NO_LOWER = {"https_proxy": None, "http_proxy": None}
ROWS = [
    Row("https_proxy with a mistyped scheme",
        {"https_proxy": f"htttp://alice:{SECRET}@127.0.0.1:{{port}}"},
        shown="'htttp://alice:***@127.0.0.1:{port}'"),
    Row("HTTPS_PROXY with an unknown scheme",
        {**NO_LOWER, "HTTPS_PROXY": f"socks6://alice:{SECRET}@127.0.0.1:{{port}}"},
        shown="'socks6://alice:***@127.0.0.1:{port}'"),
    Row("all_proxy with a port over 65535",
        {**NO_LOWER, "all_proxy": f"http://alice:{SECRET}@127.0.0.1:70000"},
        shown="'http://alice:***@127.0.0.1:70000'"),
    Row("ALL_PROXY with an unencoded blank in the password",
        {**NO_LOWER, "ALL_PROXY": "http://alice:S3 cret@127.0.0.1:{port}"},
        secrets=("S3 cret",), shown="'http://alice:***@127.0.0.1:{port}'"),
    Row("http_proxy (the image) with a percent-encoded password",
        {"http_proxy": "htttp://alice:S%33cret@127.0.0.1:{port}"},
        secrets=("S%33cret", SECRET), shown="'htttp://alice:***@127.0.0.1:{port}'"),
    Row("HTTP_PROXY with a password and no scheme, unreachable",
        {"http_proxy": None, "HTTP_PROXY": f"alice:{SECRET}@127.0.0.1:9"}),
    Row("a password longer than libcurl's detail",
        {"https_proxy": f"socks6://alice:{LONG_SECRET}@127.0.0.1:{{port}}"},
        secrets=(LONG_SECRET[:8],), shown="'socks6://alice:***"),
    Row("a lone token as the user",
        {"https_proxy": f"htttp://{SECRET}@127.0.0.1:{{port}}"}, shown="'htttp://***@127.0.0.1:{port}'"),
    Row("a working proxy with a password",
        {"https_proxy": f"http://alice:{SECRET}@127.0.0.1:{{port}}",
         "http_proxy": f"http://alice:{SECRET}@127.0.0.1:{{port}}"}, status=0),
]


class ProxySecrets(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.site.routes[LIST_URL] = json_response([{"ename": "7", "cname": "七"}])
        self.site.routes[page_url("7")] = html_response(skin_page("s&0"))
        self.site.routes[image_url("7", 1)] = image_response(b"img")

    def left_files(self) -> dict:
        """Every file the run left in its folder, by path."""
        return {str(p.relative_to(self.workdir)): p.read_bytes()
                for p in self.workdir.rglob("*") if p.is_file()}

    def test_table(self):
        for row in ROWS:
            with self.subTest(row.name):
                env = {k: v if v is None else v.format(port=self.site.port) for k, v in row.env.items()}
                result = self.run_program(env=env)
                self.assertEqual(result.returncode, row.status, result.err)
                texts = {"stdout": result.stdout, "stderr": result.stderr, **self.left_files()}
                for secret in row.secrets:
                    for where, text in texts.items():
                        self.assertNotIn(secret.encode(), text, where)
                if row.shown:
                    self.assertIn(row.shown.format(port=self.site.port), result.err)
                if row.status == 0:
                    self.assertEqual(self.img_files(), {"七-s.jpg": b"img"})
