#!/usr/bin/env bash
# screenshots.sh [BUILD_DIR]
#
# Pictures of the real application for people (the README shows them). Starts
# the built PelloraDedurev (BUILD_DIR, default ./build) inside the headless
# desktop session (scripts/desktop-session.sh) with an XEmbed tray (trayer), a
# small demo history written by the store's own classes (pellora-demo-store)
# and a speech model with random weights, then opens everything the way a user
# would and writes to docs/screenshots/:
#   onboarding.png   started while the accessibility bus is off: the
#                    application opens its onboarding window by itself
#   tray-menu.png    the tray menu, opened with a right click on the icon
#   history.png      "View All History..." chosen from the menu, a row selected
#   preferences.png  "Preferences..." chosen from the menu
# and each again as *-dark.png with the desktop in a dark scheme (Qt's qt6ct
# platform theme with its "darker" colours, as a user would set it up).
# Nothing leaves the machine: the account service and the model hub point at a
# closed local port, so the clean-up model is reported as not available.
# The PNGs are cut to the window and quantised (pngquant).
#
# Needs (scripts/install-deps.sh): imagemagick, xdotool, pngquant, trayer,
# qt6ct, x11-xserver-utils (xsetroot).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)

if [ "${PELLORA_DESKTOP_SESSION:-}" != 1 ]; then
  exec "$here/scripts/desktop-session.sh" "$here/scripts/screenshots.sh" "$build"
fi

app=$build/PelloraDedurev/PelloraDedurev
demo_store=$build/tools/pellora-demo-store
out=$here/docs/screenshots
for f in "$app" "$demo_store"; do
  [ -x "$f" ] || { echo "screenshots: $f is missing; build first" >&2; exit 1; }
