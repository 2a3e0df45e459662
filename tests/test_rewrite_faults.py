"""The canonicaliser's rewrite under faults: writes that stop short for lack
of room (injected by a preloaded shim, and on a nearly full btrfs image),
another writer just before the commit, inode flags, append-only
directories, set-id bits, a call stopped by a signal, and two calls on one
file, which take turns by a lock (ordered by the shim, and as real pairs of
processes). Whatever happens, the old bytes are in the file or in the
backup the error names, and nothing else is left behind."""
import array
import errno
import fcntl
import json
import os
import pathlib
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

Z6 = b"    0.000000" * 6
ROWS = b"".join(b"%d 0 0 %d 0 0.125\n" % (k, k) for k in range(1, 600))
LEGACY = b"% legacy file\n0 0 0\n" + ROWS
UPGRADED = b"% legacy file\n" + Z6 + b"\n" + ROWS
# The in-place write starts at the first changed byte and writes the rest.
FIRST = len(b"% legacy file\n")
NEEDED = len(UPGRADED) - FIRST
REASON = "upgraded leading 3-col zeros row to 6-col j=0 row"
KEPT = re.compile(r"cannot write file: (.*) \(its old contents are kept in (.*)\)\Z")
KEPT_CHANGED = re.compile(r"cannot write file: (.*) \(changed by another writer during the write; "
                          r"its old contents are kept in (.*)\)\Z")

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the write-fault shim")
    out = tmp_path_factory.mktemp("shim") / "write_fault_shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", os.path.join(HERE, "write_fault_shim.c"), "-o", str(out), "-ldl"],
                   check=True, capture_output=True)
    return str(out)


CALL = """
import json, signal, sys, time
import _bindings as qb
def _stop(signum, frame):
    raise KeyboardInterrupt
alarm = {alarm!r}
try:
    if alarm:
        signal.signal(signal.SIGALRM, _stop)
        signal.setitimer(signal.ITIMER_REAL, alarm)
    r = qb.canonicalize_fseries_file_inplace({path!r})
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps(["ok", r.changed, r.reason]))
except RuntimeError as e:
    print(json.dumps(["error", str(e)]))
except KeyboardInterrupt:
    print(json.dumps(["interrupted"]))
"""


def canonicalize_in_child(path, tmpdir, shim=None, env=(), prefix=(), alarm=None):
    """Canonicalises path in a fresh interpreter with TMPDIR set to tmpdir,
    optionally with the fault shim preloaded (after whatever is preloaded
    already, such as the sanitizer runtimes) and its knobs in env."""
    full_env = dict(os.environ, TMPDIR=str(tmpdir), **dict(env))
    if shim is not None:
        full_env["LD_PRELOAD"] = (full_env.get("LD_PRELOAD", "") + " " + shim).strip()
    proc = subprocess.run([*prefix, sys.executable, "-c", CALL.format(path=str(path), alarm=alarm)],
                          capture_output=True, text=True, timeout=120, env=full_env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def inode_of(path):
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino}"


def listing(*dirs):
    return {str(d): sorted(os.listdir(d)) for d in dirs}


@pytest.fixture
def scratch(tmp_path):
    """A directory for the file and an empty TMPDIR for the child."""
    d, t = tmp_path / "d", tmp_path / "tmp"
    d.mkdir()
    t.mkdir()
    return d, t


def legacy_file(d, linked=False, data=LEGACY):
    path = d / "k.fseries"
    path.write_bytes(data)
    if linked:
        # A second name keeps the rename road closed: the file is written
        # in place.
        os.link(path, d / "other-name")
    return path


# ---------------------------------------------------------------------------
# Writes to the file's inode that stop short, the undo included


@pytest.mark.parametrize("budget", [0, 1, 100, 5000, NEEDED - 1, NEEDED])
def test_in_place_write_stops_short(shim, scratch, budget):
    d, t = scratch
    path = legacy_file(d, linked=True)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_BYTES": str(budget)})
    if budget == NEEDED:
        assert out == ["ok", True, REASON]
        assert path.read_bytes() == UPGRADED
        assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
        return
    if budget == 0:
        # Nothing was overwritten: the reservation is cut away again, the
        # backup removed.
        assert out == ["error", "cannot write file: " + str(path)]
        assert path.read_bytes() == LEGACY
        assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
        return
    # Some of the file was overwritten and the undo could not write either:
    # the backup next to the file is kept, and named.
    assert out[0] == "error"
    m = KEPT.match(out[1])
    assert m and m.group(1) == str(path), out
    backup = m.group(2)
    assert os.path.dirname(backup) == str(d)
    with open(backup, "rb") as f:
        assert f.read() == LEGACY
    assert stat.S_IMODE(os.stat(backup).st_mode) == 0o600
    assert listing(d, t) == {str(d): sorted(["k.fseries", "other-name", os.path.basename(backup)]), str(t): []}
    # Cut back to the old length, whatever the bytes.
    assert os.path.getsize(path) == len(LEGACY)
    # The user puts the old text back by copying the backup's bytes into
    # the file (which keeps its names, owner and mode), then removes it.
    with open(backup, "rb") as src, open(path, "r+b") as dst:
        shutil.copyfileobj(src, dst)
        dst.truncate()
    os.unlink(backup)
    assert path.read_bytes() == LEGACY
    assert os.stat(path).st_nlink == 2


@pytest.mark.parametrize("budget", [1, 5000])
def test_undo_puts_old_bytes_back(shim, scratch, budget):
    # The room comes back after one failed write: the undo succeeds, the
    # backup is removed.
    d, t = scratch
    path = legacy_file(d, linked=True)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_BYTES": str(budget),
                                                "QEL_FAULT_FAILS": "1"})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


@pytest.mark.parametrize("knobs", [
    {"QEL_FAULT_CREATE": "/d/.k.fseries.bak-"},
    {"QEL_FAULT_CREATE": "/d/.k.fseries.bak-", "QEL_FAULT_ERRNO": str(errno.EDQUOT)},
    {"QEL_FAULT_NAME": "/d/.k.fseries.bak-"},
    {"QEL_FAULT_NAME": "/d/.k.fseries.bak-", "QEL_FAULT_AT": "fsync"},
], ids=["create", "create-quota", "write", "fsync"])
def test_no_room_for_the_backup_is_final(shim, scratch, knobs):
    # A directory without room for the backup has none for the overwrite:
    # the backup does not move to TMPDIR, and not one byte of the file is
    # written.
    d, t = scratch
    path = legacy_file(d, linked=True)
    log = d.parent / "writes.log"
    out = canonicalize_in_child(path, t, shim, {**knobs, "QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_LOG": str(log)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY
    assert not log.exists()
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


def test_backup_goes_to_tmpdir_when_the_directory_refuses_it(shim, scratch):
    # The directory refuses new files (here: EACCES): the backup is made in
    # TMPDIR, where it is kept when the file cannot be put back.
    d, t = scratch
    path = legacy_file(d, linked=True)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_BYTES": "100",
                                                "QEL_FAULT_CREATE": str(d / ".k.fseries.bak-"),
                                                "QEL_FAULT_ERRNO": str(errno.EACCES)})
    m = KEPT.match(out[1])
    assert m and os.path.dirname(m.group(2)) == str(t), out
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY
    assert listing(d) == {str(d): ["k.fseries", "other-name"]}
    assert os.listdir(t) == [os.path.basename(m.group(2))]


