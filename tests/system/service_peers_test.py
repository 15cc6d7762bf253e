#!/usr/bin/python3
"""Two daemons joined through "services.json", once over the UNIX socket and once over
WebSocket: the first asks the second through its "peer" method, the second is killed and
started again, and the first reconnects by itself and asks it again."""
import json
import os
import shutil
import signal
import tempfile

from daemon_util import Bnry, Daemon, check, failures, finish, free_port, make_dir, set_keys, wait_for

# The peer connection's connect, reconnect and request time-out, short so a restart is seen soon.
PEER_TIMEOUT_MS = 1000
PARAMS = {"list": [1, "two", None], "nested": {"x": 2.5}}


def ask(client, rid, name, what):
    """The caller's answer to "peer" for the named service, or None when the socket failed."""
    try:
        return client.call(rid, "peer", {"name": name, "params": PARAMS})
    except (OSError, EOFError, ValueError) as e:
        check(False, "%s: %r" % (what, e))
        return None


def echoed(resp, rid):
    return resp is not None and resp.get("id") == str(rid) and resp.get("result") == PARAMS


def start_callee(root, kind, port):
    if kind == "ws":
        set_keys(root, logger_enabled=1, listen_tcp_port=1, tcp_port=port)
    else:
        set_keys(root, logger_enabled=1)
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "%s: callee started" % kind)
    return d


def pair(tmp, kind):
    callee_root = make_dir(tmp, kind + "_callee")
    caller_root = make_dir(tmp, kind + "_caller")
    port = free_port()
    entry = {"name": "callee", "timeout": PEER_TIMEOUT_MS}
    if kind == "ws":
        entry["port"] = port  # the host is left to its default, the loopback name
    else:
        entry["unix_socket"] = os.path.join(callee_root, "test_daemon.us")
    json.dump([entry], open(os.path.join(caller_root, "services.json"), "w"))
    set_keys(caller_root, logger_enabled=1)

    callee = start_callee(callee_root, kind, port)
    caller = Daemon(caller_root)
    client = None
    try:
        check(wait_for(lambda: "service connected: callee" in caller.text()), "%s: caller connects" % kind)
        check(os.path.exists(os.path.join(caller_root, "test_daemon.us")), "%s: caller socket open" % kind)
        client = Bnry(os.path.join(caller_root, "test_daemon.us"))

        check(echoed(ask(client, 1, "callee", kind), 1), "%s: echo through the peer" % kind)
        check("RQST | -> ECHO:" in callee.text(), "%s: the callee served the echo" % kind)
        resp = ask(client, 2, "nobody", kind)
        check(resp is not None and resp.get("error", {}).get("code") == 2456,
              "%s: an unknown peer is a params error: %r" % (kind, resp))

        check(callee.stop(signal.SIGKILL) == -signal.SIGKILL, "%s: callee killed" % kind)
        check(wait_for(lambda: "service disconnected: callee" in caller.text()), "%s: loss logged" % kind)
        check(wait_for(lambda: "hook disconnect callee" in caller.text()), "%s: disconnect hook ran" % kind)
        # Asked while the peer is away: never sent, failed by the caller's tick, passed back.
        resp = ask(client, 3, "callee", kind)
        error = (resp or {}).get("error", {})
        check(error.get("code") == 2450 and error.get("message") == "NS_RPC_ERROR_DISCONNECTED",
              "%s: a call while the peer is away fails as disconnected: %r" % (kind, resp))

        # Started again in place: a UNIX socket file left by the killed run must not stop it.
        callee = start_callee(callee_root, kind, port)
        check("previous instance was crashed" in callee.text(), "%s: callee restart sees the crash" % kind)
        check(wait_for(lambda: caller.text().count("service connected: callee") == 2, 10.0),
              "%s: caller reconnects by itself" % kind)
        check(caller.text().count("hook connect callee") == 2, "%s: connect hook ran again" % kind)
        check(echoed(ask(client, 4, "callee", kind), 4), "%s: echo through the peer after its restart" % kind)
        check(caller.proc.poll() is None, "%s: caller alive throughout" % kind)
    finally:
        if client:
            client.close()
        check(caller.stop() == 0, "%s: caller stops" % kind)
        check(callee.stop() == 0, "%s: callee stops" % kind)
    if any(f.startswith(kind + ":") for f in failures):
        print(caller.text()[-4000:])


def main():
    tmp = tempfile.mkdtemp(prefix="service_peers_test_")
    try:
        for kind in ("unix", "ws"):
            pair(tmp, kind)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
