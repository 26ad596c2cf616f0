"""What only the Windows build does: CR LF line ends, Windows file names, the
console, Ctrl+C through the console control handler, and the current user's
proxy setting. Runs when SKIN_DOWNLOADER names the .exe (under wine here)."""

import base64
import os
import shutil
import signal
import struct
import subprocess
import termios
import time
import unittest

from fake_site import Response
from game_site import LIST_URL, PROGRESS, PROMPT, gets, image_url, serve_heroes
from harness import (KEEP_OPEN, WINDOWS, WRAPPER, E2ETestCase, Terminal, image_response,
                     json_response, leftovers, shown_path, wait_until)

CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
DEAD_PROXY = "127.0.0.1:9"  # the discard port: nothing listens there
HOLD = "按回车键关闭窗口".encode()  # after a failure, in a window that closes with the program
# Runs the program (wine, then the .exe) from a command prompt, which shares its console.
FROM_CMD = ["sh", "-c", 'exec "$1" cmd /c "$(winepath -w "$2")"', "sh"]


def crlf_lines(labels) -> bytes:
    """Progress lines as the Windows build prints them."""
    return b"".join(PROGRESS + b" " + label.encode() + b"\r\n" for label in labels)


def connection_settings(proxy: str, bypass: str) -> bytes:
    """The current user's proxy setting as Windows keeps it (DefaultConnectionSettings):
    version 0x46, a counter, flags (1 direct + 2 proxy server), then the proxy
    list, the bypass list and a configuration script's URL, each after its length."""
    value = struct.pack("<III", 0x46, 0, 3)
    for text in (proxy, bypass, ""):
        value += struct.pack("<I", len(text)) + text.encode("ascii")
    return value + bytes(32)


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class LinesAndNames(E2ETestCase):
    def test_chinese_names_exact_and_lines_end_in_cr_lf(self):
        heroes = [(501, "星河", ["晨曦之光", "暗夜行者"]), (502, "孙尚香", ["末日机甲"])]
        expected = serve_heroes(self.site, heroes)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(result.stdout,
                         crlf_lines(["星河-晨曦之光", "星河-暗夜行者", "孙尚香-末日机甲"]) + PROMPT)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.img_files(), expected)

    def test_colons_separators_and_device_names_become_plain_files(self):
        # label shown: file saved ("CON", "AUX" and "LPT1" before a dot name devices in Win32 paths)
        files = {"甲:乙-a:b": "甲_乙-a_b.jpg", "A/B-x\\y": "A_B-x_y.jpg", "CON.x-皮肤": "CON.x-皮肤.jpg",
                 "aux .y-a": "aux .y-a.jpg", "lpt1.z-b": "lpt1.z-b.jpg"}
        heroes = [(1, "甲:乙", ["a:b"]), (2, "A/B", ["x\\y"]), (3, "CON.x", ["皮肤"]),
                  (4, "aux .y", ["a"]), (5, "lpt1.z", ["b"])]
        served = serve_heroes(self.site, heroes)
        (self.workdir / "img").mkdir()
        (self.workdir / "img" / "CON.x-皮肤.jpg").write_bytes(b"from an earlier run")
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(result.stdout, crlf_lines(files) + PROMPT)
        self.assertEqual(self.img_files(), {files[label]: served[label + ".jpg"] for label in files})


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class FailureReports(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.expected = serve_heroes(self.site, [(1, "甲", ["a", "b?"]), (2, "乙", ["c"])])

    def test_reports_name_the_file_or_request_and_end_in_cr_lf(self):
        reset = Response(200, body=b"x" * 1000, action="reset_mid_body")
        cases = {
            # name: (set up the work folder, route of image 1/1, report start, progress lines)
            "img is a plain file": (lambda img: img.write_bytes(b"not a folder"), None,
                                    f"file {shown_path('甲-a.jpg')}: ", ["甲-a"]),
            "a name Windows cannot hold": (lambda img: img.mkdir(), None,
                                           f"file {shown_path('甲-b?.jpg')}: ", ["甲-a", "甲-b?"]),
            "an image request that fails": (lambda img: img.mkdir(), reset,
                                             f"GET {image_url('1', 1)}: ", ["甲-a"]),
        }
        for name, (prepare, route, report, lines) in cases.items():
            with self.subTest(name):
                img = self.workdir / "img"
                if img.is_dir():
                    for p in img.iterdir():
                        p.unlink()
                    img.rmdir()
                elif img.exists():
                    img.unlink()
                prepare(img)
                self.site.routes[image_url("1", 1)] = route or image_response(self.expected["甲-a.jpg"])
                result = self.run_program()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, crlf_lines(lines))
                self.assertTrue(result.err.startswith("skin_downloader: " + report), result.err)
                self.assertTrue(result.stderr.endswith(b"\r\n") and result.stderr.count(b"\n") == 1,
                                result.stderr)
                if img.is_dir():
                    self.assertEqual(leftovers(self.workdir), [])
                    self.assertNotIn("甲-b?.jpg", self.img_files())
                else:
                    self.assertEqual(img.read_bytes(), b"not a folder")


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class Proxies(E2ETestCase):
    """The variables first; without any, the current user's setting (WinHTTP)."""

    def setUp(self):
        super().setUp()
        serve_heroes(self.site, [(7, "七", ["s"])])
        self.site_proxy = self.site.proxy_url.replace("http://", "")

    def set_system_proxy(self, proxy: str, bypass: str = ""):
        """Writes the current user's proxy setting into the wine prefix; undone at cleanup."""
        reg = [*WRAPPER, "reg"]
        quiet = dict(env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True, timeout=60)
        subprocess.run([*reg, "add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                        "/d", connection_settings(proxy, bypass).hex(), "/f"], check=True, **quiet)
        self.addCleanup(subprocess.run, [*reg, "delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings",
                                         "/f"], **quiet)

    def test_variables_in_any_case(self):
        proxy = self.site.proxy_url
        cases = {
            "upper case names": {"https_proxy": None, "http_proxy": None,
                                 "HTTPS_PROXY": proxy, "HTTP_PROXY": proxy},
            "all_proxy": {"https_proxy": None, "http_proxy": None, "all_proxy": proxy},
            "no_proxy naming another host": {"NO_PROXY": "other.example"},
        }
        for name, env in cases.items():
            with self.subTest(name):
                before = len(gets(self.site))
                result = self.run_program(env=env)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(len(gets(self.site)) - before, 3)

    def test_the_current_users_setting_when_no_variable_is_set(self):
        no_variables = {"https_proxy": None, "http_proxy": None}
        site = self.site_proxy
        cases = {
            # name: (proxy list, bypass list, environment, requests the site gets, exit status)
            "one proxy for all": (site, "", no_variables, 3, 0),
            "one per scheme": (f"http={site};https={site}", "", no_variables, 3, 0),
            "a bypass list naming other hosts": (site, "<local>;*.other.example", no_variables, 3, 0),
            "a bypass list naming the site": (site, "*.game.example", no_variables, 0, 1),
            "https only: images go direct": (f"https={site}", "", no_variables, 2, 1),
            "the variables win": (DEAD_PROXY, "", {}, 3, 0),
        }
        for name, (proxy, bypass, env, served, status) in cases.items():
            with self.subTest(name):
                self.set_system_proxy(proxy, bypass)
                before = len(gets(self.site))
                result = self.run_program(env=env, timeout=120)
                self.assertEqual(result.returncode, status, result.err)
                self.assertEqual(len(gets(self.site)) - before, served, self.site.describe())
                if status:
                    self.assertIn(b"GET http", result.stderr)

    def test_credentials_in_the_setting_go_on_as_written(self):
        # Scheme names and the host match in any case; the user and password do not.
        no_variables = {"https_proxy": None, "http_proxy": None}
        with_user = f"User:PassWORD@{self.site_proxy}"
        cases = {
            # name: (the setting's proxy list, the user information it holds)
            "one proxy for all": (with_user, b"User:PassWORD"),
            "one per scheme": (f"HTTP={with_user};https={with_user}", b"User:PassWORD"),
            # An "=" in the password makes no entry one scheme's.
            "a password holding '='": (f"User:dG9rZW4=@{self.site_proxy}", b"User:dG9rZW4="),
        }
        for name, (proxy, user) in cases.items():
            sent = "Basic " + base64.b64encode(user).decode()
            with self.subTest(name):
                self.set_system_proxy(proxy)
                before = len(self.site.requests)
                result = self.run_program(env=no_variables, timeout=120)
                self.assertEqual(result.returncode, 0, result.err)
                # What the proxy itself is asked: the tunnels to the site, the image's GET.
                asked = [r for r in self.site.requests[before:]
                         if r.method == "CONNECT" or (r.method == "GET" and not r.tunnel)]
                self.assertEqual(sorted({r.method for r in asked}), ["CONNECT", "GET"],
                                 self.site.describe())
                for request in asked:
                    self.assertEqual(request.header("Proxy-Authorization"), sent, request.url)


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class ConsoleAndInterrupts(E2ETestCase):
    def test_prompt_on_standard_output_when_it_is_not_a_console(self):
        self.site.routes[LIST_URL] = json_response("[]")
        result = self.run_program()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, PROMPT, b""))

    def run_on_console(self, answer):
        """Runs with standard input and output on a pseudo-terminal, which wine
        turns into a console, and standard error in a file. At the prompt,
        answer(pid, terminal) is called; returns the run's result, whose
        stdout is what the terminal showed."""
        serve_heroes(self.site, [(1, "甲", ["a"])])
        terminal = Terminal()
        err_path = self.workdir / "stderr.txt"

        def at_prompt(pid, _out):
            # wine's console puts the terminal in raw mode once the line is being read;
            # a key typed before that would go through the terminal's own line editing.
            wait_until(lambda: err_path.exists() and PROMPT in err_path.read_bytes()
                       and not termios.tcgetattr(terminal.master)[3] & termios.ICANON, "the prompt")
            answer(pid, terminal)
        return self.run_program(stdin=terminal, stdout=terminal, stderr=err_path, timeout=40,
                                during=at_prompt)

    def test_on_a_console_the_prompt_goes_to_standard_error_and_enter_ends_the_wait(self):
        result = self.run_on_console(lambda pid, terminal: terminal.type(b"\r"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, PROMPT)
        self.assertIn("正在下载： 甲-a".encode(), result.stdout)  # through WriteConsoleW
        self.assertNotIn(PROMPT, result.stdout)

    def run_failing_on_console(self, wrap=(), stderr_file=False, answer=None):
        """Runs with a failure (img is a plain file), standard input and output on a
        pseudo-terminal (its own console under wine), and standard error there too or in
        a file. answer(pid, out), if given, is called once HOLD shows."""
        serve_heroes(self.site, [(1, "甲", ["a"])])
        (self.workdir / "img").write_bytes(b"not a folder")
        terminal = Terminal()

        def at_hold(pid, out):
            wait_until(lambda: HOLD in out and not termios.tcgetattr(terminal.master)[3] & termios.ICANON,
                       "the request for Enter")
            answer(pid, terminal)
        stderr = self.workdir / "stderr.txt" if stderr_file else terminal
        return self.run_program(stdin=terminal, stdout=terminal, stderr=stderr, timeout=40, wrap=wrap,
                                during=at_hold if answer else None)

    def test_a_failure_on_a_console_of_its_own_waits_for_enter(self):
        # A double-clicked program is its console's only process: the window closes with it.
        # Under wine a terminal is such a console.
        def answer(pid, terminal):
            time.sleep(1.0)  # no time limit: still there a second later
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            self.assertNotEqual(state, "Z", "ended without waiting for Enter")
            terminal.type(b"\r")
        result = self.run_failing_on_console(answer=answer)
        self.assertEqual(result.returncode, 1)
        report = f"skin_downloader: file {shown_path('甲-a.jpg')}: ".encode()
        self.assertIn(report, result.stdout)
        self.assertLess(result.stdout.index(report), result.stdout.index(HOLD))

    def test_a_failure_where_the_window_stays_ends_at_once(self):
        cases = {
            # name: (command prefix, standard error in a file)
            "started from a command prompt": (FROM_CMD, False),
            "its report in a file": ((), True),
        }
        for name, (wrap, stderr_file) in cases.items():
            with self.subTest(name):
                if wrap and not under_wine():
                    self.skipTest("the command prompt is started through wine")
                result = self.run_failing_on_console(wrap=wrap, stderr_file=stderr_file)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"file {shown_path('甲-a.jpg')}: ".encode(), result.stdout + result.stderr)
                self.assertNotIn(HOLD, result.stdout + result.stderr)

    def test_ctrl_c_at_the_console_prompt(self):
        # wine hands SIGINT to the console control handler as CTRL_C_EVENT.
        result = self.run_on_console(lambda pid, terminal: os.kill(pid, signal.SIGINT))
        self.assertEqual(result.returncode, 130)
        self.assertEqual(result.stderr, PROMPT + b"skin_downloader: interrupted\r\n")

    def test_ctrl_c_at_the_prompt_with_input_left_open(self):
        self.site.routes[LIST_URL] = json_response("[]")

        def interrupt(pid, out):
            wait_until(lambda: PROMPT in out, "the prompt")
            os.kill(pid, signal.SIGINT)
        # A blocked read of a pipe does not hold the interrupt up.
        result = self.run_program(stdin=KEEP_OPEN, timeout=40, during=interrupt)
        self.assertEqual(result.returncode, 130)
        self.assertEqual(result.stderr, b"skin_downloader: interrupted\r\n")

    def test_ctrl_c_during_a_download(self):
        expected = serve_heroes(self.site, [(1, "甲", ["a", "b"]), (2, "乙", ["c", "d"])])
        self.site.routes[image_url("2", 1)] = Response(200, body=b"x" * 100, action="stall")

        def interrupt(pid, _out):
            wait_until(lambda: image_url("2", 1) in gets(self.site), "the image request")
            os.kill(pid, signal.SIGINT)
        result = self.run_program(stdin=KEEP_OPEN, timeout=40, during=interrupt)
        self.assertEqual(result.returncode, 130)
        self.assertEqual(result.stderr,
                         f"skin_downloader: interrupted during GET {image_url('2', 1)}\r\n".encode())
        self.assertEqual(result.stdout, crlf_lines(["甲-a", "甲-b", "乙-c"]))
        self.assertEqual(self.img_files(), {k: v for k, v in expected.items() if k.startswith("甲")})
        self.assertEqual(leftovers(self.workdir), [])