def test_no_backup_no_overwrite(shim, scratch):
    # No backup can be written anywhere: the file is not touched at all.
    d, t = scratch
    path = legacy_file(d, linked=True)
    log = d.parent / "writes.log"
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_NAME": ".bak-", "QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_LOG": str(log)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY
    assert not log.exists()
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


def test_failed_removals_are_reported(shim, scratch):
    # The copy that ran out of room cannot be removed: said so, and named.
    d, t = scratch
    path = legacy_file(d)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_NAME": ".tmp-", "QEL_FAULT_UNLINK": ".tmp-"})
    m = re.match(r"cannot write file: (.*) \(cannot remove (.*)\)\Z", out[1])
    assert out[0] == "error" and m and m.group(1) == str(path), out
    assert os.path.dirname(m.group(2)) == str(d) and os.path.exists(m.group(2))
    assert path.read_bytes() == LEGACY
    os.unlink(m.group(2))
    # A complete in-place write whose backup cannot be removed.
    path = legacy_file(d, linked=True)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_UNLINK": ".bak-"})
    assert out[0] == "error" and out[1].startswith("cannot remove file: "), out
    backup = out[1][len("cannot remove file: "):]
    assert path.read_bytes() == UPGRADED
    with open(backup, "rb") as f:
        assert f.read() == LEGACY
    assert listing(d, t) == {str(d): sorted(["k.fseries", "other-name", os.path.basename(backup)]), str(t): []}


# ---------------------------------------------------------------------------
# The rename road: lack of room for the copy is final


@pytest.mark.parametrize("knobs", [
    {"QEL_FAULT_CREATE": ".tmp-"},
    {"QEL_FAULT_CREATE": ".tmp-", "QEL_FAULT_ERRNO": str(errno.EDQUOT)},
    {"QEL_FAULT_NAME": ".tmp-"},
    {"QEL_FAULT_NAME": ".tmp-", "QEL_FAULT_AT": "fsync"},
    {"QEL_FAULT_RENAME": ".tmp-"},
    {"QEL_FAULT_RENAME": ".tmp-", "QEL_FAULT_ERRNO": str(errno.EDQUOT)},
], ids=["create", "create-quota", "write", "fsync", "rename", "rename-quota"])
def test_no_room_on_the_rename_road_is_final(shim, scratch, knobs):
    d, t = scratch
    path = legacy_file(d)
    ino = os.stat(path).st_ino
    log = d.parent / "writes.log"
    out = canonicalize_in_child(path, t, shim, {**knobs, "QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_LOG": str(log)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY and os.stat(path).st_ino == ino
    # No in-place attempt: not one write reached the file, no backup made.
    assert not log.exists()
    assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}
    # With room, the same file is replaced by its renamed copy.
    assert canonicalize_in_child(path, t) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED and os.stat(path).st_ino != ino


# ---------------------------------------------------------------------------
# Another writer just before the commit


APPENDED = b"% appended by another writer\n"
CHANGED = "cannot write file: {} (changed by another writer during the write)"


def act(*fields):
    return "\n".join(str(f) for f in fields)


@pytest.mark.parametrize("road, hook", [("rename", ".tmp-"), ("in-place", ".bak-")])
def test_text_appended_before_the_commit_is_kept(shim, scratch, road, hook):
    # The other writer appends when the copy (rename road) or the backup
    # (in-place road) is made durable, after the first check.
    d, t = scratch
    path = legacy_file(d, linked=road == "in-place")
    names = sorted(os.listdir(d))
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_ACT_ON": hook, "QEL_FAULT_ACT": act("append", path)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY + APPENDED
    assert listing(d, t) == {str(d): names, str(t): []}


# The first numeric row written long, so that its zero row is shorter and
# the new text shrinks.
LONG_ROW = b"0.000000000000000000000000000000 0.000000000000000000000000000000 0.00000000000000000000000000000\n"
SHRINKING = b"% legacy file\n" + LONG_ROW + ROWS


@pytest.mark.parametrize("data", [LEGACY, SHRINKING], ids=["growing", "shrinking"])
def test_append_during_the_in_place_write_is_kept(shim, scratch, data):
    # Another writer appends a line (shorter than the growth) just before
    # the first overwrite. Before the write that extends the file, or the
    # cut that shortens it, the call sees the file grown: it puts its old
    # bytes back, keeps the appended ones and says so.
    d, t = scratch
    path = legacy_file(d, linked=True, data=data)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_ACT_WRITE": "before:1",
                                                "QEL_FAULT_ACT": act("append", path)})
    assert out == ["error", CHANGED.format(path)]
    assert path.read_bytes() == data + APPENDED
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


def test_append_after_the_extending_write_is_never_cut(shim, scratch):
    # The append lands after the whole new text is written: the file holds
    # the new text and the appended line, and the backup is kept and named.
    d, t = scratch
    path = legacy_file(d, linked=True)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_ACT_WRITE": "after:2",
                                                "QEL_FAULT_ACT": act("append", path)})
    m = KEPT_CHANGED.match(out[1])
    assert out[0] == "error" and m and m.group(1) == str(path), out
    assert path.read_bytes() == UPGRADED + APPENDED
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY
    os.unlink(m.group(2))
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


# Another writer's bytes that land during the in-place write, at the offset
# it chose in the old layout. The call reports success only for a file that
# holds exactly the new text; otherwise it writes nothing more (nothing back
# over their bytes), keeps the backup and says why.

SHRUNK = b"% legacy file\n" + Z6 + b"\n" + ROWS
EDIT = b"% EDITED BY ANOTHER WRITER"
LAST_LINE = LEGACY.rindex(b"\n", 0, len(LEGACY) - 1) + 1


def overlay(base, offset, data):
    return base[:offset] + data + base[offset + len(data):]


