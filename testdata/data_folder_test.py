#!/usr/bin/env python3
"""The real scriptfix-cli over a small data folder shaped like a game server's: Chinese folder and
file names, GBK content with CR LF, the three ways scripts write a QuestDiary reference and the
list and variable commands as scripts use them. Each button runs on a fresh copy of the folder;
every file afterwards must hold exactly the bytes written out below, and the report must name
exactly the changed files. Last, a file whose name is raw GBK bytes.

usage: data_folder_test.py BINARY [--wine]

Names are UTF-8 on disk. Natively they are reported as those bytes; under Wine (LC_ALL=zh_CN.UTF-8)
the program sees them in its ANSI code page, 936, and redirected output is in it too.
"""

import os
import shutil
import subprocess
import sys
import tempfile

CRLF = "\r\n"

# The folder as a server ships it. The text is GBK on disk.
ORIGINAL = {
    "Envir/Market_Def/比奇/商人.txt": CRLF.join([
        "[@main]",
        "#IF",
        "CHECKNAMELIST ../QuestDiary/名单.txt",
        "#ACT",
        "LOADVAR HUMAN 积分 ..\\QuestDiary\\数据\\积分.txt",
        "#CALL [\\QuestDiary\\任务\\入口.txt] @入口",
        "#SAY",
        "欢迎光临<$USERNAME>",
    ]) + CRLF,
    # Only already relative references and no command: neither button changes it.
    "Envir/QuestDiary/任务/入口.txt": CRLF.join([
        "[@入口]",
        "#ACT",
        "GetRandomText ../QuestDiary/宝图/世界BOSS.txt S18",
        "SENDMSG 6 \"世界BOSS出现了\"",
    ]) + CRLF,
    # LF breaks and no break after the last line: a changed file gets CR LF after every line.
    "Envir/MapQuest_Def/地图任务.ini": "\n".join([
        "[任务]",
        "路径=.\\QuestDiary\\任务\\地图.txt",
        "ADDNAMELIST ..\\QuestDiary/名单.txt",
        "DELNAMELIST ./QuestDiary/名单.txt",
        "ReadRandomLine S1 QUESTDIARY\\数据\\随机.txt",
    ]),
    # Not a script: never touched.
    "Envir/数据/说明.dat": "LoadVar .\\QuestDiary\\x.txt" + CRLF,
}

# After 替换QuestDiary路径 (quest): changed files and their changed-line counts.
AFTER_QUEST = {
    "Envir/Market_Def/比奇/商人.txt": (CRLF.join([
        "[@main]",
        "#IF",
        "CHECKNAMELIST ../QuestDiary/名单.txt",
        "#ACT",
        "LOADVAR HUMAN 积分 ..\\QuestDiary\\数据\\积分.txt",
        "#CALL [\\..\\QuestDiary\\任务\\入口.txt] @入口",
        "#SAY",
        "欢迎光临<$USERNAME>",
    ]) + CRLF, 1),
    "Envir/MapQuest_Def/地图任务.ini": (CRLF.join([
        "[任务]",
        "路径=..\\QuestDiary\\任务\\地图.txt",
        "ADDNAMELIST ..\\QuestDiary/名单.txt",
        "DELNAMELIST ./..\\QuestDiary/名单.txt",
        "ReadRandomLine S1 ..\\QUESTDIARY\\数据\\随机.txt",
    ]) + CRLF, 3),
}

# After HardDisk (harddisk).
AFTER_HARDDISK = {
    "Envir/Market_Def/比奇/商人.txt": (CRLF.join([
        "[@main]",
        "#IF",
        "CHECKNAMELIST ../QuestDiary/名单.txt HardDisk",
        "#ACT",
        "LOADVAR HUMAN 积分 ..\\QuestDiary\\数据\\积分.txt HardDisk",
        "#CALL [\\QuestDiary\\任务\\入口.txt] @入口",
        "#SAY",
        "欢迎光临<$USERNAME>",
    ]) + CRLF, 2),
    "Envir/MapQuest_Def/地图任务.ini": (CRLF.join([
        "[任务]",
        "路径=.\\QuestDiary\\任务\\地图.txt",
        "ADDNAMELIST ..\\QuestDiary/名单.txt HardDisk",
        "DELNAMELIST ./QuestDiary/名单.txt HardDisk",
        "ReadRandomLine S1 QUESTDIARY\\数据\\随机.txt HardDisk",
    ]) + CRLF, 3),
}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def make_tree(data):
    for rel, text in ORIGINAL.items():
        path = os.path.join(data, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("gbk"))


