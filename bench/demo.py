"""Demo: load the engine and hand it one step."""
import json

import pyarrow as pa

import tarnvel_native as tn

table = pa.table({"id": list(range(5)), "x": [1.5, 2.5, None, 4.0, 5.0]})
print("module:", tn.__name__, "functions:", tn.__all__)
result = tn.execute_block({"input_streams": {"work.in": table.__arrow_c_stream__()}})
print(json.dumps(result, indent=2))
