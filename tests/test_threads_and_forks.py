"""Threads, signal handlers and fork around the module's calls.

Every wait in the kernel (a file's lock, a read, a sync) gives the
interpreter lock up, so that a call waiting on one thread stops no other
thread; calls of the canonicaliser on one file take turns without waiting
for a thread that runs a signal handler; and a handler that forks leaves a
call that reports only what its file holds. Each case runs in a child
interpreter with a hard timeout, so that a hang fails that case alone."""
import json
import os
import platform
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from test_reader_interrupts import kmsg_readable
from test_rewrite_faults import (LEGACY, REASON, UPGRADED, big_legacy, big_upgraded, hold_lock, legacy_file,
                                 listing, scratch, wait_until_blocked)  # noqa: F401 (scratch is a fixture)

TIMEOUT = 120
# About 27 MB: the canonicaliser's copy, backup and comparisons take several
# checks for signals each.
BIG = 600_000

PREAMBLE = """
import json, os, signal, subprocess, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import _bindings as qb

def canonicalize(path):
    try:
        r = qb.canonicalize_fseries_file_inplace(path)
        return ["ok", r.changed, r.reason]
    except RuntimeError as e:
        return ["error", str(e)]
"""


def run_child(body, *args, env=None):
    proc = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(body), *map(str, args)],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env=None if env is None else {**os.environ, **env})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def names_of(d, linked):
    """The file's two names where it has them (the second keeps the rename
    road closed), and the name a second call uses."""
    return (["k.fseries", "other-name"] if linked else ["k.fseries"]), d / ("other-name" if linked else "k.fseries")


# ------------------------------------------- two threads on one file's turn

# The main thread's call holds the file's turn once its copy or backup
# exists. Its handler starts a worker that canonicalises the same file, then
# gives the interpreter lock up for a while, so that the worker runs.
TWO_THREADS = """
path, other, d, how = sys.argv[1:5]
results = {}
worker = None

def work():
    results["worker"] = canonicalize(other)

def give_up():
    if how == "sleep":
        time.sleep(0.05)
    elif how == "print":
        for k in range(300):
            print("tick", k, file=sys.stderr)
    else:
        end = time.perf_counter() + 0.03
        while time.perf_counter() < end:
            pass

def handler(signum, frame):
    global worker
    if worker is None and any(n.startswith(".k.fseries.") for n in os.listdir(d)):
        worker = threading.Thread(target=work)
        worker.start()
        give_up()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
results["main"] = canonicalize(path)
signal.setitimer(signal.ITIMER_REAL, 0)
results["acted"] = worker is not None
if worker is not None:
    worker.join()
print(json.dumps(results))
"""


@pytest.mark.parametrize("how", ["sleep", "print", "busy"])
@pytest.mark.parametrize("second", ["same-name", "other-name"])
def test_two_threads_on_one_file(scratch, how, second):
    d, t = scratch
    linked = second == "other-name"
    path = legacy_file(d, linked=linked, data=big_legacy(BIG))
    names, other = names_of(d, linked)
    r = run_child(TWO_THREADS, path, other, d, how, env={"TMPDIR": str(t)})
    assert r["acted"], r
    assert r["main"] == ["ok", True, REASON], r
    # The worker's call found the main thread in its handler (refused at
    # once), or waited for its turn and found the file changed, or read it
    # after the main call's rewrite.
    assert r["worker"] in (["error", "cannot write file: " + str(other)],
                           ["ok", False, "already has 6-column j=0 row"]), r
    assert path.read_bytes() == big_upgraded(BIG)
    assert listing(d, t) == {str(d): names, str(t): []}