done
for tool in import convert xdotool pngquant trayer xwininfo xsetroot; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellora-shots.XXXXXX")
APP_PID=
TRAY_PID=
# A killed child's status (143) must not become the script's (set -e).
cleanup() {
  if [ -n "$APP_PID" ]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  if [ -n "$TRAY_PID" ]; then kill "$TRAY_PID" 2>/dev/null || true; wait "$TRAY_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "screenshots: $*" >&2; }
fail() { say "$*"; [ -f "$work/app.log" ] && tail -n 20 "$work/app.log" >&2; exit 1; }

# wait_for SECONDS WHAT CMD...: polls every 100 ms.
wait_for() {
  local t=$1 what=$2 n; shift 2
  for n in $(seq $((t * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

# Offline: the account service and the model hub are a closed local port.
export PELLORA_BASE_URL=http://127.0.0.1:9/ HF_ENDPOINT=http://127.0.0.1:9

# The speech model where the engine keeps it: the test suite's fixture when it
# was built, else one made now (random weights: it loads, so the menu gets past
# "Preparing speech model...").
models=$XDG_DATA_HOME/huggingface/models/ggerganov/whisper.cpp
mkdir -p "$models"
if [ -f "$build/tests/speech/ggml-fixture.en.bin" ]; then
  cp "$build/tests/speech/ggml-fixture.en.bin" "$models/ggml-base.en.bin"
else
  /usr/bin/python3 "$here/scripts/make-whisper-model.py" "$models/ggml-base.en.bin" --shape test --seed 7 >/dev/null
fi
"$demo_store" >/dev/null || fail "the demo history could not be written"

# A plain grey desktop, and an XEmbed tray at its top right.
xsetroot -solid '#5b6670'
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
  >"$work/trayer.log" 2>&1 &
TRAY_PID=$!

set_accessibility() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
    "variant:boolean:$1" >/dev/null
}

start_app() {
  "$app" >"$work/app.log" 2>&1 &
  APP_PID=$!
}

stop_app() {
  [ -n "$APP_PID" ] || return 0
  kill "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=
}

# Waits for the application to quit by itself (the menu's quit item).
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }

# The client window of a visible top-level window titled exactly $1.
window_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sed -n 1p; }
has_window() { [ -n "$(window_titled "$1")" ]; }
has_no_window() { [ -z "$(window_titled "$1")" ]; }
has_icon() { [ -n "$(icon_spot)" ]; }

# The tray icon: the application's window embedded in trayer's panel (so not
# a child of the root). Prints the middle of its lower edge, where a click
# opens the menu below the icon.
icon_spot() {
  xwininfo -root -tree | awk '/^        .*\("PelloraDedurev" "PelloraDedurev"\)/ && !found {
    split($(NF-1), size, /[x+]/); split($NF, at, "+"); found = 1
    print at[2] + int(size[1] / 2), at[3] + size[2] - 2 }'
}

# The open menu: the application's visible untitled window that is larger
# than the icon. Prints X Y W H.
menu_geometry() {
  local id
  for id in $(xdotool search --onlyvisible --classname '^PelloraDedurev$' 2>/dev/null); do
    [ "$(xdotool getwindowname "$id")" = PelloraDedurev ] || continue
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [ "$WIDTH" -gt 100 ] && { echo "$X $Y $WIDTH $HEIGHT"; return 0; }
  done
  return 1
}

# shrink SRC DEST: fewer colours, metadata stripped.
shrink() {
  pngquant --force --strip --speed 1 --quality 60-95 --output "$2" -- "$1" \
    || convert "$1" -strip -colors 128 "$2"
}

# grab_window TITLE NAME: the window with its frame, as the desktop shows it.
grab_window() {
  local id
  id=$(window_titled "$1")
  [ -n "$id" ] || fail "no window titled $1"
  sleep 0.5 # the first frames and the fade-in settle
  import -frame -window "$id" "$work/$2.png" || fail "could not grab $1"
  shrink "$work/$2.png" "$out/$2.png"
  say "wrote $out/$2.png"
}

open_menu() {
  local xy
  wait_for 20 "the tray icon" has_icon
  xy=$(icon_spot)
  xdotool mousemove ${xy% *} ${xy#* } click 3
  wait_for 10 "the tray menu" menu_geometry
  sleep 0.3
}

# choose_from_menu UPS: the item UPS places above the end of the open menu
# (1 Quit, 2 Preferences..., 3 View All History...), chosen with the keyboard.
choose_from_menu() {
  local i
  for i in $(seq "$1"); do xdotool key Up; sleep 0.05; done
  xdotool key Return
}

# The application is ready once the speech model is loaded and the clean-up
# model has been tried.
app_settled() {
  grep -q 'whisper_init_state: compute buffer (decode)' "$work/app.log" \
    && grep -q '^\[LanguageModel\]' "$work/app.log"
}

shoot() { # SUFFIX ("" or "-dark")
  local s=$1

  # 1. A first start without the accessibility bus: onboarding opens by itself.
  set_accessibility false
  start_app
  wait_for 30 "the onboarding window" has_window Onboarding
  grab_window Onboarding "onboarding$s"
  stop_app
  set_accessibility true

  # 2. With every permission: the tray menu, the history and the preferences.
  start_app
  wait_for 60 "the models" app_settled
  sleep 1
  open_menu
  read -r mx my mw mh <<<"$(menu_geometry)"
  import -window root "$work/root.png"
  # From the menu's left edge to the screen's right edge (the icon), top down.
  local sw
  sw=$(xdotool getdisplaygeometry | cut -d' ' -f1)
  convert "$work/root.png" -crop "$((sw - mx + 8))x$((my + mh + 8))+$((mx - 8))+0" +repage "$work/menu.png"
  shrink "$work/menu.png" "$out/tray-menu$s.png"
  say "wrote $out/tray-menu$s.png"

  choose_from_menu 3
  wait_for 10 "the history window" has_window "Recent Dictations"
  # Select the second row, as a user about to save it would.
  xdotool mousemove --window "$(window_titled 'Recent Dictations')" 120 60 click 1
  grab_window "Recent Dictations" "history$s"
  xdotool windowactivate --sync "$(window_titled 'Recent Dictations')" key alt+F4
  wait_for 10 "the history window to close" has_no_window "Recent Dictations"

  open_menu
  choose_from_menu 2
  wait_for 10 "the preferences window" has_window Preferences
  grab_window Preferences "preferences$s"

  open_menu
  choose_from_menu 1
  wait_for 10 "the application to quit" app_gone
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=
}

unset QT_QPA_PLATFORMTHEME
shoot ""

# The desktop in a dark scheme: qt6ct's "darker" colours with the Fusion style.
mkdir -p "$XDG_CONFIG_HOME/qt6ct"
cat >"$XDG_CONFIG_HOME/qt6ct/qt6ct.conf" <<EOF
[Appearance]
custom_palette=true
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
style=Fusion

[Fonts]
general="Sans Serif,9,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"
fixed="Monospace,9,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"
EOF
export QT_QPA_PLATFORMTHEME=qt6ct
shoot "-dark"
ls -l "$out"
