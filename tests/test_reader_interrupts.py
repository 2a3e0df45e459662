"""Readers stop on a pending signal.

A regular file can block on read (/proc/kmsg, a stalled network or FUSE
file): SIGINT interrupts the read, and the call must end with the handler's
exception instead of reading on. A long parse after the read must stop too.
Each call runs in a child interpreter with a timeout of its own, since a
reader that ignores the signal would hang."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from child_stop import STOP_INSIDE

TIMEOUT = 120

FSERIES_CALLS = {
    "parse_fseries_multi": "qb.parse_fseries_multi(PATH)",
    "loadBlocks": "qb.fourier_knot().loadBlocks(PATH)",
    "load_all_knots": "qb.load_all_knots([PATH], 8)",
    "sample_curve_centered": "qb.sample_curve_centered(PATH, 8)",
    "initialize_knot_from_name": "qb.VortexKnotSystem().initialize_knot_from_name('zz', 8)",
}
IDEAL_CALLS = {
    "parse_ideal_txt_multi": "qb.parse_ideal_txt_multi(PATH)",
    "ParticleEvaluator": "qb.ParticleEvaluator('target', 8)",
}


def child_env(path):
    """The lookups of the knot file (knot.zz.fseries) and of the particle
    database both find `path`."""
    return {**os.environ, "QEL_IDEAL_DATABASE": str(path), "QEL_KNOT_DATA_DIR": str(path.parent)}


# ------------------------------------------------------- a read that blocks

def kmsg_readable():
    try:
        fd = os.open("/proc/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        os.read(fd, 1 << 16)
    except BlockingIOError:
        pass  # nothing logged right now: a blocking read would wait
    except OSError:
        return False
    finally:
        os.close(fd)
    return True


def wait_until_asleep(pid, limit=60.0):
    """Waits until the child's main thread sleeps: once its module is
    loaded, the only wait it has is the read that blocks."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        if state == "S":
            return
        assert state in "RD", state  # the child ended before the read
        time.sleep(0.01)
    pytest.fail("the child never waited in its read")


BLOCKING_CALLS = {**FSERIES_CALLS, **IDEAL_CALLS,
                  "canonicalize_fseries_file_inplace": "qb.canonicalize_fseries_file_inplace(PATH)"}


@pytest.mark.skipif(not kmsg_readable(), reason="/proc/kmsg cannot be read here")
@pytest.mark.parametrize("name", sorted(BLOCKING_CALLS))
def test_blocked_read_stops_on_sigint(tmp_path, name):
    call = BLOCKING_CALLS[name]
    # /proc/kmsg is a regular file whose read waits for the next kernel
    # message once the log has been read.
    link = tmp_path / "knot.zz.fseries"
    link.symlink_to("/proc/kmsg")
    # The child sets Python's own SIGINT handler: started with SIGINT ignored
    # (under nohup, or in the background of a shell), it would inherit the
    # ignored disposition and never see the signal.
    script = textwrap.dedent(f"""
        import os, signal, sys, time
        import _bindings as qb
        signal.signal(signal.SIGINT, signal.default_int_handler)
        PATH = {str(link)!r}
        fds = len(os.listdir("/proc/self/fd"))
        print("ready", flush=True)
        t0 = time.process_time()
        try:
            {call}
        except KeyboardInterrupt:
            # the file was closed; the processor time of the call (a reader
            # that read on after the signal would spin, not wait)
            print("KeyboardInterrupt", time.process_time() - t0, len(os.listdir("/proc/self/fd")) - fds,
                  flush=True)
        else:
            print("returned", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=child_env(link), cwd=tmp_path)
    try:
        assert proc.stdout.readline() == "ready\n"
        wait_until_asleep(proc.pid)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    what, busy, opened = out.split()
    assert what == "KeyboardInterrupt", out + err
    assert float(busy) < 5.0
    assert opened == "0"


# ------------------------------------------------------------ a long parse

# Text that takes a good fraction of a second to parse: many rows of one
# Fourier block, or one database record with many coefficients (each with
# index 1, so the record stays one harmonic).
FSERIES_TEXT = "'% long\\n' + '0.5 0.25 0.125 1.0 2.0 3.0\\n' * 800_000"
IDEAL_TEXT = ("'<AB Id=\"target\" Conway=\"\" L=\"1\" D=\"1\">\\n' + "
              "'<Coeff I=\"1\" A=\"1.0, 2.0, 3.0\" B=\"4.0, 5.0, 6.0\"/>\\n' * 400_000 + '</AB>\\n'")

# name: (text, call, what the stopped call must have left, its value)
LONG_PARSES = {
    **{name: (FSERIES_TEXT, call, "0", "0") for name, call in FSERIES_CALLS.items()},
    "parse_fseries_from_string": (FSERIES_TEXT, "qb.parse_fseries_from_string(TEXT)", "0", "0"),
    **{name: (IDEAL_TEXT, call, "0", "0") for name, call in IDEAL_CALLS.items()},
    "parse_ideal_txt_from_string": (IDEAL_TEXT, "qb.parse_ideal_txt_from_string(TEXT)", "0", "0"),
    "parse_ideal_ab_by_id_from_string": (IDEAL_TEXT, "qb.parse_ideal_ab_by_id_from_string(TEXT, 'target')",
                                         "0", "0"),
    # The object keeps what it had: two blocks, a shape of five points.
    "loadBlocks": (FSERIES_TEXT, "k = qb.fourier_knot(); k.blocks = [qb.FourierBlock()] * 2; k.loadBlocks(PATH)",
                   "len(k.blocks)", "2"),
    "initialize_knot_from_name": (FSERIES_TEXT, "v = qb.VortexKnotSystem(); v.initialize_trefoil_knot(5); "
                                  "v.initialize_knot_from_name('zz', 8)", "len(v.get_positions())", "5"),
}


@pytest.mark.parametrize("name", sorted(LONG_PARSES))
def test_long_parse_stops_on_signal(tmp_path, name):
    text, call, left, value = LONG_PARSES[name]
    # The child times the whole call, then sets an alarm at a twentieth of
    # that once the call has begun, and times the stopped call, all in
    # processor time: a parse that does not look at signals would run to
    # its end before the handler's exception came. (What comes before the
    # last call of the line makes the object it is made on.)
    before, _, last = call.rpartition("; ")
    script = STOP_INSIDE + textwrap.dedent(f"""
        import signal, time
        import _bindings as qb
        TEXT = {text}
        PATH = "knot.zz.fseries"
        with open(PATH, "w") as f:
            f.write(TEXT)
        t0 = time.process_time()
        {call}
        full = time.process_time() - t0
        {before}
        outcome, seconds = stop_inside({last!r}, full / 20, signal.ITIMER_PROF)
        print(full, seconds if outcome == "KeyboardInterrupt" else outcome, {left})
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT,
                          env=child_env(tmp_path / "knot.zz.fseries"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    full, stopped, kept = proc.stdout.split()
    full = float(full)
    assert full > 0.1, "the text parses too fast to show the stop"
    assert stopped != "returned"
    # (the profiling timer is charged in ticks: it can fire a little before
    # the clock shows its time)
    assert full / 20 - 0.02 <= float(stopped) < full / 2, proc.stdout
    assert kept == value
