#!/usr/bin/env bash
# Builds the Debian package, installs it with its maintainer scripts into a throw-away root,
# checks what it put there, runs the service from it as the systemd unit would, then removes and
# purges it. The machine's own package database and users are left alone: dpkg works on the
# throw-away root, and the maintainer scripts follow DPKG_ROOT there.
# Usage: package-test.sh BUILD_DIR CPACK DOCS PROGRAM...   (DOCS: "docs" when the build makes
# korvan's man pages and completion, else "-"; PROGRAM: the names the package installs)
set -euo pipefail
build=$1
cpack=$2
korvan_docs=$3
shift 3
programs=("$@")

package=gnss-hardware-service
user=gnss-hardware-service
unit=/usr/lib/systemd/system/gnss-hardware-service.service
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: dpkg needs root to install files owned by root"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The service runs as its own user from in here.
chmod 755 "$work"

# Builds the package into $work/out-VERSION and names it in $deb; VERSION, when given, replaces
# the project's version, to make an older package to upgrade from.
build_package() {
    local version=${1:-} out=$work/out-${1:-current}
    if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
        ${version:+-D CPACK_PACKAGE_VERSION="$version"} >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        exit 1
    fi
    deb=$(echo "$out"/*.deb)
}

# The Debian package that holds a library, by the path the loader finds it at.
owner_of() {
    local path=$1
    { dpkg -S "$path" || dpkg -S "${path#/usr}" || dpkg -S "/usr$path" || true; } 2>/dev/null |
        head -n 1 | cut -d: -f1
}

# The uid and gid of the service's user in the throw-away root, as "uid:gid".
account_ids() {
    grep "^$user:" "$root/etc/passwd" | cut -d: -f3,4
}

# The names in the package's Depends, one a line, without their versions.
dependency_names() {
    dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/, */\n/g'
}

check_dependencies() {
    local program needed library path owner
    echo "Depends: $(dpkg-deb -f "$deb" Depends)"
    for program in "${programs[@]}"; do
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./usr/bin/$program"
        needed=$(readelf -d "$work/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
        for library in $needed; do
            path=$(ldd "$work/usr/bin/$program" | awk -v lib="$library" '$1 == lib { print $3 }')
            owner=$(owner_of "$path")
            if [[ -z "$owner" ]]; then
                fail "no package owns $library ($path), which $program links"
            elif ! dependency_names | grep -Fqx "$owner"; then
                fail "$program links $library from $owner, which Depends does not name"
            fi
        done
    done
}

check_contents() {
    local listing program
    listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for program in "${programs[@]}"; do
        grep -qx "./usr/bin/$program" <<<"$listing" || fail "the package has no /usr/bin/$program"
    done
    grep -qx ".$unit" <<<"$listing" || fail "the package has no $unit"
    for file in /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz \
        /usr/lib/sysusers.d/$package.conf /usr/share/man/man8/$package.8.gz; do
        grep -qx ".$file" <<<"$listing" || fail "the package has no $file"
    done
    if [[ "$korvan_docs" == docs ]]; then
        check_korvan_docs "$listing"
    fi
    case "$(dpkg-deb -f "$deb" Maintainer)" in
        *@localhost* | *@localhost.* | "") fail "no real maintainer: $(dpkg-deb -f "$deb" Maintainer)" ;;
    esac
    if grep -q '^\./etc/' <<<"$listing"; then
        fail "the package ships files under /etc: $(grep '^\./etc/' <<<"$listing" | tr '\n' ' ')"
    fi
}

# A man page for korvan and for each verb its help lists, each saying what that verb's help says;
# the bash completion, which offers the verbs.
check_korvan_docs() {
    local listing=$1 korvan=$build/cli/korvan verb page
    local verbs
    verbs=$("$korvan" --help | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p')
    [[ -n "$verbs" ]] || fail "korvan --help lists no verbs"
    dpkg-deb -x "$deb" "$work/contents"
    for page in korvan $(sed 's/^/korvan-/' <<<"$verbs"); do
        local path=/usr/share/man/man1/$page.1.gz
        if ! grep -qx ".$path" <<<"$listing"; then
            fail "the package has no man page $path"
        elif ! grep -q '^\.TH ' <<<"$(gzip -dc "$work/contents$path")"; then
            fail "$path is not a man page"
        fi
    done
    # Each page is read whole before grep looks at it: grep -q ends at its first match, and under
    # pipefail the writer it left behind, killed by SIGPIPE, failed the check of a flag that the
    # page's first lines mention.
    for verb in $verbs; do
        # Every long flag of the verb's help is in its page (where man escapes its hyphens).
        local flag text
        text=$(gzip -dc "$work/contents/usr/share/man/man1/korvan-$verb.1.gz" | sed 's/\\-/-/g')
        for flag in $("$korvan" "$verb" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
            grep -q -- "$flag" <<<"$text" || fail "korvan-$verb.1 does not mention $flag"
        done
    done
    local completion=/usr/share/bash-completion/completions/korvan
    if ! grep -qx ".$completion" <<<"$listing"; then
        fail "the package has no $completion"
    else
        local offered missing
        offered=$(bash -c 'source "$1"
            COMP_WORDS=(korvan ""); COMP_CWORD=1; COMP_LINE="korvan "; COMP_POINT=${#COMP_LINE}
            function=$(complete -p korvan | sed "s/.*-F \([^ ]*\) .*/\1/")
            "$function" korvan "" korvan
            printf "%s\n" "${COMPREPLY[@]}"' _ "$work/contents$completion")
        missing=$(comm -23 <(sort <<<"$verbs") <(sort <<<"$offered"))
        [[ -z "$missing" ]] || fail "after korvan, the completion does not offer $(tr '\n' ' ' <<<"$missing")"
    fi
}

# An empty root with an /etc that holds only root, and systemd's own units for systemd-analyze to
# resolve the unit's dependencies against.
make_root() {
    root=$work/root
    mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/etc" "$root/lib/systemd" \
        "$root/usr/lib/systemd"
    touch "$root/var/lib/dpkg/status"
    cp /etc/login.defs "$root/etc/"
    echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
    echo 'root:x:0:' >"$root/etc/group"
    echo 'root:*:19000:0:99999:7:::' >"$root/etc/shadow"
    echo 'root:*::' >"$root/etc/gshadow"
    # Debian 12's systemd-analyze looks for them in both folders, Debian 13's only under /usr.
    cp -a /lib/systemd/system "$root/lib/systemd/"
    cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
    (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort) >"$work/root-before"
}

# The root's dpkg database lists the packages the package depends on as this machine has them,
# so that dpkg checks the dependencies against real packages instead of being told to ignore them.
register_dependencies() {
    local name
    for name in $(dependency_names); do
        if ! dpkg-query -s "$name" >>"$root/var/lib/dpkg/status" 2>/dev/null; then
            fail "this machine lacks $name, which the package depends on"
            continue
        fi
        echo >>"$root/var/lib/dpkg/status"
        touch "$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
    done
}

in_root_dpkg() {
    dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; exit 1; }
}

check_installed() {
    local program entry
    for program in "${programs[@]}"; do
        [[ -x "$root/usr/bin/$program" ]] || fail "/usr/bin/$program is not installed"
    done
    entry=$(grep "^$user:" "$root/etc/passwd" || true)
    if [[ -z "$entry" ]]; then
        fail "postinst did not create the user $user"
    else
        local uid gid home shell
        IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
        ((uid < 1000)) || fail "$user is not a system user: uid $uid"
        [[ "$shell" == /usr/sbin/nologin && "$home" == /nonexistent ]] ||
            fail "$user can log in or has a home: $entry"
        grep -q "^$user:x:$gid:" "$root/etc/group" || fail "$user has no group of its own"
    fi
    if [[ -e "$root/etc/systemd" ]]; then
        fail "installing enabled the unit: $(find "$root/etc/systemd" | tr '\n' ' ')"
    fi
    # For the profile and keys: the service's group may read them, no one else.
    local etc_dir=$root/etc/$package
    if [[ ! -d "$etc_dir" ]]; then
        fail "postinst did not make /etc/$package"
    elif [[ "$(stat -c '%u:%g %a' "$etc_dir")" != "0:$(cut -d: -f2 <<<"$(account_ids)") 750" ]]; then
        fail "/etc/$package is $(stat -c '%U:%G %a' "$etc_dir"), not root:$user 750"
    fi
}

# An installed 0.0.1 is upgraded: the user, its ids and an operator's file in /etc stay.
check_upgrade() {
    local ids
    build_package 0.0.1
    in_root_dpkg -i "$deb"
    ids=$(account_ids)
    touch "$root/etc/$package/profile.xml"
    build_package
    in_root_dpkg -i "$deb"
    [[ "$(dpkg-query --root="$root" -W -f='${Version}' "$package")" == "$(dpkg-deb -f "$deb" Version)" ]] ||
        fail "the upgrade did not install $(dpkg-deb -f "$deb" Version)"
    [[ "$(account_ids)" == "$ids" ]] || fail "the upgrade changed the user's ids: $ids to $(account_ids)"
    [[ -e "$root/etc/$package/profile.xml" ]] || fail "the upgrade removed an operator's file in /etc/$package"
    rm "$root/etc/$package/profile.xml"
}

# The unit's own exposure, as systemd rates its sandboxing (0 to 10, lower is safer).
check_unit_security() {
    local output level
    output=$(systemd-analyze security --offline=yes --root="$root" "${unit##*/}" 2>&1 || true)
    level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$output")
    if [[ -z "$level" ]]; then
        fail "systemd-analyze security gave no level: $output"
    elif ! awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }'; then
        fail "the unit's exposure is $level, above 2.0: $(grep '✗' <<<"$output" | head -20)"
    else
        echo "systemd-analyze security: $level"
    fi
}

check_unit_verifies() {
    local output profile
    if ! output=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || [[ -n "$output" ]]; then
        fail "systemd-analyze verify: $output"
    fi
    profile=$(sed -n 's/^Environment=FASTRTPS_DEFAULT_PROFILES_FILE=//p' "$root$unit")
    [[ -f "$root$profile" ]] || fail "the unit's Fast DDS profile $profile is not installed"
}

# As the unit runs it: as its user, without new privileges, with the unit's environment. It holds
# bus domain 0 meanwhile, as every run of the service does in tests.
check_service_runs() {
    local profile status=0 pid lock uid gid
    IFS=: read -r uid gid <<<"$(account_ids)"
    profile=$(sed -n 's/^Environment=FASTRTPS_DEFAULT_PROFILES_FILE=//p' "$root$unit")
    # Open to every user, as the tests make it, or later runs without root cannot claim domains.
    install -d -m 1777 /tmp/korvan-test-domains
    [[ -e /tmp/korvan-test-domains/0.lock ]] || : >/tmp/korvan-test-domains/0.lock
    exec {lock}</tmp/korvan-test-domains/0.lock
    flock "$lock"
    FASTRTPS_DEFAULT_PROFILES_FILE="$root$profile" \
        setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
        "$root/usr/bin/gnss-hardware-service" >"$work/service.out" 2>&1 {lock}>&- &
    pid=$!
    for _ in $(seq 100); do
        grep -q '^subscription on Telemetry' "$work/service.out" && break
        sleep 0.1
    done
    grep -q '^joined domain 0 as Gnss_Hardware_Service$' "$work/service.out" ||
        fail "the installed service did not join the bus: $(head -c 2000 "$work/service.out")"
    if grep -q /dev/shm "/proc/$pid/maps"; then
        fail "under the unit's profile the service still uses shared memory"
    fi
    kill -TERM "$pid"
    wait "$pid" || status=$?
    exec {lock}>&-
    ((status == 128 + 15)) || fail "the installed service did not end by SIGTERM: status $status"
}

# An operator enabled the unit; removing the package must not leave the unit's links behind.
check_removal() {
    local program left
    systemctl --root="$root" --quiet enable "${unit##*/}"
    in_root_dpkg -r "$package"
    for program in "${programs[@]}"; do
        [[ ! -e "$root/usr/bin/$program" ]] || fail "removing left /usr/bin/$program"
    done
    [[ ! -e "$root$unit" ]] || fail "removing left $unit"
    left=$(find "$root/etc/systemd" -name "${unit##*/}" 2>/dev/null || true)
    [[ -z "$left" ]] || fail "removing left the unit enabled: $left"
    grep -q "^$user:" "$root/etc/passwd" || fail "removing, not purging, deleted the user"

    in_root_dpkg -P "$package"
    if grep -q "^$user:" "$root/etc/passwd" "$root/etc/group"; then
        fail "purging left the user or the group $user"
    fi
    # What stays: the backups of the account files that were changed and the lock taken to change
    # them (every root has these), and systemctl's empty folders for the links it made and removed.
    left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort |
        comm -13 "$work/root-before" - |
        grep -v -e '^\./etc/[a-z]*-$' -e '^\./etc/\.pwd\.lock$' -e '^\./etc/systemd' || true)
    [[ -z "$left" ]] || fail "purging left $(tr '\n' ' ' <<<"$left")"
}

host_accounts=$(md5sum /etc/passwd /etc/group)
build_package
check_dependencies
check_contents
make_root
register_dependencies
check_upgrade
check_installed
check_unit_verifies
check_unit_security
check_service_runs
check_removal
[[ "$(md5sum /etc/passwd /etc/group)" == "$host_accounts" ]] ||
    fail "the machine's own users or groups changed"

if ((failures > 0)); then
    exit 1
fi
echo "the package builds, installs, runs, and removes cleanly"
