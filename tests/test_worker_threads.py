"""Every public function of the module, and every method of its classes,
called on the main thread, on a threading.Thread and in a
ThreadPoolExecutor: each case must give the same result, or raise the same
exception with the same message, on all three.

A call on a thread other than the main one gets the empty interrupt (only
the main thread runs signal handlers). Calls that poll while they convert
a list (a list of numbers as an argument, a result of 16,384 entries or
more) once called that empty interrupt on a worker thread and raised
RuntimeError (bad_function_call) there, while the same call worked on the
main thread. The table holds such cases, and a case of every other public
name, so that a call that goes wrong only off the main thread shows here.

The table runs in a child interpreter (this file run as a script) with a
hard timeout, and writes one line of JSON per case; a test per case checks
its outcomes. A crash or a hang of the child fails the case that was
running, not the suite, and a new child runs the cases after it. Results compare exactly: they are made by the
same code from the same inputs, so floats must agree bit for bit, NaN
included, and objects of the module's classes agree attribute by attribute.
Each run of a case has a directory of its own for the files it reads or
changes (the canonicaliser rewrites its file), and its path reads "<run>"
in the outcome."""
import array
import ctypes
import hashlib
import json
import os
import re
import reprlib
import signal
import subprocess
import sys
import tempfile
import threading
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _bindings as qb
from child_curves import CURVES

# The child as a whole; the table takes a few seconds (a minute or two in
# the sanitizer build).
TIMEOUT = 600
# Children started after a crash or a hang, at most, to run the rest.
MAX_CHILDREN = 4
# Entries of a result list from which its conversion checks for signals
# (a check between blocks of that many entries).
LONG = 1 << 14

WHERE = ("main", "thread", "pool")


# ---------------------------------------------------------------------------
# Inputs

# ring(n, r), trefoil(n) and big_block(k), as the interrupt tests make them
exec(CURVES)


# the valid and the ragged block of the hostile-argument calls
def block():
    b = qb.FourierBlock()
    b.a_x, b.b_x, b.a_y, b.b_y, b.a_z, b.b_z = [1.0, 0.1], [0.0, 0.2], [0.0, 0.1], [1.0, 0.0], [0.0, 0.3], [0.0, 0.1]
    return b


def ragged_block():
    b = qb.FourierBlock()
    b.a_x = [1.0, 2.0, 3.0]
    b.b_y = [1.0]
    return b


def tangents(p):
    return np.roll(p, -1, 0) - p


# Point lists as Python lists of [x, y, z] floats.
RING = ring(6).tolist()
RING12 = ring(12).tolist()
TAN12 = tangents(ring(12)).tolist()
# Points as lists of ints, and as tuples of NumPy scalars (converted one by
# one, by their __float__ or __index__).
SQUARE = [[1, 0, 0], [0, 1, 0], [-1, 0, 0], [0, -1, 0]]
NP_RING = [tuple(np.float32(x) for x in p) for p in RING12]
S = np.linspace(0.0, 6.0, 9).tolist()
S_NP = [np.float64(0.5), np.float32(1.25), np.int64(2), np.int8(-3), np.float16(0.75)]
GRAD = [[0.1, 0.2, 0.3], [0.4, 0.5, 0.6], [0.7, 0.8, 0.9]]
# A planar-diagram code of three crossings.
PD = [[1, 5, 2, 4], [3, 1, 4, 6], [5, 3, 6, 2]]

LEGACY = "% legacy file\n0 0 0\n" + "".join("%d 0 0 %d 0 0.125\n" % (k, k) for k in range(1, 9))


def knot_text():
    return qb.get_embedded_knot_files()["3_1"]


def ideal_text(records=1):
    # the first records of the embedded database
    text = qb.load_embedded_ideal_text("ideal.txt")
    end = 0
    for _ in range(records):
        end = text.index("</AB>", end) + 5
    return text[:end] + "\n"


FILES = {
    "knot.fseries": knot_text,
    "other.fseries": lambda: qb.get_embedded_knot_files()["4_1"],
    "legacy.fseries": lambda: LEGACY,
    "ideal.txt": ideal_text,
}


class Run:
    """One run of a case: a directory of its own (made on first use) for the
    files the call reads or changes."""

    def __init__(self, root):
        self.root = root

    def path(self, name):
        os.makedirs(self.root, exist_ok=True)
        return os.path.join(self.root, name)

    def file(self, name):
        """A fresh copy of a fixture file in the run's directory."""
        path = self.path(name)
        with open(path, "w") as f:
            f.write(FILES[name]())
        return path

    def knots_dir(self):
        d = self.path("knots")
        os.mkdir(d)
        for name, source in (("a.fseries", "knot.fseries"), ("b.fseries", "other.fseries")):
            with open(os.path.join(d, name), "w") as f:
                f.write(FILES[source]())
        return d


