// The turns of the calls that rewrite one file (see turns.h).
#include "turns.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "../file_access.h"
#include "../kernel_wait.h"
#include "descriptor.h"

namespace qel {
namespace file_access {

bool in_process(pid_t pid) { return ::getpid() == pid; }

void stop_forked(const std::string &path) {
    throw PathError("cannot write file: ", path,
                    " (the process was forked during the call; the call goes on in the parent process only)");
}

// A call's turn on its file. The list is touched only with the caller's
// lock held, never inside a kernel wait.
struct FileTurn::Entry {
    dev_t dev;
    ino_t ino;
    pid_t pid;         // the process that took it: one inherited through fork is not this process's
    pthread_t holder;  // the thread whose call holds it
    int polling = 0;   // > 0 while the holder's call runs the interrupt
};

namespace {

// How long a call that waits for another call of this process sleeps
// between two looks at its turn.
constexpr long kTurnSliceNs = 5000000;

std::list<FileTurn::Entry> &turns() {
    static std::list<FileTurn::Entry> list;
    return list;
}

enum class Seen { free, held, refuse };

// What the list says of the file described by st, for a call of this
// thread: free, held by another thread's call (wait), or a refusal.
Seen look(const struct stat &st) {
    const pid_t self = ::getpid();
    Seen seen = Seen::free;
    for (const FileTurn::Entry &t : turns()) {
        if (t.dev != st.st_dev || t.ino != st.st_ino) continue;
        if (t.pid != self) {
            // Inherited through fork: its holder's handler forked this
            // process, and may be waiting for it.
            if (t.polling > 0) return Seen::refuse;
            continue;
        }
        if (::pthread_equal(t.holder, ::pthread_self()) || t.polling > 0) return Seen::refuse;
        seen = Seen::held;
    }
    return seen;
}

}  // namespace

FileTurn::FileTurn(int fd, const struct stat &st, pid_t origin, const Interrupt &interrupt) : fd_(fd), pid_(origin) {
    for (;;) {
        const Seen seen = look(st);
        if (seen == Seen::refuse) {
            refused_ = true;
            return;
        }
        if (seen == Seen::free) break;
        in_kernel_wait([] {
            const struct timespec slice {0, kTurnSliceNs};
            return ::nanosleep(&slice, nullptr);
        });
        interrupt.poll();
    }
    entry_ = turns().insert(turns().end(), Entry{st.st_dev, st.st_ino, pid_, ::pthread_self(), 0});
    held_ = true;

    struct flock fl {F_WRLCK, SEEK_SET, 0, 0, 0};
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        locked_ = true;
        return;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return;
    try {
        for (;;) {
            run_marked(interrupt);
            const int err = in_kernel_wait([&] { return ::fcntl(fd, F_OFD_SETLKW, &fl) == 0 ? 0 : errno; });
            if (err == 0) break;
            if (err != EINTR) return;
        }
    } catch (...) {
        release();
        throw;
    }
    locked_ = true;
}

FileTurn::~FileTurn() { release(); }

void FileTurn::run_marked(const Interrupt &interrupt) {
    if (!interrupt) return;
    struct Mark {
        explicit Mark(Entry *e) : entry(e) {
            if (entry != nullptr) ++entry->polling;
        }
        ~Mark() {
            if (entry != nullptr) --entry->polling;
        }
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;
        Entry *entry;
    };
    const Mark mark(held_ ? &*entry_ : nullptr);
    interrupt.poll();
}

// In a process forked during the call the lock is the parent's, and stays
// held.
void FileTurn::release() {
    if (!held_) return;
    if (locked_ && in_process(pid_)) {
        struct flock fl {F_UNLCK, SEEK_SET, 0, 0, 0};
        ::fcntl(fd_, F_OFD_SETLK, &fl);
    }
    turns().erase(entry_);
    held_ = false;
}

}  // namespace file_access
}  // namespace qel
