#!/usr/bin/env bash
# End-to-end runs of Quorvel on a desktop of the test's own: Xvfb with a window manager and a
# tray host, a PulseAudio server whose default source is the monitor of a null sink, the
# fixture recogniser models in the model cache, and a paste-target window. Keys are pressed
# with xdotool, speech is played into the sink with paplay, screenshots are taken with import.
#
#   quorvel_e2e.sh <scenario> <quorvel> <paste target> <view gallery> <fixture repo dir> <artifacts>
#
# Scenarios: dictation, terminal_paste, terminal_shell, held_hotkey, short_recording,
# no_sound_server, no_xtest, model_load_failure, tray_reopen, tray_colours, no_tray,
# single_instance, hotkey_taken, views.
# Exits 77 (skipped) only when a desktop tool is not installed.
set -uo pipefail

scenario="$1" app="$2" target="$3" gallery="$4" fixtures="$5" artifacts="$6"
mkdir -p "$artifacts"

for tool in Xvfb openbox trayer xdotool xclip xwininfo pulseaudio pactl paplay import convert xterm \
    python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (TESSAPHON_E2E=1 ./tools/setup.sh installs it)"
    exit 77
  fi
done
python=/usr/bin/python3
[ -x "$python" ] || python="$(command -v python3)"

work="$(mktemp -d /tmp/quorvel-e2e.XXXXXX)"
pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "--- app standard output"; cat "$work/app.out" 2>/dev/null
    echo "--- app standard error"; tail -n 40 "$work/app.err" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A test driver that gives up sends TERM: clean up then too.
trap 'exit 143' TERM INT

# On standard error, so that a failure inside a command substitution is seen too.
fail() { echo "FAIL [$scenario]: $*" >&2; exit 1; }
note() { echo "[$scenario] $*"; }

export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
# Mesa finds its shader cache through the password database, not HOME.
export HOME="$work/home" XDG_CACHE_HOME="$work/cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER="unix:$work/pulse.sock"
# Nothing may reach a real model hub: a missing model fails at once.
export REGISTRY_URL="http://127.0.0.1:9"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

# Every wait allows a loaded machine: a program or window that comes late is no failure, only
# one that never comes. The conditions are commands, so they are evaluated again at each poll.
patience=60

