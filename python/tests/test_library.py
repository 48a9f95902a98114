"""Where the board libraries are looked for, and what a library that cannot be used says."""

import sysconfig
from pathlib import Path

import pytest

import kavro
from kavro import _library
from kavro.errors import LibraryNotFound

NET_FILE = "libKAVRO_Net.so.1"


def test_default_order_build_tree_then_system_then_loader(monkeypatch):
    monkeypatch.delenv("KAVRO_LIBRARY_DIR", raising=False)
    files, bare_last = _library.candidates("KAVRO_Net")
    root = Path(_library.__file__).resolve().parents[2]
    expected = [root / "build/bin" / NET_FILE, root / "build/lib" / NET_FILE]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        expected.append(Path("/usr/lib") / multiarch / NET_FILE)
    expected.append(Path("/usr/lib") / NET_FILE)
    assert files == [str(p) for p in expected] + [NET_FILE] and bare_last


def test_named_path_wins_over_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("KAVRO_LIBRARY_DIR", "/elsewhere")
    assert _library.candidates("KAVRO_Net") == (["/elsewhere/" + NET_FILE], False)
    assert _library.candidates("KAVRO_Net", tmp_path) == ([str(tmp_path / NET_FILE)], False)
    assert _library.candidates("KAVRO_Net", tmp_path / "x.so") == ([str(tmp_path / "x.so")],
                                                                   False)


def test_missing_named_library_is_not_replaced_by_another(monkeypatch, tmp_path):
    monkeypatch.delenv("KAVRO_LIBRARY_DIR", raising=False)
    with pytest.raises(LibraryNotFound) as e:
        kavro.open_net("127.0.0.1:1", library=tmp_path)
    assert str(tmp_path / NET_FILE) in str(e.value) and e.value.tried == [str(tmp_path / NET_FILE)]


def test_a_file_that_does_not_load_says_why(tmp_path):
    bogus = tmp_path / NET_FILE
    bogus.write_text("not a library")
    with pytest.raises(LibraryNotFound, match="invalid ELF header|too short"):
        _library.load("KAVRO_Net", bogus)


def test_a_library_without_the_functions_is_refused():
    libm = Path("/usr/lib") / (sysconfig.get_config_var("MULTIARCH") or "") / "libm.so.6"
    if not libm.exists():
        pytest.skip("no %s to load" % libm)
    with pytest.raises(LibraryNotFound, match="not a board library: iolb_board_open"):
        _library.load("KAVRO_Net", libm)
