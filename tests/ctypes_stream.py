"""An Arrow C stream producer written in Python with ctypes, so that every
callback it hands out, the release callbacks included, runs Python code.

The data comes from pyarrow: each schema and batch is exported by pyarrow
into a structure of our own, then moved into the consumer's structure with
a Python release callback put in place of pyarrow's. The producer counts
what it handed out and what the consumer released, and keeps any exception
raised inside a callback (ctypes would only print it).

The Arrow C structures and callback types here serve the other ctypes
producers of the tests too."""

from __future__ import annotations

import ctypes

import pyarrow as pa


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

# The release fields of schemas and arrays are plain addresses: a function
# pointer field read back in ctypes is a live view of the structure's memory,
# not a copy, so a release callback saved that way would change (or point
# into freed memory) once the field is overwritten or the consumer moves the
# structure. Whoever puts a callback's address there keeps the callback
# object alive itself (see function_address).
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE),
    ("private_data", ctypes.c_void_p),
]

_CAPSULE_NAME = b"arrow_array_stream"
_PyCapsule_New = ctypes.pythonapi.PyCapsule_New
_PyCapsule_New.restype = ctypes.py_object
_PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def function_address(callback):
    """The address of a ctypes callback, for a release field; the caller
    keeps `callback` alive as long as the address may be called."""
    return ctypes.cast(callback, ctypes.c_void_p).value


def stream_capsule(stream):
    """A capsule handing `stream` (an ArrowArrayStream that the caller keeps
    alive) to a consumer; it has no destructor, the consumer releases the
    stream."""
    return _PyCapsule_New(_address(stream), _CAPSULE_NAME, None)


def _address(structure):
    return ctypes.addressof(structure)


def _node(top, path):
    """The node of a schema or array tree at `path` (see PythonReleasedStream)."""
    node = top
    for step in path:
        node = node.dictionary.contents if step == "dictionary" else node.children[step].contents
    return node


class PythonReleasedStream:
    """A producer of `source` (a pa.Table or a list of record batches)."""

    def __init__(self, source, *, buffer_counts=None, formats=None):
        """`buffer_counts` maps a node path to the buffer count its arrays
        are handed out with (missing buffers are null); `formats` maps a node
        path to the format string its schema is handed out with. A path is a
        tuple of child indexes from the batch, "dictionary" for a
        dictionary's values: (0,) is the first column, (1, 0) its child."""
        if isinstance(source, pa.Table):
            source = source.to_batches()
        self.batches = list(source)
        self.schema = self.batches[0].schema
        self.buffer_counts = dict(buffer_counts or {})
        self.formats = {path: ctypes.c_char_p(text) for path, text in (formats or {}).items()}
        self.arrays_handed_out = 0
        self.arrays_released = 0
        self.schemas_handed_out = 0
        self.schemas_released = 0
        self.stream_released = False
        self.callback_errors: list[BaseException] = []
        self._next = 0
        self._held = {}  # private_data key -> what keeps a handed-out structure's data alive
        self._key = 0
        self._callbacks = (
            SCHEMA_RELEASE(self._release_schema),
            ARRAY_RELEASE(self._release_array),
        )
        self._schema_release_address = function_address(self._callbacks[0])
        self._array_release_address = function_address(self._callbacks[1])
        self._stream = ArrowArrayStream(
            GET_SCHEMA(self._get_schema),
            GET_NEXT(self._get_next),
            GET_LAST_ERROR(lambda _stream: None),
            STREAM_RELEASE(self._release_stream),
            None,
        )

    def capsule(self):
        return stream_capsule(self._stream)

    @property
    def everything_released(self):
        return (self.stream_released and self.arrays_released == self.arrays_handed_out
                and self.schemas_released == self.schemas_handed_out)

    # --- callbacks ----------------------------------------------------------

    def _guard(self, body, failure=None):
        try:
            return body()
        except BaseException as error:  # kept for the test to report
            self.callback_errors.append(error)
            return failure

    def _hold(self, value):
        self._key += 1
        self._held[self._key] = value
        return self._key

    def _get_schema(self, _stream, out):
        def body():
            inner = ArrowSchema()
            self.schema._export_to_c(_address(inner))
            changed = []  # (a node's format field, its own format)
            for path, text in self.formats.items():
                node = _node(inner, path)
                format_field = ctypes.c_void_p.from_buffer(node, ArrowSchema.format.offset)
                changed.append((format_field, format_field.value))
                node.format = text
            ctypes.memmove(out, ctypes.byref(inner), ctypes.sizeof(ArrowSchema))
            schema = out.contents
            schema.private_data = self._hold((schema.release, schema.private_data, changed))
            schema.release = self._schema_release_address
            self.schemas_handed_out += 1
            return 0
        return self._guard(body, 5)

    def _get_next(self, _stream, out):
        def body():
            if self._next == len(self.batches):
                ctypes.memset(out, 0, ctypes.sizeof(ArrowArray))
                return 0
            batch = self.batches[self._next]
            self._next += 1
            inner = ArrowArray()
            batch._export_to_c(_address(inner))
            kept = []  # (node, its own buffer fields, the buffer list put in their place)
            for path, count in self.buffer_counts.items():
                node = _node(inner, path)
                buffers = (ctypes.c_void_p * max(count, 1))(
                    *[node.buffers[i] if i < node.n_buffers else None for i in range(count)])
                kept.append((node, (node.n_buffers, node.buffers), buffers))
                node.n_buffers = count
                node.buffers = ctypes.cast(buffers, ctypes.POINTER(ctypes.c_void_p))
            ctypes.memmove(out, ctypes.byref(inner), ctypes.sizeof(ArrowArray))
            array = out.contents
            array.private_data = self._hold((array.release, array.private_data, kept))
            array.release = self._array_release_address
            self.arrays_handed_out += 1
            return 0
        return self._guard(body, 5)

    def _release_schema(self, schema_pointer):
        def body():
            schema = schema_pointer.contents
            release, private_data, changed = self._held.pop(schema.private_data)
            for format_field, own_format in changed:
                format_field.value = own_format
            schema.release, schema.private_data = release, private_data
            SCHEMA_RELEASE(release)(schema_pointer)
            schema.release = None
            self.schemas_released += 1
        self._guard(body)

    def _release_array(self, array_pointer):
        def body():
            array = array_pointer.contents
            release, private_data, kept = self._held.pop(array.private_data)
            for node, (n_buffers, buffers), _replacement in kept:
                node.n_buffers, node.buffers = n_buffers, buffers
            array.release, array.private_data = release, private_data
            ARRAY_RELEASE(release)(array_pointer)
            array.release = None
            self.arrays_released += 1
        self._guard(body)

    def _release_stream(self, stream_pointer):
        def body():
            stream_pointer.contents.release = STREAM_RELEASE()
            self.stream_released = True
        self._guard(body)
