// Error registry: every failure is an integer code; codes 2000-9999 get names that modules
// register at init (ERRREG in their <prefix>_init_errors routine), and any code can be turned
// into text for logs and JSON-RPC error messages. errlist publishes the registered codes in
// "errors.json" beside the executable.
// Ownership: names are static texts of the program; the table only points at them.
// errstr and errs may return the shared errbuffer, which the next such call overwrites.
#pragma once

#include <cstdint>

#define ERR_OFFSET 2000
#define ERR_COUNT  8000

extern const char *errcodes[ERR_COUNT];
extern uint16_t errmin;  // smallest registered code, 10000 until one is registered
extern uint16_t errmax;  // largest registered code, 0 until one is registered

// One registration step: a second, different name for a code stops the program with an
// assertion failure naming the caller's file, line and routine (also in release builds).
#define ERRREG(code) errreg((code), #code, __FILE__, __LINE__, __func__)
void errreg(int code, const char *name, const char *file, unsigned line, const char *func);

int errset(int code, const char *name);  // no check; codes outside 2000-9999 are ignored
const char *errexst(int code);           // registered name or nullptr
void errclear();                         // empties the table, errmin/errmax stay
const char *errstr(int code);            // text of any code, nullptr for 0
const char *errs(int code, const char *detail);
const char *errok(int code, const char *detail);  // "ok" for 0, else errs
[[noreturn]] void errexit(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Rewrites "errors.json" beside the executable when its content changes. An old file that is
// no JSON array is rewritten without its descriptions: the text returned (kept until the next
// call) says so, with the file and the place; nullptr otherwise.
const char *errlist();
