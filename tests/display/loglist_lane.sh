#!/usr/bin/env bash
# The event-log list's scroll bars and the enable boxes as the screen shows
# them: the server application reads 60 long lines back at start. The
# thumb is read off the screenshot as a user reads it (the darker of the two
# shades along the bar's middle line): at the last lines at the bottom of
# the vertical bar, at the first lines at its top; at the left of the
# horizontal bar while the lines show their start, at its right once they
# are scrolled to their end (the last line added is a short one). Each enable box shows a
# closed outline (設定２ and 設定４ have less room than the others).
# Screenshots of each position.
# loglist_lane.sh <truth_lane> <zorvanefortcp> <skypesim> <screenshot dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lane.sh"
. "$here/truth_lane.sh"
truth_lane_begin "$@"
root=$ROOT
printf '[SYSTEM]\r\nAPPMODE=0\r\nOPENWINDOW=0\r\n[LOG]\r\nINDEX=0\r\nCOUNT=60\r\n' >"$root/program-alice/ZorvaneForTcp.ini"
long=$(printf 'x%.0s' $(seq 1 150))
for i in $(seq 1 60); do
  printf '2026/01/01 00:00:%02d:EV:line %02d %s\r\n' $((i % 60)) "$i" "$long"
done >"$root/program-alice/LOG0.log"

# The bar's middle line from the screenshot, one luminance a pixel.
bar_line() {
  local shot=$1 dir=$2 x y w h
  read -r x y w h <<<"$(grep "^bar $dir " "$TRUTH_LOG" | tail -n 1 | cut -d' ' -f3-6)"
  if [ "$dir" = v ]; then
    convert "$shot" -crop "1x$h+$((x + w / 2))+$y" +repage -colorspace gray -depth 8 txt:-
  else
    convert "$shot" -crop "${w}x1+$x+$((y + h / 2))" +repage -colorspace gray -depth 8 txt:-
  fi | awk -F'[:,() ]+' 'NR > 1 { print $3 }'
}

# "<start> <end> <trackStart> <trackEnd> <runs>" of the thumb as seen: the
# track between the arrow buttons (each as long as the bar is thick).
thumb_seen() {
  local shot=$1 dir=$2 thickness
  thickness=$(grep "^bar $dir " "$TRUTH_LOG" | tail -n 1 | awk -v d="$dir" '{ print d == "v" ? $5 : $6 }')
  bar_line "$shot" "$dir" | awk -v t="$thickness" '
    { l[NR] = $1 } END {
      n = NR; from = t + 1; to = n - t
      for (i = from; i <= to; i++) c[l[i]]++
      for (v in c) if (c[v] > best) { second = first; sbest = best; first = v; best = c[v] }
                   else if (c[v] > sbest) { second = v; sbest = c[v] }
      if (sbest < 2) { print "none"; exit }
      dark = first + 0 < second + 0 ? first : second
      for (i = from; i <= to; i++) {
        d = l[i] == dark
        if (d && !r) { runs++; if (runs == 1) s = i - 1 }
        if (!d && r && runs == 1) e = i - 1
        r = d
      }
      if (r && runs == 1) e = to
      print s, e, t, n - t, runs
    }'
}

# The thumb lies at the bar's start ("start"), end ("end") or about its
# middle ("middle"), in one piece (no leftover of an earlier place).
expect_thumb() {
  local shot=$1 dir=$2 where=$3 seen s e ts te runs
  seen=$(thumb_seen "$shot" "$dir")
  [ "$seen" = none ] && lane_fail "no thumb seen on the $dir bar in $(basename "$shot")"
  read -r s e ts te runs <<<"$seen"
  [ "$runs" -eq 1 ] || lane_fail "the $dir bar shows $runs dark runs in $(basename "$shot"): $seen"
  if [ "$where" = middle ]; then
    local quarter=$(((te - ts) / 4))
    [ $(((s + e) / 2)) -gt $(((ts + te) / 2 - quarter)) ] && [ $(((s + e) / 2)) -lt $(((ts + te) / 2 + quarter)) ] ||
      lane_fail "the $dir thumb is not in the middle in $(basename "$shot"): $seen"
  elif [ "$where" = start ]; then
    [ "$s" -le $((ts + 2)) ] && [ $(((s + e) / 2)) -lt $(((ts + te) / 2)) ] ||
      lane_fail "the $dir thumb is not at the start in $(basename "$shot"): $seen"
  else
    [ "$e" -ge $((te - 2)) ] && [ $(((s + e) / 2)) -gt $(((ts + te) / 2)) ] ||
      lane_fail "the $dir thumb is not at the end in $(basename "$shot"): $seen"
  fi
  lane_log "$dir bar in $(basename "$shot"): thumb from $s to $e of the track $ts..$te"
}

