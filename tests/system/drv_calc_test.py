#!/usr/bin/python3
"""drv_calc between the real core (the test driver behind it) and the stand-in "server":
expressions over core variables in their error modes, a counter over two core variables, one
of them named twice, that counts none of core's re-sent values at reloads and reconnects,
writes forwarded to the core with the driver's error relayed, limits, generators, clock
values, echo times of loopback and of a namespace without a network, aggregates with their
options and their resubscription after the server restarts, the loss of the core, and a result
that is not a finite number reaching a subscriber as an error instead of a good 0."""
import datetime
import errno
import os
import time

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import Client, error_code, status
from proc_util import Proc, scratch, table_of, write_json

CALC = os.path.join(BUILD, "backend", "drv_calc", "drv_calc")
CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
SERVER = os.path.join(BUILD, "backend", "test_server", "test_server")

DRIVER_VARS = [{"name": "t0"}, {"name": "t1", "fail": 4321}, {"name": "t2"}, {"name": "t3"}]
CORE_VARS = [dict(name="c%d" % i, nodeid=0, varid=i) for i in range(4)]
AG_QUOTE = 'pl"x_y_count'
CALC_VARS = [
    dict(name="e_plus", expr="$0 * 2"),                       # 0
    dict(name="e_good", expr="$2 + 1", expr_unrel=1),         # 1
    dict(name="e_any", expr="$2 + 1", expr_unrel=2),          # 2
    dict(name="e_check", expr="$2 + 1"),                      # 3
    dict(name="fwd_fail", expr="$V1"),                        # 4
    dict(name="fwd", expr="$V3", max=100),                    # 5
    dict(name="counter", expr="$0 + $V0 + $V2", counter=1),   # 6
    dict(name="gen", calc="incr", delta=2, min=0, max=5, period=1000),  # 7
    dict(name="wday", time="wday"),                           # 8
    dict(name="zone", time="zone"),                           # 9
    dict(name="ping_ok", ping="127.0.0.1", period=300),       # 10
    dict(name="ping_never", ping="127.0.0.2", retries=0, period=200),  # 11
    dict(name="plant_line1_sum", aggr="hot", aggr_function="sum", period=200),  # 12
    dict(name=AG_QUOTE, aggr_function="count", aggr_scope="project", period=200),  # 13
    dict(name="plain", min=-10, max=10),                      # 14
    # $V references take a value not received yet as 0, so no row waits for the other index,
    # and a row in error adds too: checked across reloads only.
    dict(name="counter_v", expr="$V0 + $V2", counter=1),      # 15
    dict(name="e_inv", expr="1 / ($0 - 3)"),                  # 16 infinite at t0 = 3
]


def value_error(client, name):
    return status(client, name).get(name)


def settles(client, name, want, seconds=5):
    ok = wait_for(lambda: value_error(client, name) == want, seconds)
    check(ok, "%s becomes %r: %r" % (name, want, value_error(client, name)))


def core_values(calc, drv):
    """Returns the counter's sum after its rows so far; it only counts from its first good row."""
    drv.call("change", {"t0": 3, "t2": 4})
    settles(calc, "e_plus", (6, 0))
    settles(calc, "e_check", (5, 0))
    time.sleep(0.3)
    base = value_error(calc, "counter")[0]
    drv.call("change", {"t0": 5})
    settles(calc, "e_plus", (10, 0))
    settles(calc, "counter", (base + 14, 0))  # 5 + 5 + 4 once per row, though core index 0 is named twice
    time.sleep(0.3)
    check(value_error(calc, "counter") == (base + 14, 0), "the counter added its row once")
    return base + 14


def not_finite(sub):
    """1 / ($0 - 3) went infinite at t0 = 3 and back to 0.5 at t0 = 5 (core_values). JSON has no
    infinity: a good row would read 0. It comes as an error over the value it had."""
    rows = lambda: [(r[2], r[3]) for r in sub.rows() if r[0] == 16]
    sub.until(lambda: rows()[-1:] == [(0.5, 0)], 5)
    seen = rows()
    bad = [i for i, r in enumerate(seen) if r[1] == 4007]
    check(len(bad) == 1 and seen[bad[0]][0] == (seen[bad[0] - 1][0] if bad[0] else 0) and seen[-1] == (0.5, 0),
          "the infinite result is error 4007 over the value kept, then 0.5 clears it: %r" % seen)


