"""quillstem_core.pyi against the module itself: names, parameters, defaults, members, return types."""
import ast
import collections.abc
import inspect
import os
import types
import typing
from pathlib import Path

import pytest

import quillstem_core as qc

SOURCE_STUB = Path(__file__).resolve().parents[2] / "quillstem_core.pyi"
INSTALLED_STUB = Path(qc.__file__).with_name("quillstem_core.pyi")
STUB = SOURCE_STUB if SOURCE_STUB.exists() else INSTALLED_STUB
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
# The runtime names of the module: classes and functions (plus the private aliases of the stub).
TOP = {node.name: node for node in TREE.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
PY_TPFLAGS_BASETYPE = 1 << 10


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def params(fn):
    """Parameter names of a stub function, and the literal default of each (or a marker)."""
    a = fn.args
    assert not (a.posonlyargs or a.kwonlyargs or a.vararg or a.kwarg), fn.name
    defaults = [None] * (len(a.args) - len(a.defaults)) + a.defaults
    return [(arg.arg, d) for arg, d in zip(a.args, defaults)]


NO_DEFAULT = object()


def runtime_params(obj, drop_self):
    ps = list(inspect.signature(obj).parameters.values())
    if drop_self and ps and ps[0].name == "self" and ps[0].kind is ps[0].POSITIONAL_ONLY:
        ps = ps[1:]  # the "$self" of a method's text signature (not there for a class)
    for p in ps:
        assert p.kind is p.POSITIONAL_OR_KEYWORD, (obj, p)
    return [(p.name, NO_DEFAULT if p.default is p.empty else p.default) for p in ps]


def check_signature(stub_fn, runtime_obj, drop_self):
    stub = params(stub_fn)
    if drop_self:
        assert stub[0][0] == "self", stub_fn.name
        stub = stub[1:]
    runtime = runtime_params(runtime_obj, drop_self)
    assert [n for n, _ in stub] == [n for n, _ in runtime], stub_fn.name
    for (name, stub_default), (_, default) in zip(stub, runtime):
        if default is NO_DEFAULT:
            assert stub_default is None, f"{stub_fn.name}: {name} is required at run time"
        else:
            assert stub_default is not None, f"{stub_fn.name}: {name} has a default at run time"
            assert ast.literal_eval(stub_default) == default, f"{stub_fn.name}: default of {name}"
    # every parameter and the result are annotated
    for arg in stub_fn.args.args[1 if drop_self else 0:]:
        assert arg.annotation is not None, f"{stub_fn.name}: {arg.arg}"
    assert stub_fn.returns is not None, stub_fn.name


def test_module_doc_and_all():
    assert ast.get_docstring(TREE) == qc.__doc__
    declared = next(n for n in TREE.body if isinstance(n, ast.Assign) and ast.unparse(n.targets[0]) == "__all__")
    assert ast.literal_eval(declared.value) == qc.__all__
    public = {name for name in TOP if not name.startswith("_")}
    assert public == set(qc.__all__)
    runtime_public = {n for n in dir(qc) if not n.startswith("_")}
    assert runtime_public == set(qc.__all__)


@pytest.mark.parametrize("name", [n for n in qc.__all__ if not isinstance(getattr(qc, n), type)])
def test_function_signature(name):
    node = TOP[name]
    assert isinstance(node, ast.FunctionDef), name
    check_signature(node, getattr(qc, name), drop_self=False)


def test_runtime_names_and_binding():
    for name in qc.__all__:
        obj = getattr(qc, name)
        if isinstance(obj, type):
            assert (obj.__module__, obj.__name__, obj.__qualname__) == ("builtins", name, name)
        else:
            assert obj.__module__ == "quillstem_core" and obj.__self__ is qc and obj.__name__ == name


def stub_members(cls_node):
    """Methods and properties of a stub class (dunders apart): name -> (kind, nodes)."""
    members = {}
    for node in cls_node.body:
        if not isinstance(node, ast.FunctionDef) or node.name.startswith("__"):
            continue
        decs = decorators(node)
        if "property" in decs:
            members[node.name] = ("property", [node])
        elif any(d.endswith(".setter") for d in decs):
            members[node.name][1].append(node)
        else:
            members[node.name] = ("method", [node])
    return members


def sample_instance(cls):
    if cls is qc.ViterbiSpan:
        trie = qc.FastPrefixTrie()
        trie.insert("a", -1.0, 1)
        return qc.fast_viterbi_decode("a", trie, False)[0]
    return cls()


@pytest.mark.parametrize("name", [n for n in qc.__all__ if isinstance(getattr(qc, n), type)])
def test_class_surface(name):
    cls = getattr(qc, name)
    node = TOP[name]
    assert isinstance(node, ast.ClassDef), name
    # final exactly when the class cannot be subclassed
    assert ("final" in decorators(node)) == (not cls.__flags__ & PY_TPFLAGS_BASETYPE)

    runtime = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    members = stub_members(node)
    assert set(members) == set(runtime)
    instance = sample_instance(cls)
    for member, (kind, nodes) in members.items():
        value = runtime[member]
        if kind == "method" and "classmethod" in decorators(nodes[0]):
            assert isinstance(value, types.ClassMethodDescriptorType), member
            stub = ast.parse(ast.unparse(nodes[0])).body[0]
            assert stub.args.args[0].arg == "cls", member
            stub.args.args[0].arg = "self"  # bound to the class, it takes no first argument either
            check_signature(stub, getattr(cls, member), drop_self=True)
        elif kind == "method":
            assert isinstance(value, types.MethodDescriptorType), member
            check_signature(nodes[0], getattr(cls, member), drop_self=True)
        else:
            assert isinstance(value, types.GetSetDescriptorType), member
            assert nodes[0].returns is not None
            # a setter in the stub exactly when the attribute can be assigned
            writable = True
            try:
                setattr(instance, member, getattr(instance, member))
            except AttributeError:
                writable = False
            assert (len(nodes) == 2) == writable, member

    init = next((n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"), None)
    if cls is qc.ViterbiSpan:
        assert init is None  # not constructible from Python
        with pytest.raises(TypeError):
            cls()
    else:
        assert init is not None
        check_signature(init, cls, drop_self=True)


# ---- results against the annotated return types ------------------------------------

def matches(value, tp):
    """Whether `value` is an instance of the evaluated annotation `tp` (the forms the stub uses)."""
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if tp is None or tp is type(None):
        return value is None
    if origin in (types.UnionType, typing.Union):
        return any(matches(value, a) for a in args)
    if origin is list:
        return type(value) is list and all(matches(v, args[0]) for v in value)
    if origin is dict:
        return type(value) is dict and all(matches(k, args[0]) and matches(v, args[1]) for k, v in value.items())
    if origin is tuple:
        return type(value) is tuple and len(value) == len(args) and all(map(matches, value, args))
    if tp is float:
        return type(value) is float
    if tp is int:
        return type(value) is int
    return isinstance(value, tp)


def stub_namespace():
    ns = {"SupportsFloat": typing.SupportsFloat, "SupportsIndex": typing.SupportsIndex,
          "Iterable": collections.abc.Iterable, "Sequence": collections.abc.Sequence, "PathLike": os.PathLike}
    ns.update({n: getattr(qc, n) for n in qc.__all__ if isinstance(getattr(qc, n), type)})
    for node in TREE.body:  # the private aliases (__version__ is declared, not aliased)
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.target).startswith("_") and node.value:
            ns[ast.unparse(node.target)] = eval(ast.unparse(node.value), ns)
    return ns


def returns_of(node):
    return eval(ast.unparse(node.returns), stub_namespace())


def make_trie():
    trie = qc.FastPrefixTrie()
    for i, tok in enumerate(["a", "b", "ab", " ", "\u2581", "\u2581a", "\u2581b", "é"]):
        trie.insert(tok, -1.0 - 0.1 * len(tok), i)
    trie.insert("<0x7A>", -5.0, None)
    return trie


TEXTS = ["ab a", "é b", ""]
CALLS = {
    "fast_viterbi_decode": lambda t: qc.fast_viterbi_decode("abz", t, True),
    "fast_diagnostic_viterbi": lambda t: qc.fast_diagnostic_viterbi("ab", t, True),
    "fast_viterbi_decode_batch": lambda t: qc.fast_viterbi_decode_batch(["ab", "az", ""], t, True),
    "fast_encode_tokens_batch": lambda t: qc.fast_encode_tokens_batch(["ab", "b"], t, True),
    "fast_encode_ids_batch": lambda t: qc.fast_encode_ids_batch(["ab", "b"], t, True),
    "fast_encode_text_batch": lambda t: qc.fast_encode_text_batch(TEXTS, t),
    "fast_encode_text_native": lambda t: qc.fast_encode_text_native("ab a", t),
    "fast_encode_text_native_batch": lambda t: qc.fast_encode_text_native_batch(TEXTS, t),
    "fast_encode_text_native_ids": lambda t: qc.fast_encode_text_native_ids("ab a", t),
    "fast_encode_text_native_ids_batch": lambda t: qc.fast_encode_text_native_ids_batch(TEXTS, t),
    "fast_forward_backward_expectations": lambda t: qc.fast_forward_backward_expectations("ab", t, 2),
    "fast_normalize": lambda t: qc.fast_normalize(" A\u00a0b "),
    "fast_normalize_with_alignment": lambda t: qc.fast_normalize_with_alignment("\ufb01 x"),
    "fast_mine_ngrams": lambda t: qc.fast_mine_ngrams({"abc": 3, "ab": 1}, 2, {"ab"}),
    "fast_pre_tokenize": lambda t: qc.fast_pre_tokenize("hello world, 123!"),
    "fast_diagnostic_batch": lambda t: qc.fast_diagnostic_batch(TEXTS, t, True),
}


@pytest.mark.parametrize("name", [n for n in qc.__all__ if not isinstance(getattr(qc, n), type)])
def test_function_results_match_return_types(name):
    result = CALLS[name](make_trie())
    tp = returns_of(TOP[name])
    assert matches(result, tp), (name, result, tp)


def test_method_results_match_return_types(tmp_path):
    trie = make_trie()
    tok = qc.FastTokenizer([("a", -1.0, 1), ("b", -1.0, 2), ("\u2581", -1.0, 3)])
    span = qc.fast_viterbi_decode("a", trie, True)[0]
    instances = {"FastPrefixTrie": trie, "FastTokenizer": tok, "ViterbiSpan": span}
    calls = {
        ("FastPrefixTrie", "insert"): lambda: trie.insert("q", -1.0, None),
        ("FastPrefixTrie", "common_prefix_search"): lambda: trie.common_prefix_search("abc"),
        ("FastPrefixTrie", "contains"): lambda: trie.contains("ab"),
        ("FastPrefixTrie", "clear_seg_cache"): lambda: trie.clear_seg_cache(),
        ("FastPrefixTrie", "seg_cache_len"): lambda: trie.seg_cache_len(),
        ("FastTokenizer", "from_vocab"): lambda: tok.from_vocab([("a", -1.0, 1), ("\u2581", -1.0, 3)]),
        ("FastTokenizer", "encode"): lambda: tok.encode("a a"),
        ("FastTokenizer", "encode_batch"): lambda: tok.encode_batch(["a a", ""]),
        ("FastTokenizer", "encode_ids"): lambda: tok.encode_ids("a a"),
        ("FastTokenizer", "encode_ids_batch"): lambda: tok.encode_ids_batch(["a a", ""]),
        ("FastTokenizer", "decode"): lambda: tok.decode([1, 3, 1]),
        ("FastTokenizer", "decode_batch"): lambda: tok.decode_batch([[1, 3, 1], []]),
        ("FastTokenizer", "from_file"): lambda: qc.FastTokenizer.from_file(
            Path(__file__).resolve().parents[2] / "data" / "default_vocab.json"),
        ("FastTokenizer", "encode_nbest"): lambda: tok.encode_nbest("a a", 2),
        ("FastTokenizer", "encode_ids_nbest"): lambda: tok.encode_ids_nbest("a a", 2),
        ("FastTokenizer", "encode_sample"): lambda: tok.encode_sample("a a", seed=1),
        ("FastTokenizer", "encode_ids_sample"): lambda: tok.encode_ids_sample("a a", 0.5, -1, 1),
        ("FastTokenizer", "token_to_id"): lambda: tok.token_to_id("a"),
        ("FastTokenizer", "id_to_token"): lambda: tok.id_to_token(1),
        ("FastTokenizer", "get_vocab"): lambda: tok.get_vocab(),
        ("FastTokenizer", "save"): lambda: tok.save(tmp_path / "vocab.json"),
        ("FastTokenizer", "encode_with_offsets"): lambda: tok.encode_with_offsets("a a\u00e9"),
        ("FastTokenizer", "encode_ids_buffer"): lambda: tok.encode_ids_buffer(["a a", ""]),
    }
    seen = set()
    for cls_name, obj in instances.items():
        for member, (kind, nodes) in stub_members(TOP[cls_name]).items():
            tp = returns_of(nodes[0])
            if kind == "property":
                values = [getattr(obj, member)]
                if member == "max_subword_len":
                    values.append(qc.FastPrefixTrie(3).max_subword_len)
            else:
                values = [calls[(cls_name, member)]()]
            for value in values:
                assert matches(value, tp), (cls_name, member, value, tp)
            seen.add((cls_name, member))
    assert set(calls) <= seen


def test_installed_stub_is_the_source_stub():
    if not (SOURCE_STUB.exists() and INSTALLED_STUB.exists()):
        pytest.skip("needs both the source tree and an installed module")
    assert INSTALLED_STUB.read_text(encoding="utf-8") == SOURCE_STUB.read_text(encoding="utf-8")
