#!/bin/sh
# Every message that the program writes on standard error stands in the
# README's table of messages: word for word, or under a row that names its
# first two words ("error passing ..."). So the table and the program
# cannot drift apart. Arguments: the source directory and the README.
src=$1
readme=$2
missing=0
list=$(mktemp)
{
    grep -ho '"[^"%\\]*"' "$src"/*/*.cpp | sed 's/^"//; s/"$//' |
        grep -E '^(error |invalid |received |message |link |fifo |kill status|working directory)|^[a-z][a-z0-9]* error$'
    # and whatever is handed to a fatal form directly, of any shape
    grep -ho 'fatal[a-z_]*("[^"]*")' "$src"/*/*.cpp | sed 's/^[^"]*"//; s/")$//'
} | sort -u >"$list"
while IFS= read -r message; do
    prefix=$(printf '%s' "$message" | cut -d' ' -f1-2)
    if ! grep -qF "\`$message" "$readme" && ! grep -qF "\`$prefix …\`" "$readme"; then
        echo "not in the README's table of messages: $message"
        missing=1
    fi
done <"$list"
found=$(wc -l <"$list")
rm -f "$list"
[ "$found" -gt 0 ] || { echo "no message found in $src"; exit 1; }
exit $missing
