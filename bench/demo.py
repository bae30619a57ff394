"""Demo: one step over a pyarrow table of some thousands of rows.

The step reads sales rows sorted by region, keeps a running total per region
with RETAIN and BY-group flags, sums the amounts over the whole step, flags
large sales with IF/ELSE, and writes every row to one output and one summary
row per region to a second output. The outputs are then read into Polars and
DuckDB when those are installed. A second step fails on its first row, and
its diagnostic is checked and rendered, as a line and as a report over the
step's source text.
"""

import os
import random
import sys

import pyarrow as pa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import tarnvel_native as tn  # noqa: E402
from steps import payload, read_outputs  # noqa: E402
from typed_program import (  # noqa: E402
    add, assign, by, call, div, else_, end, gt, if_, inline, name, output_stmt, retain, set_, span, string, sum_,
)

random.seed(7)
regions = sorted(random.choice(["east", "north", "south", "west"]) for _ in range(5000))
sales = pa.table({
    "region": regions,
    "amount": [round(random.uniform(1, 500), 2) if random.random() > 0.02 else None for _ in regions],
    "customer": [f"  customer {i % 97}  " for i in range(len(regions))],
})

statements = [
    set_("sales"),
    by("region"),
    retain("region_total", "region_count"),
    if_(name("first.region"), then_do=True, then=None),
    assign("region_total", 0),
    assign("region_count", 0),
    end(),
    assign("region_total", call("sum", "region_total", "amount")),
    assign("region_count", add("region_count", 1)),
    sum_("grand_total", "amount"),
    if_(gt("amount", 400), then=inline(assign("size", string("large")))),
    else_(inline(assign("size", string("regular")))),
    assign("customer", call("upcase", call("strip", "customer"))),
    output_stmt("detail"),
    if_(name("last.region"), then=inline(output_stmt("summary"))),
]

result = tn.execute_block(payload(
    statements, {"sales": sales}, output_targets=("detail", "summary"), suppress_implicit_output=True,
    execution_plan={"output_handoff_plan": {
        "projected_columns_by_target": {"summary": ["region", "region_total", "region_count"]}}},
))
outputs = read_outputs(result)
print(f"input: {sales.num_rows} rows")
print("detail (first rows):")
print(outputs["detail"].slice(0, 5))
print()
print("summary:")
print(outputs["summary"])
print()
print("phase timings (ms):", {k: round(v, 3) for k, v in result["phase_metrics"].items()})

print()
try:
    import polars as pl
except ImportError:
    print("Polars is not installed: skipped reading the outputs into Polars")
else:
    summary = pl.from_arrow(outputs["summary"])
    print("summary in Polars, largest region first:")
    print(summary.sort("region_total", descending=True))

try:
    import duckdb
except ImportError:
    print("DuckDB is not installed: skipped querying the outputs with DuckDB")
else:
    detail = outputs["detail"]  # DuckDB finds the Python variable by its name
    print("detail in DuckDB, rows by size:")
    print(duckdb.sql("SELECT size, count(*) AS rows FROM detail GROUP BY size ORDER BY size").fetchall())

# A step that fails: amount / region divides by a text column. The host keeps
# the source text of the step and the spans of its statements, so it can
# draw the diagnostic over the source.
source = "data out;\n  set sales;\n  share = amount / region;\nrun;\n"


def place(snippet):
    start = source.index(snippet)
    line = source.count("\n", 0, start) + 1
    column = start - source.rfind("\n", 0, start)
    return span(start, start + len(snippet), line=line, column=column)


failing = [
    set_("sales", display_text="set sales;", span=place("set sales;")),
    assign("share", div(name("amount", span=place("amount")), name("region", span=place("region")),
                        span=place("amount / region")),
           display_text="share = amount / region;", span=place("share = amount / region;")),
]
result = tn.execute_block(payload(failing, {"sales": sales}, output_targets=("out",)))
print()
if not result["diagnostics"]:
    raise SystemExit("the failing step did not fail")
(diagnostic,) = result["diagnostics"]
print("failing step:", diagnostic["code"], "at", diagnostic["location"])
print(tn.render_diagnostics_pellora({"diagnostics": result["diagnostics"]}))
# The message quotes the failing part of the statement between single quotes;
# the host finds the statement by it and draws the report at its span.
quoted = diagnostic["message"].split("'")[1]
failed = next(s for s in failing if quoted in s["display_text"])
print(tn.render_diagnostics_pellora({
    "source_text": source,
    "diagnostics": [dict(diagnostic, span=failed["span"],
                         labels=[{"span": place("region"), "message": "region is a text column"}])],
}))
