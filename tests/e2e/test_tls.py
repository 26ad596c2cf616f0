"""TLS: which servers the program refuses, and what it offers them.

The scenario table serves the hero list's host with one certificate chain or
one server set-up, each made with the openssl command, and states what a
careful client must come to: the whole run, or a refusal before any request
goes into the tunnel. The offer tests read what the program sends of its own
accord: its ClientHello, and the head of each kind of request.
"""

from __future__ import annotations

import datetime
import select
import shutil
import socket
import ssl
import tempfile
import threading
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from fake_site import run_openssl
from game_site import IMG_HOST, LIST_URL, SITE_HOST, image_url, page_url, serve_heroes
from harness import ACCEPT_ENCODING, USER_AGENT, WINDOWS, E2ETestCase, add_row_tests, redirect

HEROES = [(7, "七", ["s"])]
TLS1, TLS1_1, TLS1_2, TLS1_3 = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1,
                                ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
NO_TRUST_UNDER_WINE = "wine's Schannel accepts any certificate in libcurl's default mode"
# How a line that wine's GnuTLS writes itself begins.
WINE_GNUTLS_LINE = "GnuTLS error: "

# --------------------------------------------------------------------------
# Certificates, made with the openssl command

# A server certificate as the site's CA issues it; a row changes some fields
# (None leaves a field out).
LEAF = {
    "basicConstraints": "critical, CA:FALSE",
    "keyUsage": "critical, digitalSignature",
    "extendedKeyUsage": "serverAuth",
    "subjectAltName": f"DNS:{SITE_HOST}",
    "subjectKeyIdentifier": "hash",
    "authorityKeyIdentifier": "keyid",
}
INTERMEDIATE = {
    "basicConstraints": "critical, CA:TRUE",
    "keyUsage": "critical, keyCertSign, cRLSign",
    "subjectKeyIdentifier": "hash",
    "authorityKeyIdentifier": "keyid",
}

_CONFIG = """\
[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
serial = serial
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {cn}
[ext]
{extensions}
"""

_KEYS = {
    "ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
    "rsa2048": ["-newkey", "rsa:2048"],
    "rsa1024": ["-newkey", "rsa:1024"],
}


@dataclass(frozen=True)
class Cert:
    """A certificate to make: its subject's CN, its extensions, its key, who
    signs it ("ca": the CA the program trusts; "self"; another Cert), the days
    it is valid from and to (from today), and the signature's digest."""

    label: str
    cn: str = SITE_HOST
    changes: tuple = ()  # (field, value or None) over `base`
    base: tuple = tuple(LEAF.items())
    key: str = "ec"
    issuer: object = "ca"
    days: tuple = (-1, 2)
    digest: str = "sha256"

    def extensions(self) -> str:
        fields = dict(self.base)
        fields.update(self.changes)
        return "\n".join(f"{name} = {value}" for name, value in fields.items() if value is not None)


def leaf(label: str, **changes) -> Cert:
    """A server certificate like the site's own, with some fields changed."""
    options = {k: changes.pop(k) for k in ("cn", "key", "issuer", "days", "digest") if k in changes}
    return Cert(label, changes=tuple(changes.items()), **options)


def intermediate(label: str, **changes) -> Cert:
    """An intermediate CA under the trusted CA."""
    return Cert(label, cn=f"Intermediate {label}", changes=tuple(changes.items()),
                base=tuple(INTERMEDIATE.items()))


UNKNOWN_ROOT = Cert("unknown-root", cn="Unknown Root", base=tuple(INTERMEDIATE.items()),
                    changes=(("authorityKeyIdentifier", None),), issuer="self")


# A system OpenSSL configuration that sets the default cipher string, as a
# distribution's openssl.cnf does.
OPENSSL_CONF = """\
openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = defaults
[defaults]
CipherString = {ciphers}
"""


def openssl_date(days: int) -> str:
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y%m%d%H%M%SZ")


