"""Signal handlers that walk the collector or change or reallocate the
caller's arrays (handlers that nest polling calls inside each other are
tested in test_nested_handlers.py).

Each case runs in a child interpreter (a crash or a sanitizer report is then
a failed child). A timer, armed once the call has begun, fires while it runs;
the handler acts only on runs inside the call, which a profiler hook tells
apart (see call_watch). The result must equal that of the call on a pristine
copy of the input."""
import subprocess
import sys
import textwrap

import pytest

from call_watch import WATCH
from child_curves import CURVES

TIMEOUT = 300

PRELUDE = textwrap.dedent(
    """
    import gc, signal, sys, time
    import numpy as np
    import _bindings as qb

    """
) + CURVES + WATCH + textwrap.dedent(
    """
    def plain(x):
        if isinstance(x, np.ndarray):
            return x.tolist()
        if isinstance(x, (list, tuple)):
            return [plain(e) for e in x]
        return x

    def read_every_list():
        # every slot of every large list or tuple the collector knows
        n = 0
        for o in gc.get_objects():
            if type(o) in (list, tuple) and len(o) > 1000:
                for x in o:
                    n += x is None
        return n
    """
)


def run_child(script, cwd=None):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=TIMEOUT, cwd=cwd)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines() if line)


# The handler acts once, on its first run inside the call (the first checks
# for signals a tenth of a millisecond after the call began, a small part of
# its work); `act` may use the call's arguments by name. The result is
# compared with the call's result on a copy of the arguments taken before.
ONCE = """
{setup}
ref = plain({call_on_copy})
acted = False
busy = False
def handler(signum, frame):
    # (the flag is set before any call, where no other run can start)
    global acted, busy
    if busy:
        return
    busy = True
    try:
        if not acted and watch.inside(frame):
            acted = True
            signal.setitimer(signal.ITIMER_REAL, 0)
            {act}
    finally:
        busy = False
signal.signal(signal.SIGALRM, handler)
watch = CallWatch({target}, lambda k: signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4))
with watch:
    out = plain({call})
signal.setitimer(signal.ITIMER_REAL, 0)
print("acted", acted)
print("same", out == ref)
{after}
"""

# ------------------------------------------------ arrays of the caller

PAIRS = "p = ring(10000)\n"
GRID = ("X = np.linspace(-1.0, 1.0, 180000).copy()\nY = np.linspace(-0.5, 1.5, 180000).copy()\n"
        "Z = np.linspace(0.2, 0.7, 180000).copy()\nsrc = ring(600, 0.3)\n")

# name: (setup, call, the call on copies of its arrays, its arrays)
ARRAY_CALLS = {
    "calculate_neumann_self_energy": (PAIRS, "qb.calculate_neumann_self_energy({p}, 0.01)", ["p"]),
    "calculate_core_repulsion": (PAIRS, "qb.calculate_core_repulsion({p}, 0.01)", ["p"]),
    "calculate_writhe": (PAIRS, "qb.calculate_writhe({p}, 0.01)", ["p"]),
    "biot_savart_wire_grid": (GRID, "qb.biot_savart_wire_grid({X}, {Y}, {Z}, src)", ["X", "Y", "Z"]),
    "dipole_ring_field_grid": (GRID, "qb.dipole_ring_field_grid({X}, {Y}, {Z}, src, src)", ["X", "Y", "Z"]),
}

ARRAY_ACTS = {
    # every entry changed in place
    "in place": "for a in ({names},): a[...] = 7.5",
    # the buffer freed: a larger one takes its place, filled with NaN
    "reallocated": "for a in ({names},):\n                a.resize((a.size * 64,), refcheck=False)\n"
                   "                a[...] = np.nan",
}


