#!/usr/bin/python3
"""The builder's output checked from outside: a golden project built into byte-exact variable
files whose signatures are recomputed here with hashlib, gateway packages named by an hmac of
the gateway, rebuilds that change nothing or only what changed, a failing and a hostile
packing step, and the tables loaded by the real core and a driver."""
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import zlib

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import install, tables_loaded

BUILD_ONCE = os.path.join(BUILD, "backend", "builder", "build_once")
KEY = "5eed" * 16
ZEROS = "0" * 64

PROJECT = {
    "proto": {"pump": {"vars": [
        {"name": "speed", "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": "%addr%",
                                     "node": {"host": "%host%", "port": 502}}, "coef": 0.1, "@trends": {}},
        {"name": "hot", "driver": {"name": "drv_calc", "expr": "$speed > %limit%"}}],
        "script": "log($speed)"}},
    "vars": [
        {"name": "level", "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": 0,
                                     "node": {"name": "plc", "host": "127.0.0.1", "port": 1502}}, "trend": True},
        {"name": "sum", "driver": {"name": "drv_calc", "expr": "$level + $gw1_t__value"}},
        {"name": "gw1_t", "gateway": "gw1", "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": 3,
                                                        "node": {"name": "m", "host": "10.0.0.2", "port": 502}}},
        {"name": "gw1_alarm", "gateway": "gw1", "alarm": {"signal": "$gw1_t > 5", "class": 2}},
        {"name": "gw2_v", "gateway": "gw2"}],
    "nodes": [
        {"name": "P1_N1", "proto": "pump", "addr": 7, "host": "127.0.0.1", "limit": 50},
        {"name": "P1_N2", "proto": "pump", "addr": 8, "host": "127.0.0.1", "limit": 60, "gateway": "gw2"}],
}

CRC = "%08X" % zlib.crc32(b'{"host":"127.0.0.1","port":502}')
ALERT_COLS = '"summary_filter_class_alarm","summary_filter_class_fault","summary_filter_class_info",' \
             '"summary_filter_class_notice","summary_filter_class_warning","summary_filter_classes"'


def table(keys, rows):
    return '{"signature":"%s","keys":{%s},"rows":{%s}}' % (ZEROS, keys, rows)


# Every table as written with the signature still zero; "{gw1}" and "{gw2}" stand for the
# gateways' signatures in the local relay table.
LOCAL = {
    "core": table('"nodes":["name"],"vars":["name","coef","nodeid","varid","watch"]',
                  '"nodes":[["drv_netbus"],["drv_calc"],["drv_relay"],["drv_alert"]],"vars":[["level",{},0,0,1],'
                  '["sum",{},1,0,{}],["gw1_t",{},2,0,{}],["gw1_alarm",{},3,0,{}],["gw1_alarm_rmt",{},2,1,{}],'
                  '["gw2_v",{},2,2,{}],["P1_N1_speed",0.1,0,1,{}],["P1_N1_hot",{},1,1,{}],'
                  '["P1_N2_speed",{},2,3,{}],["P1_N2_hot",{},2,4,{}]]'),
    "drv_netbus": table('"nodes":["name","host","port"],"vars":["name","nodeid","reg_addr","reg_type"]',
                        '"nodes":[["plc","127.0.0.1",1502],["%s","127.0.0.1",502]],'
                        '"vars":[["level",0,0,"HR"],["P1_N1_speed",1,7,"HR"]]' % CRC),
    "drv_calc": table('"vars":["name","expr"]', '"vars":[["sum","$0 + $V2"],["P1_N1_hot","$6 > 50"]]'),
    "drv_relay": table('"nodes":["name","signature"],"vars":["name","nodeid","varid"]',
                       '"nodes":[["gw1","{gw1}"],["gw2","{gw2}"]],"vars":[["gw1_t",0,0],["gw1_alarm_rmt",0,1],'
                       '["gw2_v",1,0],["P1_N2_speed",1,1],["P1_N2_hot",1,2]]'),
    "drv_alert": table('"vars":["name","class","remote_alarm",%s]' % ALERT_COLS,
                       '"vars":[["gw1_alarm",2,4,0,0,0,0,0,0]]'),
    "trends": table('"vars":["name","varid"]', '"vars":[["P1_N1_speed",6]]'),
}
GATEWAYS = {
    "gw1": {
        "core": table('"nodes":["name"],"vars":["name","nodeid","varid","watch"]',
                      '"nodes":[["drv_netbus"],["drv_alert"]],"vars":[["gw1_t",0,0,{}],["gw1_alarm",1,0,1]]'),
        "drv_netbus": table('"nodes":["name","host","port"],"vars":["name","nodeid","reg_addr","reg_type"]',
                            '"nodes":[["m","10.0.0.2",502]],"vars":[["gw1_t",0,3,"HR"]]'),
        "drv_alert": table('"vars":["name","class","period","signal",%s,"type"]' % ALERT_COLS,
                           '"vars":[["gw1_alarm",2,0,"$0 > 5",0,0,0,0,0,0,0]]'),
    },
    "gw2": {
        "core": table('"nodes":["name"],"vars":["name","coef","nodeid","varid"]',
                      '"nodes":[["drv_compute"],["drv_netbus"],["drv_calc"]],'
                      '"vars":[["gw2_v",{},0,0],["P1_N2_speed",0.1,1,0],["P1_N2_hot",{},2,0]]'),
        "drv_compute": table('"vars":["name"]', '"vars":[["gw2_v"]]'),
        "drv_netbus": table('"nodes":["name","host","port"],"vars":["name","nodeid","reg_addr","reg_type"]',
                            '"nodes":[["%s","127.0.0.1",502]],"vars":[["P1_N2_speed",0,8,"HR"]]' % CRC),
        "trends": table('"vars":["name","varid"]', '"vars":[["P1_N2_speed",1]]'),
        "drv_calc": table('"vars":["name","expr"]', '"vars":[["P1_N2_hot","$1 > 60"]]'),
    },
}
SCRIPTS = {"local": {"_autogen_P1_N1_1.js": "log($P1_N1_speed)"}, "gw2": {"_autogen_P1_N2_1.js": "log($P1_N2_speed)"},
           "gw1": {}}


