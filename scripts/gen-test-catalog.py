#!/usr/bin/python3
"""Writes a test model catalogue over the generated test models.

gen-test-catalog.py MODELS_DIR OUT_JSON FILES_DIR

MODELS_DIR is the output of gen-test-models.py. FILES_DIR receives one
directory per catalogue id holding exactly the catalogue's files (copies), so
that tests and the fake hub can serve or copy them; OUT_JSON lists them in the
form PMX_MODEL_CATALOG reads: the eleven catalogue ids in order, each with its
files' names, revisions, sizes and SHA-256 digests.

  entry 1  vad                    entry 5  paraformer_en
  entry 2  punc                   entry 6  paraformer_contextual
  entry 3  speaker (campplus only) entry 7 sensevoice
  entry 4  paraformer_zh          entries 8-11  a few fixed bytes
"""
import hashlib
import json
import os
import shutil
import sys

ENTRIES = [
    ("speech_fsmn_vad_zh-cn-16k-common-onnx", "vad", None),
    ("punc_ct-transformer_zh-cn-common-vocab272727-onnx", "punc", None),
    ("speech_campplus_sv_zh-cn_16k-common-onnx", "speaker", ["campplus_cn.onnx"]),
    ("speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx", "paraformer_zh", None),
    ("speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", "paraformer_en", None),
    ("speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx", "paraformer_contextual", None),
    ("SenseVoiceSmall-onnx", "sensevoice", None),
    ("qwen3-asr-0.6b-q6-k", None, ["Qwen3-ASR-0.6B-Q6_K.gguf"]),
    ("qwen3-asr-1.7b-q5-k-m", None, ["Qwen3-ASR-1.7B-Q5_K_M.gguf"]),
    ("whisper-small-q5-1", None, ["ggml-small-q5_1.bin"]),
    ("whisper-large-v3-turbo-q5-0", None, ["ggml-large-v3-turbo-q5_0.bin"]),
]

# config.yaml first, the large model file last: the order files are fetched in.
ORDER = ["config.yaml", "tokens.json", "am.mvn"]


def sort_key(name):
    return (ORDER.index(name) if name in ORDER else len(ORDER), name)


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    models_dir, out_json, files_dir = argv[1:]
    shutil.rmtree(files_dir, ignore_errors=True)
    catalogue = {"models": []}
    for model_id, kind, names in ENTRIES:
        target = os.path.join(files_dir, model_id)
        os.makedirs(target)
        if kind is not None:
            source = os.path.join(models_dir, kind)
            for name in names or sorted(os.listdir(source), key=sort_key):
                shutil.copyfile(os.path.join(source, name), os.path.join(target, name))
        else:
            for name in names:
                with open(os.path.join(target, name), "wb") as f:
                    f.write(f"test weights of {model_id}\n".encode())
        files = []
        for name in sorted(os.listdir(target), key=sort_key):
            data = open(os.path.join(target, name), "rb").read()
            files.append({
                "name": name,
                "revision": hashlib.sha1(f"{model_id}/{name}".encode()).hexdigest(),
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            })
        catalogue["models"].append({"id": model_id, "files": files})
    with open(out_json, "w", encoding="utf-8") as f:
        json.dump(catalogue, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
