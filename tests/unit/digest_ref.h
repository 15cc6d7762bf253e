// Reference values for the checksum and digest tests, computed by the
// system's Python (zlib, hashlib, hmac) so the vectors come from another
// implementation.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// Runs a Python snippet and returns its standard output.
inline std::string python_out(const std::string &code) {
    std::string out;
    FILE *f = popen(("/usr/bin/python3 -c '" + code + "'").c_str(), "r");
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) pclose(f);
    return out;
}

// The same deterministic test data on both sides: byte i is (i * 37 + 11) & 255.
inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 37 + 11);
    return v;
}
inline const char *python_pattern = "pat = lambda n: bytes((i * 37 + 11) & 255 for i in range(n))\n";

inline std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}
