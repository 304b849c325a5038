#!/bin/sh
# The model's README maps each step of the models to the code that does
# it: every function and file that its tables of model and code name
# must exist in src/, so that a rename in the code cannot leave the map
# pointing at nothing. Arguments: the source directory and the README.
src=$1
readme=$2
# The code column of each table whose header is "| model (...) | code".
column=$(awk '/^\| model \(.*\| code/ { in_table = 1; next }
              in_table && !/^\|/ { in_table = 0 }
              in_table { n = split($0, cell, "|"); print cell[3] }' "$readme")
[ -n "$column" ] || { echo "no table of model and code in $readme"; exit 1; }
names=$(printf '%s\n' "$column" | grep -o '`[^`]*`' | tr -d '`' | sort -u)
missing=0
for name in $names; do
    case $name in
    */*.cpp | */*.h)
        [ -f "$src/$name" ] || { echo "no such file in $src: $name"; missing=1; } ;;
    *[!a-z_]*) ;; # not a function's name: a constant, a call, a statement
    *)
        grep -rqE "(^|[^a-z_])$name\(" "$src" ||
            { echo "no function $name in $src"; missing=1; } ;;
    esac
done
exit $missing