def signature(tables, scripts):
    """The device signature: SHA-256 over the digests of its files in path order, tables
    hashed with 64 zeros in their signature field."""
    h = hashlib.sha256()
    for name in sorted(n + ".temp" for n in tables):
        h.update(hashlib.sha256(tables[name[:-5]].encode()).digest())
    for name in sorted(n[:-3] + ".temp" for n in scripts):
        h.update(hashlib.sha256(scripts[name[:-5] + ".js"].encode()).digest())
    return h.digest()


def package_name(gateway, key=KEY):
    return "data_" + hmac.new(key.encode(), gateway.encode(), hashlib.sha256).hexdigest()


class Tree:
    def __init__(self, root, pack):
        self.root, self.pack = root, pack
        self.local = os.path.join(root, "data")
        self.gateways = os.path.join(root, "data", "gateways")
        self.file = os.path.join(root, "build.json")

    def build(self, project, pack=None, cwd=None, ok=True, key=KEY, program=BUILD_ONCE, env=None):
        """The log lines of one build of project (a text is written as it is)."""
        with open(self.file, "w") as f:
            f.write(project if isinstance(project, str) else json.dumps(project))
        r = subprocess.run([program, self.file, self.local, self.gateways, key, pack or self.pack],
                           capture_output=True, text=True, timeout=60, cwd=cwd,
                           env=dict(os.environ, **env) if env else None)
        check((r.returncode == 0) == ok, "build_once %s: %s %r" % ("succeeds" if ok else "fails", r.stderr,
                                                                   r.stdout.splitlines()[-4:]))
        return r.stdout.splitlines()

    def vars_file(self, service):
        return os.path.join(self.local, "vars", service + ".json")

    def package(self, gateway, ext=".tar.gz"):
        return os.path.join(self.gateways, gateway, package_name(gateway) + ext)

    def mtimes(self):
        paths = [self.vars_file(s) for s in LOCAL] + [self.package(g) for g in GATEWAYS]
        paths += [self.package(g, ".signature") for g in GATEWAYS]
        return {p: os.stat(p).st_mtime_ns for p in paths if os.path.exists(p)}


def read_package(path):
    """name -> text of the tables and scripts inside a package."""
    out = {}
    with tarfile.open(path) as tar:
        for m in tar.getmembers():
            if m.isfile():
                out[m.name.lstrip("./")] = tar.extractfile(m).read().decode()
    return out


def split(text):
    """(the text with its signature field zeroed, the signature field)."""
    return text[:14] + ZEROS + text[78:], text[14:78]


