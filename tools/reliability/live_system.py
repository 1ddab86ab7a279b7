#!/usr/bin/env python3
"""scriptfix-cli on a live Linux server: a program appending to a list file during the run, a
file another program holds open for writing, files of other users with ACLs and extended
attributes, runs interrupted by SIGINT, SIGTERM and SIGHUP, a low open-file limit, append-only
and immutable folders, a 1 GB file, and names that only differ in a control byte. The trees look
like a server's data folder: GBK bytes, CR LF, Chinese folder names (UTF-8 and GBK bytes).

    live_system.py CLI WORKDIR [--no-big] [--seed S] [--ext4 DIR] [CASE ...]

Run as root; cases that need another user, setfacl or chattr say so and are skipped where the
system cannot do them. WORKDIR must be a folder every user can enter (e.g. under /dev/shm).
Cases that need ext4 (chattr, the 1 GB file) work in DIR, by default build/live-system of the
repository."""

import argparse
import grp
import hashlib
import os
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

import scripts

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FOLDERS = ("任务", "地图", "商人", "Envir", "Market_Def", os.fsdecode("行会".encode("gbk")))


def gbk(text):
    return text.replace("\n", "\r\n").encode("gbk")


# A merchant's script: three lines the HardDisk rule marks.
MERCHANT = gbk("[@main]\n#IF\nCHECKNAMELIST ..\\QuestDiary\\签到\\名单.txt\n#ACT\n"
               "SENDMSG 5 欢迎回来\n#ELSEACT\nADDNAMELIST ..\\QuestDiary\\签到\\名单.txt\n"
               "LoadVar HUMAN 积分 ..\\QuestDiary\\变量.txt\n")
MARKED = scripts.convert(MERCHANT, scripts.hard_disk_rule)[0]
MERCHANT_COUNT = 3


class Skip(Exception):
    pass


class Tree(scripts.ScratchTree):
    """A scratch tree for one case."""

    DEFAULT = MERCHANT

    def clear(self):
        remove_tree(self.root)

    def unchanged(self, *rels):
        for rel in rels:
            if self.read(rel) != self.before[rel]:
                raise AssertionError("%s changed" % rel)

    def marked(self, *rels):
        for rel in rels:
            want = scripts.convert(self.before[rel], scripts.hard_disk_rule)[0]
            if self.read(rel) != want:
                raise AssertionError("%s not rewritten as the rule says" % rel)

    def no_temporaries(self):
        left = temporaries(self.root)
        if left:
            raise AssertionError("temporary files left: %s" % left[:5])

    def report(self, *rels_counts):
        """The report the run gives for these files, in this order."""
        return b"".join(os.fsencode(self.path(rel)) + b"   %d" % n + scripts.SUFFIX + b"\n"
                        for rel, n in rels_counts)

    def message(self, rel, text):
        return ('Cannot create file "%s". %s.\n' % (self.path(rel), text)).encode(
            "utf-8", "surrogateescape")


