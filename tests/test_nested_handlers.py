"""Signal handlers that call the module from inside its own calls.

A handler runs inside a call's poll; when it makes another long call, the
next handler runs inside that call's poll, and so on. The nesting must end
in RecursionError within seconds of process time, never hang and never
crash, whether one handler arms the timer for the next or a periodic timer
keeps firing while the error unwinds. The bound is per thread: a call made
on another thread meanwhile returns its result. And a handler that calls
the module while the process's first array call runs must not hang it.

Every case runs in a child interpreter with a wall-clock timeout, so that a
hang or a crash is a failed child; durations are bounded in the child's
process time."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from call_watch import WATCH
from child_curves import CURVES

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120
MESSAGE = "maximum nesting depth of signal handlers in long calls exceeded"
CAP = 64

PRELUDE = textwrap.dedent(
    """
    import gc, signal, sys, threading, time
    import numpy as np
    import _bindings as qb

    """
) + CURVES + WATCH


def run_child(script, timeout=TIMEOUT):
    try:
        proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not end within %d s" % timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines() if line)


# Calls that poll many times (tens of checks for signals each); the nesting
# stops each of them at one of its first checks.
NESTED_CALLS = {
    "biot_savart_velocity_grid": ("c, g = ring(1200), ring(30000, 2.0)\n", "qb.biot_savart_velocity_grid(c, g)"),
    "calculate_neumann_self_energy": ("p = ring(10000)\n", "qb.calculate_neumann_self_energy(p, 0.01)"),
    "pd_from_curve": ("P = trefoil(400)\n", "qb.pd_from_curve(P, tries=2000)"),
    "BiotSavart.compute_velocity": ("c, g = ring(1200).tolist(), ring(30000, 2.0).tolist()\n",
                                    "qb.BiotSavart.compute_velocity(c, g)"),
}

# How the handlers keep coming: a one-shot timer armed as each call begins
# (a chain), or a periodic timer that fires every half millisecond from the
# start of the outer call to the end. A chain's run that does nothing (in
# the profiler's code) arms the timer again.
TIMERS = {
    "one-shot chain": ("lambda k: signal.setitimer(signal.ITIMER_REAL, 0.0002)",
                       "signal.setitimer(signal.ITIMER_REAL, 0.0002)"),
    "periodic 0.5 ms": ("lambda k: k == 1 and signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)", "pass"),
}

# Every handler run inside the outer call makes the call again; runs outside
# it (before it began, after it ended, in the profiler's code) do nothing,
# so that no new chain starts after the end. `level` counts the running
# handlers that act; `checks` those of them that started in a check for
# signals of the innermost call (the module's nesting), not between the
# bytecodes of a handler whose call had not begun or had ended, which Python
# starts at any time on a busy machine. `{at_level}` runs in the handler at
# each level before its call.
CHAIN = """
{setup}
{limit}
level = deepest = checks = deepest_checks = 0
def handler(signum, frame):
    # (counted before any call, where no other run can start)
    global level, deepest, checks, deepest_checks
    in_check = frame is (watch.callers or [None])[-1]
    checks += in_check
    try:
        if not watch.inside(frame):
            if watch.running:
                {rearm}
            return
        level += 1
        deepest = max(deepest, level)
        deepest_checks = max(deepest_checks, checks)
        try:
            {at_level}
            {call}
        finally:
            level -= 1
    finally:
        checks -= in_check

def outer():
    return {call}

signal.signal(signal.SIGALRM, handler)
watch = CallWatch({target}, {on_start})
t0 = time.process_time()
try:
    with watch:
        outer()
    print("ended returned")
except RecursionError as e:
    print("ended RecursionError")
    print("message", str(e).replace(chr(10), " "))
signal.setitimer(signal.ITIMER_REAL, 0)
print("cpu", time.process_time() - t0)
print("deepest", deepest)
print("deepest_checks", deepest_checks)
"""


def chain_script(name, timer, limit=None, at_level="pass"):
    setup, call = NESTED_CALLS[name]
    on_start, rearm = TIMERS[timer]
    return CHAIN.format(setup=setup, call=call, target=call.split("(")[0], on_start=on_start, rearm=rearm,
                        at_level=at_level, limit="" if limit is None else "sys.setrecursionlimit(%d)" % limit)


@pytest.mark.parametrize("timer", sorted(TIMERS))
@pytest.mark.parametrize("name", sorted(NESTED_CALLS))
def test_nesting_ends_at_the_bound(name, timer):
    out = run_child(chain_script(name, timer))
    assert out["ended"] == "RecursionError", out
    assert out["message"] == MESSAGE, out
    # Handlers at the bound run, and the unwinding starts no new levels in
    # checks: the handler at the bound has its call refused at once. (Runs
    # that Python starts between bytecodes come on top, a few on a busy
    # machine.)
    assert int(out["deepest_checks"]) <= CAP <= int(out["deepest"]), out
    assert float(out["cpu"]) < 20.0, out


@pytest.mark.parametrize("timer", sorted(TIMERS))
@pytest.mark.parametrize("name", sorted(NESTED_CALLS))
def test_nesting_ends_at_pythons_lower_recursion_limit(name, timer):
    # Python's limit comes first: the error is Python's or the module's,
    # whichever frame meets it, and the nesting still ends at once.
    out = run_child(chain_script(name, timer, limit=80))
    assert out["ended"] == "RecursionError", out
    assert 5 < int(out["deepest"]) < 80, out
    assert float(out["cpu"]) < 20.0, out


def test_calls_while_the_error_unwinds_fail_before_converting_their_arguments():
    # Where a handler's call has met the bound, any call of the module fails
    # at once, as a Python function fails at the recursion limit: a number
    # given to it is never converted (its __float__ would run Python code,
    # and a large argument would take the time in which the next signal
    # comes).
    script = """
