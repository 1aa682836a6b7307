"""The type stubs name exactly what the module exports, so editors complete and check the truth."""

import ast
import pathlib

import vantor_exchange as vx


def stub_tree():
    return ast.parse((pathlib.Path(vx.__file__).parent / "_core.pyi").read_text())


def test_stubs_declare_every_public_name_and_no_other():
    declared = set()
    for node in stub_tree().body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    aliases = {"WordsLike", "Row", "RowLike", "__version__"}
    exported = {name for name in dir(vx) if not name.startswith("_")}
    assert declared - aliases == exported


def test_stub_methods_exist_on_their_classes():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(vx, node.name)
        for member in node.body:
            if isinstance(member, (ast.FunctionDef, ast.ClassDef)):
                assert hasattr(cls, member.name), f"{node.name}.{member.name}"
            elif isinstance(member, ast.AnnAssign) and not issubclass(cls, BaseException):
                assert hasattr(cls, member.target.id), f"{node.name}.{member.target.id}"


def test_signatures_name_real_types():
    # What help() shows: no pybind11 placeholder where an argument takes any object.
    for function in (vx.compile_phase, vx.phase_lower_bound, vx.replay_phase, vx.listing,
                     vx.write_phase, vx.render_phase, vx.Transfer.__init__):
        signature = function.__doc__.splitlines()[0]
        assert "handle" not in signature and ": object" not in signature, signature
    assert "transfers: Iterable[Transfer]" in vx.compile_phase.__doc__
    assert "source: int = 0, receivers: list[int] = []" in vx.Transfer.__init__.__doc__