# A handler that joins a thread canonicalising the same file: the thread
# would wait for the call whose handler waits for it.
JOINED = """
path, other, d = sys.argv[1:4]
results = {}

def work():
    results["worker"] = canonicalize(other)

def handler(signum, frame):
    if "worker" not in results and "joined" not in results and \\
            any(n.startswith(".k.fseries.") for n in os.listdir(d)):
        results["joined"] = True
        t = threading.Thread(target=work)
        t.start()
        t.join()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
results["main"] = canonicalize(path)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(results))
"""


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_handler_joining_a_thread_on_the_same_file(scratch, linked):
    d, t = scratch
    path = legacy_file(d, linked=linked, data=big_legacy(BIG))
    names, other = names_of(d, linked)
    r = run_child(JOINED, path, other, d, env={"TMPDIR": str(t)})
    assert r == {"joined": True, "worker": ["error", "cannot write file: " + str(other)],
                 "main": ["ok", True, REASON]}
    assert path.read_bytes() == big_upgraded(BIG)
    assert listing(d, t) == {str(d): names, str(t): []}


# -------------------------------------------- waits for another process

# A process that holds a POSIX lock on the file (which conflicts with the
# canonicaliser's lock) until its standard input closes.
HOLDER = """
HOLD = '''
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
'''

def hold(path):
    p = subprocess.Popen([sys.executable, "-c", HOLD, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    assert p.stdout.readline() == "locked\\n"
    return p

def release(p):
    p.stdin.close()
    p.wait()

def waiter_shown(path):
    # /proc/locks shows a call waiting for the lock on path
    ino = ":%d" % os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any("->" in line.split() and any(w.endswith(ino) for w in line.split()) for line in f)

def ticks(n, then=None):
    # n ticks of 20 ms, each counted as it ends
    done = 0
    for _ in range(n):
        time.sleep(0.02)
        done += 1
    if then is not None:
        then()
    return done
"""

WORKER_WAITS = HOLDER + """
path, end = sys.argv[1:3]
holder = hold(path)
results = {}

def work():
    results["worker"] = canonicalize(path)

worker = threading.Thread(target=work, daemon=True)
worker.start()
while not waiter_shown(path):
    time.sleep(0.002)
if end == "exit":
    # the worker still waits; the interpreter exits without it
    print(json.dumps({"main_ticks": ticks(25), "worker": results.get("worker")}))
    sys.exit(0)
# a timer of this process releases the lock
timer = threading.Timer(0.1, release, (holder,))
timer.start()
results["main_ticks"] = ticks(25)
worker.join()
timer.join()
print(json.dumps(results))
"""


@pytest.mark.parametrize("end", ["exit", "timer-releases"])
def test_worker_waiting_for_another_process(scratch, end):
    d, t = scratch
    path = legacy_file(d)
    r = run_child(WORKER_WAITS, path, end, env={"TMPDIR": str(t)})
    if end == "exit":
        assert r == {"main_ticks": 25, "worker": None}
        assert path.read_bytes() == LEGACY
    else:
        assert r == {"main_ticks": 25, "worker": ["ok", True, REASON]}
        assert path.read_bytes() == UPGRADED
    assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}


MAIN_WAITS = HOLDER + """
path = sys.argv[1]
holder = hold(path)
results = {}

def work():
    while not waiter_shown(path):
        time.sleep(0.002)
    # the main thread waits for the lock: 25 ticks, then the release
    results["worker_ticks"] = ticks(25, lambda: release(holder))

worker = threading.Thread(target=work)
worker.start()
results["main"] = canonicalize(path)
worker.join()
print(json.dumps(results))
"""


def test_main_thread_waiting_for_another_process(scratch):
    d, t = scratch
    path = legacy_file(d)
    r = run_child(MAIN_WAITS, path, env={"TMPDIR": str(t)})
    assert r == {"worker_ticks": 25, "main": ["ok", True, REASON]}
    assert path.read_bytes() == UPGRADED
    assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}


# System call numbers of a thread that sleeps in clock_nanosleep, and one
# that waits in a read, as /proc/<pid>/task/<tid>/syscall shows them.
NANOSLEEP = {"x86_64": 230, "aarch64": 115}.get(platform.machine())
READS = {"x86_64": {0, 17}, "aarch64": {63, 67}}.get(platform.machine())

