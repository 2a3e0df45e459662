#pragma once
// The module's one border with the file system: opening, reading and
// rewriting the files that callers name or that the lookups find. Every
// reader goes through here, so what holds for one holds for all:
// - a path is a byte string, as the operating system takes it; one with a
//   NUL byte names no file (the C calls would see a shorter path);
// - only regular files are read (after following links). The file is opened
//   without blocking and the opened descriptor is checked, so a FIFO,
//   device or socket is refused at once and nothing can be swapped in
//   between the check and the read;
// - a read takes an Interrupt: it is called when a signal interrupts the
//   open or a read (EINTR), after a read that returns less than asked (a
//   file that delivers slowly may block in the next one) and after every
//   kReadPollBytes read. When it throws, the file is closed and the
//   exception leaves the call as thrown, with nothing returned;
// - the open and the reads are kernel waits (kernel_wait.h): the reads
//   between two calls of the interrupt give the caller's lock up once. The
//   file is read at explicit offsets from its start, so that a process
//   forked by a signal handler during the read, which shares the
//   descriptor, moves no offset of the call's.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interrupt.h"

namespace qel {
namespace file_access {

// Bytes read between two calls of the interrupt in a long read.
constexpr std::size_t kReadPollBytes = std::size_t(4) << 20;

// An error whose message names files. The message is bytes like every
// native message, and what() gives all of it; the file names in it are kept
// apart, so that they can be shown as file names are (the Python side
// decodes them as os.fsdecode does and the rest as text).
class PathError : public std::runtime_error {
public:
    struct Part {
        std::string bytes;
        bool is_path;
    };
    explicit PathError(std::vector<Part> parts);
    // before + path + after.
    PathError(const std::string &before, const std::string &path, const std::string &after = std::string());
    // before + the message of `inner`, its file names kept.
    PathError(const std::string &before, const PathError &inner);