def golden(tree, project):
    """Checks every output file of a build of PROJECT against the golden tables; the gateways'
    signatures by name."""
    sigs = {}
    for gw, tables in GATEWAYS.items():
        pkg = tree.package(gw)
        if not os.path.exists(pkg):
            check(False, "%s: package %s written" % (gw, pkg))
            continue
        files = read_package(pkg)
        want = {"vars/%s.json" % s for s in tables} | {"scripts/" + n for n in SCRIPTS[gw]}
        check(set(files) == want, "%s: package holds %r" % (gw, sorted(files)))
        sig = signature(tables, SCRIPTS[gw])
        sigs[gw] = sig.hex().upper()
        for s, text in tables.items():
            body, field = split(files.get("vars/%s.json" % s, ""))
            check(body == text, "%s/%s byte-exact:\n%s\n%s" % (gw, s, body, text))
            check(field == sigs[gw], "%s/%s carries the gateway signature" % (gw, s))
        for n, text in SCRIPTS[gw].items():
            check(files.get("scripts/" + n) == text, "%s script %s" % (gw, n))
        with open(tree.package(gw, ".signature"), "rb") as f:
            check(f.read() == sig, "%s: the signature file holds the raw 32-byte signature" % gw)
    local = {s: t.replace("{gw1}", sigs.get("gw1", "")).replace("{gw2}", sigs.get("gw2", "")) for s, t in LOCAL.items()}
    sig = signature(local, SCRIPTS["local"]).hex().upper()
    check(sorted(os.listdir(os.path.join(tree.local, "vars"))) == sorted(s + ".json" for s in LOCAL),
          "only the local tables stay in the vars folder")
    for s, text in local.items():
        with open(tree.vars_file(s)) as f:
            body, field = split(f.read())
        check(body == text, "local %s byte-exact:\n%s\n%s" % (s, body, text))
        check(field == sig, "local %s carries the local signature" % s)
    for n, text in SCRIPTS["local"].items():
        with open(os.path.join(tree.local, "scripts", n)) as f:
            check(f.read() == text, "local script %s" % n)
    check(not os.path.exists(os.path.join(tree.gateways, "gw1", "builder")), "the gateway build folder is removed")
    return sig, sigs


def rebuilds(tree):
    log = tree.build(PROJECT)
    sig, gw_sigs = golden(tree, PROJECT)
    check("signal: building_vars_finished" in log, "the build ends with its signal")
    line = "- 1/2 gw1: %s/%s...tar.gz" % (os.path.join(tree.gateways, "gw1"), package_name("gw1")[:11])
    check(line in log, "the package line names the cut path: %s" % line)
    before = tree.mtimes()

    # The same build again: nothing is rewritten.
    log = tree.build(PROJECT)
    for s in LOCAL:
        check("|- %s: no changes" % tree.vars_file(s) in log, "second build: %s unchanged" % s)
    check("- 1/2 gw1: no changes" in log and "- 2/2 gw2: no changes" in log, "second build: packages unchanged")
    check(tree.mtimes() == before, "second build moves no modification time")

    # One gateway variable changed: its package and the local tables change, the other package not.
    changed = json.loads(json.dumps(PROJECT))
    changed["vars"][2]["driver"]["reg_addr"] = 4
    log = tree.build(changed)
    after = tree.mtimes()
    check(after[tree.package("gw1", ".signature")] != before[tree.package("gw1", ".signature")], "gw1 repackaged")
    check("- 2/2 gw2: no changes" in log, "gw2 keeps its package")
    check(after[tree.package("gw2")] == before[tree.package("gw2")], "gw2's package untouched")
    for s in LOCAL:
        check(after[tree.vars_file(s)] != before[tree.vars_file(s)], "local %s rewritten with the new signature" % s)
    with open(tree.package("gw1", ".signature"), "rb") as f:
        new_gw1 = f.read().hex().upper()
    check(new_gw1 != gw_sigs["gw1"], "gw1's signature changed")
    with open(tree.vars_file("drv_relay")) as f:
        check(new_gw1 in f.read(), "the local relay table names gw1's new build")

    # Back to the golden project: the same signatures as the first time, also with a ".temp"
    # left behind by a broken build, which must not count in the signature.
    with open(os.path.join(tree.local, "vars", "gone.temp"), "w") as f:
        f.write("{}")
    tree.build(PROJECT)
    check(golden(tree, PROJECT) == (sig, gw_sigs), "an unchanged project reproduces its signatures")
    # Blanks or an editor's byte-order mark before the same project change nothing in what it builds.
    for lead in ("\n  ", "\ufeff"):
        tree.build(lead + json.dumps(PROJECT))
        check(golden(tree, PROJECT) == (sig, gw_sigs), "a build file led by %r builds the same" % lead)

    # A service that leaves the project takes its table with it.
    extra = json.loads(json.dumps(PROJECT))
    extra["vars"][0]["@extra"] = {}
    tree.build(extra)
    check(os.path.exists(tree.vars_file("extra")), "a new service gets its table")
    tree.build(PROJECT)
    check(not os.path.exists(tree.vars_file("extra")), "a service gone from the project loses its table")


