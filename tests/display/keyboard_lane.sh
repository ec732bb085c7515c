#!/usr/bin/env bash
# The keyboard alone, through the X server under a window manager: Tab and
# Shift+Tab through the main window (server application unfolded, then
# folded; client application folded, then unfolded) and each settings
# dialog, the controls focused in turn checked against the templates; the
# arrows in the system settings' radio groups move the check, and what OK
# hands back reaches the ini file; the port dialog's edit keeps its arrows.
# Alt and a letter or digit in a field types nothing there (nor into what OK
# saves); the focus shows on the default button and on any other push
# button, which then has the default look (screenshots of the main window
# and each dialog, focus on each); the about box's link, reached with Tab,
# opens on Enter and Space.
# keyboard_lane.sh <keyboard_lane program> <skypesim> <screenshot dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lane.sh"
helper=$(realpath "$1")
sim=$(realpath "$2")
lane_begin "$3"
lane_make_root zorvane-keylane
mkdir -m 700 "$LANE_ROOT/desktop"
mkdir "$LANE_ROOT/program"
export ZORVANE_DESKTOP="$LANE_ROOT/desktop"
"$sim" --user alice --contact bob --contact bob2 --contact carol >"$LANE_SHOTS/skypesim.log" 2>&1 &
lane_also_end $!
for i in $(seq 1 100); do
  grep -q '^skypesim ready' "$LANE_SHOTS/skypesim.log" && break
  sleep 0.1
done
grep -q '^skypesim ready' "$LANE_SHOTS/skypesim.log" || lane_fail "skypesim did not start"

ini="$LANE_ROOT/program/ZorvaneForTcp.ini"
printf '[SYSTEM]\r\nAPPMODE=0\r\nSOUNDMODE=1\r\nOPENWINDOW=0\r\nENABLEUSER=0\r\n[SERVER]\r\nFOWERDHOST2=web.example\r\nFOWERDPORT2=8080\r\n[CLIENT]\r\nAUTOCONNECT=0\r\nFTPPORT=0\r\nHTTPPORT=18080\r\nCVSPORT=0\r\nGENPORT1=0\r\nGENPORT2=0\r\n' \
  >"$ini"
log="$LANE_SHOTS/keyboard.log"
(cd "$LANE_ROOT/program" && exec "$helper") >"$log" 2>&1 &
LANE_PID=$!
lane_wait_log "$log" '^display xcb' 10 || lane_fail "the helper did not start on the display: $(cat "$log")"
lane_wait_log "$log" '^contacts ' 15 || lane_fail "the main dialog did not start: $(cat "$log")"
main=""
for i in $(seq 1 50); do
  main=$(lane_main_window) && break
  sleep 0.1
done
[ -n "$main" ] || lane_fail "no main window"
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main" 2>/dev/null
sleep 0.5

focus_lines() { grep -c '^focus ' "$log"; }
last_focus() { grep '^focus ' "$log" | tail -n 1 | cut -d' ' -f2-3; }

# Waits up to 5 s for the focus to be on "<template> <id>".
wait_focus() {
  local want=$1 i
  for i in $(seq 1 100); do
    [ "$(last_focus)" = "$want" ] && return 0
    sleep 0.05
  done
  lane_fail "the focus is on \"$(last_focus)\", not on \"$want\""
}

# Presses <key> once for each expected "<template>:<id>" and checks where
# the focus went after each press.
walk() {
  local key=$1 what=$2 step seen=""
  shift 2
  for step in "$@"; do
    local before
    before=$(focus_lines)
    xdotool key "$key"
    local i
    for i in $(seq 1 100); do
      [ "$(focus_lines)" -gt "$before" ] && break
      sleep 0.05
    done
    sleep 0.05
    seen="$seen $(last_focus | tr ' ' ':')"
    [ "$(last_focus | tr ' ' ':')" = "$step" ] ||
      lane_fail "$what: $key went to $(last_focus | tr ' ' ':'), not $step (so far:$seen)"
  done
  lane_log "$what ($key):$seen"
}

# The check state the helper saw last for control <template> <id>.
check_of() { grep "^focus $1 $2 " "$log" | tail -n 1 | cut -d' ' -f4; }

# The text the helper saw last in the focused control.
last_text() { grep '^text ' "$log" | tail -n 1 | cut -d' ' -f4-; }

