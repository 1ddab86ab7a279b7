#!/usr/bin/env python3
"""Fault injection for scriptfix-cli on POSIX: each case builds a small tree, provokes one
fault, and checks the exit status, the exact message, the report, and that nothing was lost
(earlier files rewritten, the failing and later files byte-for-byte as they were, no temporary
file left behind).

    faults.py CLI WORKDIR [CASE ...]

Cases that need root (a tmpfs of our own) or an unprivileged user (permission bits; run through
setpriv as nobody) are skipped with a message when that is not possible. WORKDIR must be on a
local file system that nobody can reach (e.g. under /dev/shm)."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import scripts

CHANGE = b"#CALL [.\\QuestDiary\\main.txt] @main\r\n"
CHANGED = b"#CALL [..\\QuestDiary\\main.txt] @main\r\n"
PLAIN = b"[@main]\r\n#SAY\r\nnothing to change\r\n"
NOBODY = 65534


Skip = scripts.Skip


class Case(scripts.ScratchTree):
    """A scratch tree for one case, and what the run over it must give."""

    DEFAULT = CHANGE

    def give_to_nobody(self):
        for folder, dirs, names in os.walk(self.root):
            for n in dirs + names + [""]:
                p = os.path.join(folder, n) if n else folder
                if not os.path.islink(p):
                    os.lchown(p, NOBODY, NOBODY)

    def temporaries(self):
        return [rel for rel in scripts.all_files(self.root) if ".scriptfix-" in rel]


def unprivileged(cli, work):
    """The command prefix that drops root and the CLI where that user can run it, or a Skip."""
    if os.geteuid() != 0:
        return [], cli  # permission bits already apply
    if not shutil.which("setpriv"):
        raise Skip("root, and no setpriv to run as an unprivileged user")
    # That user may not reach the build tree (a clone under /root or a 0700 folder); WORKDIR
    # it can.
    copy = os.path.join(os.path.abspath(work), "scriptfix-cli-unprivileged")
    shutil.copy(cli, copy)
    os.chmod(copy, 0o755)
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"], copy


def cli_run(cli, case, prefix=(), rule="quest", timeout=60):
    # Started in WORKDIR, a folder every user the run may be given to can enter.
    return subprocess.run(list(prefix) + [cli, rule, case.root], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout,
                          cwd=os.path.dirname(case.root))


def expect(r, status, stdout, stderr):
    problems = []
    if r.returncode != status:
        problems.append("exit status %d, expected %d" % (r.returncode, status))
    if stdout is not None and r.stdout != stdout:
        problems.append("stdout %r, expected %r" % (r.stdout[:300], stdout[:300]))
    if r.stderr != stderr:
        problems.append("stderr %r, expected %r" % (r.stderr[:300], stderr[:300]))
    if problems:
        raise AssertionError("; ".join(problems))


def converted(case, *rels):
    for rel in rels:
        if case.read(rel) != CHANGED:
            raise AssertionError("%s not rewritten" % rel)


def no_temporaries(case):
    left = case.temporaries()
    if left:
        raise AssertionError("temporary files left: %s" % left)


def message(kind, case, rel, text):
    return ('%s "%s". %s.\n' % (kind, case.path(rel), text)).encode()


def three_files(case, middle, middle_content=CHANGE, mode=0o644):
    """first.txt in the root (processed first), the given file in m/, then m/z/last.txt: the
    scan lists a folder's own files before its subfolders."""
    case.write("first.txt")
    case.write(middle, middle_content, mode)
    case.write("m/z/last.txt")


# ---- the cases ----------------------------------------------------------------------------

def case_disk_full(cli, work):
    if os.geteuid() != 0:
        raise Skip("not root: cannot mount a tmpfs")
    case = Case(work, "disk_full")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", case.root],
                   check=True)
    try:
        big = b"".join(b"%06d .\\QuestDiary\\line.txt\n" % i for i in range(80000))  # ~2.2 MB
        three_files(case, "m/big.txt", big)
        # Many small files before the big one, so that several are still waiting to be placed
        # when the disk fills up.
        early = ["early%02d.txt" % i for i in range(40)]
        for rel in early:
            case.write(rel)
        # Leave room for the small files but not for a second copy of the big one.
        st = os.statvfs(case.root)
        free = st.f_bavail * st.f_frsize
        with open(case.path("filler.dat"), "wb") as f:
            f.write(b"\0" * (free - 1_000_000))
        r = cli_run(cli, case)
        expect(r, 1, None, b"Stream write error.\n")
        if sorted(r.stdout.splitlines(True)) != sorted(
                case.report(*((rel, 1) for rel in early + ["first.txt"])).splitlines(True)):
            raise AssertionError("report %r" % r.stdout)
        converted(case, "first.txt", *early)
        case.unchanged("m/big.txt", "m/z/last.txt")
        no_temporaries(case)
    finally:
        subprocess.run(["umount", case.root], check=True)


