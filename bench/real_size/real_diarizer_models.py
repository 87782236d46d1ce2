"""Random-weight diarizer networks at the real models' size and structure.

Same interfaces as the converted models (and the test fixtures):
  * segmentation  "audio" [B, 1, 160000] -> "segments" [B, 589, 7]: a SincNet front end (80
    band-pass filters of 251 taps at stride 10, then two 60-channel convolutions of kernel 5, each
    stage max-pooled by 3 with instance norm and leaky ReLU), four bidirectional LSTM layers of 128,
    two 128-wide linear layers and the 7 powerset classes as log-probabilities; about 1.5M
    parameters. The online diarizer uses it with B = 1, the offline one with windows batched.
  * online embedding  "waveform" [3, 160000] + "mask" [3, 589] -> "embedding" [3, 256]: an
    80-bin log filter bank (25 ms windows every 10 ms, 998 frames) computed inside, a ResNet34
    (base width 32, blocks 3-4-6-3) over it, statistics pooling weighted by the mask resampled to
    the pooled frames, and a 5120 -> 256 projection; about 6.6M parameters.
  * offline set: "FBank" ("audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80]), "Embedding"
    (the same ResNet34 on "fbank_features" with "weights" [1, 589] -> "embedding" [1, 256]),
    "PldaRho" ("embeddings" [n, 256] -> "rho" [n, 128]: centring, length normalisation and two
    projections) and plda-parameters.json with its psi vector.
All weights are float32, as the ONNX exports of these networks are.

    real_diarizer_models.py --out DIR
writes DIR/speaker-diarization-coreml/ with both diarizers' model folders.
"""
import argparse
import base64
import json
import os

import numpy as np

from netbuild import Graph, value
from real_asr_models import mel_filters

RATE = 16000
WINDOW = 160000
SEG_FRAMES = 589
CLASSES = 7
FBANK_BINS = 80
FBANK_FRAMES = 998  # (160000 - 400) / 160 + 1
EMBEDDING = 256
RHO = 128


def i64(*values):
    return np.array(values, dtype=np.int64)


def lstm_stack(g, x, d_in, hidden, layers):
    """x: [seq, batch, d_in] -> [seq, batch, 2 * hidden]."""
    for _ in range(layers):
        w = g.weight([2, 4 * hidden, d_in], d_in)
        r = g.weight([2, 4 * hidden, hidden], hidden)
        b = g.add_init(g.name("lstm_b"), np.zeros((2, 8 * hidden), dtype=np.float32))
        y = g.op("LSTM", [x, w, r, b], hidden_size=hidden, direction="bidirectional")  # [s,2,b,h]
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])  # [s, b, 2, h]
        x = g.op("Reshape", [y, g.const(i64(0, 0, 2 * hidden))])
        d_in = 2 * hidden
    return x


def instance_norm(g, x, channels):
    return g.op("InstanceNormalization",
                [x, g.const(np.ones(channels, dtype=np.float32), "in_scale"),
                 g.const(np.zeros(channels, dtype=np.float32), "in_shift")], epsilon=1e-5)


def segmentation(folder, batch):
    g = Graph(folder, seed=11)
    x = instance_norm(g, "audio", 1)
    # Band-pass filters of the sinc front end: fixed kernels, as the converted model holds them.
    taps = np.arange(251) - 125
    lows = np.linspace(30, 7000, 80)
    filters = np.stack([np.sinc(2 * (lo + 200) * taps / RATE) * 2 * (lo + 200) / RATE -
                        np.sinc(2 * lo * taps / RATE) * 2 * lo / RATE for lo in lows])
    filters = (filters * np.hamming(251))[:, None, :].astype(np.float32)
    x = g.op("Conv", [x, g.add_init("sinc_filters", filters)], strides=[10])
    x = g.op("Abs", [x])
    channels = 80
    for stage in range(3):
        if stage > 0:
            x = g.op("Conv", [x, g.weight([60, channels, 5], channels * 5), g.bias(60)])
            channels = 60
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("LeakyRelu", [instance_norm(g, x, channels)], alpha=0.01)
    x = g.op("Transpose", [x], perm=[2, 0, 1])  # [frames, batch, 60]
    x = lstm_stack(g, x, 60, 128, 4)
    x = g.op("Transpose", [x], perm=[1, 0, 2])  # [batch, frames, 256]
    x = g.op("LeakyRelu", [g.linear(x, 256, 128)], alpha=0.01)
    x = g.op("LeakyRelu", [g.linear(x, 128, 128)], alpha=0.01)
    # Speech in every window, as in a meeting: the silence class starts well behind, and the
    # logits are spread widely enough that the frames' winners change, so one to three local
    # speakers are active per window and each gets an embedding.
    logits = g.op("MatMul", [x, g.add_init(g.name("classes"),
                                           (g.rng.standard_normal((128, CLASSES)) * 0.3)
                                           .astype(np.float32))])
    bias = np.zeros(CLASSES, dtype=np.float32)
    bias[0] = -4.0
    logits = g.op("Add", [logits, g.add_init(g.name("class_bias"), bias)])
    g.op("LogSoftmax", [logits], outputs=["segments"], axis=-1)
    return g.save([value("audio", "float32", [batch, 1, WINDOW])],
                  [value("segments", "float32", [batch, SEG_FRAMES, CLASSES])], "segmentation")


