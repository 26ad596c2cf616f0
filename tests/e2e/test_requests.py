"""What goes over the wire: URLs, redirects, codings, connections, cookies,
proxies, trust, and how the hero list's bytes become text."""

import base64
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib
from dataclasses import dataclass
from typing import Callable, Optional

from fake_site import FakeSite, Response
from game_site import (IMG_HOST, LIST_URL, PROMPT, SITE_HOST, gets, image_url, page_url,
                       serve_heroes, skin_page)
from harness import (USER_AGENT, WINDOWS, E2ETestCase, add_row_tests, html_response, image_response,
                     json_response, redirect)

ONE_HERO = [{"ename": 7, "cname": "七"}]
# A network namespace needs root; an ordinary user gets one inside a user
# namespace of its own (-r).
NETWORK_OF_ITS_OWN = (["unshare", "-n"] if hasattr(os, "geteuid") and os.geteuid() == 0
                      else ["unshare", "-rn"])


def no_network_of_its_own():
    """Why this machine gives no network namespace, or None. A chroot, a container or a
    system that turns off user namespaces refuses one."""
    if WINDOWS:
        return "POSIX only: unshare -n"
    if not shutil.which("unshare"):
        return "needs unshare"
    tried = subprocess.run([*NETWORK_OF_ITS_OWN, "true"], capture_output=True, text=True)
    return None if tried.returncode == 0 else f"{' '.join(NETWORK_OF_ITS_OWN)}: {tried.stderr.strip()}"


def serve_one_hero(site, image):
    """Hero 7 with one skin "s" whose image route is `image`."""
    site.routes[LIST_URL] = json_response(ONE_HERO)
    site.routes[page_url("7")] = html_response(skin_page("s&0"))
    site.routes[image_url("7", 1)] = image


def chain_to(site, first_url, final, count):
    """`count` redirects from first_url, through every redirect status, to `final`."""
    statuses = [301, 302, 303, 307, 308]
    urls = [first_url] + [f"https://{SITE_HOST}/hop/{i}" for i in range(1, count + 1)]
    for i in range(count):
        target = urls[i + 1] if i % 2 else urls[i + 1].replace(f"https://{SITE_HOST}", "")
        site.routes[urls[i]] = redirect(target, status=statuses[i % 5])  # relative every other hop
    site.routes[urls[-1]] = final


class Redirects(E2ETestCase):
    def test_thirty_redirects_are_followed_with_the_user_agent_on_every_hop(self):
        chain_to(self.site, LIST_URL, json_response("[]"), 30)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        hops = [r for r in self.site.requests if r.method == "GET"]
        self.assertEqual(len(hops), 31)
        for hop in hops:
            self.assertEqual([v for k, v in hop.headers if k.lower() == "user-agent"], [USER_AGENT])

    def test_the_thirty_first_redirect_fails(self):
        chain_to(self.site, LIST_URL, json_response("[]"), 31)
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"GET {LIST_URL}: more than 30 redirects".encode(), result.stderr)
        self.assertEqual(len(gets(self.site)), 31)

    def test_an_image_redirected_from_http_to_https(self):
        secure = f"https://{IMG_HOST}/secure/7-1.jpg"
        serve_one_hero(self.site, redirect(secure, status=301))
        self.site.routes[secure] = image_response(b"\xff\xd8 secure bytes")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {"七-s.jpg": b"\xff\xd8 secure bytes"})

    def test_a_redirect_to_another_scheme_fails_and_saves_nothing(self):
        serve_one_hero(self.site, redirect(f"ftp://{IMG_HOST}/7-1.jpg"))
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"redirect to a scheme other than http or https", result.stderr)
        self.assertEqual(self.img_files(), {})

    def test_a_300_response_is_not_followed(self):
        self.site.routes[LIST_URL] = Response(300, headers=[("Location", "/elsewhere")], body=b"[]")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(gets(self.site), [LIST_URL])


class ContentCodings(E2ETestCase):
    def test_gzip_and_deflate_are_undone_and_other_codings_kept(self):
        image = bytes(range(256)) * 40
        cases = {
            "gzip": (gzip.compress(image), image),
            "deflate": (zlib.compress(image), image),
            "raw deflate": (zlib.compress(image)[2:-4], image),
            "x-unknown": (b"bytes of a coding not undone", b"bytes of a coding not undone"),
        }
        for name, (body, want) in cases.items():
            with self.subTest(name):
                coding = "deflate" if "deflate" in name else name
                serve_one_hero(self.site, image_response(body, headers=[("Content-Encoding", coding)]))
                result = self.run_program()
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(self.img_files(), {"七-s.jpg": want})

    def test_a_gzipped_hero_list_and_page(self):
        self.site.routes[LIST_URL] = json_response(
            gzip.compress(json.dumps(ONE_HERO).encode()), headers=[("Content-Encoding", "gzip")])
        self.site.routes[page_url("7")] = html_response(
            zlib.compress(skin_page("a&0|b&1").encode()), headers=[("Content-Encoding", "deflate")])
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(sorted(self.img_files()), ["七-a.jpg", "七-b.jpg"])


