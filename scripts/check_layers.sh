#!/usr/bin/env bash
# Checks that every include under src/ runs down the layers (README, "Layout"): a file may
# include its own layer and the layers its row below allows, nothing else. Every file must sit in
# a layer, so a new folder is placed in the table before it is used.
#
#   scripts/check_layers.sh [root]     (root: the folder holding src/; default this checkout)
#
# Prints one line per offending include ("file:line: ...") and exits 1; exits 0 when all is well.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
if [[ ! -d src ]]; then
  echo "check_layers: no src folder in $root" >&2
  exit 2
fi

# Which files make up each layer, from the bottom up: a folder, or one module of a folder (its
# .hpp and .cpp). The longest entry that holds a file decides its layer, so the assembly files
# of src/lib sit above the rest of src/lib.
readonly LAYERS='
base      src/error src/lib src/platform src/storage/strict_json src/storage/atomic_file src/storage/data_file
records   src/models src/storage src/lib/state src/lib/background
domain    src/auth src/vocab src/notices src/diarize
commands  src/commands
assembly  src/lib/setup src/lib/startup_files
linux     src/platform/linux
shell     src/shell
main      src/main
'

# The layers each layer may include besides its own.
readonly ALLOWED='
base
records   base
domain    base records
commands  base records domain
assembly  base records domain commands
linux     base
shell     base linux
main      base records domain commands assembly linux shell
'

mapfile -t files < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cpp.in' \) |
  LC_ALL=C sort)
# "file:line:text" for every quoted include; none is fine.
includes=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "${files[@]}" || true)

awk -v layers="$LAYERS" -v allowed="$ALLOWED" -v file_list="$(printf '%s\n' "${files[@]}")" '
function stem(path) {
    sub(/\.(cpp\.in|cpp|hpp)$/, "", path)
    return path
}
function layer_of(path,    module, entry, best) {
    module = stem(path)
    best = ""
    for (entry in layer_of_entry)
        if ((module == entry || index(module, entry "/") == 1) && length(entry) > length(best))
            best = entry
    return best == "" ? "" : layer_of_entry[best]
}
function parent(path) {
    sub(/\/[^\/]*$/, "", path)
    return path
}
BEGIN {
    count = split(layers, rows, "\n")
    for (row = 1; row <= count; row++) {
        fields = split(rows[row], word, " ")
        for (i = 2; i <= fields; i++)
            layer_of_entry[word[i]] = word[1]
    }
    count = split(allowed, rows, "\n")
    for (row = 1; row <= count; row++) {
        fields = split(rows[row], word, " ")
        if (fields == 0)
            continue
        may[word[1], word[1]] = 1
        for (i = 2; i <= fields; i++)
            may[word[1], word[i]] = 1
    }
    count = split(file_list, listed, "\n")
    for (i = 1; i <= count; i++) {
        if (listed[i] == "")
            continue
        exists[listed[i]] = 1
        if (layer_of(listed[i]) == "") {
            print listed[i] ": sits in no layer; place its folder in scripts/check_layers.sh"
            failed = 1
        }
    }
}
{
    file = $0
    sub(/:.*/, "", file)
    line = substr($0, length(file) + 2)
    number = line
    sub(/:.*/, "", number)
    target = line
    sub(/^[^"]*"/, "", target)
    sub(/".*/, "", target)
    # An include names a file under src/, or one beside the includer; anything else (a
    # generated file) is no part of the layers.
    if (("src/" target) in exists)
        included = "src/" target
    else if ((parent(file) "/" target) in exists)
        included = parent(file) "/" target
    else
        next
    from = layer_of(file)
    to = layer_of(included)
    if (from == "" || to == "" || ((from, to) in may))
        next
    print file ":" number ": includes \"" target "\": the " from " layer may not include the " \
        to " layer"
    failed = 1
}
END { exit failed ? 1 : 0 }
' <<<"$includes"
