#!/usr/bin/python3
"""Restores the compressed real test files into the build tree.

Usage: unpack.py SOURCE_DIR OUT_DIR
Writes OUT_DIR/speech_zh_70s.wav and OUT_DIR/ct-transformer-zh/tokens.json
(the vocabulary as a JSON array of strings, a word's id being its line number
from 0, as model directories carry it).
"""
import json
import lzma
import os
import sys


def main(source, out):
    os.makedirs(os.path.join(out, "ct-transformer-zh"), exist_ok=True)
    with lzma.open(os.path.join(source, "speech_zh_70s.wav.xz")) as f:
        wav = f.read()
    with open(os.path.join(out, "speech_zh_70s.wav"), "wb") as f:
        f.write(wav)
    with lzma.open(os.path.join(source, "ct-transformer-zh", "tokens.txt.xz")) as f:
        text = f.read().decode("utf-8-sig")
    words = text.split("\n")
    if words and words[-1] == "":
        words.pop()
    with open(os.path.join(out, "ct-transformer-zh", "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(words, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
