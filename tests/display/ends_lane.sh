#!/usr/bin/env bash
# The program's ends as a user meets them under a window manager: "終了"
# chosen again while the exit question is open asks nothing more and No
# keeps the program; "終了" with the about box open closes it and ends the
# program after Yes; a settings change in a program directory that cannot be
# written says so in the message line and the event-log list. The client
# application under test has a stream up to a server application
# (offscreen).
# ends_lane.sh <zorvanefortcp> <skypesim> <screenshot dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lane.sh"
program=$(readlink -f "$1")
sim=$(readlink -f "$2")
: "${LANE_WM:=openbox}"
lane_begin "$3"

lane_client_and_server zorvane-ends "$program" "$sim"
root=$LANE_ROOT

wait_for() { # <seconds> <command...>: true once the command is
  local end=$(( $(date +%s%N) + $1 * 1000000000 ))
  shift
  while [ "$(date +%s%N)" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# The program's visible windows owned by window $1 (its message boxes).
owned_by() {
  local id owner
  for id in $(xdotool search --onlyvisible --pid "$LANE_PID" 2>/dev/null); do
    owner=$(lane_transient_for "$id")
    [ -n "$owner" ] && [ $((owner)) -eq $(($1)) ] && echo "$id"
  done
}
questions() { owned_by "$1" | while read -r id; do
  [ "$(xdotool getwindowname "$id" 2>/dev/null)" = ZorvaneForTcp ] && echo "$id"; done; }
has_question() { [ -n "$(questions "$1")" ]; }
# The tray menu's last entry, "終了".
tray_exit() {
  local before
  before=$(lane_visible_windows)
  lane_click_tray 3 1
  lane_wait_more_windows "$before" 5 || lane_fail "the right click on the icon opened no menu"
  sleep 0.3
  xdotool key Up
  sleep 0.1
  xdotool key Return
}

log="$LANE_SHOTS/client.log"
ZORVANE_DESKTOP="$root/desktop-alice" lane_run "$log" "$root/program-alice/zorvanefortcp" -D119
lane_wait_tray_icon 10 || lane_fail "no icon in the tray: $(cat "$log")"
main=""
wait_for 5 lane_main_window >/dev/null && main=$(lane_main_window)
[ -n "$main" ] || lane_fail "no main window: $(cat "$log")"
lane_wait_file "$root/program-alice/LOG0.log" 'Skype STREAM は bob と' 30 ||
  lane_fail "no stream came up: $(cat "$root/program-alice/LOG0.log" 2>/dev/null)"

# 1. "終了", and "終了" again while the question is open: one question.
tray_exit
wait_for 5 has_question "$main" || lane_fail "the exit question did not open"
first=$(questions "$main")
tray_exit
sleep 1
lane_shot 01-exit-chosen-twice-one-question
n=$(questions "$main" | wc -l)
[ "$n" -eq 1 ] || lane_fail "終了 chosen again: $n questions open"
kill -0 "$LANE_PID" 2>/dev/null || lane_fail "the second 終了 ended the program"
lane_log "終了 chosen again while asked: still one question"
xdotool windowactivate --sync "$first" 2>/dev/null
xdotool key alt+n # いいえ(&N)
wait_for 5 bash -c "[ -z \"\$(xdotool search --onlyvisible --pid $LANE_PID 2>/dev/null | grep -x $((first)))\" ]" ||
  lane_fail "No did not close the question"
sleep 1
kill -0 "$LANE_PID" 2>/dev/null || lane_fail "No ended the program"
has_question "$main" && lane_fail "a question is still open after No"
lane_main_window >/dev/null || lane_fail "the main window went with No"
grep -q 'END ZorvaneForTcp -log close-' "$root/program-alice/LOG0.log" && lane_fail "No wrote the closing line"
lane_shot 02-after-no-the-program-runs
lane_log "No: the program runs on, its stream up"

# 2. "終了" with the about box open: Yes closes it and ends the program.
about=$(lane_open_about "$main") || lane_fail "the about box did not open"
tray_exit
question=""
for i in $(seq 1 50); do
  question=$(questions "$about" | head -n 1)
  [ -n "$question" ] && break
  sleep 0.1
done
[ -n "$question" ] || lane_fail "the exit question did not open over the about box"
sleep 0.3
lane_shot 03-exit-question-over-the-about-box
xdotool windowactivate --sync "$question" 2>/dev/null
xdotool key alt+y # はい(&Y)
lane_expect_exit "Yes with the about box open"
grep -q 'END ZorvaneForTcp -log close-' "$root/program-alice/LOG0.log" || lane_fail "no closing line after Yes"
lane_log "about box open: Yes closed it and ended the program"

# 3. A program directory that cannot be written (a read-only mount): a
# channel box unticked says so, in the message line and the event-log list.
if ! unshare -m true 2>/dev/null; then
  lane_log "no mount namespace here: the read-only directory is not tried"
  lane_log "passed; screenshots in $LANE_SHOTS"
  exit 0
fi
ro="$root/program-ro"
mkdir -p "$ro"
ln -s "$program" "$ro/zorvanefortcp"
printf '[SYSTEM]\r\nAPPMODE=0\r\nOPENWINDOW=0\r\n' >"$ro/ZorvaneForTcp.ini"
cp "$ro/ZorvaneForTcp.ini" "$root/ini-before"
log="$LANE_SHOTS/readonly.log"
ZORVANE_DESKTOP="$root/desktop-alice" lane_run "$log" unshare -m sh -c \
  'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && exec "$1/zorvanefortcp" -D119' - "$ro"
main=""
wait_for 10 lane_main_window >/dev/null && main=$(lane_main_window)
[ -n "$main" ] || lane_fail "no main window in the read-only directory: $(cat "$log")"
sleep 1
read -r x y w h <<<"$(lane_geometry "$main")"
# The FTP channel's box: (18, 51) 11 x 13 in the 404 x 323 template.
xdotool mousemove $((x + w * 235 / 4040)) $((y + h * 575 / 3230))
xdotool click 1
lane_wait_log "$log" 'CZorvanePropaty::save: .*Read-only file system' 5 ||
  lane_fail "unticking a channel box said nothing: $(tail -n 20 "$log")"
sleep 0.5
lane_shot 04-readonly-directory-channel-unticked
xdotool click 1
lane_wait_log "$log" 'CZorvanePropaty::save: .*(Read-only file system)' 5 || true
n=$(grep -c 'CZorvanePropaty::save: .*Read-only file system' "$log")
[ "$n" -ge 2 ] || lane_fail "the second change said nothing ($n)"
sleep 0.5
lane_shot 05-readonly-directory-ticked-again
cmp -s "$ro/ZorvaneForTcp.ini" "$root/ini-before" || lane_fail "the settings file changed"
lane_log "read-only directory: every change says the settings cannot be saved"
kill -TERM "$LANE_PID"
lane_expect_exit "SIGTERM"
lane_log "passed; screenshots in $LANE_SHOTS"
