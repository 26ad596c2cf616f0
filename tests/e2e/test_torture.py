"""Servers that misbehave the way real servers and proxies do: one table.

Each row puts one response shape at one resource of a one-hero site (the hero
list, the hero page or the image) and says what the run must come to: the
files in img/, the output, the exit status and the URLs requested. Rows are
grouped by what they try: body framing, header syntax, transfer codings,
content codings, redirect targets, redirects' bodies, and URLs the program
builds itself.
"""

from __future__ import annotations

import gzip
import json
import shutil
import zlib
from dataclasses import dataclass, field, replace
from typing import Optional

from fake_site import Response
from game_site import IMG_HOST, LIST_URL, PROMPT, gets, image_url, page_url, progress_lines, skin_page
from harness import (WINDOWS, E2ETestCase, add_row_tests, html_response, image_response, json_response,
                     redirect)

IMAGE = bytes(range(256)) * 20  # 5,120 bytes, every byte value
IMG = f"http://{IMG_HOST}"
ENAME, CNAME, SKIN = "7", "七", "s"
LIST_BODY = json.dumps([{"ename": ENAME, "cname": CNAME}], ensure_ascii=False).encode()


def gz(data: bytes) -> bytes:
    """One gzip member."""
    return gzip.compress(data, mtime=0)


def zlib_wrapped(data: bytes) -> bytes:
    """Deflate in the zlib format (RFC 1950)."""
    return zlib.compress(data)


def raw_deflate(data: bytes) -> bytes:
    """Deflate without a wrapper (RFC 1951)."""
    packer = zlib.compressobj(wbits=-15)
    return packer.compress(data) + packer.flush()


def coded(body: bytes, encoding: str, content_type: str = "image/jpeg") -> Response:
    """A reply whose body is sent as given, under `encoding`."""
    return Response(headers=[("Content-Type", content_type), ("Content-Encoding", encoding)],
                    body=body)


def raw(*parts: bytes) -> Response:
    """A reply sent byte for byte as the whole response, ended by closing."""
    return Response(body=b"".join(parts), action="raw")


