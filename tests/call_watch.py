"""A profiler hook for the child interpreters of the signal tests: the text
of its definition, put into each child's script after the imports (sys).

A timer armed before a call may fire before the call begins (a busy
machine can stop the process for milliseconds anywhere), and a handler then
acts on the input before the call has read it. A handler that must act
inside the call asks a CallWatch instead: the profiler reports each call of
the watched built-in function as it begins and as it ends, with no Python
code run between that report and the call itself, and it runs the hook that
arms the timer only once the call has begun."""
import textwrap

WATCH = textwrap.dedent(
    """
    def traced(f):
        # The built-in function that the profiler reports for a call of f: a
        # method's own function. The profiler reports no call made through a
        # bound method, so a watched method is called as traced(Cls.m)(obj, ...).
        return getattr(f, "__func__", f)

    class CallWatch:
        # Counts the running calls of `target` (a built-in function) and
        # runs on_start(k) as the k-th call begins, once the call is sure to
        # follow with no Python code in between. As a context manager, it
        # profiles the calls made in its body.

        def __init__(self, target, on_start=None):
            self.target = target
            self.on_start = on_start
            self.running = 0
            self.started = 0
            # the frames that made the running calls: a handler whose frame is
            # the last runs in a check for signals of the innermost call, not
            # between bytecodes of its own
            self.callers = []

        def profiler(self, frame, event, arg):
            if arg is self.target:
                if event == "c_call":
                    self.running += 1
                    self.started += 1
                    self.callers.append(frame)
                    if self.on_start is not None:
                        self.on_start(self.started)
                elif event in ("c_return", "c_exception"):
                    self.running -= 1
                    self.callers.pop()

        def inside(self, frame):
            # Whether a handler that runs at `frame` runs inside a call of
            # the target: one is running, and no profiler run is below the
            # handler. A run in the profiler's code, or nested in a run
            # there, comes before a call begins or after it has ended,
            # whatever the count says. Once the profiler has been removed
            # (by an error raised in it, such as RecursionError), nothing is
            # known and nothing is inside.
            if sys.getprofile() is None:
                return False
            while frame is not None:
                if frame.f_code is _PROFILER:
                    return False
                frame = frame.f_back
            return self.running > 0

        def quiet(self):
            # Profiling off for a handler's own long work (the profiler runs
            # at every call a handler makes); `with watch.quiet():`.
            return _Quiet(self)

        def __enter__(self):
            sys.setprofile(self.profiler)
            return self

        def __exit__(self, *exc):
            sys.setprofile(None)

    class _Quiet:
        def __init__(self, watch):
            self.watch = watch

        def __enter__(self):
            sys.setprofile(None)

        def __exit__(self, *exc):
            sys.setprofile(self.watch.profiler)

    _PROFILER = CallWatch.profiler.__code__
    """
)
