#!/usr/bin/python3
"""Model files that break one output contract each, for the engines' error paths.

Usage: asr_fault_models.py GENERATOR OUT_DIR
Writes OUT_DIR/<name>.onnx; the tests put each next to a copy of a generated
Paraformer or SenseVoice directory. Every model takes the inputs of its engine
and answers fixed outputs:

  para_empty_token_num   token_num has no element
  para_empty_vocab       logits [1, 3, 0]
  para_rank2             logits [3, 10]
  para_float_token_num   token_num f32
  ctx_bias_probe         the zh script, but token_num becomes 0 unless
                         bias_embed is shaped [1, 1, 512] and equals the
                         encoder's output for the "<s>" row
  ctx_eb_dynamic         a hot-word encoder of a dynamic row length,
                         [N, L] -> time-major [L, N, 512]
  ctx_eb_batch_major     one declaring a batch-major output, [N, L] -> [N, 512]
  sv_empty_lens          encoder_out_lens has no element
  sv_empty_vocab         ctc_logits [1, 8, 0]
  sv_rank2               ctc_logits [8, 22]
"""
import importlib.util
import os
import sys

import numpy as np
from onnx import TensorProto, helper


def load_generator(path):
    spec = importlib.util.spec_from_file_location("gen_test_models", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    g = load_generator(argv[1])
    out = argv[2]
    os.makedirs(out, exist_ok=True)
    f32, i32 = TensorProto.FLOAT, TensorProto.INT32

    def model(name, inputs, outputs):
        """outputs: (name, array) pairs, each made to depend on every input."""
        nodes, zeros = [], []
        for inp_name, elem, _ in inputs:
            zeros.append(g.zero_of(nodes, inp_name, elem == f32, inp_name))
        acc = zeros[0]
        for k, z in enumerate(zeros[1:]):
            nodes.append(helper.make_node("Add", [acc, z], [f"acc{k}"]))
            acc = f"acc{k}"
        infos = []
        for out_name, array in outputs:
            nodes.append(g.const(f"{out_name}_c", array))
            elem = f32 if array.dtype == np.float32 else i32
            zero = acc
            if elem == i32:
                nodes.append(helper.make_node("Cast", [acc], [f"{out_name}_z"], to=i32))
                zero = f"{out_name}_z"
            nodes.append(helper.make_node("Add", [f"{out_name}_c", zero], [out_name]))
            infos.append(g.tensor_input(out_name, elem, list(array.shape)))
        g.save_model(nodes, [g.tensor_input(n, e, d) for n, e, d in inputs], infos,
                     os.path.join(out, name + ".onnx"), name)

    para_in = [("speech", f32, [1, "T", 560]), ("speech_lengths", i32, [1])]
    logits = np.zeros((1, 3, 10), dtype=np.float32)
    logits[0, :, 3] = 1.0
    model("para_empty_token_num", para_in, [("logits", logits), ("token_num", np.zeros((0,), np.int32))])
    model("para_empty_vocab", para_in, [("logits", np.zeros((1, 3, 0), np.float32)),
                                        ("token_num", np.array([3], np.int32))])
    model("para_rank2", para_in, [("logits", logits[0]), ("token_num", np.array([3], np.int32))])
    model("para_float_token_num", para_in, [("logits", logits), ("token_num", np.array([3.0], np.float32))])

    sv_in = [("speech", f32, [1, "T", 560]), ("speech_lengths", i32, [1]), ("language", i32, [1]),
             ("textnorm", i32, [1])]
    ctc = np.zeros((1, 8, 22), dtype=np.float32)
    model("sv_empty_lens", sv_in, [("ctc_logits", ctc), ("encoder_out_lens", np.zeros((0,), np.int32))])
    model("sv_empty_vocab", sv_in, [("ctc_logits", np.zeros((1, 8, 0), np.float32)),
                                    ("encoder_out_lens", np.array([8], np.int32))])
    model("sv_rank2", sv_in, [("ctc_logits", ctc[0]), ("encoder_out_lens", np.array([8], np.int32))])

    # Hot-word probe: token_num = 5 * (1 - min(1, sum|bias| + |N - 1|)).
    tokens = g.ZH_TOKENS
    ids = [tokens.index(t) for t in ["你", "好", "世", "界", "</s>"]]
    nodes = [g.const("script_logits", g.one_hot_rows(ids, len(tokens))[None, :, :])]
    z_speech = g.zero_of(nodes, "speech", True, "speech")
    z_len = g.zero_of(nodes, "speech_lengths", False, "len")
    nodes += [
        helper.make_node("Add", [z_speech, z_len], ["z"]),
        helper.make_node("Add", ["script_logits", "z"], ["logits"]),
        g.const("no_bias_row", g.HOTWORD_WEIGHTS),
        helper.make_node("Sub", ["bias_embed", "no_bias_row"], ["bias_diff"]),
        helper.make_node("Abs", ["bias_diff"], ["bias_abs"]),
        helper.make_node("ReduceSum", ["bias_abs"], ["bias_sum"], keepdims=0),
        helper.make_node("Shape", ["bias_embed"], ["bias_shape"]),
        g.const("idx1", np.array(1, dtype=np.int64)),
        helper.make_node("Gather", ["bias_shape", "idx1"], ["n_rows"], axis=0),
        helper.make_node("Cast", ["n_rows"], ["n_rows_f"], to=f32),
        g.const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["n_rows_f", "one"], ["n_extra"]),
        helper.make_node("Abs", ["n_extra"], ["n_extra_abs"]),
        helper.make_node("Add", ["bias_sum", "n_extra_abs"], ["wrong"]),
        helper.make_node("Min", ["wrong", "one"], ["wrong1"]),
        helper.make_node("Sub", ["one", "wrong1"], ["ok"]),
        g.const("five", np.array([5.0], dtype=np.float32)),
        helper.make_node("Mul", ["five", "ok"], ["count_f"]),
        helper.make_node("Cast", ["count_f"], ["token_num"], to=i32),
    ]
    g.save_model(nodes, [g.tensor_input("speech", f32, [1, "T", 560]), g.tensor_input("speech_lengths", i32, [1]),
                         g.tensor_input("bias_embed", f32, [1, "N", 512])],
        [g.tensor_input("logits", f32, [1, "P", len(tokens)]), g.tensor_input("token_num", i32, [1])],
        os.path.join(out, "ctx_bias_probe.onnx"), "ctx_bias_probe")
    g.hotword_encoder(os.path.join(out, "ctx_eb_dynamic.onnx"), None, time_major=True)
    g.hotword_encoder(os.path.join(out, "ctx_eb_batch_major.onnx"), None, time_major=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
