"""The bench scripts' summary: one row per measure, min/median/max over the runs.

Each run is one line of numbers in the tables file; a measure is (label, f(run), format), and
ratios are taken within a run by f itself.
"""
import statistics


def read_runs(path):
    return [list(map(float, line.split())) for line in open(path)]


def print_table(runs, measures, connections, seconds, width):
    print(f"{len(runs)} runs, {connections} connections, {seconds} s each; ratios taken within a run")
    print(f"{'':{width}} {'min':>10} {'median':>10} {'max':>10}")
    for label, f, fmt in measures:
        values = sorted(f(r) for r in runs)
        spread = (values[0], statistics.median(values), values[-1])
        print(f"{label:{width}} " + " ".join(f"{fmt % v:>10}" for v in spread))
