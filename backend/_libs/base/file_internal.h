// Helpers shared by the file_*.cpp sources; not part of the module's interface.
#pragma once

#include <cstdint>
#include <dirent.h>

// "." and "..", which no walk visits.
bool file_is_dot_entry(const char *name);
// The entry's type (DT_DIR, DT_REG, DT_LNK, ...) without following a link; DT_UNKNOWN
// entries are asked with fstatat so no walk mistakes a link for a directory.
int file_entry_type(int dirfd, const struct dirent *e);
// Writes all bytes at the offset (or at the current position for a negative offset);
// the count written, or -1 on an error.
int64_t file_write_all(int fd, const void *data, int64_t len, int64_t offset);
// True when a text contains "..", which paths from callers may not hold.
bool file_has_dotdot(const char *path);