# (id, file, when they write, offset, their bytes, what the call still does
# after their write: "extend" writes the rest of the new text, "cut"
# shortens the file; None when nothing more is written)
OTHER_WRITES = [
    ("same-length-after-the-inside-write", LEGACY, "after:1", len(LEGACY) // 2, EDIT, "extend"),
    ("same-length-after-the-whole-write", LEGACY, "after:2", len(LEGACY) // 2, EDIT, None),
    ("same-length-before-the-cut", SHRINKING, "after:1", len(SHRINKING) // 2, EDIT, "cut"),
    # An editor that writes the whole file again, longer.
    ("whole-file-rewritten-longer", LEGACY, "after:1", 0,
     LEGACY.replace(b"% legacy file", b"% edited file") + b"% and one more line\n", None),
    # The last line rewritten longer at its old offset: the file grows as
    # though appended to, but their bytes start inside the old length.
    ("last-line-rewritten-longer", LEGACY, "after:1", LAST_LINE,
     b"599 0 0 599 0 0.125 % rewritten longer by another writer\n", None),
]


@pytest.mark.parametrize("data, when, offset, theirs, then", [c[1:] for c in OTHER_WRITES],
                         ids=[c[0] for c in OTHER_WRITES])
def test_other_writer_during_the_in_place_write(shim, scratch, data, when, offset, theirs, then):
    d, t = scratch
    path = legacy_file(d, linked=True, data=data)
    new = UPGRADED if data == LEGACY else SHRUNK
    inside = min(len(data), len(new))
    ours = new if when == "after:2" else new[:inside] + data[inside:]
    expected = overlay(ours, offset, theirs)
    if then == "extend":
        expected = expected[:len(data)] + new[len(data):]
    elif then == "cut":
        expected = expected[:len(new)]
    src = d.parent / "theirs"
    src.write_bytes(theirs)
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_ACT_WRITE": when,
                                                "QEL_FAULT_ACT": act("put", offset, src, path)})
    m = KEPT_CHANGED.match(out[1])
    assert out[0] == "error" and m and m.group(1) == str(path), out
    after = path.read_bytes()
    assert after[offset:offset + len(theirs)] == theirs
    assert after == expected
    backup = m.group(2)
    assert os.path.dirname(backup) == str(d)
    with open(backup, "rb") as f:
        assert f.read() == data
    assert listing(d, t) == {str(d): sorted(["k.fseries", "other-name", os.path.basename(backup)]), str(t): []}


@pytest.mark.parametrize("data, knobs", [
    # The write stops short once; the room comes back for the put-back.
    (LEGACY, {"QEL_FAULT_BYTES": "100", "QEL_FAULT_FAILS": "1"}),
    # The new text is in place inside the old length; the cut that would
    # shorten the file is refused.
    (SHRINKING, {}),
], ids=["write-stops-short", "shortening-cut-refused"])
def test_put_back_whole_although_the_cut_is_refused(shim, scratch, data, knobs):
    # A full file system refuses even a cut that leaves the length as it
    # is. The file already has its old length, and every block is put back:
    # the file holds its old text, so the backup goes and the message is
    # the plain one.
    d, t = scratch
    path = legacy_file(d, linked=True, data=data)
    out = canonicalize_in_child(path, t, shim, {**knobs, "QEL_FAULT_INODE": inode_of(path),
                                                "QEL_FAULT_TRUNCATE": "1"})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == data
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


# A real process that writes into the file while the call overwrites it in
# place, at the offset it chose in the old layout. It starts either as soon
# as it sees the call's first new byte (its pwrite then waits for the inode
# lock the call's pwrite holds, and lands right after it), or a little after
# the backup appears. The call waits after its first write to the file until
# the other writer is done, so every other write lands before the call's
# last comparison.
RACE_ROWS = b"".join(b"%d 0.25 0.5 %d 0.75 0.125\n" % (k, k) for k in range(1, 200_001))
RACE_OLD = b"% race\n0 0 0\n" + RACE_ROWS
RACE_NEW = b"% race\n" + Z6 + b"\n" + RACE_ROWS
RACE_FIRST = len(b"% race\n")


def race_writer(path, d, done, trigger, delay, proc):
    fd = os.open(path, os.O_RDWR)
    try:
        old_byte = RACE_OLD[RACE_FIRST:RACE_FIRST + 1]
        while proc.poll() is None:
            if trigger == "first-new-byte":
                if os.pread(fd, 1, RACE_FIRST) != old_byte:
                    break
            elif any(n.startswith(".k.fseries.bak-") for n in os.listdir(d)):
                end = time.perf_counter() + delay
                while time.perf_counter() < end:
                    pass
                break
        else:
            return
        os.pwrite(fd, EDIT, len(RACE_OLD) // 2)
    finally:
        os.close(fd)
        done.write_bytes(b"")


@pytest.mark.parametrize("trigger, delay", [("first-new-byte", 0)] * 4 + [("backup", s) for s in (0, 2e-4, 1e-3)])
def test_real_writer_racing_the_in_place_write(shim, scratch, trigger, delay):
    d, t = scratch
    path = legacy_file(d, linked=True, data=RACE_OLD)
    done = d.parent / "writer-done"
    env = dict(os.environ, TMPDIR=str(t), LD_PRELOAD=(os.environ.get("LD_PRELOAD", "") + " " + shim).strip(),
               QEL_FAULT_INODE=inode_of(path), QEL_FAULT_ACT_WRITE="after:1", QEL_FAULT_ACT=act("wait", done))
    proc = subprocess.Popen([sys.executable, "-c", CALL.format(path=str(path), alarm=None)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    writer = threading.Thread(target=race_writer, args=(path, d, done, trigger, delay, proc))
    writer.start()
    stdout, stderr = proc.communicate(timeout=120)
    writer.join()
    assert proc.returncode == 0, stderr
    out = json.loads(stdout)
    after = path.read_bytes()
    if out[0] == "ok":
        assert after == RACE_NEW
        assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
        return
    # Their bytes are where they put them, and the old text is in the file
    # or in the backup the message names.
    assert after[len(RACE_OLD) // 2:][:len(EDIT)] == EDIT
    m = KEPT_CHANGED.match(out[1]) or KEPT.match(out[1])
    if m is None:
        assert out[1] in ("cannot write file: " + str(path), CHANGED.format(path)), out
        assert after == overlay(RACE_OLD, len(RACE_OLD) // 2, EDIT)
        assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
    else:
        with open(m.group(2), "rb") as f:
            assert f.read() == RACE_OLD
    if trigger == "first-new-byte":
        # Their write came after the call's first overwrite.
        assert KEPT_CHANGED.match(out[1]), out


@pytest.mark.parametrize("road, hook", [("rename", ".tmp-"), ("in-place", ".bak-")])
def test_file_replaced_by_a_rename_is_left_alone(shim, scratch, road, hook):
    # Another program renames a file of its own over the name while the copy
    # or backup is made durable: the name no longer leads to the file that
    # was read, and neither file is written.
    d, t = scratch
    path = legacy_file(d, linked=road == "in-place")
    theirs = d.parent / "theirs"
    theirs.write_bytes(LEGACY + b"% theirs\n")
    their_ino = os.stat(theirs).st_ino
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_ACT_ON": hook, "QEL_FAULT_ACT": act("rename", theirs, path)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert os.stat(path).st_ino == their_ino and path.read_bytes() == LEGACY + b"% theirs\n"
    if road == "in-place":
        # The file that was read keeps its other name, and its text.
        assert (d / "other-name").read_bytes() == LEGACY
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"] if road == "in-place" else ["k.fseries"],
                             str(t): []}


@pytest.mark.parametrize("change", ["chmod", "xattr", "link"])
def test_change_made_while_the_copy_is_synced_is_kept(shim, scratch, change):
    # A chmod, a new attribute or a new name made while the copy is made
    # durable would be undone by the rename (the copy carries what was seen
    # at the start): the file is written in place instead, keeping it.
    d, t = scratch
    path = legacy_file(d)
    os.chmod(path, 0o644)
    ino = os.stat(path).st_ino
    other = d / "new-name"
    action = {"chmod": act("chmod", "600", path), "xattr": act("xattr", "user.note", "kept", path),
              "link": act("link", path, other)}[change]
    if change == "xattr":
        try:
            os.setxattr(path, "user.probe", b"1")
            os.removexattr(path, "user.probe")
        except OSError as e:
            pytest.skip(f"user attributes cannot be set here: {e}")
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_ACT_ON": ".tmp-", "QEL_FAULT_ACT": action})
    assert out == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED and os.stat(path).st_ino == ino
    if change == "chmod":
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    elif change == "xattr":
        assert os.getxattr(path, "user.note") == b"kept"
    else:
        assert os.stat(path).st_nlink == 2 and other.read_bytes() == UPGRADED
    assert listing(d, t) == {str(d): ["k.fseries", "new-name"] if change == "link" else ["k.fseries"], str(t): []}


# ---------------------------------------------------------------------------
# A refused call that wrote nothing


@pytest.mark.parametrize("unlink_fails", [False, True], ids=["removed", "cannot-remove"])
def test_refused_call_that_wrote_nothing_keeps_no_backup(shim, scratch, unlink_fails):
    # No room to reserve, nor to cut the file (as on a completely full
    # btrfs): the file holds its old text, so its backup is removed and the
    # message is the plain one; a backup that cannot be removed is named.
    d, t = scratch
    path = legacy_file(d, linked=True)
    knobs = {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_RESERVE": "1", "QEL_FAULT_TRUNCATE": "1"}
    if unlink_fails:
        knobs["QEL_FAULT_UNLINK"] = ".bak-"
    out = canonicalize_in_child(path, t, shim, knobs)
    assert path.read_bytes() == LEGACY
    if not unlink_fails:
        assert out == ["error", "cannot write file: " + str(path)]
        assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
        return
    m = re.match(r"cannot write file: (.*) \(cannot remove (.*)\)\Z", out[1])
    assert out[0] == "error" and m and m.group(1) == str(path), out
    assert os.path.dirname(m.group(2)) == str(d)
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY


# ---------------------------------------------------------------------------
# The temporary directory, when the file's directory refuses the backup


@pytest.mark.parametrize("tmpdir_is", ["missing", "a-file", "refusing"])
def test_unusable_tmpdir_falls_back_as_python_does(shim, scratch, tmpdir_is):
    # The file's directory refuses the backup and TMPDIR is unusable: TEMP
    # is tried next (then TMP, /tmp, /var/tmp, /usr/tmp and the working
    # directory), as tempfile.gettempdir() does.
    d, t = scratch
    path = legacy_file(d, linked=True)
    bad = d.parent / "bad-tmp"
    refused = [str(d / ".k.fseries.bak-")]
    if tmpdir_is == "a-file":
        bad.write_bytes(b"")
    elif tmpdir_is == "refusing":
        bad.mkdir()
        refused.append(str(bad / ".k.fseries.bak-"))
    knobs = {"QEL_FAULT_CREATE": "\n".join(refused), "QEL_FAULT_ERRNO": str(errno.EACCES), "TEMP": str(t)}
    # A complete call: the backup is made in TEMP and removed.
    out = canonicalize_in_child(path, bad, shim, knobs)
    assert out == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
    # A failed one keeps its backup there, and names it.
    path.write_bytes(LEGACY)
    out = canonicalize_in_child(path, bad, shim, {**knobs, "QEL_FAULT_INODE": inode_of(path),
                                                  "QEL_FAULT_BYTES": "100"})
    m = KEPT.match(out[1])
    assert m and os.path.dirname(m.group(2)) == str(t), out
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY
    if tmpdir_is == "refusing":
        assert os.listdir(bad) == []


# ---------------------------------------------------------------------------
# A nearly full btrfs image


def run_quiet(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


@pytest.fixture
def loop_mount(tmp_path):
    """Makes a file system of the given type on a loop-mounted image of the
    given size, and yields its mount point; skipped where that cannot be
    done (no root, no tools, no loop devices)."""
    mounted = []

    def make(fstype, size, *mkfs_args):
        if os.geteuid() != 0:
            pytest.skip("mounting an image needs root")
        for tool in ("mkfs." + fstype, "losetup", "mount", "umount"):
            if shutil.which(tool) is None:
                pytest.skip(tool + " not found")
        img = tmp_path / (fstype + ".img")
        with open(img, "wb") as f:
            f.truncate(size)
        made = run_quiet("mkfs." + fstype, *mkfs_args, str(img))
        if made.returncode != 0:
            pytest.skip(f"mkfs.{fstype} failed: " + made.stderr.strip())
        loop = run_quiet("losetup", "--find", "--show", str(img))
        if loop.returncode != 0:
            pytest.skip("losetup failed: " + loop.stderr.strip())
        dev = loop.stdout.strip()
        mnt = tmp_path / ("mnt-" + fstype)
        mnt.mkdir()
        done = run_quiet("mount", "-t", fstype, dev, str(mnt))
        if done.returncode != 0:
            run_quiet("losetup", "-d", dev)
            pytest.skip("mount failed: " + done.stderr.strip())
        mounted.append((mnt, dev))
        return mnt

    yield make
    for mnt, dev in mounted:
        if run_quiet("umount", str(mnt)).returncode != 0:
            run_quiet("umount", "-l", str(mnt))
        run_quiet("losetup", "-d", dev)


def fill_but(mnt, spare):
    """Fills the file system, then gives `spare` bytes back: a file of that
    size, written first, is removed (removing needs no room, where cutting
    a file may)."""
    pad = mnt / "pad"
    if spare > 0:
        pad.write_bytes(b"\x5a" * spare)
        os.sync()
    fill = mnt / "fill"
    fd = os.open(fill, os.O_WRONLY | os.O_CREAT)
    try:
        for chunk in (1 << 20, 1 << 16, 1 << 12):
            block = b"\xa5" * chunk
            try:
                while True:
                    os.write(fd, block)
            except OSError:
                pass
        try:
            os.fsync(fd)
        except OSError:
            pass
    finally:
        os.close(fd)
    if spare > 0:
        try:
            pad.unlink()
        except OSError as e:
            pytest.skip(f"cannot give room back on the full image: {e}")
    os.sync()


BTRFS_ROWS = b"".join(b"%d 0.0 0.0 %d 0.0 0.1\n" % (k, k) for k in range(1, 2201))
BTRFS_LEGACY = b"0 0 0\n" + BTRFS_ROWS
BTRFS_UPGRADED = Z6 + b"\n" + BTRFS_ROWS
# About 200 KiB.
MIXED_ROWS = b"".join(b"%d 0.25 0.5 %d 0.75 0.125\n" % (k, k) for k in range(1, 8001))
MIXED_LEGACY = b"% big\n0 0 0\n" + MIXED_ROWS
MIXED_UPGRADED = b"% big\n" + Z6 + b"\n" + MIXED_ROWS

FULL_LAYOUTS = {
    # The default layout: data and metadata apart.
    "default": (128 << 20, ("-q",), BTRFS_LEGACY, BTRFS_UPGRADED, [16 << 10, 4 << 20]),
    # Data and metadata share their room, as on small disks.
    "mixed": (160 << 20, ("-q", "--mixed"), MIXED_LEGACY, MIXED_UPGRADED, [0, 16 << 10, 64 << 10, 4 << 20]),
}


@pytest.mark.parametrize("layout, spare", [(lay, sp) for lay, v in FULL_LAYOUTS.items() for sp in v[4]])
@pytest.mark.parametrize("linked", [False, True], ids=["single-name", "hard-link"])
def test_nearly_full_btrfs(loop_mount, tmp_path, linked, layout, spare):
    # A reservation there covers no overwritten block. Lack of room at any
    # step before the first overwrite ends the call with the file as it
    # was; a hard link is written in place, with a backup that shares the
    # file's blocks and puts them back when the write runs out of room. The
    # backup never goes to TMPDIR: without room for it next to the file
    # there is none for the overwrite.
    size, mkfs_args, legacy, upgraded, _ = FULL_LAYOUTS[layout]
    mnt = loop_mount("btrfs", size, *mkfs_args)
    t = tmp_path / "tmp"
    t.mkdir()
    path = legacy_file(mnt, linked=linked, data=legacy)
    os.sync()
    fill_but(mnt, spare)
    names = sorted(os.listdir(mnt))
    out = canonicalize_in_child(path, t)
    if out[0] == "ok":
        assert path.read_bytes() == upgraded
    else:
        assert out == ["error", "cannot write file: " + str(path)]
        assert path.read_bytes() == legacy
    assert listing(mnt, t) == {str(mnt): names, str(t): []}
    if spare > 1 << 20:
        assert out == ["ok", True, REASON]


FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR = 0x801C581F, 0x401C5820
FS_XFLAG_NODEFRAG, FS_XFLAG_PREALLOC = 0x2000, 0x2
FSXATTR = struct.Struct("=5I8x")  # xflags, extsize, nextents, projid, cowextsize


def fs_attrs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return FSXATTR.unpack(fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(FSXATTR.size)))
    finally:
        os.close(fd)


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_xfs_project_id_and_flags_kept(loop_mount, tmp_path, linked):
    # A project id and a flag that only XFS has (no defragmentation), set
    # through FS_IOC_FSSETXATTR, carry over to the renamed copy.
    mnt = loop_mount("xfs", 320 << 20, "-q")
    t = tmp_path / "tmp"
    t.mkdir()
    path = legacy_file(mnt, linked=linked)
    xflags, extsize, _, _, cowextsize = fs_attrs(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_FSSETXATTR, FSXATTR.pack(xflags | FS_XFLAG_NODEFRAG, extsize, 0, 42, cowextsize))
    except OSError as e:
        pytest.skip(f"a project id cannot be set here: {e}")
    finally:
        os.close(fd)
    before = fs_attrs(path)
    assert before[3] == 42 and before[0] & FS_XFLAG_NODEFRAG
    ino = os.stat(path).st_ino
    assert canonicalize_in_child(path, t) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    # The in-place road's reservation may mark the file preallocated.
    after = fs_attrs(path)
    assert (after[0] & ~FS_XFLAG_PREALLOC, after[3]) == (before[0] & ~FS_XFLAG_PREALLOC, before[3])
    assert (os.stat(path).st_ino == ino) == linked
    names = ["k.fseries", "other-name"] if linked else ["k.fseries"]
    assert listing(mnt, t) == {str(mnt): names, str(t): []}


# ---------------------------------------------------------------------------
# Inode flags and append-only directories

FS_IOC_GETFLAGS = 0x80086601
FS_APPEND_FL, FS_NODUMP_FL, FS_NOATIME_FL, FS_SYNC_FL = 0x20, 0x40, 0x80, 0x08


def inode_flags(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        buf = array.array("i", [0, 0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf, True)
        return buf[0]
    finally:
        os.close(fd)


def chattr_or_skip(flags, path):
    if shutil.which("chattr") is None:
        pytest.skip("chattr not found")
    done = run_quiet("chattr", flags, str(path))
    if done.returncode != 0:
        pytest.skip(f"chattr {flags} not supported here: {done.stderr.strip()}")


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_inode_flags_kept(scratch, linked):
    d, t = scratch
    path = legacy_file(d, linked=linked)
    chattr_or_skip("+dAS", path)
    flags = inode_flags(path)
    assert flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL) == FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL
    ino = os.stat(path).st_ino
    assert canonicalize_in_child(path, t) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    assert inode_flags(path) == flags
    # Flags carry over to a copy, so a single name still takes the rename.
    assert (os.stat(path).st_ino == ino) == linked
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"] if linked else ["k.fseries"], str(t): []}


def test_append_only_directory_collects_nothing(scratch):
    d, t = scratch
    path = legacy_file(d)
    ino = os.stat(path).st_ino
    chattr_or_skip("+a", d)
    try:
        assert inode_flags(d) & FS_APPEND_FL
        # Neither a copy nor a backup can be removed there again: the file
        # is written in place, its backup made in TMPDIR and removed.
        assert canonicalize_in_child(path, t) == ["ok", True, REASON]
        assert path.read_bytes() == UPGRADED and os.stat(path).st_ino == ino
        assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}
    finally:
        run_quiet("chattr", "-a", str(d))


# ---------------------------------------------------------------------------
# Set-id bits on the in-place road


def test_set_id_bits_put_back_for_the_owner(scratch):
    # As root without CAP_FSETID the kernel clears the set-user-id and
    # set-group-id bits on the first write; the caller owns the file and
    # sets them again.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to drop CAP_FSETID")
    d, t = scratch
    path = legacy_file(d, linked=True)
    os.chmod(path, 0o6754)
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-fsetid"]
    probe = run_quiet(*prefix, "true")
    if probe.returncode != 0:
        pytest.skip("setpriv cannot drop CAP_FSETID here: " + probe.stderr.strip())
    assert canonicalize_in_child(path, t, prefix=prefix) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o6754


def test_set_id_bits_put_back_after_a_refusal(shim, scratch):
    # The reservation already cleared the bits when the last check refuses
    # (the name now leads to another file): they are set back all the same.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to drop CAP_FSETID")
    d, t = scratch
    path = legacy_file(d, linked=True)
    os.chmod(path, 0o6754)
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-fsetid"]
    probe = run_quiet(*prefix, "true")
    if probe.returncode != 0:
        pytest.skip("setpriv cannot drop CAP_FSETID here: " + probe.stderr.strip())
    theirs = d.parent / "theirs"
    theirs.write_bytes(b"% theirs\n")
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_ACT_ON": ".bak-", "QEL_FAULT_ACT": act("rename", theirs, path)},
                                prefix=prefix)
    assert out == ["error", "cannot write file: " + str(path)]
    ours = d / "other-name"
    assert ours.read_bytes() == LEGACY
    assert stat.S_IMODE(os.stat(ours).st_mode) == 0o6754
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


# ---------------------------------------------------------------------------
# A long canonicalisation stopped by a signal


# A row of a long legacy file, and such a file of n rows with its upgrade.
ROW = b"0.1234567 -0.7654321 0.5 0.25 -0.125 0.0625\n"


def big_legacy(n):
    return b"% big\n0 0 0\n" + ROW * n


def big_upgraded(n):
    return b"% big\n" + Z6 + b"\n" + ROW * n


def test_stopped_by_signal_leaves_file(scratch):
    d, t = scratch
    # About 60 MB of rows: 1.5 s of processor time here, most of it text
    # work, stopped by a wall-clock alarm 0.05 s in (by then the call has
    # done at most 0.05 s of its work).
    path = legacy_file(d, data=big_legacy(1_400_000))
    size = os.path.getsize(path)
    out = canonicalize_in_child(path, t, alarm=0.05)
    assert out == ["interrupted"]
    assert os.path.getsize(path) == size
    with open(path, "rb") as f:
        assert f.read(12) == b"% big\n0 0 0\n"
    assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}


# A handler that changes the working directory once the call has made its
# copy or backup next to a file named by a relative path; it then stops the
# call, or lets it go on. Every name the call made is taken relative to the
# directory it opened, so nothing is made, renamed or left in the other
# directory, and nothing is left in the file's.
CHDIR = """
import json, os, signal, sys
import _bindings as qb
d, elsewhere, stop = sys.argv[1], sys.argv[2], sys.argv[3] == "stop"
os.chdir(d)
seen = []
def handler(signum, frame):
    if not seen and any(n.startswith(".k.fseries.") for n in os.listdir(d)):
        seen.append(True)
        os.chdir(elsewhere)
        if stop:
            raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    r = qb.canonicalize_fseries_file_inplace("k.fseries")
    out = ["ok", r.changed]
except KeyboardInterrupt:
    out = ["interrupted"]
except RuntimeError as e:
    out = ["error", str(e)]
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(out + [bool(seen), os.getcwd() == elsewhere]))
"""


@pytest.mark.parametrize("stop", [False, True], ids=["goes-on", "stops"])
@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_handler_that_changes_directory(scratch, linked, stop):
    d, t = scratch
    elsewhere = d.parent / "elsewhere"
    elsewhere.mkdir()
    data = big_legacy(600_000)
    path = legacy_file(d, linked=linked, data=data)
    proc = subprocess.run([sys.executable, "-c", CHDIR, str(d), str(elsewhere), "stop" if stop else "go"],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ, TMPDIR=str(t)))
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out[-2:] == [True, True], out
    names = ["k.fseries", "other-name"] if linked else ["k.fseries"]
    assert listing(d, elsewhere, t) == {str(d): names, str(elsewhere): [], str(t): []}
    if stop:
        assert out[0] == "interrupted"
        assert path.read_bytes() == data
    else:
        assert out[:2] == ["ok", True]
        assert path.read_bytes() == big_upgraded(600_000)


# A handler that changes the working directory while the file is read and
# examined, before the rewrite has begun, to a directory that holds a file
# of the same name and text. The call rewrites the file it read, through
# the directory it opened with it; the other file stays as it was.
CHDIR_BEFORE_REWRITE = """
import json, os, signal, sys
import _bindings as qb
d, elsewhere = sys.argv[1], sys.argv[2]
os.chdir(d)
moved = []
def handler(signum, frame):
    # (once: a run nested in this one, while it lists the directory, does
    # nothing)
    if not moved:
        moved.append(None)
        # Before the rewrite: neither a copy nor a backup exists yet.
        moved[0] = not any(n.startswith(".k.fseries.") for n in os.listdir(d))
        os.chdir(elsewhere)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    r = qb.canonicalize_fseries_file_inplace("k.fseries")
    out = ["ok", r.changed]
except RuntimeError as e:
    out = ["error", str(e)]
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(out + moved))
"""


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_handler_that_changes_directory_before_the_rewrite(scratch, linked):
    d, t = scratch
    elsewhere = d.parent / "elsewhere"
    elsewhere.mkdir()
    data = big_legacy(600_000)
    path = legacy_file(d, linked=linked, data=data)
    twin = elsewhere / "k.fseries"
    twin.write_bytes(data)
    proc = subprocess.run([sys.executable, "-c", CHDIR_BEFORE_REWRITE, str(d), str(elsewhere)],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ, TMPDIR=str(t)))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["ok", True, True]
    assert path.read_bytes() == big_upgraded(600_000)
    assert twin.read_bytes() == data
    names = ["k.fseries", "other-name"] if linked else ["k.fseries"]
    assert listing(d, elsewhere, t) == {str(d): names, str(elsewhere): ["k.fseries"], str(t): []}


@pytest.fixture
def full_tmpfs(tmp_path):
    """A tmpfs of one page, too small for any backup of the test files;
    skipped where it cannot be mounted."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root and mount")
    mnt = tmp_path / "full-tmp"
    mnt.mkdir()
    done = run_quiet("mount", "-t", "tmpfs", "-o", "size=4k,mode=1777", "tmpfs", str(mnt))
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    yield mnt
    if run_quiet("umount", str(mnt)).returncode != 0:
        run_quiet("umount", "-l", str(mnt))


def test_temporary_directory_without_room_is_passed_over(shim, scratch, full_tmpfs):
    # The file's directory refuses the backup, TMPDIR has no room for it:
    # the partial backup there is removed and TEMP takes it, as
    # tempfile.gettempdir() moves on from a directory it cannot write in.
    d, t = scratch
    assert len(LEGACY) > 4096
    path = legacy_file(d, linked=True)
    knobs = {"QEL_FAULT_CREATE": str(d / ".k.fseries.bak-"), "QEL_FAULT_ERRNO": str(errno.EACCES), "TEMP": str(t)}
    out = canonicalize_in_child(path, full_tmpfs, shim, knobs)
    assert out == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    assert listing(d, t, full_tmpfs) == {str(d): ["k.fseries", "other-name"], str(t): [], str(full_tmpfs): []}
    # A write that cannot be undone keeps the backup in TEMP, and names it.
    path.write_bytes(LEGACY)
    out = canonicalize_in_child(path, full_tmpfs, shim, {**knobs, "QEL_FAULT_INODE": inode_of(path),
                                                         "QEL_FAULT_BYTES": "100"})
    m = KEPT.match(out[1])
    assert out[0] == "error" and m and os.path.dirname(m.group(2)) == str(t), out
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY
    assert os.listdir(full_tmpfs) == []


# ---------------------------------------------------------------------------
# Calls of the module on one file take turns


def start_call(path, tmpdir, shim=None, env=()):
    """Starts canonicalize_in_child's call; result_of ends it."""
    full_env = dict(os.environ, TMPDIR=str(tmpdir), **dict(env))
    if shim is not None:
        full_env["LD_PRELOAD"] = (full_env.get("LD_PRELOAD", "") + " " + shim).strip()
    return subprocess.Popen([sys.executable, "-c", CALL.format(path=str(path), alarm=None)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=full_env)


def result_of(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return json.loads(out)


def check_turns(d, t, path, results, names):
    """Two calls on the file, by its two names, from its old text: one
    upgrades it, the other finds it changed (or, having read it late,
    already upgraded). No byte lost, nothing left behind."""
    assert path.read_bytes() == UPGRADED
    assert [r[:2] for r in results].count(["ok", True]) == 1, results
    for name, r in zip(names, results):
        assert r in (["ok", True, REASON], ["ok", False, "already has 6-column j=0 row"],
                     ["error", "cannot write file: " + str(name)]), r
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


# Two calls on the two names, each stopped by the shim at its steps until
# the other has reached one of its own, or a quarter of a second has passed
# (the other may wait for the lock this one holds). Without the lock both
# calls pass their last checks (each stops before its first write until the
# other is there too), and then interleave as named; with it, the first call
# to take the lock runs to its end, and the second finds the file changed.
# Steps: the first write (inside the old length) and the second (past it),
# before (b) or after (a) it; "late": the second call starts, and reads the
# file, once the first has written inside the old length.
def steps(marks, plan):
    """The shim's knobs for a call's two steps, each (write, mine, theirs):
    at the write, the mark `mine` is made, then `theirs` waited for."""
    env = {}
    for n, (write, mine, theirs) in zip(("", "2"), plan):
        env[f"QEL_FAULT_ACT{n}_WRITE"] = write
        env[f"QEL_FAULT_ACT{n}"] = act("meet", marks / mine, marks / theirs)
    return env


ORDERINGS = {
    # A writes inside and extends; B writes the same inside bytes and finds
    # the file longer (issue 36's case).
    "b-writes-after-a-extended": ((("before:1", "a1", "b1"), ("after:2", "a2", "b2")),
                                  (("before:1", "b1", "a2"), ("after:1", "b2", "-"))),
    # B writes inside between A's two writes.
    "b-writes-between-a-writes": ((("before:1", "a1", "b1"), ("after:1", "a2", "b2")),
                                  (("before:1", "b1", "a2"), ("after:1", "b2", "-"))),
    # B writes inside first, and checks the length after A extended.
    "b-checks-after-a-extended": ((("before:1", "a1", "b2"), ("after:2", "a2", "-")),
                                  (("before:1", "b1", "a1"), ("after:1", "b2", "a2"))),
    # Both write inside; A extends while B waits after its extending write.
    "both-extend": ((("before:1", "a1", "b1"), ("after:2", "a2", "b2")),
                    (("before:1", "b1", "a1"), ("after:2", "b2", "a2"))),
    "late": ((("after:1", "a1", "-"), ("after:2", "a2", "-")), None),
}


@pytest.mark.parametrize("ordering", sorted(ORDERINGS))
@pytest.mark.parametrize("first", ["k.fseries", "other-name"])
def test_two_calls_on_the_two_names_take_turns(shim, scratch, ordering, first):
    d, t = scratch
    path = legacy_file(d, linked=True)
    names = [d / first, d / ({"k.fseries", "other-name"} - {first}).pop()]
    marks = d.parent / "marks"
    marks.mkdir()
    knobs = {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_WAIT_MS": "250"}
    plan_a, plan_b = ORDERINGS[ordering]
    a = start_call(names[0], t, shim, {**knobs, **steps(marks, plan_a)})
    if plan_b is None:
        while not (marks / "a1").exists() and a.poll() is None:
            time.sleep(0.001)
        b = start_call(names[1], t)
    else:
        b = start_call(names[1], t, shim, {**knobs, **steps(marks, plan_b)})
    check_turns(d, t, path, [result_of(a), result_of(b)], names)


def test_own_new_tail_is_not_taken_for_an_append(shim, scratch):
    # Where the file system refuses the lock, two calls pass their last
    # checks together. The first writes the whole new text; the second then
    # writes the same bytes inside the old length and finds the file longer,
    # by its own new tail: no append, so nothing is put back over the new
    # text. It keeps its backup and says why.
    # Each reservation moves the file's modification time, so the calls
    # first meet just after their reservations: one made inside the other's
    # last check would rightly refuse that call.
    d, t = scratch
    path = legacy_file(d, linked=True)
    other = d / "other-name"
    marks = {n: d.parent / n for n in ("a-reserved", "b-reserved", "a-reached", "b-reached", "a-done")}
    knobs = {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_LOCK_ERRNO": str(errno.ENOLCK),
             "QEL_FAULT_ACT_RESERVE": "1", "QEL_FAULT_ACT2_WRITE": "before:1"}
    a = start_call(path, t, shim, {**knobs, "QEL_FAULT_ACT": act("meet", marks["a-reserved"], marks["b-reserved"]),
                                   "QEL_FAULT_ACT2": act("meet", marks["a-reached"], marks["b-reached"])})
    b = start_call(other, t, shim, {**knobs, "QEL_FAULT_ACT": act("meet", marks["b-reserved"], marks["a-reserved"]),
                                    "QEL_FAULT_ACT2": act("meet", marks["b-reached"], marks["a-done"])})
    assert result_of(a) == ["ok", True, REASON]
    marks["a-done"].write_bytes(b"")
    out = result_of(b)
    m = KEPT_CHANGED.match(out[1])
    assert out[0] == "error" and m and m.group(1) == str(other), out
    assert path.read_bytes() == UPGRADED
    with open(m.group(2), "rb") as f:
        assert f.read() == LEGACY
    os.unlink(m.group(2))
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


@pytest.mark.parametrize("err", [errno.EINVAL, errno.ENOLCK, errno.EOPNOTSUPP])
def test_refused_lock_is_gone_without(shim, scratch, err):
    d, t = scratch
    path = legacy_file(d, linked=True)
    assert canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path),
                                                 "QEL_FAULT_LOCK_ERRNO": str(err)}) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED


# Two real processes, each canonicalising the file by one of its names on a
# word from the test, which starts both together (the second after a spin
# of up to 3 ms) and gives the file its old text back between rounds.
PAIR_WORKER = """
import json, sys, time
import _bindings as qb
for line in sys.stdin:
    end = time.perf_counter() + float(line)
    while time.perf_counter() < end:
        pass
    try:
        r = qb.canonicalize_fseries_file_inplace(sys.argv[1])
        out = ["ok", r.changed, r.reason]
    except RuntimeError as e:
        out = ["error", str(e)]
    print(json.dumps(out), flush=True)
"""


@pytest.fixture
def shm_dir(tmp_path):
    """A directory on tmpfs (/dev/shm), removed afterwards."""
    if not os.path.isdir("/dev/shm") or run_quiet("stat", "-f", "-c", "%T", "/dev/shm").stdout.strip() != "tmpfs":
        pytest.skip("/dev/shm is not a tmpfs here")
    d = tempfile.mkdtemp(dir="/dev/shm")
    yield pathlib.Path(d)
    shutil.rmtree(d)


@pytest.mark.parametrize("where", ["tmpfs", "disk"])
def test_real_pairs_on_the_two_names(tmp_path, request, where):
    base = request.getfixturevalue("shm_dir") if where == "tmpfs" else tmp_path
    d, t = base / "d", base / "tmp"
    d.mkdir()
    t.mkdir()
    path = legacy_file(d, linked=True)
    other = d / "other-name"
    env = dict(os.environ, TMPDIR=str(t))
    rng = random.Random(36)
    rounds = 0
    for _ in range(3):
        workers = [subprocess.Popen([sys.executable, "-c", PAIR_WORKER, str(name)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, env=env) for name in (path, other)]
        try:
            for _ in range(60):
                path.write_bytes(LEGACY)
                order = rng.sample(workers, 2)
                for w, spin in zip(order, (0.0, rng.choice([0.0, 1e-4, 5e-4, 1e-3, 3e-3]))):
                    w.stdin.write(f"{spin}\n")
                    w.stdin.flush()
                check_turns(d, t, path, [json.loads(w.stdout.readline()) for w in workers], [path, other])
                rounds += 1
        finally:
            for w in workers:
                w.stdin.close()
                w.wait(timeout=60)
    assert rounds == 180


def test_no_zero_bytes_where_room_past_the_end_cannot_be_reserved(shim, loop_mount, tmp_path):
    # On ext3 (files without extents) room past the end cannot be reserved
    # without moving it: none is reserved. Another writer that appends right
    # after the reservation finds no NUL bytes in the file; the call is
    # refused with the file as they left it.
    mnt = loop_mount("ext3", 32 << 20, "-q", "-F")
    t = tmp_path / "tmp"
    t.mkdir()
    path = legacy_file(mnt, linked=True)
    names = sorted(os.listdir(mnt))
    log = tmp_path / "calls.log"
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_ACT_RESERVE": "1",
                                                "QEL_FAULT_ACT": act("append", path), "QEL_FAULT_LOG": str(log)})
    # The reservation past the end was tried, and refused.
    assert "fallocate/1 %d\n" % len(UPGRADED) in log.read_text()
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY + APPENDED
    assert listing(mnt, t) == {str(mnt): names, str(t): []}
    # Without another writer the text is written all the same.
    path.write_bytes(LEGACY)
    assert canonicalize_in_child(path, t) == ["ok", True, REASON]
    assert path.read_bytes() == UPGRADED
    assert listing(mnt, t) == {str(mnt): names, str(t): []}


def test_refused_call_changes_neither_length_nor_bytes(shim, scratch):
    # Another writer appends right after the reservation: the call is
    # refused, their bytes stay, and the call neither cut the file nor moved
    # its end (room past the end is reserved with FALLOC_FL_KEEP_SIZE only).
    d, t = scratch
    path = legacy_file(d, linked=True)
    log = d.parent / "calls.log"
    out = canonicalize_in_child(path, t, shim, {"QEL_FAULT_INODE": inode_of(path), "QEL_FAULT_ACT_RESERVE": "1",
                                                "QEL_FAULT_ACT": act("append", path), "QEL_FAULT_LOG": str(log)})
    assert out == ["error", "cannot write file: " + str(path)]
    assert path.read_bytes() == LEGACY + APPENDED
    calls = log.read_text().splitlines()
    assert "fallocate/1 %d" % len(UPGRADED) in calls
    assert all(c.startswith(("fallocate/0 ", "fallocate/1 ")) for c in calls), calls
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}


