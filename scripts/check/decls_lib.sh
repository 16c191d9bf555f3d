# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Our platform declarations read as C, shared by check/abi.sh (against the
# kernel's functions) and check/platform.sh (against a platform
# implementation). Sourced, never run; it defines functions only. Each works
# in a temporary folder the caller owns:
#   decls_read DIR CC FLAGS... -- HEADER...   writes DIR/decls.c (the headers'
#       includes), DIR/protos (our external prototypes, one a line) and
#       DIR/typedefs (our simple one-line typedefs: NAME<TAB>LINE)
#   decls_typedefs_renamed DIR   prints our typedefs with every typedef name
#       renamed tachyx_abi_NAME, so that a kernel typedef of the same name
#       cannot collide with ours
#   decls_prototype DIR SYMBOL   prints our prototype of SYMBOL (empty if none)
#   decls_renamed DIR SYMBOL DECL   prints DECL with SYMBOL and every typedef
#       of ours renamed tachyx_abi_*; fails, printing the word, when DECL uses
#       an identifier that is no keyword, struct tag or simple typedef of ours

decls_read() {
    local dir=$1 cc=$2
    shift 2
    local flags=()
    while (($# > 0)) && [[ "$1" != -- ]]; do flags+=("$1"); shift; done
    shift
    printf '#include "platform/%s"\n' "$@" >"$dir/decls.c"
    "$cc" "${flags[@]}" -fsyntax-only -aux-info "$dir/aux.txt" "$dir/decls.c" || return 1
    "$cc" "${flags[@]}" -E -P "$dir/decls.c" >"$dir/decls.i" || return 1
    # Prototypes (not definitions) of functions with external linkage.
    sed -n 's|^/\* [^ ]*:[0-9]*:NC \*/ extern \(.*\);$|\1|p' "$dir/aux.txt" >"$dir/protos"
    grep -E '^typedef [^{};]*;$' "$dir/decls.i" | awk '{
        line = $0
        if (match(line, /\(\*[ ]*[A-Za-z_][A-Za-z0-9_]*[ ]*\)/)) {
            name = substr(line, RSTART + 2, RLENGTH - 3); gsub(/ /, "", name)
        } else if (match(line, /[A-Za-z_][A-Za-z0-9_]*[ ]*(\[[^]]*\])?[ ]*;$/)) {
            name = substr(line, RSTART, RLENGTH); sub(/[ ]*(\[[^]]*\])?[ ]*;$/, "", name)
        } else next
        print name "\t" line
    }' >"$dir/typedefs"
}

decls_typedefs_renamed() {
    local dir=$1 name line renamed other
    while IFS=$'\t' read -r name line; do
        renamed=$line
        while IFS=$'\t' read -r other _; do
            renamed=$(sed -E "s/(^|[^A-Za-z0-9_])$other([^A-Za-z0-9_]|$)/\1tachyx_abi_$other\2/g" <<<"$renamed")
        done <"$dir/typedefs"
        echo "$renamed"
    done <"$dir/typedefs"
}

decls_prototype() { grep -E "^[^(]*[ *]$2 \(" "$1/protos" | head -n 1; }

decls_renamed() {
    local dir=$1 s=$2 decl=$3 word
    local keywords=" const volatile void char short int long unsigned signed float double _Bool struct union enum restrict __restrict "
    decl=$(sed -E "s/([ *])$s \(/\1tachyx_abi_$s (/" <<<"$decl")
    for word in $(sed -E 's/(struct|union|enum) [A-Za-z_][A-Za-z0-9_]*//g' <<<"$decl" | grep -oE '[A-Za-z_][A-Za-z0-9_]*'); do
        [[ "$keywords" == *" $word "* || "$word" == "tachyx_abi_$s" ]] && continue
        cut -f1 "$dir/typedefs" | grep -qxF "$word" || { echo "$word"; return 1; }
        decl=$(sed -E "s/(^|[^A-Za-z0-9_])$word([^A-Za-z0-9_]|$)/\1tachyx_abi_$word\2/g" <<<"$decl")
    done
    echo "$decl"
}
