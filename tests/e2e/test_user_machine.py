"""The user's machine: one run per way the system around the program can be set.

Each row sets up the machine the program starts on, as a shell, a login or
an earlier run leaves it: signals ignored, blocked or at their default,
resource limits (ulimit -f, -n, -v), folder states (append-only, immutable, a
stale temporary file, a temporary file another run holds, a second run alive
in the same folder), file systems that keep no locks or have no inode or byte
left, and locales (UTF-8, GB18030, C). Every row checks the exit status, the
report's cause, the console's bytes, every file in img, and that no
temporary file is left.

Rows that need root (chattr, localedef) skip with their reason when not run
as root; rows under `ulimit -v` skip on the sanitized build, whose shadow
memory alone reserves terabytes of address space. A file system without
locks, without room for a new file, or that refuses a rename, is played by a
small C helper compiled here (a seccomp filter makes the one system call fail
with the chosen errno, whatever the program is linked with; an LD_PRELOAD shim
would have to come before AddressSanitizer's runtime on the sanitized build); the full
file systems are a tmpfs of the row's own in a mount namespace (unshare -m,
or unshare -rm when not root). Those rows skip with their reason when there
is no C compiler, seccomp or mount namespace. A file system that reports a link
count of 0 changes what a call returns, which seccomp cannot: a small
LD_PRELOAD shim on fstat plays it, and its row skips on the sanitized build.
"""

from __future__ import annotations

import atexit
import errno
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

from game_site import LIST_URL, PROMPT, gets, image_url, page_url, progress_lines, serve_heroes
from harness import (WAIT, WINDOWS, E2ETestCase, Terminal, add_row_tests, html_response, image_response,
                     json_response, leftovers, run_program, sanitizer_build, wait_until)

HEROES = [(1, "甲", ["a", "b"]), (2, "乙", ["c", "d"])]
LABELS = ["甲-a", "甲-b", "乙-c", "乙-d"]
EVERY_IMAGE = tuple(label + ".jpg" for label in LABELS)
BEFORE_THIRD = ("甲-a.jpg", "甲-b.jpg")
THIRD_IMAGE = image_url("2", 1)
MIB = 1 << 20
# A hero page whose skin list is one attribute of 20 MiB: under `ulimit -v`
# libxml2 runs out of memory reading it (or, with a little more room, spins).
HUGE_PAGE = ('<html><body><ul class="pic-pf-list pic-pf-list3" data-imgname="a&0|'
             + "x" * (20 * MIB) + '"></ul></body></html>')
STALE = ".download-stalestalestalest.part"
HELD = ".download-heldheldheldheldh.part"
# How long the program gives a page parse that failed for want of memory to
# come back before it ends the run itself (failure_grace_seconds, os/interrupt.h).
FAILURE_GRACE = 5


def process_state(pid: int) -> str:
    """The kernel's one-letter state of the process (R, S, T, Z...), "" once gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return ""
    return stat[stat.rindex(")") + 2]


def shell(*lines: str) -> tuple:
    """A wrap that sets the machine up in bash, then execs the program."""
    return ("bash", "-c", "; ".join([*lines, 'exec "$@"']), "bash")


def root_reason() -> Optional[str]:
    return None if os.geteuid() == 0 else "needs root (chattr, localedef): run as root to see it"


def chattr_reason(flag: str) -> Optional[str]:
    """Why the folder attribute cannot be set here, or None."""
    if root_reason():
        return root_reason()
    probe = Path(os.environ.get("TMPDIR", "/tmp")) / f"e2e-chattr-{os.getpid()}"
    probe.mkdir(exist_ok=True)
    try:
        done = subprocess.run(["chattr", f"+{flag}", str(probe)], capture_output=True)
        subprocess.run(["chattr", f"-{flag}", str(probe)], capture_output=True)
    except FileNotFoundError:
        return "no chattr on this machine"
    finally:
        probe.rmdir()
    if done.returncode != 0:
        return f"the file system refuses chattr +{flag}: {done.stderr.decode().strip()}"
    return None


_locale_tried = {}


def locale_reason(name: str, source: str, charmap: str) -> Optional[str]:
    """Makes the locale with localedef when missing (as root); why it is not there, or None."""
    def present() -> bool:
        have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
        return name.lower().replace("-", "") in have.lower().replace("-", "")

    if name not in _locale_tried:
        _locale_tried[name] = None
        if not present():
            if root_reason():
                _locale_tried[name] = f"no {name} locale, and making one {root_reason()}"
                return _locale_tried[name]
            # Its status says little (1 is "made, with warnings", and also a missing
            # character map), so the list of locales says whether it was made.
            made = subprocess.run(["localedef", "-i", source, "-f", charmap, name],
                                  capture_output=True, text=True)
            if not present():
                _locale_tried[name] = f"localedef could not make {name}: {made.stderr.strip()}"
    return _locale_tried[name]


# --------------------------------------------------------------------------
# System calls that fail, signals blocked, file systems that are full

REFUSE_C = r"""
/* refuse ERRNO flock|create|rename PROGRAM [ARG...]: runs PROGRAM with every flock(2),
   every open that must create a new file (O_EXCL), or every rename, failing with ERRNO. */
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LOAD(at) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)
#define REFUSE(error) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((error) & SECCOMP_RET_DATA))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define LOW_HALF 4
#else
#define LOW_HALF 0
#endif
#define OPEN_FLAGS (offsetof(struct seccomp_data, args) + 2 * 8 + LOW_HALF) /* openat's third */
#ifdef __NR_rename
#define OLD_RENAME __NR_rename
#else
#define OLD_RENAME __NR_renameat
#endif