class Certificates:
    """Certificates made on first use in a folder of their own, each signed by
    the CA whose (cert, key) files are given."""

    def __init__(self, ca_cert: str, ca_key: str):
        self.dir = Path(tempfile.mkdtemp(prefix="e2e-tls-"))
        self.ca = (ca_cert, ca_key)
        self.made: dict = {}

    def get(self, cert: Cert) -> tuple:
        """(cert file, key file) of `cert`."""
        if cert not in self.made:
            self.made[cert] = self._make(cert)
        return self.made[cert]

    def chain_file(self, chain: tuple) -> tuple:
        """(file of the chain's certificates in order, key file of the first)."""
        pems = [Path(self.get(cert)[0]).read_text() for cert in chain]
        path = self.dir / ("chain-" + "-".join(cert.label for cert in chain) + ".pem")
        path.write_text("".join(pems))
        return str(path), self.get(chain[0])[1]

    def _make(self, cert: Cert) -> tuple:
        folder = self.dir / cert.label
        folder.mkdir()
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("01\n")
        (folder / "cert.cnf").write_text(_CONFIG.format(cn=cert.cn, extensions=cert.extensions()))
        run_openssl("req", "-new", "-config", "cert.cnf", *_KEYS[cert.key], "-nodes",
                 "-keyout", "key.pem", "-out", "req.csr", cwd=folder)
        if cert.issuer == "self":
            signer = ["-selfsign", "-keyfile", "key.pem"]
        else:
            issuer_cert, issuer_key = self.ca if cert.issuer == "ca" else self.get(cert.issuer)
            signer = ["-cert", issuer_cert, "-keyfile", issuer_key]
        run_openssl("ca", "-batch", "-config", "cert.cnf", "-extensions", "ext", "-notext",
                 "-rand_serial", "-md", cert.digest, "-startdate", openssl_date(cert.days[0]),
                 "-enddate", openssl_date(cert.days[1]), *signer, "-in", "req.csr",
                 "-out", "cert.pem", cwd=folder)
        return str(folder / "cert.pem"), str(folder / "key.pem")

    def close(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


def server_context(chain_file: str, key_file: str, versions: tuple, alpn: tuple = (),
                   suites: str = "DEFAULT") -> ssl.SSLContext:
    """A TLS server that speaks only `versions` and takes any key size and
    digest (security level 0): what is refused is the client's choice alone."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 and 1.1 on purpose
        context.minimum_version, context.maximum_version = versions
    context.set_ciphers(f"{suites}:@SECLEVEL=0")
    context.load_cert_chain(chain_file, key_file)
    if alpn:
        context.set_alpn_protocols(list(alpn))
    return context


# --------------------------------------------------------------------------
# The scenario table


@dataclass
class Row:
    """One certificate chain or server set-up for the host, and the outcome."""

    name: str
    chain: tuple = (leaf("good"),)  # what the server sends, its own certificate first
    refused: Optional[str] = None  # the TLS reason in the one-line report; None: the run succeeds
    versions: tuple = (TLS1_2, TLS1_3)  # the lowest and highest the server speaks
    host: str = SITE_HOST  # the host that shows the chain (another one: the list redirects there)
    location_host: Optional[str] = None  # how the redirect's Location writes `host`, if otherwise
    alpn: tuple = ()  # the server's ALPN protocols, in its order of preference
    suites: str = "DEFAULT"  # the server's TLS 1.2 and older suites (OpenSSL's names)
    certificate_row: bool = True  # about the certificate, not the protocol
    system_ciphers: Optional[str] = None  # the system's OpenSSL CipherString (OPENSSL_CONF)
    wine_skip: Optional[str] = None  # why wine cannot show the row, where it cannot


DEEPER = "a.b.game.example"
IDN_HOST = "xn--bcher-kva.game.example"  # bücher.game.example
SHARP_S_HOST = "xn--fa-hia.game.example"  # faß.game.example
ADDRESS = "192.0.2.7"
RSA_LEAF = leaf("rsa2048", key="rsa2048", keyUsage="critical, digitalSignature, keyEncipherment")
ROWS = [
    # RFC 5280 path validation: validity, the issuer, the chain, basic constraints.
    Row("leaf issued by the trusted CA"),
    Row("expired leaf", (leaf("expired", days=(-10, -1)),), "certificate has expired"),
    Row("leaf not yet valid", (leaf("not-yet-valid", days=(1, 10)),), "certificate is not yet valid"),
    Row("self-signed leaf", (leaf("self-signed", issuer="self", authorityKeyIdentifier=None),),
        "self-signed certificate"),
    Row("leaf from an unknown CA", (leaf("unknown-issuer", issuer=UNKNOWN_ROOT), UNKNOWN_ROOT),
        "self-signed certificate in certificate chain|unable to get local issuer certificate"),
    Row("leaf under an intermediate that is sent",
        (leaf("under-sent", issuer=intermediate("sent")), intermediate("sent"))),
    Row("leaf under an intermediate that is not sent",
        (leaf("under-unsent", issuer=intermediate("unsent")),),
        "unable to get local issuer certificate"),
    Row("intermediate with CA:FALSE",
        (leaf("under-not-ca", issuer=intermediate("not-ca", basicConstraints="critical, CA:FALSE")),
         intermediate("not-ca", basicConstraints="critical, CA:FALSE")),
        "invalid CA certificate"),
    Row("intermediate without basicConstraints",
        (leaf("under-no-bc", issuer=intermediate("no-bc", basicConstraints=None)),
         intermediate("no-bc", basicConstraints=None)),
        "invalid CA certificate"),
    # RFC 9525 name matching: subjectAltName only, a wildcard is one whole left-most label.
    Row("host in the CN only, no subjectAltName", (leaf("cn-only", subjectAltName=None),),
        "hostname mismatch"),
    Row("host among the subjectAltName names, CN another",
        (leaf("san-among", cn="other.example",
              subjectAltName=f"DNS:other.example, DNS:{SITE_HOST}"),)),
    Row("subjectAltName for another name, CN the host",
        (leaf("san-other", subjectAltName="DNS:other.example"),),
        "hostname mismatch|no alternative certificate subject name"),
    Row("wildcard for a name one label down",
        (leaf("wildcard", cn="*.game.example", subjectAltName="DNS:*.game.example"),)),
    Row("wildcard for a name two labels down",
        (leaf("wildcard", cn="*.game.example", subjectAltName="DNS:*.game.example"),),
        "hostname mismatch|no alternative certificate subject name", host=DEEPER),
    Row("wildcard inside a label",
        (leaf("partial-wildcard", cn="w*.game.example", subjectAltName="DNS:w*.game.example"),),
        "hostname mismatch|no alternative certificate subject name"),
    # A Unicode host name goes out as its A-labels (UTS #46, nontransitional), whatever the
    # locale, and the certificate is matched against them.
    Row("redirect to a Unicode host name", (leaf("idn", subjectAltName=f"DNS:{IDN_HOST}"),),
        host=IDN_HOST, location_host="bücher.game.example"),
    Row("redirect to a Unicode host name in capitals",
        (leaf("idn", subjectAltName=f"DNS:{IDN_HOST}"),), host=IDN_HOST,
        location_host="BÜCHER.Game.Example"),
    Row("redirect to a Unicode host name with ß",
        (leaf("idn-sharp-s", subjectAltName=f"DNS:{SHARP_S_HOST}"),), host=SHARP_S_HOST,
        location_host="faß.game.example"),
    Row("redirect to a host name with ß, certificate for its IDNA 2003 form",
        (leaf("idn-transitional", subjectAltName="DNS:fass.game.example"),),
        "hostname mismatch|no alternative certificate subject name", host=SHARP_S_HOST,
        location_host="faß.game.example"),
    # An address names no host: no server name goes out, and only an iPAddress name matches it.
    Row("address among the subjectAltName names",
        (leaf("ip-san", cn=ADDRESS, subjectAltName=f"IP:{ADDRESS}"),), host=ADDRESS),
    Row("address in the CN only", (leaf("ip-cn-only", cn=ADDRESS, subjectAltName=None),),
        "hostname mismatch", host=ADDRESS),
    Row("subjectAltName for another address", (leaf("ip-other", cn=ADDRESS,
                                                    subjectAltName="IP:192.0.2.99"),),
        "hostname mismatch|no alternative certificate subject name", host=ADDRESS),
    # OpenSSL's security level 2: keys of 112 bits of strength and more, no SHA-1 signature.
    Row("RSA 2048-bit key", (RSA_LEAF,)),
    Row("RSA 1024-bit key", (leaf("rsa1024", key="rsa1024"),), "key too weak|key too small"),
    Row("RSA 1024-bit key, the system's OpenSSL at security level 1",
        (leaf("rsa1024", key="rsa1024"),), "key too weak|key too small",
        system_ciphers="DEFAULT@SECLEVEL=1"),
    Row("leaf signed with SHA-1", (leaf("sha1", digest="sha1"),),
        "digest algorithm too weak|md too weak"),
    # Key usage (RFC 5280 4.2.1.3, 4.2.1.12): the server signs in every suite offered.
    Row("no keyUsage extension at all", (leaf("no-key-usage", keyUsage=None),)),
    Row("keyUsage without digitalSignature, TLS 1.3",
        (leaf("key-agreement", keyUsage="critical, keyAgreement"),),
        "key usage does not include digital signature", versions=(TLS1_3, TLS1_3)),
    Row("RSA keyUsage keyEncipherment only, TLS 1.2",
        (leaf("key-encipherment", key="rsa2048", keyUsage="critical, keyEncipherment"),),
        "key usage does not include digital signature", versions=(TLS1_2, TLS1_2)),
    Row("extendedKeyUsage clientAuth only", (leaf("client-auth", extendedKeyUsage="clientAuth"),),
        "unsuitable certificate purpose"),
    # Server Gated Crypto's obsolete identifiers, which OpenSSL's purpose check counts as serverAuth.
    Row("extendedKeyUsage nsSGC only", (leaf("ns-sgc", extendedKeyUsage="nsSGC"),),
        "unsuitable certificate purpose"),
    Row("extendedKeyUsage msSGC only", (leaf("ms-sgc", extendedKeyUsage="msSGC"),),
        "unsuitable certificate purpose"),
    Row("extendedKeyUsage serverAuth among others",
        (leaf("server-auth-among", extendedKeyUsage="clientAuth, nsSGC, serverAuth"),)),
    Row("no extendedKeyUsage extension at all", (leaf("no-eku", extendedKeyUsage=None),)),
    # RFC 8996: no TLS below 1.2. RFC 7301: ALPN offers http/1.1 alone.
    Row("server speaking TLS 1.0 only", refused="protocol version|unsupported protocol",
        versions=(TLS1, TLS1), certificate_row=False),
    Row("server speaking TLS 1.1 only", refused="protocol version|unsupported protocol",
        versions=(TLS1_1, TLS1_1), certificate_row=False),
    # RSA key exchange has the server sign nothing, so no SHA-1 signature stops these early.
    Row("server speaking TLS 1.0 only, RSA key exchange", (RSA_LEAF,),
        "protocol version|unsupported protocol", versions=(TLS1, TLS1), suites="AES128-SHA",
        certificate_row=False),
    Row("server speaking TLS 1.1 only, RSA key exchange", (RSA_LEAF,),
        "protocol version|unsupported protocol", versions=(TLS1_1, TLS1_1), suites="AES128-SHA",
        certificate_row=False),
    Row("server speaking TLS 1.2 only", versions=(TLS1_2, TLS1_2), certificate_row=False),
    Row("server speaking TLS 1.3 only", versions=(TLS1_3, TLS1_3), certificate_row=False,
        wine_skip="wine's Schannel speaks no TLS 1.3 (its handshake ends in SEC_E_INTERNAL_ERROR); "
        "Windows 11's does"),
    Row("server that prefers h2 by ALPN", alpn=("h2", "http/1.1"), certificate_row=False),
]


class Scenarios(E2ETestCase):
    """Each row serves a one-hero site whose list host shows the row's chain."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certificates = Certificates(cls.ca.ca_file, cls.ca.key_file)
        cls.addClassCleanup(cls.certificates.close)

    def run_row(self, row: Row):
        if WINDOWS and row.certificate_row:
            self.skipTest(NO_TRUST_UNDER_WINE)
        if WINDOWS and row.wine_skip:
            self.skipTest(row.wine_skip)
        expected = serve_heroes(self.site, HEROES)
        if row.host != SITE_HOST:
            moved = f"https://{row.host}/herolist.json"
            self.site.routes[moved] = self.site.routes[LIST_URL]
            self.site.routes[LIST_URL] = redirect(f"https://{row.location_host or row.host}"
                                                  "/herolist.json")
        chain, key = self.certificates.chain_file(row.chain)
        self.site.set_server_context(row.host, server_context(chain, key, row.versions, row.alpn,
                                                              row.suites))
        env = None
        if row.system_ciphers is not None:
            config = self.workdir.parent / f"{self.workdir.name}.openssl.cnf"
            config.write_text(OPENSSL_CONF.format(ciphers=row.system_ciphers))
            self.addCleanup(config.unlink)
            env = {"OPENSSL_CONF": str(config)}
        result = self.run_program(env=env)
        tunnels = [r.conn_id for r in self.site.requests
                   if r.method == "CONNECT" and r.url == f"{row.host}:443"]
        inside = [r.url for r in self.site.requests if r.method == "GET" and r.conn_id in tunnels]
        self.assertTrue(tunnels, self.site.describe())
        if row.refused is None:
            self.assertEqual(result.returncode, 0, result.err)
            self.assertEqual(self.img_files(), expected)
            self.assertTrue(inside, self.site.describe())
            alpn = {c.alpn for c in self.site.connections if c.conn_id in tunnels}
            self.assertLessEqual(alpn, {None, "http/1.1"})
            return
        self.assertEqual(result.returncode, 1, result.err)
        line = self.report_line(result)
        self.assertIn(f"GET {LIST_URL}", line)
        # Schannel words its reasons otherwise; the protocol rows only see that TLS failed there.
        reason = r"(?i)\b(SSL|TLS|schannel)\b" if WINDOWS else f"(?i){row.refused}"
        self.assertRegex(line, reason)
        self.assertEqual(inside, [], self.site.describe())
        self.assertEqual(self.img_files(), {})
        return line

    def report_line(self, result) -> str:
        """The one line of a failed run's report."""
        lines = result.err.splitlines()
        if WINDOWS:
            # wine's Schannel runs on GnuTLS, whose gnutls_perror() writes a line of its own
            # to the process's standard error when a handshake fails; the program's report
            # is the other line.
            lines = [line for line in lines if not line.startswith(WINE_GNUTLS_LINE)]
        self.assertEqual(len(lines), 1, result.err)
        return lines[0]

    def test_a_server_hello_below_tls_1_2_reads_the_same_through_an_https_proxy(self):
        # A server that answers in TLS 1.1 whatever the client offers: the
        # refusal is the program's own, whose alert goes out through the proxy.
        if WINDOWS:
            self.skipTest("the reasons noted inside an HTTPS proxy's tunnel are OpenSSL's")
        lines = []
        for tls in (False, True):
            with TlsFront(self.site, self.ca, answer=server_hello(b"\x03\x02"), tls=tls) as front:
                result = self.run_program(env={"https_proxy": front.url, "http_proxy": front.url})
            self.assertEqual(result.returncode, 1, result.err)
            lines.append(self.report_line(result))
        self.assertRegex(lines[0], "unsupported protocol")
        self.assertEqual(lines[1], lines[0])

    def run_row_through_an_https_proxy(self, row: Row):
        """The refusal reads the same when the tunnel runs inside an HTTPS proxy's TLS."""
        if WINDOWS:
            self.skipTest("the reasons noted inside an HTTPS proxy's tunnel are OpenSSL's")
        plain = self.run_row(row)
        with TlsFront(self.site, self.ca) as front:
            result = self.run_program(env={"https_proxy": front.url, "http_proxy": front.url})
        seen = f"{result.err}\n{self.site.describe()}\nthe HTTPS proxy: {front.errors}"
        self.assertEqual(result.returncode, 1, seen)
        self.assertEqual(self.report_line(result), plain, seen)


class TlsFront:
    """An HTTPS proxy: TLS as "localhost", under the site's CA, in front of the
    site's plain proxy port, each connection relayed both ways. With `answer`,
    a proxy of its own instead (over TLS or, with tls=False, plain) that opens
    every tunnel and answers the ClientHello inside with those bytes."""

    def __init__(self, site, ca, answer: Optional[bytes] = None, tls: bool = True):
        self.context = ca.server_context("localhost") if tls else None
        self.site_port = site.port
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        port = self.listener.getsockname()[1]
        self.url = f"https://localhost:{port}" if tls else f"http://127.0.0.1:{port}"
        self.errors: list[str] = []  # what broke a connection before either side ended it
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)
        self.listener.close()

    def _accept_loop(self):
        while not self.stop.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            client.settimeout(30)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            outer = self.context.wrap_socket(client, server_side=True) if self.context else client
            if self.answer is not None:
                self._answer(outer)
                return
            site = socket.create_connection(("127.0.0.1", self.site_port), timeout=30)
        except (OSError, ssl.SSLError) as exc:
            self.errors.append(f"opening: {type(exc).__name__}: {exc}")
            client.close()
            return
        try:
            _relay(outer, site)
        except (OSError, ssl.SSLError) as exc:
            self.errors.append(f"relaying: {type(exc).__name__}: {exc}")
        finally:
            for s in (outer, site):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def _answer(self, outer):
        head = b""
        while b"\r\n\r\n" not in head:
            head += outer.recv(4096) or b"\r\n\r\n"
        outer.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        outer.recv(65536)  # the ClientHello
        outer.sendall(self.answer)
        while outer.recv(65536):  # the client's alert, then its close
            pass
        outer.close()


