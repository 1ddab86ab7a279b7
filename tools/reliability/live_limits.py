"""The live-system cases at the system's limits and odd names: a low open-file limit, append-only
and immutable folders, a 1 GB file, and names that need quoting."""

import hashlib
import os
import resource
import subprocess
import sys
import time

import scripts
from live_support import (
    tree_state, gbk, MERCHANT, MARKED, MERCHANT_COUNT, Skip, Tree, remove_tree, cli_run, expect,
    unquote, parse_report, expected_conversion, server_tree, ext4_folder)


# ---- limits of the system -----------------------------------------------------------------

def case_low_file_limit(cli, work, opts):
    root = os.path.join(work, "low_file_limit")
    remove_tree(root)
    made = server_tree(root, 400, opts.seed)
    changes = expected_conversion(made, scripts.quest_rule)

    def sixteen():
        resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))
    r = cli_run(cli, root, "quest", preexec_fn=sixteen)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr[:300]))
    if parse_report(r.stdout, root) != {rel: n for rel, (_, n) in changes.items()}:
        raise AssertionError("the report does not name every changed file with its count")
    if tree_state(root, made, changes) != set(changes):
        raise AssertionError("not every file was rewritten")
    remove_tree(root)


FLAGGED = [
    # what gets the flag, the flag
    ("folder", "+a"),
    ("folder", "+i"),
    ("file", "+a"),
    ("file", "+i"),
]


def case_append_only_and_immutable(cli, work, opts):
    if os.geteuid() != 0:
        raise Skip("not root: cannot set chattr flags")
    for what, flag in FLAGGED:
        tree = ext4_folder(opts, "flagged", "chattr")
        target = os.path.join("日志", "交易.txt")
        tree.write("first.txt")
        tree.write(target)
        tree.write(os.path.join("日志", "z", "last.txt"))
        flagged = tree.path("日志") if what == "folder" else tree.path(target)
        c = subprocess.run(["chattr", flag, flagged], stderr=subprocess.PIPE)
        if c.returncode != 0:
            raise Skip("chattr %s fails here: %s" % (flag, c.stderr.decode().strip()))
        try:
            r = cli_run(cli, tree.root)
        finally:
            subprocess.run(["chattr", "-" + flag[1:], flagged], check=True)
        try:
            expect(r, 1, tree.report(("first.txt", MERCHANT_COUNT)),
                   tree.message(target, "Operation not permitted"))
            tree.marked("first.txt")
            tree.unchanged(target, os.path.join("日志", "z", "last.txt"))
            tree.no_temporaries()
        except AssertionError as e:
            raise AssertionError("%s %s: %s" % (what, flag, e))
        remove_tree(tree.root)


# Runs a command with the given standard output and prints its peak memory (KB) on stderr's
# last line: a fresh child per measurement, so only that command counts.
PEAK = r'''
import resource, subprocess, sys
out = open(sys.argv[1], "wb")
r = subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.PIPE)
sys.stderr.buffer.write(r.stderr)
print("\n%d %d" % (r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss),
      file=sys.stderr)
'''


def peak_run(args, out_path):
    r = subprocess.run([sys.executable, "-c", PEAK, out_path] + args, stderr=subprocess.PIPE,
                       timeout=600)
    *err, last = r.stderr.rstrip(b"\n").split(b"\n")
    status, kb = map(int, last.split())
    return status, b"\n".join(err).rstrip(b"\n"), scripts.read(out_path), kb


