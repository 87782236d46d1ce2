#!/usr/bin/python3
"""Side-by-side timing of the offline clustering stages against the Python reference
implementations, on the same data in one run:

- agglomerative clustering (centroid linkage) against fastcluster.linkage_vector and
  scipy.cluster.hierarchy.linkage, n = 1000, 4000, 16000 unit embeddings of 256 values;
- VBx against a float64 numpy transcription, T = 2000, 8000, 32000 frames of 128 values with
  10, 20 and 30 speakers;
- k-means against scikit-learn's Lloyd k-means from the same initial centroids, the same sizes
  with 256 values.

Usage: bench/offline_clustering_compare.py [--bench build/bench/offline_clustering_bench]
                                           [--quick] [--python-threads N]

Every measurement, ours and the references', runs in a process of its own and reports its wall
time and the peak resident memory it added above its loaded input (VmHWM after resetting it,
minus VmRSS before); each size runs ours first, then its peers. Needs
/usr/bin/python3 with numpy, scipy, scikit-learn and fastcluster (Debian packages).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))

AHC_SIZES = [1000, 4000, 16000]
FRAME_SIZES = [2000, 8000, 32000]
KMEANS_SEED = 12345  # the C++ benchmark's seed


def speakers_for(frames):
    return 10 if frames <= 2000 else 20 if frames <= 8000 else 30


def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return float(line.split()[1]) * 1024.0
    return 0.0


def worker(kind, size, data):
    """One reference measurement; prints {"seconds": ..., "peak_extra_MB": ...}."""
    import numpy as np
    from clustering_reference import kmeans_initial_rows, vbx_transcription

    if kind in ("fastcluster", "scipy"):
        x = np.fromfile(os.path.join(data, f"ahc_{size}.f64")).reshape(size, 256)
        if kind == "fastcluster":
            import fastcluster
            run = lambda: fastcluster.linkage_vector(x, "centroid")  # noqa: E731
        else:
            from scipy.cluster.hierarchy import linkage
            run = lambda: linkage(x, "centroid")  # noqa: E731
    elif kind == "numpy-vbx":
        x = np.fromfile(os.path.join(data, f"vbx_{size}.f64")).reshape(size, 128)
        labels = np.fromfile(os.path.join(data, f"vbx_{size}.labels"), dtype="<i8")
        phi = np.fromfile(os.path.join(data, "vbx_phi.f64"))
        s = speakers_for(size)
        run = lambda: vbx_transcription(x, phi, labels, s, 20, 1e-4, 0.07, 0.8, 7.0)  # noqa: E731
    else:
        from sklearn.cluster import KMeans
        x = np.fromfile(os.path.join(data, f"kmeans_{size}.f64")).reshape(size, 256)
        norms = np.sqrt(np.cumsum(x * x, axis=1)[:, -1])
        unit = np.where(norms[:, None] > 1e-10, x / norms[:, None], x)
        k = speakers_for(size)
        chosen, _ = kmeans_initial_rows(unit, k, KMEANS_SEED)
        model = KMeans(n_clusters=k, init=unit[chosen], n_init=1, algorithm="lloyd", tol=0,
                       max_iter=100)
        run = lambda: model.fit(unit)  # noqa: E731
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = resident("VmRSS")
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_extra_MB": (resident("VmHWM") - before) / 1e6}))


def write_data(data, ahc_sizes, frame_sizes):
    import numpy as np
    from clustering_reference import sequential_unit_rows

    rng = np.random.default_rng(2024)
    for n in ahc_sizes:
        centres = rng.standard_normal((10, 256))
        x = centres[rng.integers(0, 10, n)] + 0.6 * rng.standard_normal((n, 256))
        sequential_unit_rows(x).tofile(os.path.join(data, f"ahc_{n}.f64"))
    np.linspace(8.0, 0.5, 128).tofile(os.path.join(data, "vbx_phi.f64"))
    for t in frame_sizes:
        s = speakers_for(t)
        truth = rng.integers(0, s, t)
        x = 3.0 * rng.standard_normal((s, 128))[truth] + rng.standard_normal((t, 128))
        labels = np.where(rng.random(t) < 0.8, truth, rng.integers(0, s, t))
        labels[:s] = np.arange(s)
        x.tofile(os.path.join(data, f"vbx_{t}.f64"))
        labels.astype("<i8").tofile(os.path.join(data, f"vbx_{t}.labels"))
        e = rng.standard_normal((s, 256))[truth] + 0.8 * rng.standard_normal((t, 256))
        e.tofile(os.path.join(data, f"kmeans_{t}.f64"))


def run_reference(kind, size, data, env):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", kind, str(size),
                          data], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_ours(bench, data, stage, size):
    """One benchmark of the C++ program, in a process of its own like every reference run."""
    env = dict(os.environ, TESSAPHON_CLUSTERING_BENCH_DATA=data)
    command = [bench, "--benchmark_format=json", f"--benchmark_filter=^BM_{stage}/{size}/"]
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
    (b,) = json.loads(out.stdout)["benchmarks"]
    return {"seconds": b["real_time"] / 1e3, "peak_extra_MB": b.get("peak_extra_MB", 0.0)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench",
                                                        "offline_clustering_bench"))
    parser.add_argument("--quick", action="store_true", help="only the two smaller sizes")
    parser.add_argument("--python-threads", type=int,
                        help="thread count for numpy's BLAS and scikit-learn (default: theirs)")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.worker[2])
        return

    ahc_sizes = AHC_SIZES[:2] if args.quick else AHC_SIZES
    frame_sizes = FRAME_SIZES[:2] if args.quick else FRAME_SIZES
    env = dict(os.environ)
    if args.python_threads:
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(args.python_threads)
    with tempfile.TemporaryDirectory(prefix="tessaphon-clustering-bench-") as data:
        write_data(data, ahc_sizes, frame_sizes)
        rows = []
        for stage, peers, sizes in (("AHC", ["fastcluster", "scipy"], ahc_sizes),
                                    ("VBx", ["numpy-vbx"], frame_sizes),
                                    ("KMeans", ["sklearn-lloyd"], frame_sizes)):
            for size in sizes:
                mine = run_ours(args.bench, data, stage, size)
                for peer in peers:
                    theirs = run_reference(peer, size, data, env)
                    rows.append((stage, size, mine, peer, theirs))
                    print_row(*rows[-1], flush=True)


def print_row(stage, size, mine, peer, theirs, flush=False):
    if not hasattr(print_row, "header"):
        print_row.header = True
        print(f"{'stage':7} {'size':>6} {'ours s':>9} {'ours MB':>8}   {'peer':14} {'peer s':>9} "
              f"{'peer MB':>8} {'peer/ours':>9}")
    print(f"{stage:7} {size:>6} {mine['seconds']:9.3f} {mine['peak_extra_MB']:8.1f}   {peer:14} "
          f"{theirs['seconds']:9.3f} {theirs['peak_extra_MB']:8.1f} "
          f"{theirs['seconds'] / mine['seconds']:9.2f}", flush=flush)


if __name__ == "__main__":
    main()