def _relay(outer, site):
    """Copy each side's bytes to the other until either ends. One thread does
    both ways: OpenSSL's connection object is not to be read in one thread while
    another writes to it, and the two ways' shared state is where that breaks."""
    while True:
        # Bytes OpenSSL has already taken off the socket do not make it readable.
        pending = isinstance(outer, ssl.SSLSocket) and outer.pending()
        ready = [outer] if pending else select.select([outer, site], [], [], 30)[0]
        if not ready:
            raise TimeoutError("neither side sent anything for 30 s")
        for source in ready:
            data = source.recv(65536)
            if not data:
                return
            (site if source is outer else outer).sendall(data)


def server_hello(version: bytes) -> bytes:
    """A ServerHello record of the given protocol version (3, 2: TLS 1.1),
    choosing ECDHE-RSA-AES128-GCM-SHA256, without extensions."""
    body = version + bytes(32) + b"\x00" + b"\xc0\x2f" + b"\x00"
    message = b"\x02" + len(body).to_bytes(3, "big") + body
    return b"\x16" + version + len(message).to_bytes(2, "big") + message


add_row_tests(Scenarios, ROWS)
# The refusals that OpenSSL's error queue alone used to tell, inside an HTTPS proxy's tunnel.
THROUGH_AN_HTTPS_PROXY = ("subjectAltName for another name, CN the host", "leaf from an unknown CA",
                          "extendedKeyUsage clientAuth only", "server speaking TLS 1.1 only")
