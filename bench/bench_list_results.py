"""Cost of the calls that return long lists, with the cyclic garbage collector
enabled and disabled.

A result list is built out of the collector's sight and tracked whole at the
end, so the collector's passes during the call do not walk it: with the
collector enabled a call should cost at most BAR times what it costs with the
collector disabled. Each case runs ROUNDS rounds, alternating the two
settings, and prints the median process time of each and their ratio; the
script exits with status 1 when a ratio exceeds the bar. The result of each
round is freed, and the collector run, outside the timing, so every round
starts from the same heap. A few thousand ordinary objects are kept alive
beside the calls, as a program holds them, so the collector has a heap to
weigh its passes against.

    taskset -c 1 env OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_list_results.py [name ...]

The same script, run alternately with another build's interpreter, compares
the two builds' times (the "on" column is the ordinary case).
"""
import gc
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import _bindings as qb

ROUNDS = 7
BAR = 1.2


def ring(n, r=1.0):
    s = np.arange(n) * (2 * np.pi / n)
    return np.stack([r * np.cos(s), r * np.sin(s), 0.1 * np.sin(3 * s)], axis=1)


def cases(work):
    block = qb.FourierBlock()
    c = [1.0, 0.25, 1.0 / 9]
    block.a_x, block.b_x, block.a_y, block.b_y, block.a_z, block.b_z = c, [0.0] * 3, [0.0] * 3, c, c, [0.0] * 3
    s = np.linspace(0.0, 6.0, 2 * 10 ** 6).tolist()
    frame_curve = ring(10 ** 6).tolist()
    coil, grid = ring(8).tolist(), ring(10 ** 6, 2.0).tolist()
    field = ring(100 ** 3).tolist()
    path = os.path.join(work, "k.fseries")
    with open(path, "w") as f:
        f.write(qb.get_embedded_knot_files()["3_1"])
    pd_curve = np.random.default_rng(1).random((2000, 3))
    close = ring(2500).tolist()
    return {
        "swirl_300": lambda: qb.compute_swirl_field(300, 0.5),
        "swirl_2000": lambda: qb.compute_swirl_field(2000, 0.5),
        "evaluate_fourier_block": lambda: qb.evaluate_fourier_block(block, s),
        "sample_curve_centered": lambda: qb.sample_curve_centered(path, 2 * 10 ** 6),
        "compute_velocity": lambda: qb.BiotSavart.compute_velocity(coil, grid),
        "compute_vorticity": lambda: qb.BiotSavart.compute_vorticity(field, [100, 100, 100], 0.1),
        "compute_frenet_frames": lambda: qb.compute_frenet_frames(frame_curve),
        "pd_from_curve": lambda: qb.pd_from_curve(pd_curve, tries=1, min_angle_deg=0.0, depth_tol=0.0),
        "detect_reconnection_candidates": lambda: qb.detect_reconnection_candidates(close, 10.0),
    }


def timed(fn, enabled):
    gc.collect()
    if enabled:
        gc.enable()
    else:
        gc.disable()
    t0 = time.process_time()
    out = fn()
    t = time.process_time() - t0
    gc.enable()
    del out
    gc.collect()
    return t


def main(names):
    # objects a program holds meanwhile (the collector weighs its full passes
    # against what survives)
    held = [{"k": [i]} for i in range(20000)]
    worst = 0.0
    with tempfile.TemporaryDirectory() as work:
        table = cases(work)
        print(f"{'case':32s} {'on (ms)':>10s} {'off (ms)':>10s} {'on/off':>7s}")
        for name in names or table:
            fn = table[name]
            on, off = [], []
            for r in range(ROUNDS):
                first, second = (True, False) if r % 2 == 0 else (False, True)
                (on if first else off).append(timed(fn, first))
                (on if second else off).append(timed(fn, second))
            t_on, t_off = statistics.median(on), statistics.median(off)
            ratio = t_on / t_off
            worst = max(worst, ratio)
            flag = "" if ratio <= BAR else "  above the bar"
            print(f"{name:32s} {t_on * 1e3:10.1f} {t_off * 1e3:10.1f} {ratio:7.2f}{flag}", flush=True)
    del held
    return 0 if worst <= BAR else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
