"""`pip install .`: the vantor_exchange module built by the project's CMake build.

CMake configures a Release tree (tests and benchmarks off) and builds only the module's target;
the package's Python files and type stubs come from python/vantor_exchange. Environment:
VANTOR_EXCHANGE_BUILD_DIR keeps the CMake tree in a directory of your choice (a second install
then rebuilds only what changed), VANTOR_EXCHANGE_CMAKE_ARGS adds configure options, and
CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*VantorExchange\s+VERSION\s+([0-9.]+)", text)
    if not match:
        sys.exit("setup.py: no project VERSION in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    """Builds each extension as the CMake target that produces it."""

    def build_extension(self, ext):
        build_dir = pathlib.Path(os.environ.get("VANTOR_EXCHANGE_BUILD_DIR")
                                 or pathlib.Path(self.build_temp) / "cmake").resolve()
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                     "-DVANTOR_EXCHANGE_BUILD_TESTS=OFF", "-DVANTOR_EXCHANGE_BUILD_BENCH=OFF",
                     "-DVANTOR_EXCHANGE_BUILD_TOOLS=ON", "-DVANTOR_EXCHANGE_BUILD_PYTHON=ON"]
        if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("VANTOR_EXCHANGE_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        build = ["cmake", "--build", str(build_dir), "--target", "vantor_exchange_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(os.cpu_count() or 1)]
        subprocess.run(build, check=True)
        built = sorted((build_dir / "python" / "vantor_exchange").glob("_core*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: the CMake build made {len(built)} modules named _core*.so in "
                     f"{build_dir / 'python' / 'vantor_exchange'}, expected 1 (is pybind11-dev "
                     "installed? CMake says why it skipped the module above)")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="vantor-exchange",
    version=project_version(),
    description="Exchange code generator for tiled processors: the Python module",
    python_requires=">=3.9",
    packages=["vantor_exchange"],
    package_dir={"": "python"},
    package_data={"vantor_exchange": ["_core.pyi", "py.typed"]},
    ext_modules=[Extension("vantor_exchange._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
