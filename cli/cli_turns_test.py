#!/usr/bin/env python3
"""Runs and undos over one folder take turns, as two real scriptfix-cli processes meet them.

A QuestDiary run over the folder ends; a HardDisk run then starts over it, and while it is going
on (its report is not read, so it waits part way with files placed) an undo, a dry-run undo and a
second run over the folder are refused, each naming the run going on, and change nothing; a run
over another folder goes on. Once the run has ended, the first undo takes back that run, whole,
and the second the QuestDiary run: every run stays undoable. Last, a run killed part way leaves
the folder free: the undo after it restores every file the killed run placed.

Natively the turn is on the folders themselves, so it holds whoever starts the other run: a run
with another state folder, one as another account (as root: nobody), one in another PID
namespace (as root: unshare) is refused as well, named as this system sees it, and a run over a
folder inside or around the one in use waits its turn too. A lock file of the state folder that
cannot be taken (a folder or a link in its place, locks/ a plain file or immutable) stops the
run before it reads a file, naming the file and the cause.

usage: cli_turns_test.py BINARY [--wine]
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FILES = 2000  # their report lines, some 100 KB, more than a pipe holds
ORIGINAL = b"LoadVar x\r\n#CALL [.\\QuestDiary\\a.txt] @a\r\n"


def main():
    cli = os.path.realpath(sys.argv[1])
    wine = sys.argv[2:] == ["--wine"]
    top = tempfile.mkdtemp(prefix="sf-turns-")
    env = dict(os.environ)
    if not wine:
        env["XDG_STATE_HOME"] = os.path.join(top, "state")

    def arg(path):
        return "Z:" + path.replace("/", "\\") if wine else path

    def command(args):
        return (["/usr/lib/wine/wine64", cli] if wine else [cli]) + args

    def run(*args):
        return subprocess.run(command(list(args)), env=env, capture_output=True)

    def start(*args):
        # Unbuffered: a line read first leaves the rest of the report in the pipe.
        return subprocess.Popen(command(list(args)), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0)

    data = os.path.join(top, "data")
    other = os.path.join(top, "other")

    def snapshot():
        return {name: open(os.path.join(data, name), "rb").read()
                for name in sorted(os.listdir(data))}

    def refused(r, what):
        err = r.stderr.decode("utf-8", "replace")
        assert r.returncode == 1, "%s: exit %d, %s" % (what, r.returncode, err)
        expected = 'Cannot start on "%s". A harddisk run over it is going on (process ' % (
            data.replace("/", "\\") if wine else data)
        assert expected in err.replace("Z:", "") or expected in err, "%s: %s" % (what, err)
        assert "try again once it has ended" in err, err
        return err

    try:
        os.makedirs(data)
        os.makedirs(other)
        for i in range(FILES):
            with open(os.path.join(data, "f%04d.txt" % i), "wb") as f:
                f.write(ORIGINAL)
        with open(os.path.join(other, "o.txt"), "wb") as f:
            f.write(ORIGINAL)
        r = run("quest", arg(data))
        assert r.returncode == 0, r.stderr
        after_quest = snapshot()
        assert after_quest != {n: ORIGINAL for n in after_quest}

        going = start("harddisk", arg(data))
        first = going.stdout.readline()  # the run holds the folder from before its scan
        assert first, going.stderr.read()
        err = refused(run("undo", arg(data)), "undo")
        if not wine:
            assert "(process %d, started " % going.pid in err, err
        refused(run("--dry-run", "undo", arg(data)), "dry-run undo")
        refused(run("harddisk", arg(data)), "second run")
        r = run("harddisk", arg(other))
        assert r.returncode == 0, "a run over another folder: %s" % r.stderr
        out, err = going.communicate()
        assert going.returncode == 0, err
        lines = (first + out).count(b"\n")
        assert lines == FILES, "%d files reported: %s" % (lines, err)
        # Nothing restored by the refused undo, nothing converted twice by the refused run.
        after_harddisk = {n: b.replace(b"LoadVar x\r\n", b"LoadVar x HardDisk\r\n")
                          for n, b in after_quest.items()}
        assert snapshot() == after_harddisk, "a refused command changed files"

        r = run("undo", arg(data))
        assert r.returncode == 0, r.stderr
        assert r.stdout.count(b"\n") == FILES, r.stdout[-200:]
        assert snapshot() == after_quest, "the undo did not take back the HardDisk run"
        r = run("undo", arg(data))
        assert r.returncode == 0, r.stderr
        assert snapshot() == {n: ORIGINAL for n in after_quest}, "the QuestDiary run is lost"

        # Killed while it holds the folder: the system lets go of the lock with the process.
        killed = start("harddisk", arg(data))
        assert killed.stdout.readline()
        killed.kill()
        killed.wait()
        placed = [n for n, b in snapshot().items() if b != ORIGINAL]
        assert placed, "the killed run placed nothing"
        deadline = time.monotonic() + 20  # Wine's server notices the end a moment later
        while True:
            r = run("undo", arg(data))
            if r.returncode != 1 or b"is going on" not in r.stderr:
                break
            assert time.monotonic() < deadline, "the killed run's lock was never let go of"
            time.sleep(0.2)
        assert r.returncode == 0, r.stderr
        assert snapshot() == {n: ORIGINAL for n in after_quest}, "a file of the killed run kept"
        if not wine:
            whoever_starts(cli, top, env)
            broken_lock_files(cli, top, env)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


def tree(folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(FILES):
        with open(os.path.join(folder, "f%04d.txt" % i), "wb") as f:
            f.write(ORIGINAL)


def contents(folder):
    return {n: open(os.path.join(folder, n), "rb").read()
            for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))}


class Holder:
    """A harddisk run that holds its folder: its report is not read, so it waits part way."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, bufsize=0)
        assert self.process.stdout.readline(), self.process.stderr.read()

    def end(self):
        out, err = self.process.communicate()
        assert self.process.returncode == 0, err


