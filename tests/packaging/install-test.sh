#!/usr/bin/env bash
# `cmake --install --prefix` puts the programs, the systemd unit and the unit's Fast DDS profile
# under that prefix, and the unit names them there.
# Usage: install-test.sh CMAKE BUILD_DIR PROGRAM...   (PROGRAM: the names installed in bin/)
set -euo pipefail
cmake=$1
build=$2
shift 2
programs=("$@")
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for program in "${programs[@]}"; do
    [[ -x "$prefix/bin/$program" ]] || fail "no program $prefix/bin/$program"
done
unit=$prefix/lib/systemd/system/gnss-hardware-service.service
profile=$prefix/share/gnss-hardware-service/fastdds-profile.xml
if [[ -f "$unit" ]]; then
    grep -qx "ExecStart=$prefix/bin/gnss-hardware-service" "$unit" ||
        fail "the unit does not start $prefix/bin/gnss-hardware-service: $(grep ExecStart "$unit")"
    grep -qx "Environment=FASTRTPS_DEFAULT_PROFILES_FILE=$profile" "$unit" ||
        fail "the unit does not name the profile $profile"
else
    fail "no unit $unit"
fi
[[ -f "$profile" ]] || fail "no profile $profile"
# The manifest is what an uninstall goes by.
grep -qx "$unit" "$build/install_manifest.txt" || fail "install_manifest.txt does not list the unit"

if ((failures > 0)); then
    exit 1
fi
echo "installed under $prefix as expected"
