"""The live-system cases of whose the files are: other users' files, ACLs and extended
attributes."""

import grp
import os
import pwd
import shutil
import stat
import subprocess

from live_support import (
    gbk, MERCHANT_COUNT, Skip, Tree, remove_tree, cli_run, expect, ext4_or_work, as_nobody)


# ---- other users' files -------------------------------------------------------------------

def owner(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_ino


def case_other_users_files(cli, work, opts):
    prefix, copy, (nobody, nogroup, daemon) = as_nobody(cli, work)
    # (owner, group) of the middle file, whether nobody's run keeps them; the folders belong to
    # daemon and let the group nogroup write.
    table = [
        ("daemon_nogroup", daemon, nogroup, False),
        ("nobody_daemon", nobody, grp.getgrnam("daemon").gr_gid, False),
        ("nobody_nogroup", nobody, nogroup, True),
    ]
    middle = os.path.join("行会", "沙巴克.txt")
    for name, uid, gid, kept in table:
        tree = Tree(work, "other_users_" + name)
        tree.write("first.txt", mode=0o664)
        tree.write(middle, mode=0o666 if gid != nogroup else 0o664)
        tree.write(os.path.join("行会", "z", "last.txt"), mode=0o664)
        for folder, dirs, names in os.walk(tree.root):
            os.chown(folder, daemon, nogroup)
            os.chmod(folder, 0o775)
            for n in names:
                os.chown(os.path.join(folder, n), nobody, nogroup)
        os.chown(tree.path(middle), uid, gid)
        owners = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
        ino = owner(tree.path(middle))[3]
        r = cli_run(copy, tree.root, prefix=prefix, cwd="/")
        try:
            if kept:
                expect(r, 0, tree.report(*((rel, MERCHANT_COUNT) for rel in tree.before)), b"")
                tree.marked(*tree.before)
            else:
                expect(r, 1, tree.report(("first.txt", MERCHANT_COUNT)),
                       tree.message(middle, "Its owner and group cannot be kept: "
                                            "Operation not permitted"))
                tree.marked("first.txt")
                tree.unchanged(middle, os.path.join("行会", "z", "last.txt"))
                if owner(tree.path(middle))[3] != ino:
                    raise AssertionError("the file was replaced")
            now = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
            if now != owners:
                raise AssertionError("owner, group or mode changed: %s, were %s" % (now, owners))
            tree.no_temporaries()
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e))
        remove_tree(tree.root)


def getfacl(path):
    return subprocess.run(["getfacl", "--omit-header", "--numeric", "--absolute-names", path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def case_acls_and_attributes(cli, work, opts):
    if os.geteuid() != 0:
        raise Skip("not root")
    if not shutil.which("setfacl"):
        raise Skip("no setfacl (Debian package acl)")
    tree = ext4_or_work(opts, work, "acls_and_attributes")
    acl = tree.write("权限.txt")
    inherit_folder = tree.path("默认权限")
    plain = tree.write(os.path.join("默认权限", "商人.txt"), mode=0o640)
    attr = tree.write("属性.txt")
    other = tree.write("守护.txt", mode=0o640)
    daemon = pwd.getpwnam("daemon").pw_uid
    os.chown(other, daemon, grp.getgrnam("nogroup").gr_gid)
    try:
        subprocess.run(["setfacl", "-m", "u:nobody:rw", acl], check=True)
        # Set after the file was made, so the file itself has none.
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rwx", inherit_folder], check=True)
        os.setxattr(attr, "user.来源", gbk("备份 2024-05"))
    except (subprocess.CalledProcessError, OSError) as e:
        raise Skip("the file system takes no ACL or extended attribute: %s" % e)
    acl_before, acl_mode = getfacl(acl), owner(acl)[2]
    if b"user:65534:rw-" not in acl_before or getfacl(plain).count(b"\n") > 4:
        raise AssertionError("fixture: ACLs not as made: %r %r" % (acl_before, getfacl(plain)))
    owners = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
    r = cli_run(cli, tree.root)
    expect(r, 0, tree.report(*((rel, MERCHANT_COUNT) for rel in tree.before)), b"")
    tree.marked(*tree.before)
    problems = []
    if getfacl(acl) != acl_before or owner(acl)[2] != acl_mode:
        problems.append("the ACL became %r, mode %o (were %r, %o)"
                        % (getfacl(acl), owner(acl)[2], acl_before, acl_mode))
    extended = subprocess.run(["getfacl", "--skip-base", "--absolute-names", plain],
                              stdout=subprocess.PIPE, check=True).stdout
    if extended or owner(plain)[2] != 0o640:
        problems.append("the file took its folder's default ACL: %r, mode %o"
                        % (extended, owner(plain)[2]))
    try:
        value = os.getxattr(attr, "user.来源")
    except OSError as e:
        value = e
    if value != gbk("备份 2024-05"):
        problems.append("the extended attribute became %r" % (value,))
    now = {rel: owner(tree.path(rel))[:3] for rel in tree.before}
    if now != owners:
        problems.append("owner, group or mode changed: %s, were %s" % (now, owners))
    if problems:
        raise AssertionError("; ".join(problems))
    remove_tree(tree.root)
