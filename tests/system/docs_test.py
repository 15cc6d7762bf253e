#!/usr/bin/python3
"""The reference in docs/ against the programs themselves: every installed program is started
once in a directory of its own, and the keys of the "config.default" it writes, the codes of its
"errors.json" and the methods, parameters and events of its "api" answer must each be on its
page (or on the page every daemon shares), while every key, code, method and event a page
documents must still exist, with the default the page gives. The `callcon` lines of a page's
"console" blocks are run against the started program: they must exit 0, or 1 with the error
code their comment names ("# ERROR 4001"); a page of no daemon (the console's) may call any.
The walk-through page's "sh" blocks are run as written, in order, on a freshly installed tree
(see run_walkthrough)."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile

from daemon_util import BUILD, Bnry, check, finish, stop_process, wait_for
from gateway_util import install, new_port, port_free

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCS = os.path.join(SOURCE, "docs")
SHARED = "daemons.md"
CONSOLE = "callcon"
WALKTHROUGH = "commissioning.md"
# The fixed ports the walk-through's site uses: its devices, bus_export and the daemons.
WALK_PORTS = (1502, 1503, 1505, 11200, 11201, 11202, 11203, 11206, 11301, 11303, 11307, 11308)


def installed_programs():
    """The programs the install rule puts under apps/."""
    text = open(os.path.join(SOURCE, "backend", "CMakeLists.txt")).read()
    return re.search(r"set\(programs ([^)]*)\)", text).group(1).split()


class Page:
    """What a page documents, section by section: "## Configuration keys" table rows
    (| `key` | default | ...), "## Error codes" rows (| code | `NAME` | ...), "## Methods" and
    "## Events" entries (### `name`, a method with its "Parameters:" line) and the console
    blocks' callcon lines. The programs it covers are the backticked names of its title."""

    def __init__(self, name):
        self.name = name
        self.keys, self.errors, self.methods, self.events, self.examples = {}, set(), {}, set(), []
        section, fence, method = "", None, None
        lines = open(os.path.join(DOCS, name)).read().split("\n")
        self.programs = re.findall(r"`([a-z_]+)`", lines[0]) if lines[0].startswith("# ") else []
        for line in lines:
            if line.startswith("```"):
                fence = None if fence is not None else line[3:].strip()
                continue
            if fence is not None:
                if fence == "console" and line.startswith("./callcon "):
                    self.examples.append(line)
                continue
            if line.startswith("## "):
                section, method = line[3:].strip(), None
            elif section == "Configuration keys" and (m := re.match(r"\|\s*`([a-z0-9_]+)`\s*\|([^|]*)\|", line)):
                default = re.fullmatch(r"\s*`([^`]*)`\s*", m.group(2))
                self.keys[m.group(1)] = default.group(1) if default else None
            elif section == "Error codes" and (m := re.match(r"\|\s*(\d+)\s*\|\s*`([A-Z0-9_]+)`\s*\|", line)):
                self.errors.add((int(m.group(1)), m.group(2)))
            elif m := re.match(r"### `([a-z0-9_]+)`", line):
                if section == "Methods":
                    method = m.group(1)
                    self.methods[method] = None
                elif section == "Events":
                    self.events.add(m.group(1))
            elif method and line.startswith("Parameters:"):
                self.methods[method] = re.findall(r"`([a-z0-9_]+)`", line)


def config_default(root):
    """Key -> default of config.default; a commented key ("# key=<string>") has none."""
    keys = {}
    for line in open(os.path.join(root, "config.default")).read().split("\n"):
        if m := re.match(r"^(#\s*)?([a-z0-9_]+)=(.*)$", line):
            keys[m.group(2)] = None if m.group(1) else m.group(3)
    return keys


def run_console(tmp, args):
    root = os.path.join(tmp, "console_%d" % len(os.listdir(tmp)))
    os.makedirs(root)
    shutil.copy(os.path.join(BUILD, "backend", CONSOLE, CONSOLE), root)
    r = subprocess.run([os.path.join(root, CONSOLE)] + args, cwd=root, capture_output=True, text=True, timeout=20)
    return r, root


def run_examples(tmp, page, ports):
    """ports: a program's default TCP port -> the one it listens on here."""
    for line in page.examples:
        command, _, comment = line.partition("#")
        args = command.split()[1:]
        check(args and args[0] in ports, "%s: %r calls none of the page's programs" % (page.name, line))
        if not args or args[0] not in ports:
            continue
        args[0] = ports[args[0]]
        r, _ = run_console(tmp, args)
        out = r.stdout + r.stderr
        want = re.search(r"ERROR (\d+)", comment)
        if want:
            check(r.returncode == 1 and want.group(1) in out, "%s: %r fails with %s: %r" % (page.name, line,
                                                                                         want.group(1), out))
        else:
            check(r.returncode == 0, "%s: %r answers: %r" % (page.name, line, out))


def start_daemon(tmp, program):
    """Starts the program with a core and a server that never answer; its facts and the TCP
    port it listens on, or None when it wrote no errors.json or served no "api"."""
    # An installed tree's shape, so that defaults like "../../data/..." stay inside tmp.
    root = os.path.join(tmp, "apps", program)
    os.makedirs(root)
    shutil.copy(os.path.join(BUILD, "backend", program, program), root)
    peers = [{"name": name, "unix_socket": "none_%s.us" % name, "timeout": 1000} for name in ("core", "server")]
    json.dump(peers, open(os.path.join(root, "services.json"), "w"))
    port = new_port()
    # No Modbus listener of bus_export: another test may hold the port.
    open(os.path.join(root, "config.cfg"), "w").write("listen_tcp_port=1\ntcp_port=%d\nmodbus_port=0\n" % port)
    with open(os.path.join(root, "out.txt"), "w") as out:
        proc = subprocess.Popen([os.path.join(root, program)], cwd=root, stdout=out, stderr=subprocess.STDOUT)
    facts = None
    try:
        sock = os.path.join(root, program + ".us")
        up = wait_for(lambda: os.path.exists(os.path.join(root, "errors.json")) and os.path.exists(sock)
                      or proc.poll() is not None, 10)
        check(up and proc.poll() is None, "%s runs: %s" % (program, open(os.path.join(root, "out.txt")).read()))
        if proc.poll() is None:
            client = Bnry(sock, 5)
            api = client.call(1, "api")["result"]
            client.close()
            errors = {e["code"]: e["name"] for e in json.load(open(os.path.join(root, "errors.json")))}
            facts = dict(keys=config_default(root), errors=errors, methods=api["request_methods"],
                         events=set(api.get("subscription_events", [])), port=port, proc=proc)
    finally:
        if facts is None:
            stop_process(proc)
    return facts


def compare(pages, shared, facts):
    """Both ways: each program's keys, codes, methods and events are documented, and each
    documented one still exists in a program its page covers (for the shared page, in any)."""
    for page in pages + [shared]:
        covered = [facts[p] for p in (page.programs if page is not shared else facts) if p in facts]
        targets = facts if page is shared else [p for p in page.programs if p in facts]
        for key, default in page.keys.items():
            having = [f for f in covered if key in f["keys"]]
            check(having, "%s documents key %s, which no program has" % (page.name, key))
            for p in targets:
                f = facts[p]
                # A program's own page gives its default; the shared page those it does not.
                if page is shared and any(key in q.keys and p in q.programs for q in pages):
                    continue
                if default is not None and key in f["keys"]:
                    want = default.replace("<program>", p)
                    check(f["keys"][key] == want, "%s: %s defaults to %r in %s, not %r" %
                          (page.name, key, f["keys"][key], p, want))
        for code, name in sorted(page.errors):
            check(any(f.get("errors", {}).get(code) == name for f in covered),
                  "%s documents error %d %s, which no program registers" % (page.name, code, name))
        for method, params in page.methods.items():
            having = [f for f in covered if method in f.get("methods", {})]
            check(having, "%s documents method %s, which no program serves" % (page.name, method))
            check(params is not None, "%s: method %s has no Parameters line" % (page.name, method))
            for got in {tuple(f["methods"][method]) for f in having}:
                check(params is None or list(got) == params, "%s: %s takes %s, not %s" % (page.name, method, got, params))
        for event in page.events:
            check(any(event in f.get("events", ()) for f in covered),
                  "%s documents event %s, which no program has" % (page.name, event))
    for program, f in facts.items():
        docs = [p for p in pages if program in p.programs] + [shared]
        for key in f["keys"]:
            check(any(key in p.keys for p in docs), "key %s of %s is not documented" % (key, program))
        for code, name in f.get("errors", {}).items():
            check(any((code, name) in p.errors for p in docs),
                  "error %d %s of %s is not documented" % (code, name, program))
        for method in f.get("methods", {}):
            check(any(method in p.methods for p in docs), "method %s of %s is not documented" % (method, program))
        for event in f.get("events", ()):
            check(any(event in p.events for p in docs), "event %s of %s is not documented" % (event, program))


def one_name_per_code(facts):
    """A code means one thing in every program: a client that reads a code from one daemon
    must not find another name for it in the next daemon's errors.json."""
    seen = {}
    for program, f in sorted(facts.items()):
        for code, name in f.get("errors", {}).items():
            seen.setdefault(code, {}).setdefault(name, []).append(program)
    for code, names in sorted(seen.items()):
        check(len(names) == 1, "error %d has several names: %r" % (code, names))


def sh_commands(text):
    """(command, comment, first) of each command of the page's "sh" blocks, in order: a line, or
    a here-document through its end marker; the comment follows two spaces and "# "; first says
    whether it begins its block."""
    out, fence, sh, doc, end, first = [], False, False, [], None, False
    for line in text.split("\n"):
        if end is not None:
            doc.append(line)
            if line == end:
                out.append(("\n".join(doc), comment, first))
                end, first = None, False
            continue
        if line.startswith("```"):
            fence = not fence
            sh = fence and line[3:].strip() == "sh"
            first = True
            continue
        if not sh or not line.strip():
            continue
        command, _, comment = re.split(r"(\s{2,}# |$)", line, maxsplit=1)
        if m := re.search(r"<<'(\w+)'", command):
            doc, end = [command], m.group(1)
        else:
            out.append((command, comment, first))
            first = False
    return out


def run_command(command, comment, cwd, first):
    """Runs one command of the walk-through as its comment expects: "=> text" (one or more)
    wants each text in its output (blanks compared as one space) and exit status 0 (or the "exit
    N" given), "ERROR n" wants exit status 1 naming n, "exit N" that status, none status 0.
    A block is pasted whole, so only the first command of a block, which the reader runs after
    the text before it, is tried again until its texts show (up to 30 s); the others must show
    them at once, the block itself waiting for what takes time."""
    want = [t.strip() for t in comment.split("=> ")[1:]]
    error = re.search(r"ERROR (\d+)", comment)
    code = re.search(r"exit (\d+)", comment)
    status = 1 if error else int(code.group(1)) if code else 0
    texts = [error.group(1)] if error else want
    got = [None]

    def ran():
        r = subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=120)
        got[0] = r
        out = " ".join((r.stdout + r.stderr).split())
        return r.returncode == status and all(t in out for t in texts)
    ok = wait_for(ran, 30) if want and first else ran()
    r = got[0]
    check(ok, "%s: %r in %s exits %d (want %d, %r): %r" % (WALKTHROUGH, command[:200], cwd, r.returncode, status,
                                                          texts, (r.stdout + r.stderr)[-1500:]))
    return ok