@pytest.mark.parametrize("act", sorted(ARRAY_ACTS))
@pytest.mark.parametrize("name", sorted(ARRAY_CALLS))
def test_handler_changing_the_callers_array(name, act):
    setup, call, names = ARRAY_CALLS[name]
    script = ONCE.format(
        setup=setup,
        call=call.format(**{n: n for n in names}),
        target=call.split("(")[0],
        call_on_copy=call.format(**{n: n + ".copy()" for n in names}),
        act=ARRAY_ACTS[act].format(names=", ".join(names)),
        after="")
    out = run_child(script)
    assert out["acted"] == "True", out
    assert out["same"] == "True", out


# ------------------------------------------ the collector's own lists

# Calls that build long lists while they poll, with a handler that reads
# every slot of every large list the collector knows.
LIST_CALLS = {
    "pd_from_curve": ("P = np.random.default_rng(1).random((1200, 3))\n",
                      "qb.pd_from_curve(P, tries=1, min_angle_deg=0.0, depth_tol=0.0)"),
    "evaluate_fourier_block": ("b = big_block(3)\ns = np.linspace(0, 6, 4 * 10**5).tolist()\n",
                               "qb.evaluate_fourier_block(b, s)"),
    "compute_frenet_frames": ("p = ring(3 * 10**5).tolist()\n", "qb.compute_frenet_frames(p)"),
    "BiotSavart.compute_velocity": ("c, g = ring(8).tolist(), ring(3 * 10**5, 2.0).tolist()\n",
                                    "qb.BiotSavart.compute_velocity(c, g)"),
    "BiotSavart.compute_vorticity": ("f = ring(60**3).tolist()\n",
                                     "qb.BiotSavart.compute_vorticity(f, [60, 60, 60], 0.1)"),
    "detect_reconnection_candidates": ("p = ring(1500).tolist()\n", "qb.detect_reconnection_candidates(p, 10.0)"),
    "sample_curve_centered": ("open('k.fseries', 'w').write(qb.get_embedded_knot_files()['3_1'])\n",
                              "qb.sample_curve_centered('k.fseries', 4 * 10**5)"),
}


@pytest.mark.parametrize("name", sorted(LIST_CALLS))
def test_handler_reading_every_list_of_the_collector(tmp_path, name):
    setup, call = LIST_CALLS[name]
    script = textwrap.dedent(
        """
        {setup}
        ref = {call}
        runs = 0
        busy = False
        def handler(signum, frame):
            # (runs nested in its own walk, which outlasts the timer's
            # interval, do nothing; the profiler is off for the walk)
            global runs, busy
            if busy:
                return
            busy = True
            if watch.inside(frame):
                runs += 1
                with watch.quiet():
                    read_every_list()
            busy = False
        signal.signal(signal.SIGALRM, handler)
        watch = CallWatch({function}, lambda k: signal.setitimer(signal.ITIMER_REAL, 1e-4, 0.001))
        with watch:
            out = {call}
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("runs", runs)
        print("same", out == ref)
        """).format(setup=setup, call=call, function=call.split("(")[0])
    out = run_child(script, cwd=tmp_path)
    assert int(out["runs"]) > 0, out
    assert out["same"] == "True", out


# Calls that return long lists, with a handler that empties every list made
# since the call began that it finds through the collector: no part of the
# result (its outer list, its entries, for the Frenet frames any of the three
# lists) may be within its reach before the call returns, so the result is
# that of the same call without handlers. The sizes make each result's
# conversion span many checks for signals; point arguments are tuples of
# tuples of floats, which the collector stops tracking, so that the
# handler's walk stays short.
def points(expr):
    return "tuple(map(tuple, (%s).tolist()))" % expr