    const std::vector<Part> &parts() const noexcept { return *parts_; }

private:
    static std::string joined(const std::vector<Part> &parts);
    std::shared_ptr<const std::vector<Part>> parts_;  // shared: copying an exception must not throw
};

// True when the path contains a NUL byte.
bool has_nul(const std::string &path);

// True when `path` opens for reading as a regular file.
bool is_readable_regular_file(const std::string &path, const Interrupt &interrupt = {});

// The complete contents of the regular file at `path`, read to its end.
// False (and `out` untouched) for anything else: a file that does not open,
// a directory, FIFO, device or socket, a read error.
bool read_regular_file(const std::string &path, std::string &out, const Interrupt &interrupt = {});

// What became of a rewrite.
struct RewriteOutcome {
    // True when the file holds the new text.
    bool done = false;
    // Not empty when the file holds neither its old text nor the new one
    // (a write that failed and could not be undone, or another writer's
    // bytes that were not written over): the backup file that holds its old
    // contents, kept.
    std::string kept_backup;
    // Not empty when a file of the rewrite's own (a temporary copy, or the
    // backup of a file that holds its old or its new text) could not be
    // removed again.
    std::string left_behind;
    // True when another writer changed the file while it was being written.
    // With kept_backup empty, the other writer had appended: the file holds
    // its old text followed by their bytes.
    bool changed_by_other = false;
};

// A regular file to be read and then rewritten. The file and its directory
// are opened once, by open(); read() and rewrite() work on what was opened,
// so a signal handler that changes the working directory in between (or
// while either runs) cannot send them to another file.
//
// rewrite() replaces the contents of the file, which must still be
// `old_text`, by `new_text`, keeping what the file is known by: its other
// names, owner, group, mode, inode flags, file-system attributes (project
// id, XFS flags, extent size hints) and extended attributes (ACLs and
// security labels included); a path that was a symbolic link stays a link
// to the rewritten file. Every name the rewrite makes, renames or removes is
// taken relative to the directory opened by open().
//
// A temporary copy is renamed over the file only when the copy cannot be
// told from it (a single name, a directory that allows the rename and the
// removal of the copy, and owner, group, mode, flags and attributes that
// all carry over). Lack of room (ENOSPC, EDQUOT, EFBIG) at any step of that
// road ends the call with the file untouched. Just before the rename, the
// file must still be known by what the copy carries (else it is written in
// place, which keeps whatever changed), hold `old_text` and be named by
// its path.
//
// Otherwise the file is written in place: its old contents first go to a
// backup file (made exclusively, mode 0600, next to the file where the
// directory takes new files; lack of room there ends the call untouched;
// where the directory refuses new files, in the first temporary directory
// that can hold it, tried in the order of Python's tempfile.gettempdir()),
// and the room for the new text is reserved. Just before the first
// overwrite the file must still hold `old_text` and be named by its path.
// After the write, and before it is made durable, the file is compared
// with the new text: only a file that holds exactly the new text is done.
// Every other outcome is decided by what the file holds: where it holds
// what this call wrote (a write that failed part-way), the old text is put
// back; where that is followed by more (another writer appended) and this
// call wrote nothing past the old length, the old bytes are put back and
// the appended ones kept; anything else is another writer's, and nothing
// more is written. Where the file does not end up holding its old text,
// the backup is kept.
//
// Calls on one file take turns (take_turn): the calls of this process by a
// list of turns, processes by an exclusive open-file-description lock on
// the whole file (advisory; where the file system refuses it, none), held
// from the turn until the outcome is settled. A call that waited for its
// turn behind another call compares the file with what it read, and reads
// it again where it changed, so that it decides as a call begun after the
// other would. A call is refused at once, untouched, where it would wait
// for a call whose thread runs a signal handler: one the call is nested
// in, one on another thread of this process, whose handler may be waiting
// for this call's thread, or, in a process forked by such a handler, the
// call of the parent that the fork copied.
//
// A call changes nothing on disk before it says so (ChangesOnDisk in
// kernel_wait.h); where the caller's face refuses it, because its process
// is exiting, the call fails with "cannot write file: <path> (the
// interpreter is exiting)", untouched.
// Room past the end is only reserved without moving the end
// (FALLOC_FL_KEEP_SIZE), so a refused call changes neither the length nor
// the bytes of the file.
//
// The interrupt is called while the file is opened and read, while the
// turn is waited for, while the text is compared, and while the copy or
// the backup is written and made durable, never once the file itself is
// being overwritten; an exception from it leaves the file untouched and
// nothing behind. Every wait for the lock, read, write and sync is a
// kernel wait (kernel_wait.h); the copy and the backup are written at
// explicit offsets.
//
// A signal handler that forks leaves the call in two processes. The
// child's call stops at its next check with "cannot write file: <path>
// (...)", writing, removing, putting back and unlocking nothing: the
// descriptors, the copy, the backup and the lock are the parent's, whose
// call goes on as if no fork had happened.
class FileForRewrite {
public:
    FileForRewrite();
    ~FileForRewrite();
    FileForRewrite(const FileForRewrite &) = delete;
    FileForRewrite &operator=(const FileForRewrite &) = delete;

    // Opens the regular file at `path` (after following links) and its
    // directory: for reading and, where the caller may, for writing. False
    // when it does not open for reading as a regular file. `interrupt` must
    // outlive the object: every later step calls it, as checks() does.
    bool open(const std::string &path, const Interrupt &interrupt = {});
    // The complete contents of the opened file, read to its end; false on a
    // read error (or when nothing was opened).
    bool read(std::string &out);

    // What take_turn found.
    enum class Turn {
        same,     // the file still holds the text the caller read
        changed,  // it holds another: the caller reads it again and decides anew
        replaced,  // its path leads to another file now (a rename over it): the
                   // caller opens the path again, in a new object
        refused,  // not opened for writing, or the call may not wait (see above)
    };
    // Takes the file's turn, which the call holds until the object ends,
    // and compares the file with `text`, what read() gave. Nothing is held
    // after `refused`.
    Turn take_turn(const std::string &text);

    // The interrupt for every check of the call once the file is open: the
    // one given to open(), run with the turn marked as its holder running
    // it, after which a process forked meanwhile stops ("cannot write file:
    // <path> (the process was forked ...)"). Empty where that one is empty.
    const Interrupt &checks() const;

    // Puts `new_text` in place of `old_text`, which the file held when the
    // turn was taken. Not done, with the file unchanged, when no turn is
    // held, the file no longer holds `old_text` or is no longer named by
    // its path, or the new text could not be put in place.
    RewriteOutcome rewrite(const std::string &old_text, const std::string &new_text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace file_access
}  // namespace qel