def fbank(g, audio, batch):
    """[batch, 1, samples] -> log filter bank [batch, 1, 998, 80], mean-normalised over time."""
    n_fft, win, hop = 512, 400, 160
    window = np.zeros(n_fft)
    window[:win] = np.hamming(win)
    n = np.arange(n_fft)
    k = np.arange(n_fft // 2 + 1)[:, None]
    basis = np.concatenate([np.cos(2 * np.pi * k * n / n_fft), -np.sin(2 * np.pi * k * n / n_fft)])
    # The last frame must end inside the signal: pad the 400-tap frames to 512 at the end.
    padded = g.op("Pad", [audio, g.const(i64(0, 0, 0, 0, 0, n_fft - win))])
    spectrum = g.op("Conv", [padded, g.add_init(g.name("fbank_basis"),
                                            (basis * window)[:, None, :].astype(np.float32))],
                strides=[hop])
    spectrum = g.op("Slice", [spectrum, g.const(i64(0)), g.const(i64(FBANK_FRAMES)),
                              g.const(i64(2))])
    bins = n_fft // 2 + 1
    real, imag = g.op("Split", [spectrum, g.const(i64(bins, bins))], outputs=2, axis=1)
    power = g.op("Add", [g.op("Mul", [real, real]), g.op("Mul", [imag, imag])])
    mel = g.op("MatMul", [g.add_init(g.name("fbank_mel"), mel_filters(n_mels=FBANK_BINS)), power])
    logmel = g.op("Log", [g.op("Add", [mel, g.const(np.array(1e-6, dtype=np.float32))])])
    centred = g.op("Sub", [logmel, g.op("ReduceMean", [logmel], axes=[2], keepdims=1)])
    return g.op("Unsqueeze", [g.op("Transpose", [centred], perm=[0, 2, 1]), g.const(i64(1))])


def resnet34(g, x, mask, batch):
    """x: [batch, 1, 998, 80] features; mask: [batch, 589] -> embedding [batch, 256]."""
    def conv_bn(h, c_in, c_out, k, stride):
        # Batch norm folded into the convolution's weights and bias, as the exports hold it.
        return g.op("Conv", [h, g.weight([c_out, c_in, k, k], c_in * k * k), g.bias(c_out)],
                    strides=[stride, stride], pads=[k // 2] * 4)

    h = g.op("Relu", [conv_bn(x, 1, 32, 3, 1)])
    c_in = 32
    for c_out, blocks, stride in ((32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)):
        for i in range(blocks):
            s = stride if i == 0 else 1
            y = g.op("Relu", [conv_bn(h, c_in, c_out, 3, s)])
            y = conv_bn(y, c_out, c_out, 3, 1)
            shortcut = conv_bn(h, c_in, c_out, 1, s) if (s != 1 or c_in != c_out) else h
            h = g.op("Relu", [g.op("Add", [y, shortcut])])
            c_in = c_out
    # [batch, 256, 125, 10] -> [batch, 2560, 125]
    h = g.op("Transpose", [h], perm=[0, 1, 3, 2])
    h = g.op("Reshape", [h, g.const(i64(batch, 2560, -1))])
    # Weighted statistics pooling: the mask resampled to the pooled frames, normalised.
    w = g.op("Resize", [g.op("Unsqueeze", [mask, g.const(i64(1))]), "", "",
                        g.const(i64(batch, 1, 125))], mode="linear")  # [batch, 1, 125]
    total = g.op("Add", [g.op("ReduceSum", [w, g.const(i64(2))], keepdims=1),
                         g.const(np.array(1e-6, dtype=np.float32))])
    w = g.op("Div", [w, total])
    mean = g.op("ReduceSum", [g.op("Mul", [h, w]), g.const(i64(2))], keepdims=1)
    diff = g.op("Sub", [h, mean])
    var = g.op("ReduceSum", [g.op("Mul", [g.op("Mul", [diff, diff]), w]), g.const(i64(2))],
                 keepdims=1)
    std = g.op("Sqrt", [g.op("Add", [var, g.const(np.array(1e-6, dtype=np.float32))])])
    stats = g.op("Reshape", [g.op("Concat", [mean, std], axis=1), g.const(i64(batch, 5120))])
    return g.linear(stats, 5120, EMBEDDING)


def online_embedding(folder):
    g = Graph(folder, seed=12)
    audio = g.op("Unsqueeze", ["waveform", g.const(i64(1))])  # [3, 1, 160000]
    features = fbank(g, audio, 3)
    g.op("Identity", [resnet34(g, features, "mask", 3)], outputs=["embedding"])
    return g.save([value("waveform", "float32", [3, WINDOW]),
                   value("mask", "float32", [3, SEG_FRAMES])],
                  [value("embedding", "float32", [3, EMBEDDING])], "embedding")


def offline_fbank(folder):
    g = Graph(folder, seed=13)
    features = fbank(g, "audio", 1)  # [1, 1, 998, 80]
    g.op("Squeeze", [features, g.const(i64(1))], outputs=["fbank_features"])
    return g.save([value("audio", "float32", [1, 1, WINDOW])],
                  [value("fbank_features", "float32", [1, FBANK_FRAMES, FBANK_BINS])], "fbank")


def offline_embedding(folder):
    g = Graph(folder, seed=12)  # the same weights as the online embedding network
    features = g.op("Unsqueeze", ["fbank_features", g.const(i64(1))])
    g.op("Identity", [resnet34(g, features, "weights", 1)], outputs=["embedding"])
    return g.save([value("fbank_features", "float32", [1, FBANK_FRAMES, FBANK_BINS]),
                   value("weights", "float32", [1, SEG_FRAMES])],
                  [value("embedding", "float32", [1, EMBEDDING])], "embedding")


def plda_rho(folder):
    g = Graph(folder, seed=14)
    x = g.op("Sub", ["embeddings", g.bias(EMBEDDING)])
    norm = g.op("Sqrt", [g.op("ReduceSumSquare", [x], axes=[1], keepdims=1)])
    x = g.op("Mul", [g.op("Div", [x, norm]), g.const(np.array(16.0, dtype=np.float32))])
    x = g.linear(x, EMBEDDING, EMBEDDING)  # the LDA transform
    x = g.op("Sub", [x, g.bias(EMBEDDING)])
    norm = g.op("Sqrt", [g.op("ReduceSumSquare", [x], axes=[1], keepdims=1)])
    x = g.op("Mul", [g.op("Div", [x, norm]), g.const(np.array(np.sqrt(RHO), dtype=np.float32))])
    g.op("MatMul", [x, g.weight([EMBEDDING, RHO], EMBEDDING)], outputs=["rho"])
    return g.save([value("embeddings", "float32", ["n", EMBEDDING])],
                  [value("rho", "float32", ["n", RHO])], "plda_rho")


def psi_file(path):
    psi = np.linspace(8.0, 0.5, RHO).astype("<f4")
    with open(path, "w") as f:
        json.dump({"tensors": {"psi": {"data_base64": base64.b64encode(psi.tobytes()).decode(),
                                       "shape": [RHO]}}}, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    repo = os.path.join(args.out, "speaker-diarization-coreml")
    counts = {
        "pyannote_segmentation": segmentation(os.path.join(repo, "pyannote_segmentation.mlmodelc"),
                                              1),
        "wespeaker_v2": online_embedding(os.path.join(repo, "wespeaker_v2.mlmodelc")),
        "Segmentation": segmentation(os.path.join(repo, "Segmentation.mlmodelc"), "batch"),
        "FBank": offline_fbank(os.path.join(repo, "FBank.mlmodelc")),
        "Embedding": offline_embedding(os.path.join(repo, "Embedding.mlmodelc")),
        "PldaRho": plda_rho(os.path.join(repo, "PldaRho.mlmodelc")),
    }
    psi_file(os.path.join(repo, "plda-parameters.json"))
    for name, count in counts.items():
        print(f"{name}: {count / 1e6:.2f}M parameters")


if __name__ == "__main__":
    main()