RESULT_CALLS = {
    "compute_swirl_field": ("", "qb.compute_swirl_field(500, 0.3)"),
    "evaluate_fourier_block": ("b = big_block(3)\ns = np.linspace(0, 6, 3 * 10**5).tolist()\n",
                               "qb.evaluate_fourier_block(b, s)"),
    "sample_curve_centered": ("open('k.fseries', 'w').write(qb.get_embedded_knot_files()['3_1'])\n",
                              "qb.sample_curve_centered('k.fseries', 3 * 10**5)"),
    "compute_frenet_frames": ("p = %s\n" % points("ring(10**5)"), "qb.compute_frenet_frames(p)"),
    "BiotSavart.compute_velocity": ("c, g = %s, %s\n" % (points("ring(8)"), points("ring(2 * 10**5, 2.0)")),
                                    "qb.BiotSavart.compute_velocity(c, g)"),
    "BiotSavart.compute_vorticity": ("f = %s\n" % points("ring(50**3)"),
                                     "qb.BiotSavart.compute_vorticity(f, [50, 50, 50], 0.1)"),
    "pd_from_curve": ("P = np.random.default_rng(1).random((1200, 3))\n",
                      "qb.pd_from_curve(P, tries=1, min_angle_deg=0.0, depth_tol=0.0)"),
    "detect_reconnection_candidates": ("p = %s\n" % points("ring(1500)"),
                                       "qb.detect_reconnection_candidates(p, 10.0)"),
}


@pytest.mark.parametrize("name", sorted(RESULT_CALLS))
def test_handler_emptying_the_collectors_new_lists(tmp_path, name):
    setup, call = RESULT_CALLS[name]
    script = textwrap.dedent(
        """
        import pickle
        {setup}
        ref = pickle.dumps({call})
        gc.collect()
        # the lists that exist before the call, kept alive so that their ids
        # stay theirs
        old = [o for o in gc.get_objects() if type(o) is list]
        old_ids = {{id(o) for o in old}} | {{id(old)}}
        runs = emptied = 0
        busy = False

        # The handler acts only while the call runs: a signal that comes
        # after the call's last check is handled once it has returned, when
        # its result is the caller's. The profiler hears the call's end
        # before the caller's next instruction; a handler run inside the
        # profiler, or nested in such a run, does nothing.
        def handler(signum, frame):
            global runs, emptied, busy
            if busy:
                return
            busy = True
            if watch.inside(frame):
                runs += 1
                with watch.quiet():
                    objs = gc.get_objects()
                    for o in objs:
                        if type(o) is list and o and o is not objs and id(o) not in old_ids:
                            emptied += 1
                            o.clear()
                    del objs
            busy = False
            # the next signal is pending a tenth of a millisecond after a
            # run, so nearly every check of the call runs the handler
            if watch.running:
                signal.setitimer(signal.ITIMER_REAL, 1e-4)
        signal.signal(signal.SIGALRM, handler)
        watch = CallWatch({function}, lambda k: signal.setitimer(signal.ITIMER_REAL, 1e-4))
        old_ids.add(id(watch.callers))
        with watch:
            out = {call}
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("runs", runs)
        print("emptied", emptied)
        print("same", pickle.dumps(out) == ref)
        # once returned, the result is the collector's like any list: a
        # cycle made through it later is collected
        def containers(x):
            yield x
            if type(x) in (list, tuple):
                for e in x:
                    if type(e) in (list, tuple):
                        yield from containers(e)
        print("tracked", all(gc.is_tracked(o) for o in containers(out) if type(o) is list or o is out))
        """).format(setup=setup, call=call, function=call.split("(")[0])
    out = run_child(script, cwd=tmp_path)
    assert int(out["runs"]) > 0, out
    assert out["same"] == "True", out
    assert out["tracked"] == "True", out


# A stop at each of the first checks of a call, the checks between blocks of
# a result's entries included: the half-built result is freed (untracked,
# some of its slots still empty), the collector's next pass meets nothing of
# it, and the call made afterwards returns the whole result.
STOPPED_CALLS = ["compute_swirl_field", "compute_frenet_frames", "detect_reconnection_candidates"]


