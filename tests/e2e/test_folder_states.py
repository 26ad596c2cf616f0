"""Saving images into folders and files in the states real machines have.

Every row lays out img/ (and outside/, a folder beside it that links in img
point into), runs the program for one hero with two skins, once as root and
once as an ordinary user (nobody, through setpriv), and compares: the exit
status, the one-line report, the progress lines, and every entry under the
work folder afterwards: each file's bytes, each link's target, each folder.
That snapshot also shows that nothing was written outside img and that no
temporary file was left.
"""

from __future__ import annotations

import os
import re
import shutil
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from game_site import PROMPT, image_url, progress_lines, serve_heroes
from harness import WINDOWS, E2ETestCase, add_row_tests, binary_path, image_response

NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--")
# The program as the first process of a PID namespace, as in many containers:
# the id a temporary name made from it would hold is known in advance.
AS_PID_1 = ("unshare", "--pid", "--fork", "--")
# A file-size limit stands in for a full disk; 甲-b's image is the one over it.
SIZE_LIMIT = 16384
DISK_FULL = ("bash", "-c", f'trap "" XFSZ; exec prlimit --fsize={SIZE_LIMIT} -- "$@"', "bash")

HEROES = [(1, "甲", ["a", "b"])]
BIG_B = bytes(range(256)) * 256  # 甲-b's image, 64 KiB
EARLIER_A, EARLIER_B = b"earlier a", b"earlier b"
VICTIM = b"a file outside img"
TEMPORARY = r"\./img/\.download-[a-z2-7]{16}\.part"


@dataclass(frozen=True)
class Link:
    target: str


@dataclass(frozen=True)
class Mode:
    """A file with its permission bits."""
    data: object               # bytes, or A or B: the site's image
    mode: int


@dataclass(frozen=True)
class Owned:
    """A file of another user than the one the program runs as, with its permission bits."""
    data: object               # bytes, or A or B: the site's image
    mode: int
    uid: int = 4242


FOLDER = "folder"
A = "image a"  # stands for 甲-a's image from the site
B = "image b"


@dataclass
class Outcome:
    status: int
    report: str                # the report after "skin_downloader: ", a regular expression
    lines: int                 # progress lines shown
    files: dict                # every entry under the work folder but img and outside


@dataclass
class Row:
    name: str
    before: dict               # path -> bytes, Mode, Link or FOLDER
    root: Outcome
    nobody: Outcome
    img_mode: int = 0o755
    img_root: bool = False     # img stays root's when the program runs as nobody
    wrap: tuple = ()           # run inside the user's wrapper
    outer: tuple = ()          # run outside it


def ok(files: dict) -> Outcome:
    return Outcome(0, "", 2, files)


EVERY_IMAGE = {"img/甲-a.jpg": A, "img/甲-b.jpg": B}
READ_ONLY_A = {"img/甲-a.jpg": Mode(A, 0o444), "img/甲-b.jpg": B}
DENIED_A = Outcome(1, re.escape("file ./img/甲-a.jpg: Permission denied"), 1,
                   {"img/甲-a.jpg": Mode(EARLIER_A, 0o444), "img/甲-b.jpg": EARLIER_B})
NO_NEW_FILE = "folder ./img: cannot create a file in it: Permission denied"
TEMPORARY_FULL = Outcome(1, re.escape("file ./img/甲-b.jpg: cannot write its temporary file ") + TEMPORARY
                         + ": File too large", 2, {"img/甲-a.jpg": A, "img/甲-b.jpg": EARLIER_B})