def remove_tree(root):
    """Removes root, taking off the append-only and immutable flags a failed case left."""
    if not os.path.lexists(root):
        return
    shutil.rmtree(root, ignore_errors=True)
    if os.path.lexists(root):
        subprocess.run(["chattr", "-R", "-a", "-i", root], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


def temporaries(root):
    return [rel for rel in scripts.all_files(root)
            if os.path.basename(rel).startswith(".scriptfix-")]


def cli_run(cli, root, rule="harddisk", *options, prefix=(), **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(list(prefix) + [cli, *options, rule, root], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


def expect(r, status, stdout, stderr):
    problems = []
    if r.returncode != status:
        problems.append("exit status %d, expected %d" % (r.returncode, status))
    if stdout is not None and sorted(r.stdout.splitlines(True)) != sorted(
            stdout.splitlines(True)):
        problems.append("stdout %r, expected %r" % (r.stdout[:300], stdout[:300]))
    if stderr is not None and r.stderr != stderr:
        problems.append("stderr %r, expected %r" % (r.stderr[:300], stderr[:300]))
    if problems:
        raise AssertionError("; ".join(problems))


ESCAPES = {ord("n"): b"\n", ord("t"): b"\t", ord("r"): b"\r", ord("a"): b"\a", ord("b"): b"\b",
           ord("f"): b"\f", ord("v"): b"\v", ord("\\"): b"\\", ord('"'): b'"'}


def unquote(path: bytes) -> bytes:
    """A report's path as the file system has it: a name in double quotes holds C escapes, as
    git quotes names."""
    if not (len(path) >= 2 and path.startswith(b'"') and path.endswith(b'"')):
        return path
    out, k, body = bytearray(), 0, path[1:-1]
    while k < len(body):
        c = body[k]
        if c != 0x5C or k + 1 == len(body):
            out.append(c)
            k += 1
            continue
        e = body[k + 1]
        if e in ESCAPES:
            out += ESCAPES[e]
            k += 2
        elif e == ord("x"):
            out.append(int(body[k + 2:k + 4], 16))
            k += 4
        elif 0x30 <= e <= 0x37:
            out.append(int(body[k + 1:k + 4], 8))
            k += 4
        else:
            raise AssertionError("unknown escape in %r" % path)
    return bytes(out)


def parse_report(out: bytes, root: str):
    """{relative path: count} of a run's report lines; each must be whole and name a file
    once."""
    if out and not out.endswith(b"\n"):
        raise AssertionError("the report ends in a cut line: %r" % out[-100:])
    got = {}
    for line in out.split(b"\n")[:-1]:
        path, sep, rest = line.rpartition(b"   ")
        if not sep or not rest.endswith(scripts.SUFFIX):
            raise AssertionError("not a report line: %r" % line)
        rel = os.path.relpath(os.fsdecode(unquote(path)), root)
        if rel in got:
            raise AssertionError("reported twice: %s" % rel)
        got[rel] = int(rest[: -len(scripts.SUFFIX)])
    return got


def expected_conversion(made, rule):
    """{relative path: (converted bytes, count)} of the files of a made tree the rule changes."""
    changes = {}
    for rel, content in made.items():
        if scripts.is_script(rel):
            new, n = scripts.convert(content, rule)
            if new is not None:
                changes[rel] = (new, n)
    return changes


def server_tree(root, files, seed):
    return scripts.make_tree(root, files, seed, big=0, folder_names=FOLDERS)


def fstype(path):
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], stdout=subprocess.PIPE,
                          text=True).stdout.strip() or "an unknown file system"


def ext4_folder(opts, name, feature):
    """A scratch folder on ext4 for cases that need its features, or a Skip."""
    base = opts.ext4
    os.makedirs(base, exist_ok=True)
    if fstype(base) != "ext4":
        raise Skip("%s is on %s, not ext4: no %s" % (base, fstype(base), feature))
    os.chmod(base, 0o755)
    return Tree(base, name)


def ext4_or_work(opts, work, name):
    """A scratch tree on ext4, as on a server, or else in WORKDIR."""
    try:
        tree = ext4_folder(opts, name, "")
    except Skip:
        tree = Tree(work, name)
    print("    in %s (%s)" % (tree.root, fstype(tree.root)))
    return tree


def as_nobody(cli, work):
    """The command prefix that runs as nobody:nogroup, the CLI where nobody can run it, and the
    ids of nobody, nogroup and daemon; or a Skip."""
    if os.geteuid() != 0:
        raise Skip("not root: cannot give files to daemon nor run as nobody")
    if not shutil.which("setpriv"):
        raise Skip("no setpriv to run as nobody")
    try:
        ids = (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid,
               pwd.getpwnam("daemon").pw_uid)
    except KeyError as e:
        raise Skip("no such user or group: %s" % e)
    copy = os.path.join(work, "scriptfix-cli-nobody")
    shutil.copy(cli, copy)
    os.chmod(copy, 0o755)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"], copy, ids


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
    problems, stopped, gave_up = [], {}, 0
    # A file rewritten while a line is appended every millisecond may never hold still for the
    # run's read, rewrite and flush: the run may then stop at it, with its message, and lose
    # nothing. At a tenth of that rate every run must go through.
    gave_up_message = ('Cannot create file "%s". It kept changing while it was being '
                       "rewritten.\n" % list_path).encode()
    for k in range(2 * runs):
        rate = 1000 if k < runs else 100
        r, written, lost, twice, slowest = with_writer(
            list_path, "sf%02d" % k, lambda: cli_run(cli, tree.root), rate)
        sf["written"] += written
        sf["lost"] += lost
        sf["twice"] += twice
        sf["slowest"] = max(sf["slowest"], slowest)
        if rate == 1000 and r.returncode == 1 and r.stderr == gave_up_message:
            gave_up += 1
        elif r.returncode != 0 or r.stderr:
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
          "the writer's open waited %.0f ms at most; at 1,000 lines a second %d of %d runs "
          "stopped at the list file" % (sf["lost"], sf["written"], 2 * runs, sf["twice"],
                                        sf["slowest"] * 1000, gave_up, runs))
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


