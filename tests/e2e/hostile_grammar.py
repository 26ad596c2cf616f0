"""A grammar of what servers and proxies do wrong, drawn from a seed.

`draw_site(seed)` builds a whole game site (hero list, hero pages, images) in
which each response is either well formed or drawn from the grammar below:
status lines, interim 1xx responses, header syntax, body framing, transfer and
content codings, redirects, stalls and cuts. Every drawn response knows what
the server meant to deliver, so a run of the program against the site can be
judged by what must hold for any response (random_hostile.py).

A drawn response (`Wire`) is a list of pieces sent in order (bytes, a pause,
an endless stream) and an ending (an orderly close, a close without TLS
close_notify, a reset, or an orderly close after a short linger). Its fields:

- `accept`: the bytes a saved image may hold (the body the server meant, under
  every reading the message allows); empty when nothing whole was delivered;
- `valid`: the message is well formed, so a run that fails on it is wrong;
- `classes`: the kinds of misbehaviour it holds, so that a finding can be
  sorted and a class that is known to fail can be left out (`skip`);
- `desc`: a short description, printed with a finding.

The same seed and the same skipped classes always give the same site. Each
choice draws from a random stream of its own (`Drawer`), so a choice added to the
grammar leaves the site a recorded seed draws as it was.
"""

from __future__ import annotations

import hashlib
import json
import math
import random
import struct
import zlib
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import quote, urljoin, urlsplit

from fake_site import Response
from game_site import IMG_HOST, LIST_URL, SITE_HOST, image_url, page_url

CDN_HOST = "cdn.game.example"
ENDLESS_BLOCK = 1 << 18  # bytes per piece of an endless body

# The classes of faults that are known and not yet mended; `--skip known` leaves
# them out. Empty: every class the grammar draws is checked. The classes found
# and mended so far (each now a row of the torture table) are named in
# tests/README.md.
KNOWN_OPEN: dict = {}

# The classes this generator's findings were in, each mended since and a row of
# the torture table. `--only CLASS` leaves out every other one of them, so a
# finding's seed draws the same site it was found with.
FOUND = {
    "coding-chain": "a long chain of content codings under a field libcurl does not read",
    "redirect-endless-body": "an endless body on a redirect",
    "tls-cut": "a body ended by closing, cut over TLS without close_notify",
    "proxy-password": "a malformed proxy variable holding a password",
    "hostless-redirect": "a redirect to http:/x or http:///x",
    "obs-fold": "folded header lines",
    "unsolicited-101": "an unsolicited 101 before the answer",
    "transfer-coding": "transfer codings other than one final chunked",
    "blank-before-colon": "a blank between a field name and its colon (Transfer-Encoding : chunked)",
    "cut-head": "a head cut inside a field line, then the connection closed",
    "length-odd": "a Content-Length with other characters after its digits (0x1400)",
}


@dataclass
class Pause:
    seconds: float


@dataclass
class Endless:
    """Bytes sent until the client goes, framed as chunks when `chunked`."""
    chunked: bool


@dataclass
class Wire(Response):
    """One drawn response, as it goes out byte for byte."""

    pieces: list = field(default_factory=list)
    ending: str = "linger"  # linger, fin, bare (no close_notify), rst
    accept: list = field(default_factory=list)
    valid: bool = True
    classes: set = field(default_factory=set)
    desc: list = field(default_factory=list)
    may_be_answer: bool = False  # a redirect that a reader may take for the answer (odd Location or status line)
    length_unread: bool = False  # a Content-Length a reader may pass over (a blank before its colon)

    def __post_init__(self):
        self.action = "raw"
        super().__post_init__()

    def pause_seconds(self) -> float:
        return sum(p.seconds for p in self.pieces if isinstance(p, Pause))

    def summary(self) -> str:
        return "; ".join(self.desc) or "well formed"


@dataclass
class Resource:
    """One resource of the site (the list, a page, an image) and its route chain."""

    kind: str  # list, page, image
    url: str
    chain: list  # [(url, Wire), ...] from the resource's own URL to the final response
    payload: bytes = b""  # what the server means to deliver
    name: Optional[str] = None  # for an image: its file name in img/
    hero: Optional[str] = None  # the cname of the hero it belongs to

    @property
    def final(self) -> Wire:
        return self.chain[-1][1]

    def hostile(self) -> bool:
        return any(w.classes or w.desc for _, w in self.chain)

    def uncertain(self) -> bool:
        """True when a reading the message allows gives other bytes than the payload
        (for a list or a page: other names)."""
        return any(w.may_be_answer for _, w in self.chain[:-1]) or \
            any(a != self.payload for a in self.final.accept)


@dataclass
class SitePlan:
    seed: int
    resources: list  # list, then per hero: page, images
    routes: dict  # url -> Wire
    expected: dict  # file name -> the resource of its image
    proxy: Optional[tuple] = None  # (variable, form with {secret} and {port}): a malformed proxy

    def owner(self, url: str) -> Optional[Resource]:
        for resource in self.resources:
            if any(u == url for u, _ in resource.chain):
                return resource
        return None


# --------------------------------------------------------------------------
# Codings