def refusal(r, folder, over, what="A run or undo", process=None):
    """The run was refused, naming what holds the turn; returns the process it names."""
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 1, "exit %d: %s" % (r.returncode, err)
    m = re.fullmatch(r'Cannot start on "(.*)"\. (.*) over (.*) is going on \((.*)\); '
                     r"try again once it has ended\.?\n", err)
    assert m, err
    assert m.group(1) == folder and m.group(2) == what and m.group(3) == over, err
    if process is not None:
        assert re.fullmatch(process, m.group(4)), err
    return m.group(4)


def whoever_starts(cli, top, env):
    # Another state folder: the lock file there is free, the folder's turn is not.
    data = os.path.join(top, "both")
    tree(data)
    held = Holder([cli, "harddisk", data], env)
    other_state = dict(env, XDG_STATE_HOME=os.path.join(top, "state2"))
    r = subprocess.run([cli, "harddisk", data], env=other_state, capture_output=True)
    refusal(r, data, "it", process=r"process %d, started .+" % held.process.pid)
    r = subprocess.run([cli, "undo", data], env=other_state, capture_output=True)
    refusal(r, data, "it", process=r"process %d, started .+" % held.process.pid)
    held.end()

    # Nested folders, either way round; the note of a folder around it is this state folder's.
    nest = os.path.join(top, "nest")
    inner = os.path.join(nest, "in")
    tree(inner)
    held = Holder([cli, "harddisk", inner], env)
    r = subprocess.run([cli, "harddisk", nest], env=env, capture_output=True)
    refusal(r, nest, "a folder inside it", process=r"process %d, started .+" % held.process.pid)
    held.end()
    tree(nest)
    held = Holder([cli, "harddisk", nest], env)
    r = subprocess.run([cli, "quest", inner], env=env, capture_output=True)
    refusal(r, inner, 'a folder around it ("%s")' % nest, what="A harddisk run",
            process=r"process %d, started .+" % held.process.pid)
    held.end()
    # Each run over it once, whole; the refused one not at all.
    twice = ORIGINAL.replace(b"x\r\n", b"x HardDisk HardDisk\r\n")
    assert set(contents(inner).values()) == {twice}, "a refused run changed files"

    if os.geteuid() != 0:
        print("another account and another PID namespace: skipped (not root)")
        return
    # Another account: root's run and nobody's over one folder take turns either way.
    os.chmod(top, 0o755)
    shared = os.path.join(top, "shared")
    tree(shared)
    nobody_state = os.path.join(top, "nobody-state")
    os.makedirs(nobody_state)
    for folder in (shared, nobody_state):
        subprocess.run(["chown", "-R", "nobody:nogroup", folder], check=True)
    # nobody may not enter the build tree (a clone under a private folder): a copy it can run.
    nobody_cli = os.path.join(top, "scriptfix-cli-nobody")
    shutil.copy(cli, nobody_cli)
    os.chmod(nobody_cli, 0o755)
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
                 "PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + nobody_state, nobody_cli]
    held = Holder([cli, "harddisk", shared], env)
    r = subprocess.run(as_nobody + ["harddisk", shared], capture_output=True)
    refusal(r, shared, "it", process=r"process %d, started .+" % held.process.pid)
    held.end()
    held = Holder(as_nobody + ["harddisk", shared], env)
    r = subprocess.run([cli, "undo", shared], env=env, capture_output=True)
    refusal(r, shared, "it", process=r"process %d, started .+" % held.process.pid)
    held.end()

    # Another PID namespace: named by the pid this namespace knows it by, never "process 1".
    unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
    if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
        print("another PID namespace: skipped (no new PID namespace can be made here)")
        return
    space = os.path.join(top, "space")
    tree(space)
    held = Holder(unshare + [cli, "harddisk", space], env)
    children = open("/proc/%d/task/%d/children" % (held.process.pid, held.process.pid)).read()
    [inside] = children.split()
    r = subprocess.run([cli, "harddisk", space], env=env, capture_output=True)
    refusal(r, space, "it", what="A harddisk run", process=r"process %s, started .+" % inside)
    held.end()
    held = Holder([cli, "harddisk", space], env)
    r = subprocess.run(unshare + [cli, "harddisk", space], env=env, capture_output=True)
    refusal(r, space, "it", what="A harddisk run",
            process=re.escape("a process in another PID namespace"))
    held.end()


