#!/usr/bin/env python3
"""Writes a Qwen2 model with random weights in the MLX 4-bit format.

The folder gets config.json and model.safetensors (or shards with
model.safetensors.index.json): every linear layer and the embedding as MLX
affine 4-bit (uint32 words holding 8 values, lowest bits first; bf16 scales and
biases per group of 64), norms and q/k/v biases as bf16.

--reference also writes reference.json: the logits of an independent numpy
forward pass over the dequantised weights for a prompt, and the greedy tokens
that follow it. The seed is advanced until every greedy step wins by a clear
margin, so that a correct runtime reproduces the ids despite its own rounding.
"""
import argparse
import json
import os
import struct

import numpy as np

SHAPES = {
    "tiny": dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
                 intermediate_size=128, vocab_size=304),
    "qwen2.5-0.5b": dict(hidden_size=896, num_hidden_layers=24, num_attention_heads=14, num_key_value_heads=2,
                         intermediate_size=4864, vocab_size=151936),
}
GROUP = 64


def to_bf16_bits(a):
    """float32 -> bf16 bit patterns, rounding to nearest even."""
    bits = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return bits.astype(np.uint16)


def from_bf16_bits(b):
    return (b.astype(np.uint32) << 16).view(np.float32)


def pack4(q):
    """[rows, cols] uint8 in 0..15 -> [rows, cols/8] uint32, lowest bits first."""
    rows, cols = q.shape
    q = q.reshape(rows, cols // 8, 8).astype(np.uint32)
    out = np.zeros((rows, cols // 8), dtype=np.uint32)
    for k in range(8):
        out |= q[:, :, k] << np.uint32(4 * k)
    return out


class Writer:
    def __init__(self):
        self.tensors = {}  # name -> (dtype, shape, bytes)
        self.dequant = {}  # name prefix -> float64 weights for the reference
        self.kept = {}  # name prefix -> (packed words, scale bits, bias bits)

    def bf16(self, name, values):
        bits = to_bf16_bits(values)
        self.tensors[name] = ("BF16", list(values.shape), bits.tobytes())
        return from_bf16_bits(bits).astype(np.float64)

    def quantized(self, prefix, rows, cols, rng, std, random_q=False, tiny_bias=False, zero=False):
        groups = cols // GROUP
        if zero:
            q = np.zeros((rows, cols), dtype=np.uint8)
            scales = np.zeros((rows, groups), dtype=np.float32)
            biases = np.zeros((rows, groups), dtype=np.float32)
        elif random_q:
            q = rng.integers(0, 16, size=(rows, cols), dtype=np.uint8)
            scales = (np.abs(rng.standard_normal((rows, groups))) * std / 4 + std / 8).astype(np.float32)
            biases = (-8 * scales).astype(np.float32)
        else:
            w = rng.standard_normal((rows, cols)).astype(np.float32) * std
            g = w.reshape(rows, groups, GROUP)
            lo, hi = g.min(axis=2), g.max(axis=2)
            scales = ((hi - lo) / 15).astype(np.float32)
            biases = lo.astype(np.float32)
        s_bits, b_bits = to_bf16_bits(scales), to_bf16_bits(biases)
        if tiny_bias:
            # A bias that bf16 holds but fp16 cannot: the loader must keep this tensor exact.
            b_bits[0, 0] = to_bf16_bits(np.array([1.0e-9], dtype=np.float32))[0]
        s, b = from_bf16_bits(s_bits), from_bf16_bits(b_bits)
        if not random_q and not zero:
            q = np.clip(np.rint((g - b[:, :, None]) / np.where(s == 0, 1, s)[:, :, None]), 0, 15)
            q = q.astype(np.uint8).reshape(rows, cols)
        self.kept[prefix] = (pack4(q), s_bits, b_bits)
        self.tensors[prefix + ".weight"] = ("U32", [rows, cols // 8], self.kept[prefix][0].tobytes())
        self.tensors[prefix + ".scales"] = ("BF16", [rows, groups], s_bits.tobytes())
        self.tensors[prefix + ".biases"] = ("BF16", [rows, groups], b_bits.tobytes())
        if not random_q and not zero:
            deq = (q.reshape(rows, groups, GROUP).astype(np.float64) * s[:, :, None].astype(np.float64)
                   + b[:, :, None].astype(np.float64))
            self.dequant[prefix] = deq.reshape(rows, cols)

    def write(self, folder, shards):
        names = sorted(self.tensors)
        per = (len(names) + shards - 1) // shards
        weight_map = {}
        for i in range(shards):
            part = names[i * per:(i + 1) * per]
            fname = "model.safetensors" if shards == 1 else "model-%05d-of-%05d.safetensors" % (i + 1, shards)
            header, offset = {"__metadata__": {"format": "mlx"}}, 0
            for n in part:
                dtype, shape, data = self.tensors[n]
                header[n] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
                offset += len(data)
                weight_map[n] = fname
            text = json.dumps(header, separators=(",", ":")).encode()
            text += b" " * ((8 - len(text) % 8) % 8)
            with open(os.path.join(folder, fname), "wb") as f:
                f.write(struct.pack("<Q", len(text)))
                f.write(text)
                for n in part:
                    f.write(self.tensors[n][2])
        if shards > 1:
            with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
                json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=1)


def build(shape, seed, random_q, echo=False):
    cfg = dict(SHAPES[shape])
    cfg.update(model_type="qwen2", architectures=["Qwen2ForCausalLM"], rms_norm_eps=1e-6, rope_theta=1000000.0,
               tie_word_embeddings=True, max_position_embeddings=32768, hidden_act="silu",
               quantization={"group_size": GROUP, "bits": 4}, eos_token_id=258 if shape == "tiny" else 151645)
    rng = np.random.default_rng(seed)
    h, kvd = cfg["hidden_size"], cfg["hidden_size"] // cfg["num_attention_heads"] * cfg["num_key_value_heads"]
    ff, vocab = cfg["intermediate_size"], cfg["vocab_size"]
    w = Writer()
    ref = {"layers": []}
    w.quantized("model.embed_tokens", vocab, h, rng, 1.0, random_q)
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        layer = {}
        layer["attn_norm"] = w.bf16(p + "input_layernorm.weight",
                                    (1 + 0.1 * rng.standard_normal(h)).astype(np.float32))
        layer["ffn_norm"] = w.bf16(p + "post_attention_layernorm.weight",
                                   (1 + 0.1 * rng.standard_normal(h)).astype(np.float32))
        for name, rows, cols, std in (("self_attn.q_proj", h, h, 1.5), ("self_attn.k_proj", kvd, h, 1.5),
                                      ("self_attn.v_proj", kvd, h, 2.0), ("self_attn.o_proj", h, h, 4.0),
                                      ("mlp.gate_proj", ff, h, 1.0), ("mlp.up_proj", ff, h, 1.0),
                                      ("mlp.down_proj", h, ff, 4.0)):
            w.quantized(p + name, rows, cols, rng, std / np.sqrt(cols), random_q,
                        tiny_bias=(i == 0 and name == "self_attn.v_proj" and not random_q),
                        zero=echo and name in ("self_attn.o_proj", "mlp.down_proj"))
        for name, n in (("q", h), ("k", kvd), ("v", kvd)):
            layer["b" + name] = w.bf16(p + "self_attn.%s_proj.bias" % name,
                                       (0.2 * rng.standard_normal(n)).astype(np.float32))
        ref["layers"].append(layer)
    ref["norm"] = w.bf16("model.norm.weight", (1 + 0.1 * rng.standard_normal(h)).astype(np.float32))
    return cfg, w, ref


def rms_norm(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def rope_neox(x, theta):
    t, _, d = x.shape
    half = d // 2
    inv = theta ** (-np.arange(half, dtype=np.float64) * 2 / d)
    ang = np.arange(t, dtype=np.float64)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def forward(cfg, w, ref, tokens):
    """Logits of every position: the model written above, in float64."""
    h, nh, nkv = cfg["hidden_size"], cfg["num_attention_heads"], cfg["num_key_value_heads"]
    d, eps, theta = h // nh, cfg["rms_norm_eps"], cfg["rope_theta"]
    emb = w.dequant["model.embed_tokens"]
    x = emb[np.array(tokens)]
    t = len(tokens)
    causal = np.triu(np.full((t, t), -np.inf), k=1)
    for i, layer in enumerate(ref["layers"]):
        p = "model.layers.%d." % i
        a = rms_norm(x, layer["attn_norm"], eps)
        q = (a @ w.dequant[p + "self_attn.q_proj"].T + layer["bq"]).reshape(t, nh, d)
        k = (a @ w.dequant[p + "self_attn.k_proj"].T + layer["bk"]).reshape(t, nkv, d)
        v = (a @ w.dequant[p + "self_attn.v_proj"].T + layer["bv"]).reshape(t, nkv, d)
        q, k = rope_neox(q, theta), rope_neox(k, theta)
        rep = nh // nkv
        k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
        scores = np.einsum("thd,shd->hts", q, k) / np.sqrt(d) + causal[None]
        scores -= scores.max(axis=-1, keepdims=True)
        prob = np.exp(scores)
        prob /= prob.sum(axis=-1, keepdims=True)
        out = np.einsum("hts,shd->thd", prob, v).reshape(t, h)
        x = x + out @ w.dequant[p + "self_attn.o_proj"].T
        f = rms_norm(x, layer["ffn_norm"], eps)
        gate, up = f @ w.dequant[p + "mlp.gate_proj"].T, f @ w.dequant[p + "mlp.up_proj"].T
        x = x + (gate / (1 + np.exp(-gate)) * up) @ w.dequant[p + "mlp.down_proj"].T
    return rms_norm(x, ref["norm"], eps) @ emb.T


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("folder")
    ap.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--shards", type=int, default=1)
    ap.add_argument("--sharded-copy", metavar="FOLDER", help="also write the same model as three shards there")
    ap.add_argument("--random-q", action="store_true", help="random 4-bit codes (fast, for big shapes)")
    ap.add_argument("--echo", action="store_true",
                    help="zero the attention and MLP outputs: the model repeats its last token")
    ap.add_argument("--bigram", metavar="JSON",
                    help="with --echo: an untied output layer whose row for each [current, next] pair of the file "
                         "is the current token's embedding, so the model answers next after current")
    ap.add_argument("--reference", action="store_true")
    ap.add_argument("--steps", type=int, default=16)
    args = ap.parse_args()
    os.makedirs(args.folder, exist_ok=True)

    # The prompt: the bytes of a short chat, as the tests' byte tokenizer encodes it.
    prompt = [257] + list(b"user\nHello there, tiny model.") + [258, 10, 257] + list(b"assistant\n")
    eos = {256, 258}
    seed = args.seed
    while True:
        cfg, w, ref = build(args.shape, seed, args.random_q, args.echo)
        if not args.reference:
            break
        logits = forward(cfg, w, ref, prompt)
        tokens, margins = list(prompt), []
        greedy = []
        for _ in range(args.steps):
            row = forward(cfg, w, ref, tokens)[-1] if greedy else logits[-1]
            top = np.sort(row)[-2:]
            margins.append(float(top[1] - top[0]))
            nxt = int(np.argmax(row))
            if nxt in eos:
                break
            greedy.append(nxt)
            tokens.append(nxt)
        spread = float(np.abs(logits[-1]).max())
        if min(margins) > 0.02 * spread and len(greedy) == args.steps and len(set(greedy)) >= args.steps // 2:
            break
        seed += 1

    with open(os.path.join(args.folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    w.write(args.folder, args.shards)
    if args.bigram:
        with open(args.bigram) as f:
            pairs = json.load(f)
        cfg["tie_word_embeddings"] = False
        vocab, h = cfg["vocab_size"], cfg["hidden_size"]
        w.quantized("lm_head", vocab, h, np.random.default_rng(seed + 1), 1.0, True)
        head, emb = w.kept["lm_head"], w.kept["model.embed_tokens"]
        preds = {}
        for current, nxt in pairs:
            preds.setdefault(nxt, []).append(current)
        for nxt, currents in preds.items():
            if len(currents) == 1:
                for part in range(3):
                    head[part][nxt] = emb[part][currents[0]]
                continue
            # Several tokens lead here (a repeated word): the sum of their embeddings, requantised.
            total = np.zeros(h, dtype=np.float64)
            for c in currents:
                q = np.stack([(emb[0][c] >> np.uint32(4 * k)) & 15 for k in range(8)], 1).reshape(-1)
                sc, bi = from_bf16_bits(emb[1][c]), from_bf16_bits(emb[2][c])
                total += q * np.repeat(sc, GROUP) + np.repeat(bi, GROUP)
            g = total.reshape(-1, GROUP)
            lo, hi = g.min(axis=1), g.max(axis=1)
            s_bits, b_bits = to_bf16_bits((hi - lo) / 15), to_bf16_bits(lo)
            sc, bi = from_bf16_bits(s_bits), from_bf16_bits(b_bits)
            q = np.clip(np.rint((g - bi[:, None]) / np.where(sc == 0, 1, sc)[:, None]), 0, 15).astype(np.uint8)
            head[0][nxt] = pack4(q.reshape(1, -1))[0]
            head[1][nxt], head[2][nxt] = s_bits, b_bits
        for part, name in enumerate(("weight", "scales", "biases")):
            dtype, shape, _ = w.tensors["lm_head." + name]
            w.tensors["lm_head." + name] = (dtype, shape, head[part].tobytes())
        with open(os.path.join(args.folder, "config.json"), "w") as f:
            json.dump(cfg, f, indent=1)
        w.write(args.folder, args.shards)
    if args.sharded_copy:
        os.makedirs(args.sharded_copy, exist_ok=True)
        with open(os.path.join(args.sharded_copy, "config.json"), "w") as f:
            json.dump(cfg, f, indent=1)
        w.write(args.sharded_copy, 3)
    if args.reference:
        with open(os.path.join(args.folder, "reference.json"), "w") as f:
            json.dump({"seed": seed, "prompt": prompt, "logits": [list(map(float, r)) for r in logits],
                       "greedy": greedy, "min_margin": min(margins), "spread": spread}, f)


if __name__ == "__main__":
    main()