def captured(call):
    """The call's result (or the exception it raised, as its type's name and
    its message), and what it wrote to the process's standard output and
    error (the C++ streams write to file descriptors 1 and 2). The runs of a
    case follow one another, so nothing else writes meanwhile."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            value = call()
        except Exception as e:
            value = ["raised", type(e).__name__, str(e)]
        finally:
            libc.fflush(None)
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        out.seek(0)
        err.seek(0)
        return value, out.read().decode(), err.read().decode()


def solver(pd, verbose=True):
    """Stand-in for the outside hyperbolic-volume module."""
    if not pd:
        raise ValueError("empty planar-diagram code")
    return sum(sum(c) * (k + 1) for k, c in enumerate(pd)) / 7.0 + (0.5 if verbose else 0.25)


# ---------------------------------------------------------------------------
# The table: name -> Case. A name is the public name it calls, with a
# variant in brackets where there are several.


class Case:
    def __init__(self, call, raises=None, long=False):
        self.call = call          # call(run) -> the value to compare
        self.raises = raises      # exception type name the call raises, or None
        self.long = long          # a result list of LONG entries or more


CASES = {}


def case(name, call, raises=None, long=False):
    assert name not in CASES, name
    CASES[name] = Case(call, raises, long)


def covered_name(case_name):
    return case_name.split("[")[0]


def particle():
    return qb.ParticleEvaluator([RING12])


def relaxed():
    p = qb.ParticleEvaluator([ring(24).tolist()])
    p.relax(3, 0.01)
    return p


def tail_on():
    c = qb.TailApproxConfig()
    c.enabled = True
    c.radial_samples = 3
    c.azimuth_samples = 4
    return c


def with_tail(p):
    p.set_tail_approx_config(tail_on())
    return p


def knot_from_file(run):
    k = qb.fourier_knot()
    k.loadBlocks(run.file("knot.fseries"))
    return k


def vortex_system():
    v = qb.VortexKnotSystem(1.5)
    v.initialize_trefoil_knot(32)
    return v


def time_evolution():
    p = ring(16)
    return qb.TimeEvolution(p.tolist(), tangents(p).tolist(), 1.25)


def magnus():
    return qb.MagnusBernoulliIntegrator(1.2, 3.0, 0.5, 2.0)


def loaded_knot(run):
    return qb.load_all_knots([run.file("knot.fseries")], 48)[0]


def filament_params():
    p = qb.FilamentEnergyParams()
    p.nsamples = 64
    return p


def ideal_record():
    return qb.parse_ideal_ab_by_id_from_string(ideal_text(), "3:1:1")


def after(obj, change):
    """The object after change(obj): a method that changes it (and returns
    None)."""
    change(obj)
    return obj


# -- flow fields of filaments, closure energies
P12 = ring(12)
case("biot_savart_velocity", lambda r: qb.biot_savart_velocity([0.1, 0.2, 0.3], RING12, TAN12, 1.5))
case("biot_savart_velocity[ints]", lambda r: qb.biot_savart_velocity((0, 0, 1), SQUARE, SQUARE[1:] + SQUARE[:1]))
case("biot_savart_velocity[numpy scalars]",
     lambda r: qb.biot_savart_velocity([np.float32(0.5), np.int64(0), np.float64(0.25)], NP_RING, NP_RING))
case("biot_savart_velocity_grid", lambda r: qb.biot_savart_velocity_grid(P12, ring(5, 2.0), 0.75))
case("calculate_neumann_self_energy", lambda r: qb.calculate_neumann_self_energy(P12, 0.1))
case("calculate_core_repulsion", lambda r: qb.calculate_core_repulsion(P12, 0.1))
case("calculate_length", lambda r: qb.calculate_length(P12))
case("calculate_length[list of lists]", lambda r: qb.calculate_length(RING12))
case("calculate_writhe", lambda r: qb.calculate_writhe(trefoil(30), 0.1))
case("calculate_curvature_penalty", lambda r: qb.calculate_curvature_penalty(P12))
DS12 = np.linalg.norm(tangents(P12), axis=1)
case("calculate_bs_cutoff_energy_scan",
     lambda r: qb.calculate_bs_cutoff_energy_scan(P12, tangents(P12), DS12, np.linspace(0.01, 0.5, 4)))
case("calculate_bs_cutoff_energy", lambda r: qb.calculate_bs_cutoff_energy(P12, tangents(P12), DS12, 0.1))
case("calculate_bs_cutoff_energy[short]", lambda r: qb.calculate_bs_cutoff_energy(P12, tangents(P12), DS12[:5], 0.1),
     raises="RuntimeError")
case("compute_pressure_field", lambda r: qb.compute_pressure_field([0.5, 1.5, float("nan"), -2.0], 1.2, 101325.0))
case("compute_pressure_field[tuple of ints]", lambda r: qb.compute_pressure_field((1, 2, 3, -4), 2, 7))
case("compute_pressure_field[numpy scalars]", lambda r: qb.compute_pressure_field(S_NP, np.float32(1.2), 0))
case("compute_pressure_field[long]",
     lambda r: qb.compute_pressure_field(np.linspace(0, 3, LONG + 7).tolist(), 1.2, 1.0), long=True)
case("compute_velocity_magnitude", lambda r: qb.compute_velocity_magnitude(RING12))
case("compute_velocity_magnitude[ints]", lambda r: qb.compute_velocity_magnitude(SQUARE))
case("evolve_positions_euler", lambda r: qb.evolve_positions_euler(RING, RING, 0.1))
case("compute_vorticity[gradient]", lambda r: qb.compute_vorticity(GRAD))
case("compute_vorticity[grid]",
     lambda r: qb.compute_vorticity(np.linspace(0, 1, 12).tolist(), np.linspace(1, 3, 12).tolist(), 4, 3, 0.5, 0.25))
case("compute_vorticity[short]", lambda r: qb.compute_vorticity([1.0] * 5, [1.0] * 12, 4, 3, 0.5, 0.25),
     raises="ValueError")
case("swirl_clock_rate", lambda r: qb.swirl_clock_rate(1.0, 0.25))
case("vorticity_from_curvature", lambda r: qb.vorticity_from_curvature(2.0, 0.5))
case("vortex_pressure_drop", lambda r: qb.vortex_pressure_drop(1.2, 3.0))
case("vortex_transverse_pressure_diff", lambda r: qb.vortex_transverse_pressure_diff(1.2, 3.0))
case("swirl_energy", lambda r: qb.swirl_energy(1.2, 3.0))
case("kairos_energy_trigger", lambda r: qb.kairos_energy_trigger(1.2, 3.0, 1.0))
case("compute_helicity[dV]", lambda r: qb.compute_helicity(RING12, TAN12, 0.1))
case("compute_helicity[two lists]", lambda r: qb.compute_helicity(RING12, TAN12))
case("compute_helicity[short]", lambda r: qb.compute_helicity(RING12, TAN12[:3], 0.1), raises="ValueError")
case("potential_vorticity", lambda r: qb.potential_vorticity(1e-4, 2e-5, 1000.0))
case("is_incompressible", lambda r: qb.is_incompressible([0.1, 0.0, 0.0], [0.0, -0.1, 0.0], [0.0, 0.0, 0.0]))
case("circulation_surface_integral", lambda r: qb.circulation_surface_integral(RING12, TAN12))
case("enstrophy", lambda r: qb.enstrophy([1.0, 4.0, 9.0], [0.5, 0.25, 0.125]))
case("enstrophy[numpy scalars]", lambda r: qb.enstrophy(S_NP, S_NP[::-1]))
case("compute_bernoulli_pressure", lambda r: qb.compute_bernoulli_pressure([0.5, 1.5, 2.5], 1.2, 3.0))
case("pressure_gradient",
     lambda r: qb.pressure_gradient([[1.0, 2.0, 4.0], [3.0, 5.0, 9.0], [0.0, 1.0, 1.0]], 0.5, 0.25))
case("laplacian_phi", lambda r: qb.laplacian_phi(1.0, 2.0, 3.5))
case("grad_phi", lambda r: qb.grad_phi([1.0, -2.0, 3.0]))
case("bernoulli_pressure_potential", lambda r: qb.bernoulli_pressure_potential(2.0, 0.5))
case("compute_kinetic_energy", lambda r: qb.compute_kinetic_energy(RING12, 1.2))
case("rossby_number", lambda r: qb.rossby_number(10.0, 1e-4, 1e5))
case("ekman_number", lambda r: qb.ekman_number(1e-6, 1e-4, 100.0))
case("cylinder_mass", lambda r: qb.cylinder_mass(1000.0, 0.5, 2.0))
case("cylinder_inertia", lambda r: qb.cylinder_inertia(3.0, 0.5))
case("torque", lambda r: qb.torque(2.0, 0.75))
case("dipole_field_at_point", lambda r: qb.dipole_field_at_point([1.0, 2.0, 3.0], [0.0, 0.0, 1.0]))
X3, Y3, Z3 = np.meshgrid(*[np.linspace(-1.0, 1.0, 3)] * 3, indexing="ij")
case("biot_savart_wire_grid", lambda r: qb.biot_savart_wire_grid(X3, Y3, Z3, ring(8, 0.5), 1.7))
case("dipole_ring_field_grid", lambda r: qb.dipole_ring_field_grid(X3, Y3, Z3 + 0.1, ring(4, 0.5), tangents(ring(4))))
case("biot_savart_vector_potential_grid", lambda r: qb.biot_savart_vector_potential_grid(ring(8), ring(5, 2.0), 0.5))
FIELD = np.random.default_rng(3).standard_normal((4, 4, 4, 3))
case("curl3d_central", lambda r: qb.curl3d_central(FIELD, 0.1))
case("curl3d_central[zero spacing]", lambda r: qb.curl3d_central(FIELD, 0.0), raises="ValueError")

# -- Fourier-series and ideal-database readers, block evaluation
case("parse_fseries_multi", lambda r: qb.parse_fseries_multi(r.file("knot.fseries")))
case("parse_fseries_multi[missing]", lambda r: qb.parse_fseries_multi(r.path("missing.fseries")))
case("parse_ideal_txt_multi", lambda r: qb.parse_ideal_txt_multi(r.file("ideal.txt")))
case("parse_ideal_txt_from_string", lambda r: qb.parse_ideal_txt_from_string(ideal_text()))
case("index_of_ideal_id", lambda r: qb.index_of_ideal_id(qb.parse_ideal_txt_from_string(ideal_text(4)), "5:1:1"))
case("index_of_largest_block", lambda r: qb.index_of_largest_block([block(), big_block(4), ragged_block()]))
case("evaluate_fourier_block", lambda r: qb.evaluate_fourier_block(block(), [0.0, 1.0]))
case("evaluate_fourier_block[tuple]", lambda r: qb.evaluate_fourier_block(block(), tuple(S)))
case("evaluate_fourier_block[ints]", lambda r: qb.evaluate_fourier_block(block(), [0, 1, 2, -3]))
case("evaluate_fourier_block[numpy scalars]", lambda r: qb.evaluate_fourier_block(block(), S_NP))
case("evaluate_fourier_block[floats then ints]", lambda r: qb.evaluate_fourier_block(block(), S + [1, 2]))
case("evaluate_fourier_block[array]", lambda r: qb.evaluate_fourier_block(block(), np.array(S)))
case("evaluate_fourier_block[empty]", lambda r: qb.evaluate_fourier_block(block(), []))
case("evaluate_fourier_block[ragged]", lambda r: qb.evaluate_fourier_block(ragged_block(), S))
case("evaluate_fourier_block[not a number]", lambda r: qb.evaluate_fourier_block(block(), [0.0, "x"]),
     raises="TypeError")
case("evaluate_fourier_block[long]",
     lambda r: qb.evaluate_fourier_block(block(), np.linspace(0.0, 6.0, LONG + 5).tolist()), long=True)
# a long list whose items each need a conversion (checks between blocks of them)
case("evaluate_fourier_block[long numpy scalars]",
     lambda r: qb.evaluate_fourier_block(block(), list(np.linspace(0.0, 6.0, LONG + 5, dtype=np.float32))), long=True)
case("evaluate_with_derivatives", lambda r: qb.evaluate_with_derivatives(block(), 0.5))
case("curvature_exact", lambda r: qb.curvature_exact(block(), S, 1e-9))
case("curvature_exact[tuple of ints]", lambda r: qb.curvature_exact(block(), (0, 1, 2)))
case("length_exact", lambda r: qb.length_exact(block(), 64))
case("bending_energy_exact", lambda r: qb.bending_energy_exact(block(), 64))
case("mode_energies", lambda r: qb.mode_energies(big_block(5)))
case("min_self_distance_sampled", lambda r: qb.min_self_distance_sampled(trefoil(40).tolist(), 2))
case("min_self_distance_exactish", lambda r: qb.min_self_distance_exactish(block(), 64, 2))
case("describe_fourier_block", lambda r: qb.describe_fourier_block(block(), 64, 2))
C5 = 1.0 / np.arange(1, 6)
case("fourier_knot_eval", lambda r: qb.fourier_knot_eval(C5, -C5, C5 ** 2, C5, 0 * C5, C5, np.linspace(0, 6, 7)))

# -- curve topology, crossings, diagram codes
T30 = trefoil(30).tolist()
case("compute_writhe", lambda r: qb.compute_writhe(T30 + T30[:1]))
case("compute_writhe[numpy scalars]", lambda r: qb.compute_writhe(NP_RING))
case("compute_linking_number",
     lambda r: qb.compute_linking_number(ring(20).tolist(), (ring(20, 0.5) + [1.0, 0.0, 0.0])[:, [0, 2, 1]].tolist()))
case("compute_twist", lambda r: qb.compute_twist(RING12, TAN12))
case("compute_centerline_helicity", lambda r: qb.compute_centerline_helicity(RING12, TAN12))
case("detect_reconnection_candidates", lambda r: qb.detect_reconnection_candidates(RING12, 0.6))
# every pair of 200 points but neighbours: 19,110 pairs
case("detect_reconnection_candidates[long]",
     lambda r: qb.detect_reconnection_candidates(ring(200).tolist(), 10.0), long=True)
ROWS = [[0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 1.0, 0.0, 0.0], [0.1, 0.2, 0.0, 0.0, 0.3, 0.1]]
case("evaluate_fourier_series", lambda r: qb.evaluate_fourier_series(ROWS, S))
case("writhe_gauss_curve", lambda r: qb.writhe_gauss_curve(T30, tangents(trefoil(30)).tolist()))
case("estimate_crossing_number", lambda r: qb.estimate_crossing_number(T30, 6, 7))
case("pd_from_curve", lambda r: qb.pd_from_curve(trefoil(60), 4, 7))
case("pd_from_curve[no projection]", lambda r: qb.pd_from_curve(RING12, 2), raises="RuntimeError")

# -- grid helicity, step by step and whole
N4 = 6
GRID_VALUES = np.random.default_rng(4).standard_normal((N4 ** 3, 3))
case("compute_biot_savart_velocity_grid", lambda r: qb.compute_biot_savart_velocity_grid(ring(8), ring(10, 2.0)))
case("compute_vorticity_grid", lambda r: qb.compute_vorticity_grid(GRID_VALUES, [N4, N4, N4], 0.1))
case("extract_interior_field", lambda r: qb.extract_interior_field(GRID_VALUES, [N4, N4, N4], 1))
case("compute_helicity_invariants",
     lambda r: qb.compute_helicity_invariants(GRID_VALUES, GRID_VALUES[::-1].copy(), np.arange(N4 ** 3) * 0.01))
case("compute_helicity_from_fourier_block", lambda r: qb.compute_helicity_from_fourier_block(block(), 8, 0.4, 2, 64))
case("compute_curvature", lambda r: qb.compute_curvature(P12))

# -- embedded data
case("get_embedded_ideal_files", lambda r: qb.get_embedded_ideal_files())
case("load_embedded_ideal_text", lambda r: qb.load_embedded_ideal_text("idealLinks.txt"))
case("load_embedded_ideal_text[missing]", lambda r: qb.load_embedded_ideal_text("none.txt"), raises="RuntimeError")
case("parse_embedded_ideal_txt", lambda r: qb.parse_embedded_ideal_txt("ideal.txt"))
case("parse_embedded_ideal_ab_by_id", lambda r: qb.parse_embedded_ideal_ab_by_id("4:1:1"))
case("parse_ideal_ab_by_id_from_string", lambda r: qb.parse_ideal_ab_by_id_from_string(ideal_text(), "3:1:1"))
case("format_ideal_ab_header", lambda r: qb.format_ideal_ab_header(ideal_record()))
case("get_embedded_knot_files", lambda r: qb.get_embedded_knot_files())
case("parse_fseries_from_string", lambda r: qb.parse_fseries_from_string(knot_text()))
case("load_embedded_knot_block", lambda r: qb.load_embedded_knot_block("5_2"))
case("evaluate_ideal_component", lambda r: qb.evaluate_ideal_component(ideal_record().components[0], np.array(S)))
case("evaluate_ideal_ab_components", lambda r: qb.evaluate_ideal_ab_components(ideal_record(), S))
case("load_all_knots", lambda r: qb.load_all_knots([r.file("knot.fseries"), r.file("other.fseries")], 48))

# -- Frenet frames, time evolution, gravity and time fields
case("compute_frenet_frames", lambda r: qb.compute_frenet_frames(RING12))
case("compute_frenet_frames[long]", lambda r: qb.compute_frenet_frames(ring(LONG + 3).tolist()), long=True)
case("compute_curvature_torsion", lambda r: qb.compute_curvature_torsion(*qb.compute_frenet_frames(T30)[:2]))
case("evolve_vortex_knot", lambda r: qb.evolve_vortex_knot(RING12, TAN12, 0.1, 0.01))
case("rk4_integrate", lambda r: qb.rk4_integrate(RING12, TAN12, 0.1, 0.01))
case("compute_gravitational_potential_gradient",
     lambda r: qb.compute_gravitational_potential_gradient(RING12, TAN12, 0.1))
case("compute_time_dilation_map_sqrt", lambda r: qb.compute_time_dilation_map_sqrt(TAN12, 0.5))
case("compute_gravitational_potential_direct", lambda r: qb.compute_gravitational_potential_direct(RING12, TAN12, 0.1))
case("compute_time_dilation_map_linear", lambda r: qb.compute_time_dilation_map_linear(TAN12, 2.0))
case("compute_gravitational_potential", lambda r: qb.compute_gravitational_potential(RING12, TAN12, 0.1))
case("compute_time_dilation_map", lambda r: qb.compute_time_dilation_map(TAN12, 0.5))
case("compute_time_dilation_map[long]", lambda r: qb.compute_time_dilation_map(ring(LONG + 1).tolist(), 0.5),
     long=True)
# the outside solver is a stand-in module (installed by the child): it runs
# Python code on the calling thread, and its exception comes back as raised
case("hyperbolic_volume_from_pd", lambda r: qb.hyperbolic_volume_from_pd(PD))
case("hyperbolic_volume_from_pd[solver raises]", lambda r: qb.hyperbolic_volume_from_pd([]), raises="ValueError")
case("radiation_force", lambda r: qb.radiation_force(1.0, 2.0, 0.5, 0.25, 3.0))
case("van_der_pol_dx", lambda r: qb.van_der_pol_dx(0.5, 1.5))
case("van_der_pol_dy", lambda r: qb.van_der_pol_dy(0.5, 1.5, 2.0))
case("compute_swirl_field", lambda r: qb.compute_swirl_field(8, 0.5))
# 130 x 130 entries
case("compute_swirl_field[long]", lambda r: qb.compute_swirl_field(130, 0.5), long=True)

# -- continuum formulas
case("potential_temperature", lambda r: qb.potential_temperature(280.0, 1000.0, 850.0, 287.0, 1004.0))
case("entropy_from_theta", lambda r: qb.entropy_from_theta(1004.0, 300.0, 2.0))
case("entropy_from_pv", lambda r: qb.entropy_from_pv(1.0, 8.314, 101325.0, 0.0224, 1.4))
case("enthalpy", lambda r: qb.enthalpy(100.0, 2.0, 3.0))
case("lamb_oseen_velocity", lambda r: qb.lamb_oseen_velocity(1.0, 0.5, 0.01, 2.0))
case("lamb_oseen_vorticity", lambda r: qb.lamb_oseen_vorticity(1.0, 0.5, 0.01, 2.0))
case("hill_streamfunction", lambda r: qb.hill_streamfunction(1.0, 0.3, 0.2, 1.0))
case("hill_vorticity", lambda r: qb.hill_vorticity(1.0, 0.3, 0.2, 1.0))
case("hill_circulation", lambda r: qb.hill_circulation(2.0, 0.5))
case("hill_velocity", lambda r: qb.hill_velocity(2.0, 0.5))
case("vorticity_z_2D", lambda r: qb.vorticity_z_2D(1.5, 0.25))
case("local_circulation_density", lambda r: qb.local_circulation_density(1.5, 0.25))
case("solid_body_rotation_vorticity", lambda r: qb.solid_body_rotation_vorticity(0.75))
case("couette_vorticity", lambda r: qb.couette_vorticity(0.75))
case("crocco_relation", lambda r: qb.crocco_relation([1.0, 2.0, 3.0], 1.2, [0.1, 0.2, 0.3]))
case("rotating_frame_rhs", lambda r: qb.rotating_frame_rhs([1.0, 0.0, 0.5], [0.0, 1.0, 0.0], [0.1, 0.1, 0.1],
                                                           [0.0, 0.2, 0.0], [0.0, 0.0, 1.0], 1.2))
case("crocco_gradient", lambda r: qb.crocco_gradient([1.0, 0.0, 0.5], [0.0, 1.0, 0.0], [0.1, 0.1, 0.1],
                                                     [0.0, 0.2, 0.0], 1.2))
case("baroclinic_term", lambda r: qb.baroclinic_term([0.1, 0.2, 0.3], [1.0, 0.5, 0.25], 1.2))
case("compute_vorticity_rhs",
     lambda r: qb.compute_vorticity_rhs([1.0, 2.0, 3.0], GRAD, 0.5, [0.1, 0.2, 0.3], [1.0, 0.5, 0.25], 1.2))
case("compute_qel_mass", lambda r: qb.compute_qel_mass((ring(16) * 1e-15).tolist(), 2.0))

# -- Fourier-series file tools (each run on its own copy of the files)
case("canonicalize_fseries_file_inplace",
     lambda r: (lambda p: (qb.canonicalize_fseries_file_inplace(p), open(p).read(), sorted(os.listdir(r.root))))(
         r.file("legacy.fseries")))
case("canonicalize_fseries_file_inplace[already canonical]",
     lambda r: qb.canonicalize_fseries_file_inplace(r.file("knot.fseries")))
case("canonicalize_fseries_file_inplace[missing]",
     lambda r: qb.canonicalize_fseries_file_inplace(r.path("missing.fseries")), raises="RuntimeError")
case("compute_helicity_from_fseries", lambda r: qb.compute_helicity_from_fseries(r.file("knot.fseries"), 8, 0.4, 2, 64))
case("sample_curve_centered", lambda r: qb.sample_curve_centered(r.file("knot.fseries"), 64))
case("sample_curve_centered[long]", lambda r: qb.sample_curve_centered(r.file("knot.fseries"), LONG + 9), long=True)
case("compute_curve_metrics_from_fseries", lambda r: qb.compute_curve_metrics_from_fseries(r.file("knot.fseries"), 64))
case("curve_length_from_fseries", lambda r: qb.curve_length_from_fseries(r.file("knot.fseries"), 64))
case("min_non_neighbor_distance_from_fseries",
     lambda r: qb.min_non_neighbor_distance_from_fseries(r.file("knot.fseries"), 64))
case("reach_proxy_from_fseries", lambda r: qb.reach_proxy_from_fseries(r.file("knot.fseries"), 64))
case("compute_filament_energy_from_fseries",
     lambda r: qb.compute_filament_energy_from_fseries(r.file("knot.fseries"), filament_params()))
case("batch_helicity_from_dir", lambda r: qb.batch_helicity_from_dir(r.knots_dir(), 8, 0.4, 2, 64))
case("compare_fseries_files",
     lambda r: qb.compare_fseries_files(r.file("knot.fseries"), r.file("other.fseries"), 64))
case("compare_fseries_files[missing]",
     lambda r: qb.compare_fseries_files(r.file("knot.fseries"), r.path("missing.fseries"), 64),
     raises="RuntimeError")

# -- the name directory (it sets the module's __all__: the case puts it back)
case("list_bindings",
     lambda r: (qb.list_bindings("VELOCITY_GRID"), list(qb.__all__), qb.list_bindings(), list(qb.__all__)))

# -- classes: constructors and methods
case("TailApproxConfig()", lambda r: qb.TailApproxConfig())
case("RelativisticMetrics()", lambda r: qb.RelativisticMetrics())
case("ParticleEvaluator()[filaments]", lambda r: particle().get_filaments())
case("ParticleEvaluator()[database record]", lambda r: qb.ParticleEvaluator("3:1:1", 32).get_filaments())
case("ParticleEvaluator()[unknown record]", lambda r: qb.ParticleEvaluator("9:9:9", 32), raises="RuntimeError")
case("ParticleEvaluator.relax", lambda r: after(particle(), lambda p: p.relax(3, 0.01)).get_filaments())
case("ParticleEvaluator.get_dimless_ropelength", lambda r: relaxed().get_dimless_ropelength(1.5))
case("ParticleEvaluator.get_physical_length_m", lambda r: relaxed().get_physical_length_m())
case("ParticleEvaluator.compute_core_energy_J", lambda r: relaxed().compute_core_energy_J())
case("ParticleEvaluator.compute_tail_energy_J", lambda r: relaxed().compute_tail_energy_J(False))
case("ParticleEvaluator.get_mass_mev_ab_initio", lambda r: relaxed().get_mass_mev_ab_initio(False))
case("ParticleEvaluator.get_core_mass_mev_only", lambda r: relaxed().get_core_mass_mev_only())
case("ParticleEvaluator.set_tail_approx_config",
     lambda r: with_tail(particle()).get_tail_approx_config())
case("ParticleEvaluator.get_tail_approx_config", lambda r: particle().get_tail_approx_config())
case("ParticleEvaluator.compute_tail_energy_surrogate_J",
     lambda r: with_tail(relaxed()).compute_tail_energy_surrogate_J())
case("ParticleEvaluator.compute_relativistic_metrics", lambda r: particle().compute_relativistic_metrics(2.0))
case("ParticleEvaluator.print_canonical_derivation",
     lambda r: captured(qb.ParticleEvaluator.print_canonical_derivation))
case("ParticleEvaluator.get_filaments", lambda r: relaxed().get_filaments())
case("ZooEvaluator.evaluate_all_golden_nls", lambda r: qb.ZooEvaluator.evaluate_all_golden_nls())
case("ZooEvaluator.get_entry_mass", lambda r: qb.ZooEvaluator.get_entry_mass("Knot 3_1 (Trefoil)"))
case("BiotSavart.compute_velocity", lambda r: qb.BiotSavart.compute_velocity(RING12, ring(5, 2.0).tolist(), 0.5))
case("BiotSavart.compute_velocity[ints]", lambda r: qb.BiotSavart.compute_velocity(SQUARE, [[0, 0, 1], (2, 0, 0)]))
case("BiotSavart.compute_velocity[long]",
     lambda r: qb.BiotSavart.compute_velocity(ring(4).tolist(), ring(LONG + 3, 2.0).tolist()), long=True)
case("BiotSavart.compute_vorticity", lambda r: qb.BiotSavart.compute_vorticity(GRID_VALUES.tolist(), [N4, N4, N4], 0.1))
# 26^3 = 17,576 nodes
case("BiotSavart.compute_vorticity[long]",
     lambda r: qb.BiotSavart.compute_vorticity(ring(26 ** 3).tolist(), [26, 26, 26], 0.1), long=True)
case("BiotSavart.extract_interior", lambda r: qb.BiotSavart.extract_interior(GRID_VALUES.tolist(), [N4, N4, N4], 2))
case("BiotSavart.compute_invariants",
     lambda r: qb.BiotSavart.compute_invariants(RING12, TAN12, np.linspace(0.1, 1.0, 12).tolist()))
case("FourierBlock()", lambda r: qb.FourierBlock())
case("FourierBlock()[attributes set]", lambda r: block())
case("IdealABComponent()", lambda r: qb.IdealABComponent())
case("IdealABBlock()", lambda r: qb.IdealABBlock())
case("fourier_knot()", lambda r: qb.fourier_knot())
case("fourier_knot.loadBlocks", lambda r: knot_from_file(r))
case("fourier_knot.loadBlocks[missing]", lambda r: qb.fourier_knot().loadBlocks(r.path("missing.fseries")),
     raises="RuntimeError")
case("fourier_knot.selectMaxHarmonics", lambda r: after(knot_from_file(r), lambda k: k.selectMaxHarmonics()))
case("fourier_knot.reconstruct",
     lambda r: after(knot_from_file(r), lambda k: (k.selectMaxHarmonics(), k.reconstruct(40))))
case("LoadedKnot.get_points_array", lambda r: loaded_knot(r).get_points_array())
case("LoadedKnot.get_curvature_array", lambda r: loaded_knot(r).get_curvature_array())
case("VortexKnotSystem()", lambda r: qb.VortexKnotSystem(2.0).get_positions())
case("VortexKnotSystem.initialize_trefoil_knot", lambda r: vortex_system().get_positions())
case("VortexKnotSystem.initialize_figure8_knot",
     lambda r: after(qb.VortexKnotSystem(), lambda v: v.initialize_figure8_knot(32)).get_tangents())
case("VortexKnotSystem.initialize_knot_from_name",
     lambda r: after(qb.VortexKnotSystem(), lambda v: v.initialize_knot_from_name("3_1", 40)).get_positions())
# an id with no embedded file: read from the knot directory of the environment
case("VortexKnotSystem.initialize_knot_from_name[from disk]",
     lambda r: after(qb.VortexKnotSystem(), lambda v: v.initialize_knot_from_name("disk", 40)).get_positions())
case("VortexKnotSystem.initialize_knot_from_name[missing]",
     lambda r: qb.VortexKnotSystem().initialize_knot_from_name("no_such_knot", 40), raises="RuntimeError")
case("VortexKnotSystem.evolve", lambda r: after(vortex_system(), lambda v: v.evolve(1e-3, 3)).get_positions())
case("VortexKnotSystem.get_positions", lambda r: vortex_system().get_positions())
case("VortexKnotSystem.get_tangents", lambda r: vortex_system().get_tangents())
case("MagnusBernoulliIntegrator()", lambda r: magnus())
case("MagnusBernoulliIntegrator.compute_magnus_force",
     lambda r: magnus().compute_magnus_force([0.3, 0.4, 0.5], [1.0, -2.0, 4.0], 4.0, [1.0, 1.0, 1.0], [0.5, 0.0, 1.0]))
case("MagnusBernoulliIntegrator.compute_swirl_coulomb_accel",
     lambda r: magnus().compute_swirl_coulomb_accel([1.0, 0.5, 0.0], [0.0, 0.0, 0.25]))
case("TimeEvolution()", lambda r: time_evolution().get_tangents())
case("TimeEvolution.evolve", lambda r: after(time_evolution(), lambda t: t.evolve(1e-3, 3)).get_positions())
case("TimeEvolution.get_positions", lambda r: time_evolution().get_positions())
case("TimeEvolution.get_tangents", lambda r: time_evolution().get_tangents())
case("DensityRegime()", lambda r: (qb.DensityRegime(0), qb.DensityRegime(1), int(qb.CORE_DOMINATED)))
case("GoldenNLSClosure()", lambda r: qb.GoldenNLSClosure(qb.DensityRegime.EFFECTIVE_FLUID).get_active_density())
case("GoldenNLSClosure.set_regime",
     lambda r: after(qb.GoldenNLSClosure(), lambda g: g.set_regime(qb.EFFECTIVE_FLUID)).get_active_density())
case("GoldenNLSClosure.get_active_density", lambda r: qb.GoldenNLSClosure().get_active_density())
case("GoldenNLSClosure.calculate_loop_energy", lambda r: qb.GoldenNLSClosure().calculate_loop_energy(1e-15))
case("GoldenNLSClosure.calculate_loop_mass", lambda r: qb.GoldenNLSClosure().calculate_loop_mass(1e-15))
case("GoldenNLSClosure.calculate_screened_mass", lambda r: qb.GoldenNLSClosure().calculate_screened_mass(2.0, 3))
case("GoldenNLSClosure.infer_geometric_ratio", lambda r: qb.GoldenNLSClosure().infer_geometric_ratio())
# outside the core-dominated regime the inversions write warnings to the
# process's standard error
case("GoldenNLSClosure.infer_geometric_ratio[warnings]",
     lambda r: captured(qb.GoldenNLSClosure(qb.EFFECTIVE_FLUID).infer_geometric_ratio))
case("GoldenNLSClosure.infer_geometric_ratio_safe", lambda r: qb.GoldenNLSClosure().infer_geometric_ratio_safe())
case("GoldenNLSClosure.infer_geometric_ratio_safe[warnings]",
     lambda r: captured(qb.GoldenNLSClosure(qb.EFFECTIVE_FLUID).infer_geometric_ratio_safe))
case("GoldenNLSClosure.geometric_ratio_residual", lambda r: qb.GoldenNLSClosure().geometric_ratio_residual(1.5))
case("GoldenNLSClosure.infer_effective_base", lambda r: qb.GoldenNLSClosure.infer_effective_base(206.77, 11))
case("GoldenNLSClosure.predicted_ratio_from_base", lambda r: qb.GoldenNLSClosure.predicted_ratio_from_base(1.62, 11))
case("GoldenNLSClosure.relative_error", lambda r: qb.GoldenNLSClosure.relative_error(1.01, 1.0))
VEC_A = np.random.default_rng(5).standard_normal((7, 3))
VEC_B = np.random.default_rng(6).standard_normal((7, 3))
case("QELGravity.compute_beltrami_shear", lambda r: qb.QELGravity.compute_beltrami_shear(VEC_A, VEC_B))
case("QELGravity.compute_beltrami_shear[sizes differ]",
     lambda r: qb.QELGravity.compute_beltrami_shear(VEC_A, VEC_B[:2]), raises="ValueError")
case("QELGravity.compute_gravity_dilation", lambda r: qb.QELGravity.compute_gravity_dilation(VEC_A * 40, 10.0))
case("QELGravity.compute_helicity_density", lambda r: qb.QELGravity.compute_helicity_density(VEC_A, VEC_B))
case("QELGravity.compute_swirl_clock", lambda r: qb.QELGravity.compute_swirl_clock(VEC_A * 1e8))
case("QELGravity.compute_swirl_coulomb_potential",
     lambda r: qb.QELGravity.compute_swirl_coulomb_potential(np.linspace(0, 2, 5), 1.5, 0.25))
case("QELGravity.compute_swirl_coulomb_force",
     lambda r: qb.QELGravity.compute_swirl_coulomb_force(np.linspace(0, 2, 5), 1.5, 0.25))
case("QELGravity.compute_swirl_energy_density", lambda r: qb.QELGravity.compute_swirl_energy_density(VEC_A, 1.2))
case("QELGravity.compute_G_swirl", lambda r: qb.QELGravity.compute_G_swirl(2.0, 3.0, 4.0, 5.0))
case("CanonicalizeResult()", lambda r: qb.CanonicalizeResult())
case("HelicityResult()", lambda r: qb.HelicityResult())
case("FilamentEnergyParams()", lambda r: qb.FilamentEnergyParams())
case("FilamentEnergyResult()", lambda r: qb.FilamentEnergyResult())


# ---------------------------------------------------------------------------
# Outcomes: a value made into tokens (its structure, with every float as its
# eight bytes), compared by their digest


class Encoding:
    def __init__(self, root):
        self.tokens = []
        self.floats = array.array("d")
        self.size = 0          # entries of the longest list, tuple or array
        self.classes = set()   # the module's classes of the objects met
        self.root = root

    def text(self, s):
        # the run's own directory reads the same in every run
        return s.replace(self.root, "<run>")

    def add(self, v):
        t = type(v)
        if t is float:
            self.tokens.append("f")
            self.floats.append(v)
        elif v is None or t in (bool, int):
            self.tokens.append(repr(v))
        elif t is str:
            s = self.text(v)
            self.tokens.append(("str", s) if len(s) <= 200 else ("str", len(s), hashlib.sha256(
                s.encode("utf-8", "surrogatepass")).hexdigest()))
        elif t in (list, tuple):
            self.size = max(self.size, len(v))
            self.tokens.append((t.__name__, len(v)))
            for x in v:
                self.add(x)
        elif t is dict:
            self.tokens.append(("dict", len(v)))
            for k, x in v.items():
                self.add(k)
                self.add(x)
        elif t is np.ndarray and v.dtype == object:
            self.add(v.tolist())
        elif t is np.ndarray:
            self.size = max(self.size, v.shape[0] if v.ndim else 0)
            self.tokens.append(("ndarray", v.dtype.str, v.shape,
                                hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest()))
        elif isinstance(v, np.generic):
            self.tokens.append(("numpy", v.dtype.str, v.tobytes().hex()))
        elif t.__module__ == "_bindings":
            # an object of the module's classes: its attributes, in the
            # order the class defines them
            self.classes.add(t.__name__)
            props = [k for k, p in t.__dict__.items() if isinstance(p, property) and not k.startswith("_")]
            self.tokens.append(("object", t.__name__, len(props)))
            for k in props:
                self.tokens.append(k)
                self.add(getattr(v, k))
        else:
            raise TypeError("no encoding for a result of type %s" % t.__name__)

    def digest(self):
        h = hashlib.sha256(json.dumps(self.tokens).encode())
        h.update(self.floats.tobytes())
        return h.hexdigest()


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def outcome(c, root):
    """The case's outcome on the calling thread: its result's digest, or the
    exception it raised; the result is read (its attributes included) on
    that thread too."""
    out = {"on_main": threading.current_thread() is threading.main_thread()}
    try:
        value = c.call(Run(root))
        e = Encoding(root)
        e.add(value)
        out.update(digest=e.digest(), size=e.size, classes=sorted(e.classes), shown=reprlib.repr(value)[:300])
    except Exception as exc:
        # (an object's address in a message of wrong arguments differs)
        message = ADDRESS.sub(" at 0x?", str(exc).replace(root, "<run>"))
        out["raised"] = [type(exc).__name__, message]
    return out


def child(work, out_path, names):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # what the cases find through the environment, shared and only read
    shared = os.path.join(work, "shared")
    os.makedirs(shared, exist_ok=True)
    with open(os.path.join(shared, "knot.disk.fseries"), "w") as f:
        f.write(qb.get_embedded_knot_files()["5_1"])
    with open(os.path.join(shared, "ideal.txt"), "w") as f:
        f.write(ideal_text())
    os.environ["QEL_KNOT_DATA_DIR"] = shared
    os.environ["QEL_IDEAL_DATABASE"] = os.path.join(shared, "ideal.txt")
    mod = types.ModuleType("qel_hypvol_no_deps")
    mod.hyperbolic_volume_from_pd = solver
    sys.modules[mod.__name__] = mod

    runs = tempfile.mkdtemp(prefix="runs-", dir=work)
    with open(out_path, "a") as out, ThreadPoolExecutor(max_workers=1) as pool:
        for k, name in enumerate(names):
            c = CASES[name]
            print(json.dumps({"start": name}), file=out, flush=True)
            roots = {w: os.path.join(runs, "%d-%s" % (k, w)) for w in WHERE}
            got = {"main": outcome(c, roots["main"])}
            box = []
            t = threading.Thread(target=lambda: box.append(outcome(c, roots["thread"])))
            t.start()
            t.join()
            got["thread"] = box[0] if box else {"missing": "the thread gave no outcome"}
            got["pool"] = pool.submit(outcome, c, roots["pool"]).result()
            print(json.dumps({"case": name, "outcomes": got}), file=out, flush=True)


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2], sys.argv[3:])
    sys.exit(0)


# ---------------------------------------------------------------------------
# The tests


def read_lines(path):
    started, done = [], {}
    if path.exists():
        for line in path.read_text().splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "start" in rec:
                started.append(rec["start"])
            else:
                done[rec["case"]] = rec["outcomes"]
    return started, done


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Outcomes of every case: {name: {where: outcome}} or {name: {"failed": why}}."""
    work = tmp_path_factory.mktemp("worker_threads")
    tmp = work / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    results = {}
    remaining = list(CASES)
    why = ""
    for n in range(MAX_CHILDREN):
        if not remaining:
            break
        out = work / ("outcomes-%d.jsonl" % n)
        try:
            proc = subprocess.run([sys.executable, __file__, str(work), str(out), *remaining], capture_output=True,
                                  text=True, timeout=TIMEOUT, env=env)
            status = ("status %d" % proc.returncode if proc.returncode >= 0
                      else "signal %s" % signal.Signals(-proc.returncode).name)
            why = "the child ended with %s: %s" % (status, proc.stderr[-3000:])
        except subprocess.TimeoutExpired:
            why = "the child ran past its time limit of %d s" % TIMEOUT
        started, done = read_lines(out)
        results.update(done)
        for name in started:
            if name not in done:
                results[name] = {"failed": "while this case ran, " + why}
        remaining = [name for name in remaining if name not in results]
    for name in remaining:
        results[name] = {"failed": "not run: " + why}
    return results


