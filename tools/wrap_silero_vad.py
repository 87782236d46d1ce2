#!/usr/bin/python3
"""Wraps the Silero voice activity network into the chunk model that VadManager runs.

The network steps over 512 new samples at a time, preceded by the last 64 samples it saw, and
carries an LSTM state of shape [2, batch, 128] (hidden, cell). VadManager feeds chunks of 4096
samples (256 ms) with 64 samples of context and keeps hidden and cell state as two [1, 128]
vectors, so the wrapper runs the network's 16 kHz branch eight times in order over sub-window k
= audio_input[:, 512k : 512k + 576], threading the state from one sub-window to the next, and
reports the largest of the eight probabilities (a mean would dilute a word that fills only part
of the chunk).

    inputs:  audio_input [1, 4160], hidden_state [1, 128], cell_state [1, 128]   (float32)
    outputs: vad_output [1, 1], new_hidden_state [1, 128], new_cell_state [1, 128] (float32)

The eight copies are unrolled and share one set of weights; the 8 kHz branch and the sample-rate
input are dropped. The result is written as a compiled model folder (model.onnx beside the
coremldata.bin marker) named as the model store expects.

Usage: wrap_silero_vad.py --source silero_vad.onnx --out <folder of the .mlmodelc>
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


def rename_graph(graph, rename):
    """Renames every value of a (nested) graph in place."""
    for node in graph.node:
        node.input[:] = [rename(n) for n in node.input]
        node.output[:] = [rename(n) for n in node.output]
        if node.name:
            node.name = rename(node.name)
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                rename_graph(attribute.g, rename)
            elif attribute.type == onnx.AttributeProto.GRAPHS:
                for g in attribute.graphs:
                    rename_graph(g, rename)
    for values in (graph.input, graph.output, graph.value_info):
        for v in values:
            v.name = rename(v.name)
    for init in graph.initializer:
        init.name = rename(init.name)


def build(source):
    model = onnx.load(source)
    branch = sixteen_khz_branch(model)

    # The branch's top-level constants (the weights among them) become shared initializers.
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

    graph = helper.make_graph(
        nodes,
        "silero_vad_unified_256ms",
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
        list(shared.values()),
    )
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
    args = parser.parse_args()
    if not os.path.isfile(args.source):
        fail("no network at %s (tools/setup.sh fetches it)" % args.source)
    wrapped = build(args.source)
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
