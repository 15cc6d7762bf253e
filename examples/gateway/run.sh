#!/bin/sh
# Starts or stops the example gateway on an installed tree:
#   run.sh start [PREFIX]   copy the example's configuration into PREFIX and the example project
#                           tree (../project) into PREFIX/data/projects (both kept when already
#                           there), start the field device and builder, have builder build the
#                           variable files from the tree, then start drv_netbus, drv_shell,
#                           drv_locate (only when a gpsd answers on 127.0.0.1:2947), core,
#                           drv_calc, drv_alert, trends, bus_export and journal, in that order
#   run.sh stop [PREFIX]    stop them in the reverse order, builder last, and wait for each to exit
#   run.sh build [PREFIX]   build the project tree in PREFIX/data/projects again (after an edit);
#                           the running daemons reload the files that changed
# PREFIX defaults to /opt/gateway (where "cmake --install" put the programs). The daemons run
# with PREFIX/run as working directory, so their UNIX sockets meet there. EMULATOR, when set, is
# put before each program (e.g. EMULATOR="qemu-arm -L /" runs an armhf tree on a PC).
set -e
cmd=${1:-start}
prefix=${2:-/opt/gateway}
here=$(cd "$(dirname "$0")" && pwd)
run="$prefix/run"
PY=/usr/bin/python3

wait_socket() {
    i=0
    while [ ! -S "$run/$1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -S "$run/$1" ] || { echo "$1 did not come up; see $prefix/apps/${1%.us}/logs" >&2; exit 1; }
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

# builder up (when it is not), then one build of the project tree to its end.
build() {
    start_one builder $EMULATOR "$prefix/apps/builder/builder"
    wait_socket builder.us
    $PY "$here/build.py" 11303 60 || { echo "the build failed (its errors above); the daemons keep their tables" >&2; exit 1; }
}

install_config() {
    mkdir -p "$run" "$prefix/data/vars" "$prefix/data/projects"
    # The example's configuration and project, without overwriting what the user changed since.
    (cd "$here" && find apps -type f) | while read -r f; do
        [ -e "$prefix/$f" ] || { mkdir -p "$(dirname "$prefix/$f")"; cp "$here/$f" "$prefix/$f"; }
    done
    [ -e "$prefix/data/projects/plant" ] || cp -R "$here/../project/plant" "$prefix/data/projects/"
}

case "$cmd" in
start)
    for p in builder $DAEMONS; do
        [ -x "$prefix/apps/$p/$p" ] || { echo "$prefix/apps/$p/$p missing: install first" >&2; exit 1; }
    done
    install_config
    start_one device $PY "$here/device.py" 1502
    build
    for p in $DAEMONS; do
        if [ $p = drv_locate ] && ! gpsd_answers; then
            echo "no gpsd on 127.0.0.1:$GPSD_PORT: drv_locate not started"
            continue
        fi
        start_one $p $EMULATOR "$prefix/apps/$p/$p"
        wait_socket $p.us
    done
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
    echo "usage: $0 start|stop|build [PREFIX]" >&2
    exit 2
    ;;
esac