class Connections(E2ETestCase):
    def test_every_request_has_a_connection_of_its_own(self):
        serve_heroes(self.site, [(1, "甲", ["x", "y"]), (2, "乙", ["z"])])
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        per_connection = self.site.requests_per_connection()
        self.assertEqual(sum(len(urls) for urls in per_connection.values()), 6)
        self.assertTrue(all(len(urls) == 1 for urls in per_connection.values()), per_connection)

    def test_a_cookie_goes_with_the_next_hop_and_no_further(self):
        step = f"https://{SITE_HOST}/login-step"
        self.site.routes[LIST_URL] = redirect(step, headers=[("Set-Cookie", "session=abc; Path=/")])
        self.site.routes[step] = json_response(ONE_HERO)
        self.site.routes[page_url("7")] = html_response(skin_page("s&0"))
        self.site.routes[image_url("7", 1)] = image_response(b"i")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        cookies = {r.url: r.header("Cookie") for r in self.site.requests if r.method == "GET"}
        self.assertEqual(cookies, {LIST_URL: None, step: "session=abc", page_url("7"): None,
                                   image_url("7", 1): None})


class ErrorStatuses(E2ETestCase):
    def test_error_bodies_are_used_like_any_other(self):
        self.site.routes[LIST_URL] = json_response(ONE_HERO, status=500)
        self.site.routes[page_url("7")] = html_response(skin_page("a&0"), status=404)
        self.site.routes[image_url("7", 1)] = html_response(b"<h1>Not Found</h1>", status=404)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {"七-a.jpg": b"<h1>Not Found</h1>"})


class PercentEncoding(E2ETestCase):
    def test_an_ename_is_one_path_segment(self):
        ename = "a b/孙?#%"
        wire = "a%20b%2F%E5%AD%99%3F%23%25"
        self.site.routes[LIST_URL] = json_response([{"ename": ename, "cname": "c"}])
        self.site.routes[page_url(wire)] = html_response(skin_page("s&0"))
        self.site.routes[image_url(wire, 1)] = image_response(b"ok")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(gets(self.site), [LIST_URL, page_url(wire), image_url(wire, 1)])


