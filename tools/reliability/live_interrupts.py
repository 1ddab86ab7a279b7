"""The live-system cases of runs cut short: SIGINT, SIGTERM and SIGHUP at random moments, and a
killed run's leftovers."""

import os
import random
import signal
import subprocess
import time

import scripts
from live_support import (
    tree_state, Tree, remove_tree, temporaries, cli_run, parse_report, expected_conversion,
    server_tree)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def started_with(*ignored):
    """A child's preexec_fn: the stop signals ignored as given, the others at their default,
    whatever this script was started with (nohup ignores SIGHUP, a background job SIGINT), since
    scriptfix-cli keeps a signal ignored that is ignored when it starts."""
    def preexec():
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN if signum in ignored else signal.SIG_DFL)
    return preexec


# ---- interrupted runs ---------------------------------------------------------------------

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
    for signum in STOP_SIGNALS:
        name = signal.Signals(signum).name
        for k in range(10):
            moment = rng.uniform(0, 0.9 * length)
            out_path = os.path.join(work, "interrupted.out")
            with open(out_path, "wb") as out:
                p = subprocess.Popen([cli, "quest", root], stdout=out, stderr=subprocess.PIPE,
                                     preexec_fn=started_with())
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


def case_interrupted_undo(cli, work, opts):
    # Ctrl+C during an undo stops it at the next file, as it stops a run: strace sends SIGINT as
    # the undo enters its Kth rename, in its first batch. Every file printed holds its original,
    # the others what the run wrote; the next undo takes back the rest.
    tree = Tree(work, "interrupted_undo")
    made = server_tree(tree.root, 2000, opts.seed)
    changes = expected_conversion(made, scripts.hard_disk_rule)
    if len(changes) < 400:
        raise AssertionError("the tree has %d files that change, too few for two batches"
                             % len(changes))
    first = cli_run(cli, tree.root)
    if first.returncode != 0:
        raise AssertionError("the run failed: %r" % first.stderr)
    k = random.Random(opts.seed).randint(1, 100)
    stopped = cli_run(cli, tree.root, "undo", prefix=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
        "-e", "inject=renameat2:signal=INT:when=%d" % k], preexec_fn=started_with())
    if stopped.returncode != -signal.SIGINT:
        raise AssertionError("an undo sent SIGINT at rename %d ended with status %d (%r)"
                             % (k, stopped.returncode, stopped.stderr[:200]))
    restored = scripts.undo_lines(stopped.stdout, tree.root)
    converted = tree_state(tree.root, made, changes)
    if not restored or restored & converted or len(restored) + len(converted) != len(changes):
        raise AssertionError("an undo stopped at rename %d restored %d files and left %d of %d "
                             "converted" % (k, len(restored), len(converted), len(changes)))
    again = cli_run(cli, tree.root, "undo")
    if again.returncode != 0 or scripts.undo_lines(again.stdout, tree.root) != converted:
        raise AssertionError("the next undo did not take back the rest: %d, %r"
                             % (again.returncode, again.stderr[:200]))
    if tree_state(tree.root, made, changes):
        raise AssertionError("files still converted after the second undo")
    print("    SIGINT at the undo's rename %d: %d of %d restored, the next undo the other %d"
          % (k, len(restored), len(changes), len(converted)))
    remove_tree(tree.root)


def case_ignored_signals(cli, work, opts):
    # A signal ignored when the run starts stays ignored: under nohup a closed terminal's SIGHUP,
    # in a background job Ctrl+C's SIGINT, must not stop it half-way (a HardDisk run pressed
    # again would mark the files done twice). strace sends the signal as the run enters its Kth
    # rename, in its first batch; the run goes on to the end and converts every file once.
    tree = Tree(work, "ignored_signals")
    made = server_tree(tree.root, 2000, opts.seed)
    changes = expected_conversion(made, scripts.hard_disk_rule)
    if len(changes) <= 100:
        raise AssertionError("the tree has %d files that change, too few" % len(changes))
    k = random.Random(opts.seed).randint(1, 100)
    for signum, as_by in ((signal.SIGHUP, "nohup"), (signal.SIGINT, "a background job")):
        name = signal.Signals(signum).name
        r = cli_run(cli, tree.root, prefix=[
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
            "-e", "inject=renameat2:signal=%s:when=%d" % (name[3:], k)],
            preexec_fn=started_with(signum))
        if r.returncode != 0:
            raise AssertionError("a run started with %s ignored, as by %s, and sent it at rename %d "
                                 "ended with status %d (%r)"
                                 % (name, as_by, k, r.returncode, r.stderr[:200]))
        done = tree_state(tree.root, made, changes)
        if done != set(changes) or parse_report(r.stdout, tree.root) != {
                rel: n for rel, (_, n) in changes.items()}:
            raise AssertionError("a run that ignored %s converted %d of %d files"
                                 % (name, len(done), len(changes)))
        print("    %s ignored, as by %s, sent at rename %d: all %d files converted once"
              % (name, as_by, k, len(changes)))
        restore(tree.root, made, done)
    remove_tree(tree.root)


def case_killed_run_leftovers(cli, work, opts):
    # The kill lands where a temporary file surely has a name: strace sends SIGKILL as the run
    # enters the rename that would put a rewritten file in place (a new file has no name before
    # that wherever the file system allows it, so a kill timed from outside would rarely find one),
    # and as it enters the removal of an original the swap of names left under a temporary name,
    # unmarked. The next run removes either, as its own.
    for call, where in (("renameat2", "as it placed a file"),
                        ("unlinkat", "between a swap of names and the original's removal")):
        tree = Tree(work, "killed_run_leftovers")
        made = server_tree(tree.root, 200, opts.seed)
        changes = expected_conversion(made, scripts.hard_disk_rule)
        placed_before = random.Random(opts.seed).randrange(len(changes))
        r = cli_run(cli, tree.root, prefix=[
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
            "-e", "inject=%s:signal=KILL:when=%d" % (call, placed_before + 1)])
        if r.returncode == 0:
            raise AssertionError("the run was not killed at %s %d of %d"
                                 % (call, placed_before + 1, len(changes)))
        left = temporaries(tree.root)
        if len(left) != 1:
            raise AssertionError("a run killed %s left %d temporary files: %s"
                                 % (where, len(left), left[:3]))
        second = cli_run(cli, tree.root)
        if second.returncode != 0:
            raise AssertionError("the next run failed: %r" % second.stderr)
        still = temporaries(tree.root)
        if still:
            raise AssertionError("after a run killed %s the next run left %d of the %d temporary "
                                 "files: %s" % (where, len(still), len(left), still[:3]))
        remove_tree(tree.root)
