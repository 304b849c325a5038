#!/bin/sh
# Renders the manual page with every warning on; any warning fails.
# Without groff the test is skipped (exit status 77), and says why.
if ! command -v groff >/dev/null 2>&1; then
    echo "groff is not installed: the manual page is not checked"
    exit 77
fi
warnings=$(groff -ww -man -Tutf8 "$1" 2>&1 >/dev/null) || exit 1
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