# ---- other users' files -------------------------------------------------------------------

def owner(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_ino


def case_other_users_files(cli, work, opts):
    prefix, copy, (nobody, nogroup, daemon) = as_nobody(cli, work)
    # (owner, group) of the middle file, whether nobody's run keeps them; the folders belong to
    # daemon and let the group nogroup write.
    table = [
        ("daemon_nogroup", daemon, nogroup, False),
        ("nobody_daemon", nobody, grp.getgrnam("daemon").gr_gid, False),
        ("nobody_nogroup", nobody, nogroup, True),
    ]
    middle = os.path.join("行会", "沙巴克.txt")
    for name, uid, gid, kept in table:
        tree = Tree(work, "other_users_" + name)
        tree.write("first.txt", mode=0o664)
        tree.write(middle, mode=0o666 if gid != nogroup else 0o664)
        tree.write(os.path.join("行会", "z", "last.txt"), mode=0o664)
        for folder, dirs, names in os.walk(tree.root):
            os.chown(folder, daemon, nogroup)
            os.chmod(folder, 0o775)
            for n in names:
                os.chown(os.path.join(folder, n), nobody, nogroup)
        os.chown(tree.path(middle), uid, gid)
        owners = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
        ino = owner(tree.path(middle))[3]
        r = cli_run(copy, tree.root, prefix=prefix, cwd="/")
        try:
            if kept:
                expect(r, 0, tree.report(*((rel, MERCHANT_COUNT) for rel in tree.before)), b"")
                tree.marked(*tree.before)
            else:
                expect(r, 1, tree.report(("first.txt", MERCHANT_COUNT)),
                       tree.message(middle, "Its owner and group cannot be kept: "
                                            "Operation not permitted"))
                tree.marked("first.txt")
                tree.unchanged(middle, os.path.join("行会", "z", "last.txt"))
                if owner(tree.path(middle))[3] != ino:
                    raise AssertionError("the file was replaced")
            now = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
            if now != owners:
                raise AssertionError("owner, group or mode changed: %s, were %s" % (now, owners))
            tree.no_temporaries()
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e))
        remove_tree(tree.root)