def chunked(*chunks: bytes, trailers: bytes = b"") -> bytes:
    """A chunked body: the chunks, the last chunk, then the trailer fields."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks)
    return out + b"0\r\n" + trailers + b"\r\n"


@dataclass
class Row:
    """One response shape and the outcome it must lead to."""

    name: str
    at: str  # "list", "page" or "image": the resource that answers with `response`
    response: Response
    routes: dict = field(default_factory=dict)  # more routes (redirect targets)
    hops: tuple = ()  # URLs requested after `at`, in order (redirect targets)
    image: Optional[bytes] = IMAGE  # the saved image; None: no file at all
    error: Optional[str | tuple] = None  # part of the one-line report of a failed run (status 1)
    ename: str = ENAME
    # A message RFC 9112 lets a recipient either refuse or repair (a folded field line): the run
    # fails with `error`, or, where libcurl repairs it itself, succeeds with the image whole.
    or_repaired: bool = False


IMAGE_URL = image_url(ENAME, 1)
MOVED = f"{IMG}/moved/7.jpg"

FRAMING = [
    Row("HTTP/1.0 body ended by closing", "image",
        raw(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n", IMAGE)),
    Row("HTTP/1.1 body ended by closing", "image",
        Response(headers=[("Content-Type", "image/jpeg")], body=IMAGE, action="close_delimited")),
    Row("chunk extensions, sizes in either case", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"A00;name=value\r\n", IMAGE[:2560], b"\r\n",
            b'0009c4;q="a b";x\r\n', IMAGE[2560:5060], b"\r\n",
            b"3c ; last\r\n", IMAGE[5060:], b"\r\n0;end\r\n\r\n")),
    Row("blanks after a chunk size, line feeds alone", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"1400 \t\n", IMAGE, b"\n0\n\n")),
    # libcurl reads "1 0" as a chunk of one byte with an extension " 0"; the
    # sender may have meant none, or ten: the run fails rather than guess.
    Row("a chunk size followed by a second number", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"1 0\r\nX\r\n0\r\n\r\n"),
        image=None, error="malformed response: a chunk size followed by more than an extension"),
    Row("a chunk longer than its size", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"10\r\n", IMAGE[:20], b"\r\n0\r\n\r\n"),
        image=None, error="malformed response: chunk data longer than its size"),
    Row("a trailer line without a colon", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            chunked(IMAGE, trailers=b"no colon here\r\n")),
        image=None, error="malformed response: a trailer field line that is not a field"),
    Row("204 with chunked framing and no body", "image",
        raw(b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"), image=b""),
    Row("trailer Content-Type on the hero list", "list",
        raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n",
            chunked(LIST_BODY[:9], LIST_BODY[9:], trailers=b"Content-Type: text/plain\r\n"))),
    Row("trailer Content-Encoding on the image", "image",
        raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            chunked(IMAGE, trailers=b"Content-Encoding: gzip\r\nX-Checksum: 1\r\n"))),
    Row("302 without Location, a Location trailer", "image",
        raw(b"HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n",
            chunked(b"moved", trailers=f"Location: {MOVED}\r\n".encode())),
        routes={MOVED: image_response(IMAGE)}, image=b"moved"),
    Row("100 Continue before the answer", "image",
        raw(b"HTTP/1.1 100 Continue\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: 5120\r\n\r\n", IMAGE)),
    Row("103 Early Hints with a Location and a coding before the answer", "image",
        raw(f"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nLocation: {MOVED}\r\n"
            "Content-Encoding: gzip\r\n\r\n".encode(),
            b"HTTP/1.1 200 OK\r\nContent-Length: 5120\r\n\r\n", IMAGE),
        routes={MOVED: image_response(b"wrong")}),
    Row("the same Content-Length twice", "image",
        raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5120\r\nContent-Length: 5120\r\n\r\n", IMAGE)),
    Row("Content-Length fields that differ", "image",
        raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5120\r\nContent-Length: 2000\r\n\r\n", IMAGE),
        image=None, error=("malformed response: Content-Length fields that differ",
                           "Weird server reply")),  # newer libcurl refuses them itself
    Row("Content-Length beside chunked framing", "image",
        raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nTransfer-Encoding: chunked\r\n\r\n",
            chunked(IMAGE[:3000], IMAGE[3000:]))),
    Row("a body shorter than its Content-Length", "image",
        Response(headers=[("Content-Type", "image/jpeg")], body=IMAGE, action="truncate"),
        image=None, error="Transferred a partial file"),
]

def layered(data: bytes, layers: int) -> bytes:
    """`data` in that many gzip layers, one inside the other."""
    for _ in range(layers):
        data = gz(data)
    return data


def head_then(head: bytes, body: bytes) -> Response:
    """A reply of the given head (status line and fields) and body, ended by closing."""
    return raw(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n", body)


# libcurl's reason (curl_easy_strerror) where it refuses a coding itself.
BAD_CODING = "Unrecognized or bad HTTP Content or Transfer-Encoding"

# Header lines libcurl reads otherwise than a plain reading would: the request fails.
HEADER_SYNTAX = [
    Row("600 gzip layers under 'Content-Encoding :'", "image",
        head_then(b"Content-Encoding : " + b", ".join([b"gzip"] * 600) + b"\r\n", layered(IMAGE, 600)),
        image=None, error="malformed response: blank in a header field name"),
    Row("five content codings", "image",
        coded(layered(IMAGE, 5), "gzip, gzip, gzip, gzip, gzip")),
    # libcurl 7 refuses the chain itself; libcurl 8 leaves it to the program's own bound.
    Row("six content codings", "image", coded(layered(IMAGE, 6), "gzip, gzip, gzip, gzip, gzip, gzip"),
        image=None, error=(BAD_CODING, "more than 5 content codings")),
    # libcurl 7.88 passes a folded line on as a line of its own, which the program refuses;
    # libcurl 8.23 joins it to the field before, as RFC 9112 section 5.2 allows.
    Row("folded Content-Encoding", "image",
        head_then(b"Content-Type: image/jpeg\r\nContent-Encoding:\r\n gzip\r\n", gz(IMAGE)),
        image=None, error="malformed response: folded header line", or_repaired=True),
    Row("folded Content-Type on the hero list", "list",
        head_then(b"Content-Type: text/plain;\r\n charset=utf-8\r\n", LIST_BODY),
        image=None, error="malformed response: folded header line", or_repaired=True),
    Row("folded Transfer-Encoding", "image",
        head_then(b"Transfer-Encoding:\r\n\tchunked\r\n", chunked(IMAGE)),
        image=None, error="malformed response: folded header line", or_repaired=True),
    Row("101 Switching Protocols before the answer", "image",
        raw(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: 5120\r\n\r\n", IMAGE),
        image=None, error="malformed response: 101 Switching Protocols that was not asked for"),
    # Found by the random hostile server (length-odd): libcurl framed an empty body on "0x1400".
    Row("Content-Length: 0x1400", "image", raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0x1400\r\n\r\n", IMAGE),
        image=None, error=("malformed response: a Content-Length that is not a number",
                           "Weird server reply")),
    # Found by the random hostile server (cut-head): the connection closes inside a field line.
    Row("head cut inside a field line", "image", raw(b"HTTP/1.1 200 OK\r\nContent-Len"),
        image=None, error="malformed response: no complete head"),
]


def transfer_coded(coding: bytes, body: bytes, extra: bytes = b"") -> Row:
    """A row whose image comes under Transfer-Encoding `coding`: the request fails, by the
    program's reading of the head or, with libcurl 8, by libcurl's own refusal."""
    return Row(f"Transfer-Encoding: {coding.decode()}{' beside a length' if extra else ''}", "image",
               head_then(b"Transfer-Encoding: " + coding + b"\r\n" + extra, body),
               image=None, error=(f"unsupported transfer coding: {coding.decode()}", BAD_CODING))


# libcurl undoes chunked framing alone; other transfer codings are not asked
# for and would pass as the body itself.
TRANSFER_CODINGS = [
    transfer_coded(b"gzip", gz(IMAGE)),
    transfer_coded(b"gzip", gz(IMAGE), b"Content-Length: %d\r\n" % len(gz(IMAGE))),
    transfer_coded(b"gzip, chunked", chunked(gz(IMAGE))),
    transfer_coded(b"deflate, chunked", chunked(zlib_wrapped(IMAGE))),
    transfer_coded(b"gobbledigook", IMAGE),
    transfer_coded(b"identityx", IMAGE),
    transfer_coded(b"chunked, another", chunked(IMAGE)),
    transfer_coded(b"chunked, gzip", chunked(gz(IMAGE))),
]

HEAD, TAIL = IMAGE[:2000], IMAGE[2000:]
CODINGS = [
    Row("two gzip members", "image", coded(gz(HEAD) + gz(TAIL), "gzip")),
    Row("the hero list in two gzip members", "list",
        coded(gz(LIST_BODY[:10]) + gz(LIST_BODY[10:]), "gzip", "application/json; charset=utf-8")),
    Row("many small gzip members", "image",
        coded(b"".join(gz(IMAGE[i:i + 100]) for i in range(0, len(IMAGE), 100)), "gzip")),
    Row("an empty member first", "image", coded(gz(b"") + gz(IMAGE), "gzip")),
    Row("an empty member between", "image", coded(gz(HEAD) + gz(b"") + gz(TAIL), "gzip")),
    Row("zero padding after the last member", "image", coded(gz(HEAD) + gz(TAIL) + bytes(512), "gzip")),
    Row("text after the last member", "image", coded(gz(IMAGE) + b"trailing text", "gzip"),
        image=None, error="corrupt compressed body: bytes after the last gzip member"),
    Row("the last member cut short", "image", coded(gz(HEAD) + gz(TAIL)[:30], "gzip"),
        image=None, error="compressed body ends early"),
    Row("stacked: deflate then gzip", "image", coded(gz(zlib_wrapped(IMAGE)), "deflate, gzip")),
    Row("stacked in two header fields", "image",
        Response(headers=[("Content-Encoding", "gzip"), ("Content-Encoding", "deflate")],
                 body=raw_deflate(gz(IMAGE)))),
    Row("repeated: gzip, gzip", "image", coded(gz(gz(HEAD) + gz(TAIL)), "gzip, gzip")),
    Row("upper case", "image", coded(gz(IMAGE), "GZIP")),
    Row("x-gzip", "image", coded(gz(IMAGE), "x-gzip")),
    Row("mixed case x-gzip and deflate", "image", coded(raw_deflate(gz(IMAGE)), "X-GZip , Deflate")),
    Row("raw deflate", "image", coded(raw_deflate(IMAGE), "deflate")),
    Row("zlib-wrapped deflate", "image", coded(zlib_wrapped(IMAGE), "deflate")),
    Row("zlib-wrapped deflate, zero padding", "image", coded(zlib_wrapped(IMAGE) + bytes(3), "deflate")),
    Row("a second zlib stream", "image", coded(zlib_wrapped(HEAD) + zlib_wrapped(TAIL), "deflate"),
        image=None, error="corrupt compressed body: bytes after the end of the deflate stream"),
    Row("identity", "image", coded(IMAGE, "identity")),
    Row("an unknown coding is kept as it came", "image", coded(gz(IMAGE), "x-unknown"),
        image=gz(IMAGE)),
]

UNSAFE = IMG + "/c/a%7Cb%3Cc%3E%22%7B%7D%5C%5E%60.jpg"
REDIRECTS = [
    Row("absolute", "image", redirect(MOVED), routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("relative path", "image", redirect("../moved/7.jpg", 301),
        routes={f"{IMG}/images/vemk/img201606/skin/hero-info/moved/7.jpg": image_response(IMAGE)},
        hops=(f"{IMG}/images/vemk/img201606/skin/hero-info/moved/7.jpg",)),
    Row("absolute path", "image", redirect("/moved/7.jpg", 307),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("protocol-relative", "image", redirect("//cdn.game.example/p/7.jpg", 308),
        routes={"http://cdn.game.example/p/7.jpg": image_response(IMAGE)},
        hops=("http://cdn.game.example/p/7.jpg",)),
    Row("absolute with a blank", "image", redirect(f"{IMG}/c/x y.jpg"),
        routes={f"{IMG}/c/x%20y.jpg": image_response(IMAGE)}, hops=(f"{IMG}/c/x%20y.jpg",)),
    Row("relative with a blank", "image", redirect("x y.jpg", 303),
        routes={f"{IMG}/images/vemk/img201606/skin/hero-info/7/x%20y.jpg": image_response(IMAGE)},
        hops=(f"{IMG}/images/vemk/img201606/skin/hero-info/7/x%20y.jpg",)),
    Row("absolute with letters outside ASCII", "image", redirect(f"{IMG}/c/图.jpg"),
        routes={f"{IMG}/c/%E5%9B%BE.jpg": image_response(IMAGE)}, hops=(f"{IMG}/c/%E5%9B%BE.jpg",)),
    Row("relative with letters outside ASCII", "image", redirect("/c/图 ü.jpg?v=é"),
        routes={f"{IMG}/c/%E5%9B%BE%20%C3%BC.jpg?v=%C3%A9": image_response(IMAGE)},
        hops=(f"{IMG}/c/%E5%9B%BE%20%C3%BC.jpg?v=%C3%A9",)),
    Row("relative with | < > and the like", "image", redirect('/c/a|b<c>"{}\\^`.jpg'),
        routes={UNSAFE: image_response(IMAGE)}, hops=(UNSAFE,)),
    Row("absolute with | < > and the like", "image", redirect(f'{IMG}/c/a|b<c>"{{}}\\^`.jpg'),
        routes={UNSAFE: image_response(IMAGE)}, hops=(UNSAFE,)),
    Row("already percent-encoded", "image", redirect("/c/x%20y%e5.jpg"),
        routes={f"{IMG}/c/x%20y%e5.jpg": image_response(IMAGE)}, hops=(f"{IMG}/c/x%20y%e5.jpg",)),
    Row("with a fragment", "image", redirect("/moved/7.jpg#part 2"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("dot segments", "image", redirect("/a/b/../../moved/./7.jpg"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("dot segments in an absolute URL", "image", redirect(f"{IMG}/x/../moved/7.jpg"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("more dot segments than the path has", "image", redirect("../../../../../../../../moved/7.jpg"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("a 302 without Location", "image", Response(302, body=b"no way on"), image=b"no way on"),
    Row("a 301 with an empty Location", "image", Response(301, headers=[("Location", "")], body=b"nowhere"),
        image=b"nowhere"),
    Row("a page redirected with a blank", "page", redirect("/web201605/herodetail/7 x.shtml"),
        routes={"https://www.game.example/web201605/herodetail/7%20x.shtml": html_response(
            skin_page(f"{SKIN}&0"))},
        hops=("https://www.game.example/web201605/herodetail/7%20x.shtml",)),
    Row("to another scheme", "image", redirect("ftp://img.game.example/7.jpg"),
        image=None, error="redirect to a scheme other than http or https: ftp://img.game.example/7.jpg"),
    Row("to a host with a blank", "image", redirect("http://img game.example/7.jpg"),
        image=None, error="cannot follow redirect to http://img game.example/7.jpg: "),
    # A scheme without a host: not the host "c", not the path on this host.
    Row("to http:/c/x.jpg, a scheme and no host", "image", redirect("http:/c/x.jpg"),
        routes={"http://c/x.jpg": image_response(b"wrong")},
        image=None, error="redirect to a URL without a host: http:/c/x.jpg"),
    Row("to http:///c/x.jpg, an empty host", "image", redirect("http:///c/x.jpg"),
        routes={"http://c/x.jpg": image_response(b"wrong")},
        image=None, error="redirect to a URL without a host: http:///c/x.jpg"),
    Row("to https:x.jpg, a scheme and a relative path", "image", redirect("https:x.jpg", 301),
        image=None, error="redirect to a URL without a host: https:x.jpg"),
    Row("to http://:80/x.jpg, a port and no host", "image", redirect("http://:80/x.jpg"),
        image=None, error="redirect to a URL without a host: http://:80/x.jpg"),
]

# A redirect's body is not read: the hop ends with its head.
ENDLESS_HOPS = [
    Row("302 with an endless chunked body", "image",
        Response(body=f"HTTP/1.1 302 Found\r\nLocation: {MOVED}\r\nTransfer-Encoding: chunked\r\n\r\n".encode(),
                 action="endless"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
    Row("301 with an endless close-delimited body", "image",
        Response(body=f"HTTP/1.1 301 Moved Permanently\r\nLocation: {MOVED}\r\n\r\n".encode(),
                 action="endless"),
        routes={MOVED: image_response(IMAGE)}, hops=(MOVED,)),
]

BUILT_URLS = [
    Row("an ename of two dots ..", "image", image_response(IMAGE), ename=".."),
    Row("an ename of one dot .", "image", image_response(IMAGE), ename="."),
]

# Bodies over TLS that the connection's end delimits are whole only when the
# server ended TLS with close_notify; a bare TCP FIN could be a cut. A body
# with a length or chunked framing is whole without it.
# The program's reason, or libcurl's where it refuses the end itself: libcurl 8 with
# OpenSSL 3, and Schannel on Windows, fail a connection's end without close_notify.
CUT_SHORT = ("response cut short: the TLS connection ended without close_notify",
             "Failure when receiving data from the peer")
SECURE_IMAGE = "https://img.game.example/secure/7.jpg"
SECURE_LIST = "https://www.game.example/elsewhere/herolist.json"
PAGE = skin_page("a&0|b&1|c&2").encode()
PAGE_CUT = PAGE[:PAGE.index(b"data-imgname") + len(b'data-imgname="a&0|b&1|')]


def closed(body: bytes, content_type: str, close_notify: bool, action="close_delimited",
           headers=()) -> Response:
    """A reply whose connection ends after it, with or without TLS's close_notify."""
    return Response(headers=[("Content-Type", content_type), *headers], body=body, action=action,
                    close_notify=close_notify)


