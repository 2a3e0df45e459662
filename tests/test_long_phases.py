"""Long phases that poll for signals: the shape initialisers, the particle
evaluator's sampling, the grid vorticity, interior and invariants, the
periodic curl, the evaluation of a block at a long list of parameters, the
sampling of a file's curve, the swirl field and its list, the ideal-record
scanner on text dense with '<', large file reads and the directory walk.

Each call runs in a child interpreter. A timer fires every few milliseconds
and its handler only notes the processor time: a phase that polls shows no
long stretch without a note (in one of up to three runs: see
stretch_runs.py). Then a handler that raises stops the call,
which must end with that exception and leave its object and inputs as they
were. The walk runs over a tree of many directories in the cache: a walk
with a cold cache takes longer in the same calls."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from child_curves import CURVES
from child_stop import STOP_INSIDE
from stretch_runs import within_bounds

TIMEOUT = 300
# The checked build (./test.sh --sanitize) runs native code several times
# slower: absolute bounds on stretches between checks scale with it.
SLOWDOWN = 10 if os.environ.get("QEL_SANITIZE_RUN") else 1

PRELUDE = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import _bindings as qb

    """
) + CURVES + textwrap.dedent(
    """
    def write_database(path):
        # the first record of the embedded ideal database
        text = qb.load_embedded_ideal_text("ideal.txt")
        with open(path, "w") as f:
            f.write(text[: text.find("</AB>") + 5] + "\\n")
        os.environ["QEL_IDEAL_DATABASE"] = path
        return qb.parse_ideal_txt_from_string(text[: text.find("</AB>") + 5])[0].id

    def dense_record(n):
        # one record whose body is n characters of '<' before its one coefficient
        return ('<AB Id="x" Conway="3" L="1.5" D="2.0">' + "<" * n +
                '<Coeff I="1" A="1.0, 0.0, 0.0" B="0.0, 1.0, 0.0" /></AB>')
    """
) + STOP_INSIDE

# A wall-clock timer fires every 2 ms and notes the processor time; the
# longest stretch between two notes (or the call's start or end and the
# nearest note) against the call's time. Both are counted in the processor
# time of the child (its own and the system's work for it), so that a
# machine busy with other work, which leaves the child waiting for its turn,
# does not lengthen them; and a wall-clock timer is pending at every check
# that comes 2 ms of processor time or more after the last note, however
# busy the machine (the profiling timer, charged in the kernel's ticks, can
# leave stretches of several ticks unnoted there).
GAPS = textwrap.dedent(
    """
    def plain_copy():
        # a call given an array (u) copies it in one plain copy with no
        # check inside: a NumPy copy of it into memory already touched, for
        # scale (the longer of one before and one after the call)
        if "u0" not in globals():
            return 0.0
        c0 = time.process_time()
        np.copyto(u0, u)
        return time.process_time() - c0
    copy = plain_copy()
    notes = []
    signal.signal(signal.SIGALRM, lambda signum, frame: notes.append(time.process_time()))
    t0 = time.process_time()
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    result = {call}
    t1 = time.process_time()
    signal.setitimer(signal.ITIMER_REAL, 0)
    gaps = np.diff([t0] + notes + [t1])
    # between polls: not before the first, nor in the stretch that ends with
    # the note of the handler's run just after the call (a signal that came
    # in after its last poll)
    inner = np.diff(notes)[:-1].max() if len(notes) > 2 else t1 - t0
    copy = max(copy, plain_copy())
    second = np.sort(gaps)[-2] if len(gaps) > 1 else 0.0
    print(t1 - t0, gaps.max(), inner, len(notes), copy, second)
    """
)

# The call, stopped by a handler that raises at its first run inside it: the
# wall-clock timer is set for a couple of milliseconds once the call has
# begun, a small part of every call here (see child_stop.py); what the call
# leaves is printed after.
STOP = textwrap.dedent(
    """
    print(stop_inside({call!r}, {delay}, signal.ITIMER_REAL)[0])
    """
)


def run_child(script, cwd):
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split("\n")


GRID = "u = np.random.default_rng(0).random((200**3, 3))\n"
FIELD = "u = np.random.default_rng(0).random((256, 256, 256, 3))\n"
BLOCK = "b = qb.load_embedded_knot_block('3_1')\n"

