#!/bin/sh
# Packs a gateway's build folder: pack.sh FOLDER PACKAGE writes PACKAGE as a gzip tar of the
# folder's content. The archive is written beside its name and renamed, so a failed run
# leaves no package behind.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: pack.sh FOLDER PACKAGE" >&2
    exit 2
fi
part="$2.part"
trap 'rm -f -- "$part"' EXIT
tar -czf "$part" -C "$1" .
mv -f -- "$part" "$2"
trap - EXIT
