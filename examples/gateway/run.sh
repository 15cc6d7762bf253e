#!/bin/sh
# Starts or stops a gateway on an installed tree, by default the example gateway:
#   run.sh start [PREFIX] [--project DIR] [--no-device]
#                           copy the example's configuration into PREFIX (kept when already
#                           there) and a project tree into PREFIX/data/projects, start the
#                           example's field device and builder, have builder build the variable
#                           files from the projects, then start drv_netbus, drv_shell,
#                           drv_locate (only when a gpsd answers on 127.0.0.1:2947), core,
#                           drv_calc, drv_alert, trends, bus_export and journal, in that order,
#                           and return once core has reached every driver started
#   run.sh stop [PREFIX]    stop them in the reverse order, builder last, and wait for each to exit
#   run.sh build [PREFIX] [--project DIR]
#                           build the projects in PREFIX/data/projects again (after an edit);
#                           the running daemons reload the files that changed
# The project tree is DIR, copied to PREFIX/data/projects/<its name> unless a project of that
# name is there; without --project it is the example's (../project/plant), copied only into a
# tree that has no project yet. --no-device starts no example field device (port 1502).
# PREFIX defaults to /opt/gateway (where "cmake --install" put the programs). The daemons run
# with PREFIX/run as working directory, so their UNIX sockets meet there. EMULATOR, when set, is
# put before each program (e.g. EMULATOR="qemu-arm -L /" runs an armhf tree on a PC).
set -e
usage() {
    echo "usage: $0 start|stop|build [PREFIX] [--project DIR] [--no-device]" >&2
    exit 2
}
cmd=${1:-start}
[ $# -gt 0 ] && shift
prefix=/opt/gateway
case "$1" in --*|"") ;; *) prefix=$1; shift ;; esac
# The daemons start in PREFIX/run: a relative PREFIX would be taken from there.
case "$prefix" in /*) ;; *) [ -d "$prefix" ] && prefix=$(cd "$prefix" && pwd) || prefix="$PWD/$prefix" ;; esac
project=
device=1
started=
while [ $# -gt 0 ]; do
    case "$1" in
    --project) [ $# -gt 1 ] || usage; project=$2; shift 2 ;;
    --no-device) device=; shift ;;
    *) usage ;;
    esac
done
if [ -n "$project" ]; then
    [ -f "$project/@prop.json" ] || { echo "$project is no project tree: it has no @prop.json" >&2; exit 1; }
    project=$(cd "$project" && pwd)
fi
here=$(cd "$(dirname "$0")" && pwd)
run="$prefix/run"
PY=/usr/bin/python3

# A daemon that ends at its start (a port in use, a socket path another daemon holds) says why
# on its output and in its log: the last lines of its output are shown.
wait_socket() {
    name=${1%.us}
    i=0
    while [ ! -S "$run/$1" ] && [ $i -lt 100 ] && kill -0 "$(cat "$run/$name.pid")" 2>/dev/null; do
        sleep 0.1; i=$((i + 1))
    done
    [ -S "$run/$1" ] && kill -0 "$(cat "$run/$name.pid")" 2>/dev/null && return
    tail -n 3 "$run/$name.out" >&2
    echo "$name did not come up; see $prefix/apps/$name/logs and $run/$name.out" >&2
    exit 1
}

start_one() {  # name, command...
    name=$1; shift
    if [ -f "$run/$name.pid" ] && kill -0 "$(cat "$run/$name.pid")" 2>/dev/null; then
        echo "$name already running"; return
    fi
    (cd "$run" && exec "$@" >"$run/$name.out" 2>&1) &
    echo $! >"$run/$name.pid"
    echo "started $name (pid $!)"
}

stop_one() {
    [ -f "$run/$1.pid" ] || return 0
    pid=$(cat "$run/$1.pid")
    if kill "$pid" 2>/dev/null; then
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$pid" 2>/dev/null || true
        echo "stopped $1"
    fi
    rm -f "$run/$1.pid"
}

reverse() {
    out=
    for w in "$@"; do out="$w $out"; done
    echo $out
}

# Drivers before core, core before the programs that follow it. drv_locate starts only when a
# gpsd answers on the port the project's GPS node names.
DAEMONS="drv_netbus drv_shell drv_locate core drv_calc drv_alert trends bus_export journal"
GPSD_PORT=2947

gpsd_answers() {
    $PY -c "import socket; socket.create_connection(('127.0.0.1', $GPSD_PORT), 1).close()" 2>/dev/null
}

# A program's key: its "config.cfg", else its "config.default", else the given default.
key() {  # program, key, default
    v=$(sed -n "s/^$2=//p" "$prefix/apps/$1/config.cfg" "$prefix/apps/$1/config.default" 2>/dev/null | head -n 1)
    echo "${v:-$3}"
}

# builder up (when it is not), then one build of the project tree to its end.
build() {
    start_one builder $EMULATOR "$prefix/apps/builder/builder"
    wait_socket builder.us
    $PY "$here/build.py" "$(key builder tcp_port 11303)" 60 || { echo "the build failed (its errors above); the daemons keep their tables" >&2; exit 1; }
}

install_config() {
    mkdir -p "$run" "$prefix/data/vars" "$prefix/data/projects"
    # The example's configuration and project, without overwriting what the user changed since.
    (cd "$here" && find apps -type f) | while read -r f; do
        [ -e "$prefix/$f" ] || { mkdir -p "$(dirname "$prefix/$f")"; cp "$here/$f" "$prefix/$f"; }
    done
    if [ -n "$project" ]; then
        dest="$prefix/data/projects/$(basename "$project")"
        [ -e "$dest" ] || cp -R "$project" "$dest"
    elif [ -z "$(ls -A "$prefix/data/projects")" ]; then
        cp -R "$here/../project/plant" "$prefix/data/projects/"
    fi
}

case "$cmd" in
start)
    for p in builder $DAEMONS; do
        [ -x "$prefix/apps/$p/$p" ] || { echo "$prefix/apps/$p/$p missing: install first" >&2; exit 1; }
    done
    install_config
    [ -z "$device" ] || start_one device $PY "$here/device.py" 1502
    build
    for p in $DAEMONS; do
        if [ $p = drv_locate ] && ! gpsd_answers; then
            echo "no gpsd on 127.0.0.1:$GPSD_PORT: drv_locate not started"
            continue
        fi
        start_one $p $EMULATOR "$prefix/apps/$p/$p"
        wait_socket $p.us
        started="$started $p"
    done
    # core reaches a driver started after it (drv_calc, drv_alert) only at its next attempt, up
    # to a service "timeout" (2 s) later, and answers writes to it with 4106 until then: return
    # only once core has every driver that runs.
    vars=$(key core vars_file ../../data/vars/core.json)
    case "$vars" in /*) ;; *) vars="$prefix/apps/core/$vars" ;; esac
    $PY "$here/linked.py" "$run/core.us" "$vars" 20 $started || { echo "see $prefix/apps/core/logs" >&2; exit 1; }
    echo "core has every driver"
    ;;
build)
    [ -x "$prefix/apps/builder/builder" ] || { echo "$prefix/apps/builder/builder missing: install first" >&2; exit 1; }
    install_config
    build
    ;;
stop)
    for p in $(reverse $DAEMONS); do
        stop_one $p
    done
    stop_one builder
    stop_one device
    ;;
*)
    usage
    ;;
esac