# name: (setup, the call, a check after a stop that prints True when the
# object and inputs are as they were). Each call takes about a second. The
# calls that read a caller's array read it in one copy with no poll inside
# (a handler must not change it half read), but only once the memory it is
# copied to has been touched with polls between: the copy itself is a few
# hundredths of the call.
# The phases whose longest stretch is the plain copy of an argument or a
# run of a loop, a few hundredths of a second at most.
STEADY = {"compute_helicity_from_fourier_block", "compute_vorticity_grid", "curl3d_central", "extract_interior_field",
          "sample_curve_centered", "initialize_figure8_knot", "initialize_trefoil_knot", "ParticleEvaluator"}
PHASES = {
    "initialize_trefoil_knot": (
        "v = qb.VortexKnotSystem(1.0)\nv.initialize_trefoil_knot(5)\nP0, T0 = v.get_positions(), v.get_tangents()\n",
        "v.initialize_trefoil_knot(10**7)",
        "print(v.get_positions() == P0 and v.get_tangents() == T0)"),
    "initialize_figure8_knot": (
        "v = qb.VortexKnotSystem(1.0)\nv.initialize_figure8_knot(5)\nP0, T0 = v.get_positions(), v.get_tangents()\n",
        "v.initialize_figure8_knot(10**7)",
        "print(v.get_positions() == P0 and v.get_tangents() == T0)"),
    "ParticleEvaluator": (
        "knot = write_database(os.path.abspath('db.txt'))\npe = None\n",
        "pe = qb.ParticleEvaluator(knot, 2 * 10**6)",
        "print(pe is None)"),
    # three samples: the velocity is short, the grid and what follows it long
    "compute_helicity_from_fourier_block": (
        BLOCK + "A0 = list(b.a_x)\n",
        "qb.compute_helicity_from_fourier_block(b, 200, 0.01, 8, 3)",
        "print(list(b.a_x) == A0)"),
    "compute_vorticity_grid": (
        GRID + "u0 = u.copy()\n",
        "qb.compute_vorticity_grid(u, [200, 200, 200], 0.1)",
        "print(np.array_equal(u, u0))"),
    "extract_interior_field": (
        GRID + "u0 = u.copy()\n",
        "qb.extract_interior_field(u, [200, 200, 200], 4)",
        "print(np.array_equal(u, u0))"),
    # the parameters' conversion, the evaluation and the list of points (20
    # harmonics: the plain copy of the parameters and the hand-over of the
    # list are a few hundredths of the call)
    "evaluate_fourier_block": (
        "b = big_block(20)\nA0 = list(b.a_x)\ns = np.linspace(0, 6, 2 * 10**6).tolist()\ns0 = list(s)\n",
        "qb.evaluate_fourier_block(b, s)",
        "print(list(b.a_x) == A0 and s == s0)"),
    # the parameters, the evaluation, the centring and the list of points
    "sample_curve_centered": (
        "with open('knot.fseries', 'w') as f:\n    f.write(qb.get_embedded_knot_files()['3_1'])\n",
        "qb.sample_curve_centered('knot.fseries', 2 * 10**6)",
        "print(True)"),
    "curl3d_central": (
        FIELD + "u0 = u.copy()\n",
        "qb.curl3d_central(u, 0.1)",
        "print(np.array_equal(u, u0))"),
    "compute_swirl_field": (
        "", "qb.compute_swirl_field(1500, 0.25)", "print(True)"),
    "parse_ideal_txt_from_string": (
        "t = dense_record(10**8)\n", "qb.parse_ideal_txt_from_string(t)", "print(len(t) > 10**8)"),
    "parse_ideal_ab_by_id_from_string": (
        "t = dense_record(10**8)\n", "qb.parse_ideal_ab_by_id_from_string(t, 'x')", "print(len(t) > 10**8)"),
    # a file of 768 MiB (sparse: zeros that cost no disk) read whole
    "parse_ideal_txt_multi": (
        "with open('big.txt', 'wb') as f:\n    f.truncate(768 << 20)\n",
        "qb.parse_ideal_txt_multi('big.txt')", "print(os.path.getsize('big.txt') == 768 << 20)"),
}


