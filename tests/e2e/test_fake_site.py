"""Checks of the fake site and the harness, with the curl command as client."""

import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest
from unittest import mock

from fake_site import FakeSite, Response
from harness import (E2ETestCase, image_response, json_response, program_env,
                     read_img_files, run_program)

WWW = "www.game.example"
IMG = "img.game.example"
BODY = bytes(range(256)) * 4  # 1024 bytes, every byte value


def curl_command():
    """Path of curl, or a clear failure when it is not installed."""
    path = shutil.which("curl")
    if path is None:
        raise AssertionError("these tests need the curl command (apt-get install curl)")
    return path


def curl(site, *args, cacert=None, max_time=10):
    """Run curl through the site's proxy; returns the CompletedProcess."""
    cmd = [curl_command(), "-q", "-sS", "--max-time", str(max_time),
           "-x", site.proxy_url, "--cacert", cacert or site.ca_file, *args]
    return subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL,
                          env=program_env(site, {"CURL_CA_BUNDLE": None}),
                          timeout=max_time + 20)


def split_response(output: bytes) -> tuple:
    """(header text, body) of `curl -i` output."""
    head, _, body = output.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def wait_for(predicate, limit=10.0):
    """Poll until predicate() is true or the limit passes; returns its value."""
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


class RoutingTest(E2ETestCase):
    """Requests reach the routes, over a CONNECT tunnel or as plain HTTP."""

    def test_request_is_served_and_logged(self):
        cases = [
            # url (percent-encoding must survive), expected log (method, url, tunnel)
            (f"https://{WWW}/list.json?q=%41b",
             [("CONNECT", f"{WWW}:443", False), ("GET", f"https://{WWW}/list.json?q=%41b", True)]),
            (f"http://{IMG}/a%20b.jpg",
             [("GET", f"http://{IMG}/a%20b.jpg", False)]),
        ]
        for url, expected_log in cases:
            with self.subTest(url=url), FakeSite(ca=self.ca) as site:
                site.routes[url] = image_response(BODY)
                proc = curl(site, "-f", url)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, BODY)
                log = [(r.method, r.url, r.tunnel) for r in site.requests]
                self.assertEqual(log, expected_log)
                self.assertEqual({r.conn_id for r in site.requests}, {1})
                self.assertTrue(all(r.routed for r in site.requests))

    def test_unknown_url_is_404(self):
        self.site.routes[f"https://{WWW}/known"] = json_response([])
        for url in (f"https://{WWW}/unknown", f"http://{IMG}/unknown"):
            with self.subTest(url=url):
                proc = curl(self.site, "-i", "--suppress-connect-headers", url)
                head, body = split_response(proc.stdout)
                self.assertTrue(head.startswith("HTTP/1.1 404 Not Found"), head)
                self.assertEqual(body, b"Not Found\n")
        self.assertFalse(any(r.routed for r in self.site.requests if r.method == "GET"))

    def test_request_log_keeps_headers_and_body(self):
        url = f"https://{WWW}/form"
        self.site.routes[url] = Response(204)
        proc = curl(self.site, "-f", "-A", "probe/1.0", "-H", "X-Probe: Yes",
                    "--data-binary", "a=1&b=2", url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        connect, post = self.site.requests
        self.assertEqual(connect.header("host"), f"{WWW}:443")
        self.assertEqual((post.method, post.body), ("POST", b"a=1&b=2"))
        self.assertIn(("X-Probe", "Yes"), post.headers)
        self.assertIn(("User-Agent", "probe/1.0"), post.headers)
        self.assertEqual(post.headers[0], ("Host", WWW))
        self.assertEqual(post.header("x-probe"), "Yes")

    def test_callable_route_sees_request_and_errors_are_kept(self):
        echo, broken = f"https://{WWW}/echo", f"https://{WWW}/broken"
        self.site.routes[echo] = lambda req: Response(body=req.header("X-Probe", "none"))
        self.site.routes[broken] = lambda req: 1 / 0
        ok = curl(self.site, "-f", "-H", "X-Probe: hello", echo)
        failed = curl(self.site, "-f", broken)
        self.assertEqual((ok.returncode, ok.stdout), (0, b"hello"))
        self.assertEqual(failed.returncode, 22)  # HTTP error (500) with -f
        self.assertEqual(len(self.site.errors), 1)
        self.assertIn("ZeroDivisionError", self.site.errors[0])
        self.site.errors.clear()  # expected here; the base class fails on leftovers


class ConnectionTest(E2ETestCase):
    """Keep-alive is honoured, so connection reuse shows in the log."""

    def test_keep_alive_and_connection_close(self):
        cases = [
            # scheme://host, extra curl args, connections for two requests in one run
            (f"http://{IMG}", [], 1),
            (f"https://{WWW}", [], 1),
            (f"http://{IMG}", ["-H", "Connection: close"], 2),
            (f"https://{WWW}", ["-H", "Connection: close"], 2),
        ]
        for base, extra, expected_conns in cases:
            with self.subTest(base=base, extra=extra), FakeSite(ca=self.ca) as site:
                site.routes[f"{base}/1"] = Response(body=b"one")
                site.routes[f"{base}/2"] = Response(body=b"two")
                proc = curl(site, "-f", *extra, f"{base}/1", f"{base}/2")
                self.assertEqual((proc.returncode, proc.stdout), (0, b"onetwo"), proc.stderr)
                per_conn = site.requests_per_connection()
                self.assertEqual(len(per_conn), expected_conns, site.describe())
                self.assertEqual(sum(per_conn.values(), []), [f"{base}/1", f"{base}/2"])

    def test_separate_runs_get_new_connection_ids(self):
        url = f"https://{WWW}/x"
        self.site.routes[url] = Response(body=b"x")
        for _ in range(2):
            self.assertEqual(curl(self.site, "-f", url).returncode, 0)
        self.assertEqual(self.site.connection_count, 2)
        self.assertEqual(self.site.requests_per_connection(), {1: [url], 2: [url]})

    def test_stop_closes_stalled_and_idle_connections(self):
        url = f"http://{IMG}/stall"
        self.site.routes[url] = Response(body=b"never", action="stall")
        cmd = [curl_command(), "-q", "-sS", "--max-time", "60", "-x", self.site.proxy_url, url]
        client = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=program_env(self.site))
        self.addCleanup(client.kill)
        idle = socket.create_connection(("127.0.0.1", self.site.port), timeout=10)
        self.addCleanup(idle.close)
        self.assertTrue(wait_for(lambda: len(self.site.requests) == 1
                                 and self.site.connection_count == 2), self.site.describe())
        self.site.stop()
        _, stderr = client.communicate(timeout=20)
        self.assertEqual(client.returncode, 52, stderr)  # empty reply, not a timeout
        self.assertEqual(idle.recv(1), b"")  # closed by stop(), not left to idle out


