"""Random-weight end-of-utterance recogniser networks at the real model's size and structure.

Same interface as the converted models (and the test fixtures), one folder per chunk size:
  * streaming_encoder: a cache-aware FastConformer of 17 blocks, d_model 512, 8 heads,
    feed-forward 2048, causal convolution kernel 9, 8x subsampling; about 120M parameters with
    the recogniser's decoder and joint. Inputs "audio_signal" [1, 128, mel frames], "audio_length",
    "pre_cache" [1, 128, p] (mel frames put in front of the chunk), "cache_last_channel"
    [17, 1, 70, 512] (the attention's left context per block), "cache_last_time" [17, 1, 512, 8]
    (the convolution's left context per block), "cache_last_channel_len"; outputs
    "encoded_output" [1, 512, frames] and the new caches.
  * decoder: one 640-wide LSTM over a 1027-token embedding.
  * joint_decision: encoder 512 and decoder 640 to 640, ReLU, 1027 logits, the arg max as
    "token_id", its blank bias calibrated on simulated inputs (see --token-share).
All weights are float32.

    real_eou_models.py --out DIR
writes DIR/{160ms,320ms,1600ms}/ (the encoder's weights are drawn from the same seed in each).
"""
import argparse
import json
import os

import numpy as np

from netbuild import Graph, value

MELS = 128
D_MODEL = 512
HEADS = 8
FF = 2048
KERNEL = 9
BLOCKS = 17
CACHE = 70
SUB_CHANNELS = 256
HIDDEN = 640
VOCAB = 1027  # 1024 end of utterance, 1026 blank
BLANK = 1026
GEOMETRIES = {"160ms": (16, 17), "320ms": (9, 64), "1600ms": (9, 320)}


def i64(*values):
    return np.array(values, dtype=np.int64)


def encoder(folder, pre_cache, mel_frames):
    g = Graph(folder, seed=21)
    mel = g.op("Concat", ["pre_cache", "audio_signal"], axis=2)
    g.op("Slice", [mel, g.const(i64(-pre_cache)), g.const(i64(1 << 30)), g.const(i64(2))],
         outputs=["new_pre_cache"])
    x = g.subsample8(mel, MELS, SUB_CHANNELS, D_MODEL)  # [1, T, 512]

    head_dim = D_MODEL // HEADS
    heads = g.const(i64(1, -1, HEADS, head_dim))
    merge = g.const(i64(1, -1, D_MODEL))
    half = g.const(np.array(0.5, dtype=np.float32))
    scale = g.const(np.array(1.0 / np.sqrt(head_dim), dtype=np.float32))
    channel_caches = g.op("Split", ["cache_last_channel", g.const(i64(*([1] * BLOCKS)))],
                          outputs=BLOCKS, axis=0)
    time_caches = g.op("Split", ["cache_last_time", g.const(i64(*([1] * BLOCKS)))],
                       outputs=BLOCKS, axis=0)
    squeeze0 = g.const(i64(0))
    new_channel, new_time = [], []

    for block in range(BLOCKS):
        x = g.op("Add", [x, g.op("Mul", [g.feed_forward(x, D_MODEL, FF), half])])
        # Attention over the cached left context and the chunk; the cache keeps the last 70 frames.
        h = g.layer_norm(x, D_MODEL)
        context = g.op("Concat", [g.op("Squeeze", [channel_caches[block], squeeze0]), h], axis=1)
        kept = g.op("Slice", [context, g.const(i64(-CACHE)), g.const(i64(1 << 30)),
                              g.const(i64(1))])
        new_channel.append(g.op("Unsqueeze", [kept, squeeze0]))
        q = g.split_heads(g.linear(h, D_MODEL, D_MODEL), heads)
        k = g.split_heads(g.linear(context, D_MODEL, D_MODEL), heads)
        v = g.split_heads(g.linear(context, D_MODEL, D_MODEL), heads)
        # Relative positions' keys.
        p = g.split_heads(g.linear(context, D_MODEL, D_MODEL, bias=False), heads)
        scores = g.op("Add", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                              g.op("MatMul", [q, g.op("Transpose", [p], perm=[0, 1, 3, 2])])])
        attn = g.op("MatMul", [g.op("Softmax", [g.op("Mul", [scores, scale])], axis=-1), v])
        attn = g.op("Reshape", [g.op("Transpose", [attn], perm=[0, 2, 1, 3]), merge])
        x = g.op("Add", [x, g.linear(attn, D_MODEL, D_MODEL)])
        # Causal convolution module over the cached last 8 frames and the chunk.
        h = g.linear(g.layer_norm(x, D_MODEL), D_MODEL, 2 * D_MODEL)
        a, b = g.op("Split", [h, g.const(i64(D_MODEL, D_MODEL))], outputs=2, axis=2)
        h = g.op("Transpose", [g.op("Mul", [a, g.op("Sigmoid", [b])])], perm=[0, 2, 1])
        h = g.op("Concat", [g.op("Squeeze", [time_caches[block], squeeze0]), h], axis=2)
        kept = g.op("Slice", [h, g.const(i64(-(KERNEL - 1))), g.const(i64(1 << 30)),
                              g.const(i64(2))])
        new_time.append(g.op("Unsqueeze", [kept, squeeze0]))
        h = g.op("Conv", [h, g.weight([D_MODEL, 1, KERNEL], KERNEL), g.bias(D_MODEL)],
                 group=D_MODEL)
        h = g.swish(g.op("Transpose", [h], perm=[0, 2, 1]))
        x = g.op("Add", [x, g.linear(h, D_MODEL, D_MODEL)])
        x = g.op("Add", [x, g.op("Mul", [g.feed_forward(x, D_MODEL, FF), half])])
        x = g.layer_norm(x, D_MODEL)
    g.op("Transpose", [x], outputs=["encoded_output"], perm=[0, 2, 1])
    g.op("Concat", new_channel, outputs=["new_cache_last_channel"], axis=0)
    g.op("Concat", new_time, outputs=["new_cache_last_time"], axis=0)
    g.op("Add", ["cache_last_channel_len", g.const(np.array([1], dtype=np.int32))],
         outputs=["new_cache_last_channel_len"])
    channel = [BLOCKS, 1, CACHE, D_MODEL]
    time = [BLOCKS, 1, D_MODEL, KERNEL - 1]
    return g.save(
        [value("audio_signal", "float32", [1, MELS, mel_frames]),
         value("audio_length", "int32", [1]),
         value("pre_cache", "float32", [1, MELS, pre_cache]),
         value("cache_last_channel", "float32", channel),
         value("cache_last_time", "float32", time),
         value("cache_last_channel_len", "int32", [1])],
        [value("encoded_output", "float32", [1, D_MODEL, "frames"]),
         value("new_pre_cache", "float32", [1, MELS, pre_cache]),
         value("new_cache_last_channel", "float32", channel),
         value("new_cache_last_time", "float32", time),
         value("new_cache_last_channel_len", "int32", [1])], "streaming_encoder")


