"""The calls that build their list results the module's own way keep those
lists out of the collector's sight until they are whole: code that runs
inside a collection (here a gc.callbacks function) and reads every slot of
every list the collector knows meets no part of them, and the result is
that of the same call without the callback.

Each case runs in a child interpreter, so that a crash is a failed child."""
import subprocess
import sys
import textwrap

import pytest

from child_curves import CURVES

TIMEOUT = 300

PRELUDE = textwrap.dedent(
    """
    import gc
    import numpy as np
    import _bindings as qb

    """
) + CURVES


def points(expr):
    # tuples of tuples of floats, which the collector stops tracking, so that
    # the callback's walk stays short
    return "tuple(map(tuple, (%s).tolist()))" % expr


# name: (setup, call)
BUILT_RESULTS = {
    "compute_swirl_field": ("", "qb.compute_swirl_field(200, 0.3)"),
    "evaluate_fourier_block": ("b = big_block(3)\ns = np.linspace(0, 6, 4 * 10**4).tolist()\n",
                               "qb.evaluate_fourier_block(b, s)"),
    "sample_curve_centered": ("open('k.fseries', 'w').write(qb.get_embedded_knot_files()['3_1'])\n",
                              "qb.sample_curve_centered('k.fseries', 4 * 10**4)"),
    "compute_frenet_frames": ("p = %s\n" % points("ring(2 * 10**4)"), "qb.compute_frenet_frames(p)"),
    "BiotSavart.compute_velocity": ("c, g = %s, %s\n" % (points("ring(8)"), points("ring(4 * 10**4, 2.0)")),
                                    "qb.BiotSavart.compute_velocity(c, g)"),
    "BiotSavart.compute_vorticity": ("f = %s\n" % points("ring(34**3)"),
                                     "qb.BiotSavart.compute_vorticity(f, [34, 34, 34], 0.1)"),
    "detect_reconnection_candidates": ("p = %s\n" % points("ring(400)"),
                                       "qb.detect_reconnection_candidates(p, 10.0)"),
    "pd_from_curve": ("P = np.random.default_rng(1).random((300, 3))\n",
                      "qb.pd_from_curve(P, tries=1, min_angle_deg=0.0, depth_tol=0.0)"),
}


@pytest.mark.parametrize("name", sorted(BUILT_RESULTS))
def test_collection_callback_reading_every_list(tmp_path, name):
    setup, call = BUILT_RESULTS[name]
    script = PRELUDE + textwrap.dedent(
        """
        {setup}
        ref = {call}
        walks = 0
        def walk(phase, info):
            global walks
            if phase != "start":
                return
            walks += 1
            for o in gc.get_objects():
                if type(o) is list:
                    for x in o:
                        pass
        gc.collect()
        gc.callbacks.append(walk)
        out = {call}
        gc.callbacks.remove(walk)
        print("walks", walks)
        print("same", out == ref)
        print("size", len(out))
        """).format(setup=setup, call=call)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = dict(line.split(" ", 1) for line in proc.stdout.splitlines() if line)
    assert int(out["walks"]) > 0, out
    assert out["same"] == "True", out