def reloads(calc, proc, total):
    """Core re-sends the current values of both indexes after each load: nothing changed there."""
    total_v = value_error(calc, "counter_v")
    for n in range(2):
        renewals = proc.count("resubscribe_core")
        write_json(proc.vars, table_of(CALC_VARS))
        check(wait_for(lambda: proc.count("resubscribe_core") > renewals, 5), "reload %d subscribes again" % n)
        time.sleep(0.5)
        now = value_error(calc, "counter"), value_error(calc, "counter_v")
        check(now == ((total, 0), total_v), "reload %d counts nothing: %r" % (n, now))


def writes(calc, proc):
    a = calc.call("set", {"var": "fwd_fail", "value": 7})
    check(error_code(a) == 4321 and a["error"].get("message") == "device refused",
          "the driver's refusal reaches the client through core with its message: %r" % a)
    a = calc.call("set", {"var": "fwd", "value": 5})
    check(error_code(a) == 0 and "result" in a, "a forwarded write succeeds: %r" % a)
    settles(calc, "fwd", (5, 0))
    text = proc.text()
    check("SET error: device refused" in text and "SET complete" in text, "both answers are logged")
    a = calc.call("set", {"var": "fwd", "value": 150})
    check(error_code(a) == 4112, "above max is refused before the core: %r" % a)
    # The bounds themselves are allowed; just past them is not.
    cases = [("plain", 10, 0), ("plain", -10, 0), ("plain", 3, 0), ("plain", 10.001, 4112), ("plain", -10.001, 4111),
             ("plain", 11, 4112), ("plain", -11, 4111), ("e_plus", 1, 4002), ("wday", 1, 4002)]
    for name, value, code in cases:
        a = calc.call("set", {"var": name, "value": value})
        check(error_code(a) == code, "set %s = %r answers %r: %r" % (name, value, code, a))
    settles(calc, "plain", (3, 0))
    check(value_error(calc, "fwd") == (5, 0), "a refused write leaves the forwarded value")


def generators_and_clocks(calc, sub):
    """sub subscribed to "gen" right after the start, before its second step."""
    sub.until(lambda: [r[2] for r in sub.rows() if r[0] == 7][-1:] == [5], 10)
    time.sleep(1)
    seen = [r[2] for r in sub.rows() if r[0] == 7]
    check(seen == sorted(seen) and set(seen) <= {0, 2, 4, 5} and seen[-2:] == [4, 5],
          "incr by 2 in [0, 5] goes 0, 2, 4, 5 and stays: %r" % seen)
    now = datetime.datetime.now().astimezone()
    check(value_error(calc, "wday") == (now.isoweekday(), 0), "wday is Monday 1 .. Sunday 7: %r"
          % (value_error(calc, "wday"),))
    minutes = int(now.utcoffset().total_seconds() / 60)
    check(value_error(calc, "zone") == (minutes, 0), "zone in minutes: %r" % (value_error(calc, "zone"),))


def pings(calc, proc):
    ok = wait_for(lambda: (value_error(calc, "ping_ok") or (0, 1))[0] >= 1, 5)
    check(ok and value_error(calc, "ping_ok")[1] == 0, "loopback answers: %r" % (value_error(calc, "ping_ok"),))
    text = proc.text()
    check("ping -> 127.0.0.1, 1 of 1 retries" in text and "pong <- 127.0.0.1, dt <= " in text,
          "attempt and answer are logged")
    check("ping -> 127.0.0.2" not in text and value_error(calc, "ping_never") == (0, 0),
          "retries 0 never sends: %r" % (value_error(calc, "ping_never"),))


def text_has(proc, what, times):
    return proc.text().count(what) >= times


