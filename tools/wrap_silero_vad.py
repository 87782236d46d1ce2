#!/usr/bin/python3
"""Wraps the Silero voice activity network into the chunk model that VadManager runs.

The network steps over 512 new samples at a time, preceded by the last 64 samples it saw, and
carries an LSTM state of shape [2, batch, 128] (hidden, cell). VadManager feeds chunks of 4096
samples (256 ms) with 64 samples of context and keeps hidden and cell state as two [1, 128]
vectors. The chunk model gives what the network's 16 kHz branch gives when it is run eight times
in order over sub-window k = audio_input[:, 512k : 512k + 576], with the state threaded from one
sub-window to the next, and reports the largest of the eight probabilities (a mean would dilute a
word that fills only part of the chunk).

    inputs:  audio_input [1, 4160], hidden_state [1, 128], cell_state [1, 128]   (float32)
    outputs: vad_output [1, 1], new_hidden_state [1, 128], new_cell_state [1, 128] (float32)

Only the LSTM carries anything from one sub-window to the next: the short-time transform and the
encoder before it and the output layer after it see one sub-window each. So the eight sub-windows
go through the front end and the encoder as one batch, the LSTM takes the eight encoder outputs as
one sequence of eight steps (which threads the state exactly as eight one-step calls do), and the
output layer runs on its eight hidden vectors as a batch. Within the batch, the transform and each
encoder Conv become one matrix product over all 32 frames of the chunk (a batch of Convs would be
eight products of four columns each, which is what made the network slow). The weights, the
reflect pad and the LSTM's settings are the network's own; the 8 kHz branch, the sample-rate
input and the network's shape tests (inner Ifs) are dropped, as every shape here is fixed. The
products add their terms in another order than the network's Convs do, so the result matches
eight runs of the network to within rounding (about 1e-6 on the probability) rather than bit for
bit.

With --legacy the network's branch is instead unrolled eight times in a row, If nodes and all;
the benchmark keeps that form to compare with.

The result is written as a compiled model folder (model.onnx beside the coremldata.bin marker)
named as the model store expects.

Usage: wrap_silero_vad.py --source silero_vad.onnx --out <folder of the .mlmodelc> [--legacy]
"""
import argparse
import copy
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CONTEXT = 64
WINDOW = 512
STEPS = 8
CHUNK = WINDOW * STEPS  # 4096
STATE = 128
MARKER = b"tessaphon-compiled-model\n"


def int64s(*values):
    return numpy_helper.from_array(np.array(values, np.int64))


def fail(message):
    sys.exit("wrap_silero_vad: " + message)


def sixteen_khz_branch(model):
    """The `then` graph of the top-level If on sr == 16000, checked to be that If."""
    graph = model.graph
    names = [i.name for i in graph.input]
    if names != ["input", "state", "sr"]:
        fail("unexpected network inputs %s (expected input, state, sr)" % names)
    ifs = [n for n in graph.node if n.op_type == "If"]
    equals = [n for n in graph.node if n.op_type == "Equal"]
    if len(ifs) != 1 or len(equals) != 1 or equals[0].input[0] != "sr":
        fail("the network is not the expected If over the sample rate")
    constants = {n.output[0]: n for n in graph.node if n.op_type == "Constant"}
    rate = constants.get(equals[0].input[1])
    if rate is None or int(numpy_helper.to_array(rate.attribute[0].t)) != 16000:
        fail("the sample-rate test does not compare with 16000")
    if ifs[0].input[0] != equals[0].output[0]:
        fail("the If is not driven by the sample-rate test")
    branch = next(a.g for a in ifs[0].attribute if a.name == "then_branch")
    if len(branch.output) != 2:
        fail("the 16 kHz branch does not give (probability, state)")
    return branch