def to_secure_image(answer: Response, **row) -> dict:
    """Row fields for an image redirected to SECURE_IMAGE, which gives `answer`."""
    return dict(routes={SECURE_IMAGE: answer}, hops=(SECURE_IMAGE,), **row)


JSON = "application/json; charset=utf-8"
TLS_CLOSURE = [
    Row("hero list ended by a bare FIN", "list", closed(LIST_BODY, JSON, False),
        image=None, error=CUT_SHORT),
    Row("hero list ended by close_notify", "list", closed(LIST_BODY, JSON, True)),
    Row("hero page cut inside data-imgname by a bare FIN", "page",
        closed(PAGE_CUT, "text/html; charset=utf-8", False), image=None, error=CUT_SHORT),
    Row("HTTP/1.0 hero page ended by a bare FIN", "page",
        Response(body=b"HTTP/1.0 200 OK\r\n\r\n" + skin_page(f"{SKIN}&0").encode(), action="raw",
                 close_notify=False), image=None, error=CUT_SHORT),
    # libcurl 7.88 built with HTTP/2 takes such a status line for HTTP/2's, to which a closing
    # is no end; built without it (the .exe), it refuses the line itself, as libcurl 8 does
    Row("hero page whose status line says HTTP/2.0, cut by a bare FIN", "page",
        Response(body=b"HTTP/2.0 200 OK\r\n\r\n" + PAGE_CUT, action="raw", close_notify=False),
        image=None, error=("malformed response: an HTTP version other than 1.0 or 1.1",
                           "Unsupported HTTP version (2.0) in response",  # libcurl 7.88, no HTTP/2
                           "Unsupported HTTP version in response")),
    Row("hero page whose status line says HTTP/1.2, cut by a bare FIN", "page",
        Response(body=b"HTTP/1.2 200 OK\r\n\r\n" + PAGE_CUT, action="raw", close_notify=False),
        image=None, error=("malformed response: an HTTP version other than 1.0 or 1.1",
                           "Unsupported HTTP version (1.2) in response",  # libcurl 7.88
                           "Unsupported HTTP/1 subversion in response")),
    Row("image redirected to https, cut by a bare FIN", "image", redirect(SECURE_IMAGE),
        **to_secure_image(closed(IMAGE[:2000], "image/jpeg", False), image=None, error=CUT_SHORT)),
    Row("image redirected to https, ended by close_notify", "image", redirect(SECURE_IMAGE),
        **to_secure_image(closed(IMAGE, "image/jpeg", True))),
    Row("image redirected to https, Content-Length, then a bare FIN", "image", redirect(SECURE_IMAGE),
        **to_secure_image(closed(IMAGE, "image/jpeg", False, None, [("Connection", "close")]))),
    Row("image redirected to https, chunked, then a bare FIN", "image", redirect(SECURE_IMAGE),
        **to_secure_image(closed(IMAGE, "image/jpeg", False, "chunked", [("Connection", "close")]))),
    Row("a redirect whose body a bare FIN ends", "list",
        Response(302, headers=[("Location", SECURE_LIST)], body=b"moved", action="close_delimited",
                 close_notify=False),
        routes={SECURE_LIST: json_response(LIST_BODY)}, hops=(SECURE_LIST,)),
]

