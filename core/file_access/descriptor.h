#pragma once
// What the file_access sources share beyond the public header.
#include <sys/types.h>

#include <string>

#include "../interrupt.h"

namespace qel {
namespace file_access {

// Reads the file open at fd from its start to its end, at explicit offsets
// (a file that cannot be read so, from the descriptor's offset), calling
// the interrupt as read_regular_file does; the reads are kernel waits.
// False (and `out` untouched) on a read error; an exception from the
// interrupt leaves as thrown, with the descriptor still open.
bool read_to_end(int fd, std::string &out, const Interrupt &interrupt);

// True in the process `pid` itself. A signal handler that forks leaves a
// rewrite running in two processes, which share its descriptors, its copy
// or backup, and its open-file-description lock: the parent's. The child's
// call stops at its next check and undoes nothing.
bool in_process(pid_t pid);

// Stops a call that finds itself in a process forked during it.
[[noreturn]] void stop_forked(const std::string &path);

}  // namespace file_access
}  // namespace qel
