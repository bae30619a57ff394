import inspect
import types

import pytest

import tarnvel_native as tn

FUNCTIONS = ["execute_block", "render_diagnostics_pellora"]


def test_all_lists_both_functions_in_order():
    assert tn.__all__[-2:] == FUNCTIONS


def test_module_doc_is_empty():
    assert tn.__doc__ == ""


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    fn = getattr(tn, name)
    assert fn.__doc__ is None
    assert fn.__text_signature__ == "(payload)"
    assert str(inspect.signature(fn)) == "(payload)"
    assert fn.__module__ == tn.__name__
    assert fn.__self__ is tn


class DictSub(dict):
    pass


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() missing 1 required positional argument: 'payload'"),
        (({}, {}), {}, "{}() takes 1 positional arguments but 2 were given"),
        (({}, {}, {}), {}, "{}() takes 1 positional arguments but 3 were given"),
        ((), {"other": {}}, "{}() got an unexpected keyword argument 'other'"),
        (({},), {"payload": {}}, "{}() got multiple values for argument 'payload'"),
        ((None,), {}, "argument 'payload': 'None' is not an instance of 'dict'"),
        (([],), {}, "argument 'payload': 'list' object is not an instance of 'dict'"),
        ((types.MappingProxyType({}),), {}, "argument 'payload': 'mappingproxy' object is not an instance of 'dict'"),
    ],
)
def test_argument_errors(name, args, kwargs, message):
    fn = getattr(tn, name)
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message.format(name)


class Outer:
    class Inner(list):
        pass


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "value, inner",
    [
        (None, "'None' is not an instance of 'dict'"),
        (3, "'int' object is not an instance of 'dict'"),
        (Outer.Inner(), "'Outer.Inner' object is not an instance of 'dict'"),
    ],
)
def test_wrong_payload_type_has_cause(name, value, inner):
    with pytest.raises(TypeError) as info:
        getattr(tn, name)(value)
    assert str(info.value) == f"argument 'payload': {inner}"
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == inner
    assert cause.__cause__ is None


def test_payload_by_keyword_is_the_payload_by_position():
    program = {"native_program_json": ""}
    assert tn.execute_block(payload=program) == tn.execute_block(program)
    report = {"diagnostics": [{"code": "C", "message": "m"}]}
    assert tn.render_diagnostics_pellora(payload=report) == tn.render_diagnostics_pellora(report)


def test_module_offers_the_two_functions_and_the_failure_type():
    # Nothing else is created at import; the exception type is an attribute
    # for callers to catch, not a name __all__ exports.
    public = {key for key in vars(tn) if not key.startswith("__")}
    assert public == set(FUNCTIONS) | {"InternalFailure"}
    assert tn.__all__ == FUNCTIONS


def test_internal_failure_is_a_base_exception_named_for_the_module():
    failure = tn.InternalFailure
    assert issubclass(failure, BaseException) and not issubclass(failure, Exception)
    assert (failure.__module__, failure.__qualname__) == ("tarnvel_native", "InternalFailure")
    with pytest.raises(tn.InternalFailure):
        raise failure("caught by name")
