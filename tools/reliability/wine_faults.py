#!/usr/bin/env python3
"""Fault cases of scriptfix-cli.exe under Wine (ANSI code page 936): a file held open by another
process without sharing, or open for reading elsewhere (sharing deletion: rewritten; not sharing
it: left whole), a disk that fills up in the middle of a batch, hidden and system files in a visited folder (rewritten, attributes
kept) beside hidden and system folders (not entered), a read-only file (as an unprivileged
user, since root is not stopped by it), and a tree deeper than MAX_PATH.

    wine_faults.py CLI_EXE HELPER_EXE WINEPREFIX [CASE ...]

HELPER_EXE is testing/fault_helper_win32.cpp built for Windows."""

import os
import shutil
import subprocess
import sys
import tempfile

import scripts

WINE = "/usr/lib/wine/wine64"
NOBODY_HOME = "/tmp/sf-wine-nobody"  # shared with tools/unprivileged.sh
CHANGE = b"#CALL [.\\QuestDiary\\main.txt] @main\r\n"
CHANGED = b"#CALL [..\\QuestDiary\\main.txt] @main\r\n"
SUFFIX = "处修改".encode("gbk")
LOCALE = {"LC_ALL": "zh_CN.UTF-8", "WINEDEBUG": "-all"}


Skip = scripts.Skip


def win(path):
    return "Z:" + path.replace("/", "\\")


class Wine:
    def __init__(self, cli, helper, prefix, as_nobody=False):
        self.cli, self.helper = cli, helper
        self.env = dict(os.environ, WINEPREFIX=prefix, **LOCALE)
        self.prefix, self.cwd = [], None
        if as_nobody:
            self.env = {"PATH": "/usr/bin:/bin", "HOME": NOBODY_HOME, "WINEPREFIX": prefix,
                        **LOCALE}
            self.prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            # Wine complains on standard error when it cannot enter its working folder, and
            # that user may not reach the checkout (a clone under /root or a 0700 folder).
            self.cwd = NOBODY_HOME

    def run(self, *args, timeout=120, **kw):
        return subprocess.run(self.prefix + [WINE] + list(args), env=self.env, cwd=self.cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              **kw)

    def helper_run(self, *args):
        r = self.run(self.helper, *args)
        if r.returncode != 0:
            raise AssertionError("fault_helper %s: %r" % (" ".join(args), r.stderr))
        return r.stdout

    def message(self, code):
        return self.helper_run("message", str(code))

    def sentence(self, code):
        """The system's text for error CODE as a message ends in it: with one stop, the text's
        own (。 at code page 936) or a "." added."""
        text = self.message(code)
        return text if text.endswith("。".encode("gbk")) else text + b"."

    def attributes(self, *paths):
        """The attribute letters of each path, in order."""
        out = self.helper_run("get", *(win(p) for p in paths)).decode()
        return out.replace("\r", "").split("\n")[: len(paths)]

    def set_attributes(self, marks):
        """marks: {path: letters}."""
        args = []
        for path, letters in marks.items():
            args += [win(path), letters]
        self.helper_run("set", *args)


def tree(base, name, files):
    root = os.path.join(base, name)
    shutil.rmtree(root, ignore_errors=True)
    for rel, content in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)
    return root


def report_line(root, rel):
    return win(os.path.join(root, rel)).encode("gbk") + b"   1" + SUFFIX + b"\n"