def gzip_member(rng: random.Random, data: bytes) -> bytes:
    """One gzip member with a random level and random optional header fields."""
    packer = zlib.compressobj(rng.choice([0, 1, 6, 9]), zlib.DEFLATED, -15)
    deflated = packer.compress(data) + packer.flush()
    flags, extra = 0, b""
    if rng.random() < 0.2:
        blob = rng.randbytes(rng.randrange(0, 40))
        flags |= 4
        extra += struct.pack("<H", len(blob)) + blob
    if rng.random() < 0.2:
        flags |= 8
        extra += b"skin image.jpg\0"
    if rng.random() < 0.2:
        flags |= 16
        extra += b"made by a test\0"
    hcrc = rng.random() < 0.2
    if hcrc:
        flags |= 2
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", rng.randrange(1 << 32)) + b"\x00\xff"
    head += extra
    if hcrc:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    return head + deflated + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def gzip_members(rng: random.Random, data: bytes) -> bytes:
    """The data in one or more gzip members, some of them possibly empty."""
    cuts = sorted(rng.randrange(len(data) + 1) for _ in range(rng.choice([0, 0, 1, 2, 5])))
    bounds = [0, *cuts, len(data)]
    members = [gzip_member(rng, data[a:b]) for a, b in zip(bounds, bounds[1:])]
    if rng.random() < 0.1:
        members.insert(rng.randrange(len(members) + 1), gzip_member(rng, b""))
    return b"".join(members)


def zlib_stream(rng: random.Random, data: bytes) -> bytes:
    packer = zlib.compressobj(rng.choice([0, 1, 6, 9]), zlib.DEFLATED, rng.randrange(9, 16))
    return packer.compress(data) + packer.flush()