class MisbehaviourTest(E2ETestCase):
    """Each action fails the client the way it should, over HTTP and HTTPS."""

    # action, curl exit code, framing header expected in a good reply
    CASES = [
        (None, 0, "Content-Length: 1024"),
        ("chunked", 0, "Transfer-Encoding: chunked"),
        ("close_delimited", 0, None),
        ("truncate", 18, None),              # clean close short of Content-Length
        ("reset_mid_body", 56, None),        # RST while receiving
        ("reset_before_headers", 56, None),
        ("garbage", 1, None),                # not HTTP: curl refuses HTTP/0.9
        ("stall", 28, None),                 # curl's own --max-time ends it
    ]

    def test_actions(self):
        for base in (f"http://{IMG}", f"https://{WWW}"):
            for action, code, framing in self.CASES:
                with self.subTest(base=base, action=action):
                    url = f"{base}/{action}"
                    self.site.routes[url] = Response(body=BODY, action=action)
                    proc = curl(self.site, "-f", "-i", "--suppress-connect-headers", url,
                                max_time=2)
                    self.assertEqual(proc.returncode, code, proc.stderr)
                    if code == 0:
                        self.check_good_reply(proc.stdout, framing)

    def test_raw_response_goes_out_byte_for_byte_then_closes(self):
        raw = (b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"4;ext=1\r\nbody\r\n0\r\nX-Trailer: t\r\n\r\n")
        url = f"http://{IMG}/raw"
        self.site.routes[url] = Response(status=500, headers=[("X-Not", "sent")], body=raw,
                                         action="raw")
        with socket.create_connection(("127.0.0.1", self.site.port), timeout=5) as sock:
            sock.sendall(f"GET {url} HTTP/1.1\r\nHost: {IMG}\r\n\r\n".encode())
            received = b""
            while chunk := sock.recv(65536):
                received += chunk
        self.assertEqual(received, raw)
        secure = f"https://{WWW}/raw"
        self.site.routes[secure] = Response(body=b"HTTP/1.0 200 OK\r\n\r\n" + BODY, action="raw")
        proc = curl(self.site, "-f", secure)
        self.assertEqual((proc.returncode, proc.stdout), (0, BODY), proc.stderr)

    def test_tls_ends_with_close_notify_unless_told_not_to(self):
        # Python's TLS client, unlike curl's, tells the two ends apart: a bare FIN
        # with ragged ends not suppressed is an SSLEOFError.
        url = f"https://{WWW}/closing"
        context = ssl.create_default_context(cafile=self.site.ca_file)
        # Some Pythons (Debian 12's 3.11.2) set this option by default, and then
        # read a bare FIN as a clean end.
        context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        for action in ("close_delimited", "raw", "truncate"):
            for close_notify in (True, False):
                with self.subTest(action=action, close_notify=close_notify):
                    self.site.routes[url] = Response(body=BODY, action=action, close_notify=close_notify)
                    with socket.create_connection(("127.0.0.1", self.site.port), timeout=5) as raw:
                        raw.sendall(f"CONNECT {WWW}:443 HTTP/1.1\r\nHost: {WWW}:443\r\n\r\n".encode())
                        self.assertTrue(raw.recv(4096).startswith(b"HTTP/1.1 200"))
                        received, ending = b"", "close_notify"
                        with context.wrap_socket(raw, server_hostname=WWW, suppress_ragged_eofs=False) as tls:
                            tls.sendall(f"GET /closing HTTP/1.1\r\nHost: {WWW}\r\n\r\n".encode())
                            try:
                                while chunk := tls.recv(65536):
                                    received += chunk
                            except ssl.SSLError as e:
                                # SSLEOFError, or on Debian 12's Python the bare reason
                                if not (isinstance(e, ssl.SSLEOFError) or e.reason == "UNEXPECTED_EOF_WHILE_READING"):
                                    raise
                                ending = "bare FIN"
                    self.assertIn(BODY[:512], received)
                    self.assertEqual(ending, "close_notify" if close_notify else "bare FIN")

    def check_good_reply(self, output, framing):
        """The body arrived whole, framed by the expected header (or by close)."""
        head, body = split_response(output)
        self.assertEqual(body, BODY)
        if framing:
            self.assertIn(framing, head.split("\r\n"))
        else:
            self.assertNotIn("content-length", head.lower())
            self.assertNotIn("transfer-encoding", head.lower())


