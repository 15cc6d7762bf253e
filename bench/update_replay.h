// "update" messages for the benchmarks of their readers (the core and the core client): two
// messages of rows rows spread evenly over vars variables, every value differing between them,
// handed out by turns, each parsed from a fresh copy since the parse writes into its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"

struct update_replay_t {
    std::string texts[2];
    std::vector<char> buf;
    json_ctx_t ctx;
    int turn = 0;

    // whole: integer values, as a driver of registers sends them, instead of halves.
    update_replay_t(uint32_t sn, int vars, int rows, bool whole = false) {
        for (int flip = 0; flip < 2; flip++) {
            std::string &text = texts[flip];
            text = R"({"sn":)" + std::to_string(sn) + R"(,"time":1700000000000,"changes":[)";
            for (int r = 0; r < rows; r++)
                text += (r ? ",[" : "[") + std::to_string(r * (vars / rows)) + ",1," + std::to_string(r + flip) +
                        (whole ? "]" : ".5]");
            text += "]}";
        }
        buf.resize(std::max(texts[0].size(), texts[1].size()) + 1);
        json_init_ctx(&ctx);
    }
    ~update_replay_t() { json_free_ctx(&ctx); }
    update_replay_t(const update_replay_t &) = delete;
    update_replay_t &operator=(const update_replay_t &) = delete;

    const json_tok_t *next() {
        const std::string &t = texts[turn++ & 1];
        memcpy(buf.data(), t.data(), t.size() + 1);
        return json_read_ctx(&ctx, buf.data(), int(t.size()));
    }
};