def decoder(folder):
    g = Graph(folder, seed=22)
    emb = g.op("Gather", [g.weight([VOCAB, HIDDEN], 1, "embedding"), "targets"], axis=0)
    x = g.op("Transpose", [emb], perm=[1, 0, 2])
    y, h, c = g.op("LSTM", [x, g.weight([1, 4 * HIDDEN, HIDDEN], HIDDEN),
                            g.weight([1, 4 * HIDDEN, HIDDEN], HIDDEN),
                            g.add_init("lstm_b", np.zeros((1, 8 * HIDDEN), dtype=np.float32)), "",
                            "h_in", "c_in"], outputs=3, hidden_size=HIDDEN)
    g.op("Reshape", [y, g.const(i64(1, HIDDEN, 1))], outputs=["decoder"])
    g.op("Identity", [h], outputs=["h_out"])
    g.op("Identity", [c], outputs=["c_out"])
    state = [1, 1, HIDDEN]
    return g.save([value("targets", "int32", [1, 1]), value("target_length", "int32", [1]),
                   value("h_in", "float32", state), value("c_in", "float32", state)],
                  [value("decoder", "float32", [1, HIDDEN, 1]), value("h_out", "float32", state),
                   value("c_out", "float32", state)], "decoder")


def joint(folder, token_share=0.1):
    g = Graph(folder, seed=23)
    w_enc = g.rng.standard_normal((D_MODEL, HIDDEN), dtype=np.float32) / np.sqrt(D_MODEL)
    w_dec = g.rng.standard_normal((HIDDEN, HIDDEN), dtype=np.float32) / np.sqrt(HIDDEN)
    w_out = g.rng.standard_normal((HIDDEN, VOCAB), dtype=np.float32) / np.sqrt(HIDDEN)
    enc = g.rng.standard_normal((4000, D_MODEL), dtype=np.float32)
    dec = np.tanh(g.rng.standard_normal((4000, HIDDEN), dtype=np.float32))
    logits = np.maximum(enc @ w_enc + dec @ w_dec, 0) @ w_out
    others = np.delete(logits, BLANK, axis=1)
    bias = np.zeros(VOCAB, dtype=np.float32)
    bias[BLANK] = float(np.quantile(others.max(axis=1) - logits[:, BLANK], 1.0 - token_share))
    e = g.op("Reshape", ["encoder_step", g.const(i64(1, D_MODEL))])
    d = g.op("Reshape", ["decoder_step", g.const(i64(1, HIDDEN))])
    h = g.op("Relu", [g.op("Add", [g.op("MatMul", [e, g.add_init("joint_enc", w_enc)]),
                                   g.op("MatMul", [d, g.add_init("joint_dec", w_dec)])])])
    out = g.op("Add", [g.op("MatMul", [h, g.add_init("joint_out", w_out)]),
                       g.add_init("joint_bias", bias)])
    token = g.op("Cast", [g.op("ArgMax", [out], axis=1, keepdims=1)], to=6)
    g.op("Reshape", [token, g.const(i64(1, 1, 1))], outputs=["token_id"])
    return g.save([value("encoder_step", "float32", [1, D_MODEL, 1]),
                   value("decoder_step", "float32", [1, HIDDEN, 1])],
                  [value("token_id", "int32", [1, 1, 1])], "joint_decision")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    # 0.9 on the simulated inputs gives 2 to 9 tokens per second of the benchmarks' speech,
    # depending on the chunk size (the encoder's frames favour blank more than the simulation does).
    parser.add_argument("--token-share", type=float, default=0.9)
    args = parser.parse_args()
    for sub, (pre_cache, mel_frames) in GEOMETRIES.items():
        folder = os.path.join(args.out, sub)
        params = encoder(os.path.join(folder, "streaming_encoder.mlmodelc"), pre_cache, mel_frames)
        params += decoder(os.path.join(folder, "decoder.mlmodelc"))
        params += joint(os.path.join(folder, "joint_decision.mlmodelc"), args.token_share)
        vocab = {str(i): ("\u2581" if i % 3 == 0 else "") + f"w{i}" for i in range(1024)}
        with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
            json.dump(vocab, f, ensure_ascii=False)
        print(f"{sub}: {params / 1e6:.1f}M parameters")


if __name__ == "__main__":
    main()
