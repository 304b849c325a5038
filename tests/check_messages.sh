#!/bin/sh
# Every message that the program writes on standard error stands in the
# README's table of messages: word for word, or under a row that names its
# first two words ("error passing ..."); and the words of every report
# line (src/service/report_words.h) stand in the README's table of report
# lines and in the manual. So the docs and the program cannot drift
# apart. Arguments: the source directory, the README and the manual.
src=$1
readme=$2
manual=$3
missing=0
words=$(grep -o '^#define [A-Z_]*_WORDS ".*"' "$src/service/report_words.h" |
    sed 's/^[^"]*"//; s/"$//')
[ -n "$words" ] || { echo "no report words found in $src"; exit 1; }
# The tables of report lines and of messages (the called-off exchange's).
report_rows=$(sed -n '/^## Report lines/,/^## What may surprise you/p' "$readme")
while IFS= read -r word; do
    if ! printf '%s\n' "$report_rows" | grep -qF -- "$word"; then
        echo "not in the README's tables of report lines and messages: '$word'"
        missing=1
    fi
    if ! grep -qF -- "$word" "$manual"; then
        echo "not in the manual: '$word'"
        missing=1
    fi
done <<EOF_WORDS
$words
EOF_WORDS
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