MAIN_WAITS_FOR_WORKER = HOLDER + """
path = sys.argv[1]
holder = hold(path)
results = {}

def work():
    results["worker"] = canonicalize(path)

# the worker takes the file's turn and waits for the other process's lock
worker = threading.Thread(target=work)
worker.start()
while not waiter_shown(path):
    time.sleep(0.002)
print("waiting", flush=True)
try:
    results["main"] = canonicalize(path)
except KeyboardInterrupt:
    results["main"] = "KeyboardInterrupt"
results["file_then"] = open(path, "rb").read() == LEGACY
release(holder)
worker.join()
print(json.dumps(results), flush=True)
"""


@pytest.mark.skipif(NANOSLEEP is None, reason="system call numbers of this machine not known")
def test_ctrl_c_ends_a_wait_for_another_threads_turn(scratch):
    # The main thread waits for the turn a worker holds while that worker
    # waits for another process's lock. Ctrl-C ends the main thread's wait
    # with nothing written; the worker's call goes on once the lock is free.
    d, t = scratch
    path = legacy_file(d)
    script = PREAMBLE + f"LEGACY = {LEGACY!r}\n" + textwrap.dedent(MAIN_WAITS_FOR_WORKER)
    proc = subprocess.Popen([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(t)})
    try:
        assert proc.stdout.readline() == "waiting\n"
        # the main thread sleeps between two looks at the turn
        deadline = time.monotonic() + 60
        while True:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/syscall") as f:
                if f.read().split()[0] == str(NANOSLEEP):
                    break
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.002)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    r = json.loads(out.splitlines()[-1])
    assert r == {"main": "KeyboardInterrupt", "file_then": True, "worker": ["ok", True, REASON]}
    assert path.read_bytes() == UPGRADED
    assert listing(d, t) == {str(d): ["k.fseries"], str(t): []}


READER_BLOCKED = """
path = sys.argv[1]

def work():
    qb.parse_fseries_multi(path)

worker = threading.Thread(target=work, daemon=True)
worker.start()
tid = None
while tid is None:
    tid = worker.native_id
stat = f"/proc/self/task/{tid}/syscall"
# until the worker waits in its read of the file
while True:
    fields = open(stat).read().split()
    if fields[0] != "running" and int(fields[0]) in READS:
        break
    time.sleep(0.002)
done = 0
for _ in range(25):
    time.sleep(0.02)
    done += 1
print(json.dumps({"main_ticks": done, "worker_alive": worker.is_alive()}))
"""


@pytest.mark.skipif(not kmsg_readable(), reason="/proc/kmsg cannot be read here")
@pytest.mark.skipif(READS is None, reason="system call numbers of this machine not known")
def test_worker_blocked_in_a_read(tmp_path):
    # /proc/kmsg is a regular file whose read waits for the next kernel
    # message once the log has been read.
    link = tmp_path / "knot.fseries"
    link.symlink_to("/proc/kmsg")
    script = READER_BLOCKED.replace("READS", repr(sorted(READS)))
    r = run_child(script, link)
    assert r == {"main_ticks": 25, "worker_alive": True}


# ------------------------------------------------------------ fork in a handler

# The handler forks once the call's copy (rename road) or backup (in place)
# exists. The child returns into the call, which must stop with an error
# and leave everything to the parent; it writes its report to a file and
# ends. With `wait`, the parent's handler first waits for the child and
# then looks at what the child left: the call's own file still there, the
# file's lock still held.
FORKED = """
import errno, fcntl, struct
path, d, own, report, wait = sys.argv[1:6]
FLOCK = struct.Struct("hhqqi4x")
state = {"pid": None, "child": False}

def lock_held():
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    except OSError as e:
        return e.errno in (errno.EAGAIN, errno.EACCES)
    finally:
        os.close(fd)
    return False

def handler(signum, frame):
    if state["pid"] is not None or state["child"]:
        return
    mine = [n for n in os.listdir(d) if n.startswith(own)]
    if not mine:
        return
    # set before the fork: a run of the handler nested in this one, as the
    # fork returns, must not fork again
    state["pid"] = "forking"
    pid = os.fork()
    if pid == 0:
        state["child"] = True
        return
    state["pid"] = pid
    if wait == "wait":
        _, status = os.waitpid(pid, 0)
        state["status"] = status
        state["after_child"] = {"mine_kept": all(os.path.exists(os.path.join(d, n)) for n in mine),
                                "lock_held": lock_held()}

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
out = canonicalize(path)
if state["child"]:
    with open(report, "w") as f:
        json.dump(out, f)
    os._exit(0)
signal.setitimer(signal.ITIMER_REAL, 0)
if "status" not in state and state["pid"] is not None:
    _, state["status"] = os.waitpid(state["pid"], 0)
state["main"] = out
print(json.dumps(state))
"""