def chinese_locale_missing():
    """Why wine cannot be given the ANSI code page 936 of a Chinese Windows here, or None.
    wine takes the code page from the locale, which must exist on this machine."""
    import locale
    previous = locale.setlocale(locale.LC_CTYPE)
    try:
        locale.setlocale(locale.LC_CTYPE, "zh_CN.UTF-8")
    except locale.Error:
        return "no zh_CN.UTF-8 locale, so no code page 936 under wine (localedef -i zh_CN -f UTF-8 zh_CN.UTF-8)"
    locale.setlocale(locale.LC_CTYPE, previous)
    return None


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class ChineseSystem(E2ETestCase):
    """wine with the zh_CN.UTF-8 locale: the ANSI code page is 936 (GBK) and the system's
    texts are in Chinese, as on a Simplified Chinese Windows."""

    CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}

    def setUp(self):
        missing = chinese_locale_missing()
        if missing:
            self.skipTest(missing)
        super().setUp()

    def test_failure_reports_reach_a_file_as_utf8(self):
        serve_heroes(self.site, [(1, "甲", ["a"])])
        cases = {
            # name: (proxy, report start, whether the reason is the system's, so in Chinese)
            # The program opens its connections itself: a refused one is told in the system's words.
            "a refused connection": ("http://" + DEAD_PROXY, f"GET {LIST_URL}: ", True),
            "a file the system refuses": (self.site.proxy_url, f"file {shown_path('甲-a.jpg')}: ", True),
        }
        (self.workdir / "img").write_bytes(b"not a folder")
        for name, (proxy, report, chinese) in cases.items():
            with self.subTest(name):
                result = self.run_program(env={**self.CHINESE, "https_proxy": proxy, "http_proxy": proxy})
                self.assertEqual(result.returncode, 1)
                text = result.stderr.decode("utf-8")  # fails on GBK bytes
                self.assertTrue(text.startswith("skin_downloader: " + report), text)
                self.assertTrue(text.endswith("\r\n") and "\ufffd" not in text, text)
                reason = text[len("skin_downloader: " + report):]
                self.assertEqual(any("\u4e00" <= c <= "\u9fff" for c in reason), chinese, reason)


