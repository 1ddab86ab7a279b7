"""Shared by the reliability scripts: an independent model of the conversion (line model, the
QuestDiary and HardDisk rules, code page 936), a generator of script trees, and small file
helpers."""

import os
import random
import re
import subprocess

LEAD = set(range(0x81, 0xFF))
SUFFIX = "处修改".encode("utf-8")


def split_lines(content: bytes):
    lines, start, k = [], 0, 0
    while k < len(content):
        c = content[k]
        if c in (0x0D, 0x0A):
            lines.append(content[start:k])
            if c == 0x0D and k + 1 < len(content) and content[k + 1] == 0x0A:
                k += 1
            start = k + 1
        k += 1
    if start < len(content):
        lines.append(content[start:])
    return lines


def is_trail(s: bytes, i: int) -> bool:
    run = 0
    while i - 1 - run >= 0 and s[i - 1 - run] in LEAD:
        run += 1
    return run % 2 == 1


def upper(s: bytes) -> bytes:
    return bytes(c - 32 if 0x61 <= c <= 0x7A else c for c in s)


def quest_rule(line: bytes):
    u = upper(line)
    for relative in (b"..\\QUESTDIARY", b"../QUESTDIARY"):
        at = u.find(relative)
        while at >= 0:
            if not is_trail(u, at):
                return None
            at = u.find(relative, at + 1)
    a = u.find(b".\\QUESTDIARY")
    if a >= 0:
        return line[:a] + b"." + line[a:]
    c = u.find(b"QUESTDIARY")
    if c >= 0:
        return line[:c] + b"..\\" + line[c:]
    return None


HARD_DISK_COMMANDS = [
    "LoadVar", "SaveVar", "ADDNAMELIST", "ADDGUILDLIST", "ADDACCOUNTLIST", "ADDIPLIST",
    "DELNAMELIST", "DELGUILDLIST", "DELACCOUNTLIST", "DELIPLIST", "CHECKNAMELIST",
    "CHECKACCOUNTLIST", "CHECKIPLIST", "CHECKGUILDLIST", "AddNameDateList", "DelNameDateList",
    "ClearNameList", "CheckAccountIPList", "CheckNameIPList", "CheckCodeList", "AddUseDateList",
    "DelUseDateList", "INI_RELOAD", "ADDLINELIST", "DELLINELIST", "CHECKSTRINGLIST",
    "ReadRandomLine", "ReadRandomStr", "DelCodeList", "WriteLineList", "DeleteLineList",
    "ReadLine", "DeleteLine", "WriteLine", "InsertLine", "CheckNameListPostion",
    "CheckUserDateType", "CheckNameDateList",
]
_UPPER = bytes(c - 32 if 0x61 <= c <= 0x7A else c for c in range(256))
# Any command anywhere, by upper-cased bytes; a hit is then checked for a trail-byte start.
_ANY_COMMAND = re.compile(b"|".join(re.escape(c.upper().encode()) for c in HARD_DISK_COMMANDS))


def hard_disk_rule(line: bytes):
    u = line.translate(_UPPER)
    at = 0
    while True:
        m = _ANY_COMMAND.search(u, at)
        if m is None:
            return None
        if not is_trail(u, m.start()):
            return line + b" HardDisk"
        at = m.start() + 1


def convert(content: bytes, rule=quest_rule):
    """(converted bytes, changed-line count); the bytes are None when nothing changed."""
    lines, count = split_lines(content), 0
    for i, line in enumerate(lines):
        new = rule(line)
        if new is not None:
            lines[i], count = new, count + 1
    if count == 0:
        return None, 0
    return b"".join(line + b"\r\n" for line in lines), count


def is_script(name) -> bool:
    n = os.fsencode(name).lower()
    return n.endswith(b".txt") or n.endswith(b".ini")


GBK = ["任务", "日记", "地图", "商人", "检查", "变量"]
LINES = [
    "#CALL [.\\QuestDiary\\{w}\\{n}.txt] @main",
    "#CALL [QuestDiary\\{w}{n}.txt]",
    "#CALL [..\\QuestDiary\\{w}.txt] @done",
    "LoadVar Integer HUMAN {w} ..\\QuestDiary\\var{n}.txt",
    "GetRandomText ../QuestDiary/{w}/{n}.txt S18",
    "[@main]",
    "#SAY",
    "{w}{w}<{w}/@next>\\",
    "MOV D{n} {n}",
    ";  .\\questdiary\\{w}.ini",
    "SENDMSG 5 {w}QUESTDIARY",
    "",
]
BREAKS = [b"\r\n", b"\n", b"\r"]


