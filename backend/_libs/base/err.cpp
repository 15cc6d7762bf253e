#include "base/err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/file.h"
#include "base/json.h"
#include "base/jstr.h"

const char *errcodes[ERR_COUNT];
uint16_t errmin = 10000;
uint16_t errmax = 0;

static char errbuffer[256];

static bool err_in_table(int code) { return code >= ERR_OFFSET && code < ERR_OFFSET + ERR_COUNT; }

int errset(int code, const char *name) {
    if (!err_in_table(code)) return code;
    errcodes[code - ERR_OFFSET] = name;
    if (code < errmin) errmin = (uint16_t)code;
    if (code > errmax) errmax = (uint16_t)code;
    return code;
}

void errreg(int code, const char *name, const char *file, unsigned line, const char *func) {
    const char *old = errexst(code);
    if (old && strcmp(old, name) != 0) {
        // Reported like a failed assert but not compiled out by NDEBUG: two modules sharing a
        // code is a build fault that must stop every build at start-up.
        fprintf(stderr,
                "%s: %s:%u: %s: Assertion `errcodes[%d - ERR_OFFSET] == NULL || "
                "strcmp(errcodes[%d - ERR_OFFSET], \"%s\") == 0' failed.\n",
                program_invocation_short_name, file, line, func, code, code, name);
        abort();
    }
    errset(code, name);
}

const char *errexst(int code) { return err_in_table(code) ? errcodes[code - ERR_OFFSET] : nullptr; }

void errclear() { memset(errcodes, 0, sizeof errcodes); }

const char *errstr(int code) {
    switch (code) {
    case 0: return nullptr;
    case -32700: return "Parse error";
    case -32600: return "Invalid Request";
    case -32601: return "Method not found";
    case -32602: return "Invalid params";
    case -32603: return "Internal error";
    case -1: return "ERROR";
    }
    if (code > 0 && code < ERR_OFFSET) return strerror(code);
    if (err_in_table(code)) {
        const char *name = errcodes[code - ERR_OFFSET];
        return name ? name : "ERROR_UNREGISTERED";
    }
    if (code >= ERR_OFFSET + ERR_COUNT) {
        snprintf(errbuffer, sizeof errbuffer, "UNREGISTERED ERROR %u", (unsigned)code);
        return errbuffer;
    }
    return "ERROR_UNREGISTERED";
}

const char *errs(int code, const char *detail) {
    const char *name = errexst(code);
    if (!name) return detail ? detail : errstr(code);
    if (!detail || strcmp(detail, name) == 0) return name;
    snprintf(errbuffer, sizeof errbuffer, "%s (%s)", name, detail);
    return errbuffer;
}

const char *errok(int code, const char *detail) { return code == 0 ? "ok" : errs(code, detail); }

void errexit(int code, const char *fmt, ...) {
    const char *text = errok(code, nullptr);
    if (fmt) {
        char msg[1001];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        fprintf(stderr, "%s: %s\n", msg, text);
    } else {
        fprintf(stderr, "%s\n", text);
    }
    exit(1);
}

// Code text -> "desc" JSON text of the previous file, so operators' descriptions survive.
using err_descs_t = std::unordered_map<std::string, std::string>;

// False when the text is no array, whose descriptions are then lost.
static bool errlist_old_descs(char *text, int64_t len, err_descs_t &descs) {
    // An operator edits the file: an editor's byte-order mark and blanks before the array would
    // end the parse before its value, and every "desc" would go.
    json_blank_bom(text, len);
    int64_t skip = json_blanks(text, len);
    json_tok_t *root = json_read(text + skip, (int)(len - skip));
    if (!json_is_array(root)) {
        json_free(root);
        return false;
    }
    // Walk the elements by sibling offsets: one pass, not a lookup per index.
    json_tok_t *el = root + 1;
    for (int i = 0; i < root->size; i++, el += 1 + el->descendants) {
        const char *code = json_toktostr(json_param_tok(el, "code"));
        if (!code) continue;
        char *desc = json_param_stringify(el, "desc");
        if (desc) descs[code] = desc;
        else
            descs.erase(code);
        free(desc);
    }
    json_free(root);
    return true;
}

// Why an operator's descriptions in the old file are dropped, and where.
static const char *errlist_lost(const std::string &path, const char *text, int64_t len) {
    static std::string note;
    std::string copy(text, size_t(len));
    json_blank_bom(copy.data(), len);
    json_err_t err;
    char where[96];
    note = path + ": " +
           (json_check(copy.data(), int(len), &err) ? json_err_text(&err, where, sizeof where) : "not a JSON array") +
           ", its descriptions are not kept";
    return note.c_str();
}

const char *errlist() {
    const char *here = file_here("errors.json");
    if (!here) return nullptr;
    std::string path = here;

    int64_t old_len = 0;
    char *old = file_read(path.c_str(), &old_len);
    err_descs_t descs;
    const char *lost = nullptr;
    if (old) {
        // The parse writes NULs into the text, so keep an intact copy for the comparison.
        std::string copy(old, old_len);
        if (!errlist_old_descs(copy.data(), (int64_t)copy.size(), descs)) lost = errlist_lost(path, old, old_len);
    }

    jstr_t out;
    jstr_init(&out, 1024);
    jstr_opn_arr(&out);
    char key[16];
    for (unsigned code = errmin; code <= errmax; code++) {
        const char *name = errexst((int)code);
        if (!name) continue;
        jstr_opn_obj(&out);
        jstr_akey_astr(&out, "name", 0, name, 0);
        jstr_akey_int(&out, "code", 0, code);
        snprintf(key, sizeof key, "%u", code);
        auto it = descs.find(key);
        if (it != descs.end()) jstr_akey_raw(&out, "desc", 0, it->second.c_str(), (int64_t)it->second.size());
        jstr_cls_obj(&out);
    }
    jstr_cls_arr(&out);

    // An unchanged file keeps its modification time, so watchers see no spurious change.
    if (!old || (uint64_t)old_len != out.len || memcmp(old, out.buf, out.len) != 0)
        file_write(path.c_str(), out.buf, (int64_t)out.len);
    free(old);
    jstr_free(&out);
    return lost;
}