def log_seconds(line):
    """The time of day of a log line ("Dec 14 15:58:11.341  APP ...") in seconds."""
    h, m, sec = line.split()[2].split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


# A namespace of its own, its loopback up and answering no echo: no route leaves it, and
# 127.0.0.1 is silent.
SILENT_NET = ("unshare", "-n", "sh", "-c",
              'ip link set lo up && echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all && exec "$0"')


def failing_ping(tmp):
    services = [{"name": "core", "unix_socket": "none.us", "timeout": 1000}]
    rows = [dict(name="p", ping="10.1.2.3", retries=3, timeout=100, period=1000),
            dict(name="q", ping="10.1.2.4", retries=1, timeout=100, ping_noerror=1, period=1000),
            dict(name="s", ping="127.0.0.1", retries=2, timeout=400, period=1000)]
    proc = Proc(tmp, "calc_nonet", CALC, table_of(rows), services, argv_prefix=SILENT_NET)
    try:
        c = Client(proc.sock("drv_calc.us"))
        wait_for(lambda: text_has(proc, "10.1.2.3, 2 of 3 retries", 2) and text_has(proc, "ping 127.0.0.1 error", 1), 6)
        p, q, s = value_error(c, "p"), value_error(c, "q"), value_error(c, "s")
        # The network layer drops the socket after the failed send: a retry on it would show a
        # bad descriptor (9) instead of the cause.
        check(p == (0, errno.ENETUNREACH), "a failed cycle gives 0 with the send's error: %r" % (p,))
        check(q == (0, 0), "ping_noerror gives 0 without an error: %r" % (q,))
        check(s == (0, 2308), "a silent host gives the request time-out: %r" % (s,))
        text = proc.text()
        lines = [l.split("ping -> ")[1] for l in text.splitlines() if "ping -> 10.1.2.3" in l]
        check(lines[:4] == ["10.1.2.3, %d of 3 retries" % n for n in (1, 2, 3, 1)],
              "three attempts of three, then the next cycle: %r" % lines)
        cycle = text[text.find("10.1.2.3, 1 of 3 retries"):]
        check(cycle.find("ping 10.1.2.3 error: ") > cycle.find("10.1.2.3, 3 of 3 retries") > 0,
              "the error follows the third")
        check("ping 10.1.2.4 fails" in text, "the ping_noerror failure is logged")
        silent = [l for l in text.splitlines() if "ping -> 127.0.0.1" in l or "ping 127.0.0.1 error" in l][:3]
        gaps = [(log_seconds(b) - log_seconds(a)) % 86400 for a, b in zip(silent, silent[1:])]
        check(len(gaps) == 2 and min(gaps) >= 0.4, "each attempt waits its 400 ms time-out: %r" % silent)
        c.close()
    finally:
        check(proc.stop() == 0, "the namespaced drv_calc stops cleanly")


def aggregates(calc, server):
    srv = Client(server.sock("server.us"))
    for name, value, tags in [("plant_line1_a", 2, "hot"), ("plant_line1_b", 3, "hot,wet"),
                              ("plant_line2_c", 10, "hot"), ("plant_line1_d", 100, "cold"), ('pl"x_m', 1, "")]:
        srv.call("put", {"name": name, "value": value, "tags": tags})
    settles(calc, "plant_line1_sum", (5, 0))
    settles(calc, AG_QUOTE, (1, 0))
    subs = {s["id"]: s["options"] for s in srv.call("subscriptions", {}).get("result") or []}
    o = subs.get("plant_line1_sum") or {}
    check(o == {"tag_filter": "hot", "function": "sum", "val_filter": None, "val_expr": None,
                "prefix": "plant_line1_", "cron": None, "unrel": 0, "period": 200, "var": "plant_line1_sum"},
          "the subscription options: %r" % o)
    check((subs.get(AG_QUOTE) or {}).get("prefix") == 'pl"x_', "a quote in a name stays valid JSON: %r" % subs)
    srv.close()