# wait_until <seconds> <command...>: polls the command every 0.1 s until it succeeds, for that
# long by the clock (a command that is itself slow to run counts).
wait_until() {
  local deadline=$(( ${EPOCHREALTIME//[.,]/} + $1 * 1000000 )); shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME//[.,]/}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
has_line() { grep -qF -- "$1" "$work/app.out"; }
line_count() { grep -cF -- "$1" "$work/app.out"; }
# more_lines <text> <count>: the app has written more than <count> lines holding the text.
more_lines() { [ "$(line_count "$1")" -gt "$2" ]; }

window_manager_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# activate <window>: asks the window manager for the focus; true once the window has it.
activate() {
  xdotool windowactivate "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null
  wait_until 2 is_active "$1"
}
# window_named <name>: waits for a window of that title and prints its id.
window_named() {
  wait_until "$patience" xdotool search --name "$1" || fail "no window named '$1'"
  xdotool search --name "$1" | head -n1
}
focus_window_named() {
  local window
  window="$(window_named "$1")" || exit 1
  wait_until "$patience" activate "$window" || fail "the window '$1' did not get the focus"
}

start_display() {
  local extra=("$@")
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp "${extra[@]}" 5>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until "$patience" test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until "$patience" window_manager_runs || fail "openbox did not start"
  [ "${tray:-light}" = none ] && return 0
  # The panel's own colour: its theme's light grey, or a dark tint.
  local look=(--transparent false)
  [ "${tray:-light}" = dark ] && look=(--transparent true --alpha 0 --tint 0x202020)
  trayer --edge top --align right --SetDockType true --widthtype pixel --width 120 \
    --height 28 "${look[@]}" >"$work/trayer.log" 2>&1 &
  pids+=($!)
  wait_until "$patience" xdotool search --class trayer \
    || fail "the tray host did not start"
}

start_sound_server() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=yes \
    -L "module-native-protocol-unix socket=$work/pulse.sock auth-anonymous=1" \
    -L "module-null-sink sink_name=micfeed rate=48000 channels=2" \
    >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  pids+=($pulse_pid)
  wait_until "$patience" pactl info || fail "pulseaudio did not start: $(tail -n 5 "$work/pulse.log")"
  pactl set-default-source micfeed.monitor || fail "no null-sink monitor"
  pactl set-sink-volume micfeed 100%
  pactl set-source-volume micfeed.monitor 100%
}

seed_models() {
  [ -d "$fixtures/parakeet-tdt-0.6b-v3-coreml" ] || fail "fixture models missing in $fixtures"
  mkdir -p "$XDG_DATA_HOME/Tessaphon/Models"
  cp -r "$fixtures/parakeet-tdt-0.6b-v3-coreml" "$XDG_DATA_HOME/Tessaphon/Models/"
}

start_app() {
  "$app" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
  wait_until "$patience" has_line "HotkeyService: [SYSTEM] Monitors installed." \
    || fail "the app did not start"
}

# The desktop, the sound server, the models, the speech to play and the app.
start_dictation_desktop() {
  start_display
  start_sound_server
  seed_models
  speech_wav
  start_app
}

# A real terminal as the paste target: xterm running a reader that keeps every byte it receives,
# raw, so that a control character typed instead of a paste shows.
start_terminal_target() {
  xterm -class XTerm -title 'Terminal target' -geometry 80x10+40+80 \
    -e "$python" -c 'import os, sys, tty
tty.setraw(0)
out = open(sys.argv[1], "ab", buffering=0)
print("ready", flush=True, file=open(sys.argv[2], "w"))
while True:
    data = os.read(0, 4096)
    if not data: break
    out.write(data)' "$work/terminal.bin" "$work/terminal.ready" >"$work/xterm.log" 2>&1 &
  pids+=($!)
  wait_until "$patience" test -s "$work/terminal.ready" || fail "the terminal target did not start"
  focus_window_named 'Terminal target'
}

# A shell in a real xterm, with flow control on as Debian's terminals have it: a job in the
# background prints a numbered line every 0.1 s, and the prompt waits for the paste. Once the
# terminal takes an XOFF (Control+S), the job's next line blocks and the numbers stop.
start_shell_terminal() {
  cat >"$work/shellrc" <<EOF
PS1='shell\$ '
HISTFILE='$work/history'
HISTCONTROL=
HISTIGNORE=
PROMPT_COMMAND='history -a'
stty ixon
( i=0; while :; do i=\$((i + 1)); echo "tick \$i"; echo "\$i" >'$work/ticks'; sleep 0.1; done ) &
echo ready >'$work/shell.ready'
EOF
  xterm -class XTerm -title 'Shell terminal' -geometry 80x10+40+80 \
    -e bash --noprofile --rcfile "$work/shellrc" -i >"$work/xterm.log" 2>&1 &
  pids+=($!)
  wait_until "$patience" test -s "$work/shell.ready" || fail "the shell terminal did not start"
  focus_window_named 'Shell terminal'
}
terminal_received() {
  "$python" -c 'import sys; print(repr(open(sys.argv[1], "rb").read()))' "$work/terminal.bin" \
    2>/dev/null
}
terminal_received_is() { [ "$(terminal_received)" = "$1" ]; }
clipboard_is() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$1" ]; }
last_command_is() { [ "$(tail -n1 "$work/history" 2>/dev/null)" = "$1" ]; }
enter_and_find() {
  xdotool key Return
  wait_until 1 last_command_is "$1"
}

ticks() { local n; n="$(cat "$work/ticks" 2>/dev/null)"; echo "${n:-0}"; }
ticks_past() { [ "$(ticks)" -gt "$1" ]; }
# The shell's output goes on: ten more lines appear.
expect_output_flows() {
  local before; before="$(ticks)"
  wait_until "$patience" ticks_past $((before + 10)) \
    || fail "the terminal's output stopped $1 (the job is at line $(ticks))"
}

start_paste_target() {
  "$target" "$work/pasted.txt" >"$work/target.out" 2>&1 &
  pids+=($!)
  wait_until "$patience" grep -q ready "$work/target.out" || fail "the paste target did not start"
  focus_window_named 'Paste target'
}
pasted_is() { [ "$(cat "$work/pasted.txt" 2>/dev/null)" = "$1" ]; }
target_got_repeats() { [ "$(tr -cd x <"$work/pasted.txt" 2>/dev/null | wc -c)" -ge 3 ]; }

# The hot key as the user types it; never with --window, which would bypass the grab.
press_hotkey() { xdotool key --clearmodifiers ctrl+super+s; }
# Holds keys down for 1.5 s, long enough for the display to repeat the last one many times.
hold_key() { xdotool keydown "$1"; sleep 1.5; xdotool keyup "$1"; }

# The app's answers to a press of the hot key, one of which follows each state line.
IGNORED='AppState: [TOGGLE] Ignoring - model loading or processing'
STARTING='AppState: [TOGGLE] Starting recording...'
STOPPING='AppState: [TOGGLE] Stopping and transcribing...'
answers() { grep -F -e "$IGNORED" -e "$STARTING" -e "$STOPPING" "$work/app.out"; }
answer_count() { answers | wc -l; }
more_answers() { [ "$(answer_count)" -gt "$1" ]; }

# Presses the hot key once and waits for the app's answer, which it prints.
press_and_answer() {
  local before; before="$(answer_count)"
  press_hotkey
  wait_until "$patience" more_answers "$before" || fail "the hot key did not reach the app"
  answers | sed -n "$((before + 1))p"
}

# Presses until the app is done preparing the recogniser (or processing), and prints the answer
# to the press that it took.
press_until_taken() {
  local answer deadline=$((SECONDS + 3 * patience))
  while :; do
    answer="$(press_and_answer)" || exit 1
    [ "$answer" = "$IGNORED" ] || break
    [ $SECONDS -lt $deadline ] || fail "the app kept ignoring the hot key"
    sleep 0.3
  done
  echo "$answer"
}

# Presses until the app has finished preparing the recogniser and a recording starts.
start_recording() {
  local before answer
  before="$(line_count 'AudioActor: [SUCCESS] Recording started.')"
  answer="$(press_until_taken)" || exit 1
  [ "$answer" = "$STARTING" ] || fail "the press answered '$answer', not a start"
  wait_until "$patience" more_lines 'AudioActor: [SUCCESS] Recording started.' "$before" \
    || fail "recording did not start"
}

# The app's icons embedded in the tray host. The panel has the icon's name and class, and once
# shown it stays in the window tree while hidden: only windows inside the host are icons.
tray_icons() {
  local host
  for host in $(xdotool search --class trayer 2>/dev/null); do
    xwininfo -id "$host" -tree 2>/dev/null | awk '/"Quorvel": \("quorvel" "Quorvel"\)/ {print $1}'
  done | sort -u
}
tray_icon() { tray_icons | head -n1; }
tray_icon_count() { tray_icons | wc -l; }
tray_icon_shown() { [ "$(tray_icon_count)" -eq 1 ]; }

# The tray icon's square cut out of a screenshot, and whether its symbol stands out from the
# panel around it: some pixels must differ from the corner (panel) colour by half the range.
tray_symbol_stands_out() {
  local name="$1" icon geometry x y w h
  icon="$(tray_icon)"
  [ -n "$icon" ] || { echo "no tray icon"; return 1; }
  geometry="$(xwininfo -id "$icon")" || return 1
  x="$(echo "$geometry" | awk '/Absolute upper-left X/ {print $4}')"
  y="$(echo "$geometry" | awk '/Absolute upper-left Y/ {print $4}')"
  w="$(echo "$geometry" | awk '/Width:/ {print $2}')"
  h="$(echo "$geometry" | awk '/Height:/ {print $2}')"
  import -window root "$work/root.png"
  convert "$work/root.png" -crop "$((w + 40))x$((h + 8))+$((x - 20))+$((y - 4))" +repage \
    -scale 400% "$artifacts/$scenario-$name-panel.png"
  convert "$work/root.png" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 rgb:"$work/icon.rgb"
  "$python" - "$work/icon.rgb" "$w" "$h" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read(); w, h = int(sys.argv[2]), int(sys.argv[3])
lum = [(0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2]) / 255 for i in range(0, len(data), 3)]
panel = sorted([lum[0], lum[w - 1], lum[(h - 1) * w], lum[h * w - 1]])[1]
contrast = max(abs(v - panel) for v in lum)
print(f"panel brightness {panel:.2f}, largest symbol contrast {contrast:.2f}")
sys.exit(0 if contrast >= 0.5 else 1)
EOF
}

# The symbol is drawn again once the tray has placed the icon, which takes its time on a busy
# machine.
check_tray_contrast() {
  if wait_until "$patience" tray_symbol_stands_out "$1"; then
    tray_symbol_stands_out "$1"
    note "screenshot $scenario-$1-panel.png"
    return 0
  fi
  tray_symbol_stands_out "$1"
  fail "the tray symbol does not stand out on the $1 panel"
}

# quorvel_window <size>: prints the app's shown window whose size begins with <size> ("280x":
# the panel, 280 wide; "400x550": the onboarding window).
quorvel_window() {
  local w
  for w in $(xdotool search --onlyvisible --class quorvel 2>/dev/null); do
    xdotool getwindowgeometry "$w" 2>/dev/null | grep -q "Geometry: $1" && { echo "$w"; return 0; }
  done
  return 1
}
panel_window() { quorvel_window 280x; }
panel_open() { panel_window >/dev/null; }

# A click of the pointer on the tray icon, as the user makes it.
click_tray_icon() {
  local icon geometry x y
  icon="$(tray_icon)"
  [ -n "$icon" ] || fail "no tray icon"
  geometry="$(xdotool getwindowgeometry "$icon")"
  x="$(echo "$geometry" | awk '/Position/ {split($2, p, ","); print p[1]}')"
  y="$(echo "$geometry" | awk '/Position/ {split($2, p, ","); print p[2]}')"
  xdotool mousemove $((x + 10)) $((y + 10)) click 1
}

# Opens the panel with a click on the tray icon (a click on an open panel's icon would close it).
# click_tray_until <what> <condition>: clicks the tray icon until the condition holds, again if
# nothing opened (a click made while the tray was still placing the icon is lost), never while
# the panel is open (that click would close it).
click_tray_until() {
  local what="$1" deadline=$((SECONDS + patience)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what did not open"
    panel_open || click_tray_icon
    wait_until 15 "$@"
  done
  sleep 0.5
}
open_panel() { click_tray_until "the panel" panel_open; }
panel_closed() { ! panel_open; }
onboarding_open() { quorvel_window 400x550 >/dev/null; }
# While a permission is missing, the panel opens the onboarding window shortly after it is shown
# and then closes, since the window takes the focus: the panel itself may be open for less than
# a check takes, so the onboarding window is what is waited for.
open_onboarding_from_tray() { click_tray_until "the onboarding window" onboarding_open; }
panel_has_focus() { local w; w="$(panel_window)" && is_active "$w"; }

# A point of the open panel, given from its bottom-left corner (its height depends on whether
# the transcript section is shown), as "x y" on the screen.
panel_point() {
  local w geometry x y height
  w="$(panel_window)" || return 1
  geometry="$(xdotool getwindowgeometry "$w" 2>/dev/null)"
  x="$(echo "$geometry" | awk '/Position/ {split($2, p, ","); print p[1]}')"
  y="$(echo "$geometry" | awk '/Position/ {split($2, p, ","); print p[2]}')"
  height="$(echo "$geometry" | awk '/Geometry/ {split($2, g, "x"); print g[2]}')"
  echo "$((x + $1)) $((y + height - $2))"
}

panel_click() {
  local point
  point="$(panel_point "$1" "$2")" || fail "the panel is not open"
  # shellcheck disable=SC2086
  xdotool mousemove $point click 1
}

# The shortcut button, from the panel's bottom-left corner.
SHORTCUT_BUTTON=(245 61)

# Whether the shortcut button awaits a shortcut: its fill is then the accent blue.
shortcut_button_awaits() {
  local point x y
  point="$(panel_point "${SHORTCUT_BUTTON[@]}")" || return 1
  read -r x y <<<"$point"
  import -window root -crop "30x14+$((x - 15))+$((y - 7))" +repage -depth 8 rgb:"$work/button.rgb" \
    || return 1
  "$python" - "$work/button.rgb" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
pixels = [data[i:i + 3] for i in range(0, len(data) - 2, 3)]
blue = sum(1 for r, g, b in pixels if b > 150 and b - r > 60)
sys.exit(0 if pixels and blue >= len(pixels) // 3 else 1)
EOF
}

# Clicks the shortcut button and waits until the panel awaits the new shortcut.
start_shortcut_capture() {
  open_panel
  panel_click "${SHORTCUT_BUTTON[@]}"
  wait_until "$patience" shortcut_button_awaits || fail "the panel does not await a shortcut"
}

screenshot() { import -window root "$artifacts/$scenario-$1.png"; note "screenshot $scenario-$1.png"; }

speech_wav() {
  # One token code per 0.1 s as the fixture recogniser reads it (every sample code/64), stepping
  # by one so that a frame straddling two codes still reads as one of them; 48 kHz stereo.
  "$python" - "$work/speech.wav" <<'EOF'
import struct, sys, wave
codes = [0] * 3 + [1] * 4 + [2] * 4 + [3] * 4 + [2] * 4 + [1] * 4 + [0] * 3
frames = b"".join(struct.pack("<hh", c * 512, c * 512) * 4800 for c in codes)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000); w.writeframes(frames)
EOF
}

expect_sequence() {
  # expect_sequence <file> <regex>...: the lines of the file, from the first match on, match
  # the regexes one after the other.
  local file="$1"; shift
  "$python" - "$file" "$@" <<'EOF' || fail "standard output is not the expected sequence"
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
patterns = sys.argv[2:]
for start in range(len(lines)):
    if re.fullmatch(patterns[0], lines[start]):
        window = lines[start:start + len(patterns)]
        if len(window) == len(patterns) and all(re.fullmatch(p, l) for p, l in zip(patterns, window)):
            sys.exit(0)
print("expected, in order:", *patterns, sep="\n  ")
sys.exit(1)
EOF
}

q() { "$python" -c 'import re, sys; print(re.escape(sys.argv[1]))' "$1"; }

STARTUP=("$(q 'AppState: Accessibility permissions granted: true')"
         "$(q 'HotkeyService: [SYSTEM] Monitors removed.')"
         "$(q 'HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352')"
         "$(q "HotkeyService: [SYSTEM] Monitors installed. If you don't see [EVENT] logs below, Accessibility is NOT enabled.")")
EVENT="$(q 'HotkeyService: [EVENT] KeyCode: 1, Modifiers: 4352 (Target: 1/4352)')"
MATCH="$(q 'HotkeyService: [MATCH] Triggering Action!')"

case "$scenario" in
dictation)
  start_dictation_desktop
  start_paste_target
  expect_sequence "$work/app.out" "${STARTUP[@]}"
  # Ordinary typing is never written anywhere.
  xdotool type --delay 20 'xyz'
  xdotool key ctrl+a BackSpace
  sleep 0.5
  [ "$(wc -l <"$work/app.out")" -eq 4 ] || fail "keys other than the hot key were written"

  start_recording
  sleep 0.3
  paplay --device=micfeed "$work/speech.wav" || fail "paplay failed"
  sleep 0.3
  press_hotkey
  expected="alfa bravo charlie bravo alfa"
  wait_until "$patience" pasted_is "$expected" \
    || fail "the target received '$(cat "$work/pasted.txt" 2>/dev/null)', not '$expected'"
  expect_sequence "$work/app.out" \
    "$EVENT" "$MATCH" \
    "$(q 'AppState: [TOGGLE] Current state: idle')" \
    "$(q 'AppState: [TOGGLE] Starting recording...')" \
    "$(q 'AudioCaptureService: [BRIDGE] Delegating start to Actor...')" \
    "$(q 'AudioActor: [START] Preparing engine on background thread...')" \
    "$(q 'AudioActor: [HARDWARE] Rate: 48000.0, Ch: 2')" \
    "$(q 'AudioActor: [SUCCESS] Recording started.')" \
    "$EVENT" "$MATCH" \
    "$(q 'AppState: [TOGGLE] Current state: recording')" \
    "$(q 'AppState: [TOGGLE] Stopping and transcribing...')" \
    "$(q 'AudioCaptureService: [BRIDGE] Delegating stop to Actor...')" \
    "$(q 'AudioActor: [STOP] Stopping engine...')" \
    'AudioActor: \[DATA\] Captured [0-9]+ samples' \
    "$(q 'AudioActor: [RESAMPLE] 48000.0 -> 16000.0')"
  captured="$(sed -n 's/^AudioActor: \[DATA\] Captured \([0-9]*\) samples$/\1/p' "$work/app.out" | tail -n1)"
  [ $((captured % 4096)) -eq 0 ] || fail "captured $captured samples, not whole 4096-frame blocks"
  # The recording spans the 2.6 s of speech and the pauses around it.
  [ "$captured" -ge $((26 * 4800)) ] && [ "$captured" -le $((8 * 48000)) ] \
    || fail "captured $captured samples for about 3 s of audio"
  clipboard="$(xclip -selection clipboard -o 2>/dev/null)"
  [ "$clipboard" = "$expected" ] || fail "the clipboard holds '$clipboard'"
  grep -qF "$expected" "$work/app.out" && fail "the transcript was written to standard output"

  # The panel with the transcript; the hot key while the panel has the focus goes through the
  # app's own monitor alone (one event line, and the key does not reach the panel).
  open_panel
  screenshot panel-idle-transcript
  wait_until "$patience" panel_has_focus || fail "the panel has no focus"
  events="$(line_count 'HotkeyService: [EVENT]')"
  press_hotkey
  wait_until "$patience" more_lines 'AudioActor: [SUCCESS] Recording started.' 1 \
    || fail "the hot key did not work while the panel had the focus"
  sleep 1.2
  [ "$(line_count 'HotkeyService: [EVENT]')" -eq $((events + 1)) ] \
    || fail "one press in the panel was seen more than once"
  screenshot panel-recording
  paplay --device=micfeed "$work/speech.wav"
  press_hotkey
  wait_until "$patience" more_lines 'AudioActor: [RESAMPLE]' 1 || fail "second stop"
  sleep 1
  screenshot panel-after-second-dictation

  # A new shortcut recorded in the panel: Control+Shift+K (the window manager keeps Alt+Space),
  # stored, shown and working.
  start_shortcut_capture
  screenshot panel-capture
  xdotool key ctrl+shift+k
  wait_until "$patience" has_line 'HotkeyService: [CONFIG] Targeting KeyCode: 40, Modifiers: 4608' \
    || fail "the captured shortcut was not registered"
  "$python" -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(not (d["hotkeyCode"] == 40 and d["hotkeyModifiers"] == 4608))' \
    "$XDG_CONFIG_HOME/Quorvel/settings.json" || fail "the shortcut was not stored"
  sleep 0.5
  screenshot panel-new-shortcut
  starts="$(line_count 'AudioActor: [SUCCESS] Recording started.')"
  xdotool key ctrl+shift+k
  wait_until "$patience" has_line 'HotkeyService: [EVENT] KeyCode: 40, Modifiers: 4608 (Target: 40/4608)' \
    || fail "the new shortcut does not trigger"
  wait_until "$patience" more_lines 'AudioActor: [SUCCESS] Recording started.' "$starts" \
    || fail "the new shortcut did not start a recording"

  # Quit ends the app cleanly, mid-recording included.
  open_panel
  panel_click 203 26  # the Quit button
  wait_until "$patience" bash -c "! kill -0 $app_pid 2>/dev/null" || fail "Quit did not end the app"
  wait "$app_pid"; quit_status=$?
  [ "$quit_status" -eq 0 ] || fail "the app ended with status $quit_status after Quit"
  note "passed"
  ;;

terminal_paste)
  # The paste reaches a real xterm as text, and the hot key reaches it not at all: every byte
  # the terminal sends its program is kept.
  start_dictation_desktop
  start_terminal_target
  # Other keys, and the shortcut's key with other modifiers, reach the terminal unchanged.
  xdotool type q
  xdotool key super+s ctrl+shift+super+s ctrl+s
  typed="b'qs\\x13\\x13'"
  wait_until "$patience" terminal_received_is "$typed" \
    || fail "the terminal received $(terminal_received), not $typed"
  start_recording
  paplay --device=micfeed "$work/speech.wav" || fail "paplay failed"
  press_hotkey
  expected="alfa bravo charlie bravo alfa"
  # Then exactly the text, and no control character at all: none for the presses of the hot key.
  wait_until "$patience" terminal_received_is "b'qs\\x13\\x13$expected'" \
    || fail "after $typed, the terminal received $(terminal_received), not '$expected'"
  clipboard="$(xclip -selection clipboard -o 2>/dev/null)"
  [ "$clipboard" = "$expected" ] || fail "the clipboard holds '$clipboard'"
  sleep 1
  terminal_received_is "b'qs\\x13\\x13$expected'" \
    || fail "after the paste, the terminal received $(terminal_received)"
  note "passed"
  ;;

terminal_shell)
  # A shell in xterm with flow control on: its output keeps flowing through both presses of the
  # hot key, and the transcript lands at its prompt.
  start_dictation_desktop
  start_shell_terminal
  expect_output_flows "before the hot key"
  start_recording
  expect_output_flows "after the hot key"
  paplay --device=micfeed "$work/speech.wav" || fail "paplay failed"
  [ "$(press_and_answer)" = "$STOPPING" ] || fail "the second press did not stop the recording"
  expected="alfa bravo charlie bravo alfa"
  wait_until "$patience" clipboard_is "$expected" \
    || fail "the clipboard holds '$(xclip -selection clipboard -o 2>/dev/null)', not '$expected'"
  expect_output_flows "after the second press"
  # Return runs the line at the prompt; the shell keeps it in its history. A Return before the
  # paste has landed runs an empty line, which the history leaves out.
  wait_until "$patience" enter_and_find "$expected" \
    || fail "the prompt did not get '$expected'; the shell ran: $(cat "$work/history" 2>/dev/null)"
  [ "$(cat "$work/history")" = "$expected" ] \
    || fail "the shell ran more than the transcript: $(cat "$work/history")"
  note "passed"
  ;;

held_hotkey)
  # The display repeats a held key; a held shortcut is still one press, and the next press
  # after its release is a new one: in another application's window, then in the panel.
  start_dictation_desktop
  start_paste_target
  hold_key x
  wait_until "$patience" target_got_repeats \
    || fail "the display does not repeat a held key: the target holds '$(cat "$work/pasted.txt")'"
  xdotool key ctrl+a BackSpace
  wait_until "$patience" pasted_is "" || fail "the target's text was not cleared"

  start_recording
  paplay --device=micfeed "$work/speech.wav" || fail "paplay failed"
  matches="$(line_count "HotkeyService: [MATCH]")" answered="$(answer_count)"
  hold_key ctrl+super+s
  expected="alfa bravo charlie bravo alfa"
  wait_until "$patience" pasted_is "$expected" \
    || fail "the target received '$(cat "$work/pasted.txt")', not '$expected'"

  open_panel
  wait_until "$patience" panel_has_focus || fail "the panel has no focus"
  hold_key ctrl+super+s
  wait_until "$patience" more_lines 'AudioActor: [SUCCESS] Recording started.' 1 \
    || fail "holding the hot key in the panel did not start a recording"
  panel_has_focus || fail "holding the hot key took the focus from the panel"
  [ "$(press_and_answer)" = "$STOPPING" ] || fail "the press after the release did not stop"
  # Every repeat came before that press: the answers are complete.
  [ "$(answers | tail -n +$((answered + 1)) | tr '\n' '|')" = "$STOPPING|$STARTING|$STOPPING|" ] \
    || fail "three presses, two of them held, gave: $(answers | tail -n +$((answered + 1)))"
  [ "$(line_count "HotkeyService: [MATCH]")" -eq $((matches + 3)) ] \
    || fail "three presses, two of them held, triggered $(($(line_count "HotkeyService: [MATCH]") - matches)) times"

  # The panel records the current shortcut too: taken from every other window, it still reaches
  # the panel, which stores it again, and it toggles nothing.
  start_shortcut_capture
  configs="$(line_count 'HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352')"
  toggles="$(line_count 'AppState: [TOGGLE] Current state:')"
  press_hotkey
  wait_until "$patience" more_lines 'HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352' \
    "$configs" || fail "the panel did not record the current shortcut"
  [ "$(line_count 'AppState: [TOGGLE] Current state:')" -eq "$toggles" ] \
    || fail "recording the current shortcut toggled the recording"
  note "passed"
  ;;

