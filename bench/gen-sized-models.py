#!/usr/bin/python3
"""The synthetic test models with the inference cost of the real ones.

The tiny models of scripts/gen-test-models.py answer in microseconds, so a
benchmark over them measures our own code against almost nothing. This writes
the same directories (same inputs, outputs and answers) with a second branch
in each graph that has the layer sizes of the downloaded models and random
weights. The branch reads the model's input and its result is multiplied by a
constant 0 and added to an output, so the runtime has to compute all of it
while the answers stay those of the tiny models.

Usage:
    gen-sized-models.py OUT_DIR     writes OUT_DIR/vad, sensevoice, speaker and
                                    the tiny punc (the timed recogniser skips it)

Sizes (weights are shared between layers of one graph to keep the files small;
that only makes the runtime's work cheaper, never dearer):
  vad        FSMN detector: 400 -> 140, four blocks 140 -> 250 -> 128 -> 140,
             140 -> 248 per frame (about 0.4 M weights). Outputs unchanged.
  sensevoice encoder 560 -> 512, 70 pre-norm blocks (self-attention over the
             whole piece, feed-forward 512 -> 2048 -> 512), CTC 512 -> 25055.
             "ctc_logits" becomes [1, 8 + T, 25055]: the tiny model's 8 script
             rows then T blank rows; "encoder_out_lens" is T + 4; tokens.json
             holds 25055 entries.
  speaker    CAM++: per frame 80 -> 512 and four blocks 512 -> 1024 -> 512
             (about 4.5 M multiply-adds a frame), mean over frames, 512 -> 192.
             "embedding" becomes [B, 192]: the tiny embedding padded with zeros,
             so cosines are unchanged.
"""
import importlib.util
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("gen_test_models",
                                               os.path.join(HERE, "..", "scripts", "gen-test-models.py"))
tiny = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tiny)

RNG = np.random.default_rng(35)
SV_VOCAB = 25055
SV_DIM, SV_FFN, SV_BLOCKS = 512, 2048, 70
SPK_DIM, SPK_HIDDEN, SPK_BLOCKS, SPK_EMBED = 512, 1024, 4, 192


class Graph:
    """The nodes and initialisers of an extra branch."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, tag):
        self.count += 1
        return f"{self.prefix}_{tag}_{self.count}"

    def weight(self, tag, rows, cols):
        name = f"{self.prefix}_{tag}"
        w = (RNG.standard_normal((rows, cols)) / np.sqrt(rows)).astype(np.float32)
        self.inits.append(numpy_helper.from_array(w, name))
        return name

    def const(self, tag, array):
        name = f"{self.prefix}_{tag}"
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, tag, **attrs):
        out = self.name(tag)
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def norm(self, x, dim):
        if f"{self.prefix}_ln_scale{dim}" not in [i.name for i in self.inits]:
            self.const(f"ln_scale{dim}", np.ones(dim, dtype=np.float32))
            self.const(f"ln_bias{dim}", np.zeros(dim, dtype=np.float32))
        return self.op("LayerNormalization", [x, f"{self.prefix}_ln_scale{dim}", f"{self.prefix}_ln_bias{dim}"],
                       "ln", axis=-1)

    def feed_forward(self, x, w1, w2):
        return self.op("MatMul", [self.op("Relu", [self.op("MatMul", [x, w1], "ff1")], "relu"), w2], "ff2")

    def zero_like(self, x):
        """x times a constant 0: the same shape, all of x computed."""
        if f"{self.prefix}_zero" not in [i.name for i in self.inits]:
            self.const("zero", np.array(0.0, dtype=np.float32))
        return self.op("Mul", [x, f"{self.prefix}_zero"], "zeroed")


def rewire(model_path, extra, replace_output, new_output_info=None):
    """Adds `extra` to the graph; the node that made output `replace_output`
    now makes `replace_output + "_tiny"`, and extra's nodes make the output."""
    model = onnx.load(model_path)
    graph = model.graph
    for node in graph.node:
        for i, out in enumerate(node.output):
            if out == replace_output:
                node.output[i] = replace_output + "_tiny"
        for i, inp in enumerate(node.input):
            if inp == replace_output:
                node.input[i] = replace_output + "_tiny"
    graph.node.extend(extra.nodes)
    graph.initializer.extend(extra.inits)
    if new_output_info is not None:
        for i, out in enumerate(graph.output):
            if out.name == replace_output:
                graph.output[i].CopyFrom(new_output_info)
    onnx.checker.check_model(model)
    onnx.save(model, model_path)


def sized_vad(out):
    tiny.gen_vad(out)
    g = Graph("fsmn")
    x = g.op("MatMul", ["speech", g.weight("in", 400, 140)], "in")
    w1, w2, w3 = g.weight("b1", 140, 250), g.weight("b2", 250, 128), g.weight("b3", 128, 140)
    for _ in range(4):
        h = g.op("Relu", [g.op("MatMul", [x, w1], "b1")], "relu")
        x = g.op("Add", [x, g.op("MatMul", [g.op("MatMul", [h, w2], "b2"), w3], "b3")], "res")
    scores = g.op("MatMul", [x, g.weight("out", 140, 248)], "out")
    axes = g.const("axes2", np.array([2], dtype=np.int64))
    summed = g.op("ReduceSum", [scores, axes], "sum", keepdims=1)
    g.nodes.append(helper.make_node("Add", ["logits_tiny", g.zero_like(summed)], ["logits"]))
    rewire(os.path.join(out, "model.onnx"), g, "logits")


