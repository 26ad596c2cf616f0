"""A random hostile server: runs the program against sites drawn from seeds.

Each seed gives one site (hostile_grammar.draw_site) whose responses are well
formed or drawn from a grammar of what servers and proxies do wrong. The
program runs once against it, in a fresh folder, and the run is judged only by
what must hold for any response:

- signal:     the program did not die by a signal (nor end with a status
              other than 0, 1 or 130; 86 is a sanitizer's report);
- hang:       it ended within the run's bound;
- wrong-bytes, missing, accepted-cut: with status 0 every image holds exactly
              the bytes the server meant and every response it took was whole;
              with any status, a saved image holds those bytes;
- refused-valid: a run whose every response was well formed succeeded;
- leftover:   no temporary file is left in img/;
- outside-img: nothing is written outside img/ (the work folder, HOME, TMPDIR);
- secret:     no secret from the environment (a proxy password, a token)
              appears in the output or in a file.

    python3 tests/e2e/random_hostile.py --minutes 10          # seeds from a random start
    python3 tests/e2e/random_hostile.py --seed 1234            # replay one seed, verbosely
    python3 tests/e2e/random_hostile.py --seeds 50 --first 1 --skip known
    python3 tests/e2e/random_hostile.py --minutes 2 --only tls-cut     # one known open class

A finding prints its seed, the replay command and the drawn responses.
"""

from __future__ import annotations

import argparse
import base64
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional
from urllib.parse import urlsplit, urlunsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fake_site import _CLOSE, _RESET, CertAuthority, FakeSite, Response  # noqa: E402
from harness import run_program, sanitizer_build  # noqa: E402
from hostile_grammar import FOUND, KNOWN_OPEN, ENDLESS_BLOCK, Endless, Pause, SitePlan, Wire, draw_site  # noqa: E402

_BARE = "bare"  # close without TLS close_notify
RUN_BOUND = 30.0  # seconds a run may take beyond the pauses its site makes


def normal_url(url: str) -> str:
    """The URL with its scheme and host in lower case and a default port dropped."""
    parts = urlsplit(url)
    host = (parts.hostname or "").lower()
    if parts.port and parts.port not in (80, 443):
        host += f":{parts.port}"
    return urlunsplit((parts.scheme.lower(), host, parts.path, parts.query, ""))


