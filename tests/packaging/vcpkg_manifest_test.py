"""The vcpkg manifest names a port for every package the build looks for through CMake.

The Windows and macOS builds take their libraries from vcpkg.json; the Linux build finds them with
find_package and pkg_check_modules. A package added to the build without a port would break those builds
where nobody here can see it, so this reads every CMakeLists.txt and *.cmake of the project and checks
each package against the manifest's $cmake-packages table, and each port of the table against the
manifest's dependencies."""
import json
import pathlib
import re
import sys
import unittest

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
# Only the project's own build: the Windows test harness builds GoogleTest from Debian's sources.
SKIPPED = {ROOT / "tests" / "platform" / "windows"}
CALL = re.compile(r"\b(find_package|pkg_check_modules|pkg_search_module)\s*\(([^)]*)\)", re.IGNORECASE)
# Keywords that end a find_package's component list, and pkg_check_modules' options.
FIND_KEYWORDS = {"EXACT", "QUIET", "MODULE", "CONFIG", "NO_MODULE", "REQUIRED", "COMPONENTS", "OPTIONAL_COMPONENTS",
                 "GLOBAL", "NO_POLICY_SCOPE", "BYPASS_PROVIDER", "NAMES", "CONFIGS", "HINTS", "PATHS",
                 "PATH_SUFFIXES", "REGISTRY_VIEW"}
PKG_OPTIONS = {"REQUIRED", "QUIET", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH", "IMPORTED_TARGET", "GLOBAL"}


def packages_in(text):
    """The package names a CMake text looks for: find_package names (and Name::Component for each
    component), pkg-config module names without their version constraints."""
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    found = set()
    for command, args in CALL.findall(text):
        words = args.split()
        if command.lower() == "find_package":
            found.add(words[0])
            components = False
            for word in words[1:]:
                if word in ("COMPONENTS", "OPTIONAL_COMPONENTS"):
                    components = True
                elif word in FIND_KEYWORDS:
                    components = False
                elif components:
                    found.add(f"{words[0]}::{word}")
        else:
            found.update(re.split(r"[<>=]", word, maxsplit=1)[0] for word in words[1:] if word not in PKG_OPTIONS)
    return found


def build_files(root):
    for path in sorted(root.rglob("*")):
        if path.name != "CMakeLists.txt" and path.suffix != ".cmake":
            continue
        relative = path.relative_to(root)
        if relative.parts[0].startswith(("build", ".")) or any(s in path.parents for s in SKIPPED):
            continue
        yield path


def manifest_ports(manifest):
    return {d if isinstance(d, str) else d["name"] for d in manifest["dependencies"]}


def problems(packages_by_file, manifest):
    mapping = manifest["$cmake-packages"]
    ports = manifest_ports(manifest)
    found = []
    for path, packages in packages_by_file.items():
        found += [f"{path}: {name} has no entry in vcpkg.json's $cmake-packages" for name in sorted(packages)
                  if name not in mapping]
    found += [f"vcpkg.json: {port} (for {name}) is not a dependency" for name, names in mapping.items()
              for port in names if port not in ports]
    mapped = {port for names in mapping.values() for port in names}
    found += [f"vcpkg.json: dependency {port} serves no package of $cmake-packages" for port in sorted(ports - mapped)]
    return found


class ParsingTest(unittest.TestCase):
    def test_reads_names_components_and_modules(self):
        cases = [
            ("find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)", {"Boost", "Boost::json", "Boost::url"}),
            ("find_package(Qt6 REQUIRED COMPONENTS Widgets Test)", {"Qt6", "Qt6::Widgets", "Qt6::Test"}),
            ("find_package(Qt6 COMPONENTS Widgets REQUIRED)", {"Qt6", "Qt6::Widgets"}),
            ("find_package(ZLIB REQUIRED)  # find_package(Commented)", {"ZLIB"}),
            ("  FIND_PACKAGE(\n  benchmark\n  REQUIRED\n)", {"benchmark"}),
            ("pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)", {"vips-cpp"}),
            ("pkg_check_modules(X QUIET IMPORTED_TARGET GLOBAL libzip>=1.7 glib-2.0)", {"libzip", "glib-2.0"}),
            ("pkg_search_module(SSL REQUIRED openssl3 openssl)", {"openssl3", "openssl"}),
            ("find_program(CCACHE_PROGRAM ccache)", set()),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(packages_in(text), expected)

    def test_reports_a_package_without_a_port_and_a_port_without_a_dependency(self):
        manifest = {"$cmake-packages": {"ZLIB": ["zlib"], "Qt6": ["qtbase"]}, "dependencies": ["zlib", "extra"]}
        self.assertEqual(problems({"src/CMakeLists.txt": {"ZLIB", "Qt6::Widgets"}}, manifest), [
            "src/CMakeLists.txt: Qt6::Widgets has no entry in vcpkg.json's $cmake-packages",
            "vcpkg.json: qtbase (for Qt6) is not a dependency",
            "vcpkg.json: dependency extra serves no package of $cmake-packages",
        ])


class ManifestTest(unittest.TestCase):
    def test_every_package_of_the_build_has_its_ports_in_the_manifest(self):
        manifest = json.loads((ROOT / "vcpkg.json").read_text(encoding="utf-8"))
        packages = {str(p.relative_to(ROOT)): packages_in(p.read_text(encoding="utf-8")) for p in build_files(ROOT)}
        self.assertIn("Boost::url", packages["CMakeLists.txt"], "the top-level file was not read")
        self.assertEqual(problems(packages, manifest), [])


if __name__ == "__main__":
    unittest.main()
