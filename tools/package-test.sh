#!/usr/bin/env bash
# Builds the Debian package from a copy of this checkout, checks it with
# lintian, installs it on this machine with apt-get, runs the installed
# server the way its units do (systemd-socket-activate, as the package's
# user, with the unit's command line), fetches its root menu with curl,
# then removes the package and purges it, checking what each step leaves.
#
# It changes the machine (a package, a system user, /srv/gopher), so it
# runs only as root, only where vardeln is not installed already, and
# only with the Debian tools at hand (CI installs them); otherwise it says
# why and does nothing. One run at a time on a machine (a lock).
#
#   tools/package-test.sh            JOBS: build parallelism (default 4)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-4}

skip() {
    echo "=== package test skipped: $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "it installs a package and needs root"
for tool in dpkg-buildpackage dh lintian fakeroot apt-get systemd-socket-activate setpriv curl md5sum; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done

lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 9> "$lock_dir/vardeln-package-test.lock"
flock 9

if dpkg-query -W -f='${Status}' vardeln 2> /dev/null | grep -q 'installed'; then
    skip "vardeln is installed on this machine; the test would remove it"
fi
if [ -e /srv/gopher ]; then
    skip "/srv/gopher exists; the test would change it"
fi

work=$(mktemp -d /tmp/vardeln-package-XXXXXX)
server=
installed=0
# Whatever happens, the machine is left as it was: no package, no
# /srv/gopher (there was none).
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2> /dev/null || true
        wait "$server" 2> /dev/null || true
    fi
    if [ "$installed" -eq 1 ]; then
        dpkg --purge vardeln > /dev/null 2>&1 || true
    fi
    rm -rf "$work" /srv/gopher
}
trap cleanup EXIT

fail() {
    echo "package test: $*" >&2
    exit 1
}

# --- Build --------------------------------------------------------------
# A copy of the tracked and new files, so that the build's own files
# (obj-*, debian/vardeln, ../*.deb) never touch this checkout.
echo "=== package: building in $work"
mkdir "$work/src"
if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git -C "$top" ls-files -z --cached --others --exclude-standard \
        | (cd "$top" && tar -c --null -T -) | tar -x -C "$work/src"
else
    tar -C "$top" -c --exclude='./build*' --exclude=./install --exclude=./out . | tar -x -C "$work/src"
fi
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc) \
    > "$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
deb=$(ls "$work"/vardeln_*.deb)

echo "=== package: lintian"
lintian --fail-on error "$work"/vardeln_*.changes || fail "lintian found errors"

# --- Install ------------------------------------------------------------
echo "=== package: apt-get install $(basename "$deb")"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" < /dev/null \
    > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }

getent passwd _vardeln > /dev/null || fail "no user _vardeln"
[ "$(getent passwd _vardeln | cut -d: -f7)" = /usr/sbin/nologin ] || fail "_vardeln can log in"
for path in /usr/lib/vardeln/vardeln /usr/lib/vardeln/libplatform.so /usr/lib/vardeln/invalid.txt \
    /usr/sbin/vardeln /etc/vardeln/vardeln.ini /usr/share/man/man8/vardeln.8.gz \
    /usr/share/doc/vardeln/copyright /usr/share/vardeln/site/gophermap \
    /lib/systemd/system/vardeln.service /lib/systemd/system/vardeln.socket \
    /srv/gopher/menu.gm /srv/gopher/~gopher.tab; do
    [ -e "$path" ] || fail "$path is not installed"
done
# The package's build has no tests, so its platform library has no test hooks.
! nm -D --defined-only /usr/lib/vardeln/libplatform.so | c++filt | grep -q 'win::testing::' \
    || fail "the packaged libplatform.so exports the test hooks"
for folder in /var/lib/vardeln /run/vardeln; do
    [ -d "$folder" ] && [ "$(stat -c %U "$folder")" = _vardeln ] || fail "$folder is not the user's"
done
[ "$(stat -c %U /srv/gopher/menu.gm)" = root ] || fail "the served site is not root's"
dpkg-query -W -f='${Conffiles}\n' vardeln | grep -q ' /etc/vardeln/vardeln.ini ' \
    || fail "/etc/vardeln/vardeln.ini is no conffile"
# Enabled (the links that systemd would follow at boot), not started.
[ -L /etc/systemd/system/sockets.target.wants/vardeln.socket ] || fail "vardeln.socket is not enabled"
[ -L /etc/systemd/system/multi-user.target.wants/vardeln.service ] || fail "vardeln.service is not enabled"
if [ -d /run/systemd/system ]; then
    ! systemctl is-active --quiet vardeln.service || fail "vardeln.service was started"
fi
/usr/sbin/vardeln --version | grep -q '^vardeln ' || fail "vardeln --version"
if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify /lib/systemd/system/vardeln.socket /lib/systemd/system/vardeln.service \
        || fail "systemd-analyze verify"
fi

# --- Run it as its units do ----------------------------------------------
# The unit's command line, user and environment; the socket on a free
# loopback port instead of 70.
unit=/lib/systemd/system/vardeln.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
environment=$(sed -n 's/^Environment=//p' "$unit")
[ "$user" = _vardeln ] || fail "the service runs as $user"
# The check that the unit's reload runs first finds nothing in the
# settings as shipped.
check=$(sed -n 's/^ExecReload=\(.*--check\)$/\1/p' "$unit")
[ -n "$check" ] || fail "the unit's reload runs no --check"
read -r -a check_command <<< "$check"
(cd / && setpriv --reuid="$user" --regid="$user" --init-groups "${check_command[@]}") \
    > "$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "$check found problems"; }
