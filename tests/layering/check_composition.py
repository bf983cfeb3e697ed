#!/usr/bin/env python3
"""Fails when a library makes, keeps or reaches a live object of its own.

The application's wiring (src/app) is the one place where the process's services, stores and
thread pools are made; every library is handed what it works with. Below src/app this check reads
every declaration (a C++ tokenizer and the scopes its braces open, not a pattern of one form) and
fails on each way a library can still make one for itself:

- an object that lives as long as the process: at file or namespace scope, a static member, a
  static or thread_local local of a function (so a free function or an accessor returning a
  static, defined in a header or not), or Q_GLOBAL_STATIC;
- an accessor: a static (or, in a header, free) function of no arguments that hands out something
  mutable by reference or pointer, or a class's function of no arguments handing out an instance
  of that class;
- an installer: a static function that keeps a handed object (install(), set…(), register…());
- a default argument that fills in a live object (a reference, a pointer, a made object);
- a thread pool of its own (Qt's or the platform's ThreadPool, by its name, an alias or a
  subclass), or work put on a process-wide pool without naming a pool (the shared ThreadPool,
  QtConcurrent by any name, a continuation launched asynchronously);
- the application object's children or properties reached, or an object parented to it;
- an object or accessor only declared in the library and defined in src/app.

Constant data is not a service: a constexpr object, a const one holding no pointer or reference,
or a pointer to const text initialized with literals, is allowed. What is process-wide by nature
(the kernel's answer, a library's one-time set-up) is kept with a comment saying so
(`process-wide:` on the line or in the comment directly above it: one comment keeps one
declaration); every file that keeps one must be listed in ARCHITECTURE.md's "Process-wide by
nature" table, and every file listed there must keep one. A thread's own (`per-thread:`) keeps
only a thread_local.

usage: check_composition.py SRC_ROOT [ARCHITECTURE_MD]
       check_composition.py --planted PLANTED_ROOT ARCHITECTURE_MD   (its self-test: every line marked
       `planted:` reported, and nothing else)
"""
import pathlib
import re
import sys

TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
      | (?P<number>\.?\d[\w.']*)
      | (?P<word>[A-Za-z_]\w*)
      | (?P<punct>::|->|&&|\|\||<=>|<<=|>>=|[-+*/%&|^!=<>]=|\+\+|--|\.\.\.|\S)""",
    re.S | re.X,
)
PREPROCESSOR = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
KEEP = re.compile(r"process-wide:|per-thread:", re.I)
ACCESS = {"public", "private", "protected", "signals", "slots", "Q_SLOTS", "Q_SIGNALS"}
SPECIFIERS = {"static", "inline", "constexpr", "constinit", "extern", "thread_local", "mutable", "virtual", "explicit",
              "friend", "const", "volatile", "typename", "unsigned", "signed"}
QUALIFIERS_AFTER = {"const", "noexcept", "override", "final", "volatile", "&", "&&", "mutable"}
INSTALLER = re.compile(r"^(install|setInstance|setShared|setStore|setDefault|setGlobal|register|provide|use)[A-Z]?\w*$")
BUILTIN = {"void", "bool", "char", "short", "int", "long", "float", "double", "unsigned", "signed", "auto", "size_t",
           "qint64", "quint64", "qint32", "quint32", "qsizetype", "int64_t", "uint64_t", "uint8_t", "int32_t", "uint32_t"}
MADE = re.compile(r"^(new|make_unique|make_shared|globalInstance|instance)$")
# Qt's macros that define an object kept for the whole process.
GLOBAL_STATICS = {"Q_GLOBAL_STATIC", "Q_GLOBAL_STATIC_WITH_ARGS", "Q_APPLICATION_STATIC", "Q_LOGGING_CATEGORY"}
# A Qt macro invoked at a statement's start: it needs no semicolon, so it is a statement of its own.
QT_MACRO = re.compile(r"^QT?_[A-Z0-9_]+$")
# The thread pools: Qt's, and the platform's own (platform/threads/ThreadPool), which took its place.
POOLS = ("QThreadPool", "ThreadPool")
# What QtConcurrent runs on a pool: without one named first, on Qt's process-wide pool.
CONCURRENT = {"run", "task", "map", "mapped", "mappedReduced", "filter", "filtered", "filteredReduced"}
APPLICATIONS = {"QCoreApplication", "QGuiApplication", "QApplication"}
LITERAL = {"=", "{", "}", ",", "nullptr"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return self.text


def tokenize(text):
    """The tokens of `text` (strings as one token) and the lines that hold a keeping comment."""
    text = PREPROCESSOR.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    tokens, comments, line, last = [], {}, 1, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", last, m.start())
        last = m.start()
        kind = m.lastgroup if m.lastgroup != "delim" else "string"
        if kind == "comment":
            for offset, part in enumerate(m.group(0).split("\n")):
                found = KEEP.search(part)
                comments[line + offset] = comments.get(line + offset) or (found.group(0).lower().rstrip(":") if found else None)
        else:
            tokens.append(Token(kind, m.group(0) if kind != "string" else '""', line))
    return tokens, comments


def qualifies_pool(tokens, k, pools):
    """Whether the token at `k` is the `harkwell` or `::` of harkwell::<a pool type>."""
    first = k if tokens[k].text == "harkwell" else k - 1
    return (0 <= first and first + 2 < len(tokens) and tokens[first].text == "harkwell" and tokens[first + 1].text == "::"
            and tokens[first + 2].text in pools)


def statement_head(tokens, i):
    """The index of the first token of the statement holding the token at `i`."""
    while i > 0 and tokens[i - 1].text not in (";", "{", "}"):
        i -= 1
    return i


def opening_brace(tokens, i):
    """The index of the brace that the one at `i` closes."""
    depth = 0
    for j in range(i, -1, -1):
        depth += {"}": 1, "{": -1}.get(tokens[j].text, 0)
        if depth == 0:
            return j
    return 0


def kept(comments, code_lines, tokens, first, last):
    """The keeping comment's word (process-wide, per-thread) when one is on the statement's lines or
    in the comment directly above it: one comment keeps the one declaration it explains, so that one
    added later beside it is not kept unseen. A function's static is also kept by the comment above
    the type it is of, defined just before it, or above its function when it is the first thing the
    function does (an accessor)."""
    def above(line):
        line -= 1
        while line >= 1 and line in comments and line not in code_lines:
            if comments[line]:
                return comments[line]
            line -= 1
        return None

    head = statement_head(tokens, first)
    for line in range(tokens[head].line, tokens[last].line + 1):
        if comments.get(line):
            return comments[line]
    found = above(tokens[head].line)
    if found or head == 0:
        return found
    before = head - 1
    if tokens[before].text == ";" and before > 0 and tokens[before - 1].text == "}":
        # struct Owner { … }; static Owner* const owner = …;
        type_head = statement_head(tokens, opening_brace(tokens, before - 1))
        if any(t.text in ("struct", "class") for t in tokens[type_head:before]):
            return above(tokens[type_head].line)
    if tokens[before].text == "{":
        # Type& accessor() { static Type object; … }
        function_head = statement_head(tokens, before)
        if "(" in [t.text for t in tokens[function_head:before]]:
            return above(tokens[function_head].line)
    return None


def matching(tokens, i):
    """The index of the bracket closing the one at `i`."""
    pairs = {"{": "}", "(": ")", "[": "]"}
    opening, closing, depth = tokens[i].text, pairs[tokens[i].text], 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens) - 1


def top_level(stmt):
    """The statement's tokens with the depth of parentheses, brackets and template angles each is at."""
    depth, angle, out = 0, 0, []
    for i, t in enumerate(stmt):
        if t.text in "([":
            out.append((t, depth, angle))
            depth += 1
            continue
        if t.text in ")]":
            depth -= 1
        elif depth == 0 and t.text == "<" and i > 0 and stmt[i - 1].kind == "word" and stmt[i - 1].text != "operator":
            angle += 1
        elif depth == 0 and t.text == ">" and angle:
            angle -= 1
        elif depth == 0 and t.text == ">>" and angle:
            angle = max(0, angle - 2)
        out.append((t, depth, angle))
    return out


def without_template_head(stmt):
    while stmt and stmt[0].text in ("template", "[[", "__attribute__", "Q_REQUIRED_RESULT", "Q_INVOKABLE", "Q_OBJECT",
                                    "Q_GADGET", "Q_DISABLE_COPY", "Q_DISABLE_COPY_MOVE", "Q_PROPERTY", "Q_ENUM"):
        if stmt[0].text == "template" and len(stmt) > 1 and stmt[1].text == "<":
            depth = 0
            for j in range(1, len(stmt)):
                depth += {"<": 1, ">": -1, ">>": -2}.get(stmt[j].text, 0)
                if depth <= 0:
                    stmt = stmt[j + 1:]
                    break
            else:
                return []
        elif len(stmt) > 1 and stmt[1].text == "(":
            stmt = stmt[matching(stmt, 1) + 1:]
        else:
            stmt = stmt[1:]
    return stmt


def split_params(tokens):
    """The parameters between a pair of parentheses, split at their top-level commas."""
    params, current, depth, angle = [], [], 0, 0
    for t in tokens:
        if t.text in "([{":
            depth += 1
        elif t.text in ")]}":
            depth -= 1
        elif depth == 0 and t.text == "<":
            angle += 1
        elif depth == 0 and t.text == ">" and angle:
            angle -= 1
        if t.text == "," and depth == 0 and angle == 0:
            params.append(current)
            current = []
        else:
            current.append(t)
    if current:
        params.append(current)
    return params


def holds_mutable_handle(type_tokens):
    """True when a type reaches something mutable: a reference, a pointer to non-const, a smart pointer."""
    texts = [t.text for t in type_tokens]
    if any(name in texts for name in ("unique_ptr", "shared_ptr", "QSharedPointer", "QPointer", "weak_ptr", "QScopedPointer")):
        return True
    for i, text in enumerate(texts):
        if text in ("&", "&&"):
            return "const" not in texts[:i]
        if text == "*":
            return "const" not in texts[:i] or (i + 1 < len(texts) and texts[i + 1] != "const")
    return False


def is_constant(specifiers_and_type, initializer):
    texts = [t.text for t in specifiers_and_type]
    if "constexpr" in texts:
        return True
    if "const" not in texts:
        return False
    if holds_mutable_handle(specifiers_and_type):
        # A pointer to const text set to literals ("…", a table of them) points at nothing live.
        pointee_const = "*" in texts and "const" in texts[:texts.index("*")] and "&" not in texts
        literals = initializer and all(t.kind in ("string", "number") or t.text in LITERAL for t in initializer)
        return bool(pointee_const and literals and not any(t.text in ("unique_ptr", "shared_ptr", "QSharedPointer", "QPointer",
                                                                       "weak_ptr", "QScopedPointer") for t in specifiers_and_type))
    # A const object made from a call may still be what a pointer reaches.
    return not any(MADE.match(t.text) for t in initializer)


class Reader:
    def __init__(self, path, rel, tree):
        self.rel = rel
        self.header = path.suffix == ".h"
        text = path.read_text(errors="replace")
        tokens, self.comments = tokenize(text)
        # The platform's pool by its namespace (harkwell::ThreadPool) reads as by its name alone.
        self.tokens = [t for k, t in enumerate(tokens)
                       if not (t.text in ("harkwell", "::") and qualifies_pool(tokens, k, tree.pool_types))]
        self.code_lines = {t.line for t in self.tokens}
        self.tree = tree
        self.pool_names, self.pool_types = tree.pool_names, tree.pool_types
        # The names QtConcurrent goes by here: its own, an alias, and none at all after `using namespace`.
        self.concurrent = {"QtConcurrent"} | set(re.findall(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?QtConcurrent\s*;", text))
        self.bare_concurrent = re.search(r"\busing\s+namespace\s+(?:::)?QtConcurrent\s*;", text) is not None
        self.faults = []  # (line, text, kept, thread_local)
        self.instances, self.mutating, self.value = [], False, False  # the class being read: its own-instance functions, a changing one, compared as a value

    def fault(self, first, last, text, thread=False):
        self.faults.append((self.tokens[first].line, text, kept(self.comments, self.code_lines, self.tokens, first, last),
                            thread))

    # --- scopes ---------------------------------------------------------------------------------

    def read(self):
        self.scope(0, len(self.tokens), "namespace", None)
        return self.faults

    def scope(self, start, end, kind, class_name):
        """Reads the declarations of a namespace or class body between `start` and `end`."""
        tokens, i, first = self.tokens, start, start
        while i < end:
            t = tokens[i]
            if i == first and QT_MACRO.match(t.text) and i + 1 < end and tokens[i + 1].text == "(":
                close = matching(tokens, i + 1)
                if t.text in GLOBAL_STATICS:
                    self.fault(i, close, f"an object kept for the whole process ({t.text}); make it in src/app and hand it down")
                i, first = close + 1, close + 1
                continue
            if t.text in ("(", "["):
                # A parameter's default or an attribute opens no scope; a lambda inside is read.
                close = matching(tokens, i)
                self.body(i + 1, close)
                i = close + 1
                continue
            if t.text == "{":
                stmt = tokens[first:i]
                what = self.opening(stmt)
                close = matching(tokens, i)
                if what == "namespace":
                    self.scope(i + 1, close, "namespace", None)
                    i, first = close + 1, close + 1
                    continue
                if what == "class":
                    outer = (self.instances, self.mutating, self.value)
                    self.instances, self.mutating, self.value = [], False, False
                    name = next((s.text for s, n in zip(stmt, stmt[1:] + [t])
                                 if s.kind == "word" and n.text in ("{", ":", "final")
                                 and s.text not in ("public", "private", "protected", "final")), None)
                    self.scope(i + 1, close, "struct" if any(s.text == "struct" for s in stmt) else "class", name)
                    # A class whose objects change (a store, a service) handing out one of its own
                    # from no arguments hands out the process's; a value's named constants do not.
                    # A value compared as one (==) is made afresh by its named constructors.
                    if self.mutating and not self.value:
                        for a, b, function in self.instances:
                            self.fault(a, b, f"{function}() hands out the process's own {name}; make it in src/app and hand it down")
                    self.instances, self.mutating, self.value = outer
                    i, first = close + 1, close + 1  # a class body's declarators, if any, are not read
                    continue
                if what == "function":
                    self.function_declaration(first, i - 1, kind, class_name, has_body=True)
                    self.body(i + 1, close)
                    i, first = close + 1, close + 1
                    continue
                self.body(i + 1, close)  # a lambda in an initializer is read as a function
                i = close + 1  # an initializer or an enum's list: part of the statement
                continue
            if t.text == ";":
                if first < i:
                    self.declaration(first, i - 1, kind, class_name)
                i, first = i + 1, i + 1
                continue
            if t.text == ":" and i > first and tokens[i - 1].text in ACCESS and i - 1 == first:
                i, first = i + 1, i + 1
                continue
            if t.text in ACCESS and i + 1 < end and tokens[i + 1].text == ":":
                first = i
            i += 1

    def opening(self, stmt):
        """What the brace after `stmt` opens: a namespace, a class, a function's body or an initializer."""
        texts = [t.text for t in stmt]
        if not texts:
            return "initializer"
        if texts[0] == "namespace" or texts[:2] == ["inline", "namespace"] or (texts[0] == "extern" and len(texts) == 2):
            return "namespace"
        body = without_template_head(stmt)
        btexts = [t.text for t in body]
        levels = top_level(body)
        if "enum" in btexts[:2]:
            return "enum"
        if any(t.text in ("class", "struct", "union") and d == 0 and a == 0 for t, d, a in levels) and "(" not in btexts:
            return "class"
        if any(t.text == "=" and d == 0 and a == 0 for t, d, a in levels):
            return "initializer"
        if "(" not in btexts:
            return "initializer"
        # A constructor's member initializers: a brace after a member's name initializes it.
        closes = [k for k, (t, d, a) in enumerate(levels) if t.text == ")" and d == 0]
        if closes:
            after = [t.text for t, d, a in levels[closes[0] + 1:]]
            if after and after[0] == ":" and btexts[-1] not in (")", "}") and stmt[-1].kind == "word":
                return "initializer"
        return "function"

    # --- declarations ---------------------------------------------------------------------------

    def declaration(self, first, last, kind, class_name):
        stmt = without_template_head(self.tokens[first:last + 1])
        if not stmt:
            return
        texts = [t.text for t in stmt]
        if kind in ("class", "struct") and any(a == "operator" and b in ("==", "<=>") for a, b in zip(texts, texts[1:])):
            self.value = True  # compared as a value, as a store or a service never is
            return
        if texts[0] in ("using", "typedef", "friend", "static_assert", "namespace", "enum", "return") or texts[0] in ACCESS:
            return
        if texts[0] in ("class", "struct", "union") and "{" not in texts and "(" not in texts:
            return  # a forward declaration
        if texts[0] == "extern" and "=" not in texts and "(" not in texts:
            # Declares what another file (or the C library) defines: a definition in a library is
            # read there, one in the application's wiring is the library reaching the process's own.
            name = next((t.text for t in reversed(stmt) if t.kind == "word"), None)
            if name in self.tree.app_objects and not is_constant(stmt, []):
                self.fault(first, last, f"an object of the application's wiring ({name}) reached by its name; "
                                        "let the application hand it down")
            return
        if self.is_function(stmt, kind):
            self.function_declaration(first, last, kind, class_name, has_body=False)
            return
        self.variable(stmt, first, last, kind)

    def is_function(self, stmt, kind):
        levels = top_level(stmt)
        opening = next((k for k, (t, d, a) in enumerate(levels) if t.text == "(" and d == 0 and a == 0), None)
        if opening is None:
            return False
        if any(t.text in ("=", "{") and d == 0 and a == 0 for t, d, a in levels[:opening]):
            return False
        if opening == 0 or stmt[opening - 1].kind != "word" and stmt[opening - 1].text not in (">", ")", "]"):
            return False
        if kind in ("class", "struct"):
            return True
        # At namespace scope a parenthesized initializer holds values, a declaration parameters.
        inside = stmt[opening + 1:matching(stmt, opening)]
        for param in split_params(inside):
            levels = top_level(param)
            param = param[:next((k for k, (t, d, a) in enumerate(levels) if t.text == "=" and d == 0), len(param))]
            if not param:
                return False
            if any(t.kind in ("string", "number") for t in param):
                return False
            if len(param) == 1 and param[0].kind == "word" and param[0].text not in BUILTIN and not param[0].text[0].isupper():
                return False
            if any(t.text in (".", "->", "+", "-") for t in param):
                return False
        return True

    def variable(self, stmt, first, last, kind):
        texts = [t.text for t in stmt]
        levels = top_level(stmt)
        split = next((k for k, (t, d, a) in enumerate(levels) if t.text in ("=", "{", "(") and d == 0 and a == 0), len(stmt))
        declared, initializer = stmt[:split], stmt[split:]
        if kind in ("class", "struct") and "static" not in texts and "thread_local" not in texts:
            if self.is_pool_value(declared):
                self.fault(first, last, "a thread pool of its own; let the application's wiring make it and hand it down")
            return
        if self.is_pool_value(declared):
            self.fault(first, last, "a thread pool of its own; let the application's wiring make it and hand it down")
            return
        if is_constant(declared, initializer):
            return
        what = "a static member object" if kind in ("class", "struct") else "an object at file scope"
        self.fault(first, last, f"{what} ({declared[-1].text}) lives as long as the process; make it in src/app and hand it down",
                   thread="thread_local" in texts)

    def is_pool_value(self, declared):
        texts = [t.text for t in declared]
        i = next((k for k, text in enumerate(texts) if text in self.pool_types), None)
        if i is None:
            return False
        rest = texts[i + 1:-1]
        return "&" not in rest and "*" not in rest

    def function_declaration(self, first, last, kind, class_name, has_body):
        stmt = self.tokens[first:last + 1]
        body = without_template_head(stmt)
        levels = top_level(body)
        opening = next((k for k, (t, d, a) in enumerate(levels) if t.text == "(" and d == 0 and a == 0), None)
        if opening is None or opening == 0:
            return
        closing = matching(body, opening)
        name = body[opening - 1].text
        returned = [t for t in body[:opening - 1] if t.text not in ("inline", "explicit", "virtual", "constexpr")]
        params = split_params(body[opening + 1:closing])
        is_static = any(t.text == "static" for t in returned)
        after = [t.text for t in body[closing + 1:]]
        if kind in ("class", "struct") and opening >= 2 and body[opening - 2].text == "operator" \
                and body[opening - 1].text in ("==", "<=>"):
            self.value = True  # defined in the class
        if kind in ("class", "struct") and not is_static and name not in (class_name, "operator") \
                and not (opening >= 2 and body[opening - 2].text in ("~", "operator")) and "const" not in after[:3] \
                and "=" not in after[:2]:
            self.mutating = True
        returned = [t for t in returned if t.text != "static" and t.text != "[[" and t.text != "nodiscard" and t.text != "]]"]
        for param in params:
            self.default_argument(param, first, last)
        no_arguments = not params or [t.text for t in params[0]] == ["void"]
        at_class = kind in ("class", "struct")
        if name == "operator" or (len(body) > opening - 2 >= 0 and body[opening - 2].text == "operator"):
            return
        only_declared = kind == "namespace" and not has_body and (self.header or name in self.tree.app_functions)
        if no_arguments and returned and (is_static and at_class or only_declared):
            if holds_mutable_handle(returned):
                self.fault(first, last, f"{name}() hands out a shared object; make it in src/app and hand it down")
                return
            if at_class and [t.text for t in returned] == [class_name]:
                self.instances.append((first, last, name))
        if is_static and at_class and INSTALLER.match(name):
            if any(holds_mutable_handle(p[:-1] if len(p) > 1 else p) for p in params):
                self.fault(first, last, f"{name}() keeps a process-wide object; hand it through a constructor")

    def default_argument(self, param, first, last):
        levels = top_level(param)
        equals = next((k for k, (t, d, a) in enumerate(levels) if t.text == "=" and d == 0 and a == 0), None)
        if equals is None:
            return
        declared, value = param[:equals], param[equals + 1:]
        values = [t.text for t in value]
        null = values in (["nullptr"], ["NULL"], ["0"], ["{", "}"])
        made = any(MADE.match(v) for v in values)
        called = any(values[k] == "::" and k + 3 < len(values) and values[k + 2:k + 4] == ["(", ")"]
                     and values[k + 1] in self.tree.accessors for k in range(len(values)))
        if (holds_mutable_handle(declared) and not null) or made or (called and any(t.text == "&" for t in declared)):
            self.fault(first, last, f"a default argument fills in a live object ({' '.join(values)}); let the caller hand it in")

    # --- function bodies ------------------------------------------------------------------------

    def body(self, start, end):
        tokens, i = self.tokens, start
        while i < end:
            t = tokens[i]
            begin = self.statement_start(i, start) if t.text in ("static", "thread_local") else None
            if begin is not None:
                close = i
                while close < end and tokens[close].text != ";":
                    close = matching(tokens, close) + 1 if tokens[close].text in "({[" else close + 1
                stmt = tokens[begin:close]
                levels = top_level(stmt)
                split = next((k for k, (s, d, a) in enumerate(levels) if s.text in ("=", "{", "(") and d == 0 and a == 0), len(stmt))
                if self.is_pool_value(stmt[:split]):
                    self.fault(i, close - 1, "a thread pool of its own; let the application's wiring make it and hand it down")
                elif not is_constant(stmt[:split], stmt[split:]):
                    self.fault(i, close - 1, f"a function's static ({stmt[split - 1].text}) lives as long as the process; "
                                             "make it in src/app and hand it down",
                               thread=any(s.text == "thread_local" for s in stmt[:split]))
                i += 1  # its initializer is read too
                continue
            self.use(i)
            i += 1
        self.uses_outside = None

    def statement_start(self, i, start):
        """Where the declaration whose `static` (or thread_local) is at `i` starts, when it starts a
        declaration: before it only specifiers and attributes (const static, [[maybe_unused]] static)."""
        tokens, j = self.tokens, i
        while j > start:
            before = tokens[j - 1].text
            if before in ("const", "constexpr", "constinit", "inline", "volatile", "static", "thread_local"):
                j -= 1
            elif before == "]" and j - 2 >= start and tokens[j - 2].text == "]":
                depth, k = 0, j - 1
                while k >= start:
                    depth += {"]": 1, "[": -1}.get(tokens[k].text, 0)
                    if depth == 0:
                        break
                    k -= 1
                j = k
            elif before == ")" and j - 1 > start:
                opening = next((k for k in range(j - 2, start - 1, -1) if tokens[k].text == "(" and matching(tokens, k) == j - 1), None)
                if opening is None or opening == 0 or tokens[opening - 1].text != "alignas":
                    break
                j = opening - 1
            else:
                break
        if j == start or tokens[j - 1].text in (";", "{", "}", ")", ":"):
            return j
        return None

    def application(self, i):
        """The index just past the application object named at `i` (qApp, QCoreApplication::instance()), or None."""
        tokens = self.tokens
        if tokens[i].text == "qApp":
            return i + 1
        if tokens[i].text in APPLICATIONS and [t.text for t in tokens[i + 1:i + 5]] == ["::", "instance", "(", ")"]:
            return i + 5
        return None

    def chained_pool(self, close):
        """Whether the call chain after the bracket at `close` names a pool (…).onThreadPool(pool)."""
        tokens, k = self.tokens, close + 1
        while k + 2 < len(tokens) and tokens[k].text == "." and tokens[k + 1].kind == "word":
            if tokens[k + 1].text == "onThreadPool":
                return True
            k += 2
            if tokens[k].text == "(":
                k = matching(tokens, k) + 1
        return False

    def names_pool(self, param):
        """Whether a call's first argument is a pool: a name or a call the sources declare as one."""
        if not param or param[0].text == "[":
            return False  # a lambda, whatever it captures
        return any(t.kind == "word" and t.text in self.pool_names for t in param)

    def use(self, i):
        tokens = self.tokens
        texts = lambda a, b: [t.text for t in tokens[a:b]]
        pools = self.pool_types
        if texts(i, i + 3) == ["QThreadPool", "::", "globalInstance"]:
            self.fault(i, i + 2, "Qt's process-wide pool used directly; run the work on a pool handed down")
        elif texts(i, i + 3) == ["ThreadPool", "::", "shared"] and tokens[i - 1].text != "::":
            self.fault(i, i + 2, "the process's shared pool used directly; run the work on a pool handed down")
        elif tokens[i].text in pools and i + 2 < len(tokens) and tokens[i + 1].kind == "word" \
                and tokens[i + 2].text in (";", "{", "(") and tokens[i - 1].text not in ("::", "<", "new", ","):
            self.fault(i, i + 1, "a thread pool of its own; let the application's wiring make it and hand it down")
        elif tokens[i].text in pools and i + 1 < len(tokens) and tokens[i + 1].text in ("(", "{") \
                and tokens[i - 1].text in ("=", "return", "(", ",", "{"):
            self.fault(i, i + 1, "a thread pool made below src/app; let the application's wiring make it")
        elif tokens[i].text == "new" and i + 1 < len(tokens) and tokens[i + 1].text in pools:
            self.fault(i, i + 1, "a thread pool made below src/app; let the application's wiring make it")
        elif tokens[i].text in ("make_unique", "make_shared") and i + 2 < len(tokens) and tokens[i + 1].text == "<" \
                and tokens[i + 2].text in pools:
            self.fault(i, i + 2, "a thread pool made below src/app; let the application's wiring make it")
        elif texts(i, i + 3) == ["Launch", "::", "Async"]:
            self.fault(i, i + 2, "a continuation launched on Qt's process-wide pool; hand .then() the pool to run on")
        elif self.concurrent_call(i):
            name_at = i + 2 if tokens[i + 1].text == "::" else i
            close = matching(tokens, name_at + 1)
            params = split_params(tokens[name_at + 2:close])
            if not (params and self.names_pool(params[0])) and not self.chained_pool(close):
                self.fault(i, close, f"QtConcurrent's {tokens[name_at].text} without a pool runs on Qt's process-wide pool; "
                                     "hand it the pool to run on")
        elif (end := self.application(i)) is not None:
            if end + 1 < len(tokens) and tokens[end].text in ("->", ".") \
                    and tokens[end + 1].text in ("findChild", "findChildren", "property"):
                self.fault(i, end + 1, "the application object's children or properties reached from a library; "
                                       "let the application hand the object down")
            elif self.parented_to_application(i):
                self.fault(i, end - 1, "an object parented to the application lives as long as the process; "
                                       "give it an owner of the library's own")

    def concurrent_call(self, i):
        tokens = self.tokens
        if i + 3 < len(tokens) and tokens[i].text in self.concurrent and tokens[i + 1].text == "::" \
                and tokens[i + 2].text in CONCURRENT and tokens[i + 3].text == "(":
            return tokens[i - 1].text != "::"
        # After `using namespace QtConcurrent`, a call of one of its names by itself.
        return (self.bare_concurrent and tokens[i].text in CONCURRENT and i + 1 < len(tokens) and tokens[i + 1].text == "("
                and tokens[i - 1].text not in (".", "->", "::") and tokens[i - 1].kind != "word")

    def parented_to_application(self, i):
        """Whether the application object at `i` is handed to a made object (new X(…, qApp)) or to setParent()."""
        tokens, depth = self.tokens, 0
        for k in range(i - 1, max(i - 200, 0), -1):
            text = tokens[k].text
            if text in (")", "]", "}"):
                depth += 1
            elif text in ("(", "[", "{"):
                if depth == 0:
                    before = tokens[k - 1].text if k else ""
                    if before == "setParent":
                        return True
                    # new X(…) or new X<T>(…): the call's name follows `new`.
                    j = k - 1
                    while j > 0 and tokens[j].text in (">", ">>") and "<" in [t.text for t in tokens[max(j - 8, 0):j]]:
                        j = next(m for m in range(j - 1, -1, -1) if tokens[m].text == "<") - 1
                    while j > 1 and tokens[j - 1].text == "::":
                        j -= 2
                    return j > 0 and tokens[j - 1].text == "new"
                depth -= 1
            elif text in (";",) and depth == 0:
                return False
        return False


class Tree:
    """What the check needs to know of the whole tree: the pools' types and names, the functions
    that hand out a reference or pointer, and what the application's wiring defines."""

    def __init__(self, root):
        texts = {path: path.read_text(errors="replace") for path in sorted(root.rglob("*")) if path.suffix in (".h", ".cpp")}
        everything = "\n".join(texts.values())
        # A pool by another name: an alias of Qt's or the platform's pool, or a class made from one.
        self.pool_types = set(POOLS)
        pool = r"(?:::)?(?:harkwell\s*::\s*)?(?:QThreadPool|ThreadPool)"
        self.pool_types |= set(re.findall(rf"\busing\s+(\w+)\s*=\s*{pool}\s*;", everything))
        self.pool_types |= set(re.findall(rf"\btypedef\s+{pool}\s+(\w+)\s*;", everything))
        self.pool_types |= set(re.findall(rf"\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?:\s*(?:public\s+)?{pool}\b",
                                          everything))
        types = "|".join(sorted(self.pool_types))
        # Every name the sources declare as a pool (a member, a parameter, a local, a function handing one out).
        self.pool_names = set(re.findall(rf"\b(?:{types})\s*(?:[&*]|\bconst\b|\s)\s*(\w+)", everything)) - {"const"}
        self.accessors = set(re.findall(r"[&*]\s*(?:\w+\s*::\s*)*(\w+)\s*\(\s*(?:void)?\s*\)", everything))
        app = "\n".join(text for path, text in texts.items() if path.relative_to(root).parts[0] == "app")
        app = re.sub(r"^[ \t]*extern\b[^;]*;", "", app, flags=re.M)
        self.app_functions = set(re.findall(r"\b(\w+)\s*\(\s*(?:void)?\s*\)\s*(?:noexcept\s*)?\{", app))
        self.app_objects = set(re.findall(r"\b(\w+)\s*(?:\[[^\]]*\]\s*)?(?:=[^=]|\{|;)", app))


def listed_files(architecture):
    """The files ARCHITECTURE.md's "Process-wide by nature" table lists."""
    lines = pathlib.Path(architecture).read_text().splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip("# ").lower() == "process-wide by nature"), None)
    if start is None:
        return None
    listed = set()
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            listed.update(re.findall(r"`([\w/.]+\.(?:h|cpp))`", line.split("|")[1]))
    return listed


def faults(root, architecture=None):
    """The faults, each as (file, line, text); a file the map gets wrong has line 0."""
    root = pathlib.Path(root)
    tree = Tree(root)
    found, keeping = [], {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.relative_to(root).parts[0] == "app":
            continue
        rel = path.relative_to(root).as_posix()
        for line, text, keeper, thread in Reader(path, rel, tree).read():
            if keeper == "process-wide":
                keeping.setdefault(rel, line)
            elif keeper != "per-thread" or not thread:  # a thread's own is a thread_local, nothing else
                found.append((rel, line, text))
    if architecture:
        listed = listed_files(architecture)
        if listed is None:
            found.append((architecture, 0, "no \"Process-wide by nature\" table"))
        else:
            found += [(rel, keeping[rel], "keeps a process-wide object that ARCHITECTURE.md's \"Process-wide by nature\" "
                                          "does not list") for rel in sorted(set(keeping) - listed)]
            found += [(rel, 0, "listed in ARCHITECTURE.md's \"Process-wide by nature\" but keeps nothing marked "
                               "process-wide") for rel in sorted(listed - set(keeping))]
    return found


def planted(root, architecture):
    """The lines of a self-test's tree marked `planted:`, each a fault the check must report, and
    the files its map lists on a row marked planted (a row the code no longer bears out)."""
    root = pathlib.Path(root)
    lines = set()
    for path in sorted(root.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            for number, text in enumerate(path.read_text().splitlines(), 1):
                if "planted:" in text:
                    lines.add((path.relative_to(root).as_posix(), number))
    for row in pathlib.Path(architecture).read_text().splitlines():
        if row.startswith("|") and "planted" in row:
            lines.update((rel, 0) for rel in re.findall(r"`([\w/.]+\.(?:h|cpp))`", row))
    return lines


def main(argv):
    expecting = argv[1] == "--planted"
    argv = argv[1:] if expecting else argv
    found = faults(argv[1], argv[2] if len(argv) > 2 else None)
    for rel, line, text in found:
        print(f"{rel}:{line}: {text}" if line else f"{rel}: {text}")
    if not expecting:
        print(f"composition: {len(found)} fault(s)")
        return 1 if found else 0
    # The self-test: each planted fault is reported where it was planted, and nothing else is.
    reported = {(rel, line) for rel, line, _ in found}
    expected = planted(argv[1], argv[2])
    missed = sorted(expected - reported)
    extra = sorted(reported - expected)
    for rel, line in missed:
        print(f"missed: {rel}:{line}")
    for rel, line in extra:
        print(f"reported but not planted: {rel}:{line}")
    if missed or extra:
        print(f"composition self-test: {len(missed)} planted fault(s) missed, {len(extra)} false alarm(s)")
        return 1
    print(f"composition self-test: all {len(expected)} planted faults found")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
