#!/usr/bin/python3
"""Tiny synthetic model directories for the recognition tests.

Run with Debian's /usr/bin/python3 (python3-onnx 1.12, python3-numpy). Models
use opset 17 and IR version 8; every variable dimension is symbolic and every
declared input takes part in the graph, so ONNX Runtime accepts any length.

Usage:
    gen-test-models.py OUT_DIR                 every kind, each in OUT_DIR/<kind>
    gen-test-models.py OUT_DIR KIND[=NAME] ... the named kinds (NAME: directory name)

Kinds and what their models do (all deterministic, no trained weights):

  vad        FSMN detector directory (config.yaml, am.mvn, model.onnx).
             Inputs "speech" f32 [1, T, 400] (lfr 5/1 of 80 bins),
             "in_cache0".."in_cache3" f32 [1, 128, 19, 1].
             Outputs "logits" f32 [1, T, 2] and "out_cache0".."out_cache3".
             A frame's score is its mean normalised feature m (am.mvn shifts
             the log-mel by -VAD_SPEECH_LEVEL and scales by 1/VAD_SPREAD):
             speech probability sigmoid(VAD_GAIN * m) in class 1, silence
             probability 1 - that in class 0 (sil_pdf_ids [0]). Loud frames
             (espeak speech) score speech, digital silence scores silence.
             Each out_cache is its in_cache plus 1, so a stream's caches count
             the blocks it has run. config.yaml sets dither 0.0.

  paraformer_zh, paraformer_en
             Paraformer directory (config.yaml, am.mvn, tokens.json, model.onnx).
             Inputs "speech" f32 [1, T, 560] (lfr 7/6), "speech_lengths" i32 [1].
             Outputs "logits" f32 [1, P, V] and "token_num" i32 [1]. Whatever
             the audio, the logits replay a fixed script (one-hot rows) followed
             by one "</s>" row; token_num is the script length + 1 and
             predictor_bias is 1, so the decoder keeps exactly the script.
             zh script: 你 好 世 界 (decodes to "你 好 世 界");
             en script: ▁hello ▁world (decodes to " hello world").

  paraformer_contextual
             Hot-word Paraformer directory: as paraformer_zh plus the input
             "bias_embed" f32 [1, N, 512], a seg_dict file and the hot-word
             encoder model_eb.onnx shaped as the published export: input
             "hotword" i32 [N, 10] (rows padded with 0), output "hw_embed"
             f32 [10, N, 512], time-major; position 0 of the "<s>" row (id 1)
             is HOTWORD_WEIGHTS, later positions differ (hotword_encoder()
             also makes encoders of a dynamic length and batch-major ones,
             which the recognition tests' extra models use).

  sensevoice SenseVoice directory (config.yaml, am.mvn, tokens.json, model.onnx).
             Inputs "speech" f32 [1, T, 560], "speech_lengths", "language",
             "textnorm" i32 [1]. Outputs "ctc_logits" f32 [1, F, V] and
             "encoder_out_lens" i32 [1] = min(speech_lengths, F).
             The language id picks one script (rows after the four prompt rows,
             blanks between tokens): 0 (auto and others) and 4 (en):
             ▁hello ▁world; 3 (zh): 你 好; 7 (yue): 佢 哋; 11 (ja): こ ん;
             12 (ko): 안 녕. Rows are 4 prompt rows, then token, blank, token,
             blank, ... (F = 4 + 2 * longest script).

  punc       CT-Transformer punctuation directory (config.yaml with punc_list,
             tokens.json, model.onnx). Inputs "inputs" i32 [1, N],
             "text_lengths" i32 [1]; output "logits" f32 [1, N, C]. Every word
             id has one fixed mark (PUNC_MARKS below; all other words "_").

  speaker    CAM++ speaker model directory holding campplus_cn.onnx. Input
             "feature" f32 [B, frames, 80], output "embedding" f32 [B, 80]:
             the per-bin energy of the spectral detail (each bin minus the
             mean of its +-2 neighbouring bins: harmonics and formant edges),
             each frame weighted by sigmoid(its mean over bins) so that silence
             does not dominate; then its log, centred across bins, through a
             fixed orthogonal projection. No time average, which the engine's
             mean subtraction would zero. On the espeak-ng voices of the tests,
             windows of one voice have cosines of about 0.6-0.9, windows of a
             low male and a high female voice about -0.2 (at most 0.1).
             Beside it, broken variants for the engine's checks: flat.onnx
             (output flattened to [B*80]), empty.onnx ([B, 0]), zero.onnx
             (all zeros) and one_row.onnx ([1, 80] whatever the batch).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
N_MELS = 80

VAD_SPEECH_LEVEL = 8.0   # log-mel level that counts as the speech/silence middle
VAD_SPREAD = 4.0         # log-mel units per unit of m
VAD_GAIN = 4.0

PUNC_LIST = ["<unk>", "_", "，", "。", "？", "、"]
PUNC_TOKENS = ["<unk>", "你", "好", "世", "界", "hello", "world", "how", "are", "you", "吗"]
PUNC_MARKS = {"好": "，", "界": "。", "world": "，", "you": "？", "吗": "？"}


# ---- helpers -----------------------------------------------------------------

def tensor_input(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def save_model(nodes, inputs, outputs, path, name):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="pelmarotix-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def zero_of(nodes, source, elem_float, tag):
    """A float scalar 0 that depends on `source`, so the input takes part."""
    cast = source
    if not elem_float:
        cast = f"{tag}_as_float"
        nodes.append(helper.make_node("Cast", [source], [cast], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("ReduceSum", [cast], [f"{tag}_sum"], keepdims=0))
    nodes.append(const(f"{tag}_zero_k", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [f"{tag}_sum", f"{tag}_zero_k"], [f"{tag}_zero"]))
    return f"{tag}_zero"


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_tokens(path, tokens):
    write_text(path, json.dumps(tokens, ensure_ascii=False))


def write_am_mvn(path, shift, scale):
    dim = len(shift)
    fmt = lambda v: " ".join(f"{x:.6f}" for x in v)
    write_text(path, (
        "<Nnet>\n"
        f"<Splice> {dim} {dim}\n[ 0 ]\n"
        f"<AddShift> {dim} {dim}\n<LearnRateCoef> 0 [ {fmt(shift)} ]\n"
        f"<Rescale> {dim} {dim}\n<LearnRateCoef> 0 [ {fmt(scale)} ]\n"
        "</Nnet>\n"))


def write_config(path, lfr_m, lfr_n, dither, model_conf_lines, extra_frontend=""):
    write_text(path, (
        "model: TestModel\n"
        "frontend: WavFrontend\n"
        "frontend_conf:\n"
        "  fs: 16000\n  window: hamming\n  n_mels: 80\n  frame_length: 25\n  frame_shift: 10\n"
        f"  lfr_m: {lfr_m}\n  lfr_n: {lfr_n}\n  dither: {dither}\n{extra_frontend}"
        "model_conf:\n" + "".join(f"  {line}\n" for line in model_conf_lines)))


def one_hot_rows(ids, vocab, score=10.0):
    rows = np.zeros((len(ids), vocab), dtype=np.float32)
    for r, i in enumerate(ids):
        rows[r, i] = score
    return rows


# ---- kinds -------------------------------------------------------------------

def gen_vad(out):
    os.makedirs(out, exist_ok=True)
    lfr_m, dim = 5, 5 * N_MELS
    write_config(os.path.join(out, "config.yaml"), lfr_m, 1, 0.0,
                 ["sil_pdf_ids: [0]", "speech_noise_thres: 0.6", "speech_2_noise_ratio: 1.0", "silence_pdf_num: 1"])
    write_am_mvn(os.path.join(out, "am.mvn"), [-VAD_SPEECH_LEVEL] * dim, [1.0 / VAD_SPREAD] * dim)
    nodes = [
        helper.make_node("ReduceMean", ["speech"], ["m"], axes=[2], keepdims=1),
        const("gain", np.array(VAD_GAIN, dtype=np.float32)),
        helper.make_node("Mul", ["m", "gain"], ["z"]),
        helper.make_node("Sigmoid", ["z"], ["p_speech"]),
        const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["one", "p_speech"], ["p_sil"]),
        helper.make_node("Concat", ["p_sil", "p_speech"], ["logits"], axis=2),
    ]
    cache_dims = [1, 128, 19, 1]
    inputs = [tensor_input("speech", TensorProto.FLOAT, [1, "T", dim])]
    outputs = [tensor_input("logits", TensorProto.FLOAT, [1, "T", 2])]
    for i in range(4):
        nodes.append(helper.make_node("Add", [f"in_cache{i}", "one"], [f"out_cache{i}"]))
        inputs.append(tensor_input(f"in_cache{i}", TensorProto.FLOAT, cache_dims))
        outputs.append(tensor_input(f"out_cache{i}", TensorProto.FLOAT, cache_dims))
    save_model(nodes, inputs, outputs, os.path.join(out, "model.onnx"), "fsmn_vad_test")


def paraformer_graph(tokens, script, extra_inputs=()):
    vocab = len(tokens)
    ids = [tokens.index(t) for t in script] + [tokens.index("</s>")]
    logits = one_hot_rows(ids, vocab)[None, :, :]
    nodes = [const("script_logits", logits), const("script_token_num", np.array([len(ids)], dtype=np.int32))]
    zero = zero_of(nodes, "speech", True, "speech")
    zero_len = zero_of(nodes, "speech_lengths", False, "len")
    total = [zero, zero_len]
    for name in extra_inputs:
        total.append(zero_of(nodes, name, True, name))
    acc = total[0]
    for i, z in enumerate(total[1:]):
        nodes.append(helper.make_node("Add", [acc, z], [f"zero_acc{i}"]))
        acc = f"zero_acc{i}"
    nodes.append(helper.make_node("Add", ["script_logits", acc], ["logits"]))
    nodes.append(helper.make_node("Cast", [acc], ["zero_i32"], to=TensorProto.INT32))
    nodes.append(helper.make_node("Add", ["script_token_num", "zero_i32"], ["token_num"]))
    inputs = [tensor_input("speech", TensorProto.FLOAT, [1, "T", 560]),
              tensor_input("speech_lengths", TensorProto.INT32, [1])]
    outputs = [tensor_input("logits", TensorProto.FLOAT, [1, "P", vocab]),
               tensor_input("token_num", TensorProto.INT32, [1])]
    return nodes, inputs, outputs


def write_paraformer_dir(out, tokens, script, extra_inputs=(), extra_input_infos=()):
    os.makedirs(out, exist_ok=True)
    write_config(os.path.join(out, "config.yaml"), 7, 6, 1.0, ["predictor_bias: 1"])
    write_am_mvn(os.path.join(out, "am.mvn"), [-8.0] * 560, [0.25] * 560)
    write_tokens(os.path.join(out, "tokens.json"), tokens)
    nodes, inputs, outputs = paraformer_graph(tokens, script, extra_inputs)
    inputs += list(extra_input_infos)
    save_model(nodes, inputs, outputs, os.path.join(out, "model.onnx"), "paraformer_test")


ZH_TOKENS = ["<blank>", "<s>", "</s>", "你", "好", "世", "界", "我", "们", "<unk>"]
EN_TOKENS = ["<blank>", "<s>", "</s>", "\u2581hello", "\u2581world", "he@@", "llo", "<unk>"]


def gen_paraformer_zh(out):
    write_paraformer_dir(out, ZH_TOKENS, ["你", "好", "世", "界"])


def gen_paraformer_en(out):
    write_paraformer_dir(out, EN_TOKENS, ["\u2581hello", "\u2581world"])


# Distinct non-zero values, so a bias fed in the wrong order or scale shows.
HOTWORD_WEIGHTS = (np.arange(1, 513, dtype=np.float32) / 512.0).reshape(1, 512)


HOTWORD_LENGTH = 10     # ids per hot-word row in the published export


def hotword_encoder(path, length, time_major):
    """A hot-word encoder: input "hotword" i32 [N, length] (length None:
    dynamic). Time-major, as exported ("hw_embed" [L, N, 512], an LSTM run
    batch-second): position t of row n is (ids[n, 0] + ... + ids[n, t] + t)
    times HOTWORD_WEIGHTS, so position 0 of a row holding one id is that id
    times the weights, and every later position differs from it. Batch-major
    ("hotword_embed" [N, 512]): a row's id sum times the weights."""
    length_dim = length if length else "L"
    nodes = [helper.make_node("Cast", ["hotword"], ["hw_f"], to=TensorProto.FLOAT),
             const("weights512", HOTWORD_WEIGHTS)]
    if time_major:
        nodes += [
            const("axis1", np.array(1, dtype=np.int64)),
            helper.make_node("CumSum", ["hw_f", "axis1"], ["hw_cumsum"]),
            const("one", np.array(1.0, dtype=np.float32)),
            const("zero_k", np.array(0.0, dtype=np.float32)),
            helper.make_node("Mul", ["hw_f", "zero_k"], ["hw_zero"]),
            helper.make_node("Add", ["hw_zero", "one"], ["hw_ones"]),
            helper.make_node("CumSum", ["hw_ones", "axis1"], ["hw_count"]),
            helper.make_node("Sub", ["hw_count", "one"], ["hw_pos"]),
            helper.make_node("Add", ["hw_cumsum", "hw_pos"], ["hw_value"]),
            helper.make_node("Transpose", ["hw_value"], ["hw_tn"], perm=[1, 0]),
            const("axes2", np.array([2], dtype=np.int64)),
            helper.make_node("Unsqueeze", ["hw_tn", "axes2"], ["hw_tn1"]),
            helper.make_node("Mul", ["hw_tn1", "weights512"], ["hw_embed"]),
        ]
        output = tensor_input("hw_embed", TensorProto.FLOAT, [length_dim, "N", 512])
    else:
        nodes += [
            const("axes1", np.array([1], dtype=np.int64)),
            helper.make_node("ReduceSum", ["hw_f", "axes1"], ["hw_sum"], keepdims=1),
            helper.make_node("Mul", ["hw_sum", "weights512"], ["hotword_embed"]),
        ]
        output = tensor_input("hotword_embed", TensorProto.FLOAT, ["N", 512])
    save_model(nodes, [tensor_input("hotword", TensorProto.INT32, ["N", length_dim])], [output], path,
               "hotword_encoder_test")