def case_state_disk_full(cli, work):
    # The state folder on a small disk of its own, the data disk with room: the journal cannot
    # be written, and the run says which file and why, leaves every file and no journal file;
    # the next run, which fits, is kept as before.
    if os.geteuid() != 0:
        raise Skip("not root: cannot mount a tmpfs")
    case = Case(work, "state_disk_full")
    state = os.path.join(work, "state_disk_full.state")
    os.makedirs(state, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", state],
                   check=True)
    env = dict(os.environ, XDG_STATE_HOME=state)
    try:
        big = b"".join(b"%06d .\\QuestDiary\\line.txt\r\n" % i for i in range(20000))  # ~600 KB
        three_files(case, "m/big.txt", big)
        r = subprocess.run([cli, "quest", case.root], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, env=env)
        pack = os.path.join(state, "scriptfix", "00000001.journal")
        expect(r, 1, b"", ('Cannot write file "%s". No space left on device.\n' % pack).encode())
        case.unchanged("first.txt", "m/big.txt", "m/z/last.txt")
        no_temporaries(case)
        left = [n for n in os.listdir(os.path.join(state, "scriptfix")) if n.endswith(".journal")]
        if left:
            raise AssertionError("journal files left on the full disk: %s" % left)
        small = Case(work, "state_disk_full_small")
        small.write("a.txt")
        r = subprocess.run([cli, "quest", small.root], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, env=env)
        expect(r, 0, small.report(("a.txt", 1)), b"")
        r = subprocess.run([cli, "history"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60, env=env)
        if r.returncode != 0 or len(r.stdout.splitlines()) != 1:
            raise AssertionError("history after the full disk: %r %r" % (r.stdout, r.stderr))
    finally:
        subprocess.run(["umount", state], check=True)


def case_file_listed_twice(cli, work):
    # A file reached under two names is processed twice, the second time as the first left it.
    case = Case(work, "file_listed_twice")
    case.write("in.txt", b"LoadVar x\r\n")
    os.symlink("in.txt", case.path("alias.txt"))
    r = cli_run(cli, case, rule="harddisk")
    if r.returncode != 0 or sorted(r.stdout.splitlines(True)) != sorted(
            case.report(("in.txt", 1), ("alias.txt", 1)).splitlines(True)):
        raise AssertionError("exit %d, report %r" % (r.returncode, r.stdout))
    if case.read("in.txt") != b"LoadVar x HardDisk HardDisk\r\n":
        raise AssertionError("content %r" % case.read("in.txt"))


def case_no_inodes(cli, work):
    if os.geteuid() != 0:
        raise Skip("not root: cannot mount a tmpfs")
    case = Case(work, "no_inodes")
    # The root, m, a.txt and m/b.txt use every inode: no temporary file can be made.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=4,mode=0755", "tmpfs",
                    case.root], check=True)
    try:
        case.write("a.txt")
        case.write("m/b.txt")
        r = cli_run(cli, case)
        expect(r, 1, b"", message("Cannot create file", case, "a.txt", "No space left on device"))
        case.unchanged("a.txt", "m/b.txt")
        no_temporaries(case)
    finally:
        subprocess.run(["umount", case.root], check=True)


def case_read_only_file(cli, work):
    prefix, cli = unprivileged(cli, work)
    case = Case(work, "read_only_file")
    three_files(case, "m/ro.txt", mode=0o444)
    case.give_to_nobody()
    r = cli_run(cli, case, prefix)
    expect(r, 1, case.report(("first.txt", 1)),
           message("Cannot create file", case, "m/ro.txt", "Permission denied"))
    converted(case, "first.txt")
    case.unchanged("m/ro.txt", "m/z/last.txt")
    if stat.S_IMODE(os.stat(case.path("m/ro.txt")).st_mode) != 0o444:
        raise AssertionError("the read-only file lost its mode")
    no_temporaries(case)


