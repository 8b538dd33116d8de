#!/usr/bin/env bash
# desktop-session.sh CMD [ARGS...]
#
# Runs CMD inside a throwaway headless desktop and exits with CMD's status.
# For CMD's life only, inside a fresh temp dir:
#   - Xvfb on a free display, with openbox as an EWMH window manager
#     (_NET_ACTIVE_WINDOW / _NET_WM_PID work as on a real desktop)
#   - a private D-Bus session bus with no service activation
#   - the AT-SPI bus and registry, accessibility enabled
#   - gnome-keyring (secrets only) with an unlocked password-less default keyring
#   - PulseAudio with a null sink whose monitor is the default source, kept
#     awake by a silent low-latency stream so short recordings are not empty
# XDG_{RUNTIME,CONFIG,DATA,CACHE}_HOME point into the temp dir; HOME is left
# alone. Every daemon is stopped by its PID. Works as root, twice in a row.
#
# Knobs: DESKTOP_SESSION_SCREEN (1280x1024x24), DESKTOP_SESSION_KEEP=1 keeps the
# temp dir with the daemons' logs, DESKTOP_SESSION_NO_WM=1 runs bare Xvfb.
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }

S=$(mktemp -d "${TMPDIR:-/tmp}/pellora-session.XXXXXX") || exit 1
PIDS=()
CMD_PID=

say() { echo "desktop-session: $*" >&2; }

stop_all() {
  local i pid n
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for n in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${DESKTOP_SESSION_KEEP:-0}" = 1 ]; then say "kept $S"; else rm -rf "$S"; fi
}
forward() { [ -n "$CMD_PID" ] && kill "-$1" "$CMD_PID" 2>/dev/null && wait "$CMD_PID"; exit "$2"; }
trap stop_all EXIT
trap 'forward INT 130' INT
trap 'forward TERM 143' TERM

# wait_for SECONDS WHAT CMD...: poll every 50 ms; give up when the daemon
# started last has died or the time is over.
wait_for() {
  local t=$1 what=$2 n; shift 2
  for n in $(seq $((t * 20))); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "${PIDS[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  say "$what did not come up; logs kept in $S"; DESKTOP_SESSION_KEEP=1; exit 125
}
bus_has() {
  dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$2" | grep -q 'boolean true'
}

# Nothing of the caller's desktop leaks in.
unset WAYLAND_DISPLAY SESSION_MANAGER AT_SPI_BUS_ADDRESS GNOME_KEYRING_CONTROL \
      SSH_AUTH_SOCK PULSE_SERVER PULSE_COOKIE DBUS_SESSION_BUS_PID NO_AT_BRIDGE \
      QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$S/run XDG_CONFIG_HOME=$S/config XDG_DATA_HOME=$S/data \
       XDG_CACHE_HOME=$S/cache
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/keyrings" "$XDG_CACHE_HOME"
export XDG_SESSION_TYPE=x11 GSETTINGS_BACKEND=memory

# X server; -displayfd reports the display it picked once it is ready.
Xvfb -displayfd 3 -screen 0 "${DESKTOP_SESSION_SCREEN:-1280x1024x24}" -nolisten tcp \
     3>"$S/display" >"$S/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for 10 Xvfb test -s "$S/display"
export DISPLAY=":$(head -n1 "$S/display")"

# Session bus without service directories: nothing starts behind our back and
# a missing service fails at once instead of hanging.
cat >"$S/bus.conf" <<EOF_CONF
<busconfig><type>session</type><listen>unix:path=$S/bus</listen><auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
EOF_CONF
dbus-daemon --config-file="$S/bus.conf" --nofork --nopidfile --print-address=4 \
            4>"$S/bus-address" 2>"$S/dbus.log" &
PIDS+=($!)
wait_for 10 dbus-daemon test -s "$S/bus-address"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$S/bus-address")

# Window manager (after the bus, so it never starts one of its own).
# openbox now and then fails to open a display that has only just come up:
# give it a few tries before giving up on the session.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if [ "${DESKTOP_SESSION_NO_WM:-0}" != 1 ] && command -v openbox >/dev/null; then
  for try in 1 2 3; do
    openbox --sm-disable >>"$S/openbox.log" 2>&1 &
    WM_PID=$!
    for n in $(seq 100); do
      wm_ready && break
      kill -0 "$WM_PID" 2>/dev/null || break
      sleep 0.05
    done
    if wm_ready; then PIDS+=($WM_PID); break; fi
    kill "$WM_PID" 2>/dev/null; wait "$WM_PID" 2>/dev/null
    [ "$try" = 3 ] && { say "openbox did not come up; logs kept in $S"; DESKTOP_SESSION_KEEP=1; exit 125; }
    sleep 0.2
  done
fi

# AT-SPI: the accessibility bus, enabled, then the registry on it.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$S/atspi.log" 2>&1 &
PIDS+=($!)
wait_for 10 org.a11y.Bus bus_has "$DBUS_SESSION_BUS_ADDRESS" org.a11y.Bus
PIDS+=($(pgrep -P "${PIDS[-1]}"))
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
  string:IsEnabled variant:boolean:true >/dev/null
A11Y_BUS=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
           /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')
/usr/libexec/at-spi2-registryd >>"$S/atspi.log" 2>&1 &
PIDS+=($!)
wait_for 10 at-spi2-registryd bus_has "$A11Y_BUS" org.a11y.atspi.Registry

# gnome-keyring, secrets only, with a "login" keyring that the daemon creates
# and unlocks with a throwaway password, as a desktop login does, and made the
# default. The password makes the daemon keep the keyring in its encrypted
# format: in the plain one a secret's leading blanks are lost whenever the
# daemon reads its file again.
printf login >"$XDG_DATA_HOME/keyrings/default"
printf 'desktop-session' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  --control-directory="$XDG_RUNTIME_DIR/keyring" >"$S/keyring.log" 2>&1 &
PIDS+=($!)
wait_for 10 gnome-keyring bus_has "$DBUS_SESSION_BUS_ADDRESS" org.freedesktop.secrets
export GNOME_KEYRING_CONTROL=$XDG_RUNTIME_DIR/keyring

# PulseAudio in user mode: a socket and a null sink, its monitor the default source.
cat >"$S/pulse.pa" <<EOF_PA
load-module module-native-protocol-unix socket=$S/pulse.sock auth-anonymous=1
load-module module-null-sink sink_name=session_sink rate=48000 channels=2
set-default-sink session_sink
set-default-source session_sink.monitor
EOF_PA
pulseaudio -n -F "$S/pulse.pa" --daemonize=no --exit-idle-time=-1 --system=no \
  --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
  >"$S/pulse.log" 2>&1 &
PIDS+=($!)
export PULSE_SERVER=unix:$S/pulse.sock
wait_for 10 pulseaudio pactl info
# An idle null sink renders in ~2 s blocks; a silent 20 ms-latency stream keeps
# it ticking in small steps for the session's life.
PULSE_LATENCY_MSEC=20 pacat --playback --raw --format=s16le --rate=48000 --channels=2 \
  --latency-msec=20 --stream-name=keepalive </dev/zero >/dev/null 2>"$S/keepalive.log" &
PIDS+=($!)
sleep 0.3

export PELLORA_DESKTOP_SESSION=1
"$@" <&0 &
CMD_PID=$!
wait "$CMD_PID"
exit $?