tray_reopen)
  # A click on the tray icon opens the panel whenever it is closed, however it closed: when
  # another window took the focus, or by a click on the icon of the open panel. A click that
  # comes right after the panel closed may be the one that closed it and is let go, so each
  # click here waits a second after the closing.
  start_display
  start_sound_server
  seed_models
  start_app
  start_paste_target
  for round in 1 2 3; do
    click_tray_icon
    wait_until "$patience" panel_open || fail "round $round: the click did not open the panel"
    wait_until "$patience" panel_has_focus || fail "round $round: the panel has no focus"
    focus_window_named 'Paste target'
    wait_until "$patience" panel_closed \
      || fail "round $round: the panel stayed open when another window took the focus"
    sleep 1
    click_tray_icon
    wait_until "$patience" panel_open \
      || fail "round $round: the panel did not open again after it closed for another window"
    wait_until "$patience" panel_has_focus || fail "round $round: the reopened panel has no focus"
    click_tray_icon
    wait_until "$patience" panel_closed \
      || fail "round $round: a click on the icon did not close the open panel"
    sleep 1
    panel_closed || fail "round $round: the click that closed the panel opened it again"
  done
  note "passed"
  ;;

tray_colours)
  # The symbol follows the panel: dark on the light panel, light on the dark one.
  for tray in light dark; do
    start_display
    start_sound_server
    seed_models
    start_app
    check_tray_contrast "$tray"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    wait 2>/dev/null
    pids=()
    rm -f "$work/display"
  done
  note "passed"
  ;;