# Each enable box: the dark pixels' box has whole edges, inside the control.
expect_boxes() {
  local shot=$1 id x y w h result
  for id in 1003 1005 1007 1009 1010; do
    read -r x y w h <<<"$(grep "^rect $id " "$TRUTH_LOG" | tail -n 1 | cut -d' ' -f3-6)"
    result=$(convert "$shot" -crop "${w}x$h+$x+$y" +repage -colorspace gray -depth 8 txt:- | awk -F'[:,() ]+' '
      NR > 1 { v = $3 + 0; if (v < 200) { d[$1, $2] = 1
                 if (!f) { l = r = $1; t = b = $2; f = 1 }
                 if ($1 < l) l = $1; if ($1 > r) r = $1; if ($2 < t) t = $2; if ($2 > b) b = $2 } }
      END { if (!f) { print "none"; exit }
            for (y = t; y <= b; y++) { oR += d[r, y]; oL += d[l, y] }
            for (x = l; x <= r; x++) { oB += d[x, b]; oT += d[x, t] }
            print r - l + 1, b - t + 1, oL, oT, oR, oB }')
    local bw bh ol ot or ob
    read -r bw bh ol ot or ob <<<"$result"
    [ "$result" != none ] && [ "$bh" -ge 5 ] && [ "$or" -ge $((bh - 2)) ] && [ "$ob" -ge $((bw - 2)) ] &&
      [ "$ol" -ge $((bh - 2)) ] && [ "$ot" -ge $((bw - 2)) ] ||
      lane_fail "enable box $id is not closed in $(basename "$shot") (width height left top right bottom: $result)"
  done
  lane_log "enable boxes closed in $(basename "$shot")"
}

truth_start "$root/program-alice" "$root/desktop-alice"
sleep 1
truth_dump
truth_shot 01-last-lines
expect_thumb "$LANE_SHOTS/01-last-lines.png" v end
expect_thumb "$LANE_SHOTS/01-last-lines.png" h start
expect_boxes "$LANE_SHOTS/01-last-lines.png"

window=$(truth_window)
read -r wx wy ww wh <<<"$(lane_geometry "$window")"
read -r lx ly lw lh <<<"$(grep '^bar h ' "$TRUTH_LOG" | tail -n 1 | cut -d' ' -f3-6)"
xdotool mousemove $((wx + lx + 40)) $((wy + ly - 20)) click 1
sleep 0.2
xdotool key ctrl+Home
sleep 0.5
truth_dump
truth_shot 02-first-lines
expect_thumb "$LANE_SHOTS/02-first-lines.png" v start
expect_thumb "$LANE_SHOTS/02-first-lines.png" h start

# Clicks on the horizontal track right of the thumb page to the lines' end.
for i in 1 2 3 4 5; do
  xdotool mousemove $((wx + lx + lw - lh - 3)) $((wy + ly + lh / 2)) click 1
  sleep 0.1
done
sleep 0.3
truth_dump
truth_shot 03-line-ends
expect_thumb "$LANE_SHOTS/03-line-ends.png" h end

# The vertical thumb dragged from the top to the middle of its track, in
# small steps, then let go with the pointer still on the bar.
read -r vx vy vw vh <<<"$(grep '^bar v ' "$TRUTH_LOG" | tail -n 1 | cut -d' ' -f3-6)"
read -r s e ts te runs <<<"$(thumb_seen "$LANE_SHOTS/03-line-ends.png" v)"
from=$((wy + vy + (s + e) / 2))
xdotool mousemove $((wx + vx + vw / 2)) "$from" mousedown 1
for step in $(seq 1 20); do
  xdotool mousemove $((wx + vx + vw / 2)) $((from + step * (vh / 2 - (s + e) / 2) / 20))
  sleep 0.03
done
xdotool mouseup 1
sleep 0.5
truth_dump
truth_shot 04-thumb-dragged
expect_thumb "$LANE_SHOTS/04-thumb-dragged.png" v middle
expect_thumb "$LANE_SHOTS/04-thumb-dragged.png" h end

truth_end
lane_log "passed; screenshots in $LANE_SHOTS"
