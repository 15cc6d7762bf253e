// A drv_alert table for the unit tests and the benchmark: the program's hooks over tables the
// caller writes, the core given as a disabled peer (values arrive through
// alert_apply_update), everything freed and the directory removed at the end.
#pragma once

#include "drv_alert.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct AlertTable {
    std::string dir = std::filesystem::temp_directory_path() / ("drv_alert_table_" + std::to_string(getpid()));
    std::string path = dir + "/vars.json";

    AlertTable() {
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/services.json") << R"([{"name": "core", "unix_socket": "none.us", "enabled": 0}])";
        service_load((dir + "/services.json").c_str());
        alert_setup();
        cb_drv_init();
    }

    ~AlertTable() {
        unload_vars();
        drv_free_vars();
        drv_changes_clear();
        cb_drv_free();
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
};