class Proxies(E2ETestCase):
    def setUp(self):
        super().setUp()
        serve_one_hero(self.site, image_response(b"img"))
        self.dead = "http://127.0.0.1:9"  # the discard port: nothing listens there

    @unittest.skipIf(WINDOWS, "Windows has one variable per name whatever its case, so \"lower case "
                              "first\" cannot be set up; test_windows.py covers the variables")
    def test_which_variable_names_the_proxy(self):
        proxy = self.site.proxy_url
        cases = {
            "upper case only": {"https_proxy": None, "http_proxy": None,
                                "HTTPS_PROXY": proxy, "HTTP_PROXY": proxy},
            "lower case first": {"https_proxy": proxy, "HTTPS_PROXY": self.dead,
                                 "http_proxy": proxy, "HTTP_PROXY": self.dead},
            "all_proxy": {"https_proxy": None, "http_proxy": None, "all_proxy": proxy},
            "ALL_PROXY": {"https_proxy": None, "http_proxy": None, "ALL_PROXY": proxy},
            "no_proxy naming another host": {"no_proxy": "other.example", "NO_PROXY": "*"},
        }
        for name, env in cases.items():
            with self.subTest(name):
                result = self.run_program(env=env)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(self.img_files(), {"七-s.jpg": b"img"})

    def test_no_proxy_sends_a_host_direct(self):
        if reason := no_network_of_its_own():
            self.skipTest(reason)
        # In a network namespace of its own nothing is reachable, so the
        # failure names what the program tried: the proxy, or the host itself.
        # libcurl 7.88 and 8.14 name the proxy by its port, later ones as
        # "over proxy 127.0.0.1".
        proxy_port = self.site.proxy_url.rsplit(":", 1)[1]
        to_proxy = rf"127\.0\.0\.1 port {proxy_port}\b|over proxy 127\.0\.0\.1\b".encode()
        to_host = re.escape(f"resolve host: {SITE_HOST}".encode())
        for env, want in (({}, to_proxy), ({"no_proxy": SITE_HOST}, to_host),
                          ({"NO_PROXY": "game.example"}, to_host)):
            with self.subTest(env=env):
                result = self.run_program(env=env, wrap=NETWORK_OF_ITS_OWN)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, want)

    def test_a_unicode_host_is_decided_on_and_reached_by_its_a_labels(self):
        """A redirect's Unicode host is converted once: the proxy decision and the
        connection both see its A-labels, and no_proxy matches them."""
        a_labels = "xn--bcher-kva.game.example"
        self.site.routes[f"http://{a_labels}/x.jpg"] = image_response(b"idn")
        self.site.routes[image_url("7", 1)] = redirect("http://bücher.game.example/x.jpg")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {"七-s.jpg": b"idn"})
        self.assertIn(f"http://{a_labels}/x.jpg", gets(self.site))
        # Direct, the name is looked up: .example names resolve nowhere.
        result = self.run_program(env={"no_proxy": a_labels})
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"resolve host: {a_labels}".encode(), result.stderr)

    def test_credentials_outside_ascii_go_to_the_proxy_as_utf8(self):
        # Windows keeps the environment in UTF-16: read through the ANSI code
        # page, the user and password would turn into "?" or into GBK.
        proxy = self.site.proxy_url.replace("http://", "http://用户:密码@")
        result = self.run_program(env={"https_proxy": proxy, "http_proxy": proxy})
        self.assertEqual(result.returncode, 0, result.err)
        sent = "Basic " + base64.b64encode("用户:密码".encode()).decode()
        asked = [r for r in self.site.requests if r.method == "CONNECT" or not r.tunnel]
        self.assertEqual(sorted({r.method for r in asked}), ["CONNECT", "GET"], self.site.describe())
        for request in asked:
            self.assertEqual(request.header("Proxy-Authorization"), sent, request.url)

    def test_no_proxy_judges_the_host_the_connection_goes_to(self):
        # The image redirects to a second server by another spelling of its
        # address; that server and the proxy each hold a copy of the image
        # that tells which way it came.
        rows = (
            # (the host as the redirect writes it, the server's address, no_proxy, want)
            ("2130706433", "127.0.0.1", "127.0.0.1", b"direct"),
            ("127.1", "127.0.0.1", "127.0.0.1", b"direct"),
            ("0x7f.0.0.1", "127.0.0.1", "127.0.0.1", b"direct"),
            ("%31%32%37.0.0.1", "127.0.0.1", "127.0.0.1", b"direct"),
            # libcurl reads 010 as octal: the address is 127.0.0.8, which
            # no_proxy does not name.
            ("127.0.0.010", "127.0.0.8", "127.0.0.10", b"proxied"),
        )
        for written, address, no_proxy, want in rows:
            with self.subTest(written), FakeSite(ca=self.ca, host=address) as other:
                served = f"http://{address}:{other.port}/s.jpg"
                other.routes[served] = image_response(b"direct")
                self.site.routes[served] = image_response(b"proxied")
                self.site.routes[image_url("7", 1)] = redirect(f"http://{written}:{other.port}/s.jpg")
                result = self.run_program(env={"no_proxy": no_proxy})
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(self.img_files(), {"七-s.jpg": want})


@unittest.skipIf(WINDOWS, "wine's Schannel does not check the server certificate in libcurl's "
                          "default mode, so trust is tested on the Linux build only")
class Trust(E2ETestCase):
    def test_an_untrusted_authority_or_a_wrong_name_fails(self):
        for name in ("untrusted", "wrong name"):
            with self.subTest(name):
                env = {"SSL_CERT_FILE": self.site.other_ca_file()} if name == "untrusted" else {}
                if name == "wrong name":
                    self.site.set_cert_name(SITE_HOST, "other.example")
                result = self.run_program(env=env)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"GET {LIST_URL}".encode(), result.stderr)
                self.assertIn(b"certificate", result.stderr.lower())
                self.assertEqual(gets(self.site), [])


def hashed_ca_folder(site, folder):
    """A folder holding the site's CA under its subject hash, as SSL_CERT_DIR wants it."""
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", site.ca_file],
                                  capture_output=True, text=True, check=True).stdout.strip()
    os.makedirs(folder, exist_ok=True)
    shutil.copy(site.ca_file, os.path.join(folder, f"{subject_hash}.0"))
    return folder


def empty_file(path):
    with open(path, "wb"):
        pass
    return path


@dataclass
class CaRow:
    """Where the trusted authorities are taken from, and the outcome."""

    name: str
    env: Callable  # (site, scratch folder) -> SSL_CERT_FILE / SSL_CERT_DIR (None removes)
    report: Optional[str] = None  # what the one-line report says; None: the run succeeds


