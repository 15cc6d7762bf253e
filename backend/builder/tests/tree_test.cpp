// The project tree compiler against a fixture tree: the build input and the task log are
// compared with golden files, so any change of layout, typing or order shows up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build.h"

namespace {

std::vector<std::string> lines;

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string compile(const std::string &root) {
    std::string projects = root + "/projects";
    build_param_local_dir = root.c_str();
    build_param_projects_dir = projects.c_str();
    lines.clear();
    build_on_log = [](const char *line) { lines.emplace_back(line ? line : "-----"); };
    std::string out = build_projects_input();
    build_on_log = nullptr;
    return out;
}

TEST(Tree, FixtureMatchesGoldenInputAndLog) {
    std::string dir = FIXTURE_DIR;
    std::string out = compile(dir + "/tree");
    std::string log;
    for (const std::string &l : lines) log += l + "\n";
    EXPECT_EQ(out + "\n", slurp(dir + "/tree.golden.json"));
    EXPECT_EQ(log, slurp(dir + "/tree.golden.log"));
}

TEST(Tree, MissingProjectsFolderGivesEmptyInput) { EXPECT_EQ(compile("/nonexistent/builder"), ""); }

}  // namespace