@pytest.mark.parametrize("name", sorted(PHASES))
def test_long_phase_polls_throughout(tmp_path, name):
    setup, call, _ = PHASES[name]

    def fits(out):
        total, gap, inner, notes, copy, second = map(float, out.split())
        # a few milliseconds between polls on this class of machine; the
        # bound leaves room for a machine whose memory is busy with other work
        bound = min(0.15 * SLOWDOWN, 0.25 * total) if name in STEADY else 0.25 * total
        # The longest stretch may be the plain copy of the caller's array (a
        # tenth of the call, so far from a quarter only on an idle machine):
        # within eight times a NumPy copy of the same array, made in the
        # same child (with other work keeping the memory busy, the copy
        # inside the call took up to 6.5 times as long). A phase that does
        # not poll would show a stretch of its own length, longer.
        return second < bound and gap < max(bound, 8 * copy + 0.01)

    out = within_bounds(lambda: run_child(PRELUDE + setup + GAPS.format(call=call), tmp_path)[0], fits)
    assert float(out.split()[0]) > 0.1, out  # long enough to show the stretches
    assert fits(out), out


@pytest.mark.parametrize("name", sorted(PHASES))
def test_stopped_phase_leaves_its_object_and_inputs(tmp_path, name):
    setup, call, check = PHASES[name]
    out = run_child(PRELUDE + setup + STOP.format(call=call, delay=0.002) + check + "\n", tmp_path)
    assert out[0] == "KeyboardInterrupt", out
    assert out[1] == "True", out


# ------------------------------------------------------------ directory walk

# 60000 empty directories whose names end in the suffix: the recursive walk
# opens each, the flat walk tests each with stat; no file is collected. The
# flat walk takes some 80 ms of processor time, 40 times the delay of the
# stop below and some 20 of the timer's intervals in the polling test.
TREE = "for d in range(60000):\n    os.makedirs(f'tree/d{d}.fseries', exist_ok=True)\n"
WALKS = {
    "recursive": "qb.batch_helicity_from_dir('tree', recurse=True)",
    "flat": "qb.batch_helicity_from_dir('tree', recurse=False)",
}


@pytest.mark.parametrize("walk", sorted(WALKS))
def test_directory_walk_polls_throughout(tmp_path, walk):
    # the flat walk takes some 80 ms, and its stretches are a few
    # milliseconds with the machine busy; a walk that does not poll shows
    # one stretch the length of the call
    def fits(out):
        total, gap = map(float, out.split()[:2])
        return gap < 0.25 * total

    out = within_bounds(lambda: run_child(PRELUDE + TREE + GAPS.format(call=WALKS[walk]), tmp_path)[0], fits)
    assert fits(out), out


@pytest.mark.parametrize("walk", sorted(WALKS))
def test_directory_walk_stops_on_signal(tmp_path, walk):
    out = run_child(PRELUDE + TREE + STOP.format(call=WALKS[walk], delay=0.002) + "print(len(os.listdir('tree')))\n",
                    tmp_path)
    assert out[:2] == ["KeyboardInterrupt", "60000"], out


# ---------------------------------------------------- results of the phases

# The polling phases give what the formulas give: the curl and the grid
# vorticity against NumPy's periodic differences (the same operations, so
# bit for bit), the swirl field against a single-precision NumPy evaluation,
# the dense record against its one coefficient.

def periodic_difference(U, axis, comp, h):
    return (np.roll(U[..., comp], -1, axis) - np.roll(U[..., comp], 1, axis)) / (h + h)


@pytest.mark.parametrize("shape", [(5, 6, 7), (1, 4, 3), (2, 2, 5), (3, 1, 2), (4, 5, 1)])
def test_curl_matches_periodic_differences(qb, shape):
    U = np.random.default_rng(sum(shape)).random(shape + (3,))
    h = 0.3
    D = lambda axis, comp: periodic_difference(U, axis, comp, h)  # noqa: E731
    ref = np.stack([D(1, 2) - D(2, 1), D(2, 0) - D(0, 2), D(0, 1) - D(1, 0)], -1)
    assert np.array_equal(qb.curl3d_central(U, h), ref)
    # the opposite sign of the grid vorticity of the same samples
    w = qb.compute_vorticity_grid(U.reshape(-1, 3), list(shape), h)
    assert np.array_equal(w.reshape(U.shape), -ref)


