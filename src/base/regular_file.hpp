#pragma once
// Reading files that strangers put in a share. They are opened non-blocking,
// since a named pipe would hold a plain open until a writer appears; once the
// descriptor shows a regular file, its reads may block like any file's.

namespace oxlet {

// Makes reads of `fd` block again, as for any file; false when that fails.
// For descriptors opened for reading with no status flag but O_NONBLOCK.
bool clear_nonblocking(int fd);

}  // namespace oxlet
