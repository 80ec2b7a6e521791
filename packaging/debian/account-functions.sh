# The service's user and group, looked up and changed in the root that dpkg works in: DPKG_ROOT,
# which is empty for the machine's own root.
user=gnss-hardware-service

# Whether /etc/passwd or /etc/group ($1) has an entry named after the service.
has_entry() {
    grep -q "^$user:" "$DPKG_ROOT/etc/$1"
}

# Runs a shadow tool (useradd, userdel, groupdel) on that root.
in_root() {
    tool=$1
    shift
    if [ -n "$DPKG_ROOT" ]; then
        "$tool" --prefix "$DPKG_ROOT" "$@"
    else
        "$tool" "$@"
    fi
}

# The service's own folder in /etc, for its Fast DDS profile and keys: readable by the service's
# group only, and made by the maintainer scripts, since dpkg knows no group that postinst makes.
etc_dir=/etc/gnss-hardware-service