def split_constants(branch):
    """The branch's top-level constants (the weights among them) as initializers by name, and
    the rest of its nodes."""
    shared = {}
    body = []
    for node in branch.node:
        is_tensor = len(node.attribute) == 1 and node.attribute[0].name == "value"
        if node.op_type == "Constant" and is_tensor:
            tensor = copy.deepcopy(node.attribute[0].t)
            tensor.name = node.output[0]
            shared[node.output[0]] = tensor
        else:
            body.append(node)
    return shared, body


def subgraphs(node):
    for attribute in node.attribute:
        if attribute.type == onnx.AttributeProto.GRAPH:
            yield attribute.g
        elif attribute.type == onnx.AttributeProto.GRAPHS:
            yield from attribute.graphs


def all_nodes(nodes):
    """The nodes and those of every nested graph."""
    for node in nodes:
        yield node
        for g in subgraphs(node):
            yield from all_nodes(g.node)


def model_io(shared, nodes, name):
    graph = helper.make_graph(
        nodes,
        name,
        [
            helper.make_tensor_value_info("audio_input", TensorProto.FLOAT, [1, CONTEXT + CHUNK]),
            helper.make_tensor_value_info("hidden_state", TensorProto.FLOAT, [1, STATE]),
            helper.make_tensor_value_info("cell_state", TensorProto.FLOAT, [1, STATE]),
        ],
        [
            helper.make_tensor_value_info("vad_output", TensorProto.FLOAT, [1, 1]),
            helper.make_tensor_value_info("new_hidden_state", TensorProto.FLOAT, [1, STATE]),
            helper.make_tensor_value_info("new_cell_state", TensorProto.FLOAT, [1, STATE]),
        ],
        shared,
    )
    return graph


# --- the batched model ---------------------------------------------------------------------

def fold(name, producers, shared):
    """The value of a tensor the network computes from constants alone (the pad amounts, the
    LSTM's weights cut and reordered from the exported ones)."""
    if name in shared:
        return numpy_helper.to_array(shared[name])
    node = producers.get(name)
    if node is None:
        fail("%s is not computed from constants" % name)
    if node.op_type == "Constant":
        return numpy_helper.to_array(node.attribute[0].t)
    args = [fold(i, producers, shared) if i else None for i in node.input]
    attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    if node.op_type == "ConstantOfShape":
        value = attributes.get("value")
        fill = numpy_helper.to_array(value) if value is not None else np.zeros(1, np.float32)
        return np.full(tuple(int(n) for n in args[0]), fill.item(), fill.dtype)
    if node.op_type == "Reshape":
        return args[0].reshape(tuple(int(n) for n in args[1]))
    if node.op_type == "Transpose":
        return args[0].transpose(attributes.get("perm"))
    if node.op_type == "Cast":
        return args[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attributes["to"]])
    if node.op_type == "Unsqueeze":
        return np.expand_dims(args[0], tuple(int(a) for a in args[1]))
    if node.op_type == "Concat":
        return np.concatenate(args, axis=attributes["axis"])
    if node.op_type == "Slice":
        data, starts, ends = args[0], args[1], args[2]
        axes = args[3] if len(args) > 3 and args[3] is not None else range(len(starts))
        steps = args[4] if len(args) > 4 and args[4] is not None else [1] * len(starts)
        index = [slice(None)] * data.ndim
        for start, end, axis, step in zip(starts, ends, axes, steps):
            index[int(axis)] = slice(int(start), int(end), int(step))
        return data[tuple(index)]
    fail("cannot fold %s (%s)" % (name, node.op_type))


def attribute(node, name, default=None):
    return next((helper.get_attribute_value(a) for a in node.attribute if a.name == name), default)


