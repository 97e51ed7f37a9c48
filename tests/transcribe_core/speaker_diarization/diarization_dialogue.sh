#!/usr/bin/env bash
# A two-voice dialogue for the diarization tests: turns of 4-8 s of a low male
# and a high female espeak-ng voice, joined with sox at 16 kHz mono.
# Usage: diarization_dialogue.sh OUT_DIR
#   OUT_DIR/dialogue_turns_16k.wav   the dialogue
#   OUT_DIR/dialogue_turns.txt       one line per turn: start_ms end_ms speaker
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

turns=(
  "a|Good morning everyone. Thank you all for joining the planning meeting this week."
  "b|Thanks. I would like to start with the budget, because the numbers changed again yesterday afternoon."
  "a|Fine, go ahead and share the latest figures with the whole group now, please."
  "b|The travel costs went up by ten percent, and the hardware order arrived two weeks late."
  "a|That is unfortunate. We will need a new schedule for the second quarter then."
  "b|I agree. I can draft one by Friday and send it to everybody for review."
)
files=()
start=0
: > "$out/dialogue_turns.txt"
for i in "${!turns[@]}"; do
  voice=${turns[$i]%%|*}
  text=${turns[$i]#*|}
  if [[ $voice == a ]]; then espeak-ng -v en+m3 -p 30 -w "$tmp/raw$i.wav" "$text"
  else espeak-ng -v en+f4 -p 80 -w "$tmp/raw$i.wav" "$text"; fi
  sox -D "$tmp/raw$i.wav" -r 16000 -c 1 -b 16 "$tmp/t$i.wav" vol 0.8
  samples=$(soxi -s "$tmp/t$i.wav")
  end=$((start + samples))
  echo "$((start / 16)) $((end / 16)) $([[ $voice == a ]] && echo 0 || echo 1)" >> "$out/dialogue_turns.txt"
  start=$end
  files+=("$tmp/t$i.wav")
done
sox -D "${files[@]}" "$out/dialogue_turns_16k.wav"