class HostileSite(FakeSite):
    """The fake site, serving drawn responses (Wire) piece by piece."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.unexpected: list = []
        self.served: list = []

    def _route(self, request):
        target = self.routes.get(request.url)
        if target is None:
            wanted = normal_url(request.url)
            target = next((r for u, r in self.routes.items() if normal_url(u) == wanted), None)
        if target is None:
            self.unexpected.append(request.url)
            return Response(404, headers=[("Content-Type", "text/plain")], body=b"Not Found\n")
        return target

    def _respond(self, sock, request, resp):
        if not isinstance(resp, Wire):
            return super()._respond(sock, request, resp)
        self.served.append(request.url)
        for piece in resp.pieces:
            if isinstance(piece, Pause):
                self._stop.wait(piece.seconds)
            elif isinstance(piece, Endless):
                self._send_endless(sock, piece.chunked)
            else:
                sock.sendall(piece)
        if resp.ending == "linger":  # as a keep-alive server would, until the client goes
            sock.settimeout(1.5)
            try:
                while sock.recv(65536):
                    pass
            except (OSError, ValueError):
                pass
            return _CLOSE
        return {"fin": _CLOSE, "bare": _BARE, "rst": _RESET}[resp.ending]

    def _send_endless(self, sock, chunked: bool) -> None:
        block = bytes(range(256)) * (ENDLESS_BLOCK // 256)
        if chunked:
            block = b"%x\r\n%s\r\n" % (len(block), block)
        while not self._stop.is_set():
            sock.sendall(block)  # ends with an OSError once the client has gone

    @staticmethod
    def _close(sock, outcome: str) -> None:
        if outcome != _BARE:
            FakeSite._close(sock, outcome)
            return
        try:  # the TCP connection ends; TLS never says so
            socket.socket.shutdown(sock, socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            socket.socket.close(sock) if not isinstance(sock, ssl.SSLSocket) else sock.close()
        except OSError:
            pass


@dataclass
class Finding:
    kind: str
    classes: set
    text: str

    @property
    def primary(self) -> str:
        """The class most likely at fault: a known open one the reply holds (the one that
        shows this kind of finding first), else all its classes."""
        first = {"hang": "redirect-endless-body", "signal": "coding-chain", "secret": "proxy-password"}
        known = sorted((c for c in KNOWN_OPEN if c in self.classes), key=lambda c: c != first.get(self.kind))
        return known[0] if known else "+".join(sorted(self.classes))


@dataclass
class SeedOutcome:
    seed: int
    plan: SitePlan
    returncode: Optional[int] = None
    stderr: str = ""
    seconds: float = 0.0
    served: int = 0
    asked: list = field(default_factory=list)  # the URLs requested, in order
    findings: list = field(default_factory=list)


def _walk(folder: Path) -> list:
    return sorted(p for p in folder.rglob("*")) if folder.is_dir() else []


def _implicated(plan: SitePlan, urls: list) -> list:
    """The resources the program asked for, in order."""
    seen = []
    for url in urls:
        resource = plan.owner(url) or next(
            (r for r in plan.resources if any(normal_url(u) == normal_url(url) for u, _ in r.chain)), None)
        if resource is not None and resource not in seen:
            seen.append(resource)
    return seen


def describe(resource) -> str:
    hops = [f"{w.summary()}" for _, w in resource.chain]
    return f"{resource.kind} {resource.url}: " + " -> ".join(hops)


def classes_of(resource) -> set:
    out = set()
    for _, w in resource.chain:
        out |= w.classes
    return out or {"well-formed"}


def image_accept(resource) -> list:
    accept = list(resource.final.accept)
    for _, w in resource.chain[:-1]:
        if w.may_be_answer:
            accept += w.accept
    return accept


def run_seed(seed: int, ca: CertAuthority, skip=(), binary=None, keep: bool = False) -> SeedOutcome:
    """One run of the program against the site of `seed`, judged."""
    plan = draw_site(seed, skip)
    outcome = SeedOutcome(seed, plan)
    scratch = Path(tempfile.mkdtemp(prefix="hostile-"))
    work, home, tmp = scratch / "work", scratch / "home", scratch / "tmp"
    for folder in (work, home, tmp):
        folder.mkdir()
    site = HostileSite(ca=ca)
    site.routes = dict(plan.routes)
    site.start()
    secret = f"SECRET_{os.urandom(6).hex()}"
    token = f"SECRET_{os.urandom(6).hex()}"
    proxy = f"http://alice:{secret}@127.0.0.1:{site.port}"
    env = {"https_proxy": proxy, "http_proxy": proxy, "HOME": str(home), "TMPDIR": str(tmp),
           "SKIN_TEST_TOKEN": token}
    if plan.proxy:
        env[plan.proxy[0]] = plan.proxy[1].format(secret=secret, port=site.port)
    bound = RUN_BOUND + sum(w.pause_seconds() for w in plan.routes.values())
    if sanitizer_build(binary):
        bound *= 3
    found = outcome.findings
    result = None
    started = time.monotonic()
    try:
        result = run_program(site, work, env=env, timeout=bound, binary=binary)
    except AssertionError as failure:
        if "did not finish" not in str(failure):
            raise
        found.append(Finding("hang", set(), f"no end within {bound:.0f} s"))
    finally:
        outcome.seconds = time.monotonic() - started
        site.stop()
    outcome.served = len(site.served)
    asked = outcome.asked = [r.url for r in site.requests if r.method != "CONNECT"]
    walked = _implicated(plan, asked)
    last = walked[-1] if walked else plan.resources[0]
    # The likeliest cause: the last hostile response asked for; for files under
    # wrong names, the last hostile list or page (which gave the names).
    suspect = next((r for r in reversed(walked) if r.hostile()), last)
    def hero_page(name: str):
        return next((r for r in plan.resources if r.kind == "page" and name.startswith(f"{r.hero}-")), None)

    def namer(name: str):
        """The resource that gave a file's name: its hero's page, else the list."""
        page = hero_page(name)
        return page if page is not None and page.hostile() else plan.resources[0]

    def uncertain(name: str) -> bool:
        """Whether a reading the responses allow gives the file other names."""
        page = hero_page(name)
        return plan.resources[0].uncertain() or (page is not None and page.uncertain())
    extra = f"; asked for unknown URLs {site.unexpected}" if site.unexpected else ""

    def blame(kind: str, text: str, resource=None) -> None:
        resource = resource or suspect
        found.append(Finding(kind, classes_of(resource), f"{text}{extra} | {describe(resource)}"))

    if found:  # the hang: blame the last resource asked for
        found[0].classes = classes_of(suspect)
        found[0].text += f"{extra} | {describe(suspect)}"
    if result is not None:
        rc = outcome.returncode = result.returncode
        outcome.stderr = result.err.strip()
        said = f"status {rc}, stderr {outcome.stderr[:300]!r}"
        if rc < 0:
            blame("signal", f"killed by {signal.Signals(-rc).name}")
        elif rc == 86:
            blame("sanitizer", f"a sanitizer's report: {outcome.stderr[-800:]!r}")
        elif rc not in (0, 1, 130):
            blame("signal", said)
        files = {}
        for path in _walk(work):
            rel = path.relative_to(work).as_posix()
            if rel == "img" and path.is_dir() and not path.is_symlink():
                continue
            if path.name.startswith(".download-") or path.name.endswith(".part"):
                blame("leftover", f"temporary file {rel} left; {said}")
            elif not rel.startswith("img/") or "/" in rel[4:] or not path.is_file() or path.is_symlink():
                blame("outside-img", f"{rel} written; {said}")
            elif rel[4:] not in plan.expected:
                if not uncertain(rel[4:]):
                    blame("unexpected-file", f"{rel} ({path.stat().st_size} bytes) saved; {said}",
                          namer(rel[4:]))
            else:
                files[rel[4:]] = path.read_bytes()
        for path in _walk(home) + _walk(tmp):
            blame("outside-img", f"{path} written; {said}")
        for name, data in files.items():
            resource = plan.expected[name]
            if data not in image_accept(resource):
                meant = [len(a) for a in image_accept(resource)]
                blame("wrong-bytes", f"{name} holds {len(data)} bytes, not the {meant or 'nothing whole'} "
                      f"meant; {said}", resource)
        if rc == 0 and not any(f.kind == "unexpected-file" for f in found):
            for name in plan.expected:
                if name not in files and not uncertain(name):
                    blame("missing", f"{name} not saved; {said}", namer(name))
        if rc == 0:
            for resource in walked:
                if resource.kind != "image" and not resource.final.accept and resource.chain[-1][0] in asked:
                    blame("accepted-cut", f"status 0 after a {resource.kind} that was never whole", resource)
        elif rc == 1 and not plan.proxy and walked and all(
                w.valid for r in walked for _, w in r.chain):
            blame("refused-valid", f"every response was well formed; {said}")
        outputs = [("stdout", result.stdout), ("stderr", result.stderr)]
        outputs += [(str(p), p.read_bytes()) for p in _walk(scratch) if p.is_file()]
        wrapped = base64.b64encode(f"alice:{secret}".encode())
        for where, data in outputs:
            for word in (secret.encode(), token.encode(), wrapped):
                if word in data:
                    found.append(Finding("secret", {"proxy-password"} if plan.proxy else {"secret"},
                                         f"a secret in {where}; proxy {plan.proxy}; {said}"))
    if not keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return outcome


def replay_command(seed: int, skip) -> str:
    skip, known = set(skip), set(KNOWN_OPEN)
    flags = ""
    if known <= skip:
        flags, skip = " --skip known", skip - known
    elif len(known - skip) == 1 and known - {*(known - skip)} <= skip:
        flags, skip = f" --only {next(iter(known - skip))}", skip - known
    if skip:
        flags += f" --skip {','.join(sorted(skip))}" if "--skip" not in flags else f",{','.join(sorted(skip))}"
    return f"python3 tests/e2e/random_hostile.py --seed {seed}{flags}"


def report(outcome: SeedOutcome, skip) -> str:
    lines = []
    for f in outcome.findings:
        lines.append(f"seed {outcome.seed}: {f.kind} ({f.primary}) [{', '.join(sorted(f.classes))}] {f.text}")
    if outcome.findings:
        lines.append(f"  replay: {replay_command(outcome.seed, skip)}")
    return "\n".join(lines)


def plan_text(plan: SitePlan) -> str:
    lines = [f"seed {plan.seed}: {len(plan.resources)} resources"
             + (f"; proxy {plan.proxy[0]}={plan.proxy[1]}" if plan.proxy else "")]
    for resource in plan.resources:
        lines.append("  " + describe(resource))
    return "\n".join(lines)


def parse_skip(text: str) -> set:
    out = set()
    for word in filter(None, (text or "").split(",")):
        out |= set(KNOWN_OPEN) if word == "known" else {word}
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, help="replay one seed, showing its site")
    parser.add_argument("--first", type=int, help="first seed (default: drawn from the clock)")
    parser.add_argument("--seeds", type=int, help="how many seeds")
    parser.add_argument("--minutes", type=float, help="run seeds until this much time has passed")
    parser.add_argument("--skip", default="", help="classes to leave out, comma-separated; 'known' "
                        f"for the known open ones ({', '.join(KNOWN_OPEN)})")
    parser.add_argument("--only", help="leave out every known open or once found class but this one")
    args = parser.parse_args(argv)
    skip = parse_skip(args.skip)
    if args.only:
        skip |= (set(KNOWN_OPEN) | set(FOUND)) - {args.only}
    ca = CertAuthority()
    try:
        if args.seed is not None:
            plan = draw_site(args.seed, skip)
            print(plan_text(plan))
            outcome = run_seed(args.seed, ca, skip)
            print("asked for:\n  " + "\n  ".join(outcome.asked))
            print(f"status {outcome.returncode} in {outcome.seconds:.1f} s; stderr: {outcome.stderr[:500]}")
            print(report(outcome, skip) or "no finding")
            return 1 if outcome.findings else 0
        first = args.first if args.first is not None else int(time.time()) % 1000000 * 1000
        deadline = time.monotonic() + args.minutes * 60 if args.minutes else None
        count = args.seeds if args.seeds else (None if deadline else 20)
        return campaign(ca, first, count, deadline, skip)
    finally:
        ca.close()


def campaign(ca, first: int, count: Optional[int], deadline: Optional[float], skip) -> int:
    seeds = drawn = served = 0
    kinds, classes, statuses, pairs = Counter(), Counter(), Counter(), Counter()
    finding_seeds = []
    seed = first
    started = time.monotonic()
    while (count is None or seeds < count) and (deadline is None or time.monotonic() < deadline):
        outcome = run_seed(seed, ca, skip)
        seeds += 1
        drawn += len(outcome.plan.routes)
        served += outcome.served
        statuses[outcome.returncode] += 1
        if outcome.findings:
            finding_seeds.append(seed)
            print(report(outcome, skip), flush=True)
            for f in outcome.findings:
                kinds[f.kind] += 1
                classes[f.primary] += 1
                pairs[(f.primary, f.kind)] += 1
        seed += 1
    print(f"seeds {first}..{seed - 1}: {seeds} runs in {time.monotonic() - started:.0f} s, "
          f"{drawn} responses drawn, {served} served; statuses {dict(statuses)}")
    print(f"findings: {sum(kinds.values())} in {len(finding_seeds)} seeds; by kind {dict(kinds)}")
    print("by class (the known open class the blamed reply holds, else all its classes):")
    for (klass, kind), n in sorted(pairs.items(), key=lambda p: -p[1]):
        print(f"  {n:4d}  {klass}: {kind}")
    return 1 if finding_seeds else 0


if __name__ == "__main__":
    sys.exit(main())