no_tray)
  # Without a display the app says so and fails, instead of the toolkit's abort.
  (unset DISPLAY; "$app" >"$work/nodisplay.out" 2>"$work/nodisplay.err"); status=$?
  [ "$status" -ne 0 ] || fail "the app started without a display"
  grep -qF 'Quorvel: no X display: DISPLAY is not set.' "$work/nodisplay.err" \
    || fail "no clear message without a display: $(cat "$work/nodisplay.err")"
  # A desktop without a tray: the panel is an ordinary window, there from the start. The
  # settings path is a folder, which cannot be read: the app starts with the defaults and says
  # so once.
  mkdir -p "$XDG_CONFIG_HOME/Quorvel/settings.json"
  tray=none start_display
  start_sound_server
  seed_models
  start_app
  wait_until "$patience" panel_open || fail "no panel window without a tray"
  grep -qF 'the panel opens as a window instead' "$work/app.err" || fail "no notice on stderr"
  [ "$(grep -cF 'Quorvel: cannot read the settings file' "$work/app.err")" -eq 1 ] \
    || fail "the unreadable settings were not reported once: $(cat "$work/app.err")"
  expect_sequence "$work/app.out" "${STARTUP[@]}"
  sleep 1
  screenshot panel-as-window
  note "passed"
  ;;

