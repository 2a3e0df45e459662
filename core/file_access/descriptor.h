#pragma once
// What the file_access sources share beyond the public header.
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

}  // namespace file_access
}  // namespace qel