def broken_lock_files(cli, top, env):
    data = os.path.join(top, "locked")
    tree(data)
    before = contents(data)
    state = os.path.join(top, "broken-state")
    locks = os.path.join(state, "scriptfix", "locks")
    name = hashlib.sha256(os.path.realpath(data).encode()).hexdigest()[:16] + ".lock"
    lock = os.path.join(locks, name)

    def folder():
        os.makedirs(lock)

    def link():
        os.makedirs(locks)
        os.symlink(os.path.join(top, "elsewhere"), lock)

    def plain_file():
        os.makedirs(os.path.dirname(locks))
        open(locks, "wb").close()

    def immutable():
        os.makedirs(locks)
        subprocess.run(["chattr", "+i", locks], check=True)

    cases = [(folder, "Is a directory"), (link, "Too many levels of symbolic links"),
             (plain_file, "Not a directory")]
    if os.geteuid() == 0:
        cases.append((immutable, "Operation not permitted"))
    for make, cause in cases:
        make()
        try:
            r = subprocess.run([cli, "harddisk", data], env=dict(env, XDG_STATE_HOME=state),
                               capture_output=True)
        finally:
            if make is immutable:
                subprocess.run(["chattr", "-i", locks], check=True)
            shutil.rmtree(state)
        err = r.stderr.decode("utf-8", "replace")
        expected = 'Cannot create file "%s". %s' % (lock, cause)
        assert r.returncode == 1 and err.rstrip(".\n") == expected, \
            "%s: exit %d, %s" % (make.__name__, r.returncode, err)
        assert not r.stdout and contents(data) == before, "%s: files changed" % make.__name__


if __name__ == "__main__":
    main()