single_instance)
  start_display
  start_sound_server
  seed_models
  start_app
  wait_until "$patience" tray_icon_shown || fail "no tray icon"
  "$app" >"$work/second.out" 2>"$work/second.err" &
  second=$!
  pids+=($second)
  wait_until "$patience" bash -c "! kill -0 $second 2>/dev/null" || fail "a second instance kept running"
  wait "$second"; status=$?
  [ "$status" -ne 0 ] || fail "the second instance ended with status 0"
  grep -qE "^Quorvel: already running on display :[0-9]+ \(process $app_pid\); not starting a second copy$" \
    "$work/second.err" || fail "the second instance did not say why: $(cat "$work/second.err")"
  [ "$(tray_icon_count)" -eq 1 ] || fail "a second tray icon appeared"
  kill -0 "$app_pid" || fail "the first instance ended"
  note "passed"
  ;;

hotkey_taken)
  # Another program holds the shortcut (here a Quorvel of another session, with a lock of its
  # own): the panel says the shortcut is not active, and why. No tray, so both panels are
  # windows from the start.
  tray=none start_display
  start_sound_server
  seed_models
  mkdir -p "$work/other-run" && chmod 700 "$work/other-run"
  XDG_RUNTIME_DIR="$work/other-run" "$app" >"$work/other.out" 2>"$work/other.err" &
  other=$!
  pids+=($other)
  wait_until "$patience" grep -qF 'Monitors installed.' "$work/other.out" \
    || fail "the other program did not start"
  start_app
  grep -qF 'cannot be grabbed: another application holds it' "$work/app.err" \
    || fail "the refused grab was not reported: $(cat "$work/app.err")"
  # The panel that shows the notice is taller than the other one by its line.
  panel_height_of() {
    local w
    for w in $(xdotool search --all --onlyvisible --pid "$1" --class quorvel 2>/dev/null); do
      xdotool getwindowgeometry "$w" | awk '/Geometry: 280x/ {split($2, g, "x"); print g[2]}'
    done | head -n1
  }
  notice_shown() {
    ours="$(panel_height_of "$app_pid")" theirs="$(panel_height_of "$other")"
    [ -n "$ours" ] && [ -n "$theirs" ] && [ "$ours" -gt "$theirs" ]
  }
  wait_until "$patience" notice_shown || true
  [ -n "$ours" ] && [ -n "$theirs" ] || fail "the panel windows are missing"
  [ "$ours" -gt "$theirs" ] || fail "no notice in the panel (height $ours, the other's $theirs)"
  window="$(xdotool search --all --onlyvisible --pid "$app_pid" --class quorvel | head -n1)"
  wait_until "$patience" activate "$window" || fail "our panel did not get the focus"
  sleep 0.5
  import -window "$window" "$artifacts/$scenario-panel.png"
  note "screenshot $scenario-panel.png"
  note "passed"
  ;;