def raw_deflate(rng: random.Random, data: bytes) -> bytes:
    packer = zlib.compressobj(rng.choice([1, 6, 9]), zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def scrambled(data: bytes) -> bytes:
    """A coding nobody knows: every byte flipped, so the coded bytes are not the data."""
    return bytes(b ^ 0x5A for b in data)


def chunk_framed(rng: random.Random, data: bytes, style: dict) -> bytes:
    """A chunked body of the data: chunk sizes, extensions and trailers as `style` says."""
    out, i = [], 0
    eol = style.get("eol", b"\r\n")
    while i < len(data):
        n = min(len(data) - i, rng.choice([1, 7, 100, 1000, 4096, 16384, 70000]))
        size = "%x" % n
        if style.get("upper"):
            size = size.upper()
        if style.get("zeros"):
            size = "0" * rng.randrange(1, 6) + size
        ext = style.get("ext") and rng.random() < 0.5
        out.append(size.encode() + (rng.choice([b";a=b", b' ; q="x y"', b";x", b"\t;n=1"]) if ext else b"")
                   + eol + data[i:i + n] + eol)
        i += n
    last = b"0" * rng.randrange(1, 4) if style.get("zeros") else b"0"
    return b"".join(out) + last + eol + style.get("trailers", b"") + eol


def _field_bytes(value: str) -> bytes:
    """A field value as bytes: Latin-1 where it fits (obs-text), else UTF-8."""
    try:
        return value.encode("latin-1")
    except UnicodeEncodeError:
        return value.encode("utf-8")


# --------------------------------------------------------------------------
# The grammar


def _uniform(key: str) -> float:
    """A number in (0, 1] that depends on the key alone."""
    digest = hashlib.blake2b(key.encode(), digest_size=8).digest()
    return (int.from_bytes(digest, "big") + 1) / 2**64


class Drawer:
    """Draws the responses of one site, each choice from a random stream of its own.

    A stream is named by the seed, the place it draws for (`scope`: the site, a
    resource's URL, one response of a resource's chain) and the choice: a choice
    added to the grammar, or drawn more or fewer times, leaves every other
    choice's draws as they were, so a recorded seed keeps drawing its site.
    `choose` and `chance` draw each time from a key of their own; the other draws
    of a method come from `stream(name)` in order."""

    def __init__(self, seed: int, skip: set):
        self.seed = seed
        self.skip = set(skip)
        self.hops = 0
        self.scope = "site"
        self.streams: dict = {}
        self.draws: dict = {}

    def stream(self, name: str) -> random.Random:
        """The random stream of one choice in the current scope."""
        key = f"{self.seed}|{self.scope}|{name}"
        if key not in self.streams:
            self.streams[key] = random.Random(key)
        return self.streams[key]

    def next_key(self, name: str) -> str:
        """A key of its own for this draw of `name` in the current scope."""
        key = f"{self.seed}|{self.scope}|{name}"
        self.draws[key] = self.draws.get(key, 0) + 1
        return f"{key}|{self.draws[key]}"

    def choose(self, name: str, options: list):
        """One of [(weight, value, class or None), ...], leaving out skipped classes.

        Each option draws a waiting time at the rate of its weight, from a key of its own, and
        the soonest wins: the odds are the weights', and an option added, or a class left out,
        changes only the draws that option would win."""
        key = self.next_key(name)
        usable = [(w, v, c) for w, v, c in options if c is None or c not in self.skip]
        _, value, klass = min(usable, key=lambda o: -math.log(_uniform(f"{key}|{o[1]}")) / o[0])
        return value, klass

    def chance(self, name: str, p: float, klass: Optional[str] = None) -> bool:
        return (klass is None or klass not in self.skip) and _uniform(self.next_key(name)) <= p

    # -- content codings -----------------------------------------------------

    def content_coding(self, w: Wire, payload: bytes) -> tuple:
        """(coded body, Content-Encoding field values, accept readings)."""
        rng = self.stream("content coding")
        kind, klass = self.choose("content coding", [
            (6, "none", None), (3, "gzip", None), (2, "deflate", None), (1, "raw deflate", None),
            (2, "chain", None), (1, "long chain", None), (1, "coding-chain", "coding-chain"),
            (1, "unknown", None), (1, "unknown in a chain", None), (1, "identity", None),
            (1, "gzip padded", None), (1, "gzip with text after", None),
        ])
        if kind == "none":
            return payload, [], [payload]
        w.classes.add(klass or "content-coding")
        if kind == "gzip":
            name = rng.choice(["gzip", "gzip", "GZIP", "Gzip", "x-gzip", "X-GZip"])
            w.desc.append(f"Content-Encoding {name} (gzip members)")
            return gzip_members(rng, payload), [name], [payload]
        if kind == "gzip padded":
            w.desc.append("gzip, zero padding after the last member")
            return gzip_members(rng, payload) + bytes(rng.randrange(1, 600)), ["gzip"], [payload]
        if kind == "gzip with text after":
            w.valid = False
            w.desc.append("gzip, text after the last member")
            return gzip_members(rng, payload) + b"trailing text", ["gzip"], [payload]
        if kind == "deflate":
            w.desc.append("deflate (zlib)")
            return zlib_stream(rng, payload), [rng.choice(["deflate", "Deflate", "DEFLATE"])], [payload]
        if kind == "raw deflate":
            w.valid = False
            w.desc.append("deflate without its zlib wrapper")
            return raw_deflate(rng, payload), ["deflate"], [payload]
        if kind == "identity":
            w.desc.append("Content-Encoding identity")
            return payload, [rng.choice(["identity", "Identity"])], [payload]
        if kind == "unknown":
            name = rng.choice(["x-unknown", "X-Unknown", "x-unknown-too", "x-foo", "identityx", "gzipx"])
            coded = scrambled(payload)
            w.desc.append(f"unknown Content-Encoding {name}")
            return coded, [name], [coded]
        if kind == "unknown in a chain":
            w.valid = False
            name = rng.choice(["x-unknown", "x-foo"])
            if rng.random() < 0.5:  # the unknown one applied last
                coded = scrambled(gzip_members(rng, payload))
                w.desc.append(f"Content-Encoding gzip, {name}")
                return coded, [f"gzip, {name}"], [coded]
            inner = scrambled(payload)
            coded = gzip_members(rng, inner)
            w.desc.append(f"Content-Encoding {name}, gzip")
            return coded, [f"{name}, gzip"], [coded, inner]
        # chains: each coding applied in the order listed
        if kind == "chain":
            n = rng.randrange(2, 4)
        elif kind == "long chain":
            n = rng.randrange(4, 12)
            w.valid = False
        else:
            n = rng.randrange(300, 700)
            w.valid = False
        names, body = [], payload
        for _ in range(n):
            if rng.random() < 0.5:
                names.append(rng.choice(["gzip", "GZIP", "x-gzip"]))
                body = gzip_member(rng, body) if n > 20 else gzip_members(rng, body)
            else:
                names.append(rng.choice(["deflate", "Deflate"]))
                body = zlib_stream(rng, body)
        if kind == "coding-chain":
            w.desc.append(f"Content-Encoding : with {n} codings (a blank before the colon)")
            return body, [("Content-Encoding :", ", ".join(names))], [payload, body]
        w.desc.append(f"Content-Encoding chain of {n}: {', '.join(names[:4])}{'…' if n > 4 else ''}")
        if rng.random() < 0.4:  # spread over several fields
            split = rng.randrange(1, n)
            return body, [", ".join(names[:split]), " , ".join(names[split:])], [payload]
        return body, [", ".join(names)], [payload]

    # -- framing -------------------------------------------------------------

    def framing(self, w: Wire, body: bytes, accept: list, tls: bool, version: str) -> tuple:
        """(framing fields, body pieces, ending, accept) for a coded body."""
        rng = self.stream("framing")
        kind, klass = self.choose("framing", [
            (8, "length", None), (4, "chunked", None), (3, "close", None),
            (1, "length twice", None), (1, "length list", None), (1, "length short", None),
            (1, "length odd", "length-odd"), (1, "lengths differ", None), (2, "cut", None),
            (1, "chunked odd", None), (1, "chunked beside length", None),
            (1, "endless", None), (3, "tls-cut", "tls-cut"), (2, "transfer-coding", "transfer-coding"),
            (1, "drip", None),
        ])
        if kind == "tls-cut" and not tls:
            kind = "close"
        if klass:
            w.classes.add(klass)
        n = len(body)
        if kind == "length":
            value = str(n) if rng.random() < 0.8 else "0" * rng.randrange(1, 4) + str(n)
            return [("Content-Length", value)], [body], self.ending(tls), accept
        if kind == "drip":
            w.classes.add("stall")
            parts = rng.randrange(2, 6)
            step = max(1, -(-n // parts))
            pieces = []
            for i in range(0, max(n, 1), step):
                pieces += [Pause(round(rng.uniform(0.02, 0.3), 2)), body[i:i + step]]
            w.desc.append(f"body sent slowly, in {parts} pieces")
            return [("Content-Length", str(n))], pieces, self.ending(tls), accept
        if kind == "close":
            w.classes.add("close-delimited")
            w.desc.append("body ended by closing")
            return [], [body], "fin", accept
        if kind == "tls-cut":
            cut = rng.randrange(0, max(1, n))
            w.valid = False
            w.desc.append(f"body ended by closing, cut at {cut} of {n} without TLS close_notify")
            return [], [body[:cut]], "bare", []
        if kind == "length twice":
            w.valid = False
            w.classes.add("length")
            w.desc.append("the same Content-Length twice")
            return [("Content-Length", str(n)), ("Content-Length", str(n))], [body], self.ending(tls), accept
        if kind == "length list":
            w.valid = False
            w.classes.add("length")
            w.desc.append("Content-Length as a list")
            return [("Content-Length", f"{n}, {n}")], [body], self.ending(tls), accept
        if kind == "length short" and n > 1 and accept == [body]:
            w.classes.add("length")
            short = rng.randrange(0, n)
            w.valid = False
            w.desc.append(f"Content-Length {short} of a body of {n}")
            return [("Content-Length", str(short))], [body], self.ending(tls), [body[:short]]
        if kind == "length short" and "length-odd" in self.skip:
            kind = "length"
        if kind == "length":
            value = str(n) if rng.random() < 0.8 else "0" * rng.randrange(1, 4) + str(n)
            return [("Content-Length", value)], [body], self.ending(tls), accept
        if kind in ("length odd", "length short"):
            w.valid = False
            w.classes.add("length-odd")
            value = rng.choice([f"+{n}", f"0x{n:x}", "-1", f"{n}a", "99999999999999999999999", "",
                                f"{n} {n}", f"{n};"])
            w.desc.append(f"Content-Length {value!r} for {n} bytes")
            return [("Content-Length", value)], [body], "fin", accept
        if kind == "lengths differ":
            w.valid = False
            w.classes.add("length")
            other = max(0, n - rng.randrange(1, n + 2)) if rng.random() < 0.5 else n + rng.randrange(1, 500)
            pair = [str(n), str(other)]
            rng.shuffle(pair)
            w.desc.append(f"Content-Length fields that differ: {pair[0]}, {pair[1]}")
            return [("Content-Length", pair[0]), ("Content-Length", pair[1])], [body], "fin", accept
        if kind == "cut":
            w.valid = False
            how, klass = self.choose("cut", [(2, "length", "cut-length"), (2, "chunked", "cut-chunked"),
                                             (1, "head", "cut-head"), (1, "nothing", "cut-nothing"),
                                             (1, "garbage", "garbage")])
            w.classes.add(klass)
            ending = rng.choice(["fin", "bare", "rst"])
            if how == "length":
                announced = n if n else rng.randrange(1, 100)
                cut = rng.randrange(0, announced)
                w.desc.append(f"Content-Length {announced}, {min(cut, n)} bytes sent, then {ending}")
                return [("Content-Length", str(announced))], [body[:cut]], ending, []
            if how == "chunked":
                framed = chunk_framed(rng, body, {})
                cut = rng.randrange(0, max(1, len(framed) - 5))
                w.desc.append(f"chunked body cut at {cut} of {len(framed)}, then {ending}")
                return [("Transfer-Encoding", "chunked")], [framed[:cut]], ending, []
            w.desc.append({"head": "cut inside the head", "nothing": "closed with nothing sent",
                           "garbage": "an answer that is not HTTP"}[how] + f", then {ending}")
            return [], [("cut-" + how)], ending, []
        if kind == "chunked" or kind == "chunked beside length":
            style = {"upper": rng.random() < 0.3, "zeros": rng.random() < 0.2, "ext": rng.random() < 0.3}
            if rng.random() < 0.3:
                style["trailers"] = rng.choice([
                    b"X-Checksum: 1\r\n", b"Content-Encoding: gzip\r\n", b"Content-Length: 3\r\n",
                    b"Content-Type: text/plain\r\n", b"Location: http://img.game.example/t.jpg\r\n",
                    b"Transfer-Encoding: gzip\r\n"])
            name = rng.choice(["chunked"] * 6 + ["Chunked", "CHUNKED"])
            fields = [("Transfer-Encoding", name)]
            w.classes.add("chunked")
            w.desc.append(f"Transfer-Encoding {name}" + "".join(f", {k}" for k, v in style.items() if v))
            if kind == "chunked beside length":
                w.valid = False
                fields.insert(rng.randrange(2), ("Content-Length", str(rng.randrange(0, 2 * n + 2))))
                w.desc.append("beside a Content-Length")
            if version == "HTTP/1.0":
                w.valid = False
            return fields, [chunk_framed(rng, body, style)], self.ending(tls), accept
        if kind == "chunked odd":
            w.valid = False
            w.classes.add("chunked")
            how = rng.choice(["lf", "size", "long data"])
            if how == "lf":
                w.desc.append("chunked with bare LF line ends")
                return [("Transfer-Encoding", "chunked")], [chunk_framed(rng, body, {"eol": b"\n"})], "fin", accept
            if how == "size":
                bad = rng.choice([b"zz", b"-5", b"0x10", b"ffffffffffffffffffff", b" 10", b"1 0"])
                w.desc.append(f"chunked with a size of {bad.decode()}")
                return [("Transfer-Encoding", "chunked")], [bad + b"\r\n" + body + b"\r\n0\r\n\r\n"], "fin", accept
            w.desc.append("chunk data longer than its size")
            framed = b"%x\r\n" % max(0, n - 3) + body + b"\r\n0\r\n\r\n"
            return [("Transfer-Encoding", "chunked")], [framed], "fin", accept
        if kind == "endless":
            w.classes.add("endless-body")
            w.valid = False
            chunked = rng.random() < 0.5
            w.desc.append("an endless " + ("chunked body" if chunked else "body ended by closing"))
            fields = [("Transfer-Encoding", "chunked")] if chunked else []
            return fields, [Endless(chunked)], "fin", []
        return self.transfer_coding(w, body, accept)

    def transfer_coding(self, w: Wire, body: bytes, accept: list) -> tuple:
        """Transfer codings beside or instead of chunked."""
        rng = self.stream("transfer coding")
        w.valid = False
        how = rng.choice(["gzip, chunked", "deflate, chunked", "gzip", "chunked, gzip",
                          "gobbledigook, chunked", "identityx", "chunked, another", "two fields"])
        w.desc.append(f"Transfer-Encoding {how}")
        if how in ("gzip, chunked", "two fields"):
            fields = ([("Transfer-Encoding", "gzip"), ("Transfer-Encoding", "chunked")] if how == "two fields"
                      else [("Transfer-Encoding", how)])
            return fields, [chunk_framed(rng, gzip_members(rng, body), {})], self.ending(False), accept
        if how == "deflate, chunked":
            return [("Transfer-Encoding", how)], [chunk_framed(rng, zlib_stream(rng, body), {})], \
                self.ending(False), accept
        if how == "gzip":
            return [("Transfer-Encoding", "gzip")], [gzip_members(rng, body)], "fin", accept
        if how in ("chunked, gzip", "chunked, another"):
            framed = chunk_framed(rng, body, {})
            coded = gzip_members(rng, framed) if how == "chunked, gzip" else scrambled(framed)
            return [("Transfer-Encoding", how)], [coded], "fin", accept
        if how == "identityx":
            return [("Transfer-Encoding", how)], [scrambled(body)], "fin", accept
        return [("Transfer-Encoding", how)], [chunk_framed(rng, scrambled(body), {})], self.ending(False), accept

    def ending(self, tls: bool) -> str:
        """How a connection ends after a response whose framing is whole."""
        return self.stream("ending").choice(["linger", "linger", "fin", "bare" if tls else "fin"])

    # -- status lines, interim responses, fields -----------------------------

    def status_line(self, w: Wire, code: int, reason: str) -> tuple:
        rng = self.stream("status line")
        version, _ = self.choose("version", [(12, "HTTP/1.1", None), (3, "HTTP/1.0", None), (1, "odd", None)])
        if version == "odd":
            w.valid = False
            w.classes.add("status-line")
            version = rng.choice(["HTTP/1.2", "HTTP/2", "HTTP/2.0", "http/1.1", "HTTP/1", "HTTP/1.1 "])
            w.desc.append(f"version {version!r}")
            w.may_be_answer = True
        elif version == "HTTP/1.0":
            w.desc.append("HTTP/1.0")
        form = rng.choice(["std"] * 30 + ["empty", "missing", "long", "obs-text", "tab"])
        if form != "std":
            w.classes.add("status-line")
        text = {"std": f" {reason}".encode(), "empty": b" ", "missing": b"",
                "long": b" " + b"R" * rng.randrange(1000, 9000), "obs-text": b" \xc3\xa9t\xe9 OK",
                "tab": b" OK\tfine"}[form]
        if form == "missing":
            w.valid = False
            w.may_be_answer = True
        if form != "std":
            w.desc.append(f"reason phrase {form}")
        return version, version.encode() + b" " + str(code).encode() + text

    def interim(self, w: Wire) -> list:
        """Interim responses before the answer."""
        rng = self.stream("interim")
        out = []
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            what, klass = self.choose("interim", [(3, "100", None), (1, "102", None), (3, "103", None),
                                                  (2, "101", "unsolicited-101")])
            w.classes.add(klass or "interim")
            if what == "101":
                w.valid = False
                out.append(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n")
            elif what == "103":
                extra = rng.choice([b"", b"Location: http://img.game.example/early.jpg\r\n",
                                    b"Content-Encoding: gzip\r\n", b"Content-Length: 3\r\n",
                                    b"Transfer-Encoding: chunked\r\n", b"Content-Type: text/plain\r\n"])
                out.append(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n" + extra + b"\r\n")
            else:
                out.append(b"HTTP/1.1 %s %s\r\n\r\n" % (what.encode(), b"Continue" if what == "100" else b"Processing"))
        w.desc.append("interim " + ", ".join(o.split(b" ")[1].decode() for o in out))
        return out

    def noise_fields(self, w: Wire) -> list:
        rng = self.stream("noise fields")
        pool = [("Server", "nginx"), ("Date", "Tue, 15 Dec 2026 10:00:00 GMT"), ("Set-Cookie", "a=b; Path=/"),
                ("Cache-Control", "max-age=60"), ("Vary", "Accept-Encoding"), ("Via", "1.1 cache"),
                ("Age", "3"), ("ETag", '"x"'), ("Connection", rng.choice(["keep-alive", "close"])),
                ("Keep-Alive", "timeout=5"), ("X-Text", "caf\xe9 \xff")]
        fields = rng.sample(pool, rng.randrange(0, 5))
        if self.chance("field crowd", 0.05):
            w.classes.add("header-size")
            w.valid = False
            count = rng.randrange(100, 3000)
            crowd = [(f"X-Field-{i}", "v" * rng.randrange(1, 30)) for i in range(count)]
            w.desc.append(f"{count} more fields")
            fields.append(("X-Crowd", crowd))
        if self.chance("long field", 0.05):
            w.classes.add("header-size")
            w.valid = False
            size = rng.choice([8000, 70000, 110000, 300000])
            fields.append(("X-Long", "L" * size))
            w.desc.append(f"a field of {size} bytes")
        return fields

    def field_lines(self, w: Wire, fields: list, accept: list, coded_accept: list) -> list:
        """The header lines of the fields, each perhaps with odd syntax."""
        rng = self.stream("field lines")
        lines = []
        for index, (name, value) in enumerate(fields):
            if isinstance(value, list):  # a crowd of fields goes out as it is
                lines += [f"{n}: {v}".encode() for n, v in value]
                continue
            if isinstance(name, str) and name.endswith(" :"):  # drawn with its blank already
                w.classes.add("blank-before-colon")
                lines.append(f"{name} {value}".encode("latin-1"))
                continue
            shown = rng.choice([name] * 6 + [name.lower(), name.upper(),
                                             "".join(rng.choice([c.lower(), c.upper()]) for c in name)])
            ows = rng.choice(["", " ", " ", " ", "   ", "\t"])
            trail = rng.choice([""] * 8 + [" ", "\t "])
            text = value if isinstance(value, bytes) else _field_bytes(value)
            odd, klass = self.choose("field syntax", [
                (60, None, None), (1, "blank", "blank-before-colon"), (1, "fold", "obs-fold"),
                (1, "nul", None), (1, "nocolon", None), (1, "dup", None)])
            low = name.lower()
            if odd == "blank":
                w.valid = False
                w.classes.add(klass)
                w.desc.append(f"{name} with a blank before the colon")
                if low == "content-encoding":
                    accept.extend(c for c in coded_accept if c not in accept)
                w.may_be_answer |= low == "location"
                w.length_unread |= low == "content-length"
                lines.append(shown.encode() + rng.choice([b" :", b"\t:", b"  :"]) + b" " + text + trail.encode())
            elif odd == "fold":
                w.valid = False
                w.classes.add(klass)
                w.desc.append(f"{name} folded over two lines")
                cut = text.find(b" ") if b" " in text and rng.random() < 0.6 else 0
                lines.append(shown.encode() + b":" + ows.encode() + text[:cut] + b"\r\n" +
                             rng.choice([b" ", b"\t", b"   "]) + text[cut:].lstrip())
            elif odd == "nul" and low not in ("content-encoding", "transfer-encoding", "content-length",
                                              "location", "content-type"):
                w.valid = False
                w.classes.add("header-syntax")
                w.desc.append(f"{name} holding a NUL")
                lines.append(shown.encode() + b": " + text + b"\x00x")
            elif odd == "nocolon":
                w.valid = False
                w.classes.add("header-syntax")
                w.desc.append("a line without a colon")
                lines.append(shown.encode() + b": " + text)
                lines.append(b"X-No-Colon here")
            elif odd == "dup" and low not in ("content-encoding", "transfer-encoding", "content-length"):
                w.classes.add("header-syntax")
                w.valid = w.valid and low not in ("location", "content-type")
                w.desc.append(f"{name} twice")
                line = shown.encode() + b":" + ows.encode() + text
                lines += [line, line]
            else:
                lines.append(shown.encode() + b":" + ows.encode() + text + trail.encode())
        return lines

    def shuffle(self, fields: list) -> None:
        """Fields in a random order; the codings' fields keep theirs, as it is their meaning."""
        def coding(f):
            return f[0].lower().rstrip(" :") in ("content-encoding", "transfer-encoding")
        kept = [f for f in fields if coding(f)]
        self.stream("field order").shuffle(fields)
        slots = [i for i, f in enumerate(fields) if coding(f)]
        for name in ("content-encoding", "transfer-encoding"):
            mine = [i for i in slots if fields[i][0].lower().rstrip(" :") == name]
            for i, f in zip(mine, [f for f in kept if f[0].lower().rstrip(" :") == name]):
                fields[i] = f

    # -- whole responses -----------------------------------------------------

    def answer(self, payload: bytes, kind: str, tls: bool, hostile: bool) -> Wire:
        """The final response of a resource: the payload as the server means it."""
        w = Wire()
        content_type = {"list": "application/json; charset=utf-8", "page": "text/html; charset=utf-8",
                        "image": "image/jpeg"}[kind]
        if not hostile:
            head = b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
                content_type.encode(), len(payload))
            w.pieces, w.ending, w.accept = [head + payload], "linger", [payload]
            return w
        rng = self.stream("answer")
        if kind == "list":
            content_type = rng.choice(["application/json; charset=utf-8", "text/plain; charset=UTF-8",
                                       'application/json;charset="utf-8"', "text/html ; Charset=utf-8"])
        code, reason = 200, "OK"
        if self.chance("status code", 0.15):
            code, reason = self.stream("status code").choice([(201, "Created"), (203, "Non-Authoritative Information"),
                                       (299, "Fine"), (404, "Not Found"), (500, "Internal Server Error"),
                                       (300, "Multiple Choices"), (302, "Found"), (599, "Odd")])
            w.classes.add("status-code")
            w.desc.append(f"status {code}" + (" without Location" if code == 302 else ""))
        version, status = self.status_line(w, code, reason)
        interim = self.interim(w) if self.chance("interim responses", 0.15) else []
        coded, ce_values, accept = self.content_coding(w, payload)
        fields = [("Content-Type", content_type)]
        for value in ce_values:
            fields.append(value if isinstance(value, tuple) else ("Content-Encoding", value))
        framing, pieces, ending, accept = self.framing(w, coded, accept, tls, version)
        if code == 300 and self.chance("300 with Location", 0.5):
            fields.append(("Location", "http://img.game.example/not-followed.jpg"))
        fields += framing + self.noise_fields(w)
        self.shuffle(fields)
        lines = self.field_lines(w, fields, accept, [coded])
        if w.length_unread and not ce_values:  # read to the close instead
            whole = b"".join(p for p in pieces if isinstance(p, bytes))
            accept.extend([] if whole in accept else [whole])
        eol = b"\r\n"
        if self.chance("bare LF", 0.03):
            w.valid = False
            w.classes.add("header-syntax")
            w.desc.append("bare LF line ends in the head")
            eol = b"\n"
        head = b"".join(interim) + eol.join([status, *lines]) + eol + eol
        pieces = [head] + pieces if not (pieces and isinstance(pieces[0], str)) else \
            self.cut_pieces(pieces[0], head)
        if self.chance("stall", 0.04):
            w.classes.add("stall")
            pause = round(self.stream("stall").uniform(0.2, 2.5), 2)
            w.desc.append(f"silent for {pause} s before the head")
            pieces = [Pause(pause)] + pieces
        w.pieces = pieces
        w.ending, w.accept = ending, accept
        return w

    def cut_pieces(self, how: str, head: bytes) -> list:
        if how == "cut-head":
            return [head[:self.stream("cut").randrange(1, max(2, len(head) - 4))]]
        if how == "cut-nothing":
            return []
        return [self.stream("cut").choice([b"HELLO THERE\r\n\r\n", b"\x16\x03\x01\x00\x05hello", b"SSH-2.0-x\r\n"])]

    def redirect(self, location: str, tls: bool) -> Wire:
        """A redirect to `location`, with a body of its own."""
        rng = self.stream("redirect")
        w = Wire()
        code = rng.choice([301, 302, 303, 307, 308])
        reason = {301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
                  308: "Permanent Redirect"}[code]
        _, status = self.status_line(w, code, reason)
        w.desc.insert(0, f"{code} to {location!r}")
        body_kind, klass = self.choose("redirect body", [
            (6, "small", None), (2, "none", None), (2, "chunked", None), (1, "close", None),
            (1, "endless", "redirect-endless-body")])
        fields = [("Location", location)]
        body = b"moved\n" * rng.randrange(0, 40)
        ending = self.ending(tls)
        if body_kind == "endless":
            w.classes.add(klass)
            w.valid = False
            chunked = rng.random() < 0.5
            w.desc.append("endless " + ("chunked body" if chunked else "body ended by closing"))
            fields += [("Transfer-Encoding", "chunked")] if chunked else []
            pieces, ending = [Endless(chunked)], "fin"
        elif body_kind == "chunked":
            fields.append(("Transfer-Encoding", "chunked"))
            pieces = [chunk_framed(rng, body, {})]
        elif body_kind == "close":
            pieces, ending = [body], "fin"
        elif body_kind == "none":
            fields.append(("Content-Length", "0"))
            pieces, body = [], b""
        else:
            fields.append(("Content-Length", str(len(body))))
            pieces = [body]
        fields += self.noise_fields(w)
        self.shuffle(fields)
        w.accept = [body] if body_kind != "endless" else []
        lines = self.field_lines(w, fields, [], [])
        w.pieces = [b"\r\n".join([status, *lines]) + b"\r\n\r\n"] + pieces
        w.ending = ending
        return w

    def redirect_hop(self, current: str) -> tuple:
        """(Location as sent, the URL the program must ask for next, class, extra URL)."""
        rng = self.stream("redirect target")
        self.hops += 1
        parts = urlsplit(current)
        token = f"r{self.seed}-{self.hops}"
        scheme, host = parts.scheme, parts.hostname
        if rng.random() < 0.3:
            scheme, host = rng.choice([("http", IMG_HOST), ("https", IMG_HOST), ("http", CDN_HOST),
                                       ("https", CDN_HOST), ("https", SITE_HOST)])
        path = f"/{token}/x.jpg"
        form, klass = self.choose("redirect form", [
            (4, "absolute", None), (3, "absolute path", None), (2, "relative", None),
            (2, "scheme-relative", None), (1, "upper case", None), (1, "blank and letters", None),
            (1, "fragment", None), (1, "dot segments", None), (1, "query", None),
            (1, "blanks around", None), (2, "hostless", "hostless-redirect"),
        ])
        if form in ("absolute path", "relative", "blanks around", "dot segments", "query", "fragment",
                    "blank and letters"):
            scheme, host = parts.scheme, parts.hostname
        target = f"{scheme}://{host}{path}"
        extra = None
        if form == "absolute":
            location = target
        elif form == "absolute path":
            location = path
        elif form == "relative":
            location = f"../{token}/x.jpg" if rng.random() < 0.5 else f"{token}-x.jpg"
            target = urljoin(current, location)
        elif form == "scheme-relative":
            target = f"{parts.scheme}://{host}{path}"
            location = f"//{host}{path}"
        elif form == "upper case":
            location = f"{scheme.upper()}://{host.upper()}{path}"
        elif form == "blank and letters":
            location = f"/{token}/图 x.jpg"
            target = f"{scheme}://{host}/{token}/{quote('图 x.jpg')}"
        elif form == "fragment":
            location = path + "#part 2"
        elif form == "dot segments":
            location = f"/a/b/../../{token}/./x.jpg"
        elif form == "query":
            location = path + "?v=1&w=2"
            target += "?v=1&w=2"
        elif form == "blanks around":
            location = f"  {path} \t"
        else:  # no host: the path on the same host is the one reading besides failing
            location = rng.choice([f"http:{path}", f"http://{path}"])
            target = f"http://{parts.hostname}{path}"
        return location, target, klass


def draw_site(seed: int, skip=(), hostility: float = 0.3) -> SitePlan:
    """The whole site of one seed."""
    drawer = Drawer(seed, set(skip))
    heroes = []
    names = ["甲", "乙", "丙", "丁", "戊"]
    rng = drawer.stream("heroes")
    for h in range(rng.randrange(1, 4)):
        ename = str(rng.randrange(100, 999)) + "0" * h
        skins = [f"s{h}{k}" for k in range(rng.randrange(1, 4))]
        heroes.append((ename, names[h], skins))
    padding = "这是一个用来测试的英雄列表说明文字" * 12  # enough text for encoding detection
    listing = [{"ename": e, "cname": c, "title": padding} for e, c, _ in heroes]
    list_body = json.dumps(listing, ensure_ascii=False).encode()

    resources, routes, expected = [], {}, {}

    def add(kind: str, url: str, payload: bytes, name: Optional[str] = None, hero: Optional[str] = None):
        # The resource's own choices in its scope, each response of its chain in one of its own.
        drawer.scope = url
        hostile = drawer.chance("hostile", hostility)
        chain = []
        current = url
        if hostile and drawer.chance("redirect", 0.3):
            hops = drawer.stream("hops").choice([1, 1, 1, 2, 3])
            loop = drawer.chance("loop", 0.08)
            for hop in range(hops):
                drawer.scope = f"{url} #{hop}"
                location, target, klass = drawer.redirect_hop(current)
                wire = drawer.redirect(location, current.startswith("https:"))
                if klass:  # a target without a host
                    wire.classes.add(klass)
                    wire.valid = False
                wire.classes.add("redirect")
                chain.append((current, wire))
                current = target
            if loop:
                drawer.scope = f"{url} #{hops}"
                first = chain[0][1]
                last_url, last = chain[-1]
                loop_wire = drawer.redirect(url, last_url.startswith("https:"))
                loop_wire.classes |= {"redirect", "redirect-loop"}
                loop_wire.valid = False
                loop_wire.accept = []
                loop_wire.desc.append("back to the start: a loop")
                chain.append((current, loop_wire))
                first.desc.append("(part of a loop)")
                resources.append(Resource(kind, url, chain, payload, name, hero))
                for u, wire in chain:
                    routes[u] = wire
                if name:
                    expected[name] = resources[-1]
                return
        drawer.scope = f"{url} #{len(chain)}"
        final = drawer.answer(payload, kind, current.startswith("https:"), hostile)
        if kind != "image" and final.accept != [payload]:
            final.valid = False  # a list or page kept coded cannot be read
        chain.append((current, final))
        resources.append(Resource(kind, url, chain, payload, name, hero))
        for u, wire in chain:
            routes.setdefault(u, wire)
        if name:
            expected[name] = resources[-1]

    add("list", LIST_URL, list_body)
    for ename, cname, skins in heroes:
        drawer.scope = page_url(ename)
        rng = drawer.stream("page text")
        page = ("<!DOCTYPE html><html><head><title>hero</title></head><body>"
                + "<p>skins of the hero</p>" * rng.randrange(1, 60)
                + '<ul class="pic-pf-list pic-pf-list3" data-imgname="'
                + "|".join(f"{s}&{i}" for i, s in enumerate(skins)) + '"></ul>'
                + "<p>more text</p>" * rng.randrange(0, 60) + "</body></html>")
        add("page", page_url(ename), page.encode(), hero=cname)
        for n, skin in enumerate(skins, start=1):
            drawer.scope = image_url(ename, n)
            rng = drawer.stream("image")
            size = rng.choice([0, 1, 100, 5000, 20000, 70000, 300000]) if rng.random() < 0.9 else 1 << 20
            add("image", image_url(ename, n), rng.randbytes(size), f"{cname}-{skin}.jpg", cname)

    drawer.scope = "site"
    proxy = None
    if drawer.chance("proxy", 0.06, "proxy-password"):
        rng = drawer.stream("proxy")
        proxy = (rng.choice(["https_proxy", "http_proxy"]),
                 rng.choice(["htttp://alice:{secret}@127.0.0.1:{port}", "socks6://alice:{secret}@127.0.0.1:{port}",
                             "http://alice:{secret}@127.0.0.1:70000", "http://alice:{secret} x@127.0.0.1:{port}"]))
    return SitePlan(seed, resources, routes, expected, proxy)