# Alt with each of <keys> in the focused field: its text stays as it was.
alt_types_nothing() {
  local what=$1 keys=$2 before key
  before=$(last_text)
  for key in $(echo "$keys" | grep -o .); do
    xdotool key "alt+$key"
  done
  sleep 0.4
  [ "$(last_text)" = "$before" ] || lane_fail "$what: Alt+letters typed into the field: \"$before\" became \"$(last_text)\""
  lane_log "$what: Alt+$keys left \"$before\""
}

# Opens a dialog with the focused button (Space) and waits for its window.
open_with_space() {
  local caption=$1 window="" i
  xdotool key space
  for i in $(seq 1 50); do
    window=$(lane_window_named "$caption") && break
    sleep 0.1
  done
  [ -n "$window" ] || lane_fail "Space did not open \"$caption\""
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  sleep 0.3
  echo "$window"
}

# Server application, log area unfolded: the first stop has the focus.
server_round="102:1003 102:1005 102:1007 102:1009 102:1010 102:1012 102:1055 102:1000 102:1023 102:1006 102:1024 102:1114"
wait_focus "102 1058"
walk Tab "server application, unfolded" $server_round 102:1057 102:1058
lane_shot 01-server-unfolded-focus-1058
walk shift+Tab "server application, unfolded, backwards" 102:1057 102:1114
lane_shot 02-server-focus-1114
height_before=$(lane_geometry "$main" | cut -d' ' -f4)
xdotool key space
sleep 0.5
height_after=$(lane_geometry "$main" | cut -d' ' -f4)
[ "$height_after" -lt "$height_before" ] || lane_fail "Space on 1114 did not fold the window ($height_before -> $height_after)"
walk Tab "server application, folded" 102:1058 $server_round
lane_shot 03-server-folded-focus-1114

# The forward settings: row 2 (web.example) has its host edit, the rows at
# 127.0.0.1 have theirs disabled and passed.
walk shift+Tab "to the forward settings button" 102:1024 102:1006 102:1023 102:1000 102:1055 102:1012 \
  102:1010 102:1009 102:1007 102:1005 102:1003 102:1058
forward=$(open_with_space "転送設定ダイアログ")
wait_focus "134 1082"
walk Tab "forward settings" 134:1084 134:1085 134:1086
alt_types_nothing "forward host" ox
walk Tab "forward settings, to the port" 134:1087
alt_types_nothing "forward port" xo5
walk Tab "forward settings, on" 134:1088 134:1090 134:1091 134:1093 134:1094 134:1096 134:1098 134:2
lane_shot 04-forward-settings-focus-cancel
walk Tab "forward settings, round" 134:1082
walk shift+Tab "forward settings, backwards" 134:2 134:1098
lane_shot 04-forward-settings-focus-ok
xdotool key Return
wait_focus "102 1058"
lane_wait_file "$ini" $'^FOWERDPORT2=8080\r$' 5 || lane_fail "OK saved another forward port: $(cat "$ini")"
grep -q $'^FOWERDHOST2=web.example\r$' "$ini" || lane_fail "OK saved another forward host: $(cat "$ini")"

# The system settings: each radio group one stop at its checked button.
walk Tab "to the system settings button" 102:1003 102:1005 102:1007 102:1009 102:1010 102:1012 102:1055
system=$(open_with_space "システム設定")
wait_focus "129 1001"
walk Tab "system settings, server application" 129:1127 129:1104 129:1068 129:1 129:2 129:1001
walk shift+Tab "system settings, backwards" 129:2 129:1 129:1068 129:1104 129:1127
# The arrows move the check within each group.
walk Left "sound" 129:1128
[ "$(check_of 129 1128)" = 1 ] || lane_fail "Left did not check OFF"
walk Tab "to the start window group" 129:1104
walk Right "start window" 129:1105
walk Tab "to the accept group" 129:1068
walk Down "accept condition" 129:1110
[ "$(check_of 129 1110)" = 1 ] || lane_fail "Down did not check the contact-list radio"
walk shift+Tab "back to sound, at its checked button" 129:1105 129:1128
lane_shot 05-system-settings-after-arrows
xdotool key Return
wait_focus "102 1055"
lane_wait_file "$ini" $'^SOUNDMODE=0\r$' 5 || lane_fail "OFF chosen with the arrows is not in the ini file: $(cat "$ini")"
grep -q $'^OPENWINDOW=1\r$' "$ini" || lane_fail "閉じる chosen with the arrows is not in the ini file: $(cat "$ini")"
grep -q $'^ENABLEUSER=1\r$' "$ini" || lane_fail "the accept mode chosen with the arrows is not in the ini file"
grep -q $'^APPMODE=0\r$' "$ini" || lane_fail "the mode changed: $(cat "$ini")"