short_recording)
  start_display
  start_sound_server
  seed_models
  start_app
  start_paste_target
  # A stop right after the start. On a busy machine that can still be a second later: then the
  # recording is long enough to be transcribed, and the run tries again.
  for ((try = 1; ; try++)); do
    start_recording
    stops="$(line_count 'AudioActor: [DATA] Captured')"
    press_hotkey
    wait_until "$patience" more_lines 'AudioActor: [DATA] Captured' "$stops" \
      || fail "the stop did not happen"
    captured="$(sed -n 's/^AudioActor: \[DATA\] Captured \([0-9]*\) samples$/\1/p' "$work/app.out" | tail -n1)"
    [ "$captured" -lt 48000 ] && break
    [ "$try" -lt 5 ] || fail "no recording was shorter than a second ($captured samples)"
    note "the recording took $captured samples, a second or more: again"
  done
  sleep 1
  open_panel
  screenshot panel-error
  answer="$(press_until_taken)" || exit 1
  [ "$answer" = "$STARTING" ] || fail "the press after the error answered '$answer'"
  expect_sequence "$work/app.out" \
    "$(q 'AppState: [TOGGLE] Current state: error("Transcription failed: Invalid audio data provided. Must be at least 1 second of 16kHz audio.")')" \
    "$(q 'AppState: [TOGGLE] Starting recording...')"
  [ ! -s "$work/pasted.txt" ] || fail "something was pasted"
  note "passed"
  ;;

