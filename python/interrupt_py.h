#pragma once
// The interrupt that the Python faces hand to long computations: it runs the
// Python handlers of pending signals, and when a handler raises (Ctrl-C
// raises KeyboardInterrupt) the computation stops and that exception reaches
// the caller as it was raised.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "interrupt.h"

namespace qel_py {

// Nesting of signal handlers in long calls. A handler that a poll runs may
// call a polling function whose poll runs the next handler, and so on while
// a timer keeps firing. Each such level holds the frames of the native call
// below it, so nesting is bounded well before the stack runs out, also in a
// build whose frames are several times larger (sanitizers). Python's own
// recursion limit counts each poll as one level as well.
//
// The count is kept per thread: only the main thread runs handlers, and a
// call on another thread is never refused because of the main thread's
// handlers. Once a thread meets the bound, it stays overflowed until its
// outermost running poll returns: every poll, and every call that starts
// meanwhile (from a handler that runs while the error unwinds), raises
// RecursionError at once, runs no handler and does no work. The
// nested calls then end one after the other instead of growing again each
// time a pending signal runs its handler in the unwinding handler's code.
constexpr int kMaxNestedPolls = 64;

struct PollNesting {
    int depth = 0;            // polls of this thread whose handlers are running
    bool overflowed = false;  // the bound was met; cleared when depth is back to 0
};

inline PollNesting &poll_nesting() {
    static thread_local PollNesting nesting;
    return nesting;
}

namespace interrupt_detail {

[[noreturn]] inline void raise_nesting_error() {
    PyErr_SetString(PyExc_RecursionError, "maximum nesting depth of signal handlers in long calls exceeded");
    throw pybind11::error_already_set();
}

// Refuses work on a thread that is overflowed or at the bound (a handler at
// the bound that makes a polling call).
inline void check_nesting(PollNesting &n) {
    if (n.overflowed) raise_nesting_error();
    if (n.depth >= kMaxNestedPolls) {
        n.overflowed = true;
        raise_nesting_error();
    }
}

inline void poll_signals() {
    PollNesting &n = poll_nesting();
    check_nesting(n);
    if (Py_EnterRecursiveCall(" while running signal handlers in a native call") != 0) {
        // Python's own limit, met inside a handler: the same unwinding. At
        // depth 0 no handler of a poll is running, so nothing is marked.
        if (n.depth > 0) n.overflowed = true;
        throw pybind11::error_already_set();
    }
    ++n.depth;
    const int raised = PyErr_CheckSignals();
    Py_LeaveRecursiveCall();
    if (--n.depth == 0) {
        n.overflowed = false;
    } else if (raised != 0 && PyErr_ExceptionMatches(PyExc_RecursionError)) {
        // A handler met Python's limit (entering the handler, or in its own
        // code) inside another handler's call: the same unwinding, or the
        // next handler would take the freed level again and again.
        n.overflowed = true;
    }
    if (raised != 0) throw pybind11::error_already_set();
}

}  // namespace interrupt_detail

// Raises RecursionError on a thread that is overflowed (see PollNesting).
// Every registered function calls it before it converts its arguments, so
// that a call started while the error unwinds ends at once rather than after
// a long conversion, in which time the next signal would come.
inline void refuse_while_overflowed() {
    if (poll_nesting().overflowed) interrupt_detail::raise_nesting_error();
}

// The interrupt of a call. Taking it is the start of a polling call: on a
// thread whose handlers have met the nesting bound, the call raises
// RecursionError here, before any work. Python runs signal handlers on the
// main thread only: a check on any other thread would never run one, and
// would only take the interpreter lock back in the middle of a kernel wait
// (a worker reading a large file would then wait for the lock once per few
// MiB, while the main thread holds it in a long call). There the call gets
// the empty interrupt, which is never called.
inline const qel::Interrupt &signal_interrupt() {
    static const qel::Interrupt check = [] { interrupt_detail::poll_signals(); };
    static const qel::Interrupt none;
    interrupt_detail::check_nesting(poll_nesting());
    return _PyOS_IsMainThread() ? check : none;
}

namespace interrupt_detail {

template <class Tuple>
constexpr bool ends_with_interrupt() {
    constexpr std::size_t n = std::tuple_size<Tuple>::value;
    if constexpr (n == 0) {
        return false;
    } else {
        return std::is_same<std::tuple_element_t<n - 1, Tuple>, const qel::Interrupt &>::value;
    }
}

template <auto F, class Sig, class Seq>
struct Bound;

template <auto F, class R, class... P, std::size_t... I>
struct Bound<F, R (*)(P...), std::index_sequence<I...>> {
    using Args = std::tuple<P...>;
    static R call(std::tuple_element_t<I, Args>... a) {
        return F(std::forward<std::tuple_element_t<I, Args>>(a)..., signal_interrupt());
    }
};

// A member that changes its object gets the object itself; it must not keep
// a pointer, reference or size into its own fields across a call of the
// interrupt.
template <auto F, class R, class C, class... P, std::size_t... I>
struct Bound<F, R (C::*)(P...), std::index_sequence<I...>> {
    using Args = std::tuple<P...>;
    static R call(C &self, std::tuple_element_t<I, Args>... a) {
        return (self.*F)(std::forward<std::tuple_element_t<I, Args>>(a)..., signal_interrupt());
    }
};

// A member that only reads its object runs on a copy of it, taken before the
// first call of the interrupt.
template <auto F, class R, class C, class... P, std::size_t... I>
struct Bound<F, R (C::*)(P...) const, std::index_sequence<I...>> {
    using Args = std::tuple<P...>;
    static R call(const C &self, std::tuple_element_t<I, Args>... a) {
        static_assert(std::is_copy_constructible<C>::value, "a reading member runs on a copy of its object");
        const C snapshot(self);
        return (snapshot.*F)(std::forward<std::tuple_element_t<I, Args>>(a)..., signal_interrupt());
    }
};

template <class Sig>
struct Params;
template <class R, class... P>
struct Params<R (*)(P...)> {
    using type = std::tuple<P...>;
};
template <class R, class C, class... P>
struct Params<R (C::*)(P...)> {
    using type = std::tuple<P...>;
};
template <class R, class C, class... P>
struct Params<R (C::*)(P...) const> {
    using type = std::tuple<P...>;
};

}  // namespace interrupt_detail

// The core function (or member function) F, whose last parameter is the
// interrupt, as a function of its other parameters that passes
// signal_interrupt(): `m.def("name", with_interrupt<&f>(), ...)` gives the
// Python function the parameters of f without the interrupt. The object of
// a const member is copied first, so that a signal handler cannot change
// what f reads. A parameter of a registered class arrives as a reference to
// the caller's object, which Python code run while a later argument is
// converted may change before f is called: a function with such a parameter
// is bound through a function of its own that takes the record as a
// RecordCopy (see record_copy.h), not through with_interrupt.
template <auto F>
constexpr auto with_interrupt() {
    using Args = typename interrupt_detail::Params<decltype(F)>::type;
    static_assert(interrupt_detail::ends_with_interrupt<Args>(), "the last parameter must be const qel::Interrupt &");
    constexpr std::size_t n = std::tuple_size<Args>::value - 1;
    return &interrupt_detail::Bound<F, decltype(F), std::make_index_sequence<n>>::call;
}

}  // namespace qel_py
