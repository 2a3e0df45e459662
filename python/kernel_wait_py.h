#pragma once
// The hooks by which the core's kernel waits (a file lock, a read, a write,
// a sync; see kernel_wait.h) give the interpreter lock up, as Python's own
// blocking calls do: other threads run meanwhile, and a wait of a worker
// thread no longer stops the main thread, nor a wait of the main thread
// the workers.
#include <Python.h>

#include <unistd.h>

#include "kernel_wait.h"

namespace qel_py {

namespace kernel_wait_detail {

// Whether this thread is the interpreter's main thread, noted as the lock is
// given up (the question needs the lock). Per thread: nothing shared is
// touched while the lock is given up.
inline bool &waiting_on_main_thread() {
    static thread_local bool main = false;
    return main;
}

inline void *give_up() {
    waiting_on_main_thread() = _PyOS_IsMainThread() != 0;
    return PyEval_SaveThread();
}

inline void take_back(void *state) {
    // An interpreter that shuts down ends every other thread that asks for
    // the lock, by unwinding its stack, which would run this call's
    // destructors of Python objects without the lock. Such a thread (a
    // daemon thread: the others were joined before the shut-down began)
    // stays here instead, as it would in the wait, until the process ends.
    if (!waiting_on_main_thread() && _Py_IsFinalizing()) {
        for (;;) ::pause();
    }
    PyEval_RestoreThread(static_cast<PyThreadState *>(state));
}

}  // namespace kernel_wait_detail

inline void install_kernel_wait_hooks() {
    qel::WaitHooks hooks;
    hooks.give_up = kernel_wait_detail::give_up;
    hooks.take_back = kernel_wait_detail::take_back;
    qel::set_wait_hooks(hooks);
}

}  // namespace qel_py
