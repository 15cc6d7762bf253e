// Named mutexes: `root` guards the registry and the counts only; a thread blocks on a named
// mutex outside it, so a slow holder of one name never delays the others.
#include "base/mtx.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

struct mtx_res_t {
    int32_t count;  // holders plus threads waiting for the lock
    char *name;
    pthread_mutex_t mutex;
};

// Keys view the records' own name copies.
using registry_t = std::unordered_map<std::string_view, mtx_res_t *>;

pthread_mutex_t root = PTHREAD_MUTEX_INITIALIZER;
registry_t *resources = nullptr;

registry_t *registry(void) {
    if (!resources) resources = new registry_t;
    return resources;
}

// Under root: lets go of the name and frees its record when nobody else uses it.
void release(const char *name) {
    auto it = resources->find(name);
    if (it == resources->end()) return;
    mtx_res_t *r = it->second;
    pthread_mutex_unlock(&r->mutex);
    if (--r->count) return;
    resources->erase(it);
    pthread_mutex_destroy(&r->mutex);
    free(r->name);
    free(r);
}

}  // namespace

void mtx_init(void) {
    pthread_mutex_lock(&root);
    registry();
    pthread_mutex_unlock(&root);
}

uint32_t mtx_free(void) {
    pthread_mutex_lock(&root);
    uint32_t left = resources ? uint32_t(resources->size()) : 0;
    if (!left) {
        delete resources;
        resources = nullptr;
    }
    pthread_mutex_unlock(&root);
    return left;
}

void mtx_lock(const char *name) {
    if (!name) return;
    pthread_mutex_lock(&root);
    registry_t *reg = registry();
    auto it = reg->find(name);
    mtx_res_t *r;
    if (it != reg->end()) {
        r = it->second;
    } else {
        r = static_cast<mtx_res_t *>(calloc(1, sizeof *r));
        r->name = strdup(name);
        pthread_mutex_init(&r->mutex, nullptr);
        reg->emplace(r->name, r);
    }
    // Counting waiters keeps the record alive until this thread has had its turn.
    r->count++;
    pthread_mutex_unlock(&root);
    pthread_mutex_lock(&r->mutex);
}

void mtx_unlock(const char *name) {
    if (!name) return;
    pthread_mutex_lock(&root);
    if (resources) release(name);
    pthread_mutex_unlock(&root);
}

uint32_t mtx_count(void) {
    pthread_mutex_lock(&root);
    uint32_t n = resources ? uint32_t(resources->size()) : 0;
    pthread_mutex_unlock(&root);
    return n;
}