add_row_tests(Scenarios, [r for r in ROWS if r.name in THROUGH_AN_HTTPS_PROXY],
              run="run_row_through_an_https_proxy", prefix="test_through_an_https_proxy")


# --------------------------------------------------------------------------
# What the program offers


# The suites a client may offer: TLS 1.3's, and TLS 1.2's ECDHE with AEAD.
STRONG_SUITES = {
    0x1301: "TLS_AES_128_GCM_SHA256",
    0x1302: "TLS_AES_256_GCM_SHA384",
    0x1303: "TLS_CHACHA20_POLY1305_SHA256",
    0xC02B: "ECDHE-ECDSA-AES128-GCM-SHA256",
    0xC02C: "ECDHE-ECDSA-AES256-GCM-SHA384",
    0xC02F: "ECDHE-RSA-AES128-GCM-SHA256",
    0xC030: "ECDHE-RSA-AES256-GCM-SHA384",
    0xCCA8: "ECDHE-RSA-CHACHA20-POLY1305",
    0xCCA9: "ECDHE-ECDSA-CHACHA20-POLY1305",
    0x00FF: "TLS_EMPTY_RENEGOTIATION_INFO_SCSV",  # a signal, not a suite
}
SERVER_NAME, ALPN, SUPPORTED_VERSIONS = 0, 16, 43