def run(cli, wine, args):
    if wine:
        cmd = ["/usr/lib/wine/wine64", cli] + args
    else:
        cmd = [cli] + args
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def button(cli, wine, top, rule, expected):
    data = os.path.join(top, rule)
    make_tree(data)
    if wine:
        root, sep, enc = "Z:" + data.replace("/", "\\"), "\\", "gbk"
    else:
        root, sep, enc = data, "/", "utf-8"
    r = run(cli, wine, [rule, root])
    check(r.returncode == 0, "%s: exit status %d, %r" % (rule, r.returncode, r.stderr))
    check(r.stderr == b"", "%s: standard error %r" % (rule, r.stderr))
    want = sorted(("%s%s%s   %d处修改" % (root, sep, rel.replace("/", sep), n)).encode(enc)
                  for rel, (_, n) in expected.items())
    got = sorted(r.stdout.splitlines())
    check(got == want, "%s: report\n  got      %r\n  expected %r" % (rule, got, want))
    for rel, text in ORIGINAL.items():
        with open(os.path.join(data, *rel.split("/")), "rb") as f:
            content = f.read()
        want_text = expected[rel][0] if rel in expected else text
        check(content == want_text.encode("gbk"),
              "%s: %s\n  got      %r\n  expected %r" % (rule, rel, content,
                                                       want_text.encode("gbk")))
    leftovers = [n for _, _, names in os.walk(data) for n in names
                 if n.startswith(".scriptfix-") or n.endswith(".tmp")]
    check(not leftovers, "%s: temporary files left: %r" % (rule, leftovers))
    if rule == "quest":
        again = run(cli, wine, [rule, root])
        check(again.returncode == 0 and again.stdout == b"",
              "quest again: %d %r %r" % (again.returncode, again.stdout, again.stderr))


def gbk_name(cli, wine, top):
    """A name in raw GBK bytes, as an old archive unpacked on Linux leaves it. Natively it is just
    bytes: converted, and reported as they are. Wine cannot map bytes that are no UTF-8 to a
    name, shows them as '?', and the run stops at that file, as on Windows with a name the ANSI
    code page cannot hold."""
    data = os.path.join(top, "gbk-name")
    os.makedirs(data)
    name = "任务.txt".encode("gbk")
    path = os.path.join(os.fsencode(data), name)
    with open(path, "wb") as f:
        f.write("LOADVAR HUMAN 积分 .\\QuestDiary\\积分.txt\r\n".encode("gbk"))
    if wine:
        root = "Z:" + data.replace("/", "\\")
        r = run(cli, wine, ["quest", root])
        # Each of the four bytes becomes one '?'.
        start = ('Cannot open file "%s\\????.txt". ' % root).encode()
        # One stop: ours, or the system's own (。 at code page 936), never both.
        one_stop = (r.stderr.endswith((b".\n", "。\n".encode("gbk"))) and
                    not r.stderr.endswith("。.\n".encode("gbk")))
        check(r.returncode == 1 and r.stdout == b"" and r.stderr.startswith(start) and one_stop,
              "GBK name: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        want = "LOADVAR HUMAN 积分 .\\QuestDiary\\积分.txt\r\n"
    else:
        r = run(cli, wine, ["quest", data])
        report = os.fsencode(data) + b"/" + name + "   1处修改\n".encode()
        check(r.returncode == 0 and r.stdout == report and r.stderr == b"",
              "GBK name: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        want = "LOADVAR HUMAN 积分 ..\\QuestDiary\\积分.txt\r\n"
    with open(path, "rb") as f:
        check(f.read() == want.encode("gbk"), "GBK name: content")


def main():
    cli = sys.argv[1]
    wine = sys.argv[2:] == ["--wine"]
    top = tempfile.mkdtemp(prefix="sf-data-")
    try:
        button(cli, wine, top, "quest", AFTER_QUEST)
        button(cli, wine, top, "harddisk", AFTER_HARDDISK)
        gbk_name(cli, wine, top)
    finally:
        shutil.rmtree(top)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("the data folder converts as expected")


if __name__ == "__main__":
    main()
