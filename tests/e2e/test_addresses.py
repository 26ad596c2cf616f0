"""A proxy name with several addresses, some of which never answer or refuse:
each request reaches the one that answers without waiting out the others,
and the run's later requests try it first."""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass
from typing import Optional

from game_site import LIST_URL, serve_heroes
from harness import WINDOWS, E2ETestCase, add_row_tests, sanitizer_build

NAME = "many.proxy.test"
# The site answers on an address of 127.0.1.0/24, the others are its
# neighbours: every one of them shares as long a prefix with 127.0.0.1, so the
# resolver keeps the hosts file's order (it would move 127.0.0.1 itself first).
LIVE = "127.0.1.1"
# A mount namespace of its own, with a hosts file bind-mounted over /etc/hosts;
# an ordinary user gets one inside a user namespace of its own (-r).
UNSHARE = ["unshare", "-m"] if hasattr(os, "geteuid") and os.geteuid() == 0 else ["unshare", "-rm"]
WITH_HOSTS = ["sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"']
# Thirteen requests: the list, three pages, nine images.
HEROES = [(1, "甲", ["a", "b", "c"]), (2, "乙", ["d", "e", "f"]), (3, "丙", ["g", "h", "i"])]


def with_hosts(hosts_file) -> list:
    return [*UNSHARE, *WITH_HOSTS, str(hosts_file)]


def no_hosts_of_its_own() -> Optional[str]:
    """Why this machine cannot give the program a hosts file of its own, or None."""
    if WINDOWS:
        return "POSIX only: unshare and a bind-mounted /etc/hosts"
    if not shutil.which("unshare"):
        return "needs unshare"
    with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
        hosts.write(f"{LIVE} {NAME}\n")
        hosts.flush()
        tried = subprocess.run([*with_hosts(hosts.name), "getent", "hosts", NAME],
                               capture_output=True, text=True)
    if tried.returncode != 0 or LIVE not in tried.stdout:
        return f"{' '.join(UNSHARE)} with a bind-mounted /etc/hosts: {tried.stderr.strip()}"
    return None


def unanswering(listeners: list) -> list:
    """Makes each listening socket (backlog 0) drop new connections unanswered:
    connects are made to it until one stays pending, which shows its accept
    queue full; the system then drops every SYN that comes. Returns the
    connecting sockets, to close at the end."""
    held = []
    waiting = list(listeners)
    for _ in range(16):
        probes = {}
        for listener in waiting:
            probe = socket.socket(listener.family, socket.SOCK_STREAM)
            probe.setblocking(False)
            probe.connect_ex(listener.getsockname()[:2])
            held.append(probe)
            probes[probe] = listener
        _, connected, _ = select.select([], list(probes), [], 0.3)
        for probe in connected:
            if probe.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                raise AssertionError(f"a connect to {probes[probe].getsockname()} failed")
        waiting = [probes[p] for p in connected]
        if not waiting:
            return held
    raise AssertionError("a listener kept answering new connections")


@dataclass
class Row:
    """The proxy name's addresses in the resolver's order, and how the run must end."""

    name: str
    # "dead": answers no connect; "refused": nothing listens; "dead6": ::1, answering none;
    # "live": the site.
    addresses: tuple
    most_seconds: float        # the whole run's bound
    first_within: Optional[float] = None  # seconds until the first request reaches the site
    status: int = 0
    report: tuple = ()         # parts of the one-line report of a failed run
    interrupt_after: Optional[float] = None  # seconds into the run to send SIGINT
    open_files: Optional[int] = None  # the program's limit on open files (ulimit -n)


ROWS = [
    # Today each request gives the dead one about 15 s of libcurl's 30 s: 16 s a request.
    Row("one dead address before the live one", ("dead", "live"), most_seconds=8,
        first_within=3),
    # Each request would fail after 30 s. Raced 250 ms apart, the first request connects
    # after about 5 s; the later ones try the live address first: without that the run
    # would take over a minute.
    Row("nineteen dead addresses before the live one", ("dead",) * 19 + ("live",),
        most_seconds=20, first_within=12),
    Row("nineteen refusing addresses before the live one", ("refused",) * 19 + ("live",),
        most_seconds=8, first_within=3),
    # A refusal starts the next attempt at once, while the dead one is still pending.
    Row("one dead address, eighteen refusing, then the live one",
        ("dead",) + ("refused",) * 18 + ("live",), most_seconds=8, first_within=2.5),
    # libcurl starts the other family 200 ms in, but every request again.
    Row("a dead IPv6 address before the live IPv4 one", ("dead6", "live"), most_seconds=6,
        first_within=3),
    Row("every address refusing", ("refused",) * 3, most_seconds=8, status=1,
        report=(f"Failed to connect to {NAME} port ", "Connection refused")),
    # 18 files: the standard streams, the interrupt pipe and the thirteen the start-up check
    # asks for. Sockets for all thirteen attempts at once would run out, and the live one
    # be written off with the dead ones still pending until the 30 s bound.
    Row("twelve dead addresses before the live one, 18 open files at most",
        ("dead",) * 12 + ("live",), most_seconds=15, first_within=8, open_files=18),
    Row("an interrupt while no address answers", ("dead",) * 3, most_seconds=8, status=130,
        report=("interrupted",), interrupt_after=1.5),
]


class SeveralAddresses(E2ETestCase):
    site_host = LIVE

    def run_row(self, row: Row) -> None:
        if reason := no_hosts_of_its_own():
            self.skipTest(reason)
        port = self.site.port
        expected = serve_heroes(self.site, HEROES)
        arrived = []
        hero_list = self.site.routes[LIST_URL]

        def list_route(_request):
            arrived.append(time.monotonic())
            return hero_list
        self.site.routes[LIST_URL] = list_route
        order, listeners = [], []
        for number, kind in enumerate(row.addresses, start=2):
            address = {"live": LIVE, "dead6": "::1"}.get(kind, f"127.0.1.{number}")
            order.append(address)
            if kind in ("dead", "dead6"):
                family = socket.AF_INET6 if ":" in address else socket.AF_INET
                listener = socket.socket(family, socket.SOCK_STREAM)
                self.addCleanup(listener.close)
                listener.bind((address, port))
                listener.listen(0)
                listeners.append(listener)
        for probe in unanswering(listeners):
            self.addCleanup(probe.close)
        hosts = self.workdir.parent / f"{self.workdir.name}.hosts"
        hosts.write_text("".join(f"{a} {NAME}\n" for a in order))
        self.addCleanup(hosts.unlink)
        wrap = with_hosts(hosts)
        self.assert_resolver_keeps(wrap, order, port)
        if row.open_files is not None:
            wrap += ["prlimit", f"--nofile={row.open_files}", "--"]

        proxy = f"http://{NAME}:{port}"
        during = None
        if row.interrupt_after is not None:
            def during(pid, _out):
                time.sleep(row.interrupt_after)
                os.kill(pid, signal.SIGINT)
                self.signalled = time.monotonic()
        started = time.monotonic()
        result = self.run_program(env={"http_proxy": proxy, "https_proxy": proxy}, wrap=wrap,
                                  timeout=90, during=during)

        shown = f"after {result.seconds:.1f} s; stderr {result.err!r}"
        # A sanitized program runs the handshakes several times slower; the faults these bounds
        # catch cost 15 s and more a request.
        slack = 3 if sanitizer_build() else 1
        self.assertEqual(result.returncode, row.status, shown)
        self.assertLess(result.seconds, row.most_seconds * slack, shown)
        if row.status == 0:
            self.assertEqual(self.img_files(), expected)
            # What answered is remembered, not the connection: each request has its own.
            per_connection = self.site.requests_per_connection()
            self.assertEqual(sum(len(urls) for urls in per_connection.values()), 13)
            self.assertTrue(all(len(urls) == 1 for urls in per_connection.values()),
                            per_connection)
        for part in row.report:
            self.assertIn(part, result.err)
        if row.first_within is not None:
            self.assertTrue(arrived, shown)
            self.assertLess(arrived[0] - started, row.first_within * slack, shown)
        if row.interrupt_after is not None:
            self.assertLess(result.ended - self.signalled, 1.5, shown)

    def assert_resolver_keeps(self, wrap: list, order: list, port: int) -> None:
        """The program sees the addresses in the hosts file's order: a resolver that
        sorted the live one first would make every row pass whatever the program does."""
        seen = subprocess.run(
            [*wrap, "python3", "-c", "import socket, sys; print(' '.join(a[4][0] for a in "
             "socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), type=socket.SOCK_STREAM)))",
             NAME, str(port)], capture_output=True, text=True)
        if seen.stdout.split() != order:
            self.skipTest(f"the resolver gives {seen.stdout.strip()!r} {seen.stderr.strip()}, "
                          f"not the hosts file's order")


add_row_tests(SeveralAddresses, ROWS)


class NameLookup(E2ETestCase):
    def test_an_interrupt_while_the_proxy_name_is_looked_up(self):
        """The system's resolver waits on a name server that never answers: the run
        still stops by itself at once, not by the handler's end a second later."""
        if reason := no_hosts_of_its_own():
            self.skipTest(reason)
        if os.geteuid() != 0:
            self.skipTest("a silent name server on port 53 needs root")
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(server.close)
        for last in range(53, 254):  # a free one, should another run hold one
            try:
                server.bind((f"127.0.2.{last}", 53))
                break
            except OSError:
                continue
        resolv = self.workdir.parent / f"{self.workdir.name}.resolv"
        resolv.write_text(f"nameserver {server.getsockname()[0]}\noptions timeout:5 attempts:2\n")
        self.addCleanup(resolv.unlink)
        hosts = self.workdir.parent / f"{self.workdir.name}.hosts"
        hosts.write_text("127.0.0.1 localhost\n")
        self.addCleanup(hosts.unlink)
        wrap = [*UNSHARE, "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                str(resolv), *with_hosts(hosts)]
        proxy = f"http://{NAME}:{self.site.port}"

        def during(pid, _out):
            time.sleep(1.5)
            os.kill(pid, signal.SIGINT)
            self.signalled = time.monotonic()
        result = self.run_program(env={"http_proxy": proxy, "https_proxy": proxy}, wrap=wrap,
                                  timeout=60, during=during)
        shown = f"stderr {result.err!r}"
        server.setblocking(False)
        self.assertTrue(server.recv(512), "the name server was never asked")
        self.assertEqual(result.returncode, 130, shown)
        self.assertLess(result.ended - self.signalled, 0.8, shown)
        self.assertIn(NAME, result.err)


if __name__ == "__main__":
    unittest.main()
