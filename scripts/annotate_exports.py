#!/usr/bin/env python3
"""Marks velora's public API for export from a shared library.

A shared libvelora is built with hidden visibility: it exports only what is declared
VELORA_EXPORT (velora/export.hpp). The public headers are the ones an install ships
(cmake/VeloraPublicHeaders.cmake: velora/velora.hpp and everything it reaches). In them the mark
belongs on
  - every class or struct defined at namespace scope, templates excepted;
  - every function declared (not defined) at namespace scope;
  - every friend function a class declares without defining it;
outside `detail` namespaces and apart from functions whose names start with "_", which are
internal helpers. A header that gets a mark also gets
#include "velora/export.hpp".

    scripts/annotate_exports.py          add the missing marks (run from anywhere in the tree)
    scripts/annotate_exports.py --check  change nothing; list the missing marks, exit 1 if any

The parse is line-based and relies on the project's layout (one declaration per statement,
namespace contents not indented); --check after a run shows anything it could not place.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

MARK = "VELORA_EXPORT"
EXPORT_INCLUDE = '#include "velora/export.hpp"'
ROOT = Path(__file__).resolve().parent.parent

# Statements at namespace scope that never take the mark.
SKIPPED_PREFIXES = ("using ", "typedef ", "template", "namespace", "static_assert", "friend ", "extern ",
                    "inline ", "constexpr ", "static ", "enum ", "class ", "struct ", "union ")
MACRO_INVOCATION = re.compile(r"^\s*[A-Z][A-Z0-9_]*\(.*\)\s*$")
CLASS_HEAD = re.compile(r"^(template\s*<.*>\s*)?(class|struct|union)\s+(\w+)")
MACRO_CLASS_HEAD = re.compile(r"\b(class|struct)\s+(\w+)\s*(?:final\s*)?[:{]")
LEADING_ATTRIBUTES = re.compile(r"\s*(\[\[[^\]]*\]\]\s*)*")


def public_headers() -> list[Path]:
    listing = subprocess.run(
        ["cmake", f"-DVELORA_SOURCE_DIR={ROOT / 'src'}", "-P", str(ROOT / "cmake" / "VeloraPublicHeaders.cmake")],
        check=True, capture_output=True, text=True).stdout
    return [ROOT / "src" / name for name in listing.split()]


def blank_comments_and_literals(lines: list[str]) -> list[str]:
    """The lines with comments and the insides of string and character literals turned to spaces,
    so that every column still points at the same place of the original line."""
    out = []
    in_block_comment = False
    for line in lines:
        chars = list(line)
        i = 0
        while i < len(chars):
            if in_block_comment:
                if line.startswith("*/", i):
                    chars[i] = chars[i + 1] = " "
                    in_block_comment = False
                    i += 2
                    continue
                chars[i] = " "
                i += 1
            elif line.startswith("//", i):
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            elif line.startswith("/*", i):
                chars[i] = chars[i + 1] = " "
                in_block_comment = True
                i += 2
            elif chars[i] in "\"'":
                quote = chars[i]
                i += 1
                while i < len(chars) and line[i] != quote:
                    if line[i] == "\\" and i + 1 < len(chars):
                        chars[i] = " "
                        i += 1
                    chars[i] = " "
                    i += 1
                i += 1
            else:
                i += 1
        out.append("".join(chars))
    return out


@dataclass
class Mark:
    line: int       # where VELORA_EXPORT goes
    column: int
    last_line: int  # the declaration's last line


@dataclass
class Scope:
    kind: str                 # "file", "namespace", "class", "body", "init", "other"
    exportable: bool = False  # declarations directly inside take the mark
    ends_statement: bool = True


@dataclass
class Statement:
    line: int = -1
    column: int = -1
    text: str = ""
    parens: int = 0

    def active(self) -> bool:
        return self.line >= 0


@dataclass
class HeaderScan:
    lines: list[str]
    marks: list[Mark] = field(default_factory=list)

    def run(self) -> None:
        code = blank_comments_and_literals(self.lines)
        scopes = [Scope("file")]
        statement = Statement()
        in_macro = False
        for number, text in enumerate(code):
            if in_macro or text.lstrip().startswith("#"):
                in_macro = self.lines[number].rstrip().endswith("\\")
                match = MACRO_CLASS_HEAD.search(text)
                if match and match.group(2) != MARK and scopes[-1].exportable:
                    self.marks.append(Mark(number, match.end(1), number))
                continue
            if not statement.active() and MACRO_INVOCATION.match(text):
                continue
            for column, char in enumerate(text):
                scope = scopes[-1]
                if scope.kind in ("body", "init", "other"):
                    if char == "{":
                        scopes.append(Scope("other", ends_statement=False))
                    elif char == "}":
                        scopes.pop()
                        if scope.ends_statement:
                            statement = Statement()
                    continue
                if not statement.active():
                    if char.isspace() or char == ";":
                        continue
                    statement = Statement(number, column)
                if char == "(":
                    statement.parens += 1
                elif char == ")":
                    statement.parens -= 1
                if char == ";" and statement.parens == 0:
                    self.declaration(scopes, statement, number)
                    statement = Statement()
                elif char == "{":
                    scopes.append(self.opening(scopes, statement))
                    if scopes[-1].ends_statement:
                        statement = Statement()
                elif char == "}":
                    scopes.pop()
                    statement = Statement()
                else:
                    statement.text += char
            if statement.active():
                statement.text += " "

    def opening(self, scopes: list[Scope], statement: Statement) -> Scope:
        head = " ".join(statement.text.split())
        outer = scopes[-1]
        if statement.parens > 0:
            return Scope("init", ends_statement=False)
        if head.startswith("namespace"):
            name = head[len("namespace"):].strip()
            inside_velora = outer.exportable or (outer.kind == "file" and name.startswith("velora"))
            exportable = inside_velora and name != "" and "detail" not in name.split("::")
            return Scope("namespace", exportable=exportable)
        if head.startswith("extern"):
            return Scope("namespace")
        class_head = CLASS_HEAD.match(head)
        if class_head:
            is_template = class_head.group(1) is not None
            if outer.exportable and outer.kind == "namespace" and not is_template and class_head.group(3) != MARK:
                self.marks.append(self.after_keyword(statement, class_head.group(2)))
            return Scope("class", exportable=outer.exportable and not is_template, ends_statement=False)
        if head.startswith("enum") or head.endswith("=") or "(" not in head:
            return Scope("init", ends_statement=False)
        return Scope("body")

    def declaration(self, scopes: list[Scope], statement: Statement, last_line: int) -> None:
        scope = scopes[-1]
        text = " ".join(statement.text.split())
        if not scope.exportable or MARK in text or "(" not in text:
            return
        if scope.kind == "class":
            if text.startswith("friend ") and not re.search(r"=\s*(default|delete)$", text):
                self.marks.append(self.after_keyword(statement, "friend", last_line))
            return
        if text.startswith(SKIPPED_PREFIXES):
            return
        head = re.sub(r"operator\s*(\(\)|[^\s(]+)", "operator", text)
        head = head[:head.index("(")]
        if "=" in head:
            return  # a variable, not a function
        if re.search(r"\b_\w*\s*$", head):
            return  # an internal helper by its name
        line = self.lines[statement.line]
        attributes = LEADING_ATTRIBUTES.match(line, statement.column)
        self.marks.append(Mark(statement.line, attributes.end(), last_line))

    def after_keyword(self, statement: Statement, keyword: str, last_line: int = -1) -> Mark:
        for number in range(statement.line, len(self.lines)):
            start = statement.column if number == statement.line else 0
            match = re.compile(rf"\b{keyword}\b").search(self.lines[number], start)
            if match:
                return Mark(number, match.end(), max(number, last_line))
        raise ValueError(f"no '{keyword}' after line {statement.line + 1}")


def annotate(lines: list[str], marks: list[Mark]) -> list[str]:
    out = list(lines)
    width = len(MARK) + 1
    for mark in sorted(marks, key=lambda m: (m.line, m.column), reverse=True):
        line = out[mark.line]
        if mark.column > 0 and not line[mark.column - 1].isspace():
            line = f"{line[:mark.column]} {MARK}{line[mark.column:]}"
        else:
            line = f"{line[:mark.column]}{MARK} {line[mark.column:]}"
        # Keep a macro's line continuations in their column.
        padded = re.search(rf" {{{width + 1},}}\\$", line)
        if padded:
            line = line[:padded.start()] + line[padded.start() + width:]
        # Continuation lines aligned after the opening parenthesis move along with it.
        opening = lines[mark.line].find("(", mark.column)
        for number in range(mark.line + 1, mark.last_line + 1):
            if opening >= 0 and len(out[number]) - len(out[number].lstrip(" ")) == opening + 1:
                out[number] = " " * width + out[number]
        out[mark.line] = line
    if EXPORT_INCLUDE not in out:
        add_export_include(out)
    return out


def add_export_include(lines: list[str]) -> None:
    """Adds the include in sorted place among the header's "velora/..." includes, or as a group of
    its own after its last include (after its opening comment when it has none)."""
    velora_includes = [i for i, line in enumerate(lines) if line.startswith('#include "velora/')]
    if velora_includes:
        for i in velora_includes:
            if lines[i] > EXPORT_INCLUDE:
                lines.insert(i, EXPORT_INCLUDE)
                return
        lines.insert(velora_includes[-1] + 1, EXPORT_INCLUDE)
        return
    includes = [i for i, line in enumerate(lines) if line.startswith("#include")]
    if includes:
        lines[includes[-1] + 1:includes[-1] + 1] = ["", EXPORT_INCLUDE]
        return
    position = 1
    while position < len(lines) and lines[position].startswith("//"):
        position += 1
    lines[position:position] = ["", EXPORT_INCLUDE]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="list missing marks instead of adding them")
    args = parser.parse_args()

    missing = 0
    for header in public_headers():
        lines = header.read_text().split("\n")
        scan = HeaderScan(lines)
        scan.run()
        if not scan.marks:
            continue
        relative = header.relative_to(ROOT)
        if args.check:
            for mark in sorted(scan.marks, key=lambda m: m.line):
                print(f"{relative}:{mark.line + 1}: missing {MARK}: {lines[mark.line].strip()}")
            missing += len(scan.marks)
        else:
            header.write_text("\n".join(annotate(lines, scan.marks)))
            print(f"{relative}: {len(scan.marks)} mark(s) added")
    sys.stdout.flush()
    if args.check and missing:
        print(f"{missing} declaration(s) of the public API lack {MARK}; run scripts/annotate_exports.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
