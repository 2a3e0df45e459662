"""The canonicaliser calls the interrupt all through a long call: while it
examines the text (long lines included), builds the new text, writes its
copy or backup, makes it durable and compares the file again. A
wall-clock timer fires every 2 ms in a child interpreter and its handler
notes the processor time; no two notes (nor the call's start and end) lie
far apart in processor time, in one of up to three runs (see
stretch_runs.py). Durations are the child's processor time, which a
machine busy with other work does not lengthen, and the timer is pending
at every check that comes 2 ms of it or more after the last note. A
handler that stops the call once the copy or backup is written in full
leaves the file untouched and nothing behind."""
import json
import os
import subprocess
import sys

import pytest

from child_stop import STOP_INSIDE
from stretch_runs import within_bounds

TIMEOUT = 300
# The checked build (./test.sh --sanitize) runs native code several times
# slower: absolute bounds on stretches between checks scale with it.
SLOWDOWN = 10 if os.environ.get("QEL_SANITIZE_RUN") else 1

GAPS = """
import json, signal, sys, time
import _bindings as qb
notes = []
signal.signal(signal.SIGALRM, lambda signum, frame: notes.append(time.process_time()))
t0 = time.process_time()
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
r = qb.canonicalize_fseries_file_inplace(sys.argv[1])
t1 = time.process_time()
signal.setitimer(signal.ITIMER_REAL, 0)
gaps = [b - a for a, b in zip([t0] + notes, notes + [t1])]
print(json.dumps([r.changed, r.reason, r.found_numeric_rows, t1 - t0, max(gaps)]))
"""

Z6 = b"    0.000000" * 6
SIX = b"1 2 3 4 5 6\n"

# name: (text, whether it is rewritten, numeric rows)
CASES = {
    # One numeric line of 1.6e7 numbers (192 MB) between the legacy row and
    # a six-number row: examined, then copied, made durable and compared.
    "long-numeric-line": (lambda: b"0 0 0\n" + b"0.123456789 " * 16_000_000 + b"\n" + SIX, True, 2),
    # A form feed is content, and the number reader skips it and 200 MB of
    # blanks after it inside one extraction.
    "long-blank-run": (lambda: b"\f" + b" " * 200_000_000 + SIX, False, 1),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_longest_wait_between_polls(tmp_path, name):
    make, rewritten, rows = CASES[name]
    path = tmp_path / "k.fseries"

    def run():
        path.write_bytes(make())
        # The test holds the old file open, so that the blocks of the
        # replaced file are freed when the test lets go of it, not in the
        # child's last close: freeing 192 MB of blocks is one system call,
        # which no check can split, and it takes longer the busier the
        # machine is.
        with open(path, "rb"):
            proc = subprocess.run([sys.executable, "-c", GAPS, str(path)], capture_output=True, text=True,
                                  timeout=TIMEOUT)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    def fits(out):
        total, gap = out[3:]
        return gap < min(0.1 * SLOWDOWN, 0.25 * total)

    out = within_bounds(run, fits)
    changed, reason, found = out[:3]
    assert (changed, found) == (rewritten, rows), reason
    assert fits(out), out
    assert sorted(os.listdir(tmp_path)) == ["k.fseries"]
    if rewritten:
        with open(path, "rb") as f:
            assert f.read(len(Z6) + 1) == Z6 + b"\n"


STOP_WHEN_WRITTEN = """
import json, os, signal, sys
import _bindings as qb
path, marker, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = os.path.dirname(path)
def handler(signum, frame):
    for n in os.listdir(d):
        if marker in n and os.path.getsize(os.path.join(d, n)) == size:
            raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    qb.canonicalize_fseries_file_inplace(path)
    out = "returned"
except KeyboardInterrupt:
    out = "interrupted"
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(out))
"""


@pytest.mark.parametrize("road", ["rename", "in-place"])
def test_stop_after_the_copy_is_written(tmp_path, road):
    # The handler stops the call once the copy (rename road) or the backup
    # (in-place road) holds all its bytes: while it is made durable or the
    # file is compared again, after the room is reserved on the in-place
    # road. The file is untouched, its reservation undone, nothing left.
    row = b"0.1234567 -0.7654321 0.5 0.25 -0.125 0.0625\n"
    data = b"% big\n0 0 0\n" + row * 1_000_000
    new_size = len(data) - len(b"0 0 0") + len(Z6)
    d = tmp_path / "d"
    d.mkdir()
    path = d / "k.fseries"
    path.write_bytes(data)
    names = ["k.fseries"]
    if road == "in-place":
        os.link(path, d / "other-name")
        names.append("other-name")
    marker, size = (".tmp-", new_size) if road == "rename" else (".bak-", len(data))
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", STOP_WHEN_WRITTEN, str(path), marker, str(size)],
                          capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == "interrupted"
    assert path.read_bytes() == data
    assert os.stat(path).st_blocks * 512 < len(data) + (1 << 20)
    assert sorted(os.listdir(d)) == names
    assert sorted(os.listdir(tmp_path)) == ["d"]


# A stop at the first check after the file has been read whole (the reads
# of the process, counted by the kernel, reach its size): what the handler
# saw then, and the processor time since its last run that found the read
# unfinished.
STOP_AFTER_READ = """
import json, os, signal, sys, time
import _bindings as qb
""" + STOP_INSIDE + """
path = sys.argv[1]
size, d = os.path.getsize(path), os.path.dirname(path)
own = 0
def read_bytes():
    # the bytes the process has read, less those of this file's own reads
    global own
    with open("/proc/self/io") as f:
        text = f.read()
    own += len(text)
    return int(text.split("rchar:")[1].split()[0]) - own
base = read_bytes()
runs = []
def read_whole():
    done = read_bytes() - base >= size
    runs.append((time.process_time(), done, sorted(os.listdir(d)) if done else None))
    return done
outcome = stop_inside("qb.canonicalize_fseries_file_inplace(path)", 1e-3, signal.ITIMER_REAL, when=read_whole)[0]
before = [t for t, done, _ in runs if not done]
print(json.dumps([outcome, runs[-1][0] - before[-1] if before else None, runs[-1][2]]))
"""


def test_stop_inside_one_number_extraction(tmp_path):
    # 200 MB of blanks that the number reader skips in one extraction
    # (after a form feed, which is content), some tenths of a second of
    # processor time. A stop at the first check after the file is read
    # comes inside that extraction: within a few milliseconds of the read's
    # end, before any copy is made; it ends the call with the handler's
    # exception and leaves nothing behind.
    path = tmp_path / "k.fseries"
    path.write_bytes(b"0 0 0\n\f" + b" " * 200_000_000 + SIX)
    proc = subprocess.run([sys.executable, "-c", STOP_AFTER_READ, str(path)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    outcome, wait, seen = json.loads(proc.stdout)
    assert outcome == "KeyboardInterrupt", proc.stdout
    assert seen == ["k.fseries"], proc.stdout
    assert wait is not None and wait < 0.15 * SLOWDOWN, proc.stdout
    assert sorted(os.listdir(tmp_path)) == ["k.fseries"]
