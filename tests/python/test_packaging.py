"""What the packaging promises a user: the tools' install hints name real
distributions, and the version is one number everywhere."""
import importlib.metadata
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_install_hints_name_installable_distributions():
    hints = []
    for path in sorted((ROOT / "python" / "quillstem_tools").glob("*.py")):
        for line in path.read_text(encoding="utf-8").splitlines():
            m = re.search(r"pip install ([^\"(]+)", line)
            if m:
                hints.append((path.name, m.group(1).replace("{module}", "zstandard").split()))
    assert hints
    for where, names in hints:
        for name in names:
            name = name.strip("'").split("[")[0]
            assert name != "quillstem-core", f"{where}: quillstem-core is not on any index"
            # installed here from PyPI (requirements-dev.txt), so a real distribution name
            importlib.metadata.distribution(name)


def test_one_version_for_cmake_pyproject_and_the_tools():
    cmake = re.search(r"project\(quillstem VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    pyproject = re.search(r'^version = "(.+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    tools = re.search(r'__version__ = "(.+)"', (ROOT / "python" / "quillstem_tools" / "__init__.py").read_text())
    assert cmake == pyproject == tools.group(1)