class CertificateTest(E2ETestCase):
    """A certificate for another name, or from an unknown CA, is refused."""

    def test_bad_certificates_are_rejected(self):
        url = f"https://{WWW}/list.json"
        self.site.routes[url] = json_response([])
        cases = [
            # label, certificate name shown, trusted CA, curl message
            ("wrong name", "other.game.example", self.site.ca_file,
             "no alternative certificate subject name matches"),
            ("unknown CA", None, self.site.other_ca_file(),
             "unable to get local issuer certificate"),
        ]
        for label, cert_name, cacert, message in cases:
            with self.subTest(label):
                self.site.set_cert_name(WWW, cert_name)
                proc = curl(self.site, url, cacert=cacert)
                self.assertEqual(proc.returncode, 60, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
        self.assertEqual([r.method for r in self.site.requests], ["CONNECT", "CONNECT"])


class HarnessTest(E2ETestCase):
    """run_program() builds the environment and runs the client as promised."""

    def test_environment(self):
        planted = {"HTTPS_PROXY": "http://127.0.0.1:9", "all_proxy": "x", "NO_PROXY": "*",
                   "SSL_CERT_DIR": "/nowhere", "SSL_CERT_FILE": "/nowhere.pem",
                   "E2E_DROP": "1", "E2E_KEEP": "1"}
        with mock.patch.dict(os.environ, planted):
            env = program_env(self.site, {"E2E_DROP": None, "E2E_ADDED": "2"})
        proxies = {k: v for k, v in env.items() if k.lower().endswith("_proxy")}
        self.assertEqual(proxies, {"https_proxy": self.site.proxy_url,
                                   "http_proxy": self.site.proxy_url})
        self.assertEqual(env["SSL_CERT_FILE"], self.site.ca_file)
        self.assertNotIn("SSL_CERT_DIR", env)
        self.assertNotIn("E2E_DROP", env)
        self.assertEqual((env["E2E_KEEP"], env["E2E_ADDED"], env["LANG"]), ("1", "2", "C.UTF-8"))

    def test_client_uses_proxy_and_ca_from_environment(self):
        page, image = f"https://{WWW}/page", f"http://{IMG}/p/x.jpg"
        self.site.routes[page] = Response(body=b"page")
        self.site.routes[image] = image_response(BODY)
        result = self.run_program(
            binary=curl_command(), env={"CURL_CA_BUNDLE": None},
            args=["-q", "-sS", "-f", "--max-time", "10",
                  "--create-dirs", "-o", "img/x.jpg", image, page])  # -o takes the 1st URL
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(result.stdout, b"page")
        self.assertEqual(self.img_files(), {"x.jpg": BODY})
        self.assertEqual([r.url for r in self.site.requests if r.method == "GET"], [image, page])

    def test_stdin_and_timeout(self):
        sh = shutil.which("sh")
        self.assertEqual(self.run_program(binary=sh, args=["-c", "cat"], stdin=b"y\n").stdout, b"y\n")
        self.assertEqual(self.run_program(binary=sh, args=["-c", "cat"], stdin=None).stdout, b"")
        with self.assertRaisesRegex(AssertionError, "did not finish within 1s"):
            self.run_program(binary=sh, args=["-c", "echo started; sleep 30"], timeout=1)

    def test_missing_program_fails_clearly(self):
        with self.assertRaisesRegex(AssertionError, "program not found"):
            run_program(self.site, self.workdir, binary=self.workdir / "absent")

    def test_read_img_files(self):
        self.assertEqual(read_img_files(self.workdir), {})
        (self.workdir / "img" / "sub").mkdir(parents=True)
        (self.workdir / "img" / "a.jpg").write_bytes(b"a")
        (self.workdir / "img" / "sub" / "b.jpg").write_bytes(b"b")
        self.assertEqual(read_img_files(self.workdir), {"a.jpg": b"a", "sub/b.jpg": b"b"})


if __name__ == "__main__":
    unittest.main()
