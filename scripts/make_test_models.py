#!/usr/bin/python3
"""Writes tiny ONNX models and a tokenizer folder for the tests.

    make_test_models.py --out DIR

DIR receives the file names the agent looks for in its models folder:

    siglip2_image.onnx   "pixel_values" float [1,3,256,256] -> "image_embeds" float [1,768]
    siglip2_text_q.onnx  "input_ids" int64 [1,64]           -> "embedding" float [1,768]
    face_embed.onnx      "data" float [1,3,112,112]         -> "features" float [1,512]
    siglip2_tokenizer/tokenizer.model  a unigram SentencePiece model (pad 0, eos 1, bos 2, unk 3)

DIR/bad/ models whose outputs the encoders must refuse (see BAD_MODELS), and
DIR/extra/ models for particular tests (see EXTRA_MODELS).

The weights are closed formulas, not random numbers, so a test can compute
the expected embedding itself:

    image: p[c*64 + gy*8 + gx] = mean of channel c over the 32x32 block (gy, gx)
           out[j] = sum_i p[i] * imageWeight(i, j) + imageBias(j)
    text:  out[j] = mean over the 64 ids of textTable(id mod TEXT_ROWS, j)
    extra/text_distinct: as text over distinctTable, whose rows for pad (0)
           and eos (1) are zero, so texts of other words get clearly other
           embeddings
    face:  p[c*49 + gy*7 + gx] = mean of channel c over the 16x16 block (gy, gx)
           out[j] = sum_i p[i] * faceWeight(i, j)

Run with Debian's python3 (python3-onnx, python3-numpy) and spm_train.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
DIM = 768
FACE_DIM = 512
TEXT_ROWS = 256
TEXT_LEN = 64


def image_weight(i, j):
    return np.sin(0.37 * i + 0.11 * j + 0.5)


def image_bias(j):
    return 0.01 * np.cos(j)


def text_table(v, j):
    return np.cos(0.13 * v + 0.07 * j)


def distinct_table(v, j):
    return np.where(v < 2, 0.0, np.sin(0.7 * v * j + 1.3 * v))


def face_weight(i, j):
    return np.sin(0.23 * i - 0.05 * j + 1.0)


def grid(rows, cols, f):
    i, j = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(cols, dtype=np.float64), indexing="ij")
    return f(i, j).astype(np.float32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, "fixture", inputs, outputs, initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quorvin-tests")
    m.ir_version = IR_VERSION
    return m


def pooled_features(input_name, side, block):
    """Nodes turning an image input into its flat block means, named "flat"."""
    cells = side // block
    nodes = [
        helper.make_node("AveragePool", [input_name], ["pooled"], kernel_shape=[block, block], strides=[block, block]),
        helper.make_node("Reshape", ["pooled", "flat_shape"], ["flat"]),
    ]
    return nodes, [const("flat_shape", np.array([1, 3 * cells * cells], dtype=np.int64))], 3 * cells * cells


def image_input():
    return helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 256, 256])


def image_model(zero=False, output_type=TensorProto.FLOAT):
    nodes, inits, n = pooled_features("pixel_values", 256, 32)
    weight = np.zeros((n, DIM), np.float32) if zero else grid(n, DIM, image_weight)
    bias = np.zeros(DIM, np.float32) if zero else image_bias(np.arange(DIM, dtype=np.float64)).astype(np.float32)
    inits += [const("weight", weight), const("bias", bias)]
    nodes += [
        helper.make_node("MatMul", ["flat", "weight"], ["product"]),
        helper.make_node("Add", ["product", "bias"], ["sum"]),
    ]
    if output_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["sum"], ["image_embeds"]))
    else:
        nodes.append(helper.make_node("Cast", ["sum"], ["image_embeds"], to=output_type))
    out = helper.make_tensor_value_info("image_embeds", output_type, [1, DIM])
    return model(nodes, [image_input()], [out], inits)


def image_model_varying_length():
    """Output length 576 + the number of block means above 0.5: 576 for black, 768 for white."""
    nodes, inits, n = pooled_features("pixel_values", 256, 32)
    inits += [
        const("half", np.array(0.5, np.float32)),
        const("always", np.ones(DIM - n, np.bool_)),
        const("values", np.linspace(-1.0, 1.0, DIM, dtype=np.float32)),
        const("squeeze_axes", np.array([0], np.int64)),
    ]
    nodes += [
        helper.make_node("Greater", ["flat", "half"], ["bright2d"]),
        helper.make_node("Squeeze", ["bright2d", "squeeze_axes"], ["bright"]),
        helper.make_node("Concat", ["always", "bright"], ["keep"], axis=0),
        helper.make_node("Compress", ["values", "keep"], ["image_embeds"], axis=0),
    ]
    out = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [None])
    return model(nodes, [image_input()], [out], inits)


def image_model_sequence_output():
    nodes, inits, _ = pooled_features("pixel_values", 256, 32)
    nodes.append(helper.make_node("SequenceConstruct", ["flat"], ["image_embeds"]))
    out = helper.make_value_info("image_embeds", helper.make_sequence_type_proto(
        helper.make_tensor_type_proto(TensorProto.FLOAT, [1, 192])))
    return model(nodes, [image_input()], [out], inits)


def model_without_inputs():
    nodes = [helper.make_node("Identity", ["values"], ["image_embeds"])]
    out = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, DIM])
    return model(nodes, [], [out], [const("values", np.ones((1, DIM), np.float32))])


def model_without_outputs():
    nodes = [helper.make_node("Relu", ["pixel_values"], ["unused"])]
    return model(nodes, [image_input()], [], [])


def text_model(output_name="embedding", dim=DIM, table=text_table):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, TEXT_LEN])
    inits = [
        const("rows", np.array(TEXT_ROWS, np.int64)),
        const("table", grid(TEXT_ROWS, dim, table)),
    ]
    nodes = [
        # Any id becomes a valid row, whatever the tokenizer's vocabulary.
        helper.make_node("Mod", ["input_ids", "rows"], ["row_ids"]),
        helper.make_node("Gather", ["table", "row_ids"], ["vectors"], axis=0),
        helper.make_node("ReduceMean", ["vectors"], [output_name], axes=[1], keepdims=0),
    ]
    out = helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, dim])
    return model(nodes, [ids], [out], inits)


def face_model():
    nodes, inits, n = pooled_features("data", 112, 16)
    inits.append(const("weight", grid(n, FACE_DIM, face_weight)))
    nodes.append(helper.make_node("MatMul", ["flat", "weight"], ["features"]))
    inp = helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])
    out = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, FACE_DIM])
    return model(nodes, [inp], [out], inits)


GOOD_MODELS = {
    "siglip2_image.onnx": image_model,
    "siglip2_text_q.onnx": text_model,
    "face_embed.onnx": face_model,
}

# Models with a fault an encoder must refuse, written to bad/<name>.onnx.
BAD_MODELS = {
    "image_zero": lambda: image_model(zero=True),              # all-zero output (valid, stays zero)
    "image_double": lambda: image_model(output_type=TensorProto.DOUBLE),
    "image_int64": lambda: image_model(output_type=TensorProto.INT64),
    "image_varying": image_model_varying_length,
    "image_sequence": image_model_sequence_output,
    "no_inputs": model_without_inputs,
    "no_outputs": model_without_outputs,
    "text_no_embedding": lambda: text_model(output_name="pooled"),
    "text_short": lambda: text_model(dim=500),
}

# Models with a property a test relies on, written to extra/<name>.onnx.
EXTRA_MODELS = {
    "text_distinct": lambda: text_model(table=distinct_table),
}

CORPUS_WORDS = (
    "sebuah foto kucing anjing pantai gunung laut langit merah biru hijau kuning putih hitam "
    "orang anak bermain berjalan di atas bawah rumah mobil jalan pohon bunga malam pagi siang "
    "a photo of cat dog beach mountain sea sky red blue green yellow white black person child "
    "playing walking on the house car road tree flower night morning noon"
).split()


def write_corpus(path):
    rng = np.random.default_rng(7)
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(3000):
            n = int(rng.integers(3, 12))
            f.write(" ".join(CORPUS_WORDS[int(k)] for k in rng.integers(0, len(CORPUS_WORDS), n)) + "\n")


def write_tokenizer(folder, work):
    write_corpus(os.path.join(work, "corpus.txt"))
    # Relative names: the model records its training arguments, and a fixed
    # text keeps the file the same from run to run.
    subprocess.run([
        "spm_train", "--input=corpus.txt", "--model_prefix=tokenizer", "--model_type=unigram",
        "--vocab_size=200", "--hard_vocab_limit=false", "--pad_id=0", "--eos_id=1", "--bos_id=2",
        "--unk_id=3", "--num_threads=1", "--minloglevel=2",
    ], check=True, cwd=work, stdout=subprocess.DEVNULL)
    os.makedirs(folder, exist_ok=True)
    shutil.move(os.path.join(work, "tokenizer.model"), os.path.join(folder, "tokenizer.model"))


def save(m, path, check=True):
    if check:
        onnx.checker.check_model(m)
    onnx.save(m, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder to fill")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    # Build beside the target and swap it in whole, so a reader never sees half a folder.
    work = tempfile.mkdtemp(prefix=".models-", dir=parent)
    try:
        for name, make in GOOD_MODELS.items():
            save(make(), os.path.join(work, name))
        os.makedirs(os.path.join(work, "bad"))
        for name, make in BAD_MODELS.items():
            # The checker rejects a graph without outputs; that model exists to be refused.
            save(make(), os.path.join(work, "bad", name + ".onnx"), check=name != "no_outputs")
        os.makedirs(os.path.join(work, "extra"))
        for name, make in EXTRA_MODELS.items():
            save(make(), os.path.join(work, "extra", name + ".onnx"))
        with tempfile.TemporaryDirectory() as scratch:
            write_tokenizer(os.path.join(work, "siglip2_tokenizer"), scratch)
        old = out + ".old"
        shutil.rmtree(old, ignore_errors=True)
        if os.path.exists(out):
            os.rename(out, old)
        os.rename(work, out)
        shutil.rmtree(old, ignore_errors=True)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
