#!/usr/bin/python3
"""Reference log mel filter-bank features, written from the formulas in numpy
for checking the C++ extractor and frame stacking. Double precision
throughout, except the mel filters and the DC mean, whose single-precision
arithmetic is part of the formula (the filters' edge bins and the lowest bins
of quiet frames depend on it).

The input is a real recording with one second of digital silence put in after
its first ten seconds (the tests build the same signal), so the reference does
not depend on any speech synthesiser.

The speaker model's features follow its training recipe instead: samples in
[-1, 1] (not 16-bit units), no dither, the Povey window, the log floored at
FLT_EPSILON of that power, then each 1.5 s window's mean over its frames taken
off every bin. They are computed for four inputs made from the first 20 s of
the recording, in which the floor matters differently; the tests read the
inputs from here too.

The detector may be configured with a dither: the expected log-mel of dithered
digital silence is estimated from many frames of the named noise.

Usage: fbank_reference.py IN.wav AM_MVN OUT_DIR
Writes, each as uint32 rows, uint32 cols, then rows*cols little-endian f32:
  fbank_hamming.f32  every frame prepared by itself, Hamming window (recognisers)
  fbank_povey.f32    the same with the Povey window
  lfr_cmvn.f32       fbank_hamming stacked 7/6 and normalised with AM_MVN
  speaker_<name>_input.f32     [1, samples] the input, 16 kHz, in [-1, 1]
  speaker_<name>.f32           [windows * 148, 80] its speaker features, window
                               after window (1.5 s windows every 1 s)
      names: silence  the recording with 1 s of digital silence at 10 s
             8k       the recording as a file that was 8 kHz (nothing above 4 kHz)
             quiet    the recording at -30 dB
             speech   the recording as it is
  dither_silence.f32 [1, 80] mean log-mel (Hamming) of digital silence with
                     dither 1.0 (16-bit units)
"""
import os
import sys
import wave

import numpy as np

RATE = 16000
N_MELS = 80
SILENCE_AT = 10 * RATE
SILENCE = RATE
LOG_FLOOR = float(np.finfo(np.float32).eps)


def read_wav(path):
    with wave.open(path) as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == RATE
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float64) / 32768.0


