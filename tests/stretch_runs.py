"""Runs of the tests that bound the longest stretch of a call between two
checks for signals, measured in the child's processor time.

A stretch that the code makes (a phase without checks) shows in every run
of the call. The machine adds stretches of its own that do not come back:
work the kernel does for others while the child runs (it is charged to
whichever task is running), or a host that holds the virtual processor,
some tens of milliseconds at a time when every core is busy. So a call is
measured up to three times, and the bounds must hold in one of the runs."""

TRIES = 3


def within_bounds(run, fits):
    """Calls run() until fits(its result) holds, at most TRIES times, and
    returns the last result: the caller asserts fits() on it."""
    for _ in range(TRIES):
        out = run()
        if fits(out):
            break
    return out