no_sound_server)
  start_display
  seed_models
  start_app
  start_paste_target
  answer="$(press_until_taken)" || exit 1
  [ "$answer" = "$STARTING" ] || fail "the first press answered '$answer'"
  wait_until "$patience" has_line 'AudioCaptureService: [ERROR] Mic not authorized (status: 0)' \
    || fail "the missing sound server was not reported"
  press_and_answer >/dev/null || exit 1
  has_line 'Current state: error("Failed to start recording: Microphone access not authorized")' \
    || fail "no error state for the missing microphone"
  has_line 'AudioActor: [START]' && fail "the capture actor was touched without permission"
  # The panel opens the onboarding window while the microphone is missing.
  open_onboarding_from_tray
  screenshot onboarding-no-microphone
  # A sound server that appears is picked up within about a second (on a busy machine later:
  # until then a press still finds no microphone).
  start_sound_server
  sleep 2.5
  screenshot onboarding-microphone-granted
  deadline=$((SECONDS + 3 * patience))
  until has_line 'AudioActor: [SUCCESS] Recording started.'; do
    [ $SECONDS -lt $deadline ] || fail "recording did not start once the sound server was there"
    press_and_answer >/dev/null || exit 1
    wait_until 20 has_line 'AudioActor: [SUCCESS] Recording started.'
  done
  note "passed"
  ;;

