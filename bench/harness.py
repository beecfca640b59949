"""Side-by-side timing for the benchmarks: orvo_rag against a pure-Python version, as ratios.

Each case is timed in interleaved rounds (orvo_rag, then Python, then orvo_rag, ...) so that drift on a
noisy machine hits both sides alike; the table shows medians per call and the ratio Python / orvo_rag
(above 1: orvo_rag is faster).
"""

import statistics
import time


def time_per_call(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(cases, rounds=15, target=2e-2):
    """cases: (name, orvo_fn, python_fn, required_ratio); prints a table and returns the rows.

    The ratio is Python time / orvo_rag time; a required ratio of None shows the comparison without a target.
    """
    rows = []
    for name, orvo_fn, python_fn, required in cases:
        orvo_fn(), python_fn()  # warm caches and imports
        single = max(time_per_call(orvo_fn, 3), time_per_call(python_fn, 3), 1e-7)
        number = max(1, int(target / single))
        orvo_times, python_times = [], []
        for _ in range(rounds):
            orvo_times.append(time_per_call(orvo_fn, number))
            python_times.append(time_per_call(python_fn, number))
        orvo, python = statistics.median(orvo_times), statistics.median(python_times)
        rows.append((name, orvo, python, python / orvo, required))
    width = max(len(r[0]) for r in rows)
    print(f"{'operation':<{width}}  {'orvo_rag':>11}  {'python':>11}  {'ratio':>6}  target")
    for name, orvo, python, ratio, required in rows:
        if required is None:
            target = "none"
        else:
            target = f">= {required:.2f} {'ok' if ratio >= required else 'SLOWER'}"
        print(f"{name:<{width}}  {orvo * 1e6:9.2f}us  {python * 1e6:9.2f}us  {ratio:6.2f}  {target}")
    return rows
