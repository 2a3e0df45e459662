"""A reader thread beside a thread of long calls: how much each side keeps.

The main thread calls compute_vorticity_grid on a 112^3 grid (about 60 ms of
native work that holds the interpreter lock and checks for signals) over and
over, with a 1 ms interval timer whose handler gives the lock up
(time.sleep(0)). A daemon reader thread reads a large file of b"x" (200 MB by
default) with parse_ideal_txt_multi, which finds no record and so does little
besides reading. Three phases of the same length are run, the timer armed in
each: the calls alone (the reader idle), the reader alone (the main thread
sleeping), and both together.

For each side the script prints its rate alone and together, the ratio
together/alone, and the longest single call or read of each phase. A rate is
the work completed divided by the time from the phase's start to the end of
the last completed call or read, so a call or read cut off by the end of the
phase counts neither way. A ratio near 1 means that side lost little to the
other; a ratio near 0 means it starved while the other ran. The two ratios
add to about 1 when the sides take turns on one lock; waits that give the
lock up let the sum pass 1 when two cores are free. There is no bar: compare
builds, run alternately on the same cores, e.g.

    taskset -c 1,2 env OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_threads.py [--seconds S] [--mb MB]
"""
import argparse
import os
import signal
import sys
import tempfile
import threading
import time

import numpy as np

import _bindings as qb

GRID = 112
TICK = 0.001


class Side:
    """Completed units of work and their times, counted from a phase's start."""

    def __init__(self):
        self.count = 0
        self.last_end = None
        self.longest = 0.0

    def run(self, fn, start, deadline, stop=None):
        self.start = start
        while time.perf_counter() < deadline and not (stop and stop.is_set()):
            t0 = time.perf_counter()
            fn()
            t1 = time.perf_counter()
            self.count += 1
            self.last_end = t1
            self.longest = max(self.longest, t1 - t0)

    def rate(self, unit=1.0):
        if not self.count:
            return 0.0
        return self.count * unit / (self.last_end - self.start)


def phase(seconds, call, read):
    """Runs the calls and/or the reader for `seconds`; returns the two Sides."""
    calls, reads = Side(), Side()
    stop = threading.Event()
    start = time.perf_counter()
    deadline = start + seconds
    reader = None
    if read is not None:
        reader = threading.Thread(target=reads.run, args=(read, start, deadline, stop), daemon=True)
        reader.start()
    if call is not None:
        calls.run(call, start, deadline)
    else:
        # The timer's signals wake the sleep; it resumes until the deadline.
        while time.perf_counter() < deadline:
            time.sleep(deadline - time.perf_counter())
    stop.set()
    if reader is not None:
        reader.join()
    return calls, reads


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=4.0, help="length of each phase")
    parser.add_argument("--mb", type=int, default=200, help="size of the file read, MiB")
    args = parser.parse_args(argv)

    velocity = np.random.default_rng(0).random((GRID ** 3, 3))

    def call():
        qb.compute_vorticity_grid(velocity, [GRID, GRID, GRID], 0.1)

    def tick(signum, frame):
        time.sleep(0)

    size_mb = args.mb * (1 << 20) / 1e6
    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "big.txt")
        with open(big, "wb") as f:
            chunk = b"x" * (1 << 20)
            for _ in range(args.mb):
                f.write(chunk)

        def read():
            qb.parse_ideal_txt_multi(big)

        # Warm the file's pages and the call's allocations before timing.
        read()
        call()

        previous = signal.signal(signal.SIGALRM, tick)
        signal.setitimer(signal.ITIMER_REAL, TICK, TICK)
        try:
            calls_alone, _ = phase(args.seconds, call, None)
            _, reads_alone = phase(args.seconds, None, read)
            calls_both, reads_both = phase(args.seconds, call, read)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    def ratio(both, alone):
        return both / alone if alone else float("nan")

    ca, cb = calls_alone.rate(), calls_both.rate()
    ra, rb = reads_alone.rate(size_mb), reads_both.rate(size_mb)
    print(f"reader beside long calls: compute_vorticity_grid {GRID}^3, "
          f"parse_ideal_txt_multi on {args.mb} MiB, {TICK * 1e3:g} ms timer, {args.seconds:g} s per phase")
    print(f"  {'':8s} {'alone':>10s} {'together':>10s} {'ratio':>7s}  "
          f"{'longest alone':>14s} {'longest together':>17s}")
    print(f"  {'calls/s':8s} {ca:10.2f} {cb:10.2f} {ratio(cb, ca):7.2f}  "
          f"{calls_alone.longest * 1e3:11.1f} ms {calls_both.longest * 1e3:14.1f} ms")
    print(f"  {'MB/s':8s} {ra:10.1f} {rb:10.1f} {ratio(rb, ra):7.2f}  "
          f"{reads_alone.longest * 1e3:11.1f} ms {reads_both.longest * 1e3:14.1f} ms")
    print(f"  completed: calls {calls_alone.count} / {calls_both.count}, "
          f"reads {reads_alone.count} / {reads_both.count}; ratio sum {ratio(cb, ca) + ratio(rb, ra):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
