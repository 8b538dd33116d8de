#!/usr/bin/env python3
"""Writes a whisper.cpp ggml model file with random weights.

The file has the exact layout whisper.cpp loads (magic, hyper-parameters, mel
filters, vocabulary, every tensor with its name, shape and type), so the real
engine loads it and runs a full transcription; the text it produces is noise.

Shapes:
  test     tiny dimensions (a few MB), for the tests
  base.en  the real base.en dimensions (about 148 MB), for the benchmark

The vocabulary holds placeholder tokens (" w0", " w1", ...) of the English
model's size, so every token id the decoder can produce is printable text, and
the lone space token that whisper.cpp requires.
"""
import argparse
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
N_TEXT_TOKENS_EN = 50256  # the English token list; ids above it are special
N_VOCAB_EN = 51864
SPACE_TOKEN = 220  # the lone space, as in GPT-2's vocabulary; whisper.cpp looks it up by text

SHAPES = {
    "test": dict(n_audio_ctx=1500, n_audio_state=64, n_audio_head=2, n_audio_layer=2,
                 n_text_ctx=448, n_text_state=64, n_text_head=2, n_text_layer=2),
    "base.en": dict(n_audio_ctx=1500, n_audio_state=512, n_audio_head=8, n_audio_layer=6,
                    n_text_ctx=448, n_text_state=512, n_text_head=8, n_text_layer=6),
}


def tensors(h):
    """Yields (name, numpy shape, is_f16) in the order the converter writes them."""
    a, t, mels = h["n_audio_state"], h["n_text_state"], 80
    yield "encoder.positional_embedding", (h["n_audio_ctx"], a), False
    yield "encoder.conv1.weight", (a, mels, 3), True
    yield "encoder.conv1.bias", (a, 1), False
    yield "encoder.conv2.weight", (a, a, 3), True
    yield "encoder.conv2.bias", (a, 1), False
    for i in range(h["n_audio_layer"]):
        p = f"encoder.blocks.{i}."
        yield from block(p, "attn", a, cross=False)
        yield from mlp(p, a)
    yield "encoder.ln_post.weight", (a,), False
    yield "encoder.ln_post.bias", (a,), False
    yield "decoder.positional_embedding", (h["n_text_ctx"], t), False
    yield "decoder.token_embedding.weight", (h["n_vocab"], t), True
    for i in range(h["n_text_layer"]):
        p = f"decoder.blocks.{i}."
        yield from block(p, "attn", t, cross=False)
        yield from block(p, "cross_attn", t, cross=True)
        yield from mlp(p, t)
    yield "decoder.ln.weight", (t,), False
    yield "decoder.ln.bias", (t,), False


def block(prefix, kind, n, cross):
    yield f"{prefix}{kind}.query.weight", (n, n), True
    yield f"{prefix}{kind}.query.bias", (n,), False
    yield f"{prefix}{kind}.key.weight", (n, n), True
    yield f"{prefix}{kind}.value.weight", (n, n), True
    yield f"{prefix}{kind}.value.bias", (n,), False
    yield f"{prefix}{kind}.out.weight", (n, n), True
    yield f"{prefix}{kind}.out.bias", (n,), False
    yield f"{prefix}{kind}_ln.weight", (n,), False
    yield f"{prefix}{kind}_ln.bias", (n,), False


def mlp(prefix, n):
    yield f"{prefix}mlp_ln.weight", (n,), False
    yield f"{prefix}mlp_ln.bias", (n,), False
    yield f"{prefix}mlp.0.weight", (4 * n, n), True
    yield f"{prefix}mlp.0.bias", (4 * n,), False
    yield f"{prefix}mlp.2.weight", (n, 4 * n), True
    yield f"{prefix}mlp.2.bias", (n,), False


def values(rng, name, shape):
    if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
        return np.ones(shape, dtype=np.float32)
    if name.endswith("ln.bias") or name.endswith("ln_post.bias"):
        return np.zeros(shape, dtype=np.float32)
    return (rng.standard_normal(shape, dtype=np.float32) * 0.05).astype(np.float32)


def write(out, shape_name, seed):
    h = dict(SHAPES[shape_name])
    h["n_vocab"] = N_VOCAB_EN
    rng = np.random.default_rng(seed)
    out.write(struct.pack("<i", GGML_MAGIC))
    for key in ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer"):
        out.write(struct.pack("<i", h[key]))
    out.write(struct.pack("<ii", 80, 1))  # n_mels, ftype (mostly f16)
    filters = np.abs(rng.standard_normal((80, 201), dtype=np.float32)) * 0.01
    out.write(struct.pack("<ii", 80, 201))
    out.write(filters.astype("<f4").tobytes())
    out.write(struct.pack("<i", N_TEXT_TOKENS_EN))
    for i in range(N_TEXT_TOKENS_EN):
        token = b" " if i == SPACE_TOKEN else b" w%d" % i
        out.write(struct.pack("<I", len(token)))
        out.write(token)
    for name, shape, f16 in tensors(h):
        data = values(rng, name, shape).astype("<f2" if f16 else "<f4")
        encoded = name.encode()
        out.write(struct.pack("<iii", len(shape), len(encoded), 1 if f16 else 0))
        for dim in reversed(shape):  # ggml lists the fastest-moving dimension first
            out.write(struct.pack("<i", dim))
        out.write(encoded)
        out.write(data.tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", help="file to write")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="test")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    tmp = args.output + ".partial"
    with open(tmp, "wb") as out:
        write(out, args.shape, args.seed)
    import os
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
