"""The type stubs shipped with the package: mypy accepts a program that
uses every method and rejects typical mistakes, and the stubs cannot drift
from the extension: same methods, same parameter names, same defaults."""
import ast
import os
import re
import subprocess
import sys

import pytest

import lumora
from lumora import Database

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(lumora.__file__)
STUB = os.path.join(PACKAGE, "__init__.pyi")
# Protocol methods the stubs must declare beside the public ones.
DUNDERS = {"__enter__", "__exit__", "__len__", "__contains__", "__repr__"}


def test_stubs_and_marker_are_installed_with_the_package():
    assert os.path.isfile(STUB)
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))


def stub_methods():
    """name -> [(parameter, default source or None)] from the stubs."""
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Database")
    out = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = parameters(node.args)
    return out


def parameters(args):
    plain = args.posonlyargs + args.args
    defaults = [None] * (len(plain) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(plain, defaults) if a.arg != "self"]


def runtime_methods():
    """name -> parameters for every public and protocol method of the class,
    read from the binding's own argument list: pybind11 lists it when a call
    does not match (the docstring's signature line is checked against it
    too, so the stub, the docstring and the binding agree)."""
    out = {}
    for name, member in vars(Database).items():
        if name.startswith("_") and name not in DUNDERS:
            continue
        func = getattr(member, "__func__", member)
        if not callable(func):
            continue
        out[name] = binding_parameters(name)
    return out


def binding_parameters(name):
    method = getattr(Database, name)
    with pytest.raises(TypeError) as err:
        method(no_such_argument=1)
    text = str(err.value)
    line = re.search(r"^\s*1\. \((.*)\) ->", text, re.M)
    assert line, text
    # "self: lumora.Database, query: object, top_k: object, filter: object = None"
    tree = ast.parse("def f(" + re.sub(r": [\w.]+", "", line.group(1)) + "): pass")
    return parameters(tree.body[0].args)


def docstring_parameters(name):
    first = getattr(Database, name).__doc__.splitlines()[0]
    tree = ast.parse("def " + first.replace("$self", "self") + ": pass")
    return parameters(tree.body[0].args)


def test_stubs_declare_exactly_the_runtime_methods():
    stub, runtime = stub_methods(), runtime_methods()
    assert sorted(stub) == sorted(runtime)


def agree(declared, binding):
    """Same names in the same order, same defaults; a declared default of
    `...` (a default the signature does not spell out, such as
    delete_batch's empty list) only says that there is one."""
    def shown(params, other):
        return [(n, o if d == "..." and o is not None else d) for (n, d), (_, o) in zip(params, other)]
    return len(declared) == len(binding) and shown(declared, binding) == binding


@pytest.mark.parametrize("name", sorted(n for n in vars(Database) if not n.startswith("_")) +
                         ["__enter__", "__exit__"])
def test_parameters_and_defaults_agree(name):
    binding = binding_parameters(name)
    assert agree(stub_methods()[name], binding), (stub_methods()[name], binding)
    assert agree(docstring_parameters(name), binding), (docstring_parameters(name), binding)


@pytest.mark.parametrize("name", sorted(n for n in vars(Database) if not n.startswith("_")))
def test_docstrings_state_parameters_returns_and_raises(name):
    doc = getattr(Database, name).__doc__
    for parameter, _ in binding_parameters(name):
        assert f"`{parameter}`" in doc or f"{parameter}:" in doc, (name, parameter)
    assert "Returns" in doc and "Raises" in doc, name


def test_the_handle_exposes_no_test_hook():
    assert [n for n in dir(Database) if n.startswith("_") and not n.startswith("__")] == []
    from lumora import _testing
    assert callable(_testing.fail_internally)


def mypy(*files):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--python-executable", sys.executable, "--show-error-codes", *files],
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def have_mypy():
    if subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian package python3-mypy; scripts/setup.sh installs it)")


def test_mypy_accepts_a_program_using_every_method(have_mypy):
    sample = os.path.join(HERE, "typing", "sample.py")
    source = open(sample, encoding="utf-8").read()
    # The sample must really call every method, or the check proves little.
    for name in stub_methods():
        if not name.startswith("__"):
            assert f".{name}(" in source, name
    result = mypy(sample)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_the_mistakes_the_stubs_exist_for(have_mypy):
    wrong = os.path.join(HERE, "typing", "wrong.py")
    expected = {i for i, line in enumerate(open(wrong, encoding="utf-8"), 1) if "# error:" in line}
    result = mypy(wrong)
    reported = {int(m.group(1)) for m in re.finditer(r"wrong\.py:(\d+): error:", result.stdout)}
    assert reported == expected, result.stdout


def test_the_sample_program_runs():
    # The typed sample is also a working program: the stubs describe calls
    # that succeed.
    result = subprocess.run([sys.executable, os.path.join(HERE, "typing", "sample.py")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