def replays(tree):
    """The same build over untouched outputs replays the last completed build's log and writes
    nothing; an output that is not what that build left, or a failed build since, makes it a
    real build that restores every file."""
    vars_dir = os.path.join(tree.local, "vars")
    record = os.path.join(tree.local, ".build_state")
    tree.build(PROJECT)
    os.remove(record)
    real = tree.build(PROJECT)
    check(os.path.exists(record), "a completed build leaves its record")
    stamp = os.stat(vars_dir).st_mtime_ns
    time.sleep(0.05)  # past the file system's clock tick, so a real build moves the folder's time
    check(tree.build(PROJECT) == real, "the replay logs what an unchanged build logs")
    check(os.stat(vars_dir).st_mtime_ns == stamp, "the replay writes nothing")

    def edit_keeping_size_and_time(path):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(st.st_size - 3)
            f.write(b"[9]")
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    strays = [os.path.join(vars_dir, "stray.json"), os.path.join(tree.local, "scripts", "_autogen_gone_1.js"),
              os.path.join(tree.gateways, "gw2", "data_old.tar.gz"), os.path.join(tree.gateways, "gw1", "builder")]

    def touch(path):
        open(path, "w").close()

    script = os.path.join(tree.local, "scripts", sorted(SCRIPTS["local"])[0])
    broken = json.loads(json.dumps(PROJECT))
    broken["vars"][1]["driver"]["expr"] = "$nowhere"
    for what, spoil in (
            ("a table deleted", lambda: os.remove(tree.vars_file("core"))),
            ("a table edited, its size and time set back", lambda: edit_keeping_size_and_time(tree.vars_file("core"))),
            ("a script deleted", lambda: os.remove(script)),
            ("a package deleted", lambda: os.remove(tree.package("gw1"))),
            ("a signature file edited", lambda: edit_keeping_size_and_time(tree.package("gw2", ".signature"))),
            ("a stray file in the vars folder", lambda: touch(strays[0])),
            ("a stray script", lambda: touch(strays[1])),
            ("a stray package file", lambda: touch(strays[2])),
            ("a gateway build folder left over", lambda: os.makedirs(strays[3])),
            ("the record cut short", lambda: os.truncate(record, os.path.getsize(record) // 2)),
            ("the record's lengths garbled", lambda: edit_keeping_size_and_time(record)),
            ("a FIFO in the record's place", lambda: (os.remove(record), os.mkfifo(record))),
            ("a link to a copy in the record's place", lambda: (shutil.copy(record, record + ".copy"),
                                                               os.remove(record), os.symlink(record + ".copy", record))),
            ("a failed build since", lambda: tree.build(broken, ok=False))):
        spoil()
        stamp = os.stat(vars_dir).st_mtime_ns
        time.sleep(0.05)
        tree.build(PROJECT)
        check(os.stat(vars_dir).st_mtime_ns != stamp, "%s: built for real" % what)
        golden(tree, PROJECT)
        check(not any(os.path.exists(p) for p in strays), "%s: what a build removes is gone" % what)
    tree.build(broken, ok=False)
    check(not os.path.exists(record), "a failed build leaves no record")


def outputs(tree):
    """path -> (content, modification time) of every file the build wrote or keeps."""
    out = {}
    for top in (tree.local, tree.gateways):
        for d, _, names in os.walk(top):
            for n in names:
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p) and n != ".build_state":
                    with open(p, "rb") as f:
                        out[p] = (f.read(), os.stat(p).st_mtime_ns)
    return out


def all_or_nothing(tree, tmp):
    """A build that fails at any step, or a table that cannot be written or moved into place,
    leaves every table, script and package as the last good build left them; stale package
    files go only with a build that succeeds."""
    bad = os.path.join(tmp, "bad_pack.sh")
    with open(bad, "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    os.chmod(bad, 0o755)
    tree.build(PROJECT)
    stray = os.path.join(tree.gateways, "gw1", "data_old.tar.gz")
    keep = os.path.join(tree.gateways, "gw1", "notes.txt")
    for p in (stray, keep):
        open(p, "w").close()
    changed = json.loads(json.dumps(PROJECT))
    changed["vars"][2]["driver"]["reg_addr"] = 4
    changed["vars"][0]["coef"] = 2
    before = outputs(tree)
    log = tree.build(changed, pack=bad, ok=False)
    check("|- error: code 3" in log, "a failing pack.sh is logged: %r" % log[-12:])
    check(log[-3:] == ["build failed: 1 error", "-----", "signal: building_vars_finished"],
          "the build says it failed: %r" % log[-3:])
    check(outputs(tree) == before, "a failed packing step changes no table, script or package")

    core, relay = tree.vars_file("core"), tree.vars_file("drv_relay")
    for what, target, spoil, undo, env in (
            ("a table that cannot be written", core, lambda: os.mkdir(core[:-5] + ".temp"),
             lambda: os.rmdir(core[:-5] + ".temp"), None),
            ("a table that cannot be moved into place", core, lambda: (os.rename(core, core + ".saved"), os.mkdir(core)),
             lambda: (os.rmdir(core), os.rename(core + ".saved", core)), None),
            # The move fails after the check passed and after the packages and core went in.
            ("a table whose move fails after others were moved", relay, lambda: None,
             lambda: (shutil.rmtree(relay), os.rename(relay + ".saved", relay)), {"BUILD_ONCE_SPOIL": relay})):
        before = outputs(tree)
        spoil()
        log = tree.build(changed, ok=False, env=env)
        undo()
        check(any(l.startswith("|- write %s" % target[:-5]) and "error" in l for l in log),
              "%s: its error is logged: %r" % (what, log[-6:]))
        check(log[-3] == "build failed: 1 error", "%s: the build fails: %r" % (what, log[-3:]))
        check(outputs(tree) == before, "%s: no other table, script or package changes" % what)
    log = tree.build(PROJECT)
    check(os.path.exists(tree.package("gw1")) and not os.path.exists(stray) and os.path.exists(keep),
          "a build that succeeds removes stale data_ files, other files stay")
    golden(tree, PROJECT)


def reader_view(tree):
    """What a reader of the outputs sees: every file by content (a package by its members and
    whether its digest file names it, as tar's times make each packing's bytes its own), the
    swap's own files included."""
    out = {}
    for top in (tree.local, tree.gateways):
        for d, _, names in os.walk(top):
            for n in names:
                p = os.path.join(d, n)
                if n == ".build_state" or n.endswith(".sha256"):
                    continue
                if n.endswith(".tar.gz"):
                    with open(p, "rb") as f:
                        digest = hashlib.sha256(f.read()).digest()
                    with open(os.path.join(d, "." + n[:-7] + ".sha256"), "rb") as f:
                        out[p] = (read_package(p), f.read() == digest)
                else:
                    with open(p, "rb") as f:
                        out[p] = f.read()
    return out


def swap_survives_kills(tree, tmp):
    """A build killed after any file operation of its swap leaves, once a start has undone
    it, every output wholly the old build's or wholly the new one's; a backup name left taken
    and a packing step still running from a killed build fail no later build."""
    changed = json.loads(json.dumps(PROJECT))
    changed["vars"][0]["coef"] = 2                    # a local table
    changed["vars"][2]["driver"]["reg_addr"] = 4      # gw1's package and the relay row
    changed["proto"]["pump"]["script"] = "log($speed, 1)"  # a local script and gw2's package
    tree.build(changed)
    new = reader_view(tree)
    tree.build(PROJECT)
    old = reader_view(tree)
    check(old != new, "the two builds differ")
    seen, n = [], 0
    while n < 100:
        n += 1
        with open(tree.file, "w") as f:
            json.dump(changed, f)
        r = subprocess.run([BUILD_ONCE, tree.file, tree.local, tree.gateways, KEY, tree.pack], capture_output=True,
                           text=True, timeout=60, env=dict(os.environ, BUILD_SWAP_FAULT=str(n)))
        if r.returncode == 0:
            break
        check(r.returncode == 70, "killed at file operation %d of the swap: %d %r" % (n, r.returncode, r.stderr))
        r = subprocess.run([BUILD_ONCE, "--recover", tree.local], capture_output=True, text=True, timeout=60)
        view = reader_view(tree)
        which = "old" if view == old else "new" if view == new else None
        check(r.returncode == 0 and which is not None,
              "killed at file operation %d of the swap: after a start the outputs are one build's: %r %r" %
              (n, r.stdout, sorted(set(view) ^ set(old)) or [p for p in view if view[p] != old.get(p)]))
        seen.append(which)
        tree.build(PROJECT)
    check(n > 12 and "old" in seen and "new" in seen, "a kill at each of %d file operations: %r" % (n - 1, seen))
    check(reader_view(tree) == new, "the build without a kill makes the new outputs")

    # Backups a killed build left under the names the next swap takes.
    tree.build(PROJECT)
    for p in (tree.vars_file("core"), tree.package("gw1")):
        with open(p + ".old", "w") as f:
            f.write("left by a killed build")
    tree.build(changed)
    check(reader_view(tree) == new, "backup names already taken: the build succeeds and leaves no backup")

    # A packing step of a killed build still runs in its own group, holding the name it was given.
    holder = os.path.join(tmp, "holding_pack.sh")
    pids = os.path.join(tmp, "holding.pid")
    with open(holder, "w") as f:
        f.write('#!/bin/sh\nmkdir "$2"\necho $$ > %s\nexec sleep 60\n' % pids)
    os.chmod(holder, 0o755)
    with open(tree.file, "w") as f:
        json.dump(PROJECT, f)
    killed = subprocess.Popen([BUILD_ONCE, tree.file, tree.local, tree.gateways, KEY, holder],
                              stdout=subprocess.DEVNULL)
    try:
        check(wait_for(lambda: os.path.exists(pids) and os.path.getsize(pids) > 0, 20), "the packing step runs")
        killed.kill()
        killed.wait(10)
        log = tree.build(PROJECT)
        check(log[-3] == "building vars finished", "the next build succeeds beside it: %r" % log[-6:])
        golden(tree, PROJECT)
    finally:
        with open(pids) as f:
            os.killpg(int(f.read()), 9)
        for d, dirs, _ in os.walk(tree.gateways):
            for n in dirs:
                if n.endswith(".new"):
                    os.rmdir(os.path.join(d, n))


def rebuild_triggers(tree, tmp):
    """What the output depends on beyond the build text makes a build real and its output new:
    the package key, the packing script's content, the builder itself; a package that no
    longer matches its signature is made again."""
    vars_dir = os.path.join(tree.local, "vars")

    def real(**kw):
        stamp = os.stat(vars_dir).st_mtime_ns
        time.sleep(0.05)
        log = tree.build(PROJECT, **kw)
        return os.stat(vars_dir).st_mtime_ns != stamp, log

    tree.build(PROJECT)
    check(not real()[0], "an unchanged build replays")
    other = "0ff1ce" * 10 + "abcd"
    built, _ = real(key=other)
    new = os.path.join(tree.gateways, "gw1", package_name("gw1", other) + ".tar.gz")
    check(built and os.path.exists(new) and not os.path.exists(tree.package("gw1")),
          "a new package key builds the packages under their new names")
    check(real()[0], "and the old key builds them back")

    pack = os.path.join(tmp, "pack_copy.sh")
    shutil.copy(tree.pack, pack)
    tree.build(PROJECT, pack=pack)
    with open(pack, "a") as f:
        f.write("# edited\n")
    check(real(pack=pack)[0], "an edited pack.sh builds for real")

    program = os.path.join(tmp, "build_once_newer")
    shutil.copy(BUILD_ONCE, program)
    with open(program, "ab") as f:
        f.write(b"\0")
    check(real(program=program)[0], "another builder program builds for real")

    tree.build(PROJECT)
    os.truncate(tree.package("gw1"), 100)
    built, log = real()
    check(built and any(l.startswith("- 1/2 gw1: ") and l.endswith("...tar.gz") for l in log),
          "a package cut short is made again: %r" % log[-12:])
    golden(tree, PROJECT)


def hostile_names(tmp, pack):
    work = os.path.join(tmp, "hostile")
    os.mkdir(work)
    tree = Tree(work, pack)
    log = tree.build({"vars": [{"name": "a", "gateway": "a;touch pwn"}, {"name": "b", "gateway": ".."},
                               {"name": "c", "gateway": "$(touch pwn2)"}, {"name": "e", "gateway": "gw..1"},
                               {"name": "d", "gateway": "ok"}]}, cwd=work, ok=False)
    check(not os.path.exists(os.path.join(work, "pwn")) and not os.path.exists(os.path.join(work, "pwn2")),
          "no gateway name runs a command")
    check(not os.path.exists(tree.local), "a build with refused names writes nothing")
    check(sum("invalid gateway" in l for l in log) == 4, "each refused name is logged")
    check("build failed: 4 errors" in log and not any("no changes" in l for l in log), "the build fails: %r" % log)


def broken_projects(tree):
    """A build with any error changes no file and says what is wrong and where."""
    tree.build(PROJECT)
    before = tree.mtimes()
    listing = sorted(os.listdir(os.path.join(tree.local, "vars")))
    typo = json.loads(json.dumps(PROJECT))
    typo["proto"]["pump"]["vars"][1]["driver"]["expr"] = "$spede > %limit%"
    missing = json.loads(json.dumps(PROJECT))
    missing["nodes"][1]["proto"] = "pmup"
    for project, errors in (
            (typo, ["|- error: node P1_N1, variable P1_N1_hot, drv_calc column expr: unknown reference $spede",
                    "|- error: node P1_N2, variable P1_N2_hot, drv_calc column expr: unknown reference $spede",
                    "build failed: 2 errors"]),
            (missing, ["|- error: node P1_N2: prototype not found: pmup", "build failed: 1 error"]),
            ({"proto": {"loop": {"vars": [], "a": {"proto": "loop"}, "b": {"proto": "loop"}}},
              "nodes": [{"name": "n", "proto": "loop"}]},
             ["task error: prototype loop includes itself", "build failed: 1 error"]),
            ('{"vars": [\n  {"name": "a"\n   "coef": 1}]}',
             ["task error: invalid json: %s: line 3, column 4: invalid JSON" % tree.file, "build failed: 1 error"]),
            # Each read as a plausible value by a lenient reader: an empty site, a coef of 2.
            ("{'vars': [{'name': 'a'}]}",
             ["task error: invalid json: %s: line 1, column 2: invalid JSON" % tree.file, "build failed: 1 error"]),
            ('{"vars":[{"name":"a","coef":2O}]}',
             ["task error: invalid json: %s: line 1, column 30: invalid JSON" % tree.file, "build failed: 1 error"]),
            # One of two equal names would be taken silently, also inside a prototype.
            ('{"vars": [{"name": "a",\n  "coef": 0.1, "coef": 10}]}',
             ['task error: %s: line 2, column 16: repeated name "coef"' % tree.file, "build failed: 1 error"]),
            ('\n{"vars": [{"name": "a",\n  "coef": 0.1, "coef": 10}]}',
             ['task error: %s: line 3, column 16: repeated name "coef"' % tree.file, "build failed: 1 error"]),
            ('\ufeff{"vars":[{"name":"a","coef":2O}]}',
             ["task error: invalid json: %s: line 1, column 33: invalid JSON" % tree.file, "build failed: 1 error"]),
            # Valid JSON that is no build input built an empty site over every table.
            ("[]", ["task error: %s: not a JSON object" % tree.file, "build failed: 1 error"]),
            ("null", ["task error: %s: not a JSON object" % tree.file, "build failed: 1 error"]),
            ('{"vars": {"name": "a"}}', ['task error: %s: "vars" is not an array' % tree.file, "build failed: 1 error"]),
            ('{"vars": [], "nodes": 5}', ['task error: %s: "nodes" is not an array' % tree.file,
                                          "build failed: 1 error"]),
            ('{"proto":{"p":{"vars":[],"vars":[]}},"nodes":[]}',
             ['task error: %s: line 1, column 26: repeated name "vars"' % tree.file, "build failed: 1 error"]),
            ('{"proto":{"p":{"vars":[{"name":"x","coef":1e}]}},"nodes":[]}',
             ["task error: invalid json: %s: line 1, column 45: invalid JSON" % tree.file, "build failed: 1 error"]),
            ({"proto": {"p": {"vars": [{"name": "x", "driver": {"name": "drv_netbus", "reg_addr": "%a%"}}]}},
              "nodes": [{"name": "n", "proto": "p", "a": "5OO"}]},
             ['|- error: %s, node n, drv_netbus variable n_x, column reg_addr: "5OO" is not a register address '
              '(0 to 65535)' % tree.file, "build failed: 1 error"])):
        log = tree.build(project, ok=False)
        check([l for l in log if "error" in l] == errors, "the errors of the build: %r" % log)
        check(log[-2:] == ["-----", "signal: building_vars_finished"], "the build still ends: %r" % log[-3:])
        check(tree.mtimes() == before, "a failed build leaves the files")
        check(sorted(os.listdir(os.path.join(tree.local, "vars"))) == listing, "and deletes none")


def tree_files(tmp, pack):
    """Tree files that are not plain JSON fail the build by name: a FIFO (read without waiting),
    JSON that does not parse (line and column)."""
    projects = os.path.join(tmp, "fifo", "projects")
    proto = os.path.join(projects, "p", "prototypes", "x.prototype")
    os.makedirs(proto)
    os.makedirs(os.path.join(projects, "p", "nodes", "f.node"))
    with open(os.path.join(projects, "p", "@prop.json"), "w") as f:
        f.write('{"id": 1}')
    # A lenient reader renamed every variable of this project P0_...
    os.makedirs(os.path.join(projects, "q"))
    with open(os.path.join(projects, "q", "@prop.json"), "w") as f:
        f.write("{'id': 1, 'tags': 'example'}")
    with open(os.path.join(proto, "@content.json"), "w") as f:
        f.write('{"params": [],\n "_drivers": {"drv_calc": [{"name": "a"\n  "drv_expr": "1"}]}}')
    os.mkfifo(os.path.join(projects, "p", "nodes", "f.node", "@prop.json"))
    # Folders nested beyond PATH_MAX, made one level at a time from the one above.
    fd = os.open(os.path.join(projects, "p", "nodes"), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(18):
        os.mkdir("d" * 250, dir_fd=fd)
        fd2 = os.open("d" * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = fd2
    os.close(fd)
    data = os.path.join(tmp, "fifo", "data")
    r = subprocess.run([BUILD_ONCE, "--projects", projects, data, os.path.join(data, "gateways"), KEY, pack],
                       capture_output=True, text=True, timeout=30)
    errors = [l[:60] if "path longer" in l else l for l in r.stdout.splitlines() if "error" in l]
    check(r.returncode == 1 and errors == [
        "|||- error: p/prototypes/x.prototype/@content.json: line 3, column 3: invalid JSON",
        "|||- error: path longer than 4095 bytes: p/nodes/ddddddddddd",
        "|||- error: p/nodes/f.node/@prop.json: not a regular file",
        "|||- error: q/@prop.json: line 1, column 2: invalid JSON",
        "build failed: 4 errors"], "tree file errors: %r" % [e[:120] for e in errors])
    check(not os.path.exists(data), "nothing written")
    subprocess.run(["rm", "-rf", os.path.join(tmp, "fifo")], check=True)


def daemons_load(tmp):
    """The local tables of a build, loaded by the installed core and drv_netbus."""
    prefix = os.path.join(tmp, "gw")
    install(prefix)
    pack = os.path.join(prefix, "apps", "builder", "pack.sh")
    check(os.access(pack, os.X_OK), "pack.sh is installed beside the builder")
    tree = Tree(prefix, pack)
    project = {"vars": [
        {"name": "level", "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": 0, "period": 500,
                                     "format": "int16", "node": {"name": "plc", "host": "127.0.0.1", "port": 9}},
         "coef": 0.5},
        {"name": "pump", "driver": {"name": "drv_netbus", "reg_type": "CL", "reg_addr": 1, "period": 500,
                                    "format": "int16", "node": {"name": "plc"}}}]}
    tree.build(project)
    with open(tree.vars_file("core")) as f:
        sig = f.read()[14:78]
    with open(os.path.join(prefix, "apps", "core", "services.json"), "w") as f:
        json.dump([{"name": "drv_netbus", "unix_socket": "drv_netbus.us", "timeout": 1000}], f)
    tables_loaded(prefix, ["level", "pump"], sig, check)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pack = os.path.join(os.environ.get("SOURCE_DIR", "."), "backend", "builder", "pack.sh")
        tree = Tree(os.path.join(tmp, "tree"), pack)
        os.mkdir(tree.root)
        rebuilds(tree)
        replays(tree)
        all_or_nothing(tree, tmp)
        swap_survives_kills(tree, tmp)
        rebuild_triggers(tree, tmp)
        broken_projects(tree)
        hostile_names(tmp, pack)
        tree_files(tmp, pack)
        daemons_load(tmp)
    finish()


main()
