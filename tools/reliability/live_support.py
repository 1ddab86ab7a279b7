"""What the live-system cases share: the server-like trees, the run of scriptfix-cli and its
report, scratch folders on ext4, and running as nobody."""

import grp
import os
import pwd
import shutil
import subprocess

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

    def marked(self, *rels):
        for rel in rels:
            want = scripts.convert(self.before[rel], scripts.hard_disk_rule)[0]
            if self.read(rel) != want:
                raise AssertionError("%s not rewritten as the rule says" % rel)

    def no_temporaries(self):
        left = temporaries(self.root)
        if left:
            raise AssertionError("temporary files left: %s" % left[:5])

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
