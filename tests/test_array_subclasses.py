"""Grid calls that read a caller's array only after their first checks for
signals, given an instance of an ndarray subclass.

The conversion of such an instance is a view of its buffer. A handler that
runs at the call's first check replaces that buffer (`resize` with
`refcheck=False`, then new values): the call must read the array as the
handler left it, never the freed buffer through the view. The handler acts
at the first check inside the call (a profiler hook arms the timer once the
call has begun), which comes while the room for the copy is touched, long
before the copy is taken. Each case runs in a child interpreter, so that a
read of freed memory that crashes fails the test and does not end the
run."""
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 300

SCRIPT = """
import signal, sys
import numpy as np
import _bindings as qb

class Grid(np.ndarray):
    pass

def argument(values):
    # an array of the given kind that owns its buffer, so that it can be resized
    if KIND == "ndarray":
        a = np.empty(values.shape)
    else:
        a = Grid(values.shape, dtype=np.float64)
    a[...] = values
    assert a.flags.owndata
    return a

rng = np.random.default_rng(5)
{setup}
target = {function}
reference = {call_on_new}

in_call = False
acted = None
def profiler(frame, event, arg):
    global in_call
    if arg is target and event == "c_call":
        in_call = True
        signal.setitimer(signal.ITIMER_REAL, 2e-5, 2e-5)

def handler(signum, frame):
    global acted
    # a run inside the profiler itself is before the call
    if acted is None and in_call and frame.f_code is not profiler.__code__:
        acted = True
        signal.setitimer(signal.ITIMER_REAL, 0)
{act}

signal.signal(signal.SIGALRM, handler)
sys.setprofile(profiler)
out = {call}
sys.setprofile(None)
signal.setitimer(signal.ITIMER_REAL, 0)
print("acted", acted)
same = all(np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True) for x, y in zip(out, reference)) \\
    if isinstance(out, tuple) else np.array_equal(out, reference, equal_nan=True)
print("same", same)
"""

# The room for the copy is touched in runs of 2**20 doubles, each followed
# by a check, before the array is read: two runs or more in every case. The
# timer fires every 20 microseconds from the call's start, so its signal is
# pending well before the first check, which comes after the first 8 MB are
# touched. The handler first shrinks the buffer to one row, which frees the
# old mapping whole, then grows it to the new shape.
GRID_ROWS = "n = 100\nold = rng.standard_normal((n**3, 3))\nnew = rng.standard_normal((2 * n**3, 3))\n"
REPLACE = ["a.resize((1,) + a.shape[1:], refcheck=False)", "a.resize(new.shape, refcheck=False)", "a[...] = new"]

# name: (setup, call with the arrays, call on a plain copy of the new values, act of the handler)
CASES = {
    "compute_vorticity_grid": (
        GRID_ROWS + "a = argument(old)\n",
        "qb.compute_vorticity_grid(a, [n, n, n], 0.1)",
        "qb.compute_vorticity_grid(new.copy(), [n, n, n], 0.1)",
        REPLACE),
    "extract_interior_field": (
        GRID_ROWS + "a = argument(old)\n",
        "qb.extract_interior_field(a, [n, n, n], 3)",
        "qb.extract_interior_field(new.copy(), [n, n, n], 3)",
        REPLACE),
    "compute_helicity_invariants": (
        "m = 10**6\nv0, w0, r0 = (rng.standard_normal((m, 3)), rng.standard_normal((m, 3)), rng.random(m))\n"
        "k = 2 * m\nv1, w1, r1 = (rng.standard_normal((k, 3)), rng.standard_normal((k, 3)), rng.random(k))\n"
        "v, w, r = argument(v0), argument(w0), argument(r0)\n",
        "qb.compute_helicity_invariants(v, w, r)",
        "qb.compute_helicity_invariants(v1.copy(), w1.copy(), r1.copy())",
        ["for a, b in ((v, v1), (w, w1), (r, r1)):",
         "    a.resize((1,) + a.shape[1:], refcheck=False)",
         "    a.resize(b.shape, refcheck=False)",
         "    a[...] = b"]),
    "curl3d_central": (
        "old = rng.standard_normal((100, 100, 100, 3))\nnew = rng.standard_normal((200, 100, 100, 3))\n"
        "a = argument(old)\n",
        "qb.curl3d_central(a, 0.1)",
        "qb.curl3d_central(new.copy(), 0.1)",
        REPLACE),
}


@pytest.mark.parametrize("kind", ["ndarray", "subclass"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_handler_replacing_the_buffer_of_an_array_argument(name, kind):
    setup, call, call_on_new, act = CASES[name]
    script = f"KIND = {kind!r}\n" + textwrap.dedent(SCRIPT).format(
        setup=setup, function=call.split("(")[0], call=call, call_on_new=call_on_new,
        act="\n".join(" " * 8 + line for line in act))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = dict(line.split(" ", 1) for line in proc.stdout.splitlines() if line)
    assert out["acted"] == "True", out
    assert out["same"] == "True", out
