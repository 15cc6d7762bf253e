// Register words of the Modbus variable files: the format names ("int16", "FLOAT_CDAB",
// "bit_5", ...) with their codes, and the register type words ("HR", "ir", "3", ...). The
// codec and the drivers decode with them; the builder refuses a table that names anything
// else. Pure functions over caller-owned text.
#pragma once

#include <string_view>

// Format codes as the drivers store them: the type in the tens, the byte order in the units
// (+0 abcd, +1 cdab, +2 badc, +3 dcba), bit n of a register as REGFMT_BIT0 + n.
enum {
    REGFMT_INT16 = 0,
    REGFMT_UINT16 = 1,
    REGFMT_FLOAT_ABCD = 10,
    REGFMT_INT32_ABCD = 20,
    REGFMT_UINT32_ABCD = 30,
    REGFMT_BIT0 = 100,
};
// Register types, numbered as the read function codes.
enum { REGFMT_COILS = 1, REGFMT_DISCRETE = 2, REGFMT_HOLDING = 3, REGFMT_INPUT = 4 };

// The code of a format name (all lower or all upper case as listed, or a bit format: "b" or
// "B", two more characters, an optional "_", then 0..15 in one or two digits); -1 for any
// other text.
int regfmt_code(std::string_view name);
// Registers a value of the format takes: 2 for the 32-bit formats, else 1.
int regfmt_regs(int code);
// The register type of "cl"/"CL"/"1", "di"/"DI"/"2", "hr"/"HR"/"3", "ir"/"IR"/"4"; -1 for
// any other text.
int regfmt_type(std::string_view word);