@pytest.mark.parametrize("wait", ["wait", "go-on"])
@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_fork_in_a_handler(scratch, tmp_path, linked, wait):
    d, t = scratch
    path = legacy_file(d, linked=linked, data=big_legacy(BIG))
    names, _ = names_of(d, linked)
    own = ".k.fseries.bak-" if linked else ".k.fseries.tmp-"
    report = tmp_path / "child.json"
    r = run_child(FORKED, path, d, own, report, wait, env={"TMPDIR": str(t)})
    assert r["pid"] is not None and r["status"] == 0, r
    assert r["main"] == ["ok", True, REASON], r
    if wait == "wait":
        assert r["after_child"] == {"mine_kept": True, "lock_held": True}, r
    assert json.loads(report.read_text()) == [
        "error", f"cannot write file: {path} (the process was forked during the call; "
                 "the call goes on in the parent process only)"]
    assert path.read_bytes() == big_upgraded(BIG)
    assert listing(d, t) == {str(d): names, str(t): []}


# The handler forks once the call's copy or backup exists, and the child
# canonicalises the same file at once, while the parent's handler waits for
# the child. The child's call would wait for the parent's call, which goes
# on only once the handler returns: it is refused at once, untouched.
FORKED_CALLER = """
path, d, own, report = sys.argv[1:5]
state = {"pid": None}

def handler(signum, frame):
    if state["pid"] is not None or not any(n.startswith(own) for n in os.listdir(d)):
        return
    state["pid"] = "forking"  # a nested run of the handler must not fork again
    pid = os.fork()
    if pid == 0:
        with open(report, "w") as f:
            json.dump(canonicalize(path), f)
        os._exit(0)
    state["pid"] = pid
    _, state["status"] = os.waitpid(pid, 0)

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
state["main"] = canonicalize(path)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(state))
"""


@pytest.mark.parametrize("linked", [False, True], ids=["rename", "in-place"])
def test_child_forked_in_a_handler_calls_on_the_same_file(scratch, tmp_path, linked):
    d, t = scratch
    path = legacy_file(d, linked=linked, data=big_legacy(BIG))
    names, _ = names_of(d, linked)
    own = ".k.fseries.bak-" if linked else ".k.fseries.tmp-"
    report = tmp_path / "child.json"
    r = run_child(FORKED_CALLER, path, d, own, report, env={"TMPDIR": str(t)})
    assert r["pid"] is not None and r["status"] == 0, r
    assert json.loads(report.read_text()) == ["error", f"cannot write file: {path}"]
    assert r["main"] == ["ok", True, REASON], r
    assert path.read_bytes() == big_upgraded(BIG)
    assert listing(d, t) == {str(d): names, str(t): []}


# A reader forked at a check of its read: both processes read the whole
# file, each at its own offsets.
READER_FORKED = """
path, rows, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
state = {"pid": None, "child": False}

def rchar():
    with open("/proc/self/io") as f:
        return int(f.read().split("rchar:")[1].split()[0])

def handler(signum, frame):
    if state["pid"] is not None or state["child"]:
        return
    # inside the read: past its first run of reads, before its middle
    read = rchar() - start
    if (1 << 20) < read < size // 2:
        state["pid"] = "forking"  # a nested run of the handler must not fork again
        pid = os.fork()
        if pid == 0:
            state["child"] = True
        else:
            state["pid"] = pid

signal.signal(signal.SIGALRM, handler)
start = rchar()
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
blocks = qb.parse_fseries_multi(path)
signal.setitimer(signal.ITIMER_REAL, 0)
out = [len(blocks), len(blocks[0].a_x) if blocks else 0, sum(blocks[0].b_z) if blocks else 0.0]
if state["child"]:
    os._exit(0 if out == [1, rows, rows * 3.0] else 1)
status = None
if state["pid"] is not None:
    _, status = os.waitpid(state["pid"], 0)
print(json.dumps({"forked": state["pid"] is not None, "child_status": status, "parent": out}))
"""


