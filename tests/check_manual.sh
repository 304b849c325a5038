#!/bin/sh
# Renders the manual page with every warning on; any warning fails.
warnings=$(groff -ww -man -Tutf8 "$1" 2>&1 >/dev/null) || exit 1
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
