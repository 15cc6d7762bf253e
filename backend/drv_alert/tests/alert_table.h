// A drv_alert table for the unit tests and the benchmark: the program's hooks over tables the
// caller writes, the core given as a disabled peer (values arrive through
// alert_apply_update), everything freed and the directory removed at the end.
#pragma once

#include "drv_alert.h"
#include "drv_table.h"

struct AlertTable : DrvTable {
    AlertTable() : DrvTable("drv_alert_table_", "core") {
        alert_setup();
        cb_drv_init();
    }

    ~AlertTable() {
        unload();
        cb_drv_free();
    }
};
