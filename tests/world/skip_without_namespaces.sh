#!/bin/bash
# Runs its arguments when this machine lets us build the test world; otherwise exits 77 (skip).
if [[ $(id -u) != 0 ]] && ! unshare --map-root-user --net --mount --pid --fork true 2>/dev/null; then
    echo "SKIP: the test world needs root or unprivileged user namespaces, and neither is available here"
    exit 77
fi
exec "$@"