grep -q 'no problem found' "$work/check.log" || { cat "$work/check.log" >&2; fail "$check said no verdict"; }
read -r -a command <<< "$exec_start"
# Whether a started process still runs (an ended child not yet reaped
# does not).
running() {
    kill -0 "$1" 2> /dev/null && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2> /dev/null)" != Z ]
}
# The port was free a moment ago: when another program has taken it
# since, the activator ends at once and is started again on another one
# (three tries in all), its log written anew.
menu=
for attempt in 1 2 3; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    echo "=== package: $exec_start as $user on 127.0.0.1:$port"
    # setpriv changes the user and then runs the activator in the same
    # process, so the server's LISTEN_PID is its own.
    (cd / && exec setpriv --reuid="$user" --regid="$user" --init-groups \
        systemd-socket-activate -l "127.0.0.1:$port" -E "$environment" "${command[@]}") \
        < /dev/null > "$work/server.log" 2>&1 &
    server=$!
    for _ in $(seq 1 100); do
        running "$server" || break
        if menu=$(curl --silent --show-error --max-time 5 "gopher://127.0.0.1:$port/" 2> /dev/null); then
            break
        fi
        sleep 0.1
    done
    if running "$server" || [ "$attempt" = 3 ]; then
        break
    fi
    wait "$server" 2> /dev/null || true
    server=
done
printf '%s\n' "$menu" | grep -q 'vardeln is installed: this is /srv/gopher/menu.gm' \
    || { cat "$work/server.log" >&2; fail "the root menu is not the first menu: $menu"; }
grep -q 'sockets from the service manager' "$work/server.log" \
    || { cat "$work/server.log" >&2; fail "the server did not take the activator's socket"; }
# What the server wrote went to its state file, not to the settings.
grep -q '^host=' /var/lib/vardeln/state.ini || fail "no host= in /var/lib/vardeln/state.ini"
[ "$(stat -c %U /var/lib/vardeln/state.ini)" = _vardeln ] || fail "the state file is not the user's"
expected=$(dpkg-query -W -f='${Conffiles}\n' vardeln | awk '$1 == "/etc/vardeln/vardeln.ini" { print $2 }')
[ "$(md5sum < /etc/vardeln/vardeln.ini | cut -d' ' -f1)" = "$expected" ] \
    || fail "the server changed /etc/vardeln/vardeln.ini"

# The operator's tools: vardeln ctl on the control socket, and the access
# log on standard output (the journal).
status=$(/usr/sbin/vardeln ctl -c /etc/vardeln/vardeln.ini status) || fail "vardeln ctl status failed"
printf '%s\n' "$status" | grep -q '^requests: 1: 1 answered' || fail "vardeln ctl status: $status"
[ "$(stat -c %a /run/vardeln/vardeln.sock)" = 600 ] || fail "the control socket is not mode 0600"
grep -q '"" menu answered' "$work/server.log" || { cat "$work/server.log" >&2; fail "no access-log line for the root menu"; }

kill -TERM "$server"
wait "$server" || fail "the server did not end with status 0 on SIGTERM"
server=

# --- Upgrade, remove, purge ---------------------------------------------
# Installing the package again (as an upgrade does) keeps an edit of the
# settings and the state.
echo "=== package: dpkg -i again over an edited vardeln.ini"
echo "; an operator's edit" >> /etc/vardeln/vardeln.ini
dpkg -i "$deb" > "$work/upgrade.log" 2>&1 < /dev/null || { cat "$work/upgrade.log" >&2; fail "dpkg -i again failed"; }
grep -q "an operator's edit" /etc/vardeln/vardeln.ini || fail "installing again lost the edit of vardeln.ini"
[ -f /var/lib/vardeln/state.ini ] || fail "installing again removed the state"

echo "=== package: dpkg -r vardeln"
dpkg -r vardeln > "$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r failed"; }
for path in /usr/lib/vardeln /usr/sbin/vardeln /lib/systemd/system/vardeln.service \
    /lib/systemd/system/vardeln.socket /usr/share/vardeln; do
    [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
grep -q "an operator's edit" /etc/vardeln/vardeln.ini || fail "dpkg -r did not keep /etc/vardeln/vardeln.ini"
[ -f /var/lib/vardeln/state.ini ] || fail "dpkg -r removed the state"
[ -f /srv/gopher/menu.gm ] || fail "dpkg -r removed the served site"

echo "=== package: dpkg --purge vardeln"
echo "an operator's page" > /srv/gopher/page.txt
dpkg --purge vardeln > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
installed=0
for path in /etc/vardeln /var/lib/vardeln /run/vardeln /srv/gopher/menu.gm /srv/gopher/~gopher.tab \
    /etc/systemd/system/sockets.target.wants/vardeln.socket \
    /etc/systemd/system/multi-user.target.wants/vardeln.service; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after dpkg --purge"
done
[ -f /srv/gopher/page.txt ] || fail "dpkg --purge removed the operator's page"

echo "=== package: passed"
