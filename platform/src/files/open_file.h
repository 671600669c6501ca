// The one way the file services open a host file for a program: without
// blocking, and only when it is a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace plat::files {

// Opens a host path with the open flags given (O_CLOEXEC is added) and
// gives the descriptor, or -1 with errno set. The open itself never waits
// (O_NONBLOCK: a FIFO without a writer, a device or a terminal cannot hold
// the program), and what it opened is kept only when fstat says it is a
// regular file: a FIFO, a device, a socket or a directory (also through a
// symbolic link) fails with EINVAL. The descriptor of a regular file is
// handed out blocking again. A test's fault hook may make the open fail.
int open_regular(const char* host_path, int flags, mode_t mode);

// Opens a host path for reading, as open_regular does, but leaves the
// descriptor non-blocking (which reading a regular file does not notice)
// and gives the status of what it opened in *st: for a caller that reads
// the file whole and closes it.
int open_regular_to_read(const char* host_path, struct stat* st);

// The same two for a path inside the confined data directory that
// path::stat_inside resolved (names as found), opened beneath it as
// path::open_inside does, without looking for its names again.
int open_regular_found_inside(const std::string& resolved, int flags, mode_t mode);
int open_regular_found_inside_to_read(const std::string& resolved, struct stat* st);

// Makes a descriptor of open_regular_to_read or open_regular_inside_to_read
// blocking, as every descriptor handed out in a stream is.
void make_blocking(int fd);

// Whether a test's fault hook makes this open fail (errno then set); for
// an open that the layer answers without the host.
bool open_fails_for_test();

}  // namespace plat::files