def test_curl_of_a_list_and_of_an_empty_grid(qb):
    U = np.random.default_rng(3).random((3, 4, 5, 3))
    assert np.array_equal(qb.curl3d_central(U.tolist(), 0.5), qb.curl3d_central(U, 0.5))
    assert qb.curl3d_central(np.zeros((0, 4, 5, 3)), 0.5).shape == (0, 4, 5, 3)
    assert qb.curl3d_central(np.zeros((3, 0, 5, 3)), 0.5).shape == (3, 0, 5, 3)


def test_vorticity_grid_keeps_rows_past_the_grid_zero(qb):
    U = np.random.default_rng(4).random((2 * 3 * 4 + 5, 3))
    w = qb.compute_vorticity_grid(U, [2, 3, 4], 0.1)
    assert w.shape == U.shape and not w[24:].any()
    assert not qb.compute_vorticity_grid(U, [0, 3, 4], 0.1).any()


def test_swirl_field_matches_its_formula(qb):
    res, t = 37, np.float32(0.7)
    i, j = np.meshgrid(np.arange(res, dtype=np.float32), np.arange(res, dtype=np.float32), indexing="ij")
    u = i / np.float32(res) - np.float32(0.5)
    v = j / np.float32(res) - np.float32(0.5)
    r2 = (v * v + u * u) + np.float32(1e-5)
    r = np.sqrt(r2)
    a, b = np.float32(0.1) / r2, np.float32(0.25) / r
    m = np.float32(0.03) * np.sin(r * np.float32(10) - t * np.float32(6)) + np.float32(1)
    ref = np.stack([((-u) * a + (-v) * b) * m, (b * u + (-v) * a) * m], -1).reshape(-1, 2)
    out = qb.compute_swirl_field(res, float(t))
    assert isinstance(out, list) and all(type(p) is list and len(p) == 2 for p in out)
    np.testing.assert_allclose(np.array(out), ref, rtol=1e-6, atol=1e-7)
    assert qb.compute_swirl_field(-2, 0.0) == [[0.0, 0.0]] * 4
    assert qb.compute_swirl_field(0, 0.0) == []


def test_swirl_field_list_is_whole_to_a_handler_walking_the_collector(tmp_path):
    # A handler that reads every list the collector holds, while the field
    # is made into a list, meets no empty slot.
    script = PRELUDE + textwrap.dedent(
        """
        import gc
        walks = 0
        def walk(signum, frame):
            # (the timer is set again after the walk, which takes longer than its interval)
            global walks
            walks += 1
            for o in gc.get_objects():
                if type(o) is list and len(o) > 1000:
                    for e in o:
                        type(e)
            signal.setitimer(signal.ITIMER_REAL, 0.005)
        signal.signal(signal.SIGALRM, walk)
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        out = qb.compute_swirl_field(1200, 0.5)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(len(out), walks > 2, gc.isenabled())
        """
    )
    assert run_child(script, tmp_path)[0] == "1440000 True True"


def test_dense_record_reads_its_coefficient(qb):
    text = ('<AB Id="x" Conway="3" L="1.5" D="2.0">' + "<" * 10**5 +
            '<Coeff I="1" A="1.0, 0.0, 0.0" B="0.0, 1.0, 0.0" /></AB>')
    for ab in (qb.parse_ideal_txt_from_string(text)[0], qb.parse_ideal_ab_by_id_from_string(text, "x")):
        assert (ab.id, ab.conway, ab.L, ab.D, len(ab.components)) == ("x", "3", 1.5, 2.0, 1)
        assert (ab.fourier.a_x, ab.fourier.b_y) == ([1.0], [1.0])
    # a record without its end tag before the next record is skipped, the next one read
    two = '<AB Id="a">' + "<" * 10**5 + '<AB Id="b"></AB>'
    assert [ab.id for ab in qb.parse_ideal_txt_from_string(two)] == ["b"]
