#pragma once
// The hooks by which the core's kernel waits (a file lock, a read, a write,
// a sync; see kernel_wait.h) give the interpreter lock up, as Python's own
// blocking calls do: other threads run meanwhile, and a wait of a worker
// thread no longer stops the main thread, nor a wait of the main thread
// the workers.
//
// Since other threads run meanwhile, the interpreter may exit while a call
// on another thread is in the middle of a rewrite. This file is also the
// one owner of the calls that have changed something on disk (a copy, a
// backup, an overwrite; kernel_wait.h's ChangesOnDisk): at exit, after
// Python has joined the threads that are not daemons and before it shuts
// down, an exit function waits, with the interpreter lock given up, until
// every such call of this process has settled, and from then on no call of
// another thread begins to change anything. A thread that comes back from a
// wait once the interpreter shuts down never runs again (see take_back).
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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

// Stops the thread for good, without running anything more of its call:
// the process ends around it.
[[noreturn]] inline void park() {
    for (;;) ::pause();
}

inline void *give_up() {
    waiting_on_main_thread() = _PyOS_IsMainThread() != 0;
    return PyEval_SaveThread();
}

// An interpreter that shuts down ends every other thread that asks for the
// lock back, by unwinding its stack (pthread_exit), which would run this
// call's destructors without the lock: removing its copy or backup, and
// changing the list of turns that other threads read. Such a thread stays
// here instead, parked, until the process ends; so does one that the
// interpreter starts to end while it waits for the lock (the unwinding is
// caught here, and never leaves this frame). Its call has changed nothing on
// disk: the exit waited for every call that had.
inline void take_back(void *state) {
    if (!waiting_on_main_thread() && _Py_IsFinalizing()) park();
    try {
        PyEval_RestoreThread(static_cast<PyThreadState *>(state));
    } catch (abi::__forced_unwind &) {
        park();
    }
}

// The calls of this process that have changed something on disk and not yet
// settled, and whether the exit has begun. Both change with the
// interpreter lock held; the exit function reads the count without it.
struct DiskChanges {
    std::atomic<long> unsettled{0};
    std::atomic<bool> exiting{false};
};

inline DiskChanges &disk_changes() {
    static DiskChanges *changes = new DiskChanges;  // never freed: parked threads outlive static destructors
    return *changes;
}

// Refused on a thread other than the main one once the exit has begun: the
// exit would not wait for it. The main thread's calls end before it goes
// on.
inline bool changes_begin() {
    DiskChanges &c = disk_changes();
    if ((c.exiting.load() || _Py_IsFinalizing()) && !_PyOS_IsMainThread()) return false;
    c.unsettled.fetch_add(1);
    return true;
}

inline void changes_end() { disk_changes().unsettled.fetch_sub(1); }

// The exit function: waits, with the interpreter lock given up, until every
// call that has changed something on disk has settled. A call that has
// changed nothing is not waited for (it may wait for another process's lock
// or for a slow read). Signals do not end the wait: Python's handler only
// notes them here, and the note is handled after the wait.
inline void wait_for_disk_changes() {
    DiskChanges &c = disk_changes();
    c.exiting.store(true);
    if (c.unsettled.load() == 0) return;
    Py_BEGIN_ALLOW_THREADS
    while (c.unsettled.load() > 0) {
        const struct timespec slice {0, 1000000};
        ::nanosleep(&slice, nullptr);
    }
    Py_END_ALLOW_THREADS
}

// A forked child has none of its parent's other threads: their calls are
// the parent's to settle. The child's copy of a call that was running on
// the forking thread reports nothing (ChangesOnDisk knows its process).
inline void forget_parents_changes() {
    DiskChanges &c = disk_changes();
    c.unsettled.store(0);
    c.exiting.store(false);
}

}  // namespace kernel_wait_detail

// Installs the hooks and registers the exit function (with Python's atexit,
// whose functions run after the threads that are not daemons are joined
// and before the interpreter shuts down).
inline void install_kernel_wait_hooks() {
    qel::WaitHooks hooks;
    hooks.give_up = kernel_wait_detail::give_up;
    hooks.take_back = kernel_wait_detail::take_back;
    hooks.changes_begin = kernel_wait_detail::changes_begin;
    hooks.changes_end = kernel_wait_detail::changes_end;
    qel::set_wait_hooks(hooks);
    static const bool at_fork = ::pthread_atfork(nullptr, nullptr, kernel_wait_detail::forget_parents_changes) == 0;
    (void)at_fork;
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { kernel_wait_detail::wait_for_disk_changes(); }));
}

}  // namespace qel_py