def gen_paraformer_contextual(out):
    write_paraformer_dir(out, ZH_TOKENS, ["你", "好", "世", "界"], extra_inputs=("bias_embed",),
                         extra_input_infos=(tensor_input("bias_embed", TensorProto.FLOAT, [1, "N", 512]),))
    write_text(os.path.join(out, "seg_dict"), "你好\t你 好\nhello\the llo\n世界\t世 界\n")
    hotword_encoder(os.path.join(out, "model_eb.onnx"), HOTWORD_LENGTH, time_major=True)


SV_TOKENS = ["<blank>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>",
             "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>", "\u2581hello", "\u2581world", "你", "好", "佢", "哋",
             "こ", "ん", "안", "녕"]
SV_SCRIPTS = {0: ["\u2581hello", "\u2581world"], 3: ["你", "好"], 4: ["\u2581hello", "\u2581world"],
              7: ["佢", "哋"], 11: ["こ", "ん"], 12: ["안", "녕"]}
SV_PROMPT = ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"]


def gen_sensevoice(out):
    os.makedirs(out, exist_ok=True)
    write_config(os.path.join(out, "config.yaml"), 7, 6, 1.0, [])
    write_am_mvn(os.path.join(out, "am.mvn"), [-8.0] * 560, [0.25] * 560)
    write_tokens(os.path.join(out, "tokens.json"), SV_TOKENS)
    vocab = len(SV_TOKENS)
    longest = max(len(s) for s in SV_SCRIPTS.values())
    frames = 4 + 2 * longest
    table = np.zeros((16, frames, vocab), dtype=np.float32)
    for lang in range(16):
        script = SV_SCRIPTS.get(lang, SV_SCRIPTS[0])
        ids = [SV_TOKENS.index(t) for t in SV_PROMPT]
        for t in script:
            ids += [SV_TOKENS.index(t), 0]
        ids += [0] * (frames - len(ids))
        table[lang] = one_hot_rows(ids, vocab)
    nodes = [const("script_table", table),
             helper.make_node("Gather", ["script_table", "language"], ["picked"], axis=0)]
    zero = zero_of(nodes, "speech", True, "speech")
    zero_tn = zero_of(nodes, "textnorm", False, "textnorm")
    nodes.append(helper.make_node("Add", [zero, zero_tn], ["zero"]))
    nodes.append(helper.make_node("Add", ["picked", "zero"], ["ctc_logits"]))
    nodes.append(const("frames", np.array([frames], dtype=np.int32)))
    nodes.append(helper.make_node("Min", ["speech_lengths", "frames"], ["encoder_out_lens"]))
    inputs = [tensor_input("speech", TensorProto.FLOAT, [1, "T", 560]),
              tensor_input("speech_lengths", TensorProto.INT32, [1]),
              tensor_input("language", TensorProto.INT32, [1]),
              tensor_input("textnorm", TensorProto.INT32, [1])]
    outputs = [tensor_input("ctc_logits", TensorProto.FLOAT, [1, "F", vocab]),
               tensor_input("encoder_out_lens", TensorProto.INT32, [1])]
    save_model(nodes, inputs, outputs, os.path.join(out, "model.onnx"), "sensevoice_test")


