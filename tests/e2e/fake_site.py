"""A fake web site for end-to-end tests, reached through an HTTP forward proxy.

The program under test is pointed at this proxy with https_proxy/http_proxy.
Every host name it asks for (www.game.example, img.game.example, ...) is
answered here on 127.0.0.1; nothing ever leaves the machine.

- ``CONNECT host:443`` is answered ``200 Connection established``; TLS is then
  terminated with a certificate for that host, signed by a throwaway test CA
  made with the ``openssl`` command-line tool. Requests inside the tunnel are
  served from the routes under ``https://host/path``.
- Absolute-form plain requests (``GET http://host/path HTTP/1.1``) are served
  directly from the routes.

Connections are persistent (HTTP/1.1 keep-alive) unless the client or the
response asks otherwise, so a test can tell from the log whether the client
opened a fresh connection per request.
"""

from __future__ import annotations

import itertools
import re
import secrets
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from http import HTTPStatus
from pathlib import Path
from typing import Callable, Optional, Union

ACTIONS = (
    None,
    "close_delimited",
    "reset_before_headers",
    "reset_mid_body",
    "truncate",
    "stall",
    "garbage",
    "chunked",
    "raw",
    "endless",
)

GARBAGE = b"HELLO THERE\r\n\r\n"
MAX_LINE = 65536
MAX_HEADERS = 200
OPENSSL_TIMEOUT = 30

# What the connection handler does once a response has been written; _FIN
# closes a TLS connection without its close_notify alert (a bare TCP FIN).
_KEEP, _CLOSE, _RESET, _FIN = "keep", "close", "reset", "fin"


@dataclass
class Response:
    """A canned reply, possibly with a misbehaviour named by ``action``.

    ``headers`` are sent exactly as given, in order. With the normal action a
    Content-Length is added unless the headers already carry Content-Length
    or Transfer-Encoding. With ``raw``, ``body`` is the whole response (status
    line, header fields, framing, any 1xx responses before it or trailers
    after it) and goes out byte for byte; the connection then closes, which
    also ends a body that has no other framing. ``status`` and ``headers`` are
    not sent then. With ``endless``, ``body`` goes out the same way, followed
    by chunks of filler without end (until the client hangs up or the site
    stops): an endless chunked body, or an endless close-delimited one.

    A connection the response ends is closed in good order: over TLS with a
    close_notify alert, then a FIN. With ``close_notify=False`` a TLS
    connection ends with a bare FIN, as a server (or a cut) that skips the
    alert would leave it; plain connections are not affected.
    """

    status: int = 200
    reason: Optional[str] = None
    headers: list = field(default_factory=list)
    body: bytes = b""
    action: Optional[str] = None
    close_notify: bool = True

    def __post_init__(self):
        if self.action not in ACTIONS:
            raise ValueError(f"unknown action {self.action!r}; one of {ACTIONS}")
        if isinstance(self.body, str):
            self.body = self.body.encode("utf-8")
        self.headers = [tuple(h) for h in self.headers]
        if self.reason is None:
            self.reason = _default_reason(self.status)

    def has_header(self, name: str) -> bool:
        """True when a header of that name (any case) is present."""
        return any(n.lower() == name.lower() for n, _ in self.headers)


RouteTarget = Union[Response, Callable[["Request"], Response]]


@dataclass
class Request:
    """One request as the fake site received it.

    ``url`` is the full URL (``scheme://host/path`` with the path exactly as
    sent); for CONNECT it is ``host:port``. ``headers`` keep their order and
    original case.
    """

    conn_id: int
    tunnel: bool
    method: str
    url: str
    headers: list
    body: bytes = b""
    version: str = "HTTP/1.1"
    routed: bool = False

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The first value of a header, looked up case-insensitively."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default


@dataclass
class ConnectionRecord:
    """One TCP connection accepted by the proxy."""

    conn_id: int
    peer: tuple
    tunnel_host: Optional[str] = None
    tls_error: Optional[str] = None
    error: Optional[str] = None
    # The client's first TLS records in a tunnel (its ClientHello), byte for byte.
    client_hello: bytes = b""
    # What the TLS handshake settled on: "TLSv1.3"..., and the ALPN protocol (None: none).
    tls_version: Optional[str] = None
    alpn: Optional[str] = None