@pytest.mark.parametrize("name", list(CASES))
def test_same_outcome_on_every_thread(outcomes, name):
    c = CASES[name]
    got = outcomes[name]
    assert "failed" not in got, got["failed"]
    main = got["main"]
    assert main["on_main"] and got["thread"].get("on_main") is False and got["pool"].get("on_main") is False, got
    # the case does what it is there for on the main thread
    if c.raises is None:
        assert "raised" not in main, main
    else:
        assert main.get("raised", [None])[0] == c.raises, main
    if c.long:
        assert main["size"] >= LONG, main
    for where in ("thread", "pool"):
        other = got[where]
        same = other.get("raised") == main.get("raised") and other.get("digest") == main.get("digest")
        assert same, "on the %s thread: %s\non the main thread: %s" % (where, other, main)


def public_names():
    """Every function of the module, and every constructor and method of its
    classes, by the names of the table: what list_bindings() lists, and any
    other public name of the module."""
    listed = qb.list_bindings()
    public = {n: getattr(qb, n) for n in dir(qb) if not n.startswith("_")}
    classes = set(listed["classes"]) | {n for n, v in public.items() if isinstance(v, type)}
    names = set(listed["functions"]) | {n for n, v in public.items() if callable(v) and n not in classes}
    for cls in classes:
        C = getattr(qb, cls)
        # A class without a constructor of its own (pybind11's default
        # __init__, which raises "No constructor defined!") has its objects
        # made by the module's functions, whose cases read their attributes.
        if not C.__init__.__doc__.startswith("Initialize self."):
            names.add(cls + "()")
        for k, v in C.__dict__.items():
            # Attributes (properties) are read by every case that returns
            # an object, and enum members are values, not calls.
            if k.startswith("_") or isinstance(v, (property, C)):
                continue
            names.add(cls + "." + k)
    return names


# Public names that no case calls, each with the reason. None so far: every
# function and method can be called with small arguments, the outside
# hyperbolic-volume solver being a stand-in module. (The module's attributes,
# EFFECTIVE_FLUID and CORE_DOMINATED, are values, not calls.)
LEFT_OUT = {}


def test_table_covers_every_public_name(outcomes):
    names = public_names()
    covered = {covered_name(n) for n in CASES}
    assert sorted(names - covered - set(LEFT_OUT)) == []
    # no case of a name the module does not have, nothing left out that a case covers
    assert sorted(covered - names) == []
    assert sorted(set(LEFT_OUT) & covered) == []
    # Every class has a case of its constructor or its methods, or its
    # objects come back from a case (and are compared by their attributes).
    met = {cls for got in outcomes.values() for cls in got.get("main", {}).get("classes", [])}
    public = {n: getattr(qb, n) for n in dir(qb) if not n.startswith("_")}
    classes = {n for n, v in public.items() if isinstance(v, type)}
    called = {n.split(".")[0].split("(")[0] for n in covered}
    assert sorted(classes - called - met) == []
    # what is left of the module's public names: values, not calls
    assert sorted(set(public) - classes - names) == ["CORE_DOMINATED", "EFFECTIVE_FLUID"]
