"""Demo: one step over a pyarrow table of some thousands of rows.

The step reads sales rows sorted by region, keeps a running total per region
with RETAIN and BY-group flags, sums the amounts over the whole step, flags
large sales with IF/ELSE, and writes every row to one output and one summary
row per region to a second output. The outputs are then read into Polars and
DuckDB when those are installed. A second step fails on its first row, and
its diagnostic is checked and rendered, as a line and as a report over the
step's source text.

It needs only pyarrow and the built module (PYTHONPATH=build/python). The
typed program document is built by the small functions below; the page
docs/typed-program.md describes it, and docs/language.md what it means at
run time.
"""

import json
import random

import pyarrow as pa

import tarnvel_native as tn

# --- Building the typed program document -----------------------------------
# A value given where an expression belongs: a str is a column name, an int
# or float a number. Spans default to an empty placeholder; the failing step
# at the end gives real ones (at=), so that its message can quote the source.


def span(start=0, end=0, line=1, column=1):
    return {"start": start, "end": end, "line": line, "column": column,
            "end_line": None, "end_column": None, "source_id": "<dsl>"}


def expr(value):
    if isinstance(value, dict):
        return value
    if isinstance(value, str):
        return name(value)
    return {"tag": "literal", "span": span(), "origin": None, "kind": "numeric", "lexeme": str(value)}


def name(column, at=None):
    return {"tag": "name", "span": at or span(), "origin": None, "name": column}


def string(text):
    return {"tag": "literal", "span": span(), "origin": None, "kind": "string", "lexeme": f"'{text}'"}


def binary(operator, left, right, at=None):
    return {"tag": "binary", "span": at or span(), "origin": None, "operator": operator,
            "left": expr(left), "right": expr(right)}


def call(function, *arguments):
    return {"tag": "call", "span": span(), "origin": None, "name": function,
            "arguments": [expr(a) for a in arguments]}


def options():
    return {"in_var": None, "keep_vars": [], "drop_vars": [], "where_expr": None,
            "rename_map": {}, "firstobs": None, "obs": None}


def dataset(dataset_name):
    return {"name": dataset_name, "options": options(), "span": span()}


def statement(kind, payload, display_text=None, at=None):
    return {"kind": kind, "payload": payload, "display_text": display_text or f"{kind.lower()};",
            "span": at or span(), "origin": None, "apply_references": []}


def set_(dataset_name, **kw):
    return statement("SET", {"tag": "source", "refs": [dataset(dataset_name)],
                             "options": {"indsname_var": None, "end_var": None}}, **kw)


def name_list(kind, *names):  # BY, RETAIN, KEEP, DROP
    return statement(kind, {"tag": "name_list", "names": [name(n) for n in names]})


def assign(column, value, **kw):
    return statement("ASSIGN", {"tag": "assign", "target": {"tag": "name", "name": column, "span": span()},
                                "value": expr(value)}, **kw)


def sum_(column, increment):  # the SUM statement  column + increment;
    return statement("SUM", {"tag": "sum", "target": {"tag": "name", "name": column, "span": span()},
                             "increment": expr(increment)})


def inline(action):
    return {"tag": "statement", "statement": action}


def if_(condition, then=None, then_do=False):
    return statement("IF", {"tag": "if", "condition": expr(condition), "then_action": then and inline(then),
                            "is_subset": False, "is_then_do": then_do})


def else_(action):
    return statement("ELSE", {"tag": "else", "action": inline(action)})


def output(target):
    return statement("OUTPUT", {"tag": "output", "targets": [dataset(target)]})


def program(statements, output_targets, suppress_implicit_output=False):
    return json.dumps({
        "version": 1, "output_targets": list(output_targets), "default_target": output_targets[0],
        "suppress_implicit_output": suppress_implicit_output,
        "effective_output_options": {target: options() for target in output_targets},
        "statements": statements,
    })


def read_outputs(result):
    assert result["diagnostics"] == [], result["diagnostics"]
    return {target: pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
            for target, capsule in result["output_streams"].items()}


# --- The step ----------------------------------------------------------------

random.seed(7)
regions = sorted(random.choice(["east", "north", "south", "west"]) for _ in range(5000))
sales = pa.table({
    "region": regions,
    "amount": [round(random.uniform(1, 500), 2) if random.random() > 0.02 else None for _ in regions],
    "customer": [f"  customer {i % 97}  " for i in range(len(regions))],
})

statements = [
    set_("sales"),                                                      # set sales;
    name_list("BY", "region"),                                          # by region;
    name_list("RETAIN", "region_total", "region_count"),                # retain region_total region_count;
    if_("first.region", then_do=True),                                  # if first.region then do;
    assign("region_total", 0),                                          #   region_total = 0;
    assign("region_count", 0),                                          #   region_count = 0;
    statement("END", {"tag": "end"}),                                   # end;
    assign("region_total", call("sum", "region_total", "amount")),      # region_total = sum(region_total, amount);
    assign("region_count", binary("+", "region_count", 1)),             # region_count = region_count + 1;
    sum_("grand_total", "amount"),                                      # grand_total + amount;
    if_(binary(">", "amount", 400), then=assign("size", string("large"))),  # if amount > 400 then size = 'large';
    else_(assign("size", string("regular"))),                           # else size = 'regular';
    assign("customer", call("upcase", call("strip", "customer"))),      # customer = upcase(strip(customer));
    output("detail"),                                                   # output detail;
    if_("last.region", then=output("summary")),                         # if last.region then output summary;
]

result = tn.execute_block({
    "native_program_json": program(statements, ("detail", "summary"), suppress_implicit_output=True),
    "preparation_kind": "none",
    "input_streams": {"sales": sales.__arrow_c_stream__()},
    "execution_plan": {"output_handoff_plan": {
        "projected_columns_by_target": {"summary": ["region", "region_total", "region_count"]}}},
})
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
# the source text of the step and the spans of its statements, so that the
# message quotes the failing expression and the host can draw the diagnostic
# over the source.
source = "data out;\n  set sales;\n  share = amount / region;\nrun;\n"


def place(snippet):
    start = source.index(snippet)
    line = source.count("\n", 0, start) + 1
    column = start - source.rfind("\n", 0, start)
    return span(start, start + len(snippet), line=line, column=column)


failing = [
    set_("sales", display_text="set sales;", at=place("set sales;")),
    assign("share", binary("/", name("amount", at=place("amount")), name("region", at=place("region")),
                           at=place("amount / region")),
           display_text="share = amount / region;", at=place("share = amount / region;")),
]
result = tn.execute_block({
    "native_program_json": program(failing, ("out",)),
    "preparation_kind": "none",
    "input_streams": {"sales": sales.__arrow_c_stream__()},
})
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