def read(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read()


def expect(r, status, stdout, stderr):
    problems = []
    if r.returncode != status:
        problems.append("exit status %d, expected %d" % (r.returncode, status))
    if r.stdout != stdout:
        problems.append("stdout %r, expected %r" % (r.stdout, stdout))
    if r.stderr != stderr:
        problems.append("stderr %r, expected %r" % (r.stderr, stderr))
    if problems:
        raise AssertionError("; ".join(problems))


def no_temporaries(root):
    for folder, _, names in os.walk(root):
        left = [n for n in names if n.lower().endswith(".tmp")]
        if left:
            raise AssertionError("temporary files left in %s: %s" % (folder, left))


THREE = {"first.txt": CHANGE, "m/target.txt": CHANGE, "m/z/last.txt": CHANGE}


def stopped_at_target(root):
    """A run over THREE stopped at m/target.txt: first.txt rewritten, the rest as it was, and no
    temporary file left."""
    if read(root, "first.txt") != CHANGED:
        raise AssertionError("first.txt not rewritten")
    for rel in ("m/target.txt", "m/z/last.txt"):
        if read(root, rel) != CHANGE:
            raise AssertionError("%s changed" % rel)
    no_temporaries(root)


class Holder:
    """fault_helper holding path open for reading, sharing what share names ("rwd"), while the
    block runs."""

    def __init__(self, w, path, share=""):
        self.args = [WINE, w.helper, "hold", win(path)] + ([share] if share else [])
        self.env = w.env

    def __enter__(self):
        self.p = subprocess.Popen(self.args, env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        if self.p.stdout.readline().strip() != b"held":
            self.__exit__()
            raise AssertionError("the helper could not hold the file")
        return self

    def __exit__(self, *exc):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def case_held_open(w, base):
    root = tree(base, "held_open", THREE)
    with Holder(w, os.path.join(root, "m/target.txt")):
        r = w.run(w.cli, "quest", win(root))
    msg = w.sentence(32)  # ERROR_SHARING_VIOLATION
    expect(r, 1, report_line(root, "first.txt"),
           b'Cannot open file "' + win(os.path.join(root, "m/target.txt")).encode() + b'". ' +
           msg + b"\n")
    stopped_at_target(root)


def case_open_elsewhere_sharing_deletion(w, base):
    # A reader that lets others delete the file (a viewer, a backup program) does not stop the
    # run: the held original is moved aside while the reader keeps reading it.
    root = tree(base, "open_elsewhere_sharing_deletion", THREE)
    with Holder(w, os.path.join(root, "m/target.txt"), "rwd"):
        r = w.run(w.cli, "quest", win(root))
    expect(r, 0, b"".join(report_line(root, rel) for rel in ("first.txt", "m/target.txt",
                                                            "m/z/last.txt")), b"")
    for rel in THREE:
        if read(root, rel) != CHANGED:
            raise AssertionError("%s not rewritten" % rel)
    no_temporaries(root)


def case_open_elsewhere_not_sharing_deletion(w, base):
    # A reader that keeps the file from being deleted or renamed (as the C library's fopen
    # does) keeps it from being replaced: the run stops there before writing anything for it.
    root = tree(base, "open_elsewhere_not_sharing_deletion", THREE)
    target = os.path.join(root, "m/target.txt")
    with Holder(w, target, "rw"):
        r = w.run(w.cli, "quest", win(root))
    expect(r, 1, report_line(root, "first.txt"),
           b'Cannot create file "' + win(target).encode() + b'". ' + w.sentence(32) + b"\n")
    stopped_at_target(root)


def case_disk_full(w, base):
    if os.geteuid() != 0:
        raise Skip("not root: cannot mount a tmpfs")
    root = os.path.join(base, "disk_full")
    os.makedirs(root)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", root], check=True)
    try:
        # Forty small files pending in the batch when the big one no longer fits.
        early = ["early%02d.txt" % i for i in range(40)]
        files = dict(THREE, **{rel: CHANGE for rel in early})
        files["m/big.txt"] = CHANGE * 56000  # ~2.2 MB
        del files["m/target.txt"]
        tree(base, "disk_full", files)
        st = os.statvfs(root)
        with open(os.path.join(root, "filler.dat"), "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - 1_000_000))
        r = w.run(w.cli, "quest", win(root))
        if r.returncode != 1 or r.stderr != b"Stream write error.\n":
            raise AssertionError("exit %d, stderr %r" % (r.returncode, r.stderr))
        want = sorted(report_line(root, rel) for rel in early + ["first.txt"])
        if sorted(line + b"\n" for line in r.stdout.split(b"\n")[:-1]) != want:
            raise AssertionError("report %r" % r.stdout)
        for rel in early + ["first.txt"]:
            if read(root, rel) != CHANGED:
                raise AssertionError("%s not rewritten" % rel)
        if read(root, "m/big.txt") != files["m/big.txt"] or read(root, "m/z/last.txt") != CHANGE:
            raise AssertionError("a file after the failure changed")
        no_temporaries(root)
    finally:
        subprocess.run(["umount", root], check=True)


def case_hidden_and_system(w, base):
    root = tree(base, "hidden_and_system",
                {"h.txt": CHANGE, "s.txt": CHANGE, "hs.ini": CHANGE, "plain.txt": CHANGE,
                 "hid/x.txt": CHANGE, "sys/y.txt": CHANGE})
    marks = {os.path.join(root, rel): letters for rel, letters in
             {"h.txt": "h", "s.txt": "s", "hs.ini": "hs", "hid": "h", "sys": "s"}.items()}
    w.set_attributes(marks)
    r = w.run(w.cli, "quest", win(root))
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr))
    want = {report_line(root, n) for n in ("h.txt", "s.txt", "hs.ini", "plain.txt")}
    got = set(line + b"\n" for line in r.stdout.split(b"\n")[:-1])
    if got != want:
        raise AssertionError("report %r" % r.stdout)
    for rel in ("h.txt", "s.txt", "hs.ini", "plain.txt"):
        if read(root, rel) != CHANGED:
            raise AssertionError("%s not rewritten" % rel)
    now = dict(zip(marks, w.attributes(*marks)))
    if now != marks:
        raise AssertionError("attributes %r, expected %r" % (now, marks))
    for rel in ("hid/x.txt", "sys/y.txt"):
        if read(root, rel) != CHANGE:
            raise AssertionError("%s in a hidden or system folder changed" % rel)
    no_temporaries(root)


def nobody_prefix():
    if os.geteuid() != 0:
        raise Skip("not root: the read-only attribute already applies, run the Wine tests")
    if not shutil.which("setpriv"):
        raise Skip("no setpriv to run as an unprivileged user")
    os.makedirs(NOBODY_HOME, exist_ok=True)
    shutil.chown(NOBODY_HOME, "nobody", "nogroup")
    prefix = os.path.join(NOBODY_HOME, "prefix")
    with open(NOBODY_HOME + ".lock", "w") as lock:
        subprocess.run(["flock", str(lock.fileno())], pass_fds=(lock.fileno(),), check=True)
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            w = Wine(None, None, prefix, as_nobody=True)
            w.run("wineboot", "-i", timeout=300)
            subprocess.run(w.prefix + ["/usr/lib/wine/wineserver", "-w"], env=w.env, cwd=w.cwd)
    return prefix


def case_read_only(w, base):
    prefix = nobody_prefix()
    scratch = tempfile.mkdtemp(prefix="sf-wine-ro-", dir="/tmp")
    try:
        os.chmod(scratch, 0o755)
        cli, helper = (shutil.copy(w.cli, scratch), shutil.copy(w.helper, scratch))
        root = tree(scratch, "read_only", THREE)
        for folder, dirs, names in os.walk(scratch):
            for n in [""] + dirs + names:
                shutil.chown(os.path.join(folder, n) if n else folder, "nobody", "nogroup")
        u = Wine(cli, helper, prefix, as_nobody=True)
        target = os.path.join(root, "m/target.txt")
        u.set_attributes({target: "r"})
        r = u.run(cli, "quest", win(root))
        expect(r, 1, report_line(root, "first.txt"),
               b'Cannot create file "' + win(target).encode() + b'". ' + u.sentence(5) + b"\n")
        stopped_at_target(root)
        if u.attributes(target) != ["r"]:
            raise AssertionError("the file lost its read-only attribute")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def case_deeper_than_max_path(w, base):
    root = tree(base, "deeper_than_max_path", {"shallow.txt": CHANGE})
    files, folder = [], root
    while len(win(folder)) < 600:
        folder = os.path.join(folder, "d" * 60)
        for n in (5, 25, 45):
            rel = os.path.relpath(os.path.join(folder, "q" * n + ".txt"), root)
            files.append(rel)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(CHANGE)
    r = w.run(w.cli, "quest", win(root))
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr[-300:]))
    reported = {line.rsplit(b"   ", 1)[0] for line in r.stdout.split(b"\n")[:-1]}
    if win(os.path.join(root, "shallow.txt")).encode() not in reported:
        raise AssertionError("the shallow file was not rewritten")
    converted = skipped = 0
    for rel in files:
        full = win(os.path.join(root, rel))
        done = full.encode() in reported
        if done != (read(root, rel) == CHANGED):
            raise AssertionError("%s: report and content disagree" % rel)
        if len(full) < 260 and not done:
            raise AssertionError("%d-byte path within MAX_PATH skipped" % len(full))
        converted, skipped = converted + done, skipped + (not done)
    print("    %d files within MAX_PATH rewritten, %d deeper skipped" % (converted, skipped))