class Graph:
    """Nodes and initializers of the batched model, each value named after the node making it."""

    def __init__(self):
        self.nodes = []
        self.tensors = {}

    def tensor(self, name, array):
        self.tensors[name] = numpy_helper.from_array(np.ascontiguousarray(array), name)
        return name

    def ints(self, name, *values):
        return self.tensor(name, np.array(values, np.int64))

    def op(self, op_type, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op_type, inputs, [output], name=output, **attributes))
        return output

    def slice(self, value, start, end, axis, output, step=1):
        inputs = [value, self.ints("%s/start" % output, start), self.ints("%s/end" % output, end),
                  self.ints("%s/axis" % output, axis)]
        if step != 1:
            inputs.append(self.ints("%s/step" % output, step))
        return self.op("Slice", inputs, output)


class Network:
    """The layers of the network's 16 kHz branch, found and checked: the reflect pad of the
    sub-window, the short-time transform (a strided one-channel Conv) and its magnitude, the
    encoder (Conv and Relu layers), the LSTM, and the output layer (Relu, Conv, Sigmoid)."""

    def __init__(self, branch):
        self.shared, body = split_constants(branch)
        producers = {out: node for node in body for out in node.output}
        consumers = {}
        for node in body:
            for value in node.input:
                consumers.setdefault(value, []).append(node)

        def only(values, what):
            if len(values) != 1:
                fail("the network has no single %s" % what)
            return values[0]

        def consumer(value, op_type):
            return only([n for n in consumers.get(value, []) if n.op_type == op_type],
                        "%s after %s" % (op_type, value))

        # The reflect pad keeps its own nodes (its amounts are computed from constants).
        pad = consumer("input", "Pad")
        if attribute(pad, "mode") != b"reflect":
            fail("the sub-window is not reflect-padded")
        self.pad_nodes = closure([pad.output[0]], {"input"}, producers, self.shared)
        self.padded = pad.output[0]
        amounts = fold(pad.input[1], producers, self.shared).tolist()
        if len(amounts) != 4 or amounts[:3] != [0, 0, 0]:
            fail("the sub-window is not padded at its end alone (pads %s)" % amounts)
        self.padded_length = CONTEXT + WINDOW + amounts[3]

        stft = consumer(consumer(self.padded, "Unsqueeze").output[0], "Conv")
        basis = self.weight(stft.input[1])
        channels, one, kernel = basis.shape
        (self.hop,) = attribute(stft, "strides", [1])
        if (len(stft.input) != 2 or one != 1 or channels % 2 or kernel % self.hop
                or self.padded_length % self.hop
                or list(attribute(stft, "pads", [0, 0])) != [0, 0]):
            fail("the short-time transform is not the expected strided Conv")
        # [frame samples, real parts then imaginary parts]
        self.basis = basis.reshape(channels, kernel).T
        sqrt = only([n for n in body if n.op_type == "Sqrt"], "magnitude")
        total = producers.get(sqrt.input[0])
        if total is None or total.op_type != "Add" or any(
                producers[v].op_type != "Pow" for v in total.input):
            fail("the magnitude is not the square root of a sum of squares")
        self.square = [producers[v].input[1] for v in total.input]  # the exponent 2, shared

        # The encoder: Conv and Relu layers from the magnitude on.
        self.encoder = []
        value = sqrt.output[0]
        while True:
            convs = [n for n in consumers.get(value, []) if n.op_type == "Conv"]
            if not convs:
                break
            conv = only(convs, "encoder layer")
            self.encoder.append(self.conv_layer(conv))
            value = consumer(conv.output[0], "Relu").output[0]
        if not self.encoder:
            fail("the network has no encoder")

        # The output layer: Relu, a Conv of kernel 1, Sigmoid over the LSTM's hidden state.
        sigmoid = only([n for n in body if n.op_type == "Sigmoid"], "output Sigmoid")
        head = producers.get(sigmoid.input[0])
        if head is None or head.op_type != "Conv" or list(attribute(head, "kernel_shape")) != [1]:
            fail("the output layer is not a Conv of kernel 1 before the Sigmoid")
        if producers[head.input[0]].op_type != "Relu":
            fail("the output layer does not start with a Relu")
        weight, bias, _ = self.conv_layer(head)
        self.head = (weight, bias)

        # The LSTM sits behind an If giving (hidden, cell): the state output stacks the two, and
        # the output layer reads the hidden one.
        cell_if = only([n for n in body if n.op_type == "If"
                        and any(m.op_type == "LSTM" for m in all_nodes([n]))], "If over the LSTM")
        state_out = producers.get(branch.output[1].name)
        while state_out is not None and state_out.op_type == "Identity":
            state_out = producers.get(state_out.input[0])
        if len(cell_if.output) != 2 or state_out is None or state_out.op_type != "Concat" or [
                producers[v].input[0] for v in state_out.input] != list(cell_if.output):
            fail("the state output is not (hidden, cell) of the LSTM")
        if cell_if.output[0] not in closure_inputs(head.input[0], producers):
            fail("the output layer does not read the LSTM's hidden state")

        self.cell, self.cell_weights = the_cell(branch, self.shared)

    def weight(self, name):
        if name not in self.shared:
            fail("%s is not a constant of the network" % name)
        return numpy_helper.to_array(self.shared[name])

    def conv_layer(self, conv):
        """(weight [kernel * in, out] with rows tap-major, bias, (kernel, stride, pad))."""
        weight = self.weight(conv.input[1])
        if len(conv.input) > 2:
            bias = self.weight(conv.input[2])
        else:
            bias = np.zeros(len(weight), np.float32)
        out, channels, kernel = weight.shape
        (stride,) = attribute(conv, "strides", [1])
        pads = list(attribute(conv, "pads", [0, 0]))
        if (attribute(conv, "group", 1) != 1 or list(attribute(conv, "dilations", [1])) != [1]
                or pads[0] != pads[1]):
            fail("%s is not a plain symmetric Conv" % conv.output[0])
        rows = weight.transpose(2, 1, 0).reshape(kernel * channels, out)
        return rows, bias.astype(np.float32), (kernel, stride, pads[0])