def windows_name(path) -> str:
    """The name wine gives a file of this machine: its path on drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


# Runs the command after it in a mount namespace of its own, with a 256 KiB file system at
# ./img, under a wine server of that namespace: wine's server, not the program, opens the
# files, so the program's usual server (started outside) would never see the mount. The
# namespace's server gets a prefix of its own, the usual one seen through an overlay (a new
# folder, so a new server; what the run changes in it goes with the namespace).
SMALL_DISK = r"""
set -e
mount -t tmpfs -o size=256k tmpfs img
layers=$(mktemp -d)
mkdir "$layers/upper" "$layers/work" "$layers/prefix"
mount -t overlay overlay \
  -o "lowerdir=${WINEPREFIX:-$HOME/.wine},upperdir=$layers/upper,workdir=$layers/work" "$layers/prefix"
export WINEPREFIX="$layers/prefix"
set +e
"$@"
status=$?
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
umount "$layers/prefix" && rm -rf "$layers"
exit $status
"""


def under_wine() -> bool:
    return bool(WRAPPER) and os.path.basename(WRAPPER[0]).startswith("wine")


def small_disk_missing():
    """Why a run cannot be given a small file system of its own here, or None."""
    if not under_wine():
        return "the run's own file system is set up for wine"
    if os.geteuid() != 0:
        return "mounting a small file system needs root"
    if not shutil.which("unshare"):
        return "no unshare command (util-linux)"
    if "overlay" not in open("/proc/filesystems").read():
        return "no overlay file system for the wine prefix of the run's own server"
    return None


@unittest.skipUnless(WINDOWS, "the Windows build only: set SKIN_DOWNLOADER to the .exe")
class SavingFiles(E2ETestCase):
    """Each image goes to a new temporary file under a name nobody can guess; one a killed
    run left is removed; an image with the read-only attribute is kept; a full disk is named
    in the system's words; a name that only reaches another file leaves that file; img is
    created through its full path."""

    def setUp(self):
        super().setUp()
        self.expected = serve_heroes(self.site, [(1, "甲", ["a", "b"])])
        self.img = self.workdir / "img"
        self.img.mkdir()

    def test_files_at_names_made_from_process_ids_are_left_alone(self):
        # Every name a temporary file named after a process id under wine could have. They are
        # read-only, which the sweep of files left by killed runs cannot remove (as Windows
        # refuses): they are in the way of every write, and no image may land in one.
        planted = {f".download-{n}.part": b"planted %d" % n for n in range(0, 16384, 4)}
        for name, data in planted.items():
            (self.img / name).write_bytes(data)
            (self.img / name).chmod(0o444)  # the read-only attribute under wine
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {**self.expected, **planted})

    def test_a_temporary_file_left_by_a_killed_run_is_removed(self):
        stale = self.img / ".download-stalestalestalest.part"
        stale.write_bytes(b"half an image from a killed run")
        kept = {".download-stale": b"not a temporary file's name", "notes.part": b"nor this"}
        for name, data in kept.items():
            (self.img / name).write_bytes(data)
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(self.img_files(), {**self.expected, **kept})

    def test_a_full_disk_is_named_in_the_systems_words(self):
        missing = small_disk_missing()
        if missing:
            self.skipTest(missing)
        self.site.routes[image_url("1", 1)] = image_response(b"x" * 400 * 1024)
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c", SMALL_DISK, "sh"]
        result = self.run_program(wrap=wrap, timeout=120)
        self.assertEqual(result.returncode, 1, result.err)
        self.assertEqual(result.stdout, crlf_lines(["甲-a"]))
        report = f"skin_downloader: file {shown_path('甲-a.jpg')}: cannot write its temporary file "
        self.assertTrue(result.err.startswith(report), result.err)
        # ERROR_DISK_FULL as FormatMessage words it (wine's text, Windows' text), not the C
        # runtime's EINVAL
        reason = result.err[len(report):].split(".part: ", 1)[1]
        self.assertIn(reason, ["Disk full.\r\n", "There is not enough space on the disk.\r\n"])
        self.assertEqual(self.img_files(), {}, "the run wrote past the small file system")

    def test_a_name_that_is_only_another_files_short_name_leaves_that_file(self):
        # wine gives "Ay-Long skin name.jpg" the short name AY-L~YGE.JPG (Windows one like
        # AY-LON~1.JPG); the second image's name reaches the first file.
        long_name, short_name = "Ay-Long skin name.jpg", "Ay-L~YGE.jpg"
        cases = {
            # name: (skins, files in img before the run)
            "both in one run": (["Long skin name", "L~YGE"], {}),
            "the long name an earlier run's": (["L~YGE"], {long_name: b"from an earlier run"}),
        }
        for name, (skins, before) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.img)
                self.img.mkdir()
                for file, data in before.items():
                    (self.img / file).write_bytes(data)
                served = serve_heroes(self.site, [(9, "Ay", skins)])
                result = self.run_program()
                self.assertEqual(result.returncode, 1, result.err)
                self.assertEqual(result.stdout, crlf_lines(f"Ay-{skin}" for skin in skins))
                self.assertTrue(result.err.startswith(f"skin_downloader: file {shown_path(short_name)}: "),
                                result.err)
                self.assertIn(shown_path(long_name), result.err)
                self.assertEqual(self.img_files(), {long_name: before.get(long_name, served.get(long_name))})
                self.assertEqual(leftovers(self.workdir), [])

    def test_img_is_created_through_its_full_path(self):
        # A relative path is held to 248 characters for a folder on Windows, where a working
        # folder of 245 or more would leave img uncreated; wine has no such limit, but its trace
        # shows the path the program hands the system.
        if not under_wine():
            self.skipTest("the path is read from wine's trace")
        shutil.rmtree(self.img)
        result = self.run_program(env={"WINEDEBUG": "trace+file"})
        self.assertEqual(result.returncode, 0)
        asked = [line.split("CreateDirectoryW ", 1)[1] for line in result.err.splitlines()
                 if "trace:file:CreateDirectoryW " in line]
        full = "\\\\?\\" + windows_name(self.img)
        self.assertEqual(asked, ['L"' + full.replace("\\", "\\\\") + '"'])
        self.assertEqual(self.img_files(), self.expected)

    def test_a_read_only_image_is_kept_and_named(self):
        target = self.img / "甲-a.jpg"
        target.write_bytes(b"earlier a")
        subprocess.run([*WRAPPER, "cmd", "/c", "attrib", "+r", windows_name(target)], check=True,
                       env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True, timeout=60)
        self.assertEqual(target.stat().st_mode & 0o222, 0, "attrib +r took no effect")
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, crlf_lines(["甲-a"]))
        self.assertTrue(result.err.startswith(f"skin_downloader: file {shown_path('甲-a.jpg')}: "),
                        result.err)
        self.assertTrue(result.stderr.endswith(b"\r\n") and result.stderr.count(b"\n") == 1)
        self.assertEqual(self.img_files(), {"甲-a.jpg": b"earlier a"})


if __name__ == "__main__":
    unittest.main()
