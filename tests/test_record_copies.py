"""Records given to a call together with other arguments: the call computes
with the record as it was when the call began, even where converting a later
argument runs Python code (a list of numbers read with checks for signals
between runs, an item's __float__ or __index__, NumPy's conversion of a list
of objects) that changes the record."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _bindings as qb

FIELDS = ("a_x", "b_x", "a_y", "b_y", "a_z", "b_z")


def coefficients(K, seed):
    return np.random.default_rng(seed).standard_normal((6, K))


def block_of(coef):
    b = qb.FourierBlock()
    for name, row in zip(FIELDS, coef):
        setattr(b, name, row.tolist())
    return b


def derivatives(coef, s, order):
    """The order-th derivative of r(s) = sum over k = 1..K of
    a[k-1] cos(ks) + b[k-1] sin(ks), per coordinate, at every s: (n, 3)."""
    s = np.asarray(s, dtype=float)
    k = np.arange(1, coef.shape[1] + 1)
    ks = np.outer(s, k)
    # d^m/ds^m of cos and sin, as a phase shift of m * pi / 2
    c = k ** order * np.cos(ks + order * np.pi / 2)
    n = k ** order * np.sin(ks + order * np.pi / 2)
    return np.stack([c @ coef[2 * d] + n @ coef[2 * d + 1] for d in range(3)], axis=1)


def curvature(coef, s, eps=1e-12):
    d1, d2 = derivatives(coef, s, 1), derivatives(coef, s, 2)
    v = np.maximum(eps, np.linalg.norm(d1, axis=1))
    return np.linalg.norm(np.cross(d1, d2), axis=1) / v ** 3


def length(coef, nsamples):
    n = max(nsamples, 16)
    s = np.arange(n) * (2 * np.pi / n)
    return np.linalg.norm(derivatives(coef, s, 1), axis=1).sum() * (2 * np.pi / n)


def test_reference_formulas_on_a_circle():
    # r(s) = (cos s, sin s, 0): curvature 1, length 2 pi
    coef = np.zeros((6, 1))
    coef[0, 0] = coef[3, 0] = 1.0
    s = np.linspace(0.0, 6.0, 7)
    assert np.allclose(derivatives(coef, s, 0), np.stack([np.cos(s), np.sin(s), 0 * s], axis=1))
    assert np.allclose(curvature(coef, s), 1.0)
    assert np.isclose(length(coef, 64), 2 * np.pi)


# ------------------------------------------------ Python code in a later argument


class Changing:
    """A number whose conversion changes the record first (once): by its
    __float__ in a list of parameters, by its __index__ as a count."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def _changed(self):
        if self.change is not None:
            change, self.change = self.change, None
            change()
        return self.value

    def __float__(self):
        return float(self._changed())

    def __index__(self):
        return int(self._changed())


def scale_block(b, factor=1000.0, extra=3):
    """Every coefficient scaled, and `extra` harmonics more in every list."""
    for name in FIELDS:
        setattr(b, name, [x * factor for x in getattr(b, name)] + [factor] * extra)


COEF = coefficients(5, 11)
S = np.linspace(0.0, 2 * np.pi, 40)


def s_changing(change):
    return [Changing(S[0], change)] + S[1:].tolist()


def block_call(call):
    """A call on a block, with the change made while its later arguments are
    converted; returns (result, result of the same call on the changed block
    given from the start)."""
    b = block_of(COEF)
    out = call(b, lambda: scale_block(b))
    changed = block_of(COEF)
    scale_block(changed)
    return out, call(changed, None)


# name: (call given the block and the change, reference on COEF or None)
BLOCK_CALLS = {
    "evaluate_fourier_block": (lambda b, ch: np.array(qb.evaluate_fourier_block(b, s_changing(ch))),
                               lambda: derivatives(COEF, S, 0)),
    "curvature_exact": (lambda b, ch: np.array(qb.curvature_exact(b, s_changing(ch))),
                        lambda: curvature(COEF, S)),
    "length_exact": (lambda b, ch: qb.length_exact(b, Changing(200, ch)), lambda: length(COEF, 200)),
    "bending_energy_exact": (lambda b, ch: qb.bending_energy_exact(b, Changing(200, ch)), None),
    "min_self_distance_exactish": (lambda b, ch: qb.min_self_distance_exactish(b, Changing(300, ch)), None),
    "describe_fourier_block": (
        lambda b, ch: (lambda g: [g.L, g.bending_energy, g.min_self_distance, g.writhe] + g.mode_energy)(
            qb.describe_fourier_block(b, Changing(300, ch))),
        None),
    "compute_helicity_from_fourier_block": (
        lambda b, ch: list(qb.compute_helicity_from_fourier_block(b, Changing(12, ch), 0.4, 2, 200)), None),
}


@pytest.mark.parametrize("name", sorted(BLOCK_CALLS))
def test_block_changed_while_a_later_argument_converts(name):
    call, reference = BLOCK_CALLS[name]
    out, on_changed = block_call(call)
    # the change would show in the result
    on_changed, got = np.asarray(on_changed), np.asarray(out)
    assert on_changed.shape != got.shape or not np.allclose(on_changed, got, rtol=1e-6)
    if reference is not None:
        assert np.allclose(out, reference(), rtol=1e-12, atol=1e-12)
    else:
        # the same call on an untouched block of the same coefficients
        assert np.array_equal(np.asarray(out), np.asarray(call(block_of(COEF), None)))


def ideal_component(coef, offset):
    c = qb.IdealABComponent()
    c.fourier = block_of(coef)
    c.A0 = list(offset)
    return c