def case_one_gigabyte_file(cli, work, opts):
    if not opts.big:
        raise Skip("--no-big")
    tree = ext4_folder(opts, "one_gigabyte", "disk to hold 2 GB of scratch files")
    st = os.statvfs(tree.root)
    if st.f_bavail * st.f_frsize < 3 << 30:
        raise Skip("less than 3 GB free in %s" % tree.root)
    # A 1 MB block of lines no rule changes, 1024 times, the one changing line in the middle.
    lines = [gbk("[@main%d]\n#SAY\n你好，勇士<$USERNAME>，比奇城欢迎你。\\\n<进入/@go%d>\n" % (i, i))
             for i in range(20000)]
    block = b"".join(lines)
    block = block[:block.rindex(b"\r\n", 0, (1 << 20) - 4) + 2]
    block += b";" + b"=" * ((1 << 20) - len(block) - 3) + b"\r\n"
    if scripts.convert(block, scripts.hard_disk_rule)[1]:
        raise AssertionError("fixture: the block matches")
    change = gbk("ADDNAMELIST ..\\QuestDiary\\在线\\名单.txt\n")
    changed = change[:-2] + b" HardDisk\r\n"
    rel = os.path.join("日志", "大文件.txt")
    big = tree.path(rel)
    os.makedirs(os.path.dirname(big))
    with open(big, "wb") as f:
        for i in range(1024):
            if i == 512:
                f.write(change)
            f.write(block)
    tree.write("小.txt")
    size = os.stat(big).st_size
    if size != (1 << 30) + len(change):
        raise AssertionError("fixture: %d bytes" % size)
    out = os.path.join(work, "one_gigabyte.out")
    problems = []
    try:
        report = tree.report((rel, 1), ("小.txt", MERCHANT_COUNT))
        measured, rewritten = [], False
        for label, options in (("dry run", ["--dry-run"]), ("run", [])):
            before = os.stat(big)
            start = time.monotonic()
            status, err, stdout, kb = peak_run([cli] + options + ["harddisk", tree.root], out)
            took = time.monotonic() - start
            measured.append("%s %.1f s, %d MB" % (label, took, kb >> 10))
            if status != 0 or sorted(stdout.splitlines()) != sorted(report.splitlines()):
                problems.append("%s: exit %d, %r, %r" % (label, status, stdout[:200], err[:200]))
            elif not options:
                rewritten = True
            if kb > 64 << 10:
                problems.append("%s: peak memory %d MB, more than 64 MB" % (label, kb >> 10))
            if options:
                now = os.stat(big)
                if (now.st_ino, now.st_size, now.st_mtime_ns) != (
                        before.st_ino, before.st_size, before.st_mtime_ns):
                    problems.append("the dry run changed the file")
        print("    %d MB file: %s" % (size >> 20, "; ".join(measured)))
        if rewritten:
            want = hashlib.sha256()
            for i in range(1024):
                if i == 512:
                    want.update(changed)
                want.update(block)
            got = hashlib.sha256()
            with open(big, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 22), b""):
                    got.update(chunk)
            if os.stat(big).st_size != size + 9 or got.digest() != want.digest():
                problems.append("the rewritten file is not the original with the one line "
                                "marked (%d bytes, %d before)" % (os.stat(big).st_size, size))
    finally:
        remove_tree(tree.root)
        if os.path.exists(out):
            os.unlink(out)
    if problems:
        raise AssertionError("; ".join(problems))


# ---- names ---------------------------------------------------------------------------------

def c_quoted(path: bytes) -> bytes:
    out = bytearray(b'"')
    for c in path:
        ch = bytes([c])
        if ch in (b'"', b"\\"):
            out += b"\\" + ch
        elif ch == b"\n":
            out += b"\\n"
        elif ch == b"\t":
            out += b"\\t"
        elif ch == b"\r":
            out += b"\\r"
        elif c < 0x20 or c == 0x7F:
            out += b"\\%03o" % c
        else:
            out.append(c)
    return bytes(out + b'"')


def case_names_with_escapes(cli, work, opts):
    tree = Tree(work, "names_with_escapes")
    root = os.fsencode(tree.root)
    escaped = [b"a\nb.txt", b"a\\nb.txt"]  # a line break; a backslash and an n
    for n in escaped:
        with open(root + b"/" + n, "wb") as f:
            f.write(MERCHANT)
    tree.write("普通.txt")
    names = escaped + ["普通.txt".encode()]
    r = cli_run(cli, tree.root)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr))
    lines = r.stdout.split(b"\n")[:-1]
    if len(set(lines)) != len(lines):
        raise AssertionError("two files give the same report line: %r" % lines)
    tail = b"   %d" % MERCHANT_COUNT + scripts.SUFFIX
    shown = {}
    for line in lines:
        if not line.endswith(tail):
            raise AssertionError("report line %r" % line)
        shown[unquote(line[:-len(tail)])] = line[:-len(tail)]
    if set(shown) != {root + b"/" + n for n in names}:
        raise AssertionError("the report names %r" % sorted(shown))
    for n in escaped:
        if shown[root + b"/" + n] != c_quoted(root + b"/" + n):
            raise AssertionError("%r shown as %r, not as %r"
                                 % (n, shown[root + b"/" + n], c_quoted(root + b"/" + n)))
        if scripts.read(root + b"/" + n) != MARKED:
            raise AssertionError("%r not rewritten" % n)
    remove_tree(tree.root)