def lost_report(w, base, name, stdout):
    """The report cannot be written: status 1 and the message, however far the run got."""
    root = tree(base, name, THREE)
    r = subprocess.run([WINE, w.cli, "quest", win(root)], env=w.env, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 1:
        raise AssertionError("exit status %d, expected 1" % r.returncode)
    if not r.stderr.endswith(b"scriptfix-cli: cannot write the report to standard output\n"):
        raise AssertionError("stderr %r" % r.stderr)
    no_temporaries(root)


def case_report_to_full_disk(w, base):
    with open("/dev/full", "wb") as full:
        lost_report(w, base, "report_to_full_disk", full)


def case_report_to_closed_pipe(w, base):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        lost_report(w, base, "report_to_closed_pipe", write_end)
    finally:
        os.close(write_end)


CASES = [(name[5:], fn) for name, fn in list(globals().items()) if name.startswith("case_")]


def main():
    cli, helper, prefix = (os.path.abspath(a) for a in sys.argv[1:4])
    wanted = sys.argv[4:]
    w = Wine(cli, helper, prefix)
    base = tempfile.mkdtemp(prefix="sf-wine-faults-", dir=os.path.dirname(cli))
    try:
        passed, failed, skipped = scripts.run_cases(CASES, wanted, "wine ", lambda fn: fn(w, base))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("wine faults: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