# A lock held by the test process, as another call holds it.
FLOCK = struct.Struct("hhqqi4x")  # l_type, l_whence, l_start, l_len, l_pid


def hold_lock(path):
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    except OSError as e:
        os.close(fd)
        pytest.skip(f"no open-file-description locks here: {e}")
    return fd


def wait_until_blocked(path, proc):
    """Until /proc/locks shows a call waiting for the lock on path."""
    ino = ":%d" % os.stat(path).st_ino
    deadline = time.monotonic() + 60
    while True:
        with open("/proc/locks") as f:
            if any("->" in line.split() and any(w.endswith(ino) for w in line.split()) for line in f):
                return
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)


WAIT_FOR_LOCK = """
import json, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import _bindings as qb
try:
    r = qb.canonicalize_fseries_file_inplace(sys.argv[1])
    out = ["ok", r.changed, r.reason]
except KeyboardInterrupt:
    out = ["interrupted"]
except RuntimeError as e:
    out = ["error", str(e)]
print(json.dumps(out))
"""


# What the holder of the lock leaves in the file before it lets go: the call
# then reads the file again and decides on what it finds, as a call begun
# after the holder's would.
OTHER_LEGACY = b"% another legacy text\n1 2 3\n" + ROWS
OTHER_UPGRADED = b"% another legacy text\n" + Z6 + b"\n" + ROWS
THROUGHOUT = LEGACY[:FIRST] + b"0 0 0\n0 0 0\n"
HOLDER_LEAVES = {  # what the holder writes (None: nothing), the file after the call, the call's result
    "released": (None, UPGRADED, ["ok", True, REASON]),
    "upgraded": (UPGRADED, UPGRADED, ["ok", False, "already has 6-column j=0 row"]),
    "other-legacy": (OTHER_LEGACY, OTHER_UPGRADED, ["ok", True, REASON]),
    "legacy-throughout": (THROUGHOUT, THROUGHOUT,
                          ["ok", False, "file appears to be 3-column legacy throughout; not auto-converted"]),
}


