"""The result texts and card types against the C++ sources the testers are built from, so
that Python never shows a code differently from the panel or kavro-test."""

import re

import pytest

from conftest import ROOT
import kavro
from kavro import CARD_TYPES, KavroError, result_text
from kavro.errors import RESULT_MESSAGES


def c_strings(text):
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def test_messages_match_the_panels():
    header = (ROOT / "boardlib/include/kavro_iolb.h").read_text()
    codes = {name: int(n) for name, n in re.findall(r"\b(IOLB_\w+)\s*=\s*(\d+)", header)}
    source = (ROOT / "cardfacts/resultmessages.cpp").read_text()
    string = r'"(?:[^"\\]|\\.)*"'
    entries = re.findall(r'\{(IOLB_\w+),\s*QT_TRANSLATE_NOOP\(\s*"Global",((?:\s*%s)+)\s*\)\}'
                         % string, source)
    panel = {codes[name]: c_strings(text) for name, text in entries}
    assert len(panel) == 18
    assert RESULT_MESSAGES == panel


def test_card_types_match_the_panels():
    source = (ROOT / "cardfacts/cardtype.cpp").read_text()
    table = {int(code): (name, int(i), int(o)) for code, name, i, o in
             re.findall(r'case (\d+):\s*return \{"([^"]+)", (\d+), (\d+)\};', source)}
    assert len(table) == 13
    assert CARD_TYPES == table


@pytest.mark.parametrize("code, text", [
    (15, "Error Code(15):Operation timeout"),
    (3, "Error Code(3):"),                   # below the last code with a text: the long form
    (26, "Error Code(26):Unknown error"),
    (27, "Error Code(27)"),                  # beyond it: the number alone
    (-15, "Error Code(-15):Operation timeout"),  # judged by its magnitude
    (-2 ** 31, "Error Code(-2147483648)"),
])
def test_result_text_forms(code, text):
    assert result_text(code) == text


def test_error_carries_code_call_and_text():
    e = KavroError(24, "write output 3 to 1")
    assert (e.code, e.text) == (24, "Error Code(24):Write Timeout")
    assert str(e) == "write output 3 to 1: Error Code(24):Write Timeout"


def test_package_version_is_the_projects():
    project = re.search(r"project\(KAVRO VERSION ([\d.]+)", (ROOT / "CMakeLists.txt").read_text())
    pyproject = re.search(r'^version = "([\d.]+)"', (ROOT / "python/pyproject.toml").read_text(),
                          re.M)
    assert kavro.__version__ == pyproject.group(1) == project.group(1)
