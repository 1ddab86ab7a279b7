"""The live-system cases of other programs at the files during a run: a server appending to a
list file, and a file held open for writing."""

import os
import shutil
import signal
import subprocess
import sys
import time

import scripts
from live_support import (
    MERCHANT_COUNT, Skip, Tree, gbk, remove_tree, cli_run, expect, parse_report, server_tree,
    ext4_or_work)


# ---- a server writing during the run ------------------------------------------------------

# One line a server appends to a list file: tag and number make each line one of a kind.
APPENDED = "ADDNAMELIST ..\\QuestDiary\\签到\\名单.txt ; 玩家%s-%06d"

# Appends numbered lines to a file, opening and closing it for each, at a steady rate, until
# SIGTERM; then prints how many it wrote and its longest wait for an open.
WRITER = r'''
import os, signal, sys, time
path, form, tag, rate = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
n, slowest, start = 0, 0.0, time.monotonic()
print("ready", flush=True)
while not stop:
    n += 1
    line = (form % (tag, n) + "\r\n").encode("gbk")
    t = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    slowest = max(slowest, time.monotonic() - t)
    if os.write(fd, line) != len(line):
        sys.exit("short write")
    os.close(fd)
    wait = start + n / rate - time.monotonic()
    if wait > 0:
        time.sleep(wait)
print(n, slowest, flush=True)
'''


def appended_line(tag, n):
    return (APPENDED % (tag, n)).encode("gbk")