ROWS = FRAMING + HEADER_SYNTAX + TRANSFER_CODINGS + CODINGS + REDIRECTS + ENDLESS_HOPS + BUILT_URLS


class Torture(E2ETestCase):
    def serve(self, row: Row) -> dict:
        """Routes the one-hero site with the row's response in place; returns the URLs by resource."""
        urls = {"list": LIST_URL, "page": page_url(row.ename), "image": image_url(row.ename, 1)}
        self.site.routes = {
            urls["list"]: json_response([{"ename": row.ename, "cname": CNAME}]),
            urls["page"]: html_response(skin_page(f"{SKIN}&0")),
            urls["image"]: image_response(IMAGE),
            **row.routes,
        }
        self.site.routes[urls[row.at]] = row.response
        return urls

    def run_row(self, row: Row) -> None:
        shutil.rmtree(self.workdir / "img", ignore_errors=True)
        urls = self.serve(row)
        before = len(gets(self.site))
        result = self.run_program()
        if row.or_repaired and result.returncode == 0:
            row = replace(row, error=None, image=IMAGE)
        order = [urls["list"], urls["page"], urls["image"]]
        walked = order[:order.index(urls[row.at]) + 1] + list(row.hops)
        label = progress_lines([f"{CNAME}-{SKIN}"])
        if row.error is None:
            self.assertEqual((result.returncode, result.stderr), (0, b""), result.err)
            self.assertEqual(result.stdout, label + PROMPT)
            walked += order[order.index(urls[row.at]) + 1:]
        else:
            self.assertEqual(result.returncode, 1, result.err)
            said = next((e for e in (row.error if isinstance(row.error, tuple) else (row.error,))
                         if e in result.err), None)
            self.assertIsNotNone(said, f"none of {row.error!r} in {result.err!r}")
            self.assertNotIn("redirect to a scheme", result.err.replace(said, ""))
            self.assertEqual(result.stdout, label if row.at == "image" else b"")
        self.assertEqual(gets(self.site)[before:], walked)
        files = {} if row.image is None else {f"{CNAME}-{SKIN}.jpg": row.image}
        self.assertEqual(self.img_files(), files)




def ended_by_close_notify(row: Row) -> bool:
    """The row's body is whole only because close_notify ended its connection."""
    answers = [row.response, *row.routes.values()]
    return any(a.action == "close_delimited" and a.close_notify for a in answers)


class TlsClosure(E2ETestCase):
    serve = Torture.serve

    def run_row(self, row: Row) -> None:
        if WINDOWS and ended_by_close_notify(row):
            self.skipTest("wine's Schannel reports a received close_notify as no data rather than "
                          "the end of the context, so libcurl fails a body ended by close_notify "
                          "there as one cut by a bare FIN")
        Torture.run_row(self, row)


add_row_tests(Torture, ROWS)
add_row_tests(TlsClosure, TLS_CLOSURE)
