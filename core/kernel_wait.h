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
//
// Since other threads run meanwhile, the face's process may begin to exit
// while a call on another thread is in a wait. A call that is about to
// change something on disk says so first (ChangesOnDisk), so that the face
// can let it finish before the process ends, and refuse such a call once
// the exit has begun.
#include <unistd.h>

namespace qel {

struct WaitHooks {
    // Gives the caller's lock up; what it returns is handed to take_back.
    void *(*give_up)() = nullptr;
    // Takes the lock back. Where the face cannot give it back (its process
    // is exiting), it does not return: the thread stays there, as it would
    // in the wait, until the process ends, and none of the call's
    // destructors runs.
    void (*take_back)(void *) = nullptr;
    // Called with the caller's lock held before a call changes something on
    // disk: true to go on, false to refuse the change (the process is
    // exiting). changes_end is called, with the lock held, once the call's
    // changes are settled (done, or put back).
    bool (*changes_begin)() = nullptr;
    void (*changes_end)() = nullptr;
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

// The changes on disk of one call, from before its first change (a copy, a
// backup, an overwrite) until they are settled. Refused where the face
// refuses them (see WaitHooks): the call then changes nothing. Nothing is
// reported from a process forked during the call: the changes are the
// parent's.
class ChangesOnDisk {
public:
    ChangesOnDisk() noexcept : pid_(::getpid()) {
        const WaitHooks &h = wait_detail::hooks();
        held_ = h.changes_begin == nullptr || h.changes_begin();
    }
    ChangesOnDisk(const ChangesOnDisk &) = delete;
    ChangesOnDisk &operator=(const ChangesOnDisk &) = delete;
    ~ChangesOnDisk() {
        const WaitHooks &h = wait_detail::hooks();
        if (held_ && h.changes_end != nullptr && ::getpid() == pid_) h.changes_end();
    }
    bool refused() const noexcept { return !held_; }

private:
    pid_t pid_;
    bool held_ = false;
};

}  // namespace qel