@pytest.mark.parametrize("then", ["sigint"] + sorted(HOLDER_LEAVES))
@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_call_waits_for_the_lock(scratch, linked, then):
    # A call waits for the lock another call holds. Ctrl-C ends the wait
    # with nothing written; a release lets it go on, and where the holder
    # changed the file, the call reads it again and acts on what it holds.
    d, t = scratch
    path = legacy_file(d, linked=linked)
    names = ["k.fseries", "other-name"] if linked else ["k.fseries"]
    fd = hold_lock(path)
    try:
        proc = subprocess.Popen([sys.executable, "-c", WAIT_FOR_LOCK, str(path)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(t)))
        wait_until_blocked(path, proc)
        if then == "sigint":
            proc.send_signal(signal.SIGINT)
            out = result_of(proc)
        elif HOLDER_LEAVES[then][0] is not None:
            os.ftruncate(fd, 0)
            os.pwrite(fd, HOLDER_LEAVES[then][0], 0)
    finally:
        os.close(fd)
    if then == "sigint":
        assert out == ["interrupted"]
        assert path.read_bytes() == LEGACY
    else:
        _, after, expected = HOLDER_LEAVES[then]
        assert result_of(proc) == expected
        assert path.read_bytes() == after
    assert listing(d, t) == {str(d): names, str(t): []}