def filters(fft_size):
    """The triangles in single precision, as the extractor builds them (which
    bins fall inside a triangle near its edges depends on it)."""
    f32 = np.float32
    low = f32(31.748642)
    high = f32(1127.0) * np.log(f32(1.0) + f32(RATE / 2.0) / f32(700.0))
    delta = (high - low) / f32(N_MELS + 1)
    width = f32(RATE) / f32(fft_size)
    bins = f32(1127.0) * np.log(f32(1.0) + (np.arange(fft_size // 2, dtype=f32) * width) / f32(700.0))
    out = np.zeros((N_MELS, fft_size // 2))
    for m in range(N_MELS):
        left, centre, right = low + f32(m) * delta, low + f32(m + 1) * delta, low + f32(m + 2) * delta
        up = (bins - left) / (centre - left)
        down = (right - bins) / (right - centre)
        inside = (bins > left) & (bins < right)
        out[m] = np.where(inside, np.where(bins <= centre, up, down), f32(0.0)).astype(np.float64)
    return out


def with_silence(samples):
    return np.concatenate([samples[:SILENCE_AT], np.zeros(SILENCE), samples[SILENCE_AT:]])


def hamming(n):
    return 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1))


def povey(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))) ** 0.85


def preemphasis(x):
    y = x.copy()
    y[1:] = x[1:] - 0.97 * x[:-1]
    y[0] = x[0] - 0.97 * x[0]
    return y


def spectrum_features(frames, fft_size, bank, window):
    windowed = frames * window(frames.shape[1])
    power = np.abs(np.fft.rfft(windowed, n=fft_size, axis=1)[:, : fft_size // 2]) ** 2
    return np.log(np.maximum(power @ bank.T, LOG_FLOOR))


def cut(x, frame_len, shift):
    count = (len(x) - frame_len) // shift + 1
    return np.stack([x[t * shift: t * shift + frame_len] for t in range(count)])


def f32_mean(x):
    """The mean as specified: a single-precision sum in sample order, divided as float."""
    x32 = x.astype(np.float32)
    return np.add.accumulate(x32, dtype=np.float32)[-1] / np.float32(len(x32))


def fbank_frames(samples, window):
    frames = cut((samples * 32768.0).astype(np.float32), 400, 160)
    frames = np.stack([preemphasis((f - f32_mean(f)).astype(np.float64)) for f in frames])
    return spectrum_features(frames, 512, filters(512), window)


def read_am_mvn(path):
    """The numbers between the brackets of the first two <LearnRateCoef> lines."""
    vectors = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "<LearnRateCoef>" in line and len(vectors) < 2:
                vectors.append(np.array(line[line.index("[") + 1: line.rindex("]")].split(), dtype=np.float64))
    return vectors


def lfr_cmvn(feats, shift, scale, m=7, n=6):
    left = (m - 1) // 2
    rows = -(-len(feats) // n)
    out = np.zeros((rows, m * feats.shape[1]))
    for t in range(rows):
        idx = [min(len(feats) - 1, max(0, t * n + k - left)) for k in range(m)]
        out[t] = np.concatenate([feats[i] for i in idx])
    return (out + shift) * scale


def write(path, array):
    with open(path, "wb") as f:
        f.write(np.array(array.shape, dtype="<u4").tobytes())
        f.write(array.astype("<f4").tobytes())


SPEAKER_SECONDS = 20
SPEAKER_WINDOW = 24000  # 1.5 s
SPEAKER_HOP = 16000     # 1 s


def band_limited(samples, rate=RATE, top=4000.0):
    """As if recorded at 8 kHz and converted to 16 kHz: the spectrum above 4 kHz
    set to nothing."""
    spectrum = np.fft.rfft(samples)
    spectrum[np.fft.rfftfreq(len(samples), 1.0 / rate) >= top] = 0
    return np.fft.irfft(spectrum, n=len(samples))


def speaker_inputs(recording):
    head = recording[: SPEAKER_SECONDS * RATE]
    return {
        "silence": with_silence(recording)[: SPEAKER_SECONDS * RATE],
        "8k": band_limited(head),
        "quiet": head * 10.0 ** (-30.0 / 20.0),
        "speech": head,
    }


def speaker_features(samples32):
    """The recipe's features of one window: frames of the samples as they are
    ([-1, 1]), the frame's own mean removed, pre-emphasis, Povey window, log
    power floored at FLT_EPSILON; then every bin minus its mean over frames."""
    frames = cut(samples32, 400, 160)
    frames = np.stack([preemphasis((f - f32_mean(f)).astype(np.float64)) for f in frames])
    feats = spectrum_features(frames, 512, filters(512), povey)
    return feats - feats.mean(axis=0, keepdims=True)


def speaker_windows(samples32):
    starts = range(0, len(samples32) - SPEAKER_WINDOW + 1, SPEAKER_HOP)
    return np.concatenate([speaker_features(samples32[s: s + SPEAKER_WINDOW]) for s in starts])


def dithered_silence_mean(dither=1.0, frames=8000):
    """Mean log-mel over frames of digital silence with the dither's noise,
    each frame prepared by itself (Hamming window, 16-bit units)."""
    rng = np.random.default_rng(4108)
    noise = (rng.standard_normal((frames, 400)) * dither).astype(np.float32)
    prepared = np.stack([preemphasis((f - f32_mean(f)).astype(np.float64)) for f in noise])
    return spectrum_features(prepared, 512, filters(512), hamming).mean(axis=0, keepdims=True)


def main():
    recording = read_wav(sys.argv[1])
    samples = with_silence(recording)
    shift, scale = read_am_mvn(sys.argv[2])
    out = sys.argv[3]
    os.makedirs(out, exist_ok=True)
    hamming_feats = fbank_frames(samples, hamming)
    write(os.path.join(out, "fbank_hamming.f32"), hamming_feats)
    write(os.path.join(out, "fbank_povey.f32"), fbank_frames(samples, povey))
    write(os.path.join(out, "lfr_cmvn.f32"), lfr_cmvn(hamming_feats, shift, scale))
    for name, signal in speaker_inputs(recording).items():
        signal32 = signal.astype(np.float32)
        write(os.path.join(out, f"speaker_{name}_input.f32"), signal32[None, :])
        write(os.path.join(out, f"speaker_{name}.f32"), speaker_windows(signal32))
    write(os.path.join(out, "dither_silence.f32"), dithered_silence_mean())


if __name__ == "__main__":
    main()