ROWS = [
    Row("link at the temporary name of a program run as PID 1",
        {"img/.download-1.part": Link("../outside/victim"), "outside/victim": VICTIM},
        root=ok({**EVERY_IMAGE, "img/.download-1.part": Link("../outside/victim"),
                 "outside/victim": VICTIM}),
        nobody=ok({**EVERY_IMAGE, "img/.download-1.part": Link("../outside/victim"),
                   "outside/victim": VICTIM}),
        outer=AS_PID_1),
    Row("links at the targets, to a file outside and to no file",
        {"img/甲-a.jpg": Link("../outside/victim"), "img/甲-b.jpg": Link("../outside/missing"),
         "outside/victim": VICTIM},
        root=ok({**EVERY_IMAGE, "outside/victim": VICTIM}),
        nobody=ok({**EVERY_IMAGE, "outside/victim": VICTIM})),
    # Root may open a read-only file for writing; the image keeps its mode.
    Row("read-only target",
        {"img/甲-a.jpg": Mode(EARLIER_A, 0o444), "img/甲-b.jpg": EARLIER_B},
        root=ok(READ_ONLY_A), nobody=DENIED_A),
    Row("target is a folder",
        {"img/甲-a.jpg": FOLDER, "img/甲-b.jpg": EARLIER_B},
        root=Outcome(1, re.escape("file ./img/甲-a.jpg: Is a directory"), 1,
                     {"img/甲-a.jpg": FOLDER, "img/甲-b.jpg": EARLIER_B}),
        nobody=Outcome(1, re.escape("file ./img/甲-a.jpg: Is a directory"), 1,
                       {"img/甲-a.jpg": FOLDER, "img/甲-b.jpg": EARLIER_B})),
    Row("full disk",
        {"img/甲-b.jpg": EARLIER_B},
        root=TEMPORARY_FULL, nobody=TEMPORARY_FULL, wrap=DISK_FULL),
    Row("read-only folder, writable targets",
        {"img/甲-a.jpg": EARLIER_A, "img/甲-b.jpg": EARLIER_B},
        root=ok(EVERY_IMAGE), nobody=ok(EVERY_IMAGE), img_mode=0o555),
    Row("read-only folder, a target missing",
        {"img/甲-a.jpg": EARLIER_A},
        root=ok(EVERY_IMAGE),
        nobody=Outcome(1, re.escape(NO_NEW_FILE), 2, {"img/甲-a.jpg": A}),
        img_mode=0o555),
    Row("read-only folder, read-only target",
        {"img/甲-a.jpg": Mode(EARLIER_A, 0o444), "img/甲-b.jpg": EARLIER_B},
        root=ok(READ_ONLY_A), nobody=DENIED_A, img_mode=0o555),
    Row("read-only folder, link at a target",
        {"img/甲-a.jpg": Link("../outside/victim"), "outside/victim": VICTIM},
        root=ok({**EVERY_IMAGE, "outside/victim": VICTIM}),
        nobody=Outcome(1, re.escape(NO_NEW_FILE), 1,
                       {"img/甲-a.jpg": Link("../outside/victim"), "outside/victim": VICTIM}),
        img_mode=0o555),
    # Only its owner (or root) may rename over a file in a sticky folder, and only root may give
    # the new file to another user: nobody writes the image in place, root keeps its owner.
    Row("sticky shared folder, another user's image (0666)",
        {"img/甲-a.jpg": Owned(EARLIER_A, 0o666), "img/甲-b.jpg": EARLIER_B},
        root=ok({"img/甲-a.jpg": Owned(A, 0o666), "img/甲-b.jpg": B}),
        nobody=ok({"img/甲-a.jpg": Owned(A, 0o666), "img/甲-b.jpg": B}),
        img_mode=0o1777, img_root=True),
    # Written in place, a file that fails keeps what was written before the failure.
    Row("read-only folder, full disk",
        {"img/甲-a.jpg": EARLIER_A, "img/甲-b.jpg": EARLIER_B},
        root=TEMPORARY_FULL,
        nobody=Outcome(1, re.escape("file ./img/甲-b.jpg: File too large"), 2,
                       {"img/甲-a.jpg": A, "img/甲-b.jpg": BIG_B[:SIZE_LIMIT]}),
        img_mode=0o555, wrap=DISK_FULL),
]


def lay_out(workdir: Path, entries: dict, owner: Optional[int]) -> None:
    """Makes the entries under workdir, owned by `owner` (None: as they come)."""
    for name in ("img", "outside"):
        (workdir / name).mkdir()
    for name, entry in entries.items():
        path = workdir / name
        if isinstance(entry, Link):
            path.symlink_to(entry.target)
        elif entry == FOLDER:
            path.mkdir()
        else:
            path.write_bytes(entry.data if isinstance(entry, (Mode, Owned)) else entry)
    for path in [workdir / "img", workdir / "outside", *(workdir / name for name in entries)]:
        if owner is not None:
            os.lchown(path, owner, owner)
    for name, entry in entries.items():
        if isinstance(entry, Owned):
            os.chown(workdir / name, entry.uid, entry.uid)
        if isinstance(entry, (Mode, Owned)):
            os.chmod(workdir / name, entry.mode)


