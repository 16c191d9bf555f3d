# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Building and caching small guest kernels from Debian's linux-source-SERIES
# (6.1, 6.12), and fetching Debian's own built kernels.
# Sourced by the guest stages (bash, set -euo pipefail); runs on the host.
#
# Interface (every function returns non-zero on failure and says why on
# stderr; nothing here exits the caller):
#
#   kb_fetch_source [SERIES]
#       Resolves the current linux-source-SERIES (default 6.1; 6.12 comes
#       from bookworm-security) through a private apt state
#       (the host's sources are read, its package state is never changed),
#       downloads the package with `apt-get download` and unpacks its source
#       tarball once per version with `dpkg-deb -x` and tar. Without network
#       it uses the version fetched before. Sets
#         KB_SRC_SERIES   SERIES
#         KB_SRC_VERSION  the Debian version of the source (e.g. 6.1.158-1)
#         KB_SRC          the unpacked source tree (read-only to builds)
#       Each series keeps its own version; fetching one never removes another.
#       TACHYX_KERNEL_REFRESH=1 resolves anew even when a version is cached.
#
#   kb_build NAME ARCH CROSS_COMPILE FRAGMENT [TARGET...]
#       Configures a build directory (make O=...) from `allnoconfig` with the
#       options of FRAGMENT (a file of CONFIG_X=y|m|VALUE and "# CONFIG_X is
#       not set" lines), checks that every option of FRAGMENT took, and runs
#       `make TARGET...` (default: vmlinux modules; `modules` writes
#       Module.symvers, which modpost of external modules needs). The build
#       is cached under $KB_CACHE keyed by the source version, ARCH,
#       CROSS_COMPILE, the compiler's version, FRAGMENT's contents and the
#       targets: a warm run finds it and builds nothing. Sets
#         KB_TREE   the build directory: KDIR for external modules
#                   (make -C "$KB_TREE" M=...), vmlinux and arch/*/boot/ there
#         KB_KEY    the cache key (hex)
#         KB_BUILT  1 when this call built the kernel, 0 when it was cached
#       Uses $KB_JOBS make jobs (default: the processors available, at most 8).
#
#   kb_check_config CONFIG FRAGMENT
#       Checks that every option of FRAGMENT has its value in CONFIG (a
#       .config); prints each that does not.
#
#   kb_fetch_debian_kernel DEB_ARCH FLAVOUR OBJCOPY MODULE...
#       Debian's own built kernel instead of a build: resolves
#       linux-image-FLAVOUR and linux-headers-FLAVOUR (DEB_ARCH packages,
#       e.g. amd64 amd64) to the current version through a private apt state
#       with DEB_ARCH and the host's architecture, downloads the image, the
#       headers and their common part, the host's kbuild package of the
#       same version and busybox-static (DEB_ARCH), and extracts them once
#       per version. The named modules of the image and those they depend on
#       (read from .modinfo with OBJCOPY) are copied out, decompressed, with
#       their load order. FLAVOUR names the meta-packages: amd64 and armmp are
#       the current 6.1 kernels, 6.12-amd64, 6.12-rt-amd64 and 6.12-armmp
#       those of 6.12; the kbuild package is the one the headers depend on
#       (linux-kbuild-6.1, linux-kbuild-6.12.N+deb12). Without network it
#       uses what was fetched before.
#       Sets
#         KB_DEB_RELEASE  the kernel release (e.g. 6.1.0-41-amd64)
#         KB_DEB_VERSION  the package version
#         KB_DEB_ROOT     the extracted tree: boot/vmlinuz-RELEASE,
#                         bin/busybox, modules/*.ko and modules/kernel-modules
#                         (file names in load order)
#         KB_DEB_KDIR     the headers: KDIR for external modules
#
# Environment: TACHYX_CACHE      cache root (default ${XDG_CACHE_HOME:-~/.cache}/tachyx)
#              KB_JOBS           make jobs
#              KB_LOG_PREFIX     prefix of progress lines (default "kernel-build")
# Cache layout: $KB_CACHE/apt (private apt state), debs/, src-VERSION/ (6.1's
# unpacked tree, named by source-version), linux-source-SERIES-VERSION/ (another
# series', named by source-version-SERIES), NAME-KEY/ (a build directory;
# .tachyx-built marks it done).
# Builds of older keys for the same NAME are removed when a new one is done.
# Concurrent users of one cache are serialised by flock, per job so that one
# long build does not hold up another kernel: source.lock guards the source
# trees (taken shared by builds, which read them, exclusive by fetching and
# unpacking), build-NAME.lock one build directory, debian-ARCH-FLAVOUR.lock
# one Debian kernel's packages.