class BadRequest(Exception):
    """The client sent something that is not a well-formed HTTP request."""


def _default_reason(status: int) -> str:
    """The standard reason phrase for a status code, or a neutral one."""
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


# --------------------------------------------------------------------------
# Certificates


_HOST_RE = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")

_CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {cn}
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

_LEAF_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {host}
[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:{host}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def run_openssl(*args: str, cwd: Path) -> None:
    """Run the openssl tool; raise with its stderr when it fails."""
    proc = subprocess.run(
        ["openssl", *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=OPENSSL_TIMEOUT,
    )
    if proc.returncode != 0:
        raise RuntimeError(
            f"openssl {' '.join(args)} failed: {proc.stderr.decode(errors='replace')}"
        )


class CertAuthority:
    """A throwaway CA in a temp folder that issues leaf certificates per host.

    Leaf certificates are made on first use and cached. Call ``close()`` to
    delete the folder.
    """

    def __init__(self, label: str = "E2E Test CA"):
        self.dir = Path(tempfile.mkdtemp(prefix="e2e-ca-"))
        self._lock = threading.Lock()
        self._leaves: dict = {}
        self._contexts: dict = {}
        cn = f"{label} {secrets.token_hex(4)}"
        (self.dir / "ca.cnf").write_text(_CA_CONFIG.format(cn=cn))
        run_openssl(
            "req", "-x509", "-config", "ca.cnf", "-extensions", "ca_ext",
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-sha256",
            cwd=self.dir,
        )

    @property
    def ca_file(self) -> str:
        """Path of the CA certificate (PEM), for SSL_CERT_FILE or --cacert."""
        return str(self.dir / "ca.pem")

    @property
    def key_file(self) -> str:
        """Path of the CA's private key (PEM), to issue certificates of other shapes."""
        return str(self.dir / "ca.key")

    def leaf(self, host: str) -> tuple:
        """(cert_path, key_path) for a certificate naming ``host``."""
        if not _HOST_RE.match(host):
            raise ValueError(f"not a usable host name: {host!r}")
        with self._lock:
            if host not in self._leaves:
                self._leaves[host] = self._issue(host)
            return self._leaves[host]

    def server_context(self, host: str) -> ssl.SSLContext:
        """A cached TLS server context presenting the certificate for ``host``."""
        cert, key = self.leaf(host)
        with self._lock:
            if host not in self._contexts:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                self._contexts[host] = ctx
            return self._contexts[host]

    def _issue(self, host: str) -> tuple:
        """Make a key and a CA-signed certificate for ``host``."""
        cnf, csr = f"{host}.cnf", f"{host}.csr"
        key, cert = f"{host}.key", f"{host}.pem"
        (self.dir / cnf).write_text(_LEAF_CONFIG.format(host=host))
        run_openssl(
            "req", "-new", "-config", cnf,
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", csr,
            cwd=self.dir,
        )
        run_openssl(
            "x509", "-req", "-in", csr, "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", str(secrets.randbits(63)), "-days", "2", "-sha256",
            "-extfile", cnf, "-extensions", "leaf_ext", "-out", cert,
            cwd=self.dir,
        )
        return str(self.dir / cert), str(self.dir / key)

    def close(self) -> None:
        """Delete the CA folder."""
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------------
# Wire helpers


class _Stream:
    """Buffered reads over a plain or TLS socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self) -> bool:
        """Read more bytes into the buffer; False at end of stream."""
        chunk = self.sock.recv(65536)
        self.buf += chunk
        return bool(chunk)

    def read_line(self) -> Optional[bytes]:
        """One line including its newline, or None at end of stream."""
        while b"\n" not in self.buf:
            if len(self.buf) > MAX_LINE:
                raise BadRequest("line too long")
            if not self._fill():
                return None
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def read_exact(self, n: int) -> bytes:
        """Exactly ``n`` bytes; BadRequest if the stream ends first."""
        while len(self.buf) < n:
            if not self._fill():
                raise BadRequest("stream ended inside a request body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def _read_head(stream: _Stream) -> Optional[tuple]:
    """(method, target, version, headers) of the next request, None at EOF."""
    line = stream.read_line()
    while line in (b"\r\n", b"\n"):
        line = stream.read_line()
    if line is None:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise BadRequest(f"bad request line {line!r}")
    headers = []
    while True:
        hline = stream.read_line()
        if hline is None:
            raise BadRequest("stream ended inside request headers")
        if hline in (b"\r\n", b"\n"):
            return parts[0], parts[1], parts[2], headers
        if len(headers) >= MAX_HEADERS or b":" not in hline:
            raise BadRequest(f"bad header line {hline!r}")
        name, _, value = hline.decode("latin-1").partition(":")
        headers.append((name, value.strip()))


def _read_body(stream: _Stream, headers: list) -> bytes:
    """The request body, framed by Content-Length or chunked encoding."""
    lookup = {n.lower(): v for n, v in headers}
    if "chunked" in lookup.get("transfer-encoding", "").lower():
        return _read_chunked(stream)
    length = lookup.get("content-length")
    return stream.read_exact(int(length)) if length else b""


def _read_chunked(stream: _Stream) -> bytes:
    """A chunked request body, trailers discarded."""
    body = b""
    while True:
        size_line = stream.read_line()
        if size_line is None:
            raise BadRequest("stream ended inside a chunked body")
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while stream.read_line() not in (b"\r\n", b"\n", None):
                pass
            return body
        body += stream.read_exact(size)
        stream.read_exact(2)


def _encode(value) -> bytes:
    """A header name or value as bytes (str is sent as UTF-8)."""
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def _head_bytes(resp: Response, extra: list = ()) -> bytes:
    """Status line and headers of a response, ending with the blank line."""
    out = [f"HTTP/1.1 {resp.status} {resp.reason}".encode("utf-8")]
    for name, value in list(resp.headers) + list(extra):
        out.append(_encode(name) + b": " + _encode(value))
    return b"\r\n".join(out) + b"\r\n\r\n"


def _chunks(body: bytes, pieces: int = 3) -> list:
    """Split a body into a few non-empty pieces."""
    step = max(1, -(-len(body) // pieces))
    return [body[i:i + step] for i in range(0, len(body), step)]


def _first_handshake_records(data: bytes) -> Optional[int]:
    """How many leading bytes of ``data`` are the TLS records that carry one
    whole handshake message; None while more bytes are needed; 0 when the
    data does not start with a handshake record."""
    offset, message = 0, b""
    while len(data) >= offset + 5:
        if data[offset] != 22:
            return offset
        end = offset + 5 + int.from_bytes(data[offset + 3:offset + 5], "big")
        if len(data) < end:
            return None
        message += data[offset + 5:end]
        if len(message) >= 4 and len(message) >= 4 + int.from_bytes(message[1:4], "big"):
            return end
        offset = end
    return None


def _peek_client_hello(sock, limit: float = 5.0) -> bytes:
    """The client's ClientHello records as they arrived, left on the socket for
    the TLS handshake to read; what came, when the client sends something else,
    stops or closes first."""
    data = b""
    deadline = time.monotonic() + limit
    while (size := _first_handshake_records(data)) is None and time.monotonic() < deadline:
        more = sock.recv(65536, socket.MSG_PEEK)
        if not more:
            break
        if len(more) == len(data):
            time.sleep(0.005)  # a peek does not wait for bytes beyond those it saw
        data = more
    return data[:size] if size else data


def _set_rst_on_close(sock) -> None:
    """Make the next close() send RST instead of FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def _wants_close(request: Request, response: Response) -> bool:
    """True when either side asked for the connection to end after this."""
    conn = (request.header("Connection") or request.header("Proxy-Connection") or "").lower()
    if "close" in conn:
        return True
    if request.version == "HTTP/1.0" and "keep-alive" not in conn:
        return True
    return any(n.lower() == "connection" and "close" in str(v).lower()
               for n, v in response.headers)


# --------------------------------------------------------------------------
# The site


class FakeSite:
    """HTTP forward proxy on 127.0.0.1 (or another loopback address, ``host``)
    that serves canned routes.

    ``routes`` maps full URLs (``https://www.game.example/path``) to a
    Response or to a callable(Request) -> Response. Unknown URLs get a 404.
    Use ``start()``/``stop()`` or ``with FakeSite() as site:``.
    """

    def __init__(self, routes: Optional[dict] = None, ca: Optional[CertAuthority] = None,
                 stall_seconds: float = 300.0, idle_timeout: float = 30.0,
                 host: str = "127.0.0.1"):
        self.host = host
        self.routes: dict = dict(routes or {})
        self.stall_seconds = stall_seconds
        self.idle_timeout = idle_timeout
        self.errors: list = []
        self._own_ca = ca is None
        self._ca = ca
        self._other_ca: Optional[CertAuthority] = None
        self._cert_names: dict = {}
        self._server_contexts: dict = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._requests: list = []
        self._connections: list = []
        self._open_socks: dict = {}
        self._threads: list = []
        self._ids = itertools.count(1)
        self._listener: Optional[socket.socket] = None
        self.port: Optional[int] = None

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> int:
        """Listen on a free port of the site's address and return it."""
        if self._ca is None:
            self._ca = CertAuthority()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, 0))
        self._listener.listen(64)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self.port

    def stop(self) -> None:
        """Close every socket, end the threads, delete owned CA folders."""
        self._stop.set()
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            socks = list(self._open_socks.values())
            threads = list(self._threads)
        for sock in socks:
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            thread.join(timeout=2)
        if self._own_ca and self._ca is not None:
            self._ca.close()
        if self._other_ca is not None:
            self._other_ca.close()

    def __enter__(self) -> "FakeSite":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- configuration -----------------------------------------------------

    @property
    def proxy_url(self) -> str:
        """The proxy address for https_proxy / http_proxy / curl -x."""
        return f"http://{self.host}:{self.port}"

    @property
    def ca_file(self) -> str:
        """The CA certificate that signs every certificate this site shows."""
        return self._ca.ca_file

    def other_ca_file(self) -> str:
        """A second, unrelated CA: trusting only it must make TLS fail."""
        if self._other_ca is None:
            self._other_ca = CertAuthority("Unrelated Test CA")
        return self._other_ca.ca_file

    def set_cert_name(self, host: str, name: Optional[str]) -> None:
        """Show a certificate for ``name`` when a client tunnels to ``host``.

        ``None`` goes back to the host's own certificate.
        """
        if name is None:
            self._cert_names.pop(host, None)
        else:
            self._cert_names[host] = name

    def set_server_context(self, host: str, context: Optional[ssl.SSLContext]) -> None:
        """Take the TLS of tunnels to ``host`` with ``context`` (its certificate
        chain, protocol versions, suites, ALPN), made by the test.

        ``None`` goes back to the site's own context for the host.
        """
        if context is None:
            self._server_contexts.pop(host, None)
        else:
            self._server_contexts[host] = context

    # -- log ---------------------------------------------------------------

    @property
    def requests(self) -> list:
        """Every request so far, CONNECTs included, in arrival order."""
        with self._lock:
            return list(self._requests)

    @property
    def connections(self) -> list:
        """A record for every TCP connection accepted so far."""
        with self._lock:
            return list(self._connections)

    @property
    def connection_count(self) -> int:
        """How many TCP connections the proxy has accepted."""
        with self._lock:
            return len(self._connections)

    def requests_per_connection(self) -> dict:
        """{conn_id: [url, ...]} of the non-CONNECT requests."""
        grouped: dict = {}
        for req in self.requests:
            if req.method != "CONNECT":
                grouped.setdefault(req.conn_id, []).append(req.url)
        return grouped

    def describe(self) -> str:
        """A readable dump of connections and requests, for failure messages."""
        lines = []
        for conn in self.connections:
            lines.append(f"conn {conn.conn_id}: tunnel={conn.tunnel_host} "
                         f"tls_error={conn.tls_error} error={conn.error}")
        for req in self.requests:
            lines.append(f"  [{req.conn_id}] {req.method} {req.url} tunnel={req.tunnel}")
        return "\n".join(lines) or "(no connections)"

    def _record(self, request: Request) -> None:
        """Append to the request log."""
        with self._lock:
            self._requests.append(request)

    # -- serving -----------------------------------------------------------

    def _spawn(self, target, *args) -> None:
        """Start a daemon thread and remember it for stop()."""
        thread = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _accept_loop(self) -> None:
        """Accept connections until stop(), one thread per connection."""
        while not self._stop.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(self.idle_timeout)
            with self._lock:
                record = ConnectionRecord(next(self._ids), peer)
                self._connections.append(record)
                self._open_socks[record.conn_id] = sock
            self._spawn(self._handle_connection, sock, record)

    def _handle_connection(self, sock, record: ConnectionRecord) -> None:
        """Serve requests on one client connection until it ends."""
        outcome = _CLOSE
        try:
            outcome = self._serve(sock, record)
        except (OSError, BadRequest, ValueError) as exc:
            record.error = f"{type(exc).__name__}: {exc}"
        finally:
            with self._lock:
                current = self._open_socks.pop(record.conn_id, sock)
            self._close(current, outcome)

    def _serve(self, sock, record: ConnectionRecord) -> str:
        """Request loop; returns how to close the connection."""
        stream = _Stream(sock)
        while not self._stop.is_set():
            head = _read_head(stream)
            if head is None:
                return _CLOSE
            method, target, version, headers = head
            if method == "CONNECT":
                if record.tunnel_host is not None:
                    raise BadRequest("CONNECT inside a tunnel")
                stream = self._open_tunnel(stream, record, target, version, headers)
                if stream is None:
                    return _CLOSE
                continue
            request = self._make_request(record, stream, method, target, version, headers)
            outcome = self._respond(stream.sock, request, self._route(request))
            if outcome != _KEEP:
                return outcome
        return _CLOSE

    def _make_request(self, record, stream, method, target, version, headers) -> Request:
        """Read the body, build the Request and log it."""
        body = _read_body(stream, headers)
        url = self._full_url(record, target, headers)
        request = Request(record.conn_id, record.tunnel_host is not None, method, url,
                          headers, body, version, routed=url in self.routes)
        self._record(request)
        return request

    @staticmethod
    def _full_url(record: ConnectionRecord, target: str, headers: list) -> str:
        """The full URL of a request target (absolute form is kept as sent)."""
        if "://" in target:
            return target
        if record.tunnel_host is not None:
            return f"https://{record.tunnel_host}{target}"
        host = next((v for n, v in headers if n.lower() == "host"), "unknown")
        return f"http://{host}{target}"

    def _open_tunnel(self, stream: _Stream, record: ConnectionRecord, target: str,
                     version: str, headers: list) -> Optional[_Stream]:
        """Answer CONNECT and switch the connection to TLS; None on failure."""
        self._record(Request(record.conn_id, False, "CONNECT", target, headers,
                             b"", version, routed=True))
        host, _, port = target.rpartition(":")
        if not host or not port.isdigit():
            raise BadRequest(f"bad CONNECT target {target!r}")
        if stream.buf:
            raise BadRequest("client sent data before the CONNECT reply")
        stream.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        context = (self._server_contexts.get(host)
                   or self._ca.server_context(self._cert_names.get(host, host)))
        try:
            record.client_hello = _peek_client_hello(stream.sock)
            tls = context.wrap_socket(stream.sock, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            record.tls_error = f"{type(exc).__name__}: {exc}"
            return None
        record.tls_version = tls.version()
        record.alpn = tls.selected_alpn_protocol()
        record.tunnel_host = host if port == "443" else target
        with self._lock:
            self._open_socks[record.conn_id] = tls
        return _Stream(tls)

    def _route(self, request: Request) -> Response:
        """The response for a request: route table, callable, or 404."""
        target = self.routes.get(request.url)
        if target is None:
            return Response(404, headers=[("Content-Type", "text/plain")],
                            body=b"Not Found\n")
        if isinstance(target, Response):
            return target
        try:
            return target(request)
        except Exception:  # a broken route must show up in the test, not hang it
            self.errors.append(traceback.format_exc())
            return Response(500, headers=[("Content-Type", "text/plain")],
                            body=b"route raised an exception\n")

    # -- writing responses ---------------------------------------------------

    def _respond(self, sock, request: Request, resp: Response) -> str:
        """Write a response according to its action; returns how to go on."""
        writer = {
            None: self._write_normal,
            "close_delimited": self._write_close_delimited,
            "chunked": self._write_chunked,
            "truncate": self._write_truncated,
            "reset_mid_body": self._write_truncated,
            "reset_before_headers": lambda *a: _RESET,
            "garbage": self._write_garbage,
            "raw": self._write_raw,
            "endless": self._write_endless,
            "stall": self._stall,
        }[resp.action]
        outcome = writer(sock, request, resp)
        if outcome == _KEEP and _wants_close(request, resp):
            outcome = _CLOSE
        if outcome == _CLOSE and not resp.close_notify:
            return _FIN
        return outcome

    @staticmethod
    def _body_for(request: Request, resp: Response) -> bytes:
        """The body to send: none for HEAD."""
        return b"" if request.method == "HEAD" else resp.body

    def _write_normal(self, sock, request, resp) -> str:
        """Headers (with Content-Length when framing is missing) and body."""
        extra = []
        if not resp.has_header("Content-Length") and not resp.has_header("Transfer-Encoding"):
            extra.append(("Content-Length", str(len(resp.body))))
        sock.sendall(_head_bytes(resp, extra) + self._body_for(request, resp))
        return _KEEP

    def _write_close_delimited(self, sock, request, resp) -> str:
        """Headers as given, body, then close to mark its end."""
        sock.sendall(_head_bytes(resp) + self._body_for(request, resp))
        return _CLOSE

    def _write_chunked(self, sock, request, resp) -> str:
        """Body in a few chunks with Transfer-Encoding: chunked."""
        extra = [] if resp.has_header("Transfer-Encoding") else [("Transfer-Encoding", "chunked")]
        sock.sendall(_head_bytes(resp, extra))
        if request.method != "HEAD":
            for piece in _chunks(resp.body):
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            sock.sendall(b"0\r\n\r\n")
        return _KEEP

    def _write_truncated(self, sock, request, resp) -> str:
        """Announce the full length, send half, then close or reset."""
        extra = [] if resp.has_header("Content-Length") else [("Content-Length", str(len(resp.body)))]
        sock.sendall(_head_bytes(resp, extra) + resp.body[: len(resp.body) // 2])
        return _RESET if resp.action == "reset_mid_body" else _CLOSE

    def _write_garbage(self, sock, request, resp) -> str:
        """Bytes that are not HTTP (the body when given), then close."""
        sock.sendall(resp.body or GARBAGE)
        return _CLOSE

    def _write_raw(self, sock, request, resp) -> str:
        """The body as the whole response, byte for byte, then close."""
        sock.sendall(resp.body)
        return _CLOSE

    def _write_endless(self, sock, request, resp) -> str:
        """The body as the head, then 4 KiB chunks until the client hangs up."""
        sock.sendall(resp.body)
        filler = b"1000\r\n" + b"x" * 4096 + b"\r\n"
        try:
            while not self._stop.is_set():
                sock.sendall(filler)
        except OSError:  # the client hung up: what the row wants
            pass
        return _CLOSE

    def _stall(self, sock, request, resp) -> str:
        """Send nothing until stop() or stall_seconds, then close."""
        self._stop.wait(self.stall_seconds)
        return _CLOSE

    @staticmethod
    def _close(sock, outcome: str) -> None:
        """Close a connection cleanly (TLS close_notify + FIN), with a bare FIN or with RST."""
        try:
            if outcome == _RESET:
                _set_rst_on_close(sock)
            elif isinstance(sock, ssl.SSLSocket) and outcome != _FIN:
                sock.settimeout(2)
                sock = sock.unwrap()
        except (OSError, ValueError):
            pass
        try:
            sock.close()
        except OSError:
            pass