def server_restart(calc, server):
    check(server.stop() == 0, "the server stops cleanly")
    time.sleep(0.5)
    check(value_error(calc, "e_plus") == (10, 0), "another peer's loss leaves core data alone")
    check(value_error(calc, "plant_line1_sum") == (5, 0), "aggregates keep their values while the server is away")
    server.start()
    srv = Client(server.sock("server.us"))
    srv.call("put", {"name": "plant_line1_z", "value": 7, "tags": "hot"})
    settles(calc, "plant_line1_sum", (7, 0), 8)
    srv.close()


def core_loss(calc, core, drv, total):
    check(core.stop() == 0, "the core stops cleanly")
    settles(calc, "e_plus", (10, 4005))
    settles(calc, "counter", (total, 4114))
    a = calc.call("set", {"var": "fwd", "value": 1})
    check(error_code(a) == 2450, "a forwarded write without the core fails as the link reports: %r" % a)
    core.start()
    settles(calc, "counter", (total, 0), 10)  # its first row after the loss only clears the error
    time.sleep(0.5)
    check(value_error(calc, "counter") == (total, 0), "nor does the second index's re-sent value add: %r"
          % (value_error(calc, "counter"),))
    drv.call("change", {"t0": 6})
    settles(calc, "e_plus", (12, 0))
    settles(calc, "counter", (total + 16, 0))


def unreliable(calc, driver):
    check(driver.stop() == 0, "the test driver stops cleanly")
    settles(calc, "e_check", (5, 4005))
    settles(calc, "e_good", (1, 0))
    settles(calc, "e_any", (5, 0))


def no_core(tmp):
    proc = Proc(tmp, "calc_nocore", CALC, table_of([dict(name="x")]), [{"name": "server", "unix_socket": "none.us"}])
    rc = proc.proc.wait(timeout=10)
    check(rc != 0 and "core" in proc.text(), "no core service: exit %r, %r" % (rc, proc.text()[-200:]))


def sanitizer_reports(procs):
    return [p.root for p in procs if "Sanitizer" in p.text() or "runtime error:" in p.text()]


def main():
    with scratch("drv_calc_test_") as (tmp, procs):
        driver = Proc(tmp, "drv_t", DRIVER, table_of(DRIVER_VARS))
        core = Proc(tmp, "core", CORE, table_of(CORE_VARS, [{"name": "drv_t"}]),
                    [{"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 500}])
        server = Proc(tmp, "server", SERVER)
        procs += [driver, core, server]
        drv = Client(driver.sock("test_driver.us"))
        calc_proc = Proc(tmp, "calc", CALC, table_of(CALC_VARS),
                         services=[{"name": "core", "unix_socket": "../core/core.us", "timeout": 500},
                                   {"name": "server", "unix_socket": "../server/server.us", "timeout": 500}])
        procs.append(calc_proc)
        calc = Client(calc_proc.sock("drv_calc.us"))
        gen_sub = Client(calc_proc.sock("drv_calc.us"))
        # The socket opens before the table is loaded: a subscription sent earlier names no "gen".
        check(wait_for(lambda: value_error(calc, "gen") is not None), "drv_calc loaded its table")
        gen_sub.subscribe({"vars": ["gen"], "as_index": 1})
        inv_sub = Client(calc_proc.sock("drv_calc.us"))
        inv_sub.subscribe({"vars": ["e_inv"], "as_index": 1})
        total = core_values(calc, drv)
        not_finite(inv_sub)
        inv_sub.close()
        writes(calc, calc_proc)
        generators_and_clocks(calc, gen_sub)
        gen_sub.close()
        reloads(calc, calc_proc, total)
        if os.geteuid() == 0:  # raw ICMP sockets and network namespaces
            pings(calc, calc_proc)
        aggregates(calc, server)
        server_restart(calc, server)
        core_loss(calc, core, drv, total)
        unreliable(calc, driver)
        calc.close()
        drv.close()
        check(calc_proc.stop() == 0, "drv_calc stops cleanly")
        if os.geteuid() == 0:
            failing_ping(tmp)
        no_core(tmp)
        check(not sanitizer_reports(procs), "no sanitizer reports: %r" % sanitizer_reports(procs))
    finish()


main()