no_xtest)
  start_display -extension XTEST
  start_sound_server
  seed_models
  start_app
  expect_sequence "$work/app.out" \
    "$(q 'AppState: Accessibility permissions granted: false')" \
    "$(q 'AppState: WARNING - Accessibility permissions are REQUIRED for global hotkeys and pasting.')" \
    "${STARTUP[@]:1}"
  # Without XTEST nothing can type or click for real; a synthetic click on the tray icon opens
  # the panel, which opens the onboarding window.
  icon="$(tray_icon)"
  [ -n "$icon" ] || fail "no tray icon"
  xdotool click --window "$icon" 1 2>/dev/null
  sleep 1.5
  screenshot onboarding-no-accessibility
  note "passed"
  ;;

model_load_failure)
  start_display
  start_sound_server
  # An empty cache and a hub that holds every request until the test lets it answer, then
  # finds nothing: the start-up preparation stays in loading until then, and then fails.
  port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$python" - "$port" "$work/hub.open" <<'EOF' >"$work/hub.log" 2>&1 &
import http.server, os, sys, time
class Held(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.1)
        self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
        print(self.path, flush=True)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Held).serve_forever()
EOF
  pids+=($!)
  export REGISTRY_URL="http://127.0.0.1:$port"
  hub_listens() { "$python" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port"; }
  wait_until "$patience" hub_listens || fail "the test's hub did not start"
  start_app
  open_panel
  screenshot panel-loading
  [ "$(press_and_answer)" = "$IGNORED" ] || fail "press not ignored"
  expect_sequence "$work/app.out" "$EVENT" "$MATCH" \
    "$(q 'AppState: [TOGGLE] Current state: loadingModel')" \
    "$(q 'AppState: [TOGGLE] Ignoring - model loading or processing')"
  # The hub's answers end the preparation: once it has been quiet for a while the failure is
  # most likely in (for the screenshot); presses are ignored until it is, then the press shows
  # it and starts a recording.
  touch "$work/hub.open"
  wait_until "$patience" test -s "$work/hub.log" || fail "the app never asked the hub"
  for ((n = 0; n < 30; n++)); do
    requests="$(wc -l <"$work/hub.log")"
    sleep 4
    [ "$(wc -l <"$work/hub.log")" -eq "$requests" ] && break
  done
  open_panel
  screenshot panel-model-load-failed
  answer="$(press_until_taken)" || exit 1
  [ "$answer" = "$STARTING" ] || fail "the press after the failed load answered '$answer'"
  grep -F 'Current state: error("Model load failed: ' "$work/app.out" | head -n1
  expect_sequence "$work/app.out" \
    "$(q 'AppState: [TOGGLE] Current state: error("Model load failed: ').*" "$(q "$STARTING")"
  wait_until "$patience" has_line 'AudioActor: [SUCCESS] Recording started.' \
    || fail "the error state did not allow a recording"
  sleep 1
  open_panel
  screenshot panel-recording-after-failure
  note "passed"
  ;;

views)
  start_display
  for state in loading idle transcript recording processing error capture; do
    "$gallery" panel "$state" >"$work/gallery.out" 2>&1 &
    gpid=$!
    wait_until "$patience" grep -q shown "$work/gallery.out" || fail "gallery panel $state"
    sleep 0.8
    import -window root -crop 400x400+0+0 "$artifacts/views-panel-$state.png"
    kill $gpid; wait $gpid 2>/dev/null
  done
  for state in none microphone all; do
    "$gallery" onboarding "$state" >"$work/gallery.out" 2>&1 &
    gpid=$!
    wait_until "$patience" grep -q shown "$work/gallery.out" || fail "gallery onboarding $state"
    sleep 0.8
    import -window root -crop 520x660+0+0 "$artifacts/views-onboarding-$state.png"
    kill $gpid; wait $gpid 2>/dev/null
  done
  note "screenshots in $artifacts"
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
exit 0
