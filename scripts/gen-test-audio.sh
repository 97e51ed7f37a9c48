#!/usr/bin/env bash
# Speech fixtures for the recognition tests, made with espeak-ng and shaped
# with sox. Usage: gen-test-audio.sh OUT_DIR
#   speech_22k.wav          espeak-ng output as it comes (22050 Hz mono, 16 bit)
#   speech_16k.wav          the same at 16 kHz
#   speech_44k_stereo.wav   the same at 44.1 kHz, two channels
#   speech_48k.wav          the same at 48 kHz mono
#   speech_pauses_16k.wav   0.5 s silence, speech, 1.5 s silence, speech, 0.5 s silence
#   voice_a_16k.wav         a low male voice; voice_b_16k.wav a high female voice
#   dialogue_16k.wav        voice a, 1 s pause, voice b, 1 s pause, voice a
#   silence_16k.wav         3 s of digital silence
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en -w "$tmp/raw.wav" "The quick brown fox jumps over the lazy dog. Speech recognition runs offline."
espeak-ng -v en+m3 -p 30 -w "$tmp/a1.wav" "Good morning everyone, let us begin the weekly meeting now."
espeak-ng -v en+f4 -p 80 -w "$tmp/b1.wav" "Thank you, I have prepared three short updates for the team."
espeak-ng -v en+m3 -p 30 -w "$tmp/a2.wav" "Please go ahead with the first one."

cp "$tmp/raw.wav" "$out/speech_22k.wav"
sox -D "$tmp/raw.wav" "$out/speech_16k.wav" rate 16000
sox -D "$tmp/raw.wav" "$out/speech_44k_stereo.wav" rate 44100 channels 2
sox -D "$tmp/raw.wav" "$out/speech_48k.wav" rate 48000
sox -D "$out/speech_16k.wav" "$tmp/p1.wav" pad 0.5 1.5
sox -D "$out/speech_16k.wav" "$tmp/p2.wav" pad 0 0.5
sox -D "$tmp/p1.wav" "$tmp/p2.wav" "$out/speech_pauses_16k.wav"
sox -D "$tmp/a1.wav" "$out/voice_a_16k.wav" rate 16000
sox -D "$tmp/b1.wav" "$out/voice_b_16k.wav" rate 16000
sox -D "$tmp/a2.wav" "$tmp/a2_16k.wav" rate 16000
sox -D "$out/voice_a_16k.wav" "$tmp/d1.wav" pad 0 1
sox -D "$out/voice_b_16k.wav" "$tmp/d2.wav" pad 0 1
sox -D "$tmp/d1.wav" "$tmp/d2.wav" "$tmp/a2_16k.wav" "$out/dialogue_16k.wav"
sox -D -n -r 16000 -c 1 -b 16 "$out/silence_16k.wav" trim 0 3
