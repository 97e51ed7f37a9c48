#!/usr/bin/env bash
# Media fixtures for the media tool driver. Usage: gen-test-media.sh OUT_DIR
#   speech.wav        espeak-ng speech (22050 Hz mono)
#   speech.mp3        the same as MP3
#   speech.ts         the same in an MPEG transport stream (MP2 audio)
#   video_audio.mp4   3 s test picture with the speech as its audio
#   video_only.mp4    1 s test picture, no audio
#   two_audio.mkv     two audio streams: 1 s at 440 Hz and 2 s at 880 Hz
#   random.wav        random bytes with a media name
set -euo pipefail
out=$1
mkdir -p "$out"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

espeak-ng -v en -w "$out/speech.wav" "The quick brown fox jumps over the lazy dog."
ff -i "$out/speech.wav" -c:a libmp3lame -b:a 64k "$out/speech.mp3"
ff -i "$out/speech.wav" -c:a mp2 -f mpegts "$out/speech.ts"
ff -f lavfi -i testsrc=duration=3:size=160x120:rate=10 -i "$out/speech.wav" -c:v mpeg4 -c:a aac -shortest \
  "$out/video_audio.mp4"
ff -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v mpeg4 "$out/video_only.mp4"
ff -f lavfi -i sine=frequency=440:duration=1 -f lavfi -i sine=frequency=880:duration=2 -map 0 -map 1 \
  -c:a pcm_s16le "$out/two_audio.mkv"
# Fixed bytes: fresh random ones now and then probe as some format and make the
# "cannot open" case flaky.
/usr/bin/python3 -c 'import random, sys; r = random.Random(1); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(20000)))' > "$out/random.wav"
