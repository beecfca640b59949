"""Instructions per operation of the framework's hot paths, under callgrind.

Run by hand: `.venv/bin/python bench/instruction_counts.py [--build DIR ...] [--paths NAME ...] [--layouts K]
[--jobs N]`, e.g. `--build /tmp/before --build '' --layouts 3 --jobs 6` to set an earlier build beside the
installed one (about 30 s of callgrind per run; three runs per path, build and layout).

Each path runs in its own process under `valgrind --tool=callgrind` (`PYTHONHASHSEED=0`) at two lengths, and
the count per operation is the difference of the two totals over the difference of the lengths, so that
start-up, imports and set-up cancel out; a second pair of lengths gives a second figure. What set-up made is
frozen out of the collector's sight first, so that full collections do not scan a heap whose size has nothing
to do with the length. Each `--build DIR` is put in front of the import path (check the `orvo_rag` lines the
script prints), the empty string standing for the installed build, the default. The set-ups are the
benchmarks' own (bench_strategy.py, bench_await.py, bench_presets.py, bench_retrieval_blocks.py).

Where the classes land in memory moves some counts by itself: the per-class answers of attribute reads on
classes with `__getattr__` are kept in a few slots chosen by the class's address, and two classes of one path
may share a slot (about 10 000 instructions on the agentic run). `--layouts K` runs every length K times with
the heap shifted by a different allocation before anything is imported; the table shows the range over all.

Timing loops are counted with the operation, as the benchmarks time them: compare within a row only.
"""

import argparse
import concurrent.futures
import gc
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))


# --- the operations: each set-up returns `run(n)`, which performs the operation n times ---------------------


def cached_build():
    from bench_strategy import strategy_pair

    strategy = strategy_pair()[0]()
    build = strategy.build
    build()

    def run(n):
        for _ in range(n):
            build()

    return run


def awaited(make_coro):
    import asyncio

    loop = asyncio.new_event_loop()

    async def many(n):
        for _ in range(n):
            await make_coro()

    return lambda n: loop.run_until_complete(many(n))


def arun():
    from bench_strategy import strategy_pair

    strategy = strategy_pair()[0]()
    strategy.build()
    return awaited(lambda: strategy.arun("question", 3, threshold=0.2))


def query():
    import orvo_rag
    from bench_strategy import TrivialInvoker, TrivialStore, patch_query_components

    patch_query_components()
    store, invoker = TrivialStore(), TrivialInvoker()
    return awaited(lambda: orvo_rag.query("question", store, invoker, top_k=3))


def await_native(value):
    def setup():
        from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline

        block = AgenticRetrievalPipeline(None, lambda **kwargs: None, lambda **kwargs: None)
        invoke, stage, kwargs = block._invoke_stage, (lambda: value), {}
        return awaited(lambda: invoke("selector", stage, kwargs, allow_pipeline=False))

    return setup


def concat_fusion_ten():
    from orvo_core.schema import Chunk
    from orvo_rag.blocks.retrieval.utils import concat_fusion

    chunk_lists = [[Chunk(id=f"c{i}", content="") for i in range(10)]]

    def run(n):
        for _ in range(n):
            concat_fusion(chunk_lists)

    return run


def agentic_run():
    import asyncio

    from bench_retrieval_blocks import TrivialRetriever, evaluate, select
    from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline

    pipeline = AgenticRetrievalPipeline(TrivialRetriever(), select, evaluate, max_rounds=3, top_k=4).build()
    loop = asyncio.new_event_loop()

    def run(n):
        for _ in range(n):
            loop.run_until_complete(pipeline.invoke({"query": "q"}))

    return run


def first_build(name):
    def setup():
        import bench_presets
        from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy

        strategy = bench_presets.configured(NaiveRAG, CRAG, MapReduceRAG, RoutedStrategy)[name]
        build = bench_presets.first_build(strategy)
        build()

        def run(n):
            for _ in range(n):
                build()

        return run

    return setup


# name: (label, set-up, shorter length, longer length); the second pair is (longer, longer + its difference).
PATHS = {
    "build": ("cached `build()`, loop included", cached_build, 2_000, 12_000),
    "arun": ("`arun()`", arun, 200, 1_200),
    "query": ("`query()`", query, 200, 1_200),
    "await": ("await, returns a value", await_native(1), 400, 2_400),
    "await-none": ("await, returns None", await_native(None), 400, 2_400),
    "concat": ("`concat_fusion` of ten chunks", concat_fusion_ten, 1_000, 6_000),
    "agentic": ("agentic run, 3 rounds, trivial stages", agentic_run, 20, 120),
    "naive": ("NaiveRAG first `build()`", first_build("NaiveRAG"), 50, 300),
    "crag": ("CRAG first `build()`", first_build("CRAG"), 20, 120),
}


def child(name, n, layout):
    shift = bytearray(layout * 1100)  # noqa: F841 (held: what is allocated next lands after it)
    run = PATHS[name][1]()
    run(5)  # the first calls warm the interpreter's inline caches and ours, in every run alike
    # What the imports and set-up made is out of the collector's sight: a full collection then scans what
    # the operations leave, not the heap of the imported packages, whose size has nothing to do with n.
    gc.collect()
    gc.freeze()
    run(n)


# --- the parent: callgrind runs and the table ------------------------------------------------------------


def instructions(build, name, n, layout):
    env = dict(os.environ, PYTHONHASHSEED="0")
    if build:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
                   "--child", name, str(n), str(layout)]
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"{name} x{n} (layout {layout}) failed:\n{done.stderr[-3000:]}")
        totals = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.MULTILINE)
    return int(totals.group(1))


def per_operation(pool, build, name, layouts):
    _, _, short, long = PATHS[name]
    runs = {(layout, n): pool.submit(instructions, build, name, n, layout)
            for layout in range(layouts) for n in (short, long, 2 * long - short)}
    figures = []
    for layout in range(layouts):
        counts = [runs[layout, n].result() for n in (short, long, 2 * long - short)]
        figures += [(counts[1] - counts[0]) / (long - short), (counts[2] - counts[1]) / (long - short)]
    return figures


def where(build):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    code = "import orvo_rag; print(orvo_rag.__file__)"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return done.stdout.strip()


def shown(figures):
    low, high = round(min(figures)), round(max(figures))
    text = f"{low:,}".replace(",", " ")
    return text if low == high else f"{text} - {high:,}".replace(",", " ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a directory holding an orvo_rag build ('' the installed one)")
    parser.add_argument("--paths", nargs="+", choices=list(PATHS), default=list(PATHS))
    parser.add_argument("--jobs", type=int, default=1, help="callgrind runs at a time (the counts do not depend on it)")
    parser.add_argument("--layouts", type=int, default=1, help="heap layouts each length runs in")
    parser.add_argument("--child", nargs=3, metavar=("PATH", "N", "LAYOUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], int(args.child[1]), int(args.child[2]))
    builds = args.build or [""]
    for build in builds:
        print(f"orvo_rag: {where(build)}", flush=True)
    rows = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool, concurrent.futures.ThreadPoolExecutor() as paths:
        for name in args.paths:
            figures = [paths.submit(per_operation, pool, build, name, args.layouts) for build in builds]
            rows.append((PATHS[name][0], figures))
        rows = [(label, [shown(figure.result()) for figure in figures]) for label, figures in rows]
    headers = [build or "installed" for build in builds]
    print(f"| path | {' | '.join(headers)} |")
    print(f"|---|{'---|' * len(builds)}")
    for label, figures in rows:
        print(f"| {label} | {' | '.join(figures)} |")


if __name__ == "__main__":
    main()