def the_cell(branch, shared):
    """The network's LSTM settings and its W, R, B as the network hands them to the LSTM. The
    export holds two LSTMs (with a given state and with a zero one); they must agree."""
    nodes = list(all_nodes(branch.node))
    producers = {out: node for node in nodes for out in node.output}
    cells = [n for n in nodes if n.op_type == "LSTM"]
    if not cells:
        fail("the network has no LSTM")
    found = []
    for cell in cells:
        lengths = cell.input[4] if len(cell.input) > 4 else ""
        if len(cell.input) < 4 or not all(cell.input[1:4]) or lengths:
            fail("the network's LSTM does not take W, R, B and no sequence lengths")
        weights = [fold(n, producers, shared) for n in cell.input[1:4]]
        found.append((sorted((a.name, helper.get_attribute_value(a)) for a in cell.attribute),
                      weights))
    attributes, weights = found[0]
    for other_attributes, other in found[1:]:
        if other_attributes != attributes or any(
                not np.array_equal(a, b) for a, b in zip(weights, other)):
            fail("the network's LSTMs differ")
    settings = dict(attributes)
    if settings.get("hidden_size") != STATE or settings.get("direction", b"forward") != b"forward":
        fail("the network's LSTM is not one forward layer of %d" % STATE)
    w, r, b = weights
    if w.shape != (1, 4 * STATE, STATE) or r.shape != (1, 4 * STATE, STATE) or b.shape != (
            1, 8 * STATE):
        fail("unexpected LSTM weight shapes %s %s %s" % (w.shape, r.shape, b.shape))
    return settings, weights


def closure(targets, stop, producers, shared):
    """The nodes that compute the targets from the stop values and constants, in order."""
    out, seen = [], set()

    def visit(name):
        if not name or name in stop or name in shared or name in seen:
            return
        seen.add(name)
        node = producers.get(name)
        if node is None:
            fail("%s is computed from more than the expected inputs" % name)
        for value in node.input:
            visit(value)
        if node.op_type in ("If", "Loop", "Scan", "LSTM"):
            fail("%s depends on a %s" % (name, node.op_type))
        out.append(node)

    for target in targets:
        visit(target)
    return out


