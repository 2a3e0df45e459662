"""Code for the child interpreters of the tests that stop a call with a
signal: the text of `stop_inside`, which a test puts into its child's script.

A signal that comes before a call begins, or after its last check for
signals, makes the handler's exception come from the caller's own code, and
a test would then read a stop that the call never made. So the timer is set
only once the call has begun, and the handler raises only while the call
runs: a profiler hook hears the native call begin and end (a method is
called through its function with its object first, a class through its
`__init__` on a new object, so that the hook hears them). A run of the
handler inside the hook itself sets the timer again."""

STOP_INSIDE = r'''
import ast as _ast, signal as _signal, sys as _sys, time as _time, types as _types

_SIGNAL_OF_TIMER = {_signal.ITIMER_REAL: _signal.SIGALRM, _signal.ITIMER_PROF: _signal.SIGPROF,
                    _signal.ITIMER_VIRTUAL: _signal.SIGVTALRM}


def _native(fn, args):
    # the built-in function that makes the call, its arguments, and the new
    # object when fn is a class
    if isinstance(fn, _types.MethodType):
        return fn.__func__, (fn.__self__,) + args, None
    if isinstance(fn, type):
        obj = fn.__new__(fn)
        return fn.__dict__["__init__"].__func__, (obj,) + args, obj
    return fn, args, None


def stop_inside(text, delay, timer=_signal.ITIMER_REAL, scope=None, when=None):
    """Makes the call `text` ("f(args)" or "name = f(args)", evaluated in
    `scope`, the script's globals by default) with `timer` set to `delay`
    once the call has begun; the handler raises KeyboardInterrupt at its
    first run inside the call (for which `when()`, if given, is true: until
    then the timer is set again for a tenth of a millisecond after each
    run). Returns "KeyboardInterrupt" or "returned" and the process time
    from the call's start to its end."""
    scope = globals() if scope is None else scope
    node = _ast.parse(text.strip()).body[0]
    name = None
    if isinstance(node, _ast.Assign):
        name, node = node.targets[0].id, node.value
    else:
        node = node.value
    value = lambda n: eval(compile(_ast.Expression(n), "<call>", "eval"), scope)  # noqa: E731
    fn = value(node.func)
    args = tuple(value(a) for a in node.args)
    kwargs = {k.arg: value(k.value) for k in node.keywords}
    target, args, made = _native(fn, args)
    state = {"inside": False, "done": False, "t0": None}

    def profiler(frame, event, arg):
        if arg is target:
            if event == "c_call" and state["t0"] is None:
                state["t0"] = _time.process_time()
                state["inside"] = True
                _signal.setitimer(timer, delay)
            elif event != "c_call":
                state["inside"] = False
                state["done"] = True

    def handler(signum, frame):
        if state["inside"] and frame.f_code is not profiler.__code__ and (when is None or when()):
            raise KeyboardInterrupt
        if not state["done"]:
            _signal.setitimer(timer, 1e-4)

    signo = _SIGNAL_OF_TIMER[timer]
    previous = _signal.signal(signo, handler)
    _sys.setprofile(profiler)
    try:
        result = target(*args, **kwargs)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    finally:
        _sys.setprofile(None)
        t1 = _time.process_time()
        _signal.setitimer(timer, 0)
        _signal.signal(signo, previous)
    if outcome == "returned" and name is not None:
        scope[name] = made if made is not None else result
    return outcome, t1 - state["t0"]
'''
