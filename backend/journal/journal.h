// journal: streams the new lines of every sibling program's log files to the subscribers of
// the event "log". The root is the parent of the executable's directory; each program under it
// writes its log files into "<root>/<program>/logs". While "log" has a subscriber every poll
// scans those directories, reads what each file gained, and sends the complete lines of the
// scan ordered by their stamps in one message. With no subscriber nothing is read.
// Ownership: the module owns all its state (file records, read buffer, line texts, message
// writer), reused from scan to scan and freed by journal_free. Main thread only.
#pragma once

#include <cstdint>

#include "base/cfg.h"

// Bytes read from one file in one scan, and from all files in one scan: a burst or a huge new
// file is sent over several scans instead of in one message of any size.
#define JOURNAL_READ_MAX (256u * 1024u)
#define JOURNAL_SCAN_MAX (8u * 1024u * 1024u)

extern const char *journal_param_exclude_apps;  // "a,b,c": program directories not streamed

void journal_config(cfg_t *cfg);
void journal_init(void);
void journal_poll(void);
void journal_free(void);
// Reads what the log files gained and sends their complete lines; the number of lines sent.
uint64_t journal_scan(void);