def getfacl(path):
    return subprocess.run(["getfacl", "--omit-header", "--numeric", "--absolute-names", path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def case_acls_and_attributes(cli, work, opts):
    if os.geteuid() != 0:
        raise Skip("not root")
    if not shutil.which("setfacl"):
        raise Skip("no setfacl (Debian package acl)")
    tree = ext4_or_work(opts, work, "acls_and_attributes")
    acl = tree.write("权限.txt")
    inherit_folder = tree.path("默认权限")
    plain = tree.write(os.path.join("默认权限", "商人.txt"), mode=0o640)
    attr = tree.write("属性.txt")
    other = tree.write("守护.txt", mode=0o640)
    daemon = pwd.getpwnam("daemon").pw_uid
    os.chown(other, daemon, grp.getgrnam("nogroup").gr_gid)
    try:
        subprocess.run(["setfacl", "-m", "u:nobody:rw", acl], check=True)
        # Set after the file was made, so the file itself has none.
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rwx", inherit_folder], check=True)
        os.setxattr(attr, "user.来源", gbk("备份 2024-05"))
    except (subprocess.CalledProcessError, OSError) as e:
        raise Skip("the file system takes no ACL or extended attribute: %s" % e)
    acl_before, acl_mode = getfacl(acl), owner(acl)[2]
    if b"user:65534:rw-" not in acl_before or getfacl(plain).count(b"\n") > 4:
        raise AssertionError("fixture: ACLs not as made: %r %r" % (acl_before, getfacl(plain)))
    owners = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
    r = cli_run(cli, tree.root)
    expect(r, 0, tree.report(*((rel, MERCHANT_COUNT) for rel in tree.before)), b"")
    tree.marked(*tree.before)
    problems = []
    if getfacl(acl) != acl_before or owner(acl)[2] != acl_mode:
        problems.append("the ACL became %r, mode %o (were %r, %o)"
                        % (getfacl(acl), owner(acl)[2], acl_before, acl_mode))
    extended = subprocess.run(["getfacl", "--skip-base", "--absolute-names", plain],
                              stdout=subprocess.PIPE, check=True).stdout
    if extended or owner(plain)[2] != 0o640:
        problems.append("the file took its folder's default ACL: %r, mode %o"
                        % (extended, owner(plain)[2]))
    try:
        value = os.getxattr(attr, "user.来源")
    except OSError as e:
        value = e
    if value != gbk("备份 2024-05"):
        problems.append("the extended attribute became %r" % (value,))
    now = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
    if now != owners:
        problems.append("owner, group or mode changed: %s, were %s" % (now, owners))
    if problems:
        raise AssertionError("; ".join(problems))
    remove_tree(tree.root)


# ---- interrupted runs ---------------------------------------------------------------------

def tree_state(root, made, changes):
    """The converted files of a made tree; raises if one is torn or missing or a temporary file
    is left."""
    done = set()
    present = set(scripts.all_files(root))
    if set(made) - present:
        raise AssertionError("missing: %s" % sorted(set(made) - present)[:5])
    left = [rel for rel in present - set(made)]
    if left:
        raise AssertionError("%d file(s) left in the folder, e.g. %s" % (len(left), left[:3]))
    for rel, content in made.items():
        now = scripts.read(os.path.join(root, rel))
        if now == content:
            continue
        if rel in changes and now == changes[rel][0]:
            done.add(rel)
            continue
        raise AssertionError("torn file %s: %d bytes, original %d" % (rel, len(now), len(content)))
    return done


def restore(root, made, rels):
    for rel in rels:
        with open(os.path.join(root, rel), "wb") as f:
            f.write(made[rel])


def case_interrupted_runs(cli, work, opts):
    rng = random.Random(opts.seed)
    root = os.path.join(work, "interrupted")
    remove_tree(root)
    made = server_tree(root, 3000, opts.seed)
    changes = expected_conversion(made, scripts.quest_rule)
    start = time.monotonic()
    full = cli_run(cli, root, "quest")
    length = time.monotonic() - start
    if full.returncode != 0 or parse_report(full.stdout, root) != {
            rel: n for rel, (_, n) in changes.items()}:
        raise AssertionError("the full run does not give the expected conversion: %r"
                             % full.stderr)
    restore(root, made, tree_state(root, made, changes))
    failed_runs = mid_way = 0
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = signal.Signals(signum).name
        for k in range(10):
            moment = rng.uniform(0, 0.9 * length)
            out_path = os.path.join(work, "interrupted.out")
            with open(out_path, "wb") as out:
                p = subprocess.Popen([cli, "quest", root], stdout=out, stderr=subprocess.PIPE)
                time.sleep(moment)
                finished_first = p.poll() is not None
                if not finished_first:
                    p.send_signal(signum)
                _, err = p.communicate(timeout=120)
            left = temporaries(root)
            for rel in left:
                os.unlink(os.path.join(root, rel))
            faults, done, reported = [], set(), {}
            # A run that ended before the signal came must simply have done the whole job.
            if p.returncode != (0 if finished_first else -signum):
                faults.append("exit status %d, %s (%r)" % (
                    p.returncode, "ended before the signal" if finished_first else
                    "not killed by " + name, err[:200]))
            try:
                done = tree_state(root, made, changes)
                reported = parse_report(scripts.read(out_path), root)
            except AssertionError as e:
                faults.append(str(e))
            if set(reported) - done:
                faults.append("reported but not converted: %d, e.g. %s"
                              % (len(set(reported) - done), sorted(set(reported) - done)[0]))
            if done - set(reported):
                faults.append("converted but not reported: %d, e.g. %s"
                              % (len(done - set(reported)), sorted(done - set(reported))[0]))
            wrong = [rel for rel in reported if rel in changes and reported[rel] != changes[rel][1]]
            if wrong:
                faults.append("wrong counts: %s" % wrong[:3])
            if left:
                faults.append("%d temporary file(s) left, e.g. %s" % (len(left), left[0]))
            mid_way += 0 < len(done) < len(changes)
            failed_runs += bool(faults)
            print("    %-7s at %.3f s%s: %4d of %d converted, %4d reported%s"
                  % (name, moment, " (the run had ended)" if finished_first else "", len(done),
                     len(changes), len(reported),
                     "; FAULTS: " + "; ".join(faults) if faults else ""), flush=True)
            restore(root, made, set(changes) & set(scripts.all_files(root)))
    print("    30 interrupted runs, %d of them mid-way (a full run takes %.2f s, seed %d)"
          % (mid_way, length, opts.seed))
    if failed_runs:
        raise AssertionError("%d of 30 interrupted runs went wrong" % failed_runs)
    remove_tree(root)


def case_killed_run_leftovers(cli, work, opts):
    # The kill lands where a temporary file surely has a name: strace sends SIGKILL as the run
    # enters the rename that would put a rewritten file in place (a new file has no name before
    # that wherever the file system allows it, so a kill timed from outside would rarely find one).
    tree = Tree(work, "killed_run_leftovers")
    made = server_tree(tree.root, 200, opts.seed)
    changes = expected_conversion(made, scripts.hard_disk_rule)
    placed_before = random.Random(opts.seed).randrange(len(changes))
    r = cli_run(cli, tree.root, prefix=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat",
        "-e", "inject=renameat:signal=KILL:when=%d" % (placed_before + 1)])
    if r.returncode == 0:
        raise AssertionError("the run was not killed at rename %d of %d"
                             % (placed_before + 1, len(changes)))
    left = temporaries(tree.root)
    if len(left) != 1:
        raise AssertionError("a run killed as it placed a file left %d temporary files: %s"
                             % (len(left), left[:3]))
    second = cli_run(cli, tree.root)
    if second.returncode != 0:
        raise AssertionError("the next run failed: %r" % second.stderr)
    still = temporaries(tree.root)
    if still:
        raise AssertionError("the next run left %d of the %d temporary files a killed run left: "
                             "%s" % (len(still), len(left), still[:3]))
    remove_tree(tree.root)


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


CASES = [(name[5:], fn) for name, fn in list(globals().items()) if name.startswith("case_")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("workdir")
    ap.add_argument("cases", nargs="*")
    ap.add_argument("--big", action=argparse.BooleanOptionalAction, default=True,
                    help="the 1 GB file (default on)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--ext4", default=os.path.join(REPO, "build", "live-system"))
    opts = ap.parse_intermixed_args()
    # Names in messages may hold bytes that are no UTF-8 (GBK folder names).
    sys.stdout.reconfigure(errors="backslashreplace")
    cli, work = os.path.abspath(opts.cli), os.path.abspath(opts.workdir)
    opts.ext4 = os.path.abspath(opts.ext4)
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 30)
    print("live system: seed %d (replay with --seed %d)" % (opts.seed, opts.seed), flush=True)
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    scripts.keep_journals_in(work)
    unknown = set(opts.cases) - {name for name, _ in CASES}
    if unknown:
        ap.error("no such case: %s" % ", ".join(sorted(unknown)))
    passed = failed = skipped = 0
    for name, fn in CASES:
        if opts.cases and name not in opts.cases:
            continue
        start = time.monotonic()
        try:
            fn(cli, work, opts)
            print("ok    %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
            passed += 1
        except Skip as e:
            print("skip  %s: %s" % (name, e), flush=True)
            skipped += 1
        except Exception as e:  # noqa: BLE001 - any failure of a case is reported
            print("FAIL  %s (%.1f s): %s: %s" % (name, time.monotonic() - start,
                                                 type(e).__name__, e), flush=True)
            failed += 1
    remove_tree(work)
    remove_tree(opts.ext4)
    print("live system: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
