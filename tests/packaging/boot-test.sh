#!/usr/bin/env bash
# The package under a real systemd: this machine's own system booted in a container
# (systemd-nspawn --boot) on a throw-away overlay of its root, with a network of its own. There
# the older package is installed and its service started; it must send and dump, come back after
# kill -9, and be restarted on the program of the newer package when that is installed over it.
# Usage: boot-test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1
cpack=$2
package=gnss-hardware-service
unit=gnss-hardware-service.service

if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: booting a container needs root"
    exit 77
fi
if ! command -v systemd-nspawn >/dev/null || [[ ! -x /lib/systemd/systemd ]]; then
    echo "skipped: systemd-nspawn or systemd is not installed"
    exit 77
fi
# The overlay and the container's mounts stay in a mount namespace of this test's own.
if [[ "${BOOT_TEST_NAMESPACE:-}" != yes ]]; then
    exec env BOOT_TEST_NAMESPACE=yes unshare --mount --propagation private -- "$0" "$@"
fi

work=$(mktemp -d)
nspawn=
cleanup() {
    [[ -z "$nspawn" ]] || { kill "$nspawn" 2>/dev/null; wait "$nspawn" 2>/dev/null || true; }
    umount -R "$work/root" 2>/dev/null || true
    umount "$work/layers" 2>/dev/null || true
    rm -rf "$work" || true
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A package of this build, under VERSION when given.
build_package() {
    local version=$1 out=$work/out-$1
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
        -D CPACK_PACKAGE_VERSION="$version" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; exit 1; }
    echo "$out"/*.deb
}
old_deb=$(build_package 0.0.1)
new_deb=$(build_package 0.0.2)

# Writes land in a tmpfs above the machine's root, so nothing of the install reaches the machine.
mkdir "$work/layers"
mount -t tmpfs tmpfs "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work" "$work/root"
mount -t overlay overlay \
    -o lowerdir=/,upperdir="$work/layers/upper",workdir="$work/layers/work" "$work/root"
cp "$old_deb" "$work/root/root/old.deb"
cp "$new_deb" "$work/root/root/new.deb"
echo boot-test >"$work/root/etc/hostname"

timeout 280 systemd-nspawn --quiet --directory="$work/root" --boot --private-network \
    --register=no --keep-unit --machine=boot-test >"$work/console.log" 2>&1 </dev/null &
nspawn=$!

# nspawn's own child runs the container's systemd as its child in turn. On two loaded cores the
# overlay and nspawn's set-up took more than 10 s, so it has a minute.
init=
for _ in $(seq 600); do
    for child in $(pgrep -P "$nspawn" 2>/dev/null); do
        for grandchild in $(pgrep -P "$child" 2>/dev/null); do
            [[ "$(cat "/proc/$grandchild/comm" 2>/dev/null)" == systemd ]] && init=$grandchild
        done
    done
    [[ -n "$init" ]] && break
    sleep 0.1
done
if [[ -z "$init" ]]; then
    echo "skipped: the container did not boot: $(tail -5 "$work/console.log")"
    exit 77
fi
inside() {
    nsenter --target "$init" --all --root --wd -- env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# Until its systemd has made its private socket, systemctl there reports it "offline", or cannot
# connect to it at all ("Failed to connect to bus: ..."): both mean it is still starting.
for _ in $(seq 600); do
    state=$(inside timeout 60 systemctl is-system-running --wait 2>&1 || true)
    [[ "$state" == offline* || "$state" == "Failed to connect"* ]] || break
    sleep 0.1
done
case "$state" in
    running | degraded) ;;
    "Failed to connect"*)
        echo "skipped: systemctl in the container never reached its systemd (\"$state\");" \
            "its console ended:"
        tail -5 "$work/console.log"
        exit 77
        ;;
    *)
        echo "skipped: the container's systemd is \"$state\", not running; its console ended:"
        tail -5 "$work/console.log"
        exit 77
        ;;
esac

# The unit's PrivateUsers= needs user namespaces, which the kernel refuses to a chroot and so to a
# container booted inside one.
if ! inside unshare --user true 2>/dev/null; then
    echo "skipped: the container cannot make user namespaces (it runs inside a chroot?)"
    exit 77
fi

main_pid() {
    inside systemctl show -p MainPID --value "$unit"
}
# Waits up to $1 seconds for the service to run under a main process other than $2.
wait_for_new_main() {
    local pid
    for _ in $(seq $(($1 * 10))); do
        pid=$(main_pid)
        if [[ "$pid" != 0 && "$pid" != "$2" ]] && inside systemctl -q is-active "$unit"; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
journal() {
    inside journalctl -u "$unit" -o cat --no-pager
}

inside dpkg -i /root/old.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
if ! inside systemctl start "$unit"; then
    echo "FAIL: the service did not start:"
    inside systemctl status "$unit" --no-pager || true
    inside getent passwd gnss-hardware-service || echo "no user gnss-hardware-service"
    inside journalctl -b --no-pager | tail -20
    exit 1
fi
first=$(main_pid)

# Its command reaches a peer, and a peer's command is dumped; the peer's own exit status says
# whether it got what it waited for.
if ! got=$(inside korvan listen --as Gnss_Service --count 1 --timeout 10); then
    fail "no command from the service: $got"
elif [[ "$got" != *"Data (4 bytes): 55, AA, 55, AA"* ]]; then
    fail "the service's command was: $got"
fi
inside korvan send --to Gnss_Hardware_Service --from Gnss_Service --type boot-test 01 0A FF >/dev/null ||
    fail "korvan send to the service failed"
dumped=no
for _ in $(seq 50); do
    journal | grep -qx "Type: boot-test" && { dumped=yes; break; }
    sleep 0.1
done
[[ $dumped == yes ]] || fail "the service's journal has no dump of the peer's command: $(journal | tail -5)"

# Killed, it is back after RestartSec (2 s).
started=$(date +%s%N)
inside kill -9 "$first"
if second=$(wait_for_new_main 10 "$first"); then
    echo "back $(( ($(date +%s%N) - started) / 1000000 )) ms after kill -9"
else
    fail "not back within 10 s of kill -9: $(inside systemctl status "$unit" --no-pager | head -5)"
fi

# Installed over it, the newer package restarts it on its own program.
inside dpkg -i /root/new.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
if third=$(wait_for_new_main 10 "${second:-$first}"); then
    exe=$(inside readlink "/proc/$third/exe")
    [[ "$exe" == /usr/bin/gnss-hardware-service ]] || fail "after the upgrade it runs $exe"
    [[ "$(inside dpkg-query -W -f='${Version}' "$package")" == 0.0.2 ]] || fail "the upgrade did not install 0.0.2"
else
    fail "the upgrade did not restart the service: it still runs $(inside readlink "/proc/$(main_pid)/exe")"
fi

# A burst far past journald's default rate limit: every dump reaches the journal whole.
burst=40000
inside korvan send --to Gnss_Hardware_Service --type burst --count "$burst" --timeout 60 01 >/dev/null ||
    fail "korvan send of the burst failed"
for _ in $(seq 120); do
    kept=$(journal | grep -c '^Type: burst$' || true)
    ((kept >= burst)) && break
    sleep 0.5
done
whole=$(journal | grep -A1 '^Type: burst$' | grep -c '^Data (1 bytes): 1$' || true)
echo "journal kept $kept of $burst dumps of a burst, $whole of them whole"
((kept == burst && whole == burst)) || fail "the journal kept $kept of $burst dumps, $whole whole"

# A service that fails at start (here a profile that is not there) is given up on after its
# start limit instead of being restarted every 2 s for ever.
inside mkdir -p /run/systemd/system/$unit.d
inside sh -c "printf '[Service]\nEnvironment=FASTRTPS_DEFAULT_PROFILES_FILE=/nonexistent.xml\n' \
    >/run/systemd/system/$unit.d/broken.conf"
inside systemctl daemon-reload
inside systemctl restart "$unit" || true
given_up=no
for _ in $(seq 300); do
    if [[ "$(inside systemctl show -p ActiveState --value "$unit")" == failed ]]; then
        starts=$(inside systemctl show -p NRestarts --value "$unit")
        # Failed for longer than RestartSec, with no restart since: given up.
        sleep 3
        if [[ "$(inside systemctl show -p ActiveState --value "$unit")" == failed &&
            "$(inside systemctl show -p NRestarts --value "$unit")" == "$starts" ]]; then
            given_up=yes
            break
        fi
    fi
    sleep 0.1
done
starts=$(inside systemctl show -p NRestarts --value "$unit")
echo "failing at start: given up: $given_up, after $starts restarts"
[[ $given_up == yes ]] ||
    fail "a service failing at start was not given up on within 30 s ($starts restarts)"
inside rm -r /run/systemd/system/$unit.d
inside systemctl daemon-reload

level=$(inside systemd-analyze security "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security, booted: ${level:-none}"
awk -v level="${level:-99}" 'BEGIN { exit !(level <= 2.0) }' || fail "the unit's exposure is ${level:-unknown}"

inside systemctl poweroff >/dev/null 2>&1 || true
wait "$nspawn" 2>/dev/null || true
nspawn=
if ((failures > 0)); then
    exit 1
fi
echo "under systemd the packaged service starts, talks, comes back after kill -9 and restarts on upgrade"
