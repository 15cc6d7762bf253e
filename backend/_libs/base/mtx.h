// mtx: process-wide mutexes known by a text name, made on the first lock of the name and freed
// by the unlock that leaves it without holder and waiter (the last one freed is kept for the next
// new name). Not recursive: a thread never locks a name it already holds. Names are copied; the
// registry owns the copies and the records. Any thread may call these.
#pragma once

#include <cstdint>

// Makes the empty registry; the first mtx_lock makes it as well when this was skipped.
void mtx_init(void);
// Frees the registry when no name is in use. A name still held (or waited for) is never
// destroyed under its holder: its record stays until its last unlock. Returns the number of
// names still in use.
uint32_t mtx_free(void);
// Blocks until the calling thread holds the name. A null name does nothing.
void mtx_lock(const char *name);
// Lets go of a name this thread holds; a name nobody holds and a null name do nothing.
void mtx_unlock(const char *name);
// Names currently held or waited for.
uint32_t mtx_count(void);
