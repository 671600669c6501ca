#!/bin/sh
# Writes the package's settings file from the sample vardeln.ini ($1): the
# same keys and comments, with the installed layout's paths (the site in
# /srv/gopher, the state in /var/lib/vardeln, port 70 of vardeln.socket,
# the control socket in /run/vardeln, the access log to the journal).
# Fails when a line it changes is not in the sample any more.
set -eu
sample=$1
for line in '^;data=' '^port=' '^;state=' '^;tls_cert=' '^;tls_key=' '^host='; do
    grep -q "$line" "$sample" || { echo "settings.sh: no line $line in $sample" >&2; exit 1; }
done
cat <<'HEAD'
; /etc/vardeln/vardeln.ini: the settings of the vardeln Gopher server of
; the Debian package (a configuration file: an upgrade keeps your edits).
; vardeln.service runs "vardeln -c /etc/vardeln/vardeln.ini" as the user
; _vardeln, which only reads this file; what the server writes goes to the
; state file below. "systemctl reload vardeln" applies most changes (the
; README's key table says which need a restart).
;
; vardeln.socket binds port 70 and hands it over, so "listen" and "port"
; do not choose the address; keep port= the socket's port, which
; gophermaps and listings name.
;
HEAD
sed -e '1,3d' \
    -e 's|^;data=.*|data=/srv/gopher|' \
    -e 's|^port=.*|port=70|' \
    -e 's|^;state=.*|state=/var/lib/vardeln/state.ini|' \
    -e 's|^;tls_cert=.*|;tls_cert=/etc/vardeln/vardeln.crt|' \
    -e 's|^;tls_key=.*|;tls_key=/etc/vardeln/vardeln.key|' \
    -e '/^host=/d' \
    -e 's|^control=.*|control=/run/vardeln/vardeln.sock|' \
    -e 's|^access_log=.*|access_log=-|' \
    -e "s|the server writes the machine's name here|the server writes the machine's name (host=) into the state file|" \
    "$sample"
