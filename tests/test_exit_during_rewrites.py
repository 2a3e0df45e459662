"""The interpreter's exit while another thread's call rewrites a file.

The canonicaliser gives the interpreter lock up in each write, so the main
thread can reach its end while a worker's call is overwriting a file or
writing the copy that will replace it. Whatever ends the program (the end
of the script, sys.exit, an unhandled exception, a long C function at
exit, Ctrl-C twice), a call that has changed something on disk finishes
before the process ends: the file holds its old or its new text exactly,
and nothing is left beside it nor in TMPDIR. Each case runs in a child
interpreter with a hard timeout; the write-fault shim holds the worker's
call in the middle of its rewrite while the main thread exits."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from test_threads_and_forks import PREAMBLE
from test_rewrite_faults import (REASON, act, big_legacy, big_upgraded, inode_of, legacy_file, listing, scratch,  # noqa: F401
                                 shim, shm_dir)

TIMEOUT = 120
ROWS = 20_000  # about 900 kB

# The worker's call canonicalises the file and stops in the shim in the
# middle of its rewrite (the mark then exists), for the time
# QEL_FAULT_WAIT_MS gives; meanwhile the main thread ends as `how` says.
MID_REWRITE = """
import atexit, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import _bindings as qb
path, mark, how = sys.argv[1:4]

def work():
    try:
        qb.canonicalize_fseries_file_inplace(path)
    except RuntimeError:
        pass

if how == "ctrl-c-twice":
    # Lets the worker go on (see the shim's knobs): runs once the
    # interpreter's join of the worker has ended, before the module's own
    # exit function.
    atexit.register(lambda: open(mark + ".go", "w").close())
if how == "atexit-holds-gil":
    # Registered after the import, so it runs before the module's own exit
    # function: a C loop that keeps the interpreter lock while the worker
    # asks for it.
    atexit.register(lambda: sum(range(30_000_000)))
worker = threading.Thread(target=work, daemon=how != "ctrl-c-twice")
worker.start()
while not os.path.exists(mark):
    time.sleep(0.001)
print("mid-rewrite", flush=True)
if how == "sys.exit":
    sys.exit(3)
if how == "raise":
    raise ValueError("the script fails")
if how == "ctrl-c-twice":
    worker.join()
"""

EXIT_STATUS = {"end": 0, "atexit-holds-gil": 0, "sys.exit": 3, "raise": 1}


def shim_env(path, road, mark, wait_ms, go=None):
    """The shim stops the call after its first overwrite of the file (in
    place), or at the first sync of its copy (rename road), until the file
    `go` appears (by default one that nobody makes) or wait_ms have
    passed."""
    go = go or str(mark) + ".never"
    env = {"QEL_FAULT_ACT": act("meet", mark, go), "QEL_FAULT_WAIT_MS": str(wait_ms)}
    if road == "in-place":
        env.update(QEL_FAULT_INODE=inode_of(path), QEL_FAULT_ACT_WRITE="after:1")
    else:
        env.update(QEL_FAULT_ACT_ON=".tmp-")
    return env


def start_child(path, mark, how, t, shim, env):
    full = dict(os.environ, TMPDIR=str(t), **env)
    full["LD_PRELOAD"] = (full.get("LD_PRELOAD", "") + " " + shim).strip()
    return subprocess.Popen([sys.executable, "-c", MID_REWRITE, str(path), str(mark), how], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=full)


def check_settled(d, t, path, names):
    """The file holds its new text (the call finished before the process
    ended), and nothing is left beside it nor in TMPDIR."""
    assert path.read_bytes() == big_upgraded(ROWS)
    assert listing(d, t) == {str(d): names, str(t): []}


@pytest.mark.parametrize("how", sorted(EXIT_STATUS))
@pytest.mark.parametrize("road", ["in-place", "rename"])
def test_exit_in_the_middle_of_a_rewrite(shim, scratch, road, how):
    d, t = scratch
    path = legacy_file(d, linked=road == "in-place", data=big_legacy(ROWS))
    names = sorted(os.listdir(d))
    mark = d.parent / "mid-rewrite"
    proc = start_child(path, mark, how, t, shim, shim_env(path, road, mark, 300))
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert out == "mid-rewrite\n", err
    assert proc.returncode == EXIT_STATUS[how], err
    check_settled(d, t, path, names)


@pytest.mark.parametrize("road", ["in-place", "rename"])
def test_ctrl_c_twice_with_a_worker_mid_rewrite(shim, scratch, road):
    # The first Ctrl-C ends the main thread's join of a worker that is not a
    # daemon; the second ends the interpreter's own join of it at exit. The
    # worker's call is held in the middle of its rewrite until the exit
    # functions begin (an exit function of the child's own lets it go on),
    # and still finishes before the process ends.
    d, t = scratch
    path = legacy_file(d, linked=road == "in-place", data=big_legacy(ROWS))
    names = sorted(os.listdir(d))
    mark = d.parent / "mid-rewrite"
    proc = start_child(path, mark, "ctrl-c-twice", t, shim, shim_env(path, road, mark, 20_000, f"{mark}.go"))
    seen = []
    try:
        assert proc.stdout.readline() == "mid-rewrite\n"
        # the traceback of the first ends the script; then the interpreter
        # joins the worker, and the second ends that join
        proc.send_signal(signal.SIGINT)
        while not seen or not seen[-1].startswith("KeyboardInterrupt"):
            line = proc.stderr.readline()
            assert line, "".join(seen)
            seen.append(line)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == -signal.SIGINT, "".join(seen) + err
    check_settled(d, t, path, names)


# An exit function that runs after the module's own (registered before the
# import): by then a thread other than the main one may not begin to change
# a file, since nothing would wait for it; the main thread's call runs.
AFTER_EXIT_BEGAN = """
import atexit, json, sys, threading

