"""Random-weight batch recogniser networks at the real 0.6B TDT model's size and structure.

Same interface as the converted models (and the test fixtures): a preprocessor over a fixed
240000-sample window giving 128-band log-mel features, a FastConformer encoder (8x subsampling by
depthwise-separable striding convolutions, 24 blocks of d_model 1024 with 8-head self-attention on
relative positions, feed-forward 4096 and a kernel-9 convolution module; about 600M parameters),
a two-layer 640-wide LSTM prediction network over 8193 tokens, and the joint over 8193 tokens and
5 durations. The joint's blank bias is calibrated so that greedy decoding emits about 4 tokens per second, a
real speaking rate, and its duration bias makes it mostly advance, as a real model does.

    real_asr_models.py --out DIR [--blocks 24]
writes DIR/parakeet-tdt-0.6b-v3-coreml/{Preprocessor,Encoder,Decoder,JointDecision}.mlmodelc and
parakeet_vocab.json.
"""
import argparse
import json
import os

import numpy as np

from netbuild import Graph, value

WINDOW = 240000
N_FFT = 512
WIN = 400
HOP = 160
MELS = 128
D_MODEL = 1024
HEADS = 8
FF = 4096
KERNEL = 9
SUB_CHANNELS = 256
VOCAB = 8192  # tokens 0..8191, blank 8192
DURATIONS = 5
DECODER = 640


