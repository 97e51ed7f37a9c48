#!/usr/bin/python3
"""Reference log mel filter-bank features, written from the formulas in numpy
for checking the C++ extractor and frame stacking. Double precision
throughout, except the DC mean, whose single-precision sum is part of the
formula (it decides the lowest bins of quiet frames).

Usage: fbank_reference.py IN.wav OUT_DIR
Writes, each as uint32 rows, uint32 cols, then rows*cols little-endian f32:
  fbank_owned.f32   whole-signal preparation (one DC mean, pre-emphasis across frames)
  fbank_frames.f32  per-frame preparation
  lfr_cmvn.f32      fbank_owned stacked 7/6 and normalised with shift -8, scale 0.25
"""
import os
import sys
import wave

import numpy as np

RATE = 16000
N_MELS = 80


def read_wav(path):
    with wave.open(path) as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == RATE
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float64) / 32768.0


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def filters(fft_size):
    low, high = mel(20.0), mel(RATE / 2.0)
    delta = (high - low) / (N_MELS + 1)
    bins = mel(np.arange(fft_size // 2) * RATE / fft_size)
    out = np.zeros((N_MELS, fft_size // 2))
    for m in range(N_MELS):
        left, centre, right = low + m * delta, low + (m + 1) * delta, low + (m + 2) * delta
        up = (bins - left) / (centre - left)
        down = (right - bins) / (right - centre)
        inside = (bins > left) & (bins < right)
        out[m] = np.where(inside, np.where(bins <= centre, up, down), 0.0)
    return out


def hamming(n):
    return 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1))


def preemphasis(x):
    y = x.copy()
    y[1:] = x[1:] - 0.97 * x[:-1]
    y[0] = x[0] - 0.97 * x[0]
    return y


def spectrum_features(frames, fft_size, bank):
    windowed = frames * hamming(frames.shape[1])
    power = np.abs(np.fft.rfft(windowed, n=fft_size, axis=1)[:, : fft_size // 2]) ** 2
    return np.log(np.maximum(power @ bank.T, 1e-10))


def cut(x, frame_len, shift):
    count = (len(x) - frame_len) // shift + 1
    return np.stack([x[t * shift: t * shift + frame_len] for t in range(count)])


def f32_mean(x):
    """The mean as specified: a single-precision sum in sample order, divided as float."""
    x32 = x.astype(np.float32)
    return np.add.accumulate(x32, dtype=np.float32)[-1] / np.float32(len(x32))


def fbank_owned(samples):
    x = (samples * 32768.0).astype(np.float32)
    x = (x - f32_mean(x)).astype(np.float64)
    x = preemphasis(x)
    return spectrum_features(cut(x, 400, 160), 512, filters(512))


def fbank_frames(samples):
    frames = cut((samples * 32768.0).astype(np.float32), 400, 160)
    frames = np.stack([preemphasis((f - f32_mean(f)).astype(np.float64)) for f in frames])
    return spectrum_features(frames, 512, filters(512))


def lfr_cmvn(feats, m=7, n=6, shift=-8.0, scale=0.25):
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


def main():
    samples = read_wav(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    owned = fbank_owned(samples)
    write(os.path.join(out, "fbank_owned.f32"), owned)
    write(os.path.join(out, "fbank_frames.f32"), fbank_frames(samples))
    write(os.path.join(out, "lfr_cmvn.f32"), lfr_cmvn(owned))


if __name__ == "__main__":
    main()
