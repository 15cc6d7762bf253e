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
    size_t name_size;  // bytes name has room for
    pthread_mutex_t mutex;
};

// Keys view the records' own name copies.
using registry_t = std::unordered_map<std::string_view, mtx_res_t *>;

pthread_mutex_t root = PTHREAD_MUTEX_INITIALIZER;
registry_t *resources = nullptr;
// The record and map node of the last name let go of, for the next new name: a caller that
// locks each of many names once in turn (a file a write) then allocates nothing.
mtx_res_t *spare = nullptr;
registry_t::node_type spare_node;

void destroy(mtx_res_t *r) {
    pthread_mutex_destroy(&r->mutex);
    free(r->name);
    free(r);
}

// Under root: the record of a name nobody holds, the spare one when there is.
mtx_res_t *make(const char *name) {
    size_t size = strlen(name) + 1;
    mtx_res_t *r = spare;
    spare = nullptr;
    if (!r) {
        r = static_cast<mtx_res_t *>(calloc(1, sizeof *r));
        pthread_mutex_init(&r->mutex, nullptr);
    }
    if (size > r->name_size) {
        free(r->name);
        r->name = static_cast<char *>(malloc(size));
        r->name_size = size;
    }
    memcpy(r->name, name, size);
    return r;
}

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
    // Unlocked and without waiters: the mutex serves the next name as it is.
    auto node = resources->extract(it);
    if (spare) destroy(spare);
    spare = r;
    spare_node = std::move(node);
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
        spare_node = {};  // before its map goes
        delete resources;
        resources = nullptr;
        if (spare) destroy(spare);
        spare = nullptr;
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
        r = make(name);
        if (spare_node.empty()) {
            reg->emplace(r->name, r);
        } else {
            spare_node.key() = r->name;
            spare_node.mapped() = r;
            reg->insert(std::move(spare_node));
        }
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