def with_writer(path, tag, during, rate=1000):
    """Runs during() while a writer appends rate lines a second to path; returns (its result,
    lines appended, lines lost, lines marked twice, the writer's longest wait for an open in
    seconds)."""
    w = subprocess.Popen([sys.executable, "-c", WRITER, path, APPENDED, tag, str(rate)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if w.stdout.readline() != b"ready\n":
            raise AssertionError("the writer did not start: %r" % w.stderr.read())
        time.sleep(0.05)
        result = during()
        time.sleep(0.05)
    finally:
        w.send_signal(signal.SIGTERM)
        out, err = w.communicate(timeout=120)
    if w.returncode != 0:
        raise AssertionError("the writer failed: %r" % err)
    written, slowest = out.split()
    written = int(written)
    lines = set(scripts.split_lines(scripts.read(path)))
    lost = twice = 0
    for n in range(1, written + 1):
        line = appended_line(tag, n)
        if line + b" HardDisk HardDisk" in lines:
            twice += 1
        elif line not in lines and line + b" HardDisk" not in lines:
            lost += 1
    return result, written, lost, twice, float(slowest)


def naive_replace(path):
    """Reads the file, works on it for 20 ms, and puts the new content in place by rename, with
    no look at the original in between: what any check of this case must catch losing lines."""
    content = scripts.read(path)
    time.sleep(0.02)
    with open(path + ".new", "wb") as f:
        f.write(scripts.convert(content, scripts.hard_disk_rule)[0])
    os.rename(path + ".new", path)


def case_writer_during_run(cli, work, opts):
    # Its flushes give the writer the time to meet the run.
    tree = ext4_or_work(opts, work, "writer_during_run")
    server_tree(tree.root, 3000, opts.seed)
    list_rel = os.path.join("QuestDiary", "签到", "名单.txt")
    # A list file a server has kept for a while: a few thousand entries.
    tree.write(list_rel, b"".join(appended_line("old", n) + b"\r\n" for n in range(5000)))
    list_path = tree.path(list_rel)
    runs = 10
    sf = {"written": 0, "lost": 0, "twice": 0, "slowest": 0.0}
    problems, stopped = [], {}
    # A file read again is leased from that read to its rename: a writer appending a line every
    # millisecond or every ten waits for it, and every run goes through, however busy the
    # machine, losing nothing.
    for k in range(2 * runs):
        rate = 1000 if k < runs else 100
        r, written, lost, twice, slowest = with_writer(
            list_path, "sf%02d" % k, lambda: cli_run(cli, tree.root), rate)
        sf["written"] += written
        sf["lost"] += lost
        sf["twice"] += twice
        sf["slowest"] = max(sf["slowest"], slowest)
        if r.returncode != 0 or r.stderr:
            why = r.stderr.decode("utf-8", "replace").replace(list_path, "…").strip()
            why = "at %d lines a second: %s" % (rate, why)
            stopped[why] = stopped.get(why, 0) + 1
        elif list_rel not in parse_report(r.stdout, tree.root):
            stopped["the list file not reported"] = stopped.get("the list file not reported",
                                                                 0) + 1
    # GNU sed -i with the same rule, file by file, as a shell script would do it.
    commands = "|".join(c.upper() for c in scripts.HARD_DISK_COMMANDS)
    program = "/(%s)/I s/(\\r?)$/ HardDisk\\1/" % commands
    files = sorted(os.path.join(tree.root, rel) for rel in scripts.all_files(tree.root)
                   if scripts.is_script(rel))
    sed = {"written": 0, "lost": 0}

    def sed_pass():
        for at in range(0, len(files), 500):
            subprocess.run(["sed", "-i", "-E", "-e", program, "--"] + files[at:at + 500],
                           check=True, env=dict(os.environ, LC_ALL="C"))
    if shutil.which("sed"):
        for k in range(runs):
            _, written, lost, _, _ = with_writer(list_path, "sed%02d" % k, sed_pass)
            sed["written"] += written
            sed["lost"] += lost
    naive = [with_writer(list_path, "naive%d" % k, lambda: naive_replace(list_path))[2]
             for k in range(3)]
    if not sum(naive):
        problems.append("fixture: a rename 20 ms after the read lost no line: the writer did "
                        "not write during the runs")
    print("    scriptfix-cli: %d of %d appended lines lost over %d runs, %d marked twice, "
          "the writer's open waited %.0f ms at most" % (sf["lost"], sf["written"], 2 * runs,
                                                        sf["twice"], sf["slowest"] * 1000))
    print("    sed -i:        %d of %d appended lines lost over %d runs"
          % (sed["lost"], sed["written"], runs) if shutil.which("sed") else
          "    sed -i: not installed, no comparison")
    print("    (read, 20 ms, rename: %s lines lost in 3 tries)" % "+".join(map(str, naive)))
    if stopped:
        problems.append("%d of %d runs did not finish: %s" % (
            sum(stopped.values()), 2 * runs,
            ", ".join("%d× exit 1 with %r" % (n, why) for why, n in stopped.items())))
    if sf["lost"] or sf["twice"]:
        problems.append("%d appended lines lost, %d marked twice" % (sf["lost"], sf["twice"]))
    if problems:
        raise AssertionError("; ".join(problems))
    remove_tree(tree.root)


# ---- a program saving by rename during the run --------------------------------------------

# Saves each file in turn as editors and servers do, a new file written beside it and renamed
# over it, until SIGTERM. Before each save it reads the file: it must hold the last save, as
# written or marked by a run; anything older is a save lost (looked at again after a moment, as
# the run may be putting it back). Prints the saves made and lost.
SAVER = r'''
import os, signal, sys, time
paths, interval = sys.argv[2:], float(sys.argv[1])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
def content(i, n):
    return "".join("LoadVar HUMAN 积分%d ..\\QuestDiary\\变量.txt ; 存档%d-%d\r\n" % (j, i, n)
                   for j in range(40)).encode("gbk")
def read(path):
    with open(path, "rb") as f:
        return f.read().replace(b" HardDisk", b"")
last = [read(p) for p in paths]
saves = lost = 0
print("ready", flush=True)
while not stop:
    for i, path in enumerate(paths):
        if read(path) != last[i]:
            time.sleep(0.05)
            if read(path) != last[i]:
                lost += 1
                last[i] = read(path)
        saves += 1
        last[i] = content(i, saves)
        with open(path + ".saving", "wb") as f:
            f.write(last[i])
        os.rename(path + ".saving", path)
        time.sleep(interval)
print(saves, lost, flush=True)
'''


def case_atomic_save_during_run(cli, work, opts):
    # strace holds each of the run's first four files for 20 ms between its last check and its
    # rename (a new file's name is linked right before the rename), where the saver, saving one
    # of them every 10 ms, often lands: a save must never be replaced by the content converted
    # from the file before it.
    if not shutil.which("strace"):
        raise Skip("no strace to widen the moment before the rename")
    tree = ext4_or_work(opts, work, "atomic_save_during_run")
    saved = [tree.write(os.path.join("Market_Def", "配置%d.txt" % i)) for i in range(4)]
    for i in range(8):
        tree.write(os.path.join("商人", "z", "不变%d.txt" % i), gbk("SENDMSG 5 你好\n"))
    runs, saves, lost, stopped = 10, 0, 0, []
    for k in range(runs):
        w = subprocess.Popen([sys.executable, "-c", SAVER, "0.01"] + saved,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if w.stdout.readline() != b"ready\n":
                raise AssertionError("the saver did not start: %r" % w.stderr.read())
            time.sleep(0.05)
            r = cli_run(cli, tree.root, prefix=[
                "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat",
                "-e", "inject=linkat:delay_exit=20000:when=1..4"])
            time.sleep(0.1)
        finally:
            w.send_signal(signal.SIGTERM)
            out, err = w.communicate(timeout=120)
        if w.returncode != 0:
            raise AssertionError("the saver failed: %r" % err)
        n, gone = map(int, out.split())
        saves += n
        lost += gone
        if r.returncode != 0 or r.stderr:
            stopped.append("run %d: exit %d %r" % (k, r.returncode, r.stderr[:200]))
    print("    %d of %d saves lost over %d runs, each run's first four renames 20 ms late"
          % (lost, saves, runs))
    if stopped or lost:
        raise AssertionError("; ".join(stopped + (["%d saves lost" % lost] if lost else [])))
    tree.no_temporaries()
    remove_tree(tree.root)


# ---- a file another program holds open ----------------------------------------------------

# Opens a file with the given flags, says so, and keeps it open until its input closes.
HOLDER = r'''
import os, sys
fd = os.open(sys.argv[1], int(sys.argv[2]))
print("open", flush=True)
sys.stdin.read()
'''

HELD_OPEN = [
    # flags the other program opened the file with, whether the run must stop at it
    ("append", os.O_WRONLY | os.O_APPEND, True),
    ("read_write", os.O_RDWR, True),
    ("read_only", os.O_RDONLY, False),
]


def case_file_held_open(cli, work, opts):
    for name, flags, stops in HELD_OPEN:
        tree = Tree(work, "held_open_" + name)
        before = ["城门%d.txt" % i for i in range(5)]
        for rel in before:
            tree.write(rel)
        held = tree.write(os.path.join("商人", "武器店.txt"))
        tree.write(os.path.join("商人", "z", "last.txt"))
        ino = os.stat(held).st_ino
        h = subprocess.Popen([sys.executable, "-c", HOLDER, held, str(flags)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            if h.stdout.readline() != b"open\n":
                raise AssertionError("the holder did not open the file")
            r = cli_run(cli, tree.root)
        finally:
            h.stdin.close()
            h.wait(timeout=30)
        try:
            if stops:
                expect(r, 1, tree.report(*((rel, MERCHANT_COUNT) for rel in before)),
                       tree.message(os.path.join("商人", "武器店.txt"),
                                    "It is open for writing in another program"))
                tree.marked(*before)
                tree.unchanged(os.path.join("商人", "武器店.txt"),
                               os.path.join("商人", "z", "last.txt"))
                if os.stat(held).st_ino != ino:
                    raise AssertionError("the held file was replaced")
            else:  # a reader does not keep the file from being rewritten
                expect(r, 0, tree.report(*((rel, MERCHANT_COUNT) for rel in tree.before)), b"")
                tree.marked(*tree.before)
            tree.no_temporaries()
        except AssertionError as e:
            raise AssertionError("held open %s: %s" % (name, e))
        remove_tree(tree.root)
