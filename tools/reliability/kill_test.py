#!/usr/bin/env python3
"""Kill test: a changing scriptfix-cli run over a tree of a few thousand script files is killed
with SIGKILL at a random moment, over and over. After each kill every script file must be its
original bytes or its fully converted bytes (none missing, none torn), every report line printed
so far must name a converted file, and no leftover may look like a script file. A second run
then completes the job, reporting exactly the files still unconverted. Then undo takes the runs
back: the first undo restores exactly the files the second run converted; the second, itself
killed at a random moment and then run again, restores exactly those the killed run had
converted, and leaves every original back with nothing stray, its temporary files and the
killed run's removed.

    kill_test.py CLI WORKDIR [--kills N] [--files N] [--seed S]

The seed is printed; pass it again to replay the same tree and the same kill moments. The runs'
undo journal is kept in WORKDIR/state."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import scripts


def report_lines(out: bytes, root: str):
    """{relative path: count} of the complete report lines in out."""
    got = {}
    for line in out.split(b"\n")[:-1]:  # a line cut by the kill is not complete
        path, sep, rest = line.partition(b"   ")
        if not sep or not rest.endswith(scripts.SUFFIX):
            raise AssertionError("not a report line: %r" % line)
        rel = os.path.relpath(os.fsdecode(path), root)
        if rel in got:
            raise AssertionError("reported twice: %s" % rel)
        got[rel] = int(rest[: -len(scripts.SUFFIX)])
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("workdir")
    ap.add_argument("--kills", type=int, default=100)
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 30)
    print("kill test: seed %d (replay with --seed %d), %d files, %d kills"
          % (seed, seed, a.files, a.kills), flush=True)
    rng = random.Random(seed)

    root = os.path.join(a.workdir, "tree")
    shutil.rmtree(a.workdir, ignore_errors=True)
    os.makedirs(root)
    state_folder = os.path.join(a.workdir, "state")
    os.environ["XDG_STATE_HOME"] = state_folder  # never the user's own
    original = scripts.make_tree(root, a.files, seed)
    converted, counts = {}, {}
    for rel, content in original.items():
        if scripts.is_script(rel):
            new, n = scripts.convert(content)
            if new is not None:
                converted[rel], counts[rel] = new, n
    print("tree: %d files, %d to change, %.1f MB"
          % (len(original), len(converted), sum(map(len, original.values())) / 1e6), flush=True)

    def state():
        """Checks the tree; returns (converted files, leftover names)."""
        done, leftovers = set(), []
        present = set(scripts.all_files(root))
        missing = set(original) - present
        if missing:
            raise AssertionError("missing after kill: %s" % sorted(missing)[:5])
        for rel in present - set(original):
            if scripts.is_script(rel):
                raise AssertionError("leftover taken for a script file: %s" % rel)
            leftovers.append(rel)
        for rel, content in original.items():
            now = scripts.read(os.path.join(root, rel))
            if now == content:
                continue
            if rel in converted and now == converted[rel]:
                done.add(rel)
                continue
            raise AssertionError("torn file %s: %d bytes, original %d, converted %s"
                                 % (rel, len(now), len(content),
                                    len(converted[rel]) if rel in converted else "-"))
        return done, leftovers

    # One full run for the length of a run, and as a check of the model against the tool.
    start = time.monotonic()
    full = scripts.run([a.cli, "quest", root])
    length = time.monotonic() - start
    if full.returncode != 0:
        raise AssertionError("full run failed: %r" % full.stderr)
    done, _ = state()
    if done != set(converted) or report_lines(full.stdout, root) != counts:
        raise AssertionError("the full run does not give the expected conversion")
    # One full undo for the length of an undo, and as a check that it restores every file.
    start = time.monotonic()
    back = scripts.run([a.cli, "undo", root])
    undo_length = time.monotonic() - start
    if back.returncode != 0 or scripts.undo_lines(back.stdout, root) != set(converted):
        raise AssertionError("the full undo failed: %r" % back.stderr)
    done, leftovers = state()
    if done or leftovers:
        raise AssertionError("the full undo left %d converted files, %r"
                             % (len(done), leftovers[:5]))
    shutil.rmtree(state_folder)
    print("a full run takes %.2f s, a full undo %.2f s; killing at random moments in them"
          % (length, undo_length), flush=True)

    leftover_total, partial = 0, 0
    for k in range(a.kills):
        moment = rng.uniform(0, length)
        out_path = os.path.join(a.workdir, "out")
        with open(out_path, "wb") as out:
            p = subprocess.Popen([a.cli, "quest", root], stdout=out, stderr=subprocess.DEVNULL)
            time.sleep(moment)
            p.send_signal(signal.SIGKILL)
            p.wait()
        try:
            done, leftovers = state()
            reported = report_lines(scripts.read(out_path), root)
            wrong = {rel for rel in reported if rel not in done or reported[rel] != counts[rel]}
            if wrong:
                raise AssertionError("reported but not converted: %s" % sorted(wrong)[:5])
            # The second run must do exactly what is left, leftovers notwithstanding.
            second = scripts.run([a.cli, "quest", root])
            if second.returncode != 0:
                raise AssertionError("second run failed: %r" % second.stderr)
            rest = report_lines(second.stdout, root)
            expect = {rel: counts[rel] for rel in converted if rel not in done}
            if rest != expect:
                raise AssertionError("second run reported %d files, expected %d"
                                     % (len(rest), len(expect)))
            # It also removes what the killed run left: those files are marked as its own.
            after, later = state()
            if after != set(converted) or later:
                raise AssertionError("second run did not finish the job cleanly: %d converted "
                                     "of %d, %r left" % (len(after), len(converted), later[:5]))
            # Undo takes back the second run: exactly what it converted.
            if rest:
                first = scripts.run([a.cli, "undo", root])
                if first.returncode != 0 or scripts.undo_lines(first.stdout, root) != set(rest):
                    raise AssertionError("undo of the second run: status %d, %r"
                                         % (first.returncode, first.stderr))
                if state()[0] != done:
                    raise AssertionError("undo of the second run touched the killed run's files")
            # Then the killed run, the undo killed too at a random moment and run again.
            undo_moment = rng.uniform(0, undo_length)
            with open(out_path, "wb") as out:
                p = subprocess.Popen([a.cli, "undo", root], stdout=out, stderr=subprocess.DEVNULL)
                time.sleep(undo_moment)
                p.send_signal(signal.SIGKILL)
                p.wait()
            half, _ = state()
            restored = scripts.undo_lines(scripts.read(out_path), root)
            if restored - done or restored & half:
                raise AssertionError("the killed undo named files it had not restored")
            again = scripts.run([a.cli, "undo", root])
            # 2: nothing left to undo, the killed undo had finished (or the killed run kept no
            # journal, having converted nothing); the checks below hold either way.
            if again.returncode not in (0, 2):
                raise AssertionError("undo again: status %d, %r" % (again.returncode, again.stderr))
            restored |= scripts.undo_lines(again.stdout, root)
            # A file the killed undo put back just before the kill is named by neither undo (the
            # second finds it restored already); that every file is back the check below shows.
            if not restored <= done:
                raise AssertionError("the undos named %d files the killed run did not convert"
                                     % len(restored - done))
            final, stray = state()
            if final or stray:
                raise AssertionError("after undo: %d converted, stray %r" % (len(final), stray[:5]))
        except AssertionError as e:
            print("FAIL at kill %d (seed %d, %.3f s): %s" % (k + 1, seed, moment, e))
            return 1
        if 0 < len(done) < len(converted):
            partial += 1
        leftover_total += len(leftovers)
        print("kill %3d at %.3f s: %4d of %d converted, %d leftover temporary file(s); undo "
              "killed at %.3f s" % (k + 1, moment, len(done), len(converted), len(leftovers),
                                    undo_moment), flush=True)
        shutil.rmtree(state_folder, ignore_errors=True)  # every run in it is undone

    print("kill test passed: %d kills (%d mid-run), %d leftover temporary files in all, none "
          "torn, missing or taken for a script; every kill undone to the originals"
          % (a.kills, partial, leftover_total))
    shutil.rmtree(a.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