def test_fork_during_a_read(tmp_path):
    rows = 2_000_000
    path = tmp_path / "k.fseries"
    path.write_bytes(b"% rows\n" + b"0.5 0.25 0.125 1.0 2.0 3.0\n" * rows)
    r = run_child(READER_FORKED, path, rows, path.stat().st_size)
    assert r == {"forked": True, "child_status": 0, "parent": [1, rows, rows * 3.0]}


# ------------------------------------------------------ a pool of threads

POOL = """
from concurrent.futures import ThreadPoolExecutor
paths = sys.argv[1:]
with ThreadPoolExecutor(8) as pool:
    results = list(pool.map(canonicalize, paths * 3))
print(json.dumps(results))
"""

# Four processes, each canonicalising every name in its own order.
PROCESSES = """
import multiprocessing
from concurrent.futures import ProcessPoolExecutor
paths = sys.argv[1:]
orders = [paths[k:] + paths[:k] for k in range(4)]
ctx = multiprocessing.get_context("spawn")
with ProcessPoolExecutor(4, mp_context=ctx) as pool:
    results = list(pool.map(canonicalize_all, orders))
print(json.dumps([list(zip(order, outs)) for order, outs in zip(orders, results)]))
"""

POOLS = {"threads": POOL, "processes": PROCESSES}


@pytest.mark.parametrize("pool", sorted(POOLS))
def test_pool_over_files_with_several_names(scratch, tmp_path, pool):
    # Eight threads, or four processes, canonicalise files given by one
    # name, two names of one file (a hard link and a symbolic link) and one
    # name twice. Each file is converted once: exactly one call per file
    # converts it, and every other finds it converted, having read it (again)
    # once its turn came, or opened it again where a rename had replaced it.
    d, t = scratch
    data = big_legacy(20_000)
    files = [d / f"f{k}.fseries" for k in range(4)]
    for f in files:
        f.write_bytes(data)
    os.link(files[1], d / "hard")
    os.symlink(files[2].name, d / "soft")
    paths = [files[0], files[1], d / "hard", files[2], d / "soft", files[3], files[3]]
    if pool == "threads":
        r = run_child(POOL, *paths, env={"TMPDIR": str(t)})
        outs = list(zip(paths * 3, r))
    else:
        # the workers import the canonicaliser from a module of their own
        (tmp_path / "pool_calls.py").write_text(textwrap.dedent(PREAMBLE) + textwrap.dedent("""
            def canonicalize_all(paths):
                return [canonicalize(p) for p in paths]
            """))
        script = "from pool_calls import canonicalize_all\n" + PROCESSES
        r = run_child(script, *paths, env={"TMPDIR": str(t), "PYTHONPATH": str(tmp_path)})
        outs = [(path, out) for per_process in r for path, out in per_process]
    by_inode = {}
    for path, out in outs:
        by_inode.setdefault(os.stat(path).st_ino, []).append(out)
        assert out in (["ok", True, REASON], ["ok", False, "already has 6-column j=0 row"]), (path, out)
    assert len(by_inode) == 4
    assert all(outs.count(["ok", True, REASON]) == 1 for outs in by_inode.values()), by_inode
    assert all(f.read_bytes() == big_upgraded(20_000) for f in files)
    assert os.path.islink(d / "soft")
    assert listing(d, t) == {str(d): sorted([f.name for f in files] + ["hard", "soft"]), str(t): []}