kb__home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
KB_CACHE=${TACHYX_CACHE:-${XDG_CACHE_HOME:-$kb__home/.cache}/tachyx}/kernel

kb_log() { echo "${KB_LOG_PREFIX:-kernel-build}: $*" >&2; }

# kb_apt_conf DIR ARCH [ARCHES...]: a private apt state in DIR (the host's
# sources are read, its package state is never changed) for packages of ARCH,
# with ARCHES as the known architectures when given. Writes DIR/apt.conf.
kb_apt_conf() {
    local dir=$1 arch=$2
    shift 2
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    : >>"$dir/status"
    {
        echo "APT::Architecture \"$arch\";"
        if (($# > 0)); then echo "APT::Architectures { $(printf '"%s"; ' "$@")};"; fi
        cat <<EOF
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::archives "$dir/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Get::List-Cleanup "false";
EOF
    } >"$dir/apt.conf.new"
    mv "$dir/apt.conf.new" "$dir/apt.conf"
}

kb__apt() {
    local aptdir=$KB_CACHE/apt
    [[ -f "$aptdir/apt.conf" ]] || kb_apt_conf "$aptdir" "$(dpkg --print-architecture)"
    APT_CONFIG="$aptdir/apt.conf" "$@"
}

# kb__locked LOCK [-s] COMMAND...: runs COMMAND holding $KB_CACHE/LOCK.lock
# (shared with -s, else exclusive).
kb__locked() {
    local lock=$KB_CACHE/$1.lock mode=-x
    shift
    [[ "$1" == -s ]] && { mode=-s; shift; }
    mkdir -p "$KB_CACHE"
    (
        flock "$mode" 9
        "$@"
    ) 9>"$lock"
}

# The file that names the fetched version of the series $1 (6.1 keeps the
# name it always had, so that caches filled before stay valid).
kb__version_file() {
    if [[ "$1" == 6.1 ]]; then echo "$KB_CACHE/source-version"; else echo "$KB_CACHE/source-version-$1"; fi
}

# The unpacked tree of series $1, version $2. 6.1's keeps its old name; the
# others' never match src-*, which older copies of this file prune.
kb__src_dir() {
    if [[ "$1" == 6.1 ]]; then echo "$KB_CACHE/src-$2"; else echo "$KB_CACHE/linux-source-$1-$2"; fi
}

kb__resolve_and_download() {
    local series=$1 pkg=linux-source-$1 vfile
    vfile=$(kb__version_file "$series")
    kb_log "resolving $pkg through apt"
    kb__apt apt-get update -qq >"$KB_CACHE/apt-update.log" 2>&1 || return 1
    local version
    version=$(kb__apt apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
    [[ -n "$version" && "$version" != "(none)" ]] || return 1
    mkdir -p "$KB_CACHE/debs"
    local deb
    deb=$(cd "$KB_CACHE/debs" && ls "${pkg}_${version//:/%3a}_all.deb" 2>/dev/null || true)
    if [[ -z "$deb" ]]; then
        kb_log "downloading $pkg $version"
        (cd "$KB_CACHE/debs" && kb__apt apt-get download -qq "$pkg=$version") \
            >"$KB_CACHE/apt-download.log" 2>&1 || return 1
    fi
    echo "$version" >"$vfile.new"
    mv "$vfile.new" "$vfile"
}

kb__unpack() {
    local series=$1 version=$2 dest pkg=linux-source-$1
    dest=$(kb__src_dir "$series" "$version")
    [[ -f "$dest/.tachyx-unpacked" ]] && return 0
    local deb
    deb=$(ls "$KB_CACHE/debs/${pkg}_${version//:/%3a}_all.deb" 2>/dev/null | head -n 1)
    [[ -n "$deb" ]] || { kb_log "no package of $pkg $version in $KB_CACHE/debs"; return 1; }
    kb_log "unpacking $pkg $version"
    rm -rf "$dest" "$dest.tmp"
    mkdir -p "$dest.tmp/deb"
    dpkg-deb -x "$deb" "$dest.tmp/deb" || return 1
    local tarball
    tarball=$(ls "$dest.tmp/deb/usr/src/$pkg".tar.* 2>/dev/null | head -n 1)
    [[ -n "$tarball" ]] || { kb_log "the package holds no source tarball"; return 1; }
    tar -xf "$tarball" -C "$dest.tmp" || return 1
    [[ -f "$dest.tmp/$pkg/Makefile" ]] || { kb_log "unexpected tarball layout"; return 1; }
    mv "$dest.tmp/$pkg" "$dest"
    rm -rf "$dest.tmp"
    touch "$dest/.tachyx-unpacked"
    # Older versions of this series go.
    local d
    for d in "$(kb__src_dir "$series" "")"[0-9]*; do
        [[ "$d" == "$dest" || ! -d "$d" ]] || rm -rf "$d"
    done
    for d in "$KB_CACHE/debs/${pkg}"_*_all.deb; do
        [[ "$d" == "$deb" || ! -f "$d" ]] || rm -f "$d"
    done
}

kb__fetch_locked() {
    local series=$1 version="" vfile
    vfile=$(kb__version_file "$series")
    [[ -f "$vfile" ]] && version=$(cat "$vfile")
    if [[ "${TACHYX_KERNEL_REFRESH:-0}" == 1 || -z "$version" ]] ||
        ! ls "$KB_CACHE/debs/linux-source-${series}_${version//:/%3a}_all.deb" >/dev/null 2>&1; then
        if kb__resolve_and_download "$series"; then
            version=$(cat "$vfile")
        elif [[ -n "$version" ]]; then
            kb_log "resolving failed (see $KB_CACHE/apt-*.log); using $version fetched before"
        else
            kb_log "linux-source-$series cannot be fetched (see $KB_CACHE/apt-*.log)"
            return 1
        fi
    fi
    kb__unpack "$series" "$version" || return 1
    echo "$version" >"$KB_CACHE/.resolved-$series"
}

kb_fetch_source() {
    local series=${1:-6.1} vfile version=""
    mkdir -p "$KB_CACHE"
    vfile=$(kb__version_file "$series")
    [[ -f "$vfile" ]] && version=$(cat "$vfile")
    # A tree unpacked before is used as it is, without the exclusive lock
    # that would wait for every build reading a tree to finish.
    if [[ "${TACHYX_KERNEL_REFRESH:-0}" == 1 || -z "$version" ||
        ! -f "$(kb__src_dir "$series" "$version")/.tachyx-unpacked" ]]; then
        kb__locked source kb__fetch_locked "$series" || return 1
        version=$(cat "$KB_CACHE/.resolved-$series")
    fi
    KB_SRC_SERIES=$series
    KB_SRC_VERSION=$version
    KB_SRC=$(kb__src_dir "$series" "$KB_SRC_VERSION")
}

# The options of a fragment as "NAME=VALUE" lines (VALUE n for "is not set").
kb__options() {
    sed -n -e 's/^\(CONFIG_[A-Za-z0-9_]*\)=\(.*\)$/\1=\2/p' \
        -e 's/^# \(CONFIG_[A-Za-z0-9_]*\) is not set$/\1=n/p' "$1"
}

kb_check_config() {
    local config=$1 fragment=$2 opt name want have bad=0
    while IFS= read -r opt; do
        name=${opt%%=*}
        want=${opt#*=}
        have=$(sed -n "s/^$name=\(.*\)$/\1/p" "$config")
        [[ -n "$have" ]] || have=n
        if [[ "$have" != "$want" ]]; then
            kb_log "option $name is $have, the fragment wants $want"
            bad=1
        fi
    done < <(kb__options "$fragment")
    return "$bad"
}

kb__build_locked() {
    local name=$1 arch=$2 cross=$3 fragment=$4
    shift 4
    local targets=("$@") dir=$KB_CACHE/$name-$KB_KEY
    local jobs=${KB_JOBS:-$(nproc)}
    ((jobs <= 8)) || jobs=8
    [[ -f "$dir/.tachyx-built" ]] && return 0
    rm -rf "$dir"
    mkdir -p "$dir"
    local mk=(make -C "$KB_SRC" O="$dir" ARCH="$arch" CROSS_COMPILE="$cross")
    kb_log "configuring $name ($arch) from allnoconfig and $(basename "$fragment")"
    KCONFIG_ALLCONFIG=$fragment "${mk[@]}" allnoconfig >"$dir/config.log" 2>&1 ||
        { kb_log "configuration failed (see $dir/config.log)"; return 1; }
    kb_check_config "$dir/.config" "$fragment" || { kb_log "options did not take"; return 1; }
    kb_log "building $name: make -j$jobs ${targets[*]} (log: $dir/build.log)"
    local t0=$SECONDS
    "${mk[@]}" -j"$jobs" "${targets[@]}" >"$dir/build.log" 2>&1 ||
        { kb_log "build failed (last lines of $dir/build.log follow)"; tail -n 20 "$dir/build.log" >&2; return 1; }
    kb_log "built $name in $((SECONDS - t0))s"
    echo "$KB_KEY" >"$dir/.tachyx-built"
    # Builds of this name under older keys go.
    local d
    for d in "$KB_CACHE/$name"-*; do
        [[ "$d" != "$dir" && -f "$d/.tachyx-built" && "$(basename "$d")" =~ ^$name-[0-9a-f]{16}$ ]] && rm -rf "$d"
    done
    return 0
}

kb_build() {
    local name=$1 arch=$2 cross=$3 fragment=$4
    shift 4
    local targets=("$@")
    ((${#targets[@]} > 0)) || targets=(vmlinux modules)
    [[ -f "$fragment" ]] || { kb_log "no configuration fragment $fragment"; return 1; }
    [[ -n "${KB_SRC:-}" && -d "$KB_SRC" ]] || kb_fetch_source || return 1
    local cc_version
    cc_version=$("${cross}gcc" --version 2>/dev/null | head -n 1) || { kb_log "no compiler ${cross}gcc"; return 1; }
    KB_KEY=$({
        echo "source $KB_SRC_VERSION"
        echo "arch $arch cross $cross"
        echo "cc $cc_version"
        echo "targets ${targets[*]}"
        cat "$fragment"
    } | sha256sum | cut -c1-16)
    KB_TREE=$KB_CACHE/$name-$KB_KEY
    KB_BUILT=1
    [[ -f "$KB_TREE/.tachyx-built" ]] && KB_BUILT=0
    kb__locked source -s kb__locked "build-$name" kb__build_locked "$name" "$arch" "$cross" "$fragment" \
        "${targets[@]}" || return 1
    [[ -f "$KB_TREE/.tachyx-built" ]]
}

# kb_modinfo OBJCOPY MODULE FIELD: the values of FIELD in MODULE's .modinfo,
# one a line. Through a file: objcopy -O binary into a pipe wrote nothing
# for the modules of 6.12 (an empty vermagic), into a file all of it.
kb_modinfo() {
    local objcopy=$1 ko=$2 field=$3 tmp rc=0
    tmp=$(mktemp) || return 1
    "$objcopy" -O binary --only-section=.modinfo "$ko" "$tmp" || rc=1
    ((rc == 0)) && tr '\0' '\n' <"$tmp" | sed -n "s/^$field=//p"
    rm -f "$tmp"
    return "$rc"
}

# ------------------------------------------------------ Debian's own kernels

kb__deb_apt() {
    local aptdir=$1
    shift
    APT_CONFIG="$aptdir/apt.conf" "$@"
}

kb__deb_resolve() {
    local dir=$1 deb_arch=$2 flavour=$3
    local aptdir=$dir/apt host_arch
    host_arch=$(dpkg --print-architecture)
    mkdir -p "$dir/debs"
    kb_apt_conf "$aptdir" "$deb_arch" "$deb_arch" "$host_arch"
    kb_log "resolving Debian's $flavour kernel ($deb_arch) through apt"
    kb__deb_apt "$aptdir" apt-get update -qq >"$dir/apt-update.log" 2>&1 || return 1
    local image headers common version kbuild kbuild_v release
    image=$(kb__deb_apt "$aptdir" apt-cache depends "linux-image-$flavour:$deb_arch" 2>/dev/null |
        awk '/Depends: linux-image-/ {print $2; exit}')
    headers=$(kb__deb_apt "$aptdir" apt-cache depends "linux-headers-$flavour:$deb_arch" 2>/dev/null |
        awk '/Depends: linux-headers-/ {print $2; exit}')
    image=${image%%:*}
    headers=${headers%%:*}
    [[ -n "$image" && -n "$headers" ]] || return 1
    release=${image#linux-image-}
    release=${release%-unsigned}
    [[ "$headers" == "linux-headers-$release" ]] || { kb_log "image $image and headers $headers differ"; return 1; }
    common=$(kb__deb_apt "$aptdir" apt-cache depends "$headers:$deb_arch" 2>/dev/null |
        awk '/Depends: linux-headers-.*-common/ {print $2; exit}')
    common=${common%%:*}
    # The kbuild tools the headers were made for: linux-kbuild-6.1 up to
    # 6.1, linux-kbuild-6.12.N+deb12 (one per upload) for 6.12.
    kbuild=$(kb__deb_apt "$aptdir" apt-cache depends "$headers:$deb_arch" 2>/dev/null |
        awk '/Depends: linux-kbuild-/ {print $2; exit}')
    kbuild=${kbuild%%:*}
    version=$(kb__deb_apt "$aptdir" apt-cache policy "$image:$deb_arch" 2>/dev/null |
        awk '/Candidate:/ {print $2; exit}')
    [[ -n "$kbuild" ]] || { kb_log "$headers names no kbuild package"; return 1; }
    kbuild_v=$(kb__deb_apt "$aptdir" apt-cache policy "$kbuild:$host_arch" 2>/dev/null |
        awk '/Candidate:/ {print $2; exit}')
    [[ -n "$common" && -n "$version" ]] || return 1
    [[ "$kbuild_v" == "$version" ]] || { kb_log "kbuild $kbuild_v does not match the kernel $version"; return 1; }
    kb_log "kernel $release ($version)"
    (cd "$dir/debs" && kb__deb_apt "$aptdir" apt-get download -qq "$image:$deb_arch=$version" \
        "$headers:$deb_arch=$version" "$common=$version" "$kbuild:$host_arch=$version" \
        "busybox-static:$deb_arch") >"$dir/apt-download.log" 2>&1 || return 1
    kb__pick() { (cd "$dir/debs" && ls -t $1 2>/dev/null | head -n 1); }
    {
        echo "release=$release"
        echo "version=$version"
        echo "image_deb=$(kb__pick "${image}_*_$deb_arch.deb")"
        echo "headers_deb=$(kb__pick "${headers}_*_$deb_arch.deb")"
        echo "common_deb=$(kb__pick "${common}_*_all.deb")"
        echo "kbuild_deb=$(kb__pick "${kbuild}_*_$host_arch.deb")"
        echo "busybox_deb=$(kb__pick "busybox-static_*_$deb_arch.deb")"
    } >"$dir/resolved.new"
    mv "$dir/resolved.new" "$dir/resolved"
    # Only this set is kept.
    local keep f
    keep=$(grep -o '=.*\.deb' "$dir/resolved" | tr -d '=')
    for f in "$dir/debs"/*.deb; do
        grep -qxF "$(basename "$f")" <<<"$keep" || rm -f "$f"
    done
}

# Reads DIR/resolved into release, version and the *_deb names; true when
# every package is there.
kb__deb_have() {
    local dir=$1 f
    [[ -f "$dir/resolved" ]] || return 1
    # shellcheck disable=SC1091
    . "$dir/resolved"
    for f in "$image_deb" "$headers_deb" "$common_deb" "$kbuild_deb" "$busybox_deb"; do
        [[ -n "$f" && -f "$dir/debs/$f" ]] || return 1
    done
}

kb__deb_extract() {
    local dir=$1 objcopy=$2
    shift 2
    [[ -n "$dir" && -n "$release" && -n "$version" ]] || return 1
    local sysroot=$dir/root-$release-$version
    # The marker names the modules copied out: another set extracts anew.
    [[ -f "$sysroot/.tachyx-extracted" && "$(cat "$sysroot/.tachyx-extracted")" == "$*" ]] && return 0
    kb_log "extracting $release"
    rm -rf "$sysroot" "$sysroot.image"
    mkdir -p "$sysroot" "$sysroot.image"
    local d
    for d in "$headers_deb" "$common_deb" "$kbuild_deb" "$busybox_deb"; do
        dpkg-deb -x "$dir/debs/$d" "$sysroot" || return 1
    done
    dpkg-deb -x "$dir/debs/$image_deb" "$sysroot.image" || return 1
    mkdir -p "$sysroot/boot" "$sysroot/modules"
    cp "$sysroot.image/boot/vmlinuz-$release" "$sysroot/boot/" || return 1
    local modtree=$sysroot.image/lib/modules/$release
    [[ -d "$modtree" ]] || modtree=$sysroot.image/usr/lib/modules/$release
    local order=() m
    kb__deb_module() {
        local name=$1 path base deps dep
        path=$(find "$modtree" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" \) | head -n 1)
        [[ -n "$path" ]] || { kb_log "module $name not in the image"; return 1; }
        base=$(basename "$path")
        base=${base%.xz}
        [[ " ${order[*]} " == *" $base "* ]] && return 0
        case "$path" in
        *.xz) xz -dc "$path" >"$sysroot/modules/$base" || return 1 ;;
        *) cp "$path" "$sysroot/modules/$base" || return 1 ;;
        esac
        deps=$(kb_modinfo "$objcopy" "$sysroot/modules/$base" depends | tr ',' ' ') || return 1
        for dep in $deps; do kb__deb_module "$dep" || return 1; done
        order+=("$base")
    }
    for m in "$@"; do kb__deb_module "$m" || return 1; done
    printf '%s\n' "${order[@]}" >"$sysroot/modules/kernel-modules"
    rm -rf "$sysroot.image"
    # The headers include their common part by absolute path.
    sed -i "s|include /usr/src/|include $sysroot/usr/src/|" "$sysroot/usr/src/linux-headers-$release/Makefile"
    for d in "$dir"/root-*; do
        [[ "$d" == "$sysroot" || ! -d "$d" ]] || rm -rf "$d"
    done
    echo "$*" >"$sysroot/.tachyx-extracted"
}

kb__deb_fetch_locked() {
    local deb_arch=$1 flavour=$2 objcopy=$3
    shift 3
    local dir=$KB_CACHE/debian-$deb_arch-$flavour
    local release="" version="" image_deb="" headers_deb="" common_deb="" kbuild_deb="" busybox_deb=""
    mkdir -p "$dir"
    if [[ "${TACHYX_KERNEL_REFRESH:-0}" == 1 ]] || ! kb__deb_have "$dir"; then
        if ! kb__deb_resolve "$dir" "$deb_arch" "$flavour"; then
            kb__deb_have "$dir" ||
                { kb_log "Debian's $flavour kernel cannot be fetched (see $dir/apt-*.log)"; return 1; }
            kb_log "fetching failed; using the packages fetched before"
        fi
    fi
    kb__deb_have "$dir" || { kb_log "the fetched package set is incomplete"; return 1; }
    kb__deb_extract "$dir" "$objcopy" "$@" || return 1
    cp "$dir/resolved" "$dir/.current"
}

kb_fetch_debian_kernel() {
    local deb_arch=$1 flavour=$2
    [[ -n "$deb_arch" && -n "$flavour" ]] || { kb_log "kb_fetch_debian_kernel: DEB_ARCH and FLAVOUR needed"; return 1; }
    kb__locked "debian-$deb_arch-$flavour" kb__deb_fetch_locked "$@" || return 1
    local dir=$KB_CACHE/debian-$deb_arch-$flavour
    KB_DEB_RELEASE=$(sed -n 's/^release=//p' "$dir/.current")
    KB_DEB_VERSION=$(sed -n 's/^version=//p' "$dir/.current")
    KB_DEB_ROOT=$dir/root-$KB_DEB_RELEASE-$KB_DEB_VERSION
    KB_DEB_KDIR=$KB_DEB_ROOT/usr/src/linux-headers-$KB_DEB_RELEASE
    [[ -d "$KB_DEB_KDIR" && -f "$KB_DEB_ROOT/boot/vmlinuz-$KB_DEB_RELEASE" ]]
}