def case_set_id_bits_not_kept(cli, work):
    # A set-group-ID file gets its bit back once every byte of its new content is written; when
    # that fails (strace fails the run's third fchmod, the one for m/sg.txt), the file is not
    # placed nor reported, and the run stops at it.
    if not shutil.which("strace"):
        raise Skip("no strace to fail a call")
    case = Case(work, "set_id_bits_not_kept")
    three_files(case, "m/sg.txt", mode=0o2644)
    os.chmod(case.path("m/sg.txt"), 0o2644)
    r = cli_run(cli, case, prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchmod",
                                   "-e", "inject=fchmod:error=EPERM:when=3"])
    expect(r, 1, case.report(("first.txt", 1)),
           message("Cannot create file", case, "m/sg.txt", "Operation not permitted"))
    converted(case, "first.txt")
    case.unchanged("m/sg.txt", "m/z/last.txt")
    if stat.S_IMODE(os.stat(case.path("m/sg.txt")).st_mode) != 0o2644:
        raise AssertionError("m/sg.txt lost its set-group-ID bit")
    no_temporaries(case)


def case_unreadable_file(cli, work):
    prefix, cli = unprivileged(cli, work)
    case = Case(work, "unreadable_file")
    three_files(case, "m/secret.txt", mode=0o200)
    case.give_to_nobody()
    r = cli_run(cli, case, prefix)
    expect(r, 1, case.report(("first.txt", 1)),
           message("Cannot open file", case, "m/secret.txt", "Permission denied"))
    converted(case, "first.txt")
    os.chmod(case.path("m/secret.txt"), 0o600)
    case.unchanged("m/secret.txt", "m/z/last.txt")


def case_unwritable_folder(cli, work):
    prefix, cli = unprivileged(cli, work)
    case = Case(work, "unwritable_folder")
    three_files(case, "m/w.txt")
    case.give_to_nobody()
    os.chmod(case.path("m"), 0o555)
    r = cli_run(cli, case, prefix)
    os.chmod(case.path("m"), 0o755)
    expect(r, 1, case.report(("first.txt", 1)),
           message("Cannot create file", case, "m/w.txt", "Permission denied"))
    converted(case, "first.txt")
    case.unchanged("m/w.txt", "m/z/last.txt")
    no_temporaries(case)