@dataclass
class ClientHello:
    legacy_version: int
    suites: list
    extensions: dict = field(default_factory=dict)  # type: data


def _u16(data: bytes, at: int) -> int:
    return int.from_bytes(data[at:at + 2], "big")


def parse_client_hello(records: bytes) -> ClientHello:
    """The fields of a ClientHello from the TLS records that carry it."""
    message, at = b"", 0
    while at + 5 <= len(records):
        if records[at] != 22:
            raise ValueError(f"record type {records[at]} where a handshake record belongs")
        message += records[at + 5:at + 5 + _u16(records, at + 3)]
        at += 5 + _u16(records, at + 3)
    if not message or message[0] != 1:
        raise ValueError(f"not a ClientHello: {records[:16].hex()}")
    body = message[4:4 + int.from_bytes(message[1:4], "big")]
    at = 2 + 32  # legacy_version, random
    at += 1 + body[at]  # legacy_session_id
    suites = [_u16(body, i) for i in range(at + 2, at + 2 + _u16(body, at), 2)]
    at += 2 + _u16(body, at)
    at += 1 + body[at]  # legacy_compression_methods
    end, at = at + 2 + _u16(body, at), at + 2
    extensions = {}
    while at < end:
        extensions[_u16(body, at)] = body[at + 4:at + 4 + _u16(body, at + 2)]
        at += 4 + _u16(body, at + 2)
    return ClientHello(_u16(body, 0), suites, extensions)


