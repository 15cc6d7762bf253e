// Writer throughput against rapidjson's Writer on the same data in the same run.
#include "base/jstr.h"

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>
#include <vector>

namespace {

using RjWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Fixed inputs from a generator seeded with 42, so every run and both writers format the same 1000
// integers, 1000 doubles, 500 strings and 20 names.
struct Data {
    std::vector<int64_t> ints;
    std::vector<double> dbls;
    std::vector<std::string> strs;
    std::vector<std::string> names;

    Data() {
        std::mt19937_64 rng(42);
        for (int i = 0; i < 1000; i++) {
            // A right shift of 0 to 63 bits spreads the magnitudes from full 64-bit values down to
            // single digits, and i % 3 == 0 flips the sign, so i = 0, 3, 6 are negated.
            ints.push_back(int64_t(rng() >> (rng() % 64)) * (i % 3 ? 1 : -1));
            // The range is -1000 to 999.999 in thousandths, and the added 0.0001 keeps every value
            // off an exact thousandth: 1500000 gives 500.0001.
            dbls.push_back(double(int64_t(rng() % 2000000) - 1000000) / 1000.0 + 0.0001);
        }
        // Mostly plain text with an escape now and then, like log lines and names.
        const char *pieces[] = {"temperature", " sensor ",          "\"quoted\"", "path/to/x",
                                "line\n",      "\xc3\xa9t\xc3\xa9", "\t"};
        for (int i = 0; i < 500; i++) {
            std::string s;
            // Each string joins four pieces picked by rng() % 7 over the seven entries, so quotes,
            // newlines, tabs and two-byte UTF-8 turn up at random.
            for (int k = 0; k < 4; k++) s += pieces[rng() % 7];
            strs.push_back(s);
        }
        // The line number cycles 0 to 3, so i = 5 gives plant.line1.sensor5; these 20 names make
        // the 20 rows of both update benchmarks.
        for (int i = 0; i < 20; i++)
            names.push_back("plant.line" + std::to_string(i % 4) + ".sensor" + std::to_string(i));
    }
};

// Built on first call and then shared by every benchmark.
const Data &data() {
    static Data d;
    return d;
}

template <class Fill>
void run_jstr(benchmark::State &state, Fill fill) {
    // Each benchmark reuses one writer, starting at a capacity of 1024.
    jstr_t js;
    jstr_init(&js, 1024);
    uint64_t bytes = 0;
    for (auto _ : state) {
        jstr_reset(&js);
        fill(&js);
        benchmark::DoNotOptimize(js.buf);
        // The byte count is the length of output produced, summed over iterations, so both drivers
        // report throughput in output bytes.
        bytes += js.len;
    }
    state.SetBytesProcessed(int64_t(bytes));
    jstr_free(&js);
}

template <class Fill>
void run_rapid(benchmark::State &state, Fill fill) {
    rapidjson::StringBuffer sb;
    RjWriter w(sb);
    uint64_t bytes = 0;
    for (auto _ : state) {
        sb.Clear();
        // A rapidjson Writer that has written a complete root value must be reset before it can
        // start another, so each iteration clears the buffer and then reattaches the writer to it.
        w.Reset(sb);
        fill(w);
        benchmark::DoNotOptimize(sb.GetString());
        bytes += sb.GetSize();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_jstr_ints(benchmark::State &state) {
    run_jstr(state, [](jstr_t *js) {
        jstr_opn_arr(js);
        for (int64_t v : data().ints) jstr_int(js, v);
        jstr_cls_arr(js);
    });
}

void BM_rapidjson_ints(benchmark::State &state) {
    run_rapid(state, [](RjWriter &w) {
        w.StartArray();
        for (int64_t v : data().ints) w.Int64(v);
        w.EndArray();
    });
}

void BM_jstr_doubles(benchmark::State &state) {
    run_jstr(state, [](jstr_t *js) {
        jstr_opn_arr(js);
        for (double v : data().dbls) jstr_dbl(js, v);
        jstr_cls_arr(js);
    });
}

void BM_jstr_doubles_rounded(benchmark::State &state) {
    run_jstr(state, [](jstr_t *js) {
        jstr_opn_arr(js);
        // Rounds to 3 decimals, the precision the data was built with, so each value's trailing
        // 0.0001 is dropped.
        for (double v : data().dbls) jstr_dbl_rnd(js, v, 3);
        jstr_cls_arr(js);
    });
}

void BM_rapidjson_doubles(benchmark::State &state) {
    run_rapid(state, [](RjWriter &w) {
        w.StartArray();
        for (double v : data().dbls) w.Double(v);
        w.EndArray();
    });
}

void BM_jstr_strings(benchmark::State &state) {
    run_jstr(state, [](jstr_t *js) {
        jstr_opn_arr(js);
        // The string writer must escape the quotes, control characters and UTF-8 bytes in these
        // strings, the case this pair measures.
        for (const auto &s : data().strs) jstr_ustr(js, s.data(), int64_t(s.size()));
        jstr_cls_arr(js);
    });
}

void BM_rapidjson_strings(benchmark::State &state) {
    run_rapid(state, [](RjWriter &w) {
        w.StartArray();
        for (const auto &s : data().strs) w.String(s.data(), rapidjson::SizeType(s.size()));
        w.EndArray();
    });
}

// One "update" notification of 20 rows: [name, step, value, error?].
void BM_jstr_update(benchmark::State &state) {
    run_jstr(state, [](jstr_t *js) {
        const Data &d = data();
        jstr_opn_obj(js);
        // Each key and string is passed with its length, which must match the literal: "jsonrpc"
        // is 7.
        jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
        jstr_akey_astr(js, "method", 6, "subscription", 12);
        jstr_akey(js, "params", 6);
        jstr_opn_obj(js);
        jstr_akey_astr(js, "event", 5, "update", 6);
        jstr_akey_astr(js, "id", 2, "17", 2);
        jstr_akey(js, "data", 4);
        jstr_opn_obj(js);
        jstr_akey_uint(js, "sn", 2, 3);
        jstr_akey_int(js, "time", 4, 1765612800123);
        jstr_akey(js, "changes", 7);
        jstr_opn_arr(js);
        // Rows 0, 5, 10 and 15 (i % 5 == 0) get a fourth element, 1003, so the rows vary in
        // length.
        for (size_t i = 0; i < d.names.size(); i++) {
            jstr_opn_arr(js);
            jstr_astr(js, d.names[i].data(), int64_t(d.names[i].size()));
            jstr_int(js, int64_t(i * 7));
            jstr_dbl_rnd(js, d.dbls[i], 2);
            if (i % 5 == 0) jstr_int(js, 1003);
            jstr_cls_arr(js);
        }
        // Closes, in reverse order of opening, the changes array and then the data, params and
        // root objects.
        jstr_cls_arr(js);
        jstr_cls_obj(js);
        jstr_cls_obj(js);
        jstr_cls_obj(js);
    });
}

void BM_rapidjson_update(benchmark::State &state) {
    run_rapid(state, [](RjWriter &w) {
        const Data &d = data();
        w.StartObject();
        w.Key("jsonrpc", 7);
        w.String("2.0", 3);
        w.Key("method", 6);
        w.String("subscription", 12);
        w.Key("params", 6);
        w.StartObject();
        w.Key("event", 5);
        w.String("update", 6);
        w.Key("id", 2);
        w.String("17", 2);
        w.Key("data", 4);
        w.StartObject();
        w.Key("sn", 2);
        w.Uint(3);
        w.Key("time", 4);
        w.Int64(1765612800123);
        w.Key("changes", 7);
        w.StartArray();
        for (size_t i = 0; i < d.names.size(); i++) {
            w.StartArray();
            w.String(d.names[i].data(), rapidjson::SizeType(d.names[i].size()));
            w.Int64(int64_t(i * 7));
            w.Double(d.dbls[i]);  // no fixed-decimals writer: the closest equivalent
            if (i % 5 == 0) w.Int(1003);
            w.EndArray();
        }
        w.EndArray();
        w.EndObject();
        w.EndObject();
        w.EndObject();
    });
}

}  // namespace

// Each jstr benchmark is registered beside its rapidjson counterpart, so the matching figures
// appear in adjacent rows of the output.
BENCHMARK(BM_jstr_ints);
BENCHMARK(BM_rapidjson_ints);
BENCHMARK(BM_jstr_doubles);
BENCHMARK(BM_jstr_doubles_rounded);
BENCHMARK(BM_rapidjson_doubles);
BENCHMARK(BM_jstr_strings);
BENCHMARK(BM_rapidjson_strings);
BENCHMARK(BM_jstr_update);
BENCHMARK(BM_rapidjson_update);
