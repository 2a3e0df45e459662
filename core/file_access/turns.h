#pragma once
// The turn of a rewrite on its file. Calls on one file take turns at two
// levels:
// - among the calls of this process, by a list of turns kept with the
//   caller's lock held (the Python face: the interpreter lock). A call whose
//   file's turn another thread's call holds waits in slices, with the
//   caller's lock given up, and looks again between them. It is refused at
//   once where waiting could wait for itself: the turn is held by a call of
//   its own thread (a signal handler nested the call in it), or the holder
//   runs the interrupt (a signal handler runs on the holder's thread, and
//   may be waiting for this very thread, as a join or a wait for a child
//   process does);
// - among processes, by an exclusive open-file-description lock on the whole
//   file, waited for in the kernel with the caller's lock given up. A signal
//   ends that wait: the interrupt runs (and may throw), and the wait goes
//   on. Where the file system refuses such locks there is none.
// A turn inherited through fork is its parent's: the child's calls take
// turns with the parent's through the lock. Only a turn whose holder was
// running the interrupt at the fork refuses a call of the child: the fork
// was made by a signal handler of the holder, which may wait for the child
// before it lets the parent's call go on.
#include <sys/stat.h>
#include <sys/types.h>

#include <list>

#include "../interrupt.h"

namespace qel {
namespace file_access {

class FileTurn {
public:
    // Takes the turn on the file open at fd (for writing), described by st,
    // for a call begun in process `origin`; `interrupt` runs between two
    // looks at the list and before each wait for the lock. See refused().
    FileTurn(int fd, const struct stat &st, pid_t origin, const Interrupt &interrupt);
    FileTurn(const FileTurn &) = delete;
    FileTurn &operator=(const FileTurn &) = delete;
    // Gives the turn up (and, in the process that took it, the lock).
    ~FileTurn();

    // True when the call was refused its turn: nothing is held then.
    bool refused() const noexcept { return refused_; }

    // Runs the interrupt with the turn marked as its holder running it.
    void run_marked(const Interrupt &interrupt);

    // A turn in the list (turns.cpp).
    struct Entry;

private:
    void release();

    int fd_;
    pid_t pid_;
    std::list<Entry>::iterator entry_;  // this call's turn, while held_
    bool held_ = false;
    bool locked_ = false;
    bool refused_ = false;
};

}  // namespace file_access
}  // namespace qel