def run_walkthrough(tmp):
    """The walk-through on a fresh tree at a scratch prefix (for /opt/gateway), from the
    repository's root: "cd" moves the following commands, a command ending in "&" runs in the
    background until the end. The site's ports are fixed: when one is taken, it is skipped."""
    if not all(port_free(p) for p in WALK_PORTS):
        print("skip %s: one of its ports %r is taken" % (WALKTHROUGH, WALK_PORTS))
        return
    prefix = os.path.join(tmp, "gateway")
    install(prefix)
    cwd, background = os.path.abspath(SOURCE), []
    try:
        for command, comment, first in sh_commands(open(os.path.join(DOCS, WALKTHROUGH)).read()):
            command = command.replace("/opt/gateway", prefix)
            if command.startswith("cd "):
                cwd = os.path.join(cwd, command[3:].strip())
            elif command.endswith("&"):
                background.append(subprocess.Popen(["sh", "-c", command[:-1]], cwd=cwd, start_new_session=True,
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            elif not run_command(command, comment, cwd, first):
                break
    finally:
        r = subprocess.run(["sh", os.path.join(prefix, "examples", "gateway", "run.sh"), "stop", prefix],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "run.sh stop: %r" % (r.stdout + r.stderr))
        for p in background:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(10)


def builder_example(tmp):
    """The project of the builder's page, each file given as a `path`: line before its json
    block, built by the real builder into tables that the installed core and drv_netbus load."""
    from gateway_util import tables_loaded
    text = open(os.path.join(DOCS, "builder.md")).read()
    files = re.findall(r"^`([^`\n]+\.json)`:\n\n```json\n(.*?)\n```", text, re.M | re.S)
    check(len(files) >= 4, "the builder's page gives a complete project: %r" % [f for f, _ in files])
    prefix = os.path.join(tmp, "builder_example")
    install(prefix)
    projects = os.path.join(prefix, "data", "projects")
    for path, body in files:
        os.makedirs(os.path.dirname(os.path.join(projects, path)), exist_ok=True)
        with open(os.path.join(projects, path), "w") as f:
            f.write(body)
    data = os.path.join(prefix, "data")
    r = subprocess.run([os.path.join(BUILD, "backend", "builder", "build_once"), "--projects", projects, data,
                        os.path.join(data, "gateways"), "docs", os.path.join(prefix, "apps", "builder", "pack.sh")],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "the page's project builds: %r" % r.stdout.splitlines()[-6:])
    names = re.findall(r"P\d+_[NG]\d+_\w+", re.search(r"The build makes `core` rows ([^;]*);", text).group(1))
    with open(os.path.join(data, "vars", "core.json")) as f:
        sig = f.read()[14:78]
    with open(os.path.join(prefix, "apps", "core", "services.json"), "w") as f:
        json.dump([{"name": "drv_netbus", "unix_socket": "drv_netbus.us", "timeout": 1000}], f)
    tables_loaded(prefix, names, sig, check, [n for n in names if n.endswith("_speed")])


def main():
    tmp = tempfile.mkdtemp(prefix="docs_test_")
    pages = [Page(n) for n in sorted(os.listdir(DOCS)) if n.endswith(".md") and n != SHARED]
    shared = Page(SHARED)
    facts = {}
    try:
        for program in installed_programs():
            check(any(program in p.programs for p in pages), "%s has no page in docs/" % program)
            if program == CONSOLE:
                r, root = run_console(tmp, [])
                check(r.returncode == 2, "callcon without arguments prints its usage: %r" % r.stdout)
                facts[program] = dict(keys=config_default(root))
                continue
            f = start_daemon(tmp, program)
            if f:
                facts[program] = f
        compare(pages, shared, facts)
        one_name_per_code(facts)
        for page in pages + [shared]:
            covered = [f for p, f in facts.items() if "port" in f and (page is shared or p in page.programs)]
            if not covered:  # the console's page calls any daemon
                covered = [f for f in facts.values() if "port" in f]
            run_examples(tmp, page, {f["keys"]["tcp_port"]: str(f["port"]) for f in covered})
        run_walkthrough(tmp)
        builder_example(tmp)
    finally:
        for program, f in facts.items():
            if "proc" in f:
                check(stop_process(f["proc"]) == 0, "%s stops cleanly on SIGTERM" % program)
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