# A signal handler that canonicalises the file by its other name while the
# call holds the lock (once the backup is made), about three times (runs of
# the handler nest: in the nested call's checks, and where Python runs it
# between two of the handler's own steps, so the count is not exact). Each
# nested call would wait for a call it interrupted, and is refused at once.
NESTED = """
import json, os, signal, sys
import _bindings as qb
path, other, d = sys.argv[1:4]
tries = []
def handler(signum, frame):
    if len(tries) < 3 and any(n.startswith(".k.fseries.bak-") for n in os.listdir(d)):
        mine = []
        tries.append(mine)
        try:
            qb.canonicalize_fseries_file_inplace(other)
            mine.append("returned")
        except RuntimeError as e:
            mine.append(str(e))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
r = qb.canonicalize_fseries_file_inplace(path)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps([r.changed, tries]))
"""


def test_call_nested_by_a_handler_is_refused(scratch):
    d, t = scratch
    path = legacy_file(d, linked=True, data=big_legacy(600_000))
    other = d / "other-name"
    proc = subprocess.run([sys.executable, "-c", NESTED, str(path), str(other), str(d)], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, TMPDIR=str(t)))
    assert proc.returncode == 0, proc.stderr
    changed, tries = json.loads(proc.stdout)
    assert changed and tries and all(t == ["cannot write file: " + str(other)] for t in tries), tries
    assert path.read_bytes() == big_upgraded(600_000)
    assert listing(d, t) == {str(d): ["k.fseries", "other-name"], str(t): []}
