"""A griffe extension for the API reference: a stub file declares an
overloaded function by its overloads alone, with no implementation after
them, and griffe then keeps no member of that name. This makes the member
from the first overload (the one that carries the docstring in
_tavik-stubs) and hangs all the overloads on it."""

from __future__ import annotations

from typing import Any

import griffe


class StubOverloads(griffe.Extension):
    def on_module_members(self, *, mod: griffe.Module, **kwargs: Any) -> None:
        for name, overloads in list(mod.overloads.items()):
            if not overloads or name in mod.members:
                continue
            first = overloads[0]
            function = griffe.Function(
                name, lineno=first.lineno, endlineno=overloads[-1].endlineno,
                parameters=first.parameters, returns=first.returns, docstring=first.docstring,
                parent=mod)
            function.overloads = overloads
            mod.set_member(name, function)
            del mod.overloads[name]