def test_ideal_component_changed_while_the_parameters_convert():
    # NumPy's conversion of the list calls the first item's __float__
    c = ideal_component(COEF, (1.0, -2.0, 0.5))

    def change():
        c.A0 = [100.0, 100.0, 100.0]
        c.fourier = block_of(2 * COEF)

    out = qb.evaluate_ideal_component(c, s_changing(change))
    assert c.A0 == [100.0, 100.0, 100.0]
    assert np.allclose(out, derivatives(COEF, S, 0) + [1.0, -2.0, 0.5], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("change", ["ab.components = []", "ab.components = ab.components[:1]",
                                    "ab.components[1].fourier = qb.FourierBlock()"])
def test_ideal_block_changed_while_the_parameters_convert(change):
    coefs = [COEF, coefficients(3, 12)]
    offsets = [(0.0, 0.0, 0.0), (3.0, 1.0, -1.0)]
    ab = qb.IdealABBlock()
    ab.components = [ideal_component(cf, off) for cf, off in zip(coefs, offsets)]
    out = qb.evaluate_ideal_ab_components(ab, s_changing(lambda: exec(change, {"ab": ab, "qb": qb})))
    assert len(out) == 2
    for got, cf, off in zip(out, coefs, offsets):
        assert np.allclose(got, derivatives(cf, S, 0) + off, rtol=1e-12, atol=1e-12)


RECORD_CALLS = {
    "evaluate_fourier_block": lambda r: qb.evaluate_fourier_block(r, [0.0]),
    "curvature_exact": lambda r: qb.curvature_exact(r, [0.0]),
    "length_exact": lambda r: qb.length_exact(r, 16),
    "bending_energy_exact": lambda r: qb.bending_energy_exact(r, 32),
    "min_self_distance_exactish": lambda r: qb.min_self_distance_exactish(r, 64),
    "describe_fourier_block": lambda r: qb.describe_fourier_block(r, 64),
    "compute_helicity_from_fourier_block": lambda r: qb.compute_helicity_from_fourier_block(r, 4, 0.5, 1, 32),
    "evaluate_ideal_component": lambda r: qb.evaluate_ideal_component(r, [0.0]),
    "evaluate_ideal_ab_components": lambda r: qb.evaluate_ideal_ab_components(r, [0.0]),
}


@pytest.mark.parametrize("name", sorted(RECORD_CALLS))
def test_other_objects_in_place_of_the_record(name):
    # a record of another class among them
    other_record = qb.FourierBlock() if "ideal" in name else qb.IdealABComponent()
    for obj in (None, 3, "block", other_record):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            RECORD_CALLS[name](obj)


# ------------------------------------------------ a handler inside the call

# The handler acts once, on its act_on-th run inside the call: it gives the
# block other coefficients, and more of them. The timer is armed only once
# the profiler hears the call begin, so every run counted is one inside the
# call; it fires again a tenth of a millisecond after each run. The list of
# parameters is read in runs with a check for signals between (about every
# 10^5 floats, every 1.6 * 10^4 other numbers), so a million parameters give
# the handler many checks to run in before the block would be read; the
# rest of the call (the evaluation and its result list) takes far longer
# than the longest delay, so the handler always runs inside the call.
HANDLER = textwrap.dedent(
    """
    import json, signal, sys
    import numpy as np
    import _bindings as qb

    kind, delay, act_on = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    FIELDS = ("a_x", "b_x", "a_y", "b_y", "a_z", "b_z")
    n, K = 10**6, 4
    coef = np.random.default_rng(5).standard_normal((6, K))
    b = qb.FourierBlock()
    for name, row in zip(FIELDS, coef):
        setattr(b, name, row.tolist())
    if kind == "floats":
        s = np.linspace(0.0, 2 * np.pi, n).tolist()
    else:
        s = [i % 7 for i in range(n)]

    target = qb.evaluate_fourier_block
    runs = 0
    in_call = False

    def profiler(frame, event, arg):
        global in_call
        if arg is target:
            in_call = event == "c_call"
            if in_call:
                signal.setitimer(signal.ITIMER_REAL, delay)

    def handler(signum, frame):
        global runs
        if not in_call:
            return
        if frame.f_code is not profiler.__code__:
            runs += 1
            if runs == act_on:
                for name in FIELDS:
                    setattr(b, name, [1000.0] * (K + 3))
                return
        if runs < act_on:
            signal.setitimer(signal.ITIMER_REAL, 1e-4)

    signal.signal(signal.SIGALRM, handler)
    sys.setprofile(profiler)
    out = target(b, s)
    sys.setprofile(None)
    signal.setitimer(signal.ITIMER_REAL, 0)

    got = np.array(out)
    sa = np.array(s, dtype=float)
    k = np.arange(1, K + 1)
    ref = np.empty((n, 3))
    for i0 in range(0, n, 10**5):
        ks = np.outer(sa[i0:i0 + 10**5], k)
        c, sn = np.cos(ks), np.sin(ks)
        ref[i0:i0 + 10**5] = np.stack([c @ coef[2 * d] + sn @ coef[2 * d + 1] for d in range(3)], axis=1)
    print(json.dumps({"runs": runs, "changed": b.a_x == [1000.0] * (K + 3), "shape": list(got.shape),
                      "err": float(np.abs(got - ref).max())}))
    """
)


@pytest.mark.parametrize("delay, act_on", [(1e-6, 1), (1e-6, 3), (2e-4, 1), (1e-3, 1), (3e-3, 2)])
@pytest.mark.parametrize("kind", ["floats", "ints"])
def test_handler_changing_the_block_of_a_running_evaluation(kind, delay, act_on):
    proc = subprocess.run([sys.executable, "-c", HANDLER, kind, repr(delay), str(act_on)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    # the handler acted, inside the call, and the result is that of the block
    # as it was
    assert out["runs"] == act_on and out["changed"], out
    assert out["shape"] == [10**6, 3], out
    assert out["err"] < 1e-12, out
