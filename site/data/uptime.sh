#!/bin/sh
# uptime.sh: the sample site's program entry.
#
# The server starts it as "uptime.sh FILE CLIENT" (the table value
# "uptime.sh $T $C"): FILE is a new empty temporary file that the server
# sends once this script has ended, CLIENT the client's address. The
# script runs without a shell around it, with /dev/null as its input;
# whatever it writes to standard output is not sent. Its lines end with
# CR LF, as Gopher texts do; the last one is ended by the server's
# closing "\r\n.\r\n".

out=$1
client=${2:-unknown}
if [ -z "$out" ]; then
    echo "usage: uptime.sh FILE [CLIENT]" >&2
    exit 2
fi

# Prints a number of seconds as days, hours, minutes and seconds.
span() {
    s=$1
    d=$((s / 86400)); s=$((s % 86400))
    h=$((s / 3600)); s=$((s % 3600))
    m=$((s / 60)); s=$((s % 60))
    if [ "$d" -gt 0 ]; then
        printf '%d days, %02d:%02d:%02d' "$d" "$h" "$m" "$s"
    else
        printf '%02d:%02d:%02d' "$h" "$m" "$s"
    fi
}

# The machine's uptime in whole seconds, from the kernel.
machine_up=$(cut -d. -f1 /proc/uptime 2>/dev/null)

# The server is this script's parent: its start time (field 22 of its
# stat line, in clock ticks after boot) gives how long it has been up.
# The command name in the stat line may hold blanks, so the fields are
# counted after its closing parenthesis.
server_up=
if [ -n "$machine_up" ] && [ -r "/proc/$PPID/stat" ]; then
    ticks=$(getconf CLK_TCK 2>/dev/null || echo 100)
    start=$(sed 's/.*) //' "/proc/$PPID/stat" | cut -d' ' -f20)
    if [ -n "$start" ]; then
        server_up=$((machine_up - start / ticks))
    fi
fi

{
    echo "Server status"
    echo "============="
    echo
    echo "Date:            $(date '+%Y-%m-%d %H:%M:%S %Z')"
    if [ -n "$server_up" ]; then
        echo "Server up for:   $(span "$server_up")"
    fi
    if [ -n "$machine_up" ]; then
        echo "Machine up for:  $(span "$machine_up")"
    fi
    echo "Your address:    $client"
    echo
    echo "This text was written by the program uptime.sh of the data"
    echo "folder into a temporary file that the server made for this"
    echo "request and sent when the program had ended."
} | awk '{ printf "%s%s", sep, $0; sep = "\r\n" }' > "$out"
