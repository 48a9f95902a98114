"""pip installs the package from its folder with Debian's setuptools, without a registry, and
the installed plugin loads by itself."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR


def run(*args, **kwargs):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300,
                         **kwargs)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def test_pip_install_into_a_venv_and_plugin_autoload(tmp_path, monkeypatch):
    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv)
    python = venv / "bin" / "python"
    monkeypatch.delenv("PYTHONPATH", raising=False)
    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
        source)
    where = run(python, "-c", textwrap.dedent("""
        import importlib.metadata as m, kavro
        print(kavro.__file__)
        print(sorted(e.value for e in m.entry_points(group="pytest11") if "kavro" in e.value))
    """), cwd=tmp_path).split("\n")
    assert where[0].startswith(str(venv)) and where[0].endswith("kavro/__init__.py")
    assert where[1] == "['kavro.pytest_plugin']"

    tests = tmp_path / "t"
    tests.mkdir()
    (tests / "test_it.py").write_text(textwrap.dedent("""
        import pytest

        @pytest.mark.kavro_cards(2)
        def test_two(kavro_host):
            assert len(kavro_host.cards) == 2
    """))
    for extra in ([], ["-p", "kavro.pytest_plugin"]):
        out = run(python, "-m", "pytest", "-q", "--strict-markers", "-p", "no:cacheprovider",
                  *extra, tests, cwd=tests)
        assert "1 passed" in out


def test_install_rules_lay_out_package_and_entry_point(tmp_path):
    """python/install.cmake, as the project's install includes it, into a staging folder."""
    if shutil.which("cmake") is None:
        pytest.skip("needs cmake")
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(KAVRO VERSION 6.25.301.1 LANGUAGES NONE)\n"
        "include(%s)\n" % (PYTHON_DIR / "install.cmake"))
    run("cmake", "-S", project, "-B", tmp_path / "b")
    run("cmake", "--install", tmp_path / "b", "--prefix", tmp_path / "usr")
    site = tmp_path / "usr/lib/python3/dist-packages"
    assert sorted(p.name for p in (site / "kavro").iterdir()) == sorted(
        p.name for p in (PYTHON_DIR / "kavro").iterdir() if p.name != "__pycache__")
    out = run(sys.executable, "-c", textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import importlib.metadata as m
        import kavro.pytest_plugin
        print(m.version("kavro"), [e.value for e in m.entry_points(group="pytest11")
                                   if e.name.startswith("kavro")], kavro.__file__)
    """ % str(site)), cwd=tmp_path, env={k: v for k, v in os.environ.items()
                                         if k != "PYTHONPATH"})
    assert out.split() == ["6.25.301.1", "['kavro.pytest_plugin']",
                           str(site / "kavro/__init__.py")]