def gen_punc(out):
    os.makedirs(out, exist_ok=True)
    write_text(os.path.join(out, "config.yaml"),
               "model: CTTransformer\nmodel_conf:\n  ignore_id: 0\n  punc_list:\n" +
               "".join(f"  - '{p}'\n" for p in PUNC_LIST))
    write_tokens(os.path.join(out, "tokens.json"), PUNC_TOKENS)
    table = np.zeros((len(PUNC_TOKENS), len(PUNC_LIST)), dtype=np.float32)
    for i, tok in enumerate(PUNC_TOKENS):
        table[i, PUNC_LIST.index(PUNC_MARKS.get(tok, "_"))] = 10.0
    nodes = [const("mark_table", table),
             helper.make_node("Gather", ["mark_table", "inputs"], ["marks"], axis=0)]
    zero = zero_of(nodes, "text_lengths", False, "len")
    nodes.append(helper.make_node("Add", ["marks", zero], ["logits"]))
    save_model(nodes,
               [tensor_input("inputs", TensorProto.INT32, [1, "N"]),
                tensor_input("text_lengths", TensorProto.INT32, [1])],
               [tensor_input("logits", TensorProto.FLOAT, [1, "N", len(PUNC_LIST)])],
               os.path.join(out, "model.onnx"), "ct_transformer_test")


