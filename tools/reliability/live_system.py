#!/usr/bin/env python3
"""scriptfix-cli on a live Linux server: a program appending to a list file during the run, a
file another program holds open for writing, files of other users with ACLs and extended
attributes, runs interrupted by SIGINT, SIGTERM and SIGHUP (and going on through the ones they
were started with ignored), a low open-file limit, append-only
and immutable folders, a 1 GB file, and names that only differ in a control byte. The trees look
like a server's data folder: GBK bytes, CR LF, Chinese folder names (UTF-8 and GBK bytes).

    live_system.py CLI WORKDIR [--no-big] [--seed S] [--ext4 DIR] [CASE ...]

Run as root; cases that need another user, setfacl or chattr say so and are skipped where the
system cannot do them. WORKDIR must be a folder every user can enter (e.g. under /dev/shm).
Cases that need ext4 (chattr, the 1 GB file) work in DIR, by default build/live-system of the
repository."""

import argparse
import os
import random
import sys
import time

import live_interrupts
import live_limits
import live_owners
import live_writers
import scripts
from live_support import REPO, Skip, remove_tree

# In the order they run.
CASES = [(name[5:], fn) for module in (live_writers, live_owners, live_interrupts, live_limits)
         for name, fn in vars(module).items() if name.startswith("case_")]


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
    unknown = set(opts.cases) - {name for name, _ in CASES}
    if unknown:
        ap.error("no such case: %s" % ", ".join(sorted(unknown)))
    passed = failed = skipped = 0
    for name, fn in CASES:
        if opts.cases and name not in opts.cases:
            continue
        start = time.monotonic()
        # A state folder of its own: what one case keeps (twenty runs of a writer) is never
        # trimmed, with its message, by the run of another.
        scripts.keep_journals_in(os.path.join(work, "journals", name))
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
