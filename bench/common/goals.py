"""How a benchmark figure is set beside its baseline and judged against its goal: the one
way that every Python benchmark's printout, the CSV goal column and bench/run's summary
share, so that they cannot disagree. It needs nothing but the standard library, so that
bench/run reads it without importing PyTorch.

A figure is a CSV row (bench/README.md) as a dict of strings, exactly as it is written,
and is judged on the rounded figures it carries: a program judging a row it is about to
write and bench/run judging the row it read back see the same digits.

    >>> row = make_row("gemv", "K=4096", "time", 120.0, "us", "bfloat16 linear", 100.0, "ratio>1")
    >>> row["ratio"], verdict(row)
    ('0.8333', 'MISSED')
"""

import re

HEADER = ["suite", "case", "metric", "value", "unit", "baseline", "baseline_value", "ratio", "goal"]
# Units of figures where less is better; for them the ratio is baseline / value, so that a
# ratio above 1 always means "better than the baseline".
TIME_UNITS = ("s", "ms", "us", "ns")
READ_BASELINE = "read bandwidth"
GOAL = re.compile(r"(ratio|value)(>=|>|<=|<)([0-9]+(?:\.[0-9]*)?(?:e[+-]?[0-9]+)?)")
COMPARE = {">=": float.__ge__, ">": float.__gt__, "<=": float.__le__, "<": float.__lt__}


def ratio(value, unit, baseline_value):
    """ratio() is value over its baseline, above 1 when the figure is the better one:
    baseline / value for a time, value / baseline for anything else (bandwidth, rate)."""
    return baseline_value / value if unit in TIME_UNITS else value / baseline_value


def make_row(suite, case, metric, value, unit, baseline="", baseline_value=None, goal=""):
    """make_row() is one CSV row (a dict of strings in HEADER's order) with its ratio
    computed by ratio(); without a baseline value it has no ratio."""
    row = dict(suite=suite, case=case, metric=metric, value=f"{value:.4f}", unit=unit, baseline=baseline,
               baseline_value="", ratio="", goal=goal)
    if baseline_value is not None:
        row["baseline_value"] = f"{baseline_value:.4f}"
        row["ratio"] = f"{ratio(value, unit, baseline_value):.4f}"
    return row


def divided_by_read(row, read_gbs):
    """divided_by_read() is `row` with its ratio to the read bandwidth taken against
    `read_gbs` instead (the best figure of a run, known only at its end); a row with
    another baseline is returned as it is."""
    if row["baseline"] != READ_BASELINE or row["unit"] != "GB/s":
        return row
    return dict(row, baseline_value=f"{read_gbs:.4f}", ratio=f"{ratio(float(row['value']), row['unit'], read_gbs):.4f}")


def goal_met(row):
    """goal_met() is whether `row` meets its goal (`ratio>=X`, `ratio>X`, `value<X`, ...):
    True or False, or None when it has no goal or the goal cannot be judged (an unknown
    form, or a ratio goal on a row without a ratio). None is never a success."""
    match = GOAL.fullmatch(row.get("goal", "").strip())
    if not match or not row.get(match.group(1)):
        return None
    return COMPARE[match.group(2)](float(row[match.group(1)]), float(match.group(3)))


def verdict(row):
    """verdict() is the word printed for `row`'s goal: "met", "MISSED", "?" (a goal that
    cannot be judged), or "" without a goal."""
    if not row.get("goal", "").strip():
        return ""
    return {True: "met", False: "MISSED", None: "?"}[goal_met(row)]


def csv_fields(row):
    """csv_fields() is `row` as the list of fields that the CSV file holds."""
    return [row[name] for name in HEADER]
