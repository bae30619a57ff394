"""Demo: one step over a pyarrow table of some thousands of rows.

The step reads sales rows sorted by region, keeps a running total per region
with RETAIN and BY-group flags, sums the amounts over the whole step, flags
large sales with IF/ELSE, and writes every row to one output and one summary
row per region to a second output.
"""

import os
import random
import sys

import pyarrow as pa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import tarnvel_native as tn  # noqa: E402
from steps import payload, read_outputs  # noqa: E402
from typed_program import (  # noqa: E402
    add, assign, by, call, else_, end, gt, if_, inline, name, output_stmt, retain, set_, string, sum_,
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
