// The project tree compiler against a fixture tree: the build input and the task log are
// compared with golden files, so any change of layout, typing or order shows up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/xson.h"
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
    // Every folder a build reads is set here: another case's may have gone with it.
    build_param_local_dir = build_param_gateways_dir = root.c_str();
    build_param_projects_dir = projects.c_str();
    lines.clear();
    build_on_log = [](const char *line) { lines.emplace_back(line ? line : "-----"); };
    build_t b;
    build_init(&b);
    std::string out = build_projects_input(&b);
    build_free(&b);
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

// The tree's rules read off the compiled input: each case a node member against what the
// rules give for the fixture (not against a copy of the output).
TEST(Tree, NodesFollowTheRules) {
    std::string out = compile(std::string(FIXTURE_DIR) + "/tree");
    json_tok_t *root = json_safe(out.data(), int(out.size()));
    ASSERT_NE(root, nullptr);
    struct Case {
        const char *path, *want, *why;
    } cases[] = {
        {"nodes/2/tags", "a,b,c,d", "project, folder, node, then prototype tags"},
        {"nodes/3/tags", "a,b,d", "a node without tags keeps the others"},
        {"nodes/2/speed", "7", "\"param_speed\" (text \"7\") fills the number parameter speed"},
        {"nodes/3/speed", "9", "the plain name fills it too"},
        {"nodes/3/enabled", "0", "a checkbox \"false\" is 0"},
        {"nodes/0/@zorv_params/enabled", "1", "a checkbox default \"true\" is 1"},
        {"nodes/0/@zorv_params/speed", "2.5", "a number default \"2.5\" is 2.5"},
        {"nodes/2/@zorv_params/label", "3", "a text parameter keeps a number's text"},
        {"nodes/1/gateway", "00:11:22:33:44:55", "a node inside a gateway folder belongs to its mac"},
        {"nodes/0/name", "P1_G5", "a gateway folder is a node of its own"},
        {"nodes/1/name", "P1_N6", "named by project and node id"},
        {"nodes/2/proto", "plant_prototypes_pumps_pump.prototype", "the prototype key is its path with _"},
    };
    for (const Case &c : cases) {
        const json_tok_t *t = json_path_tok(root, c.path);
        char *text = t ? json_toktostr(t) : nullptr;
        EXPECT_STREQ(text ? text : "(none)", c.want) << c.path << ": " << c.why;
    }
    // the inactive folder's node and the "@" folder's are left out; the inactive project too
    EXPECT_EQ(json_param_tok(root, "nodes")->size, 4);
    EXPECT_EQ(out.find("p3.node"), std::string::npos);
    EXPECT_EQ(out.find("h.node"), std::string::npos);
    EXPECT_EQ(out.find("old_prototypes"), std::string::npos);
    json_free(root);
}

