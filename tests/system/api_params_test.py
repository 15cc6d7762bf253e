#!/usr/bin/python3
"""Every declared parameter of every method of core and of a driver, given each JSON type (null
included), over the UNIX socket and over WebSocket with API logging on: each request gets an
answer with its own id and the daemon lives on. The API log line of a request shows the text of
every declared parameter, which a null does not have."""
import json
import os
import shutil
import subprocess
import tempfile

from daemon_util import BUILD, Bnry, Daemon, Ws, check, finish, free_port, wait_for

PROGRAMS = [os.path.join(BUILD, "backend", "core", "core"),
            os.path.join(BUILD, "backend", "test_driver", "test_driver")]
VALUES = [None, True, False, 0, -1, 2.5, 1e300, "", "x", "0", [], [None], [1, "x", None], {}, {"a": None}]
VARS = {"signature": "0123456789ABCDEF" * 4, "keys": {"vars": ["name"], "nodes": []},
        "rows": {"vars": [["a"], ["b"]], "nodes": []}}


class Program(Daemon):
    def __init__(self, tmp, exe):
        self.root = os.path.join(tmp, os.path.basename(exe))
        os.mkdir(self.root)
        shutil.copy(exe, self.root)
        self.port = free_port()
        json.dump(VARS, open(os.path.join(self.root, "vars.json"), "w"))
        keys = dict(logger_enabled=1, log_api=1, log_app=1, vars_file="vars.json", listen_tcp_port=1,
                    tcp_port=self.port, poll_interval=20)
        open(os.path.join(self.root, "config.cfg"), "w").write("".join("%s=%s\n" % kv for kv in keys.items()))
        self.out = os.path.join(self.root, "out.txt")
        with open(self.out, "w") as f:
            self.proc = subprocess.Popen([os.path.join(self.root, os.path.basename(exe))], cwd=self.root,
                                         stdout=f, stderr=subprocess.STDOUT)

    def socket_path(self):
        names = [n for n in os.listdir(self.root) if n.endswith(".us")]
        return os.path.join(self.root, names[0]) if names else None


def methods(client):
    """name -> declared parameters, from the "api" answer."""
    return client.call("api", "api").get("result", {}).get("request_methods", {})


# Methods whose params a client cannot learn from their names: "exist" takes its params whole.
TAKES = {"exist": ["params"], "varinfo": ["var"], "status": ["vars"], "set": ["var", "value", "payload"]}


def probe(program, client, kind):
    """Each parameter of each method with each value; False once the daemon stopped answering."""
    n = 0
    declared = methods(client)
    for method, want in TAKES.items():
        check(declared.get(method) == want, "%s over %s: api describes %s as taking %r, not %r" %
              (program, kind, method, declared.get(method), want))
    for method, params in sorted(declared.items()):
        for param in params:
            for value in VALUES:
                n += 1
                rid = "%s-%d" % (kind, n)
                try:
                    answer = client.call(rid, method, {param: value})
                except (OSError, EOFError, ValueError) as e:
                    check(False, "%s %s %s=%r over %s: no answer (%s)" % (program, method, param, value, kind, e))
                    return False
                # Subscriptions may send data first; the answer is the message with our id.
                while "method" in answer:
                    answer = client.recv()
                check(answer.get("id") == rid and ("result" in answer or "error" in answer),
                      "%s %s %s=%r over %s: answer %r" % (program, method, param, value, kind, answer))
    check(n > 50, "%s over %s: the api answer lists methods and parameters (%d requests)" % (program, kind, n))
    # An id is answered whole: one holding a NUL was answered with the text before it.
    for rid in ("\u0000x", "a\u0000"):
        answer = client.call(rid, "api")
        check(answer.get("id") == rid and "result" in answer,
              "%s over %s: request id %r answered whole: %r" % (program, kind, rid, answer))
    return True


def main():
    with tempfile.TemporaryDirectory(prefix="api_params_test_") as tmp:
        for exe in PROGRAMS:
            p = Program(tmp, exe)
            name = os.path.basename(exe)
            try:
                check(wait_for(p.socket_path, 8), "%s made its UNIX socket" % name)
                for kind, connect in (("unix", lambda: Bnry(p.socket_path())), ("ws", lambda: Ws(p.port))):
                    client = connect()
                    if not probe(name, client, kind):
                        break
                    client.close()
                check(p.proc.poll() is None, "%s still runs" % name)
                check(" API " in p.text() and "RQST" in p.text(), "%s wrote API lines" % name)
                check(any("VARINFO:" in l and ", var: x" in l for l in p.text().splitlines()),
                      "%s: the API line of varinfo shows the variable asked for" % name)
            finally:
                rc = p.stop()
                check(rc == 0, "%s stopped cleanly (status %r)" % (name, rc))


if __name__ == "__main__":
    main()
    finish()
