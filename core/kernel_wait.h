#pragma once
// Waits in the kernel: a file lock, a read, a write, a sync. The face that
// calls the core holds a lock of its own while it does (the Python face: the
// interpreter lock), and other threads of the process cannot run while it is
// held. Such a wait gives that lock up through the hooks below and takes it
// back when the kernel returns.
//
// While the lock is given up, the waiting thread touches nothing that
// another thread may touch: only the call's own descriptors, strings and
// buffers. The interrupt is never called there; a wait that a signal ends
// (EINTR) takes the lock back first.

namespace qel {

struct WaitHooks {
    // Gives the caller's lock up; what it returns is handed to take_back.
    void *(*give_up)() = nullptr;
    void (*take_back)(void *) = nullptr;
};

namespace wait_detail {
inline WaitHooks &hooks() noexcept {
    static WaitHooks h;
    return h;
}
}  // namespace wait_detail

// Set once, by the face that calls the core, before its first call; without
// it (the core called from C++ alone) waits keep whatever the caller holds.
inline void set_wait_hooks(const WaitHooks &h) noexcept { wait_detail::hooks() = h; }

// Runs `wait` with the caller's lock given up and returns what it returns
// (a count or an error number). `wait` may throw (an allocation of the
// call's own buffer); the lock is taken back before the exception goes on.
// take_back is called outside the try block: where it ends the thread (a
// daemon thread of an interpreter that is shutting down), the unwinding
// passes through here once.
template <class F>
auto in_kernel_wait(F &&wait) -> decltype(wait()) {
    using R = decltype(wait());
    const WaitHooks &h = wait_detail::hooks();
    if (h.give_up == nullptr) return wait();
    void *token = h.give_up();
    R r{};
    try {
        r = wait();
    } catch (...) {
        h.take_back(token);
        throw;
    }
    h.take_back(token);
    return r;
}

}  // namespace qel