CA_ROWS = [
    CaRow("SSL_CERT_FILE names the CA", lambda site, d: {"SSL_CERT_FILE": site.ca_file}),
    CaRow("SSL_CERT_DIR alone names a hashed folder with the CA",
          lambda site, d: {"SSL_CERT_FILE": None,
                           "SSL_CERT_DIR": hashed_ca_folder(site, os.path.join(d, "certs"))}),
    CaRow("SSL_CERT_FILE names a missing file",
          lambda site, d: {"SSL_CERT_FILE": os.path.join(d, "missing.pem")},
          "SSL_CERT_FILE {d}/missing.pem is not a file"),
    CaRow("SSL_CERT_FILE names a file without certificates",
          lambda site, d: {"SSL_CERT_FILE": empty_file(os.path.join(d, "empty.pem"))},
          "no certificate read from {d}/empty.pem"),
    CaRow("SSL_CERT_DIR names a missing folder",
          lambda site, d: {"SSL_CERT_FILE": None, "SSL_CERT_DIR": os.path.join(d, "nowhere")},
          "SSL_CERT_DIR {d}/nowhere is not a folder"),
]


@unittest.skipIf(WINDOWS, "SSL_CERT_FILE and SSL_CERT_DIR are read by the OpenSSL build only")
class CaSources(E2ETestCase):
    """The CA variables win over the distributions' bundles; one that names nothing usable
    fails the first HTTPS request, naming it (the bundles' own search runs in the Linux
    release's system roots, scripts/linux-release-test.sh)."""

    def run_row(self, row):
        with tempfile.TemporaryDirectory() as scratch:
            serve_one_hero(self.site, image_response(b"\xff\xd8 trusted"))
            result = self.run_program(env=row.env(self.site, scratch))
            if row.report is None:
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(self.img_files(), {"七-s.jpg": b"\xff\xd8 trusted"})
                return
            self.assertEqual(result.returncode, 1, result.err)
            self.assertIn(f"GET {LIST_URL}".encode(), result.stderr)
            self.assertIn(row.report.format(d=scratch).encode(), result.stderr)
            self.assertEqual(gets(self.site), [])


add_row_tests(CaSources, CA_ROWS)


class BrokenBodies(E2ETestCase):
    def test_a_body_that_cannot_be_had_whole_saves_nothing(self):
        cases = {
            "truncated": Response(200, body=b"x" * 5000, action="truncate"),
            "announced beyond the limit": Response(200, headers=[("Content-Length", str(300 << 20))],
                                                   body=b"x" * 100),
        }
        for name, image in cases.items():
            with self.subTest(name):
                (self.workdir / "img").mkdir(exist_ok=True)
                (self.workdir / "img" / "七-s.jpg").write_bytes(b"earlier")
                serve_one_hero(self.site, image)
                result = self.run_program()
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"GET {image_url('7', 1)}".encode(), result.stderr)
                self.assertEqual(self.img_files(), {"七-s.jpg": b"earlier"})


class ListDecoding(E2ETestCase):
    def run_with_list(self, body: bytes, content_type: str):
        self.site.routes[LIST_URL] = json_response(body, content_type=content_type)
        self.site.routes[page_url("7")] = html_response(skin_page("s&0"))
        self.site.routes[image_url("7", 1)] = image_response(b"i")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        return sorted(self.img_files())

    def test_the_list_is_decoded_by_its_declaration(self):
        names = "".join(["星河", "青岚", "铁壁", "月影", "晨曦之光", "暗夜行者"] * 8)
        text = json.dumps([{"ename": 7, "cname": "孙尚香", "note": names}], ensure_ascii=False)
        cases = {
            "charset given": (text.encode("gbk"), "application/json; charset=GBK", "孙尚香"),
            "text/plain is Latin-1": (text.encode(), "text/plain",
                                      "孙尚香".encode().decode("latin-1")),
            "no charset: detection": (text.encode("gbk"), "application/json", "孙尚香"),
            "no Content-Type: detection drops a BOM": (b"\xef\xbb\xbf" + text.encode(), "", "孙尚香"),
            "a wrong charset gives U+FFFD": (text.encode("gbk"), "application/json; charset=utf-8",
                                             "孙尚香".encode("gbk").decode("utf-8", "replace")),
        }
        for name, (body, content_type, cname) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.workdir / "img", ignore_errors=True)
                self.assertEqual(self.run_with_list(body, content_type), [f"{cname}-s.jpg"])


if __name__ == "__main__":
    unittest.main()
