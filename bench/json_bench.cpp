// Parse and stringify throughput on a variable-file-like table and on a small "update"
// message, side by side with rapidjson's in-situ parser and writer. Each parse iteration first
// restores the text (both parsers unescape in place), for both libraries alike, and both parse
// once before timing: the figure is the steady state, not the first touch of fresh memory.
// Both reuse their memory from parse to parse: ours its context's tokens, rapidjson its value
// pool and parse stack, each a buffer sized by the first parse and cleared after each.
#include "base/json.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string table_doc() {
    std::string s = "{\"signature\":\"3F2A9C0B7D1E4F6A8B5C2D9E0F1A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C\","
                    "\"keys\":[\"name\",\"type\",\"value\",\"unit\",\"min\",\"max\",\"flags\",\"desc\"],"
                    "\"rows\":[";
    char row[256];
    for (int i = 0; i < 100000; ++i) {
        snprintf(row, sizeof row,
                 "%s[\"plant/line%d/var%05d\",\"%s\",%d.%d,\"\xC2\xB0"
                 "C\",-40,%d,%s,"
                 "\"Sensor %d \\\"zone %d\\\"\\ttemp\"]",
                 i ? "," : "", i % 7, i, i % 3 ? "float" : "int16", i % 1000, i % 10, 100 + i % 50,
                 i % 2 ? "true" : "null", i, i % 13);
        s += row;
    }
    return s + "]}";
}

std::string update_doc() {
    std::string s = "{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"sn\":4,\"changes\":[";
    char item[96];
    for (int i = 0; i < 12; ++i) {
        snprintf(item, sizeof item, "%s[%d,%s,0,1718000000%03d]", i ? "," : "", 100 + i, i % 3 ? "21.375" : "\"on\"",
                 i);
        s += item;
    }
    return s + "]}}";
}

const std::string &doc(int which) {
    static const std::string table = table_doc(), update = update_doc();
    return which ? update : table;
}

// One parse of src by each library, its text restored first: both unescape in place.
void parse_ours(json_ctx_t *ctx, std::string &work, const std::string &src) {
    memcpy(work.data(), src.data(), src.size());
    benchmark::DoNotOptimize(json_read_ctx(ctx, work.data(), int(src.size())));
}

// rapidjson's document over two pools that keep their memory: the values' and the parse
// stack's (a pool's Realloc grows its last block in place and its Free keeps the memory), each
// a buffer as large as the first parse of src needed, so no parse asks malloc for memory.
struct RapidMemory {
    using Pool = rapidjson::MemoryPoolAllocator<>;
    using Doc = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;
    std::vector<char> values, stack;
    std::unique_ptr<Pool> value_pool, stack_pool;

    explicit RapidMemory(const std::string &src) {
        std::string work = src + '\0';
        rapidjson::Document first;
        first.ParseInsitu(work.data());
        // Never more on the stack than the values of the containers still open.
        size_t size = first.GetAllocator().Capacity() + 65536;
        values.resize(size);
        stack.resize(size);
        value_pool = std::make_unique<Pool>(values.data(), values.size());
        stack_pool = std::make_unique<Pool>(stack.data(), stack.size());
    }
};

// False when the parse failed.
bool parse_rapidjson(RapidMemory &m, std::string &work, const std::string &src) {
    memcpy(work.data(), src.data(), src.size());
    bool ok;
    {
        RapidMemory::Doc d(m.value_pool.get(), 1024, m.stack_pool.get());
        d.ParseInsitu(work.data());
        benchmark::DoNotOptimize(d.IsObject());
        ok = !d.HasParseError();
    }
    m.value_pool->Clear();
    m.stack_pool->Clear();
    return ok;
}

// Argument 1: 0 lenient, 1 strict (RFC 8259, the mode every JSON-RPC message is read in).
void BM_parse_json(benchmark::State &st) {
    const std::string &src = doc(int(st.range(0)));
    std::string work = src + '\0';
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    ctx.strict = int8_t(st.range(1));
    json_read_ctx(&ctx, work.data(), int(src.size()));
    for (auto _ : st) parse_ours(&ctx, work, src);
    if (ctx.ntok == 0) st.SkipWithError("parse failed");
    json_free_ctx(&ctx);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}