def script_content(rng: random.Random, size_hint: int) -> bytes:
    out = bytearray()
    brk = rng.choice(BREAKS)
    while len(out) < size_hint:
        line = rng.choice(LINES).format(w=rng.choice(GBK), n=rng.randrange(1000))
        out += line.encode("gbk") + (rng.choice(BREAKS) if rng.random() < 0.05 else brk)
        if rng.random() < 0.01:
            out += b"\x00tail after NUL .\\QuestDiary\r\n"
    if rng.random() < 0.3 and out.endswith(brk):
        del out[-len(brk):]
    return bytes(out)


def make_tree(root: str, files: int, seed: int, big: int = 4,
              folder_names=("npc", "map", "M", "data")):
    """A tree of script files (and a few others) under root, its folders named after
    folder_names. Returns {relative path: bytes}."""
    rng = random.Random(seed)
    made = {}
    folders = [""]
    for i in range(max(1, files // 60)):
        parent = rng.choice(folders)
        folders.append(os.path.join(parent, rng.choice(folder_names) + str(i)))
    for rel in folders:
        os.makedirs(os.path.join(root, rel), exist_ok=True)
    for i in range(files):
        name = "%s%d%s" % (rng.choice(["a", "QuestDiary", "任务", "x"]), i,
                            rng.choice([".txt", ".txt", ".txt", ".ini", ".TXT", ".Ini", ".dat"]))
        size = rng.choice([60, 300, 1200, 5000, 20000])
        if i < big:
            size = 2_000_000
        rel = os.path.join(rng.choice(folders), name)
        content = script_content(rng, size)
        if rng.random() < 0.15:  # nothing to change in it
            content = content.replace(b"QuestDiary", b"Quest_Diary").replace(b"QUESTDIARY", b"Q")
            content = content.replace(b"questdiary", b"q")
        made[rel] = content
        with open(os.path.join(root, rel), "wb") as f:
            f.write(content)
    return made


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def all_files(root: str):
    """Relative paths of every non-folder entry under root (links not followed)."""
    found = []
    for folder, dirs, names in os.walk(root):
        for n in names:
            found.append(os.path.relpath(os.path.join(folder, n), root))
    return found


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Skip(Exception):
    """A case the system here cannot run."""


def run_cases(cases, wanted, label, call):
    """Runs call(fn) for each (name, fn) of cases named in wanted (all when empty), printing ok,
    skip or FAIL with label and the name. Returns (passed, failed, skipped)."""
    import time

    passed = failed = skipped = 0
    for name, fn in cases:
        if wanted and name not in wanted:
            continue
        start = time.monotonic()
        try:
            call(fn)
            print("ok    %s%s (%.1f s)" % (label, name, time.monotonic() - start), flush=True)
            passed += 1
        except Skip as e:
            print("skip  %s%s: %s" % (label, name, e), flush=True)
            skipped += 1
        except Exception as e:  # noqa: BLE001 - any failure of a case is reported
            print("FAIL  %s%s: %s: %s" % (label, name, type(e).__name__, e), flush=True)
            failed += 1
    return passed, failed, skipped


class ScratchTree:
    """A scratch folder for one case, emptied when made; write remembers what each file held.
    A subclass sets DEFAULT, the content write gives when none is given, and may clear the
    folder its own way."""

    DEFAULT = b""

    def __init__(self, work, name):
        self.root = os.path.join(work, name)
        self.clear()
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        self.before = {}

    def clear(self):
        import shutil

        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, content=None, mode=0o644):
        content = self.DEFAULT if content is None else content
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)
        os.chmod(p, mode)
        self.before[rel] = content
        return p

    def read(self, rel):
        return read(self.path(rel))

    def unchanged(self, *rels):
        for rel in rels:
            if self.read(rel) != self.before[rel]:
                raise AssertionError("%s changed" % rel)

    def report(self, *rels_counts):
        """The report the run gives for these files, in this order."""
        return b"".join(os.fsencode(self.path(rel)) + b"   %d" % n + SUFFIX + b"\n"
                        for rel, n in rels_counts)


def keep_journals_in(work):
    """Points the runs' undo journal at a state folder under work that runs as root and as nobody
    can both write (sticky, as /tmp is), its lock files' folder too, never the user's own."""
    state = os.path.join(work, "state")
    journal = os.path.join(state, "scriptfix")
    for folder in (state, journal, os.path.join(journal, "locks")):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o1777)
    os.environ["XDG_STATE_HOME"] = state


RESTORED = "已恢复".encode("utf-8")


def undo_lines(out: bytes, root: str):
    """Relative paths of the complete restored lines in out (paths under the resolved root)."""
    got = set()
    for line in out.split(b"\n")[:-1]:
        path, sep, rest = line.partition(b"   ")
        if not sep or rest != RESTORED:
            raise AssertionError("not an undo line: %r" % line)
        rel = os.path.relpath(os.fsdecode(path), os.path.realpath(root))
        if rel in got:
            raise AssertionError("restored twice: %s" % rel)
        got.add(rel)
    return got
