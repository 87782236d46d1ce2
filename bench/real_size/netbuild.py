"""Building blocks for random-weight networks of the real models' size and structure.

Weights are written straight into one external data file beside model.onnx as they are drawn, so
that a network of several gigabytes never sits whole in memory or in one protobuf message (which
cannot exceed 2 GB). Weights are float32, as the ONNX exports of these networks are; the random
values are scaled so that activations stay in a sane range through deep stacks.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

DTYPES = {"float32": TensorProto.FLOAT, "int32": TensorProto.INT32, "int64": TensorProto.INT64,
          "float16": TensorProto.FLOAT16}


def value(name, dtype, shape):
    return helper.make_tensor_value_info(name, DTYPES[dtype], shape)


class Graph:
    """Nodes and initialisers of one network; big initialisers go to the external data file."""

    EXTERNAL_MIN_BYTES = 1 << 16

    def __init__(self, folder, seed):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.nodes = []
        self.inits = []
        self.rng = np.random.default_rng(seed)
        self.counter = 0
        self.params = 0
        self.data_name = "model.onnx.data"
        self.data = open(os.path.join(folder, self.data_name), "wb")
        self.offset = 0

    def name(self, prefix):
        self.counter += 1
        return f"{prefix}_{self.counter}"

    def add_init(self, name, array):
        array = np.ascontiguousarray(array)
        if array.dtype == np.float32 and array.nbytes >= self.EXTERNAL_MIN_BYTES:
            self.params += array.size
            tensor = TensorProto()
            tensor.name = name
            tensor.data_type = TensorProto.FLOAT
            tensor.dims.extend(array.shape)
            tensor.data_location = TensorProto.EXTERNAL
            pad = (-self.offset) % 64
            if pad:
                self.data.write(b"\0" * pad)
                self.offset += pad
            raw = array.tobytes()
            self.data.write(raw)
            for key, val in (("location", self.data_name), ("offset", str(self.offset)),
                             ("length", str(len(raw)))):
                entry = tensor.external_data.add()
                entry.key = key
                entry.value = val
            self.offset += len(raw)
            self.inits.append(tensor)
        else:
            if array.dtype == np.float32:
                self.params += array.size
            self.inits.append(numpy_helper.from_array(array, name))
        return name

    def const(self, array, prefix="c"):
        return self.add_init(self.name(prefix), np.asarray(array))

    def weight(self, shape, fan_in, prefix="w"):
        scale = 1.0 / np.sqrt(fan_in)
        array = (self.rng.standard_normal(shape, dtype=np.float32) * np.float32(scale))
        return self.add_init(self.name(prefix), array.astype(np.float32))

    def bias(self, size, prefix="b"):
        return self.add_init(self.name(prefix),
                             (self.rng.standard_normal(size, dtype=np.float32) * 0.02)
                             .astype(np.float32))

    def op(self, op_type, inputs, outputs=1, **attrs):
        if isinstance(outputs, int):
            outs = [self.name(op_type.lower()) for _ in range(outputs)]
        else:
            outs = list(outputs)
        self.nodes.append(helper.make_node(op_type, list(inputs), outs, **attrs))
        return outs[0] if len(outs) == 1 else outs

    # Layers -------------------------------------------------------------------------------------
    def linear(self, x, d_in, d_out, bias=True):
        y = self.op("MatMul", [x, self.weight([d_in, d_out], d_in)])
        return self.op("Add", [y, self.bias(d_out)]) if bias else y

    def layer_norm(self, x, d):
        scale = self.const(np.ones(d, dtype=np.float32), "ln_scale")
        shift = self.const(np.zeros(d, dtype=np.float32), "ln_shift")
        return self.op("LayerNormalization", [x, scale, shift], axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def feed_forward(self, x, d, ff):
        """The conformer's feed-forward module: norm, expand, swish, project back."""
        y = self.linear(self.layer_norm(x, d), d, ff)
        return self.linear(self.swish(y), ff, d)

    def split_heads(self, y, heads_shape):
        """[1, T, d] -> [1, heads, T, d / heads]; `heads_shape` is the constant [1, -1, h, d/h]."""
        return self.op("Transpose", [self.op("Reshape", [y, heads_shape])], perm=[0, 2, 1, 3])

    def subsample8(self, mel, mels, channels, d_model):
        """[1, mels, T] -> [1, T / 8, d_model]: a striding convolution, then two depthwise-separable
        striding ones, each halving time and frequency, and a projection of channels x bins."""
        x = self.op("Unsqueeze", [self.op("Transpose", [mel], perm=[0, 2, 1]),
                                  self.const(np.array([1], dtype=np.int64))])
        x = self.op("Conv", [x, self.weight([channels, 1, 3, 3], 9), self.bias(channels)],
                    strides=[2, 2], pads=[1, 1, 1, 1])
        x = self.op("Relu", [x])
        for _ in range(2):
            x = self.op("Conv", [x, self.weight([channels, 1, 3, 3], 9), self.bias(channels)],
                        strides=[2, 2], pads=[1, 1, 1, 1], group=channels)
            x = self.op("Conv", [x, self.weight([channels, channels, 1, 1], channels),
                                 self.bias(channels)])
            x = self.op("Relu", [x])
        x = self.op("Transpose", [x], perm=[0, 2, 1, 3])
        x = self.op("Reshape", [x, self.const(np.array([1, -1, channels * (mels // 8)],
                                                       dtype=np.int64))])
        return self.linear(x, channels * (mels // 8), d_model)

    def save(self, inputs, outputs, graph_name):
        self.data.close()
        graph = helper.make_graph(self.nodes, graph_name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = IR_VERSION
        path = os.path.join(self.folder, "model.onnx")
        with open(path, "wb") as f:
            f.write(model.SerializeToString())
        if self.offset == 0:
            os.remove(os.path.join(self.folder, self.data_name))
        onnx.checker.check_model(path)
        with open(os.path.join(self.folder, "coremldata.bin"), "wb") as marker:
            marker.write(b"tessaphon-compiled-model\n")
        return self.params
