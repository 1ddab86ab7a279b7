#!/usr/bin/env python3
"""Links as a Wine user meets them: real Unix symlinks, made here from the Linux side, in a tree
that scriptfix-cli.exe rewrites under Wine (ANSI code page 936). Wine shows a Unix file link as a
plain file, so each case checks, for a real run and for a dry run, that a file is rewritten only
at its target, that the link stays a link, that nothing outside the chosen folder changes and that
no file is lost.

    wine_links.py CLI_EXE WINEPREFIX [CASE ...]"""

import os
import shutil
import subprocess
import sys
import tempfile

import scripts

WINE = "/usr/lib/wine/wine64"
CHANGE = b"#CALL [.\\QuestDiary\\main.txt] @main\r\n"
CHANGED = b"#CALL [..\\QuestDiary\\main.txt] @main\r\n"
SUFFIX = "处修改".encode("gbk")


def win(path):
    return "Z:" + path.replace("/", "\\")


def snapshot(top):
    """Every entry below top: a link as its target, a file as its bytes, a folder as None."""
    found = {}
    for folder, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(folder, n)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                found[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                found[rel] = ("folder", None)
            else:
                with open(p, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


class Case:
    """A root with files and links, and a sibling folder "outside" that must never change."""

    def __init__(self, base, name, files, links, outside=None):
        self.top = os.path.join(base, name)
        shutil.rmtree(self.top, ignore_errors=True)
        self.root = os.path.join(self.top, "root")
        os.makedirs(self.root)
        os.makedirs(os.path.join(self.top, "outside"))
        for rel, content in files.items():
            self.write(os.path.join(self.root, rel), content)
        for rel, content in (outside or {}).items():
            self.write(os.path.join(self.top, "outside", rel), content)
        for rel, target in links.items():
            os.symlink(target, os.path.join(self.root, rel))
        self.before = snapshot(self.top)

    @staticmethod
    def write(path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def run(self, env, *args):
        return subprocess.run([WINE, env["CLI"]] + list(args) + ["quest", win(self.root)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)

    def reported(self, r):
        """The report's paths, relative to the root, with '/'."""
        prefix = win(self.root).encode("gbk") + b"\\"
        paths = []
        for line in r.stdout.split(b"\n")[:-1]:
            path, _, count = line.rpartition(b"   ")
            if not path.startswith(prefix) or not count.endswith(SUFFIX):
                raise AssertionError("report line %r" % line)
            paths.append(path[len(prefix):].decode("gbk").replace("\\", "/"))
        return paths

    def check(self, changed):
        """changed: the files (relative to the top) whose content must now be converted; every
        other entry, links and the outside folder included, must be as it was."""
        now = snapshot(self.top)
        want = dict(self.before)
        for rel in changed:
            kind, content = want[rel]
            if kind != "file" or content != CHANGE:
                raise AssertionError("bad case: %s is no file to convert" % rel)
            want[rel] = ("file", CHANGED)
        lost = sorted(set(want) - set(now))
        if lost:
            raise AssertionError("lost: %s" % lost)
        extra = sorted(set(now) - set(want))
        if extra:
            raise AssertionError("new entries (temporary files?): %s" % extra)
        wrong = sorted(rel for rel in want if now[rel] != want[rel])
        if wrong:
            raise AssertionError("changed: %s" % ", ".join(
                "%s is %r, expected %r" % (rel, now[rel], want[rel]) for rel in wrong))


def expect_run(case, env, allowed, changed):
    """A dry run changes nothing; the real run then exits 0, reports each changed file once by
    one of its allowed names, and leaves exactly `changed` converted; the dry run reported
    exactly what the real run did."""
    dry = case.run(env, "--dry-run")
    if dry.returncode != 0 or dry.stderr:
        raise AssertionError("dry run: exit %d, %r" % (dry.returncode, dry.stderr))
    case.check([])
    r = case.run(env)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("exit %d, %r" % (r.returncode, r.stderr))
    paths = case.reported(r)
    stray = [p for p in paths if p not in allowed]
    if stray or len(paths) != len(changed):
        raise AssertionError("report %s, expected %d of %s" % (paths, len(changed), allowed))
    case.check(changed)
    if dry.stdout != r.stdout:
        raise AssertionError("dry run reports %s, the run %s" % (case.reported(dry), paths))


def case_file_link_before_its_target(base, env):
    case = Case(base, "before", {"z_real.txt": CHANGE}, {"a_link.txt": "z_real.txt"})
    expect_run(case, env, ["a_link.txt", "z_real.txt"], ["root/z_real.txt"])


def case_file_link_after_its_target(base, env):
    case = Case(base, "after", {"a_real.txt": CHANGE}, {"z_link.txt": "a_real.txt"})
    expect_run(case, env, ["z_link.txt", "a_real.txt"], ["root/a_real.txt"])


def case_file_link_into_a_subfolder(base, env):
    case = Case(base, "into_sub", {"sub/real.ini": CHANGE}, {"link.ini": "sub/real.ini"})
    expect_run(case, env, ["link.ini", "sub/real.ini"], ["root/sub/real.ini"])


def case_file_link_out(base, env):
    case = Case(base, "file_out", {"in.txt": CHANGE}, {"b_out.txt": "../outside/o.txt"},
                outside={"o.txt": CHANGE})
    expect_run(case, env, ["in.txt"], ["root/in.txt"])


def case_file_link_out_through_a_folder_link_in(base, env):
    case = Case(base, "file_out_via_folder", {"real/in.txt": CHANGE},
                {"dlink": "real", "real/out.txt": "../../outside/o.txt"},
                outside={"o.txt": CHANGE})
    expect_run(case, env, ["real/in.txt", "dlink/in.txt"], ["root/real/in.txt"])


def case_folder_link_in(base, env):
    case = Case(base, "folder_in", {"real/x.txt": CHANGE}, {"dlink": "real"})
    expect_run(case, env, ["real/x.txt", "dlink/x.txt"], ["root/real/x.txt"])


def case_folder_link_out(base, env):
    case = Case(base, "folder_out", {"in.txt": CHANGE}, {"dout": "../outside"},
                outside={"o.txt": CHANGE, "deeper/p.ini": CHANGE})
    expect_run(case, env, ["in.txt"], ["root/in.txt"])


def case_dangling_link(base, env):
    # Wine does not list a link it cannot follow.
    case = Case(base, "dangling", {"a.txt": CHANGE}, {"dang.txt": "nowhere.txt"})
    expect_run(case, env, ["a.txt"], ["root/a.txt"])


def case_link_loops(base, env):
    case = Case(base, "loops", {"a.txt": CHANGE, "sub/b.txt": CHANGE},
                {"loop1.txt": "loop2.txt", "loop2.txt": "loop1.txt", "sub/up": ".."})
    expect_run(case, env, ["a.txt", "sub/b.txt", "sub/up/a.txt", "sub/up/sub/b.txt"],
               ["root/a.txt", "root/sub/b.txt"])


CASES = [(name[5:], fn) for name, fn in list(globals().items()) if name.startswith("case_")]


def main():
    cli, prefix = (os.path.abspath(a) for a in sys.argv[1:3])
    wanted = sys.argv[3:]
    env = dict(os.environ, WINEPREFIX=prefix, LC_ALL="zh_CN.UTF-8", WINEDEBUG="-all", CLI=cli)
    base = tempfile.mkdtemp(prefix="sf-wine-links-", dir=os.path.dirname(cli))
    try:
        failed = scripts.run_cases(CASES, wanted, "wine links ", lambda fn: fn(base, env))[1]
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("wine links: %d cases, %d failed" % (len(CASES) if not wanted else len(wanted), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
