"""Checks the parameter lists of the type stub against the installed module.

stubtest compares names, kinds and properties, but the module's built-in methods carry no text
signature, so it cannot see their parameters. This script asks the methods themselves, by calls
whose arguments the interpreter's argument parsing refuses before a method body runs:
- more arguments than the stub gives: the refusal names the real count ("takes no arguments",
  "takes exactly one argument", "takes at most N arguments");
- fewer than the stub's required ones: the refusal names the next required parameter
  ("missing required argument 'name' (pos k)"), so every required name and position is checked;
- a one-argument method called with none must refuse it as such, and a method whose channel
  argument the handle decorator takes must raise IndexError when called without one.
The stub's optional parameters of keyword methods are not probed: a call that names them parses
and runs the method.

The decorated methods are probed on the handle of a channel that is opened and never connects
(no IOC needed: open returns the handle after its short settling sleep).

    python stubs/check_signatures.py [path/to/__init__.pyi]
"""
import ast
import inspect
import os
import re
import sys

import PyZirv

STUB = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "PyZirv-stubs", "__init__.pyi")
SENTINEL = object()  # refused by every conversion, should a probe ever reach a body
COUNT = re.compile(r"takes (?:no arguments|exactly one argument|(?:at most|exactly) (\d+) arguments?) \((\d+) given\)")
MISSING = re.compile(r"missing required argument '(\w+)' \(pos (\d+)\)")


def stub_methods(tree, cls):
    """(name, parameters without self, number of positional-only ones, number required)."""
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    functions = {}
    for f in node.body:
        if isinstance(f, ast.Assign) and isinstance(f.value, ast.Name) and f.value.id in functions:
            for target in f.targets:  # a second name: `monitor = monitorStart`
                functions[target.id] = functions[f.value.id]
            continue
        if not isinstance(f, ast.FunctionDef) or f.name.startswith("__"):
            continue
        if any(isinstance(d, ast.Name) and d.id == "property" or isinstance(d, ast.Attribute) for d in f.decorator_list):
            continue
        params = [a.arg for a in f.args.posonlyargs + f.args.args][1:]
        posonly = max(len(f.args.posonlyargs) - 1, 0)
        required = len(params) - len(f.args.defaults)
        if f.name in functions:  # overloads: the method takes what any of them takes
            required = min(required, functions[f.name][2])
        functions[f.name] = (params, posonly, required)
    for name, signature in functions.items():
        yield (name,) + signature


def refusal(call, *args):
    """The text of the TypeError or IndexError with which call(*args) is refused, else None."""
    try:
        call(*args)
    except (TypeError, IndexError) as e:
        return f"{type(e).__name__}: {e}"
    except Exception as e:  # noqa: BLE001 - a body ran: the stub allowed too much
        return f"ran: {type(e).__name__}: {e}"
    return "ran"


def check(name, call, params, posonly, required, decorated, lead):
    """Problems of one method; lead is the argument standing in for a decorated channel."""
    problems = []
    first = [lead] if decorated else []
    rest = params[1:] if decorated else params
    if decorated:
        if posonly < 1:
            problems.append("the channel argument of a decorated method must be positional-only")
        if not (refusal(call) or "").startswith("IndexError"):
            problems.append("no IndexError without the channel argument: not decorated")
    text = refusal(call, *first, *[SENTINEL] * (len(rest) + 1)) or ""
    m = COUNT.search(text)
    if not m:
        problems.append(f"more arguments than the stub's {len(params)} not refused by count: {text}")
    else:
        real = 0 if "no arguments" in text else 1 if "one argument" in text else int(m.group(1))
        if real != len(params):
            problems.append(f"takes {real} arguments, the stub {len(params)}")
        if ("no arguments" in text or "one argument" in text) and not decorated and posonly != len(params):
            problems.append("a method of no or one argument: its parameters must be positional-only")
    for k in range(len(first), required):
        text = refusal(call, *first, *[0] * (k - len(first))) or ""  # 0 converts to every number kind
        m = MISSING.search(text)
        if k == 0 and len(params) == 1 and posonly == 1 and "exactly one argument (0 given)" in text:
            continue
        if not m or m.group(1) != params[k] or int(m.group(2)) != k + 1:
            problems.append(f"required parameter {k + 1} is {params[k]!r} in the stub; the method says: {text}")
    return problems


def main():
    tree = ast.parse(open(STUB).read())
    c = PyZirv.CyZirv()
    lead = c.open("STUBCHECK:NEVER:CONNECTS")
    problems = []
    checked = 0
    objects = {"CyZirv": c, "pvdata": PyZirv.pvdata(), "pvctrl": PyZirv.pvctrl(), "pvgroup": PyZirv.pvgroup(),
               "channelInfo": PyZirv.channelInfo(), "monitorpolicy": PyZirv.monitorpolicy(),
               "BSData": PyZirv.BSData(), "ZirvException": PyZirv.ZirvException()}
    for cls, obj in objects.items():
        for name, params, posonly, required in stub_methods(tree, cls):
            decorated = type(inspect.getattr_static(type(obj), name)).__name__ == "verify_handlepv_closure"
            for p in check(name, getattr(obj, name), params, posonly, required, decorated, lead):
                problems.append(f"{cls}.{name}: {p}")
            checked += 1
    c.close(lead)
    for p in problems:
        print(p)
    print(f"{checked} methods checked against the stub, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