def snapshot(workdir: Path, user: int) -> dict:
    """Every entry under workdir: a link's target, FOLDER, or a file's bytes
    (as Owned when another user than `user` owns it, as Mode when its
    permission bits leave the owner no write)."""
    found = {}
    for path in sorted(workdir.rglob("*")):
        name = path.relative_to(workdir).as_posix()
        if path.is_symlink():
            found[name] = Link(os.readlink(path))
        elif path.is_dir():
            found[name] = FOLDER
        else:
            info = path.stat()
            mode = info.st_mode & 0o7777
            if info.st_uid != user:
                found[name] = Owned(path.read_bytes(), mode, info.st_uid)
            else:
                found[name] = Mode(path.read_bytes(), mode) if mode & 0o200 == 0 else path.read_bytes()
    return found


@unittest.skipIf(WINDOWS, "POSIX only: users from setpriv, a PID namespace from unshare, prlimit, "
                          "symbolic links; test_windows.py covers the read-only attribute")
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "needs root: each row runs as root and, through setpriv, as nobody")
class FolderStates(E2ETestCase):
    """One test per row, with a subtest for each user."""

    def run_row(self, row: Row) -> None:
        for user, owner, wrap, want in (("root", None, (), row.root),
                                        ("nobody", NOBODY, AS_NOBODY, row.nobody)):
            with self.subTest(user=user):
                self.run_as(row, owner, (*row.outer, *wrap, *row.wrap), want)

    def run_as(self, row: Row, owner: Optional[int], wrap: tuple, want: Outcome) -> None:
        workdir = self.workdir / (str(owner) if owner is not None else "root")
        workdir.mkdir()
        self.site.routes.clear()
        images = {A: serve_heroes(self.site, HEROES)["甲-a.jpg"], B: BIG_B}
        self.site.routes[image_url("1", 2)] = image_response(BIG_B)
        self.readable_to_others(workdir)
        lay_out(workdir, row.before, owner)
        if row.img_root:
            os.chown(workdir / "img", 0, 0)
        os.chmod(workdir / "img", row.img_mode)

        result = self.run_in(workdir, wrap, self.program_for(owner))

        shown = f"stdout {result.stdout[-300:]!r}\nstderr {result.stderr!r}"
        self.assertEqual(result.returncode, want.status, shown)
        if want.status == 0:
            self.assertEqual(result.stderr, b"")
        else:
            self.assertRegex(result.err, f"^skin_downloader: {want.report}\n$")
        self.assertEqual(result.stdout, progress_lines(["甲-a", "甲-b"][:want.lines])
                         + (PROMPT if want.status == 0 else b""))
        expected = {"img": FOLDER, "outside": FOLDER}
        for name, entry in want.files.items():
            if isinstance(entry, Owned):
                entry = Owned(images.get(entry.data, entry.data), entry.mode, entry.uid)
            elif isinstance(entry, Mode):
                entry = Mode(images.get(entry.data, entry.data), entry.mode)
            expected[name] = images.get(entry, entry) if isinstance(entry, str) else entry
        self.assertEqual(snapshot(workdir, owner if owner is not None else 0), expected)

    def readable_to_others(self, workdir: Path) -> None:
        """The work folder and the CA file, for a program run as nobody."""
        os.chmod(self.workdir, 0o755)
        os.chmod(workdir, 0o755)
        ca = Path(self.site.ca_file)
        os.chmod(ca.parent, 0o755)
        os.chmod(ca, 0o644)

    def program_for(self, owner: Optional[int]) -> Optional[Path]:
        """The program as `owner` can start it: the build's own for root (None),
        else a copy beside the work folders. A build under a folder closed to
        others (a clone in /root, mode 0700) cannot be started by nobody, and
        a wrapper that runs as nobody before it (the full disk's) would fail."""
        if owner is None:
            return None
        copy = self.workdir / "program" / binary_path().name
        if not copy.exists():
            copy.parent.mkdir()
            shutil.copy2(binary_path(), copy)
            os.chmod(copy.parent, 0o755)
            os.chmod(copy, 0o755)
        return copy

    def run_in(self, workdir: Path, wrap: tuple, binary: Optional[Path]):
        saved, self.workdir = self.workdir, workdir
        try:
            return self.run_program(wrap=wrap, binary=binary)
        finally:
            self.workdir = saved


add_row_tests(FolderStates, ROWS)


if __name__ == "__main__":
    unittest.main()