def closure_inputs(value, producers):
    """Every value the given one is computed from."""
    seen, todo = set(), [value]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in producers:
            todo.extend(producers[name].input)
    return seen


def batched(source):
    model = onnx.load(source)
    branch = sixteen_khz_branch(model)
    net = Network(branch)
    g = Graph()

    # Sub-window k is audio_input[0, 512k : 512k + 576]: the first 64 samples of the k-th block
    # of 512, then the k-th block of 512 after the first 64.
    blocks = g.ints("shape_blocks", STEPS, WINDOW)
    head = g.op("Reshape", [g.slice("audio_input", 0, CHUNK, 1, "chunk_head"), blocks], "blocks")
    contexts = g.slice(head, 0, CONTEXT, 1, "contexts")
    news = g.op("Reshape", [g.slice("audio_input", CONTEXT, CONTEXT + CHUNK, 1, "chunk_new"),
                            blocks], "new_blocks")
    # [8, 576], named as the network's input that its reflect pad reads: [8, 576 + 64] after it.
    g.op("Concat", [contexts, news], "input", axis=1)
    g.nodes += net.pad_nodes

    # The short-time transform frame by frame: the padded sub-windows cut into hops, each frame
    # two neighbouring hops, all 32 frames of the chunk through the basis as one product.
    kernel, hop = net.basis.shape[0], net.hop
    padded = net.padded_length
    frames = (padded - kernel) // hop + 1
    hops = g.op("Reshape", [net.padded, g.ints("shape_hops", STEPS, padded // hop, hop)], "hops")
    shifted = [g.slice(hops, i, i + frames, 1, "hops_%d" % i) for i in range(kernel // hop)]
    framed = g.op("Concat", shifted, "frames", axis=2)  # [8, 4, 256]
    spectra = g.op("MatMul", [framed, g.tensor("stft_basis", net.basis)], "spectra")
    bins = net.basis.shape[1] // 2
    real = g.slice(spectra, 0, bins, 2, "real")
    imaginary = g.slice(spectra, bins, 2 * bins, 2, "imaginary")
    value = g.op("Sqrt", [g.op("Add", [
        g.op("Pow", [real, net.square[0]], "real_squared"),
        g.op("Pow", [imaginary, net.square[1]], "imaginary_squared")], "power")], "magnitude")
    g.tensors.update({name: net.shared[name] for name in net.square})

    # The encoder: each Conv as one matrix product of its patches (its taps side by side) with
    # its weights, so that the eight sub-windows make one product per layer rather than eight.
    # The products are two-dimensional ([8 * frames, channels]), so that the runtime makes
    # product, bias and Relu one node. Where a layer gives one frame, the taps that would only
    # see its zero padding are left out (they add nothing).
    length = frames  # value is [8, 4, 129] here, [8 * length, channels] after each layer
    for i, (weight, bias, (taps, stride, pad)) in enumerate(net.encoder):
        name = "encoder_%d" % i
        channels = weight.shape[0] // taps
        out = (length + 2 * pad - taps) // stride + 1
        if out == 1:
            first, end = max(0, pad), min(taps, pad + length)  # the taps on real frames
            weight = weight[first * channels:end * channels]
            if (first - pad, end - pad) != (0, length):
                value = g.op("Reshape", [value, g.ints(name + "/shape_in", STEPS, length, -1)],
                             name + "/in")
                value = g.slice(value, first - pad, end - pad, 1, name + "/frames")
            if i == 0 or length > 1:  # else it is the [8, channels] of the layer before
                value = g.op("Reshape", [value, g.ints(name + "/shape_rows", STEPS, -1)],
                             name + "/patches")
        else:
            if i > 0:
                value = g.op("Reshape", [value, g.ints(name + "/shape_in", STEPS, length, -1)],
                             name + "/in")
            if pad:
                value = g.op("Pad", [value, g.ints(name + "/pads", 0, pad, 0, 0, pad, 0)],
                             name + "/padded")
            patches = g.op("Concat", [
                g.slice(value, t, t + stride * (out - 1) + 1, 1, "%s/tap_%d" % (name, t),
                        step=stride) for t in range(taps)], name + "/taps", axis=2)
            value = g.op("Reshape", [patches, g.ints(name + "/shape_rows", STEPS * out, -1)],
                         name + "/patches")
        product = g.op("MatMul", [value, g.tensor(name + "/weight", weight)], name + "/product")
        value = g.op("Relu", [g.op("Add", [product, g.tensor(name + "/bias", bias)],
                                   name + "/sum")], name + "/relu")
        length = out
    if length != 1:
        fail("the encoder leaves %d frames per sub-window, not one" % length)

    # The eight encoder outputs as the LSTM's sequence of eight steps of a batch of one.
    state = g.ints("shape_state", 1, 1, STATE)
    sequence = g.op("Reshape", [value, g.ints("shape_sequence", STEPS, 1, STATE)], "sequence")
    w, r, b = net.cell_weights
    lstm = helper.make_node(
        "LSTM", [sequence, g.tensor("cell/W", w), g.tensor("cell/R", r), g.tensor("cell/B", b), "",
                 g.op("Reshape", ["hidden_state", state], "h0"),
                 g.op("Reshape", ["cell_state", state], "c0")],
        ["hidden_steps", "hidden_last", "cell_last"], name="cell", **net.cell)
    g.nodes.append(lstm)

    # The output layer on the eight hidden states as a batch.
    weight, bias = net.head
    hidden = g.op("Reshape", ["hidden_steps", g.ints("shape_steps", STEPS, STATE)], "hidden")
    logits = g.op("Add", [g.op("MatMul", [g.op("Relu", [hidden], "head/relu"),
                                         g.tensor("head/weight", weight)], "head/product"),
                          g.tensor("head/bias", bias)], "head/sum")
    probabilities = g.op("Sigmoid", [logits], "probabilities")  # [8, 1]
    g.op("ReduceMax", [probabilities], "vad_output", keepdims=1)  # [1, 1]
    shape = g.ints("shape_1x128", 1, STATE)
    g.op("Reshape", ["hidden_last", shape], "new_hidden_state")
    g.op("Reshape", ["cell_last", shape], "new_cell_state")

    tensors = dict(g.tensors)
    for node in net.pad_nodes:
        tensors.update({v: net.shared[v] for v in node.input if v in net.shared})
    return model, model_io(list(tensors.values()), g.nodes, "silero_vad_unified_256ms_batched")


# --- the unrolled model (--legacy) ---------------------------------------------------------

def rename_graph(graph, rename):
    """Renames every value of a (nested) graph in place."""
    for node in graph.node:
        node.input[:] = [rename(n) for n in node.input]
        node.output[:] = [rename(n) for n in node.output]
        if node.name:
            node.name = rename(node.name)
        for g in subgraphs(node):
            rename_graph(g, rename)
    for values in (graph.input, graph.output, graph.value_info):
        for v in values:
            v.name = rename(v.name)
    for init in graph.initializer:
        init.name = rename(init.name)


def unrolled(source):
    model = onnx.load(source)
    branch = sixteen_khz_branch(model)
    shared, body = split_constants(branch)

    nodes = [
        helper.make_node("Constant", [], ["axis0"], value=int64s(0)),
        helper.make_node("Constant", [], ["axis1"], value=int64s(1)),
        helper.make_node("Unsqueeze", ["hidden_state", "axis0"], ["h0"]),
        helper.make_node("Unsqueeze", ["cell_state", "axis0"], ["c0"]),
        helper.make_node("Concat", ["h0", "c0"], ["state_0"], axis=0),  # [2, 1, 128]
    ]
    probabilities = []
    for k in range(STEPS):
        start = WINDOW * k
        window = "window_%d" % k
        state_in = "state_%d" % k
        nodes += [
            helper.make_node("Constant", [], ["start_%d" % k], value=int64s(start)),
            helper.make_node("Constant", [], ["end_%d" % k],
                             value=int64s(start + CONTEXT + WINDOW)),
            helper.make_node("Slice", ["audio_input", "start_%d" % k, "end_%d" % k, "axis1"],
                             [window]),
        ]

        def rename(name, k=k, window=window, state_in=state_in):
            if name == "" or name in shared:
                return name
            if name == "input":
                return window
            if name == "state":
                return state_in
            return "step%d/%s" % (k, name)

        outputs = copy.deepcopy(list(branch.output))
        step = helper.make_graph(copy.deepcopy(body), "step", [], outputs)
        rename_graph(step, rename)
        nodes += list(step.node)
        probability, state_out = step.output[0].name, step.output[1].name
        probabilities.append(probability)
        nodes.append(helper.make_node("Identity", [state_out], ["state_%d" % (k + 1)]))

    last = "state_%d" % STEPS
    nodes += [
        helper.make_node("Concat", probabilities, ["probabilities"], axis=1),  # [1, 8]
        helper.make_node("ReduceMax", ["probabilities"], ["max_probability"], axes=[1], keepdims=1),
        helper.make_node("Constant", [], ["shape_1x1"], value=int64s(1, 1)),
        helper.make_node("Constant", [], ["shape_1x128"], value=int64s(1, STATE)),
        # The Reshapes make the output shapes static; the network's own inner Ifs leave them open.
        helper.make_node("Reshape", ["max_probability", "shape_1x1"], ["vad_output"]),
        helper.make_node("Gather", [last, "axis0"], ["hidden_last"], axis=0),
        helper.make_node("Gather", [last, "axis1"], ["cell_last"], axis=0),
        helper.make_node("Reshape", ["hidden_last", "shape_1x128"], ["new_hidden_state"]),
        helper.make_node("Reshape", ["cell_last", "shape_1x128"], ["new_cell_state"]),
    ]
    return model, model_io(list(shared.values()), nodes, "silero_vad_unified_256ms")


def checked(model, graph):
    wrapped = helper.make_model(graph, opset_imports=list(model.opset_import),
                                producer_name="tessaphon wrap_silero_vad")
    wrapped.ir_version = model.ir_version
    onnx.checker.check_model(wrapped, full_check=True)
    inferred = onnx.shape_inference.infer_shapes(wrapped, check_type=True, strict_mode=True)
    for out in inferred.graph.output:
        dims = [d.dim_value for d in out.type.tensor_type.shape.dim]
        if 0 in dims:
            fail("output %s has no static shape after inference" % out.name)
    return wrapped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="silero_vad.onnx of the npm package")
    parser.add_argument("--out", required=True, help="the compiled model folder to write")
    parser.add_argument("--legacy", action="store_true",
                        help="unroll the network eight times instead of batching it")
    args = parser.parse_args()
    if not os.path.isfile(args.source):
        fail("no network at %s (tools/setup.sh fetches it)" % args.source)
    wrapped = checked(*(unrolled if args.legacy else batched)(args.source))
    os.makedirs(args.out, exist_ok=True)
    # Written under temporary names and renamed, so an interrupted build leaves no half model.
    network = os.path.join(args.out, "model.onnx")
    onnx.save(wrapped, network + ".tmp")
    os.replace(network + ".tmp", network)
    marker = os.path.join(args.out, "coremldata.bin")
    with open(marker + ".tmp", "wb") as f:
        f.write(MARKER)
    os.replace(marker + ".tmp", marker)


if __name__ == "__main__":
    main()