# Again, now the kind: Down checks the client application, whose group
# (auto-connect and its contact) becomes a stop.
system=$(open_with_space "システム設定")
wait_focus "129 1001"
walk Down "application kind" 129:1002
walk Tab "system settings, client application" 129:1128 129:1105 129:1106 129:1111
xdotool type bob
alt_types_nothing "contact" ocas
walk Tab "system settings, to OK" 129:1
lane_shot 06-system-settings-focus-ok
walk Tab "system settings, to Cancel" 129:2
lane_shot 06-system-settings-focus-cancel
walk Tab "system settings, round" 129:1002
lane_shot 06-system-settings-client
xdotool key Return
wait_focus "102 1055"
lane_wait_file "$ini" $'^APPMODE=1\r$' 5 || lane_fail "the client application chosen with the arrows is not in the ini file"
grep -q $'^AUTOCONNECTUSER=bob\r$' "$ini" || lane_fail "the contact saved is not bob: $(cat "$ini")"

# Client application, still folded: the edit buttons are stops, the
# forward settings button is gone.
client_round="102:1000 102:1023 102:1006 102:1024 102:1114 102:1003 102:1005 102:1115 102:1007 102:1116 102:1009 102:1042 102:1010 102:1044 102:1012 102:1055"
walk Tab "client application, folded" $client_round
lane_shot 07-client-folded-focus-1055
walk Tab "to the default button" 102:1000
lane_shot 07-client-folded-focus-1000
walk Tab "to the log toggle" 102:1023 102:1006 102:1024 102:1114
xdotool key space
sleep 0.5
walk Tab "client application, unfolded" 102:1057 102:1003
lane_shot 08-client-unfolded-focus-1003
walk shift+Tab "client application, unfolded, backwards" 102:1057 102:1114

# The port dialog of channel 1: the edit, OK, Cancel; Up steps the port.
walk Tab "to the port button" 102:1057 102:1003 102:1005 102:1115
port=$(open_with_space "ポート設定")
wait_focus "138 1117"
walk Tab "port setting, to OK" 138:1
lane_shot 09-port-setting-focus-ok
walk Tab "port setting, to Cancel" 138:2
lane_shot 09-port-setting-focus-cancel
walk Tab "port setting, round" 138:1117
xdotool key Up
sleep 0.3
[ "$(last_focus)" = "138 1117" ] || lane_fail "Up moved the focus out of the port edit"
[ "$(last_text)" = "18081" ] || lane_fail "Up gave \"$(last_text)\", not 18081"
alt_types_nothing "local port" ox1
lane_shot 09-port-setting
xdotool key Return
wait_focus "102 1115"
lane_wait_file "$ini" $'^HTTPPORT=18081\r$' 5 || lane_fail "Up in the port edit did not give 18081: $(cat "$ini")"

# The about box from the system menu (openbox keeps Alt+Space for its own
# menu: a right click on the background): OK has the focus; Tab goes to the
# link, where Enter and Space open the page (the helper records the call)
# and leave the box open; Esc closes it.
about=$(lane_open_about "$main") || lane_fail "the about box did not open from the system menu"
xdotool windowactivate --sync "$about" 2>/dev/null || true
wait_focus "100 1"
lane_shot 10-about-focus-ok
walk Tab "about box" 100:1129
lane_shot 10-about-focus-link
shells() { grep -c '^shell ' "$log"; }
for key in Return space; do
  before=$(shells)
  xdotool key "$key"
  for i in $(seq 1 100); do
    [ "$(shells)" -gt "$before" ] && break
    sleep 0.05
  done
  [ "$(shells)" -gt "$before" ] || lane_fail "$key on the focused link did not open the page"
  grep '^shell ' "$log" | tail -n 1 | grep -q '^shell open https\?://' ||
    lane_fail "$key opened \"$(grep '^shell ' "$log" | tail -n 1)\""
  sleep 0.3
  lane_window_named "zorvaneForTcpのﾊﾞｰｼﾞｮﾝ情報" >/dev/null || lane_fail "$key on the link closed the about box"
  [ "$(last_focus)" = "100 1129" ] || lane_fail "$key on the link moved the focus to $(last_focus)"
done
lane_log "about box: Enter and Space on the link opened $(grep '^shell ' "$log" | tail -n 1 | cut -d' ' -f3)"
xdotool key Escape
wait_focus "102 1115"

touch "$LANE_ROOT/program/end"
lane_end_program "$log"
lane_log "passed; screenshots in $LANE_SHOTS"