// Two projects or two nodes of one id would share their variables' names, and the second's
// rows would merge into the first's; a word the driver does not know reaches no table. Each
// fails the build, named by the files where it was written, and nothing is written.
TEST(Tree, RepeatedIdsAndBadWordsFailTheBuildWritingNothing) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/tree_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl, projects = root + "/projects";
    auto put = [&](const std::string &rel, const std::string &text) {
        fs::create_directories(fs::path(projects + "/" + rel).parent_path());
        std::ofstream(projects + "/" + rel) << text;
    };
    const std::string proto = R"({"params":[{"name":"t","default":"HR"},{"name":"n","type":"number","default":1}],
        "_drivers":{"drv_netbus":[{"name":"v","drv_reg_type":"%t%","drv_reg_addr":"%n%"}]}})";
    put("a/@prop.json", R"({"id":1})");
    put("a/prototypes/p.prototype/@content.json", proto);
    put("a/nodes/x.node/@prop.json", R"({"id":3,"prototype":"p.prototype"})");
    put("a/nodes/y.node/@prop.json", R"({"id":3,"prototype":"p.prototype"})");
    put("a/nodes/z.node/@prop.json", R"({"id":"4x","prototype":"p.prototype"})");
    put("a/nodes/o.node/@prop.json", R"({"id":4294967297,"prototype":"p.prototype"})");
    put("a/nodes/w.node/@prop.json", R"({"id":5,"prototype":"p.prototype","t":"HX"})");
    put("a/nodes/u.node/@prop.json", R"({"id":6,"prototype":"p.prototype","param_n":"28510x"})");
    // A repeated name: in a node's @prop.json, and in a prototype's @content.json, whose node
    // then logs that error only.
    put("a/nodes/r.node/@prop.json", "{\"id\":7,\n \"prototype\":\"p.prototype\", \"id\":8}");
    put("a/prototypes/q.prototype/@content.json", R"({"params":[],"_drivers":{},"params":[]})");
    put("a/nodes/s.node/@prop.json", R"({"id":9,"prototype":"q.prototype"})");
    // A "_drivers" that is no object of arrays of variables (it gave no variable, and the build
    // went on); null, [] and {} are none, an entry that is no object a variable without members.
    put("a/prototypes/d.prototype/@content.json", R"({"_drivers":[{"drv_calc":[{"name":"v"}]}]})");
    put("a/prototypes/n.prototype/@content.json", R"({"_drivers":[]})");
    put("a/prototypes/f.prototype/@content.json",
        R"({"_drivers":{"drv_calc":{"name":"v"},"drv_shell":[{"name":"w"},5],"drv_alert":null,"drv_netbus":{}}})");
    // The place of a repeat after escapes that the parse turns into line ends.
    put("a/nodes/e.node/@prop.json", R"({"tags":"a\nb\nc","id":10,"id":11})");
    // A linked folder is not followed, and a name that is not UTF-8 breaks the compiled input:
    // each fails where it is.
    fs::create_directory_symlink(projects + "/a/nodes/x.node", projects + "/a/nodes/l.node");
    put("a/nodes/\xff.node/@prop.json", R"({"id":12,"prototype":"p.prototype"})");
    put("b/@prop.json", R"({"id":1})");
    put("b/prototypes/p.prototype/@content.json", proto);
    put("b/nodes/x.node/@prop.json", R"({"id":3,"prototype":"p.prototype"})");
    build_param_local_dir = root.c_str();
    build_param_gateways_dir = root.c_str();
    build_param_projects_dir = projects.c_str();
    xson_param_directive = "proto";
    xson_param_proto_root = "proto";
    lines.clear();
    build_on_log = [](const char *line) { lines.emplace_back(line ? line : "-----"); };
    EXPECT_FALSE(build_projects());
    build_on_log = nullptr;
    std::string log;
    for (const std::string &l : lines) log += l + "\n";
    for (const char *want : {
             "|||- error: id 3 of a/nodes/y.node/@prop.json is also a/nodes/x.node's\n",
             "|||- error: \"id\" is not a whole number from 0 to 4294967295: a/nodes/z.node/@prop.json\n",
             "|||- error: \"id\" is not a whole number from 0 to 4294967295: a/nodes/o.node/@prop.json\n",
             "|- error: id 1 of b/@prop.json is also a's\n",
             "|- error: a/nodes/w.node/@prop.json, prototype a/prototypes/p.prototype/@content.json, node P1_N5, "
             "drv_netbus variable P1_N5_v, column reg_type: \"HX\" is not a register type\n",
             // A number parameter that is not one, and the null it leaves is no address either.
             "|||- error: a/nodes/u.node/@prop.json: parameter n: \"28510x\" is not a number\n",
             "node P1_N6, drv_netbus variable P1_N6_v, column reg_addr: null is not a register address",
             "|||- error: a/nodes/r.node/@prop.json: line 2, column 29: repeated name \"id\"\n",
             "|||- error: a/prototypes/q.prototype/@content.json: line 1, column 28: repeated name \"params\"\n",
             "|||- error: a/nodes/e.node/@prop.json: line 1, column 27: repeated name \"id\"\n",
             "|||- error: a/nodes/l.node: a symbolic link\n",
             "|||- error: a/nodes/\xff.node: a folder name that is not UTF-8\n",
             "|||- error: a/prototypes/d.prototype/@content.json: \"_drivers\" is not an object of drivers\n",
             "|||- error: a/prototypes/f.prototype/@content.json: \"_drivers\" member \"drv_calc\" is not an array "
             "of variables\n",
             "build failed: 14 errors\n",
         })
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
    EXPECT_EQ(log.find("has no @content.json"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root + "/vars")) << log;
    fs::remove_all(root);
}

TEST(Tree, MissingProjectsFolderGivesEmptyInput) { EXPECT_EQ(compile("/nonexistent/builder"), ""); }

}  // namespace