def between_scan_and_turn(cli, work, name, act):
    """Runs over a big first file and, while it is being written (the scan is done by then),
    applies act to m/later.txt. Stopping the process makes the timing certain: the first file's
    temporary file is still short of its full size after the stop, so the run is still writing
    it and has not opened m/later.txt yet."""
    big = b"".join(b"%07d .\\QuestDiary\\x.txt\r\n" % i for i in range(1_500_000))  # ~40 MB
    full_size = len(big) + 1_500_000  # a dot more on every line

    def new_files(pid, root):
        """Sizes of the new files the run has open in root: unnamed ones show in /proc as
        "root/#inode (deleted)", named ones as root/.scriptfix-XXXXXX."""
        sizes = []
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds) if os.path.isdir(fds) else []:
            try:
                target = os.readlink(os.path.join(fds, fd))
                if target.startswith(root + "/") and (
                        "/.scriptfix-" in target or target.startswith(root + "/#")):
                    sizes.append(os.stat(os.path.join(fds, fd)).st_size)
            except OSError:
                pass
        return sizes

    def writing(pid, root):
        return any(size < full_size for size in new_files(pid, root))
    for attempt in range(5):
        case = Case(work, name)
        case.write("first.txt", big)
        case.write("m/later.txt")
        p = subprocess.Popen([cli, "quest", case.root], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not new_files(p.pid, case.root):
            if p.poll() is not None or time.monotonic() > deadline:
                break
        p.send_signal(signal.SIGSTOP)
        time.sleep(0.05)  # let the stop take effect before looking
        caught = writing(p.pid, case.root)
        if caught:
            act(case.path("m/later.txt"))
        p.send_signal(signal.SIGCONT)
        out, err = p.communicate(timeout=60)
        if caught:
            return case, subprocess.CompletedProcess(p.args, p.returncode, out, err)
    raise AssertionError("never caught the run while it wrote the first file")


def case_file_vanishes(cli, work):
    case, r = between_scan_and_turn(cli, work, "file_vanishes", os.unlink)
    expect(r, 1, case.report(("first.txt", 1_500_000)),
           message("Cannot open file", case, "m/later.txt", "No such file or directory"))


def case_file_becomes_fifo(cli, work):
    def to_fifo(p):
        os.unlink(p)
        os.mkfifo(p)
    case, r = between_scan_and_turn(cli, work, "file_becomes_fifo", to_fifo)
    expect(r, 1, case.report(("first.txt", 1_500_000)),
           message("Cannot open file", case, "m/later.txt", "No such device or address"))


def case_dangling_link(cli, work):
    case = Case(work, "dangling_link")
    case.write("first.txt")
    os.makedirs(case.path("m"))
    os.symlink("nowhere.txt", case.path("m/dangling.txt"))
    case.write("m/z/last.txt")
    r = cli_run(cli, case)
    expect(r, 1, case.report(("first.txt", 1)),
           message("Cannot open file", case, "m/dangling.txt", "No such file or directory"))
    converted(case, "first.txt")
    case.unchanged("m/z/last.txt")


def case_fifo_and_socket(cli, work):
    case = Case(work, "fifo_and_socket")
    case.write("a.txt")
    os.mkfifo(case.path("pipe.txt"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(case.path("sock.ini"))
    try:
        r = cli_run(cli, case, timeout=20)  # a FIFO that were opened would hang here
    finally:
        s.close()
    expect(r, 0, case.report(("a.txt", 1)), b"")
    converted(case, "a.txt")


def case_folder_loops(cli, work):
    case = Case(work, "folder_loops")
    case.write("a/x.txt")
    os.symlink("..", case.path("a/up"))      # back to the root
    os.symlink(".", case.path("a/self"))     # to itself
    os.symlink("../a", case.path("a/again"))  # to its own folder by another way
    r = cli_run(cli, case, timeout=20)
    expect(r, 0, case.report(("a/x.txt", 1)), b"")
    converted(case, "a/x.txt")


def case_links_leaving_root(cli, work):
    case = Case(work, "links_leaving_root")
    outside = Case(work, "links_leaving_root_outside")
    outside.write("o.txt")
    outside.write("d/o.txt")
    case.write("in.txt")
    os.symlink(outside.path("o.txt"), case.path("out.txt"))
    os.symlink(outside.path("d"), case.path("outdir"))
    os.symlink("in.txt", case.path("alias.txt"))  # inside: rewritten at its target
    r = cli_run(cli, case)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("run failed: %r" % r.stderr)
    lines = r.stdout.splitlines()
    want = {os.fsencode(case.path(n)) + b"   1" + scripts.SUFFIX for n in ("in.txt", "alias.txt")}
    if len(lines) != 1 or lines[0] not in want:
        raise AssertionError("report %r" % r.stdout)
    outside.unchanged("o.txt", "d/o.txt")
    converted(case, "in.txt")
    if not os.path.islink(case.path("alias.txt")):
        raise AssertionError("the link was replaced by a file")


def case_report_to_full_disk(cli, work):
    case = Case(work, "report_to_full_disk")
    case.write("a.txt")
    with open("/dev/full", "wb") as full:
        r = subprocess.run([cli, "quest", case.root], stdout=full, stderr=subprocess.PIPE,
                           timeout=60)
    expect(r, 1, None, b"scriptfix-cli: cannot write the report to standard output\n")
    converted(case, "a.txt")


def case_deeper_than_path_max(cli, work):
    case = Case(work, "deeper_than_path_max")
    limit = os.pathconf(case.root, "PC_PATH_MAX")
    shallow = case.write("shallow.txt")
    # A chain of folders well past the limit, a script file in each; walking it needs
    # descriptors, since the long paths themselves cannot be opened.
    fd = os.open(case.root, os.O_RDONLY)
    path, deep = case.root, []
    try:
        while len(path) < limit + 1000:
            os.mkdir("d" * 200, dir_fd=fd)
            nfd = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd, path = nfd, path + "/" + "d" * 200
            for n in range(60, 260, 40):  # names that reach past the limit at each depth
                name = "q" * n + ".txt"
                f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(f, CHANGE)
                os.close(f)
                deep.append((path + "/" + name, fd, name))
    finally:
        pass
    r = cli_run(cli, case, timeout=60)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr[-200:]))
    reported = set(line.rsplit(b"   ", 1)[0] for line in r.stdout.splitlines())
    if os.fsencode(shallow) not in reported:
        raise AssertionError("the shallow file was not converted")
    for full, _, _ in deep:
        fits = len(os.fsencode(full)) < limit
        if (os.fsencode(full) in reported) != fits:
            raise AssertionError("path of %d bytes %s" % (len(full), "skipped" if fits else
                                                           "reported"))
    skipped = sum(1 for full, _, _ in deep if len(os.fsencode(full)) >= limit)
    print("    %d files within the limit converted, %d beyond it skipped"
          % (len(deep) - skipped, skipped))


def case_single_200mb_line(cli, work):
    case = Case(work, "single_200mb_line")
    size = 200 * 1024 * 1024
    head = b"x" * (size // 2)
    content = head + b".\\QuestDiary" + b"y" * (size - len(head) - 12)
    case.write("big.txt", content)
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", cli, "quest", case.root],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    took = time.monotonic() - start
    peak_kb = int(r.stderr.splitlines()[-1])
    if r.returncode != 0 or r.stdout != case.report(("big.txt", 1)):
        raise AssertionError("exit %d, %r %r" % (r.returncode, r.stdout, r.stderr))
    got = case.read("big.txt")
    if got != head + b"." + content[len(head):] + b"\r\n":
        raise AssertionError("200 MB line not converted exactly")
    print("    %.1f s, peak memory %d MB for a %d MB file" % (took, peak_kb // 1024, size >> 20))


def case_odd_content(cli, work):
    case = Case(work, "odd_content")
    nul = b"a\x00b .\\QuestDiary\x00c\r\n\x00\x00\nQuestDiary\x00"
    case.write("nul.txt", nul)
    bom = "\ufeff#CALL [.\\QuestDiary\\a.txt]\r\nLoadVar x\r\n".encode("utf-16-le")
    case.write("utf16.txt", bom)
    case.write("lf_only.txt", b"x\n.\\QuestDiary\nz")
    case.write("cr_only.txt", b"x\r.\\QuestDiary\rz\r")
    r = cli_run(cli, case)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr))
    expected = {}
    for rel in ("nul.txt", "lf_only.txt", "cr_only.txt"):
        new, n = scripts.convert(case.before[rel])
        expected[os.fsencode(case.path(rel))] = n
        if case.read(rel) != new:
            raise AssertionError("%s: %r" % (rel, case.read(rel)))
    got = {line.rsplit(b"   ", 1)[0]: int(line.rsplit(b"   ", 1)[1][:-len(scripts.SUFFIX)])
           for line in r.stdout.splitlines()}
    if got != expected:
        raise AssertionError("report %r" % r.stdout)
    case.unchanged("utf16.txt")
    r = cli_run(cli, case, rule="harddisk")
    if os.fsencode(case.path("utf16.txt")) in r.stdout:
        raise AssertionError("the UTF-16 file matched a command")
    case.unchanged("utf16.txt")


def case_odd_names(cli, work):
    case = Case(work, "odd_names")
    root = os.fsencode(case.root)
    names = [b"\xc8\xce\xce\xf1.txt",   # 任务 in GBK: not UTF-8
             b"\xff\xfe\x80.ini",        # no encoding at all
             "任务.txt".encode("utf-8"),
             b"a\nb.txt", b"tab\tcr\r.txt"]
    for n in names:
        with open(root + b"/" + n, "wb") as f:
            f.write(CHANGE)
    r = cli_run(cli, case)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr))
    lines = r.stdout.split(b"\n")[:-1]
    if len(lines) != len(names):
        raise AssertionError("%d report lines for %d files: %r" % (len(lines), len(names),
                                                                   r.stdout))
    # A name with control bytes is quoted, its bytes shown as C escapes, so each file keeps to
    # one line that names only it.
    def shown_as(n):
        escaped = n.replace(b"\n", b"\\n").replace(b"\t", b"\\t").replace(b"\r", b"\\r")
        return (escaped != n, escaped)
    shown = {shown_as(n) for n in names}
    got = set()
    for line in lines:
        path, _, count = line.rpartition(b"   ")
        quoted = path.startswith(b'"') and path.endswith(b'"')
        if quoted:
            path = path[1:-1]
        if not path.startswith(root + b"/") or count != b"1" + scripts.SUFFIX:
            raise AssertionError("report line %r" % line)
        got.add((quoted, path[len(root) + 1:]))
    if got != shown:
        raise AssertionError("names shown as %r" % sorted(got))
    for n in names:
        if scripts.read(root + b"/" + n) != CHANGED:
            raise AssertionError("%r not converted" % n)


CASES = [(name[5:], fn) for name, fn in list(globals().items()) if name.startswith("case_")]


def main():
    cli, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    wanted = sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    scripts.keep_journals_in(work)
    passed, failed, skipped = scripts.run_cases(CASES, wanted, "", lambda fn: fn(cli, work))
    shutil.rmtree(work, ignore_errors=True)
    print("faults: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