def sized_sensevoice(out):
    tiny.gen_sensevoice(out)
    tokens = list(tiny.SV_TOKENS) + [f"tok{i}" for i in range(len(tiny.SV_TOKENS), SV_VOCAB)]
    tiny.write_tokens(os.path.join(out, "tokens.json"), tokens)
    g = Graph("sanm")
    x = g.op("MatMul", ["speech", g.weight("in", 560, SV_DIM)], "in")
    qkv_w, out_w = g.weight("qkv", SV_DIM, 3 * SV_DIM), g.weight("att_out", SV_DIM, SV_DIM)
    w1, w2 = g.weight("ff1", SV_DIM, SV_FFN), g.weight("ff2", SV_FFN, SV_DIM)
    split = g.const("split", np.array([SV_DIM] * 3, dtype=np.int64))
    scale = g.const("scale", np.array(1.0 / np.sqrt(SV_DIM / 4), dtype=np.float32))
    for _ in range(SV_BLOCKS):
        qkv = g.op("MatMul", [g.norm(x, SV_DIM), qkv_w], "qkv")
        q, k, v = g.name("q"), g.name("k"), g.name("v")
        g.nodes.append(helper.make_node("Split", [qkv, split], [q, k, v], axis=-1))
        kt = g.op("Transpose", [k], "kt", perm=[0, 2, 1])
        att = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, kt], "scores"), scale], "scaled")], "att", axis=-1)
        x = g.op("Add", [x, g.op("MatMul", [g.op("MatMul", [att, v], "mix"), out_w], "att_out")], "res")
        x = g.op("Add", [x, g.feed_forward(g.norm(x, SV_DIM), w1, w2)], "res")
    ctc = g.op("MatMul", [g.norm(x, SV_DIM), g.weight("ctc", SV_DIM, SV_VOCAB)], "ctc")
    blank = np.zeros(SV_VOCAB, dtype=np.float32)
    blank[0] = 10.0
    blanks = g.op("Add", [g.zero_like(ctc), g.const("blank_row", blank)], "blanks")
    pads = g.const("pads", np.array([0, 0, 0, 0, 0, SV_VOCAB - len(tiny.SV_TOKENS)], dtype=np.int64))
    script = g.op("Pad", ["ctc_logits_tiny", pads], "script")
    g.nodes.append(helper.make_node("Concat", [script, blanks], ["ctc_logits"], axis=1))
    rewire(os.path.join(out, "model.onnx"), g, "ctc_logits",
           helper.make_tensor_value_info("ctc_logits", TensorProto.FLOAT, [1, "F", SV_VOCAB]))
    # The real model's lengths: the input rows plus four prompt rows.
    model_path = os.path.join(out, "model.onnx")
    model = onnx.load(model_path)
    for node in model.graph.node:
        if "encoder_out_lens" in node.output:
            node.output[0] = "encoder_out_lens_tiny"
    model.graph.initializer.append(numpy_helper.from_array(np.array([4], dtype=np.int32), "prompt_rows"))
    model.graph.node.append(helper.make_node("Add", ["speech_lengths", "prompt_rows"], ["encoder_out_lens"]))
    onnx.checker.check_model(model)
    onnx.save(model, model_path)


def sized_speaker(out):
    tiny.gen_speaker(out)
    for broken in ("flat.onnx", "empty.onnx", "zero.onnx", "one_row.onnx"):
        os.remove(os.path.join(out, broken))
    g = Graph("campplus")
    x = g.op("MatMul", ["feature", g.weight("in", tiny.N_MELS, SPK_DIM)], "in")
    w1, w2 = g.weight("ff1", SPK_DIM, SPK_HIDDEN), g.weight("ff2", SPK_HIDDEN, SPK_DIM)
    for _ in range(SPK_BLOCKS):
        x = g.op("Add", [x, g.feed_forward(g.norm(x, SPK_DIM), w1, w2)], "res")
    pooled = g.op("ReduceMean", [x], "pool", axes=[1], keepdims=0)
    embedded = g.op("MatMul", [pooled, g.weight("embed", SPK_DIM, SPK_EMBED)], "embed")
    pads = g.const("pads", np.array([0, 0, 0, SPK_EMBED - tiny.N_MELS], dtype=np.int64))
    padded = g.op("Pad", ["embedding_tiny", pads], "padded")
    g.nodes.append(helper.make_node("Add", [padded, g.zero_like(embedded)], ["embedding"]))
    rewire(os.path.join(out, "campplus_cn.onnx"), g, "embedding",
           helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["B", SPK_EMBED]))


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) == 2 else 2
    sized_vad(os.path.join(argv[1], "vad"))
    sized_sensevoice(os.path.join(argv[1], "sensevoice"))
    sized_speaker(os.path.join(argv[1], "speaker"))
    tiny.gen_punc(os.path.join(argv[1], "punc"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
