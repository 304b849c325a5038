#!/bin/sh
# The source layout (docs/development.md) names every file under src/ and
# no file that is not there. Arguments: the source directory and the file.
src=$1
readme=$2
named=$(sed -n '/^## Source layout/,/^- `tests\/`/p' "$readme" |
    grep -o '`[a-z_]*\.\(cpp\|h\)`' | tr -d '`' | sort -u)
present=$(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) |
    sed 's|.*/||' | sort -u)
[ -n "$present" ] || { echo "no source file found in $src"; exit 1; }
differ=0
for file in $present; do
    printf '%s\n' "$named" | grep -qx "$file" ||
        { echo "not in the source layout: $file"; differ=1; }
done
for file in $named; do
    printf '%s\n' "$present" | grep -qx "$file" ||
        { echo "in the source layout, not in $src: $file"; differ=1; }
done
exit $differ
