// A driver program's table for its unit tests: a directory of its own with a "services.json"
// naming one disabled peer (so nothing is sent), tables the test writes, loaded through the
// framework, and everything removed at the end. The program's own init and free steps stay
// with the test: it calls unload() before its free step.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drv/drv.h"
#include "rpc/service.h"

struct DrvTable {
    std::string dir, path;

    DrvTable(const std::string &prefix, const std::string &peer)
        : dir(std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()))), path(dir + "/vars.json") {
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/services.json")
            << R"([{"name": ")" << peer << R"(", "unix_socket": "none.us", "enabled": 0}])";
        service_load((dir + "/services.json").c_str());
    }

    ~DrvTable() {
        service_unload();
        std::filesystem::remove_all(dir);
    }

    // keys: column names; rows: JSON arrays of cells in that order; nodes: rows of "name".
    // True when the table loaded.
    bool load(const std::string &keys, const std::vector<std::string> &rows, const std::string &nodes = "") {
        std::string text = R"({"signature":"S","keys":{"vars":[)" + keys + R"(],"nodes":["name"]},"rows":{"vars":[)";
        for (size_t i = 0; i < rows.size(); i++) text += (i ? "," : "") + rows[i];
        text += R"(],"nodes":[)" + nodes + "]}}";
        std::ofstream(path) << text;
        drv_param_vars_file = path.c_str();
        drv_load_vars();
        return drv_vars_loaded;
    }

    // The framework's side of the teardown: the table, its records and the queued changes.
    void unload() {
        unload_vars();
        drv_free_vars();
        drv_changes_clear();
    }
};