int main(int argc, char **argv) {
  if (argc < 4) return 125;
  const int error = atoi(argv[1]);
  struct sock_filter flock_filter[] = {
      LOAD(offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      REFUSE(error),
      ALLOW,
  };
  struct sock_filter create_filter[] = {
      LOAD(offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      LOAD(OPEN_FLAGS),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
      REFUSE(error),
      ALLOW,
  };
  struct sock_filter rename_filter[] = {
      LOAD(offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OLD_RENAME, 0, 1),
      REFUSE(error),
      ALLOW,
  };
  struct sock_fprog filter = {
      .len = sizeof flock_filter / sizeof *flock_filter,
      .filter = flock_filter,
  };
  if (strcmp(argv[2], "create") == 0) {
    filter.len = sizeof create_filter / sizeof *create_filter;
    filter.filter = create_filter;
  } else if (strcmp(argv[2], "rename") == 0) {
    filter.len = sizeof rename_filter / sizeof *rename_filter;
    filter.filter = rename_filter;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("refuse: seccomp");
    return 125;
  }
  execvp(argv[3], argv + 3);
  perror("refuse: exec");
  return 126;
}
"""

_refuse = {}


def refuse_reason() -> Optional[str]:
    """Builds the refuse helper once (cc, seccomp); why it cannot be used, or None."""
    if "reason" not in _refuse:
        _refuse["reason"] = None
        folder = Path(tempfile.mkdtemp(prefix="e2e-refuse-"))
        atexit.register(shutil.rmtree, folder, True)
        _refuse["path"] = folder / "refuse"
        (folder / "refuse.c").write_text(REFUSE_C)
        try:
            built = subprocess.run(["cc", "-O", "-o", str(_refuse["path"]), str(folder / "refuse.c")],
                                   capture_output=True, text=True)
        except FileNotFoundError:
            _refuse["reason"] = "no C compiler (cc) to build the helper that refuses system calls"
            return _refuse["reason"]
        if built.returncode != 0:
            _refuse["reason"] = f"the helper that refuses system calls does not build: {built.stderr.strip()}"
        else:
            probe = subprocess.run([str(_refuse["path"]), str(errno.ENOLCK), "flock", "true"],
                                   capture_output=True, text=True)
            if probe.returncode != 0:
                _refuse["reason"] = f"no seccomp filter can be set here: {probe.stderr.strip()}"
    return _refuse["reason"]


def refused(call: str, error: int) -> Callable:
    """A wrap (made once the helper is built) that starts the program with
    `call` ("flock", "create": an open that makes a new file, or "rename")
    failing with `error`."""
    return lambda: (str(_refuse["path"]), str(error), call)


NO_LINK_COUNT_C = r"""
/* Preloaded: every plain file looked at through its descriptor has a link
   count of 0, as on a FUSE file system whose server leaves st_nlink unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

#define NO_LINK_COUNT(name, record)                                          \
  int name(int fd, struct record *info) {                                    \
    static int (*real)(int, struct record *);                                \
    if (!real) real = (int (*)(int, struct record *))dlsym(RTLD_NEXT, #name); \
    const int done = real(fd, info);                                         \
    if (done == 0 && S_ISREG(info->st_mode)) info->st_nlink = 0;             \
    return done;                                                             \
  }
NO_LINK_COUNT(fstat, stat)
NO_LINK_COUNT(fstat64, stat64)
"""

_no_link_count = {}


def no_link_count_reason() -> Optional[str]:
    """Builds the shim once (cc); why it cannot be used, or None."""
    if sanitizer_build():
        return "an LD_PRELOAD shim would come before AddressSanitizer's runtime"
    if "reason" not in _no_link_count:
        _no_link_count["reason"] = None
        folder = Path(tempfile.mkdtemp(prefix="e2e-nlink-"))
        atexit.register(shutil.rmtree, folder, True)
        _no_link_count["path"] = folder / "no_link_count.so"
        (folder / "no_link_count.c").write_text(NO_LINK_COUNT_C)
        try:
            built = subprocess.run(["cc", "-O", "-shared", "-fPIC", "-o", str(_no_link_count["path"]),
                                    str(folder / "no_link_count.c"), "-ldl"],
                                   capture_output=True, text=True)
        except FileNotFoundError:
            _no_link_count["reason"] = "no C compiler (cc) to build the shim without link counts"
            return _no_link_count["reason"]
        if built.returncode != 0:
            _no_link_count["reason"] = f"the shim without link counts does not build: {built.stderr.strip()}"
    return _no_link_count["reason"]


def without_link_counts() -> tuple:
    """A wrap (made once the shim is built) under which plain files have a link count of 0."""
    return ("env", f"LD_PRELOAD={_no_link_count['path']}")


def blocked(*names: str, ignored: tuple = ()) -> tuple:
    """A wrap that starts the program with the signals `names` blocked (and
    `ignored` ignored), as a parent's mask lasts across exec; the rest as
    Python found them, but SIGPIPE and SIGXFSZ, which Python ignores, back at
    their default."""
    code = ("import os, signal, sys\n"
            "for name in filter(None, sys.argv[1].split(',')):\n"
            "    signal.signal(getattr(signal, name), signal.SIG_IGN)\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, [getattr(signal, n) for n in sys.argv[2].split(',')])\n"
            "os.execvp(sys.argv[3], sys.argv[3:])\n")
    return ("python3", "-c", code, ",".join(ignored), ",".join(names))


def unshare_mount() -> tuple:
    """A new mount namespace: as root, or as a user in a user namespace of its own."""
    return ("unshare", "-m") if os.geteuid() == 0 else ("unshare", "-rm")


_tmpfs_tried = {}


def tmpfs_reason() -> Optional[str]:
    """Why a tmpfs cannot be mounted in a mount namespace here, or None."""
    if "reason" not in _tmpfs_tried:
        probe = Path(tempfile.mkdtemp(prefix="e2e-tmpfs-"))
        try:
            done = subprocess.run([*unshare_mount(), "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                                   str(probe)], capture_output=True, text=True)
            _tmpfs_tried["reason"] = None if done.returncode == 0 else (
                f"no tmpfs in a mount namespace ({' '.join(unshare_mount())}): {done.stderr.strip()}")
        except FileNotFoundError:
            _tmpfs_tried["reason"] = "no unshare on this machine"
        finally:
            probe.rmdir()
    return _tmpfs_tried["reason"]


def on_full_tmpfs(fill: str) -> tuple:
    """A wrap that runs the program in a mount namespace, in a folder on a
    tmpfs of 4 MiB and 64 inodes that holds a copy of img, the rest of the
    tmpfs filled: "inodes" takes every inode left (bytes stay free), "bytes"
    every byte (inodes stay free). Once the program has ended, img is made to
    hold what the tmpfs's img holds, for the row to check."""
    fills = {"inodes": 'i=0; while : 2>/dev/null >"ns/fill/$i"; do i=$((i + 1)); done',
             "bytes": "cat /dev/zero 2>/dev/null >ns/fill/bytes || true"}
    script = "\n".join([
        "set -e",
        "mkdir ns",
        "mount -t tmpfs -o size=4m,nr_inodes=64 tmpfs ns",
        "mkdir ns/img ns/fill",
        "cp -R --preserve=mode img/. ns/img/",
        fills[fill],
        "cd ns",
        "set +e",
        '"$@"',
        "status=$?",
        "cd ..",
        "find img -mindepth 1 -delete",
        "cp -R --preserve=mode ns/img/. img/",
        "exit $status",
    ])
    return (*unshare_mount(), "bash", "-c", script, "bash")


# --------------------------------------------------------------------------
# Reaching a point of the run


def held_image(test, url: str, data: bytes) -> None:
    """Routes `url` to an answer the site holds until test.release is set."""
    test.release = threading.Event()

    def route(_request):
        test.release.wait(WAIT)
        return image_response(data)
    test.site.routes[url] = route


def signal_while_held(signal_number: int) -> Callable:
    """A `during`: the signal once the third image is requested (and held);
    then the site answers."""
    def make(test):
        held_image(test, THIRD_IMAGE, test.expected["乙-c.jpg"])

        def during(pid, _out):
            wait_until(lambda: THIRD_IMAGE in gets(test.site), "the third image is requested")
            os.kill(pid, signal_number)
            test.signalled = time.monotonic()
            time.sleep(0.2)  # time for a signal that is not ignored to end the run
            test.release.set()
        return during
    return make


def being_written(workdir) -> bool:
    """A temporary file in img holds bytes: its run has locked it (it locks
    the file before the first write; a file caught in the moment between its
    creation and the lock is fair game for another run's sweep)."""
    for name in leftovers(workdir):
        try:
            if (Path(workdir) / "img" / name).stat().st_size > 0:
                return True
        except FileNotFoundError:
            pass
    return False


def stopped_while_writing(test, pid: int) -> None:
    """Stops the program over and over until, stopped, it is writing the third
    image's temporary file. The third image is asked for only once the second
    is saved: before that request a temporary file may be the second's."""
    wait_until(lambda: THIRD_IMAGE in gets(test.site), "the third image is requested")
    deadline = time.monotonic() + WAIT
    while True:
        os.kill(pid, signal.SIGSTOP)
        wait_until(lambda: process_state(pid) in "Tt", "the program has stopped")
        if being_written(test.workdir):
            return
        os.kill(pid, signal.SIGCONT)
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for the temporary file")
        time.sleep(0.001)


def two_interrupts_while_writing(test):
    """SIGINT and SIGTERM land together while the third image's temporary
    file is written: the second ends the process at once."""
    def during(pid, _out):
        stopped_while_writing(test, pid)
        os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGTERM)
        test.signalled = time.monotonic()
        os.kill(pid, signal.SIGCONT)
    return during


def stuck_in_the_parser(signals: tuple) -> Callable:
    """The signals once the program has spun in the page parser for a second
    (libxml2 out of memory inside the huge attribute); test.stuck tells
    whether it did."""
    def make(test):
        def during(pid, _out):
            wait_until(lambda: page_url("1") in gets(test.site), "the page is requested")
            running = 0
            deadline = time.monotonic() + WAIT
            while running < 20 and time.monotonic() < deadline and process_state(pid) not in ("", "Z"):
                running = running + 1 if process_state(pid) == "R" else 0
                time.sleep(0.05)
            test.stuck = running >= 20
            if not test.stuck:
                return
            for number in signals:
                os.kill(pid, number)
                test.signalled = time.monotonic()
                time.sleep(0.05)
        return during
    return make


def page_requested(test):
    """Notes when the first hero's page is requested, in test.page_requested."""
    def during(_pid, _out):
        wait_until(lambda: page_url("1") in gets(test.site), "the page is requested")
        test.page_requested = time.monotonic()
    return during


def ends_within_failure_grace(test, result):
    """The run ended by itself, soon after the failure grace from the page's request."""
    test.assertLess(result.ended - test.page_requested, FAILURE_GRACE + 10,
                    "the stuck parse was not ended by the failure deadline")


def second_run_while_writing(test):
    """A second run in the same folder, start to end, while the first is
    stopped with its temporary file in img."""
    def during(pid, _out):
        stopped_while_writing(test, pid)
        test.live = leftovers(test.workdir)
        test.second = run_program(test.site, test.workdir, timeout=60)
        test.live_after_second = [name for name in test.live if name in leftovers(test.workdir)]
        os.kill(pid, signal.SIGCONT)
    return during


# --------------------------------------------------------------------------
# Folder states


def chattr(flag: str) -> Callable:
    def prepare(test):
        subprocess.run(["chattr", f"+{flag}", str(test.workdir / "img")], check=True)
        test.addCleanup(subprocess.run, ["chattr", f"-{flag}", str(test.workdir / "img")])
    return prepare


def every_image_earlier(test):
    for name in EVERY_IMAGE:
        (test.workdir / "img" / name).write_bytes(b"earlier")


def images_earlier_but_the_third(test):
    for name in EVERY_IMAGE:
        if name != "乙-c.jpg":
            (test.workdir / "img" / name).write_bytes(b"earlier")


def stale_temporary_file(test):
    (test.workdir / "img" / STALE).write_bytes(b"half an image from a killed run")


def temporary_file_held(test):
    """A temporary file another run holds (its lock), and a stale one."""
    stale_temporary_file(test)
    held = open(test.workdir / "img" / HELD, "wb")
    held.write(b"being written")
    held.flush()
    fcntl.flock(held, fcntl.LOCK_EX)
    test.addCleanup(held.close)


def large_third_image(test):
    test.expected["乙-c.jpg"] = os.urandom(64 * MIB)
    test.site.routes[THIRD_IMAGE] = image_response(test.expected["乙-c.jpg"])


def third_image_of(size: int) -> Callable:
    def prepare(test):
        test.expected["乙-c.jpg"] = os.urandom(size)
        test.site.routes[THIRD_IMAGE] = image_response(test.expected["乙-c.jpg"])
    return prepare


def deep_member_list(test):
    """The hero list with a member nested 900 deep beside the first hero's names."""
    deep = "[" * 900 + "]" * 900
    test.site.routes[LIST_URL] = json_response(
        '[{"ename": 1, "cname": "甲", "deep": ' + deep + '}, {"ename": 2, "cname": "乙"}]')


def deep_list(test):
    test.site.routes[LIST_URL] = json_response("[" * 5000 + "]" * 5000)


def huge_page(test):
    test.site.routes[page_url("1")] = html_response(HUGE_PAGE)


# --------------------------------------------------------------------------
# The rows


@dataclass
class Row:
    """One machine: how it is set up, and how the run must end there."""

    name: str
    status: int
    report: Optional[str]            # part of the report (letter case ignored); None: no report
    saved: tuple                     # images that hold the site's bytes afterwards
    wrap: tuple = ()                 # or () -> tuple, made once the row is not skipped
    env: dict = field(default_factory=dict)
    prepare: tuple = ()              # (test) -> None, in order, before the run
    during: Optional[Callable] = None  # (test) -> `during` hook
    terminal: bool = False           # every standard stream one terminal
    stdout_terminal: bool = False    # standard output a terminal, the others pipes
    console: Optional[Callable] = None  # (test, result) -> None: the console's bytes
    kept: tuple = ()                 # other files in img that must stay
    skip: Optional[Callable] = None  # () -> reason to skip, or None
    max_signal_to_exit: Optional[float] = None
    # The row is about running out of memory: a library that reads the page within the limit
    # (status 0, no report) leaves nothing to check
    runs_out: bool = False
    check: Optional[Callable] = None  # (test, result) -> None: anything else
    heroes: list = field(default_factory=lambda: HEROES)
    timeout: float = 120             # past it the run is killed and the row fails


def progress_and_prompt(encoding: str, crlf: bool, labels=tuple(LABELS)) -> Callable:
    """The console holds the progress lines and the prompt in `encoding`, each
    character it cannot hold as "?"."""
    def check(test, result):
        want = (progress_lines(list(labels)) + PROMPT).decode().encode(encoding, errors="replace")
        got = result.stdout.replace(b"\r\n", b"\n") if crlf else result.stdout
        test.assertEqual(got, want)
    return check


def report_on_its_own_line(test, result):
    """The prompt, then the report on a line of its own (the terminal's \\r\\n)."""
    test.assertIn(PROMPT + b"\r\nskin_downloader: interrupted\r\n", result.stdout)


def no_console_output(test, result):
    test.assertEqual(result.stdout, b"")


def every_line_and_prompt(test, result):
    test.assertEqual(result.stdout, progress_lines(LABELS) + PROMPT)


def lines_before_the_third(test, result):
    test.assertEqual(result.stdout, progress_lines(LABELS[:3]))


def first_line_only(test, result):
    test.assertEqual(result.stdout, progress_lines(LABELS[:1]))


def no_flock_row(name: str, error: int) -> Row:
    """A file system that keeps no locks: every image is saved all the same,
    and the stale temporary file, which no lock tells from a live run's, stays."""
    return Row(f"flock refused with {errno.errorcode[error]} ({name}), a stale temporary file",
               0, None, EVERY_IMAGE, wrap=refused("flock", error), prepare=(stale_temporary_file,),
               kept=(STALE,), console=every_line_and_prompt, skip=refuse_reason)


def not_on_sanitizer_build():
    return ("ulimit -v and AddressSanitizer do not mix: its shadow memory reserves terabytes of "
            "address space" if sanitizer_build() else None)


def both_runs_whole(test, result):
    test.assertEqual(test.second.returncode, 0, test.second.err)
    test.assertEqual(len(test.live), 1)
    test.assertEqual(test.live_after_second, test.live, "the second run removed the first's live file")


ROWS = [
    # Signal dispositions
    Row("SIGHUP ignored (nohup), SIGHUP during a download", 0, None, EVERY_IMAGE,
        wrap=shell('trap "" HUP'), during=signal_while_held(signal.SIGHUP),
        console=every_line_and_prompt),
    Row("SIGINT ignored (a script's background job), SIGINT during a download", 0, None,
        EVERY_IMAGE, wrap=shell('trap "" INT'), during=signal_while_held(signal.SIGINT),
        console=every_line_and_prompt),
    Row("SIGINT at its default (control), SIGINT during a download", 130, "interrupted",
        BEFORE_THIRD, during=signal_while_held(signal.SIGINT), console=lines_before_the_third,
        max_signal_to_exit=1.0),
    # A blocked mask is inherited across exec too, but is no request to pass a signal by
    Row("SIGINT blocked, SIGINT during a download", 130, "interrupted", BEFORE_THIRD,
        wrap=blocked("SIGINT"), during=signal_while_held(signal.SIGINT),
        console=lines_before_the_third, max_signal_to_exit=1.0),
    Row("SIGTERM blocked, SIGTERM during a download", 130, "interrupted", BEFORE_THIRD,
        wrap=blocked("SIGTERM"), during=signal_while_held(signal.SIGTERM),
        console=lines_before_the_third, max_signal_to_exit=1.0),
    Row("SIGINT ignored and blocked, SIGINT during a download", 0, None, EVERY_IMAGE,
        wrap=blocked("SIGINT", ignored=("SIGINT",)), during=signal_while_held(signal.SIGINT),
        console=every_line_and_prompt),
    Row("SIGXFSZ at its default, ulimit -f 64", 1, "File too large", BEFORE_THIRD,
        wrap=shell("trap - XFSZ", "ulimit -f 64"), prepare=(third_image_of(MIB),),
        console=lines_before_the_third),
    # Interrupts that must end the run whatever it is doing
    Row("SIGINT and SIGTERM together while a temporary file is written", 130, "interrupted",
        BEFORE_THIRD, prepare=(large_third_image,), during=lambda test: two_interrupts_while_writing(test),
        console=lines_before_the_third, max_signal_to_exit=1.0),
    Row("ulimit -v 200000, the parser spins out of memory, one SIGINT", 130, "interrupted", (),
        wrap=shell("ulimit -v 200000"), prepare=(huge_page,),
        during=stuck_in_the_parser((signal.SIGINT,)), console=no_console_output,
        skip=not_on_sanitizer_build, max_signal_to_exit=1.5),
    Row("ulimit -v 200000, the parser spins out of memory, SIGINT twice", 130, "interrupted", (),
        wrap=shell("ulimit -v 200000"), prepare=(huge_page,),
        during=stuck_in_the_parser((signal.SIGINT, signal.SIGINT)), console=no_console_output,
        skip=not_on_sanitizer_build, max_signal_to_exit=0.5),
    # A parse that ran out of memory and never returns: the run ends by itself
    Row("ulimit -v 180000, the parser spins out of memory, no signal", 1, "Cannot allocate memory",
        (), wrap=shell("ulimit -v 180000"), prepare=(huge_page,), during=page_requested,
        console=no_console_output, skip=not_on_sanitizer_build, runs_out=True,
        check=ends_within_failure_grace, timeout=FAILURE_GRACE + 30),
    Row("ulimit -v 180000 and SIGALRM blocked, the parser spins out of memory", 1,
        "Cannot allocate memory", (), wrap=(*shell("ulimit -v 180000"), *blocked("SIGALRM")),
        prepare=(huge_page,), during=page_requested, console=no_console_output,
        skip=not_on_sanitizer_build, runs_out=True, check=ends_within_failure_grace,
        timeout=FAILURE_GRACE + 30),
    # Limits that fail the run: the report names the cause
    Row("ulimit -n 8", 1, "Too many open files", (), wrap=shell("ulimit -n 8"),
        console=no_console_output, check=lambda test, result: test.assertIn(b"ulimit -n", result.stderr)),
    Row("ulimit -v 130000, the page runs out of memory", 1, "Cannot allocate memory", (),
        wrap=shell("ulimit -v 130000"), prepare=(huge_page,), console=no_console_output,
        skip=not_on_sanitizer_build, runs_out=True),
    Row("ulimit -v 105000, a 64 MiB image runs out of memory", 1, "Cannot allocate memory",
        BEFORE_THIRD, wrap=shell("ulimit -v 105000"), prepare=(large_third_image,),
        console=lines_before_the_third, skip=not_on_sanitizer_build, runs_out=True,
        check=lambda test, result: test.assertIn(f"GET {THIRD_IMAGE}: ".encode(), result.stderr)),
    # A small stack and a deep hero list: the reader's depth does not use it
    Row("ulimit -s 192, a hero list member nested 900 deep", 0, None, EVERY_IMAGE,
        wrap=shell("ulimit -s 192"), prepare=(deep_member_list,), console=every_line_and_prompt),
    Row("ulimit -s 256, a hero list nested 5,000 deep", 1, "nesting deeper than 1000", (),
        wrap=shell("ulimit -s 256"), prepare=(deep_list,), console=no_console_output),
    # Folder states
    Row("append-only folder, one earlier image", 0, None, EVERY_IMAGE,
        prepare=(lambda test: (test.workdir / "img" / "甲-a.jpg").write_bytes(b"earlier"),
                 chattr("a")),
        console=every_line_and_prompt, skip=lambda: chattr_reason("a")),
    Row("immutable folder, every image there from an earlier run", 0, None, EVERY_IMAGE,
        prepare=(every_image_earlier, chattr("i")), console=every_line_and_prompt,
        skip=lambda: chattr_reason("i")),
    Row("a stale temporary file from a killed run", 0, None, EVERY_IMAGE,
        prepare=(stale_temporary_file,), console=every_line_and_prompt),
    Row("a temporary file another run holds, beside a stale one", 0, None, EVERY_IMAGE,
        prepare=(temporary_file_held,), kept=(HELD,), console=every_line_and_prompt),
    Row("a second run alive in the same folder", 0, None, EVERY_IMAGE,
        prepare=(large_third_image,), during=lambda test: second_run_while_writing(test),
        console=every_line_and_prompt, check=both_runs_whole),
    # File systems without locks: flock fails with what such a file system answers
    no_flock_row("NFS without its lock service", errno.ENOLCK),
    no_flock_row("FUSE and network file systems", errno.EOPNOTSUPP),
    no_flock_row("no lock operation at all", errno.ENOSYS),
    no_flock_row("no flock on this kind of file", errno.EINVAL),
    Row("flock answers EWOULDBLOCK (another holder), not a file system without locks", 1,
        "cannot create its temporary file", (), wrap=refused("flock", errno.EWOULDBLOCK),
        console=first_line_only, skip=refuse_reason,
        check=lambda test, result: test.assertIn(os.strerror(errno.EWOULDBLOCK).encode(),
                                                 result.stderr)),
    # A file system that refuses a rename onto an existing name (SFTP): images there are written
    # in place; a new one cannot be put in place
    Row("rename refused with EPERM (an SFTP mount), every image there from an earlier run", 0,
        None, EVERY_IMAGE, wrap=refused("rename", errno.EPERM), prepare=(every_image_earlier,),
        console=every_line_and_prompt, skip=refuse_reason),
    Row("rename refused with EPERM (an SFTP mount), the third image not there", 1,
        "Operation not permitted", BEFORE_THIRD, wrap=refused("rename", errno.EPERM),
        prepare=(images_earlier_but_the_third,), console=lines_before_the_third,
        skip=refuse_reason),
    # A file system that reports no link count (a FUSE server that leaves st_nlink unset)
    Row("every link count 0 (FUSE), a stale temporary file", 0, None, EVERY_IMAGE,
        wrap=without_link_counts, prepare=(stale_temporary_file,), console=every_line_and_prompt,
        skip=no_link_count_reason),
    # Folders that take no new file for want of room: images there are written in place
    Row("tmpfs with every inode used, every image there from an earlier run", 0, None,
        EVERY_IMAGE, wrap=on_full_tmpfs("inodes"), prepare=(every_image_earlier,),
        console=every_line_and_prompt, skip=tmpfs_reason),
    Row("tmpfs with every inode used, the third image not there", 1,
        "cannot create a file in it: No space left on device", BEFORE_THIRD,
        wrap=on_full_tmpfs("inodes"), prepare=(images_earlier_but_the_third,),
        console=lines_before_the_third, skip=tmpfs_reason),
    Row("creating a file refused with EDQUOT (no quota left), every image there", 0, None,
        EVERY_IMAGE, wrap=refused("create", errno.EDQUOT), prepare=(every_image_earlier,),
        console=every_line_and_prompt, skip=refuse_reason),
    # A full disk is not a folder without room for a name: the write fails, earlier images stay
    Row("tmpfs with every byte used, every image there from an earlier run", 1,
        "cannot write its temporary file", (), wrap=on_full_tmpfs("bytes"),
        prepare=(every_image_earlier,), console=first_line_only, skip=tmpfs_reason,
        check=lambda test, result: test.assertIn(b"No space left on device", result.stderr)),
    # Locales: a terminal gets the locale's encoding, a pipe UTF-8
    Row("zh_CN.GB18030, standard output a terminal", 0, None, EVERY_IMAGE,
        env={"LANG": "zh_CN.GB18030", "LC_ALL": "zh_CN.GB18030"}, stdout_terminal=True,
        console=progress_and_prompt("gb18030", crlf=True),
        skip=lambda: locale_reason("zh_CN.GB18030", "zh_CN", "GB18030")),
    Row("zh_CN.GB18030, standard output a pipe", 0, None, EVERY_IMAGE,
        env={"LANG": "zh_CN.GB18030", "LC_ALL": "zh_CN.GB18030"},
        console=progress_and_prompt("utf-8", crlf=False),
        skip=lambda: locale_reason("zh_CN.GB18030", "zh_CN", "GB18030")),
    Row("zh_CN.GBK, standard output a terminal, a name GBK cannot hold", 0, None,
        ("甲😀-a.jpg",), heroes=[(1, "甲😀", ["a"])],
        env={"LANG": "zh_CN.GBK", "LC_ALL": "zh_CN.GBK"}, stdout_terminal=True,
        console=progress_and_prompt("gbk", crlf=True, labels=("甲😀-a",)),
        skip=lambda: locale_reason("zh_CN.GBK", "zh_CN", "GBK")),
    Row("C locale, standard output a terminal", 0, None, EVERY_IMAGE,
        env={"LANG": "C", "LC_ALL": "C"}, stdout_terminal=True,
        console=progress_and_prompt("utf-8", crlf=True)),
    Row("C.UTF-8, standard output a terminal", 0, None, EVERY_IMAGE,
        env={"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}, stdout_terminal=True,
        console=progress_and_prompt("utf-8", crlf=True)),
    Row("C.UTF-8, a terminal for every stream, SIGINT at the prompt", 130, "interrupted",
        EVERY_IMAGE, terminal=True, console=report_on_its_own_line, max_signal_to_exit=1.0),
]


@unittest.skipIf(WINDOWS, "POSIX only: shell limits, signal dispositions, chattr, locales; "
                          "tests/README.md tells what the Windows build does instead")
class UserMachine(E2ETestCase):
    """One test per row (test_<row name>), each with a fresh site and folder."""

    def run_row(self, row: Row) -> None:
        if row.skip and (reason := row.skip()):
            self.skipTest(reason)
        self.expected = serve_heroes(self.site, row.heroes)
        folder = self.workdir / "img"
        folder.mkdir()
        self.signalled = None
        self.stuck = True
        for step in row.prepare:
            step(self)
        files_before = {p.name: p.read_bytes() for p in folder.iterdir()}

        terminal = Terminal() if (row.terminal or row.stdout_terminal) else None
        during = row.during(self) if row.during else None
        if row.terminal:
            def during(pid, out):
                wait_until(lambda: PROMPT in out, "the prompt is out")
                time.sleep(0.1)
                os.kill(pid, signal.SIGINT)
                self.signalled = time.monotonic()
        modes = {}
        if row.terminal:
            modes = dict(stdin=terminal, stdout=terminal, stderr=terminal)
        elif row.stdout_terminal:
            modes = dict(stdout=terminal)
        wrap = row.wrap() if callable(row.wrap) else row.wrap
        result = self.run_program(wrap=wrap, env=row.env, timeout=row.timeout, during=during,
                                  **modes)
        if not self.stuck:
            self.skipTest("libxml2 did not spin here (it gave up or had room): nothing stuck to "
                          f"interrupt; status {result.returncode}, {result.err.strip()!r}")
        if row.runs_out and result.returncode == 0 and result.stderr == b"":
            printed = result.stdout[:200].decode("utf-8", "replace")
            self.skipTest("libxml2 did not run out of memory here (it read the page within the "
                          f"limit): no reason to check; it printed {printed!r}")

        shown = f"stdout {result.stdout[-300:]!r}\nstderr {result.stderr[-500:]!r}"
        self.assertEqual(result.returncode, row.status, shown)
        report = result.stdout if row.terminal else result.stderr
        if row.report is None:
            self.assertEqual(result.stderr, b"", shown)
        else:
            text = report.decode("utf-8", "replace")
            self.assertIn("skin_downloader: ", text, shown)
            self.assertIn(row.report.lower(), text.lower(), shown)
            if not row.terminal:
                self.assertEqual(text.count("\n"), 1, shown)
        if row.console:
            row.console(self, result)
        if row.check:
            row.check(self, result)
        if row.max_signal_to_exit is not None:
            self.assertIsNotNone(self.signalled, "the row never sent its signal")
            self.assertLess(result.ended - self.signalled, row.max_signal_to_exit,
                            "slow to end after the signal")

        # Every file in img: the site's bytes where saved, earlier files kept, nothing else.
        want = {name: self.expected[name] for name in row.saved}
        for name, data in files_before.items():
            if name == STALE and STALE not in row.kept:
                continue  # the one file a run must take away
            want.setdefault(name, data)
        self.assertEqual(self.img_files(), want)
        self.assertEqual(leftovers(self.workdir), sorted(row.kept))


add_row_tests(UserMachine, ROWS)


if __name__ == "__main__":
    unittest.main()