def late():
    results = {}
    def work():
        results["worker"] = canonicalize(sys.argv[1])
    t = threading.Thread(target=work)
    t.start()
    t.join()
    results["main"] = canonicalize(sys.argv[2])
    print(json.dumps(results), flush=True)

atexit.register(late)
""" + PREAMBLE  # the import, and canonicalize()


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_worker_call_refused_once_the_exit_began(scratch, linked):
    d, t = scratch
    a = legacy_file(d, linked=linked, data=big_legacy(100))
    b = d / "b.fseries"
    b.write_bytes(big_legacy(100))
    names = sorted(os.listdir(d))
    proc = subprocess.run([sys.executable, "-c", AFTER_EXIT_BEGAN, str(a), str(b)], capture_output=True, text=True,
                          timeout=TIMEOUT, env=dict(os.environ, TMPDIR=str(t)))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"worker": ["error", f"cannot write file: {a} (the interpreter is exiting)"],
                                       "main": ["ok", True, REASON]}
    assert a.read_bytes() == big_legacy(100)
    assert b.read_bytes() == big_upgraded(100)
    assert listing(d, t) == {str(d): names, str(t): []}


# Eight daemon threads convert files back to back; the script ends once
# `seen` calls have returned, with the others anywhere in theirs.
BACK_TO_BACK = """
import sys, threading, time
import _bindings as qb
seen, paths = int(sys.argv[1]), sys.argv[2:]
returned = []

def work(mine):
    for p in mine:
        try:
            qb.canonicalize_fseries_file_inplace(p)
        except RuntimeError:
            pass
        returned.append(p)

for k in range(8):
    threading.Thread(target=work, args=(paths[k::8],), daemon=True).start()
while len(returned) < seen:
    time.sleep(0.0005)
"""

FILES = 24
BIG_ROWS = 48_000  # about 2 MiB


@pytest.fixture
def fast_dir(request, tmp_path):
    """A directory on tmpfs where there is one, else under tmp_path."""
    try:
        return request.getfixturevalue("shm_dir")
    except pytest.skip.Exception:
        return tmp_path


def test_natural_exits_of_daemon_threads_converting_files(fast_dir):
    d, t = fast_dir / "d", fast_dir / "tmp"
    d.mkdir()
    t.mkdir()
    old, new = big_legacy(BIG_ROWS), big_upgraded(BIG_ROWS)
    paths = [d / f"f{k:02d}.fseries" for k in range(FILES)]
    for seen in [0, 1, 2, 3, 5, 8, 11, 14, 17, 20, 0, 4, 9, 16]:
        for k, p in enumerate(paths):
            p.write_bytes(old)
            if k % 2:
                # a second name: the file is overwritten in place
                os.link(p, d / (p.name + ".link"))
        proc = subprocess.run([sys.executable, "-c", BACK_TO_BACK, str(seen), *map(str, paths)],
                              capture_output=True, text=True, timeout=TIMEOUT, env=dict(os.environ, TMPDIR=str(t)))
        assert proc.returncode == 0, proc.stderr
        kinds = [{old: "old", new: "new"}.get(p.read_bytes(), "other") for p in paths]
        assert "other" not in kinds, (seen, kinds)
        assert kinds.count("new") >= seen
        expected = sorted([p.name for p in paths] + [p.name + ".link" for p in paths[1::2]])
        assert listing(d, t) == {str(d): expected, str(t): []}, seen
        for p in paths[1::2]:
            os.unlink(d / (p.name + ".link"))