@pytest.mark.parametrize("name", STOPPED_CALLS)
def test_stop_while_a_result_is_built(tmp_path, name):
    setup, call = RESULT_CALLS[name]
    script = textwrap.dedent(
        """
        import pickle
        {setup}
        ref = pickle.dumps({call})
        runs = 0
        stop_at = None
        def handler(signum, frame):
            # counts its runs inside the call only; the next signal is
            # pending a tenth of a millisecond after a run
            global runs
            if stop_at is None:
                return
            if not watch.inside(frame):
                # a run in the profiler's code while the call runs (the
                # signal came as the profiler heard the handler's own
                # calls): the timer is armed again, for the next check
                if watch.running:
                    signal.setitimer(signal.ITIMER_REAL, 1e-4)
                return
            runs += 1
            if runs == stop_at:
                raise KeyboardInterrupt
            signal.setitimer(signal.ITIMER_REAL, 1e-4)
        signal.signal(signal.SIGALRM, handler)
        watch = CallWatch({function}, lambda k: signal.setitimer(signal.ITIMER_REAL, 1e-4))
        def attempt(k):
            # the call with a stop at the handler's k-th run (never, for k
            # 0): whether it stopped, and the handler's runs
            global runs, stop_at
            runs, stop_at = 0, k or -1
            try:
                with watch:
                    {call}
                stopped = False
            except KeyboardInterrupt:
                stopped = True
            stop_at = None
            signal.setitimer(signal.ITIMER_REAL, 0)
            gc.collect()
            return stopped, runs
        # the last checks are those between blocks of the result's entries
        _, n = attempt(0)
        ks = range(n, 0, -max(1, n // 30))
        stops = sum(attempt(k)[0] for k in ks)
        print("tries", len(ks))
        print("stops", stops)
        print("same", pickle.dumps({call}) == ref)
        """).format(setup=setup, call=call, function=call.split("(")[0])
    out = run_child(script, cwd=tmp_path)
    assert int(out["stops"]) > int(out["tries"]) // 2 > 5, out
    assert out["same"] == "True", out


@pytest.mark.parametrize("setting", [True, False])
def test_collector_stays_as_the_handler_set_it(setting):
    # The handler switches the collector on (or off) at every run, the runs
    # while a diagram code converts included; each run finds it as the run
    # before left it, and so does the caller after the call.
    script = textwrap.dedent(
        """
        P = np.random.default_rng(1).random((1200, 3))
        gc.enable() if not {setting} else gc.disable()
        seen = []
        busy = False
        def handler(signum, frame):
            # (a run that the next signal interrupts between its look and
            # its change would let a nested run see the state before the
            # change: nested runs do nothing; so do runs outside the call)
            global busy
            if busy:
                return
            busy = True
            if watch.inside(frame):
                seen.append(gc.isenabled())
                gc.enable() if {setting} else gc.disable()
            busy = False
        signal.signal(signal.SIGALRM, handler)
        watch = CallWatch(qb.pd_from_curve, lambda k: signal.setitimer(signal.ITIMER_REAL, 1e-4, 0.001))
        with watch:
            qb.pd_from_curve(P, tries=1, min_angle_deg=0.0, depth_tol=0.0)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("runs", len(seen))
        print("kept", all(x == {setting} for x in seen[1:]))
        print("enabled", gc.isenabled())
        """).format(setting=setting)
    out = run_child(script)
    assert int(out["runs"]) > 1, out
    assert out["kept"] == "True", out
    assert out["enabled"] == str(setting), out


# ------------------------------------------------ the caller's lists

# A handler that changes the caller's point lists (the outer list and the
# inner [x, y, z] lists) while the call runs.
LIST_ACTS = ["c[0][0] = 9.0; g[0][0] = 9.0; g[-1][2] = 9.0", "del g[:]; c.clear()",
             "g[1].append(1.0); g[2].clear(); c[3] = 'x'"]


@pytest.mark.parametrize("act", LIST_ACTS)
def test_handler_changing_the_callers_point_lists(act):
    script = ONCE.format(
        setup="c, g = ring(10000).tolist(), ring(20000, 2.0).tolist()\nimport copy\n",
        call="qb.BiotSavart.compute_velocity(c, g)", target="qb.BiotSavart.compute_velocity",
        call_on_copy="qb.BiotSavart.compute_velocity(copy.deepcopy(c), copy.deepcopy(g))",
        act=act, after="")
    out = run_child(script)
    assert out["acted"] == "True" and out["same"] == "True", out