def server_names(data: bytes) -> list:
    names, at = [], 2
    while at < len(data):
        names.append(data[at + 3:at + 3 + _u16(data, at + 1)].decode("ascii"))
        at += 3 + _u16(data, at + 1)
    return names


def alpn_protocols(data: bytes) -> list:
    protocols, at = [], 2
    while at < len(data):
        protocols.append(data[at + 1:at + 1 + data[at]].decode("ascii"))
        at += 1 + data[at]
    return protocols


def versions_offered(data: bytes) -> list:
    return [_u16(data, at) for at in range(1, 1 + data[0], 2)]


class Offer(E2ETestCase):
    def test_the_client_hello_offers_tls_1_2_and_up_strong_suites_and_http_1_1(self):
        expected = serve_heroes(self.site, HEROES)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), expected)
        hellos = [c.client_hello for c in self.site.connections if c.tunnel_host == SITE_HOST]
        self.assertEqual(len(hellos), 2, self.site.describe())  # the list and the page
        for hello in map(parse_client_hello, hellos):
            with self.subTest("legacy version"):
                self.assertEqual(hex(hello.legacy_version), "0x303")
            with self.subTest("server name"):
                self.assertEqual(server_names(hello.extensions.get(SERVER_NAME, b"")), [SITE_HOST])
            with self.subTest("ALPN"):
                # Schannel sends no ALPN where the system is too old for it (wine).
                offered = alpn_protocols(hello.extensions.get(ALPN, b""))
                self.assertIn(offered, (["http/1.1"], []) if WINDOWS else (["http/1.1"],))
            with self.subTest("versions"):
                # wine's Schannel offers TLS 1.2 at most, by legacy_version alone (checked
                # above): its hello carries no supported_versions.
                if not (WINDOWS and SUPPORTED_VERSIONS not in hello.extensions):
                    versions = versions_offered(hello.extensions.get(SUPPORTED_VERSIONS, b"\0"))
                    self.assertIn(0x0303, versions)
                    self.assertLessEqual(set(versions), {0x0303, 0x0304},
                                         [hex(v) for v in versions])
            with self.subTest("suites"):
                if WINDOWS:
                    self.skipTest("Schannel offers the system's suites")
                self.assertEqual([hex(s) for s in hello.suites if s not in STRONG_SUITES], [])


@dataclass
class RequestKind:
    name: str
    url: str
    host: str


REQUEST_KINDS = [
    RequestKind("hero list", LIST_URL, SITE_HOST),
    RequestKind("hero page", page_url("7"), SITE_HOST),
    RequestKind("image", image_url("7", 1), IMG_HOST),
]


class RequestHeads(E2ETestCase):
    """The header fields each kind of request carries, and nothing more."""

    def run_row(self, kind: RequestKind):
        serve_heroes(self.site, HEROES)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        request = next(r for r in self.site.requests if r.method == "GET" and r.url == kind.url)
        self.assertEqual(request.version, "HTTP/1.1")
        self.assertEqual(sorted((name.lower(), value) for name, value in request.headers),
                         sorted([("host", kind.host), ("user-agent", USER_AGENT), ("accept", "*/*"),
                                 ("accept-encoding", ACCEPT_ENCODING)]))


add_row_tests(RequestHeads, REQUEST_KINDS)


if __name__ == "__main__":
    import unittest
    unittest.main()
