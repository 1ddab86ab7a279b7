#!/usr/bin/env python3
"""Runs and undos over one folder take turns, as two real scriptfix-cli processes meet them.

A QuestDiary run over the folder ends; a HardDisk run then starts over it, and while it is going
on (its report is not read, so it waits part way with files placed) an undo, a dry-run undo and a
second run over the folder are refused, each naming the run going on, and change nothing; a run
over another folder goes on. Once the run has ended, the first undo takes back that run, whole,
and the second the QuestDiary run: every run stays undoable. Last, a run killed part way leaves
the folder free: the undo after it restores every file the killed run placed.

usage: cli_turns_test.py BINARY [--wine]
"""

import os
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
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