c, g = ring(400), ring(20000, 2.0)
level = 0
converted = []
probes = []
class Probe:
    def __float__(self):
        converted.append(level)
        return 1.0
def handler(signum, frame):
    global level
    if frame is not None and frame.f_code.co_name == "<module>":
        return
    level += 1
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.0002)
        qb.biot_savart_velocity_grid(c, g)
    except RecursionError:
        if not probes:
            try:
                qb.potential_temperature(Probe(), 1e5, 9e4, 287.0, 1004.0)
                probes.append("returned")
            except RecursionError as e:
                probes.append(str(e))
        raise
    finally:
        level -= 1
def outer():
    signal.setitimer(signal.ITIMER_REAL, 0.0002)
    qb.biot_savart_velocity_grid(c, g)
signal.signal(signal.SIGALRM, handler)
try:
    outer()
except RecursionError:
    pass
signal.setitimer(signal.ITIMER_REAL, 0)
print("probe", probes)
print("converted", converted)
print("after", qb.potential_temperature(Probe(), 1e5, 9e4, 287.0, 1004.0) > 0, converted)
"""
    out = run_child(script)
    assert out["probe"] == repr([MESSAGE]), out
    assert out["converted"] == "[]", out
    # Once the outermost call has ended, calls run as before.
    assert out["after"] == "True [0]", out


# The grid velocity of a closed polyline, from its formula: each segment,
# taken at its midpoint m with its vector l, adds l x r / (|r|^3 + 1e-12)
# at r = x - m, and the sum is divided by 4 pi.
REFERENCE = """
def grid_velocity(c, g):
    nxt = np.roll(c, -1, axis=0)
    m, l = 0.5 * (c + nxt), nxt - c
    r = g[:, None, :] - m[None, :, :]
    r2 = (r * r).sum(axis=2)
    return (np.cross(l[None, :, :], r) / (r2 * np.sqrt(r2) + 1e-12)[:, :, None]).sum(axis=1) / (4 * np.pi)
"""


def test_worker_thread_call_is_not_refused_while_main_handlers_are_at_the_bound():
    # The handler at the bound starts a thread whose call polls several
    # times, and waits for it; that call returns its result.
    at_level = textwrap.dedent(
        """
        if level == {cap} and not worker:
            wc, wg = ring(400), ring(6000, 2.0)
            def work():
                try:
                    got = qb.biot_savart_velocity_grid(wc, wg)
                    worker.append("same" if np.allclose(got, grid_velocity(wc, wg), rtol=1e-9, atol=1e-12)
                                  else "different")
                except BaseException as e:
                    worker.append(repr(e).replace(chr(10), " "))
            t = threading.Thread(target=work)
            t.start()
            t.join()
        """).format(cap=CAP).replace("\n", "\n            ")
    script = REFERENCE + "worker = []\n" + chain_script("biot_savart_velocity_grid", "one-shot chain",
                                                        at_level=at_level) + "print('worker', worker)\n"
    out = run_child(script)
    assert out["worker"] == "['same']", out
    assert out["ended"] == "RecursionError" and out["message"] == MESSAGE, out


# ------------------------------------------- the process's first array call

# A fresh interpreter whose first array call is hit by a one-shot timer armed
# as the call begins, `delay` seconds later; the handler, on its first run
# inside the call, calls the module again. With lists, the first call would
# also be the first to need NumPy at all; with arrays, NumPy is imported
# already. The call is some fifty checks for signals long, so that the
# handler acts within its first few.
FIRST_CALL = """
import signal, sys
{imports}
import _bindings as qb
{watch}
c = [[1.0 * (k % 7), 0.5 * (k % 5), 0.25 * (k % 3)] for k in range(300)]
g = [[2.0 + 0.00002 * k, 0.0, 0.1] for k in range(150000)]
{convert}
nested = []
def handler(signum, frame):
    if nested:
        return
    if watch.inside(frame):
        nested.append(len(qb.biot_savart_velocity_grid(c, g)))
    elif watch.running:
        # a run in the profiler as the call begins (the process was held up
        # there): the timer is armed again, for a run inside the call
        signal.setitimer(signal.ITIMER_REAL, {delay})
signal.signal(signal.SIGALRM, handler)
watch = CallWatch(qb.biot_savart_velocity_grid, lambda k: k == 1 and signal.setitimer(signal.ITIMER_REAL, {delay}))
with watch:
    out = qb.biot_savart_velocity_grid(c, g)
signal.setitimer(signal.ITIMER_REAL, 0)
print(len(out), nested)
"""

FIRST_INPUTS = {
    "lists": ("", ""),
    "arrays": ("import numpy as np", "c, g = np.array(c), np.array(g)"),
}


@pytest.mark.parametrize("inputs", sorted(FIRST_INPUTS))
def test_handler_calling_the_module_in_the_first_array_call_does_not_hang(inputs):
    imports, convert = FIRST_INPUTS[inputs]
    delays = [k * 0.00005 for k in range(1, 21)]
    procs = [subprocess.Popen([sys.executable, "-c", FIRST_CALL.format(imports=imports, convert=convert, delay=d,
                                                                        watch=WATCH)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for d in delays]
    failures = []
    # A hung child waits for ever; a slow one (many children on a busy
    # machine, or a sanitizer build) ends well within this.
    deadline = time.monotonic() + 300
    for d, p in zip(delays, procs):
        try:
            out, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append("delay %g s: hung" % d)
            continue
        # the handler's call ran inside the first call, and both returned
        if p.returncode != 0 or out.split() != ["150000", "[150000]"]:
            failures.append("delay %g s: exit %d, %r %r" % (d, p.returncode, out, err[-500:]))
    assert not failures, failures