def mel_filters(sr=16000, n_fft=N_FFT, n_mels=MELS):
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    bins = n_fft // 2 + 1
    freqs = np.linspace(0, sr / 2, bins)
    points = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(sr / 2), n_mels + 2))
    fb = np.zeros((n_mels, bins), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[m] = np.maximum(0, np.minimum(up, down))
    return fb


def preprocessor(folder):
    g = Graph(folder, seed=1)
    x = g.op("Reshape", ["audio_signal", g.const(np.array([1, 1, -1], dtype=np.int64))])
    # Pre-emphasis as a two-tap convolution over the signal padded by one sample in front.
    padded = g.op("Pad", [x, g.const(np.array([0, 0, 1, 0, 0, 0], dtype=np.int64))])
    emph = g.op("Conv", [padded, g.const(np.array([[[-0.97, 1.0]]], dtype=np.float32))])
    centred = g.op("Pad", [emph, g.const(np.array([0, 0, N_FFT // 2, 0, 0, N_FFT // 2],
                                                  dtype=np.int64))], mode="reflect")
    # Windowed DFT as one strided convolution: real parts then imaginary parts.
    window = np.zeros(N_FFT, dtype=np.float64)
    start = (N_FFT - WIN) // 2
    window[start:start + WIN] = np.hanning(WIN + 1)[:-1]
    n = np.arange(N_FFT)
    k = np.arange(N_FFT // 2 + 1)[:, None]
    basis = np.concatenate([np.cos(2 * np.pi * k * n / N_FFT), -np.sin(2 * np.pi * k * n / N_FFT)])
    kernel = (basis * window)[:, None, :].astype(np.float32)
    spec = g.op("Conv", [centred, g.add_init("stft_basis", kernel)], strides=[HOP])
    bins = N_FFT // 2 + 1
    real, imag = g.op("Split", [spec, g.const(np.array([bins, bins], dtype=np.int64))], outputs=2,
                      axis=1)
    power = g.op("Add", [g.op("Mul", [real, real]), g.op("Mul", [imag, imag])])
    mel = g.op("MatMul", [g.add_init("mel_filters", mel_filters()), power])
    logmel = g.op("Log", [g.op("Add", [mel, g.const(np.array(2.0 ** -24, dtype=np.float32))])])
    mean = g.op("ReduceMean", [logmel], axes=[2], keepdims=1)
    centred_mel = g.op("Sub", [logmel, mean])
    var = g.op("ReduceMean", [g.op("Mul", [centred_mel, centred_mel])], axes=[2], keepdims=1)
    std = g.op("Sqrt", [g.op("Add", [var, g.const(np.array(1e-5, dtype=np.float32))])])
    g.op("Div", [centred_mel, std], outputs=["mel"])
    frames = g.op("Div", ["audio_length", g.const(np.array([HOP], dtype=np.int32))])
    g.op("Add", [frames, g.const(np.array([1], dtype=np.int32))], outputs=["mel_length"])
    return g.save([value("audio_signal", "float32", [1, WINDOW]), value("audio_length", "int32", [1])],
                  [value("mel", "float32", [1, MELS, "T"]), value("mel_length", "int32", [1])],
                  "preprocessor")


def encoder(folder, blocks):
    g = Graph(folder, seed=2)
    x = g.subsample8("mel", MELS, SUB_CHANNELS, D_MODEL)

    # Lengths through the three stride-2 convolutions: L -> (L - 1) / 2 + 1.
    length = "mel_length"
    one = g.const(np.array([1], dtype=np.int32))
    two = g.const(np.array([2], dtype=np.int32))
    for _ in range(3):
        length = g.op("Add", [g.op("Div", [g.op("Sub", [length, one]), two]), one])
    g.op("Identity", [length], outputs=["encoder_length"])

    # Relative position encodings for offsets T'-1 .. -(T'-1), sliced from a fixed table.
    max_len = 2048
    positions = np.arange(max_len - 1, -max_len, -1, dtype=np.float64)[:, None]
    div = np.exp(np.arange(0, D_MODEL, 2) * (-np.log(10000.0) / D_MODEL))
    table = np.zeros((2 * max_len - 1, D_MODEL), dtype=np.float32)
    table[:, 0::2] = np.sin(positions * div)
    table[:, 1::2] = np.cos(positions * div)
    pos_table = g.add_init("pos_table", table[None])
    shape = g.op("Shape", [x])
    t = g.op("Gather", [shape, g.const(np.array([1], dtype=np.int64))], axis=0)
    centre = g.const(np.array([max_len - 1], dtype=np.int64))
    pos = g.op("Slice", [pos_table, g.op("Sub", [centre, g.op("Sub", [t, g.const(np.array([1], dtype=np.int64))])]),
                         g.op("Add", [centre, t]), g.const(np.array([1], dtype=np.int64))])
    head_dim = D_MODEL // HEADS
    heads_shape = g.const(np.array([1, -1, HEADS, head_dim], dtype=np.int64))
    merge_shape = g.const(np.array([1, -1, D_MODEL], dtype=np.int64))
    half = g.const(np.array(0.5, dtype=np.float32))
    scale = g.const(np.array(1.0 / np.sqrt(head_dim), dtype=np.float32))
    zero = g.const(np.array([0], dtype=np.int64))
    axis3 = g.const(np.array([3], dtype=np.int64))

    for _ in range(blocks):
        x = g.op("Add", [x, g.op("Mul", [g.feed_forward(x, D_MODEL, FF), half])])
        # Self-attention with relative positions: content and position terms, then the shift that
        # lines offsets up with key positions (a slice here: the cost is the same).
        h = g.layer_norm(x, D_MODEL)
        q = g.split_heads(g.linear(h, D_MODEL, D_MODEL), heads_shape)
        k = g.split_heads(g.linear(h, D_MODEL, D_MODEL), heads_shape)
        v = g.split_heads(g.linear(h, D_MODEL, D_MODEL), heads_shape)
        p = g.split_heads(g.linear(pos, D_MODEL, D_MODEL, bias=False), heads_shape)
        u_bias = g.add_init(g.name("pos_bias_u"),
                            (g.rng.standard_normal((1, HEADS, 1, head_dim)) * 0.02).astype(np.float32))
        v_bias = g.add_init(g.name("pos_bias_v"),
                            (g.rng.standard_normal((1, HEADS, 1, head_dim)) * 0.02).astype(np.float32))
        content = g.op("MatMul", [g.op("Add", [q, u_bias]), g.op("Transpose", [k], perm=[0, 1, 3, 2])])
        position = g.op("MatMul", [g.op("Add", [q, v_bias]), g.op("Transpose", [p], perm=[0, 1, 3, 2])])
        position = g.op("Slice", [position, zero, t, axis3])
        scores = g.op("Mul", [g.op("Add", [content, position]), scale])
        attn = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
        attn = g.op("Reshape", [g.op("Transpose", [attn], perm=[0, 2, 1, 3]), merge_shape])
        x = g.op("Add", [x, g.linear(attn, D_MODEL, D_MODEL)])
        # Convolution module: pointwise to 2d, GLU, depthwise kernel 9, batch norm (folded into a
        # scale and shift), swish, pointwise.
        h = g.linear(g.layer_norm(x, D_MODEL), D_MODEL, 2 * D_MODEL)
        a, b = g.op("Split", [h, g.const(np.array([D_MODEL, D_MODEL], dtype=np.int64))], outputs=2,
                    axis=2)
        h = g.op("Mul", [a, g.op("Sigmoid", [b])])
        h = g.op("Transpose", [h], perm=[0, 2, 1])
        h = g.op("Conv", [h, g.weight([D_MODEL, 1, KERNEL], KERNEL), g.bias(D_MODEL)],
                 pads=[KERNEL // 2, KERNEL // 2], group=D_MODEL)
        bn_scale = g.const(np.ones((1, D_MODEL, 1), dtype=np.float32), "bn_scale")
        bn_shift = g.const(np.zeros((1, D_MODEL, 1), dtype=np.float32), "bn_shift")
        h = g.swish(g.op("Add", [g.op("Mul", [h, bn_scale]), bn_shift]))
        h = g.op("Transpose", [h], perm=[0, 2, 1])
        x = g.op("Add", [x, g.linear(h, D_MODEL, D_MODEL)])
        x = g.op("Add", [x, g.op("Mul", [g.feed_forward(x, D_MODEL, FF), half])])
        x = g.layer_norm(x, D_MODEL)
    g.op("Transpose", [x], outputs=["encoder"], perm=[0, 2, 1])
    return g.save([value("mel", "float32", [1, MELS, "T"]), value("mel_length", "int32", [1])],
                  [value("encoder", "float32", [1, D_MODEL, "F"]),
                   value("encoder_length", "int32", [1])], "encoder")


def decoder(folder):
    g = Graph(folder, seed=3)
    embedding = g.weight([VOCAB + 1, DECODER], 1, "embedding")
    emb = g.op("Gather", [embedding, "targets"], axis=0)  # [1, 1, 640]
    x = g.op("Transpose", [emb], perm=[1, 0, 2])  # [seq 1, batch 1, 640]
    h_parts = g.op("Split", ["h_in", g.const(np.array([1, 1], dtype=np.int64))], outputs=2, axis=0)
    c_parts = g.op("Split", ["c_in", g.const(np.array([1, 1], dtype=np.int64))], outputs=2, axis=0)
    hs, cs = [], []
    for layer in range(2):
        w = g.weight([1, 4 * DECODER, DECODER], DECODER)
        r = g.weight([1, 4 * DECODER, DECODER], DECODER)
        b = g.add_init(g.name("lstm_b"), np.zeros((1, 8 * DECODER), dtype=np.float32))
        y, yh, yc = g.op("LSTM", [x, w, r, b, "", h_parts[layer], c_parts[layer]], outputs=3,
                         hidden_size=DECODER)
        x = g.op("Squeeze", [y, g.const(np.array([1], dtype=np.int64))])  # [1, 1, 640]
        hs.append(yh)
        cs.append(yc)
    g.op("Reshape", [x, g.const(np.array([1, DECODER, 1], dtype=np.int64))], outputs=["decoder"])
    g.op("Concat", hs, outputs=["h_out"], axis=0)
    g.op("Concat", cs, outputs=["c_out"], axis=0)
    state = [2, 1, DECODER]
    return g.save([value("targets", "int32", [1, 1]), value("target_length", "int32", [1]),
                   value("h_in", "float32", state), value("c_in", "float32", state)],
                  [value("decoder", "float32", [1, DECODER, 1]), value("h_out", "float32", state),
                   value("c_out", "float32", state)], "decoder")


def joint(folder, token_share, stay_bias):
    g = Graph(folder, seed=4)
    outputs = VOCAB + 1 + DURATIONS
    w_enc = (g.rng.standard_normal((D_MODEL, DECODER), dtype=np.float32) / np.sqrt(D_MODEL))
    w_dec = (g.rng.standard_normal((DECODER, DECODER), dtype=np.float32) / np.sqrt(DECODER))
    w_out = (g.rng.standard_normal((DECODER, outputs), dtype=np.float32) / np.sqrt(DECODER))
    # The blank bias that makes about `token_share` of the decisions a token, found on inputs
    # distributed as the encoder's normalised frames and the LSTM's bounded outputs are.
    enc = g.rng.standard_normal((4000, D_MODEL), dtype=np.float32)
    dec = np.tanh(g.rng.standard_normal((4000, DECODER), dtype=np.float32))
    logits = np.maximum(enc @ w_enc + dec @ w_dec, 0) @ w_out
    best_token = np.max(logits[:, :VOCAB], axis=1)
    blank_bias = float(np.quantile(best_token - logits[:, VOCAB], 1.0 - token_share))
    bias = np.zeros(outputs, dtype=np.float32)
    bias[VOCAB] = blank_bias
    bias[VOCAB + 1] = stay_bias  # duration 0: stay on the frame
    e = g.op("Reshape", ["encoder_step", g.const(np.array([1, D_MODEL], dtype=np.int64))])
    d = g.op("Reshape", ["decoder_step", g.const(np.array([1, DECODER], dtype=np.int64))])
    h = g.op("Relu", [g.op("Add", [g.op("MatMul", [e, g.add_init("joint_enc", w_enc)]),
                                   g.op("MatMul", [d, g.add_init("joint_dec", w_dec)])])])
    logits = g.op("Add", [g.op("MatMul", [h, g.add_init("joint_out", w_out)]),
                          g.add_init("joint_bias", bias)])
    tokens, durations = g.op("Split", [logits, g.const(np.array([VOCAB + 1, DURATIONS],
                                                                dtype=np.int64))],
                             outputs=2, axis=1)
    cell = g.const(np.array([1, 1, 1], dtype=np.int64))
    token = g.op("Cast", [g.op("ArgMax", [tokens], axis=1, keepdims=1)], to=6)
    g.op("Reshape", [token, cell], outputs=["token_id"])
    prob = g.op("ReduceMax", [g.op("Softmax", [tokens], axis=1)], axes=[1], keepdims=1)
    g.op("Reshape", [prob, cell], outputs=["token_prob"])
    duration = g.op("Cast", [g.op("ArgMax", [durations], axis=1, keepdims=1)], to=6)
    g.op("Reshape", [duration, cell], outputs=["duration"])
    return g.save([value("encoder_step", "float32", [1, D_MODEL, 1]),
                   value("decoder_step", "float32", [1, DECODER, 1])],
                  [value("token_id", "int32", [1, 1, 1]), value("token_prob", "float32", [1, 1, 1]),
                   value("duration", "int32", [1, 1, 1])], "joint")


def vocabulary():
    vocab = {}
    for i in range(VOCAB):
        vocab[str(i)] = ("\u2581" if i % 3 == 0 else "") + f"t{i}"
    return vocab


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--blocks", type=int, default=24)
    # 0.97 on the simulated inputs gives about 4 tokens per second of the benchmarks' speech
    # (247 in a minute of bench/real_size/run.sh's recording), a real speaking rate: the encoder's
    # frames favour blank more than the simulation does.
    parser.add_argument("--token-share", type=float, default=0.97)
    parser.add_argument("--stay-bias", type=float, default=-4.0)
    # Regenerates only the named networks (e.g. the joint with another token share).
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    repo = os.path.join(args.out, "parakeet-tdt-0.6b-v3-coreml")
    builders = {
        "Preprocessor": lambda folder: preprocessor(folder),
        "Encoder": lambda folder: encoder(folder, args.blocks),
        "Decoder": lambda folder: decoder(folder),
        "JointDecision": lambda folder: joint(folder, args.token_share, args.stay_bias),
    }
    counts = {name: build(os.path.join(repo, name + ".mlmodelc"))
              for name, build in builders.items() if not args.only or name in args.only}
    with open(os.path.join(repo, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(), f, ensure_ascii=False)
    for name, count in counts.items():
        print(f"{name}: {count / 1e6:.1f}M parameters")


if __name__ == "__main__":
    main()
