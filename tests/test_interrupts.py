"""Long calls stop on a pending signal.

Every call runs in a child interpreter whose SIGPROF handler raises
KeyboardInterrupt a quarter of a second of processor time into a call that
would otherwise run for many seconds (hours, for most of them): the timer is
set once the call has begun and the handler raises only inside it (see
child_stop.py). The child prints how the call ended and when; the parent
checks that it ended with that exception, soon after the alarm, and bounds
the child by a timeout of its own. Every duration is the child's processor
time (its own work and the system's work for it), so that a machine busy
with other work, which leaves the child waiting for its turn, does not
lengthen it."""
import os
import subprocess
import sys
import textwrap

import pytest

from child_curves import CURVES
from child_stop import STOP_INSIDE
from stretch_runs import within_bounds

ALARM = 0.25      # seconds of processor time into the call
LATENCY = 2.5     # the call must end within this much more processor time
TIMEOUT = 120     # the child as a whole
# The checked build (./test.sh --sanitize) runs native code several times
# slower: absolute bounds on stretches between checks scale with it.
SLOWDOWN = 10 if os.environ.get("QEL_SANITIZE_RUN") else 1

PRELUDE = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np
    import _bindings as qb

    """
) + CURVES + textwrap.dedent(
    """
    def write_knot(path, knot_id="3_1"):
        with open(path, "w") as f:
            f.write(qb.get_embedded_knot_files()[knot_id])

    """
) + STOP_INSIDE

# The call, with the alarm set once it has begun; what the child prints: how
# it ended and the processor time from its start.
RUN = textwrap.dedent(
    """
    print(*stop_inside({call!r}, {alarm}, signal.ITIMER_PROF))
    """
)


def run_python(script, cwd=None):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd)


def run_child(setup, call, cwd, after=""):
    script = PRELUDE + textwrap.dedent(setup) + RUN.format(alarm=ALARM, call=call) + textwrap.dedent(after)
    proc = run_python(script, cwd)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split("\n")


# The profiling timer is charged in the kernel's ticks, while the clock that
# the child reads is exact: the alarm can come a few ticks before the clock
# shows its time, the more so on a busy machine (up to 0.02 s seen with a
# busy loop on every core).
TIMER_SLACK = 0.08


def assert_stopped(line):
    what, seconds = line.split()
    assert what == "KeyboardInterrupt", line
    assert ALARM - TIMER_SLACK <= float(seconds) < ALARM + LATENCY, line


# ---------------------------------------------------------------- evolve

def test_evolve_stops_on_signal(tmp_path):
    out = run_child("v = qb.VortexKnotSystem(1.0)\nv.initialize_trefoil_knot(400)\n",
                    "v.evolve(1e-6, 10**7)", tmp_path,
                    after="print(np.isfinite(np.array(v.get_positions())).all(), len(v.get_positions()))\n")
    assert_stopped(out[0])
    assert out[1] == "True 400"


# Each class's state after the interrupt is compared bit for bit with the
# states reached by single steps from the same start: it must be one of
# them (a half-applied step matches none), and more than the start.
STATE_CASES = {
    "VortexKnotSystem": (
        """
        def fresh():
            v = qb.VortexKnotSystem(1.0)
            v.initialize_trefoil_knot(3000)
            return v
        def state(v):
            return v.get_positions(), v.get_tangents()
        """,
        "sim.evolve(1e-3, 10**6)",
    ),
    "TimeEvolution": (
        """
        P0 = trefoil(1500)
        T0 = ((np.roll(P0, -1, 0) - np.roll(P0, 1, 0)) * 0.5).tolist()
        def fresh():
            return qb.TimeEvolution(P0.tolist(), T0, 1.0)
        def state(v):
            return v.get_positions(), v.get_tangents()
        """,
        "sim.evolve(1e-3, 10**6)",
    ),
}

REPLAY = textwrap.dedent(
    """
    stopped = state(sim)
    ref = fresh()
    steps = None
    for k in range(1, 2000):
        ref.evolve(1e-3, 1)
        if state(ref) == stopped:
            steps = k
            break
    print("steps", steps)
    """
)


@pytest.mark.parametrize("name", sorted(STATE_CASES))
def test_interrupted_evolution_keeps_a_completed_step(tmp_path, name):
    setup, call = STATE_CASES[name]
    out = run_child(textwrap.dedent(setup) + "sim = fresh()\n", call, tmp_path, after=REPLAY)
    assert_stopped(out[0])
    what, steps = out[1].split()
    assert what == "steps" and steps != "None"


# ---------------------------------------------------------- tail surrogate

TAIL_SETUP = """
pe = qb.ParticleEvaluator([ring(2000).tolist()])
cfg = pe.get_tail_approx_config()
cfg.enabled = True
cfg.radial_samples = 1024
cfg.azimuth_samples = 1024
pe.set_tail_approx_config(cfg)
"""


@pytest.mark.parametrize("call", [
    "pe.compute_tail_energy_surrogate_J()",
    "pe.compute_tail_energy_J(True)",
    "pe.get_mass_mev_ab_initio(True)",
])
def test_tail_surrogate_stops_on_signal(tmp_path, call):
    out = run_child(TAIL_SETUP, call, tmp_path, after="print(pe.get_mass_mev_ab_initio(False) > 0)\n")
    assert_stopped(out[0])
    assert out[1] == "True"


# ------------------------------------------------------ every other call

KNOT_FILE = "write_knot('knot.fseries')\n"
WIDE_FILE = """
rows = np.zeros((10**4, 6))
rows[:, 0] = rows[:, 3] = rows[:, 4] = 1.0 / np.arange(1, 10**4 + 1) ** 2
np.savetxt('wide.fseries', rows)
"""
PAIRS = "p = ring(2 * 10**5)\nt = np.roll(p, -1, 0) - p\nds = np.linalg.norm(t, axis=1)\n"
GRID = "X = Y = Z = np.linspace(-1.0, 1.0, 10**6)\n"

# name: (setup, call); every call would run for many seconds at least.
LONG_CALLS = {
    # flow fields of filaments
    "TimeEvolution.evolve": ("p = ring(2000)\nte = qb.TimeEvolution(p.tolist(), (np.roll(p, -1, 0) - p).tolist())\n",
                             "te.evolve(1e-6, 10**6)"),
    "biot_savart_velocity_grid": ("c, g = ring(10**4), ring(10**6, 2.0)\n", "qb.biot_savart_velocity_grid(c, g)"),
    "BiotSavart.compute_velocity": ("c, g = ring(10**5).tolist(), ring(10**5, 2.0).tolist()\n",
                                    "qb.BiotSavart.compute_velocity(c, g)"),
    "compute_biot_savart_velocity_grid": ("c, g = ring(10**5), ring(10**5, 2.0)\n",
                                          "qb.compute_biot_savart_velocity_grid(c, g)"),
    "calculate_neumann_self_energy": (PAIRS, "qb.calculate_neumann_self_energy(p, 0.01)"),
    "calculate_core_repulsion": (PAIRS, "qb.calculate_core_repulsion(p, 0.01)"),
    "calculate_writhe": (PAIRS, "qb.calculate_writhe(p, 0.01)"),
    "calculate_bs_cutoff_energy_scan": (PAIRS, "qb.calculate_bs_cutoff_energy_scan(p, t, ds, np.linspace(0, 1, 64))"),
    "calculate_bs_cutoff_energy": (PAIRS, "qb.calculate_bs_cutoff_energy(p, t, ds, 0.5)"),
    "biot_savart_wire_grid": (GRID + "w = ring(10**4)\n", "qb.biot_savart_wire_grid(X, Y, Z, w)"),
    "dipole_ring_field_grid": (GRID + "pos = ring(10**4)\n", "qb.dipole_ring_field_grid(X, Y, Z, pos, pos)"),
    "biot_savart_vector_potential_grid": ("w, g = ring(10**4), ring(10**6, 2.0)\n",
                                          "qb.biot_savart_vector_potential_grid(w, g)"),
    "compute_gravitational_potential_gradient": ("p = ring(10**5).tolist()\n",
                                                 "qb.compute_gravitational_potential_gradient(p, p)"),
    "compute_gravitational_potential_direct": ("p = ring(10**5).tolist()\n",
                                               "qb.compute_gravitational_potential_direct(p, p)"),
    "compute_gravitational_potential": ("p = ring(10**5).tolist()\n", "qb.compute_gravitational_potential(p, p)"),
    "compute_qel_mass": ("p = (ring(2 * 10**5) * 1e-15).tolist()\n", "qb.compute_qel_mass(p, 2.0)"),
    "ParticleEvaluator.compute_relativistic_metrics": ("pe = qb.ParticleEvaluator([ring(3 * 10**5).tolist()])\n",
                                                       "pe.compute_relativistic_metrics()"),
    # golden closure: max_iter bounds the iterations when no tolerance is met
    "GoldenNLSClosure.infer_geometric_ratio": (
        "g = qb.GoldenNLSClosure()\n", "g.infer_geometric_ratio(tolerance=0.0, max_iter=2**31 - 1)"),
    "GoldenNLSClosure.infer_geometric_ratio_safe": (
        "g = qb.GoldenNLSClosure()\n", "g.infer_geometric_ratio_safe(x_tol=0.0, f_tol=0.0, max_iter=2**31 - 1)"),
    # curve topology, crossings and diagram codes
    "compute_writhe": ("p = ring(10**5).tolist()\n", "qb.compute_writhe(p)"),
    "compute_centerline_helicity": ("p = ring(10**5).tolist()\n", "qb.compute_centerline_helicity(p, p)"),
    "writhe_gauss_curve": ("p = ring(10**5).tolist()\n", "qb.writhe_gauss_curve(p, p)"),
    "compute_linking_number": ("a, b = ring(10**5).tolist(), ring(10**5, 2.0).tolist()\n",
                               "qb.compute_linking_number(a, b)"),
    "detect_reconnection_candidates": ("p = ring(10**5).tolist()\n", "qb.detect_reconnection_candidates(p, -1.0)"),
    "estimate_crossing_number": ("p = trefoil(2000).tolist()\n", "qb.estimate_crossing_number(p, directions=10**6)"),
    "pd_from_curve": ("p = trefoil(2000)\n", "qb.pd_from_curve(p, tries=10**6)"),
    # Fourier blocks: samples x harmonics, pairs of samples, grid nodes x samples
    "evaluate_fourier_block": ("b = big_block(10**4)\ns = np.linspace(0, 6, 10**6).tolist()\n",
                               "qb.evaluate_fourier_block(b, s)"),
    "fourier_knot_eval": ("c = 1.0 / np.arange(1, 10**4 + 1)\ns = np.linspace(0, 6, 10**6)\n",
                          "qb.fourier_knot_eval(c, c, c, c, c, c, s)"),
    "curvature_exact": ("b = big_block(10**4)\ns = np.linspace(0, 6, 10**6).tolist()\n", "qb.curvature_exact(b, s)"),
    "length_exact": ("b = big_block(100)\n", "qb.length_exact(b, 2**31 - 1)"),
    "bending_energy_exact": ("b = big_block(100)\n", "qb.bending_energy_exact(b, 2**31 - 1)"),
    "evaluate_fourier_series": ("rows = [[1.0] * 6] * 10**4\ns = np.linspace(0, 6, 10**6).tolist()\n",
                                "qb.evaluate_fourier_series(rows, s)"),
    "evaluate_ideal_component": ("c = qb.IdealABComponent()\nc.fourier = big_block(10**4)\n"
                                 "s = np.linspace(0, 6, 10**6)\n", "qb.evaluate_ideal_component(c, s)"),
    "evaluate_ideal_ab_components": ("c = qb.IdealABComponent()\nc.fourier = big_block(10**4)\n"
                                     "ab = qb.IdealABBlock()\nab.components = [c]\ns = np.linspace(0, 6, 10**6)\n",
                                     "qb.evaluate_ideal_ab_components(ab, s)"),
    "min_self_distance_sampled": ("p = ring(2 * 10**5).tolist()\n", "qb.min_self_distance_sampled(p)"),
    "min_self_distance_exactish": ("b = big_block(3)\n", "qb.min_self_distance_exactish(b, 2 * 10**5)"),
    "describe_fourier_block": ("b = big_block(3)\n", "qb.describe_fourier_block(b, 2 * 10**5)"),
    "fourier_knot.reconstruct": ("k = qb.fourier_knot()\nk.activeBlock = big_block(10**4)\n", "k.reconstruct(10**6)"),
    "compute_helicity_from_fourier_block": ("b = qb.load_embedded_knot_block('3_1')\n",
                                            "qb.compute_helicity_from_fourier_block(b, 100, 0.1, 8, 10**5)"),
    # Fourier-series file tools
    "compute_helicity_from_fseries": (KNOT_FILE, "qb.compute_helicity_from_fseries('knot.fseries', 100, 0.1, 8, 10**5)"),
    "batch_helicity_from_dir": ("import os\nos.mkdir('knots')\nwrite_knot('knots/a.fseries')\n",
                                "qb.batch_helicity_from_dir('knots', 100, 0.1, 8, 10**5)"),
    "compute_filament_energy_from_fseries": (KNOT_FILE + "prm = qb.FilamentEnergyParams()\nprm.nsamples = 2 * 10**5\n",
                                             "qb.compute_filament_energy_from_fseries('knot.fseries', prm)"),
    "compute_curve_metrics_from_fseries": (KNOT_FILE, "qb.compute_curve_metrics_from_fseries('knot.fseries', 3 * 10**5)"),
    "min_non_neighbor_distance_from_fseries": (KNOT_FILE,
                                               "qb.min_non_neighbor_distance_from_fseries('knot.fseries', 3 * 10**5)"),
    "reach_proxy_from_fseries": (KNOT_FILE, "qb.reach_proxy_from_fseries('knot.fseries', 3 * 10**5)"),
    "compare_fseries_files": (KNOT_FILE, "qb.compare_fseries_files('knot.fseries', 'knot.fseries', 3 * 10**5)"),
    # knot loading: sampling a file's block of 10^4 harmonics
    "load_all_knots": (WIDE_FILE, "qb.load_all_knots(['wide.fseries'], 10**6)"),
    "VortexKnotSystem.initialize_knot_from_name": (
        "import os\nos.environ['QEL_KNOT_DATA_DIR'] = os.getcwd()\n" + WIDE_FILE +
        "os.rename('wide.fseries', 'knot.wide.fseries')\nv = qb.VortexKnotSystem(1.0)\n",
        "v.initialize_knot_from_name('wide', 10**6)"),
    "sample_curve_centered": (WIDE_FILE, "qb.sample_curve_centered('wide.fseries', 10**6)"),
    "curve_length_from_fseries": (WIDE_FILE, "qb.curve_length_from_fseries('wide.fseries', 10**6)"),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_long_call_stops_on_signal(tmp_path, name):
    setup, call = LONG_CALLS[name]
    assert_stopped(run_child(setup, call, tmp_path)[0])


# --------------------------------------------- what a stopped call leaves

# setup, call, and what must hold after the stop: a stopped knot call
# changes nothing, a stopped relaxation keeps the last completed iteration
# (here the start: one iteration of 20000 points close together takes about
# a second, so the stop comes inside the first).
STOPPED_STATE = {
    "fourier_knot.reconstruct": (
        "k = qb.fourier_knot()\nk.activeBlock = big_block(10**4)\nk.points = [[1.0, 2.0, 3.0]]\n",
        "k.reconstruct(10**6)",
        "print(k.points == [[1.0, 2.0, 3.0]])\n"),
    "VortexKnotSystem.initialize_knot_from_name": (
        "import os\nos.environ['QEL_KNOT_DATA_DIR'] = os.getcwd()\n" + WIDE_FILE +
        "os.rename('wide.fseries', 'knot.wide.fseries')\n"
        "v = qb.VortexKnotSystem(1.0)\nv.initialize_trefoil_knot(7)\nP0, T0 = v.get_positions(), v.get_tangents()\n",
        "v.initialize_knot_from_name('wide', 10**6)",
        "print(v.get_positions() == P0 and v.get_tangents() == T0)\n"),
    "ParticleEvaluator.relax": (
        "F0 = [ring(20000, 0.5).tolist()]\npe = qb.ParticleEvaluator(F0)\n",
        "pe.relax(1000)",
        "print(pe.get_filaments() == F0)\n"),
}


@pytest.mark.parametrize("name", sorted(STOPPED_STATE))
def test_stopped_call_leaves_its_object(tmp_path, name):
    setup, call, after = STOPPED_STATE[name]
    out = run_child(setup, call, tmp_path, after=after)
    assert_stopped(out[0])
    assert out[1] == "True"


# The phases of pd_from_curve after its pair loop (events sorted and
# labelled, the code built, checked and converted) take as long as the pair
# loop itself when there are many crossings: 4500 random points show
# about two million, in over a second (the pair loop checks for signals
# every few hundredths of a second here). A wall-clock timer fires every
# 2 ms and its handler only notes the processor time; every phase polls when
# no two notes (nor the call's start and end) lie far apart in processor
# time, in one of up to three runs (see stretch_runs.py). (A wall-clock
# timer is pending at every check that comes 2 ms of processor time or more
# after the last note, however busy the machine; the profiling timer,
# charged in the kernel's ticks, can leave stretches of several ticks
# unnoted on a busy machine.)
GAPS = """
import signal, time
import numpy as np
import _bindings as qb
P = np.random.default_rng(1).random((4500, 3))
notes = []
signal.signal(signal.SIGALRM, lambda signum, frame: notes.append(time.process_time()))
t0 = time.process_time()
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
code = qb.pd_from_curve(P, tries=1, min_angle_deg=0.0, depth_tol=0.0)
t1 = time.process_time()
signal.setitimer(signal.ITIMER_REAL, 0)
gaps = np.diff([t0] + notes + [t1])
print(len(code), t1 - t0, gaps.max())
"""


def test_diagram_code_polls_in_every_phase():
    def run():
        proc = run_python(GAPS)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    def fits(out):
        _, total, gap = map(float, out.split())
        return gap < min(0.5 * SLOWDOWN, 0.25 * total)

    out = within_bounds(run, fits)
    assert int(out.split()[0]) > 5 * 10**5
    assert fits(out), out


# A relaxation stopped inside a later iteration keeps the filaments of the
# last completed one: scaled here as relax does at its end (the same
# operations in the same order, so bit for bit), they equal those of
# relax(k) for some small k > 0. The steps are small, so that the points
# hardly move and every iteration tests about as many pairs as the first
# (it polls at its start and about every millisecond of pair work). The
# child times two iterations, then stops a long relaxation at three times
# that, in processor time: about the seventh iteration, and past the first
# even on a machine that turned four times slower meanwhile.
RELAX_REPLAY = PRELUDE + textwrap.dedent(
    """
    import math

    s = np.arange(5000) * (2 * np.pi / 5000)
    F0 = [np.stack([np.cos(s), np.sin(s), 0.1 * np.sin(3 * s)], axis=1).tolist()]
    DT = 1e-4
    pe = qb.ParticleEvaluator(F0)
    t0 = time.process_time()
    pe.relax(2, DT)
    two = time.process_time() - t0
    pe = qb.ParticleEvaluator(F0)
    print(stop_inside("pe.relax(10**6, DT)", 3 * two, signal.ITIMER_PROF)[0])

    def scaled(fil):
        pts = [p for f in fil for p in f]
        sx = sy = sz = 0.0
        for x, y, z in pts:
            sx += x
            sy += y
            sz += z
        n = float(len(pts))
        cx, cy, cz = sx / n, sy / n, sz / n
        R = 0.0
        for x, y, z in pts:
            dx, dy, dz = x - cx, y - cy, z - cz
            R = max(R, math.sqrt((dx * dx + dy * dy) + dz * dz))
        s = 2.81794034e-9 if R < 1e-12 else 2.81794034e-15 / R
        return [[[(x - cx) * s, (y - cy) * s, (z - cz) * s] for x, y, z in f] for f in fil]

    stopped = scaled(pe.get_filaments())
    found = None
    for k in range(0, 40):
        ref = qb.ParticleEvaluator(F0)
        ref.relax(k, DT)
        if ref.get_filaments() == stopped:
            found = k
            break
    print("iterations", found)
    """
)


def test_relax_stopped_inside_an_iteration_keeps_the_last_completed_one():
    proc = run_python(RELAX_REPLAY)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.split("\n")
    assert out[0] == "KeyboardInterrupt", out
    what, k = out[1].split()
    assert what == "iterations" and k not in ("None", "0"), out


# Long lists made into Python lists (results) and read from them
# (arguments): a wall-clock timer fires every 2 ms and its handler notes the
# processor time (as in the test above). A list of points is read whole
# before the call begins (a handler must not change it half read), in one
# stretch from the call's start to the first note, by a road fast enough
# that a million points take a few hundredths of a second (bounded here
# far above that: its speed is a benchmark's matter). From then on, every
# stretch is small next to the call, in one of up to three runs (see
# stretch_runs.py).
LIST_GAPS = textwrap.dedent(
    """
    notes = []
    signal.signal(signal.SIGALRM, lambda signum, frame: notes.append(time.process_time()))
    t0 = time.process_time()
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    out = {call}
    t1 = time.process_time()
    signal.setitimer(signal.ITIMER_REAL, 0)
    lead = notes[0] - t0 if notes else t1 - t0
    rest = np.diff(notes + [t1]).max() if notes else t1 - t0
    print(t1 - t0, lead, rest)
    """
)

LIST_CALLS = {
    # (16 harmonics, so that the plain copy of the parameters is a few
    # hundredths of the call)
    "evaluate_fourier_block": ("b = big_block(16)\ns = np.linspace(0, 6, 10**6).tolist()\n",
                               "qb.evaluate_fourier_block(b, s)"),
    "sample_curve_centered": (KNOT_FILE, "qb.sample_curve_centered('knot.fseries', 2 * 10**6)"),
    "compute_frenet_frames": ("p = ring(10**6).tolist()\n", "qb.compute_frenet_frames(p)"),
    "detect_reconnection_candidates": ("p = ring(2000).tolist()\n", "qb.detect_reconnection_candidates(p, 10.0)"),
    "BiotSavart.compute_velocity": ("c, g = ring(4).tolist(), ring(10**6, 2.0).tolist()\n",
                                    "qb.BiotSavart.compute_velocity(c, g)"),
    "BiotSavart.compute_vorticity": ("f = ring(10**6).tolist()\n",
                                     "qb.BiotSavart.compute_vorticity(f, [100, 100, 100], 0.1)"),
}


@pytest.mark.parametrize("name", sorted(LIST_CALLS))
def test_list_conversions_poll(tmp_path, name):
    setup, call = LIST_CALLS[name]
    script = PRELUDE + textwrap.dedent(setup) + LIST_GAPS.format(call=call)

    def run():
        proc = run_python(script, tmp_path)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    def fits(out):
        total, lead, gap = map(float, out.split())
        return lead < 0.5 * SLOWDOWN and gap < 0.25 * total

    out = within_bounds(run, fits)
    assert fits(out), out
