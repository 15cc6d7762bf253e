// builder: the daemon that builds the variable files. A client's "build_projects" compiles
// and builds the project tree; a changed build file is built by itself. Builds run one at a
// time on a worker thread; the main thread answers requests, watches the build file and sends
// the worker's task-log lines ("status") and progress signals ("signal") to subscribers.
#pragma once

#include <cstdint>

#include "base/cfg.h"

enum {
    BUILDER_ERROR_IN_PROGRESS = 5201,
    BUILDER_ERROR_NOT_IN_PROGRESS = 5202,
};

enum {
    BUILDER_TASK_NONE = 0,
    BUILDER_TASK_PROJECTS = 1,
    BUILDER_TASK_VARS = 2,
};

void builder_config(cfg_t *cfg);
void builder_init(void);
void builder_start(void);
void builder_stop(void);
void builder_poll(void);
void builder_free(void);

// Starts a task when none is pending or running (main thread); false when busy.
bool builder_start_task(int32_t task);
bool builder_busy(void);

// The build-file watch (main thread): lastmodified.dat holds the SHA-256 of the last build
// file built to its end.
void builder_watch_init(void);
void builder_watch_poll(void);
// A build of the build file with this content ran to its end.
void builder_watch_built(const uint8_t sha[32]);
// The project tree was built over the build file's tables: its next change is built even
// when its content is the one built before.
void builder_watch_stale(void);