def speaker_detail_matrix(radius=2):
    """(I - K)^T, K averaging each mel bin with its neighbours within `radius`."""
    k = np.zeros((N_MELS, N_MELS))
    for i in range(N_MELS):
        lo, hi = max(0, i - radius), min(N_MELS, i + radius + 1)
        k[i, lo:hi] = 1.0 / (hi - lo)
    return (np.eye(N_MELS) - k).T.astype(np.float32)


def gen_speaker(out):
    os.makedirs(out, exist_ok=True)
    # An orthogonal projection keeps the cosine similarities of the profiles.
    q, _ = np.linalg.qr(np.random.default_rng(20240611).standard_normal((N_MELS, N_MELS)))
    nodes = [
        const("axes1", np.array([1], dtype=np.int64)),
        # Frame weights: loud frames (above the window's mean) count, silence not.
        helper.make_node("ReduceMean", ["feature"], ["loudness"], axes=[2], keepdims=1),
        helper.make_node("Sigmoid", ["loudness"], ["w"]),
        helper.make_node("ReduceSum", ["w", "axes1"], ["w_sum"], keepdims=1),
        const("eps", np.array(1e-3, dtype=np.float32)),
        helper.make_node("Add", ["w_sum", "eps"], ["w_total"]),
        # Spectral detail: each bin minus the mean of its +-2 neighbours, which
        # keeps harmonics and formant edges (pitch and timbre) and drops the
        # overall slope every voice shares. Its weighted energy per bin:
        const("detail_matrix", speaker_detail_matrix()),
        helper.make_node("MatMul", ["feature", "detail_matrix"], ["dev"]),
        helper.make_node("Mul", ["dev", "dev"], ["dev2"]),
        helper.make_node("Mul", ["dev2", "w"], ["w_dev2"]),
        helper.make_node("ReduceSum", ["w_dev2", "axes1"], ["w_dev2_sum"], keepdims=0),
        helper.make_node("Squeeze", ["w_total", "axes1"], ["w_total2"]),
        helper.make_node("Div", ["w_dev2_sum", "w_total2"], ["var"]),
        helper.make_node("Add", ["var", "eps"], ["var_eps"]),
        # Its log, centred across bins: the profile's shape, not its level.
        helper.make_node("Log", ["var_eps"], ["log_var"]),
        helper.make_node("ReduceMean", ["log_var"], ["log_var_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["log_var", "log_var_mean"], ["profile"]),
        const("projection", q.astype(np.float32)),
        helper.make_node("MatMul", ["profile", "projection"], ["embedding"]),
    ]
    feature = [tensor_input("feature", TensorProto.FLOAT, ["B", "frames", N_MELS])]
    save_model(nodes, feature, [tensor_input("embedding", TensorProto.FLOAT, ["B", N_MELS])],
               os.path.join(out, "campplus_cn.onnx"), "campplus_test")

    # Broken variants for the engine's output checks, each ending in "embedding".
    def variant(file, tail, dims):
        renamed = [helper.make_node(n.op_type, list(n.input),
                                    ["good" if o == "embedding" else o for o in n.output],
                                    **{a.name: helper.get_attribute_value(a) for a in n.attribute})
                   for n in nodes]
        save_model(renamed + tail, feature, [tensor_input("embedding", TensorProto.FLOAT, dims)],
                   os.path.join(out, file), "campplus_broken")

    variant("flat.onnx", [const("flat_shape", np.array([-1], dtype=np.int64)),
                          helper.make_node("Reshape", ["good", "flat_shape"], ["embedding"])], ["N"])
    variant("empty.onnx", [const("s0", np.array([0], dtype=np.int64)),
                           helper.make_node("Slice", ["good", "s0", "s0", "axes1"], ["embedding"])],
            ["B", "D"])
    variant("zero.onnx", [const("zero", np.array(0.0, dtype=np.float32)),
                          helper.make_node("Mul", ["good", "zero"], ["embedding"])], ["B", N_MELS])
    variant("one_row.onnx", [helper.make_node("ReduceMean", ["good"], ["embedding"], axes=[0], keepdims=1)],
            [1, N_MELS])


KINDS = {
    "vad": gen_vad,
    "paraformer_zh": gen_paraformer_zh,
    "paraformer_en": gen_paraformer_en,
    "paraformer_contextual": gen_paraformer_contextual,
    "sensevoice": gen_sensevoice,
    "punc": gen_punc,
    "speaker": gen_speaker,
}


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) >= 2 else 2
    out_dir = argv[1]
    wanted = argv[2:] or list(KINDS)
    for item in wanted:
        kind, _, name = item.partition("=")
        if kind not in KINDS:
            print(f"unknown kind {kind!r}; known: {', '.join(KINDS)}", file=sys.stderr)
            return 2
        KINDS[kind](os.path.join(out_dir, name or kind))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