// The strict check alone (json_check), which leaves the text as it is.
void BM_check_json(benchmark::State &st) {
    const std::string &src = doc(int(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(json_check(src.data(), int(src.size()), nullptr));
    if (json_check(src.data(), int(src.size()), nullptr)) st.SkipWithError("check failed");
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}

void BM_parse_rapidjson(benchmark::State &st) {
    const std::string &src = doc(int(st.range(0)));
    std::string work = src + '\0';
    RapidMemory memory(src);
    parse_rapidjson(memory, work, src);
    for (auto _ : st)
        if (!parse_rapidjson(memory, work, src)) st.SkipWithError("parse failed");
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}

// The parsers in turns, a batch of parses each (at least about 50 us, so that reading the clock
// does not weigh), their order rotated every iteration: on a shared machine a change in load
// then falls on all alike, and the ratio of their rates is that of their total times over the
// same period. Ours reads strictly, as every daemon reads its messages ("ours"), and leniently;
// each rate is a counter, the iteration's own time is all three parsers'.
void BM_parse_pair(benchmark::State &st) {
    const std::string &src = doc(int(st.range(0)));
    const int batch = src.size() < 4096 ? 128 : 1;
    std::string work = src + '\0';
    // One record for both modes: the same token memory, as in a daemon.
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    json_read_ctx(&ctx, work.data(), int(src.size()));
    RapidMemory memory(src);
    parse_rapidjson(memory, work, src);
    bool rapid_ok = true, ok = true;
    using clock = std::chrono::steady_clock;
    clock::duration spent[3]{};
    auto run = [&](int which) {
        auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            if (which == 2) rapid_ok &= parse_rapidjson(memory, work, src);
            else {
                ctx.strict = int8_t(which == 0);
                parse_ours(&ctx, work, src);
                ok &= ctx.ntok > 0;
            }
        }
        spent[which] += clock::now() - t0;
    };
    int turn = 0;
    for (auto _ : st) {
        for (int k = 0; k < 3; ++k) run((turn + k) % 3);
        turn = (turn + 1) % 3;
    }
    if (!ok || !rapid_ok) st.SkipWithError("parse failed");
    json_free_ctx(&ctx);
    const double bytes = double(st.iterations()) * batch * double(src.size());
    st.counters["ours_bytes/s"] = bytes / std::chrono::duration<double>(spent[0]).count();
    st.counters["lenient_bytes/s"] = bytes / std::chrono::duration<double>(spent[1]).count();
    st.counters["rapidjson_bytes/s"] = bytes / std::chrono::duration<double>(spent[2]).count();
}

void BM_stringify_json(benchmark::State &st) {
    std::string work = doc(int(st.range(0))) + '\0';
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    json_tok_t *root = json_read_ctx(&ctx, work.data(), int(work.size()) - 1);
    json_buffer_t buf;
    json_init_buffer(&buf, root);
    int n = 0;
    for (auto _ : st) benchmark::DoNotOptimize(json_stringify_buf(&buf, root, &n));
    json_free_buffer(&buf);
    json_free_ctx(&ctx);
    st.SetBytesProcessed(int64_t(st.iterations()) * n);
}

void BM_stringify_rapidjson(benchmark::State &st) {
    std::string work = doc(int(st.range(0))) + '\0';
    rapidjson::Document d;
    d.ParseInsitu(work.data());
    rapidjson::StringBuffer out;
    for (auto _ : st) {
        out.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(out);
        d.Accept(w);
        benchmark::DoNotOptimize(out.GetString());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.GetSize()));
}

// Argument 0: the 10^5-row table; 1: a small "update" message.
BENCHMARK(BM_parse_json)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
BENCHMARK(BM_check_json)->Arg(0)->Arg(1);
BENCHMARK(BM_parse_rapidjson)->Arg(0)->Arg(1);
BENCHMARK(BM_parse_pair)->Arg(0)->Arg(1);
BENCHMARK(BM_stringify_json)->Arg(0)->Arg(1);
BENCHMARK(BM_stringify_rapidjson)->Arg(0)->Arg(1);

}  // namespace
