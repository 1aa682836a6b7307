#!/usr/bin/env bash
# `pip install .` from the source tree into a throwaway virtual environment, with Debian's
# packages only: no index is consulted (nothing is downloaded), the build uses the system's
# setuptools and wheel. Then the installed module is imported from outside the source tree and
# compiles a phase.
# Usage: pip_install.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1
source_dir=$2
work_dir=$3

mkdir -p "$work_dir"
scratch=$(mktemp -d "$work_dir/venv.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The system site-packages give the build its setuptools and wheel (Debian's python3-setuptools,
# python3-wheel); the module itself is found only in the environment.
"$python" -m venv --system-site-packages "$scratch/env"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
# The CMake tree persists between runs, so that a second run rebuilds only what changed.
export VANTOR_EXCHANGE_BUILD_DIR="$work_dir/cmake"
"$scratch/env/bin/python" -m pip install --no-build-isolation --no-deps --quiet "$source_dir"

cd "$scratch"
"$scratch/env/bin/python" - "$scratch/env" "$source_dir" <<'PY'
import importlib.metadata
import pathlib
import sys

import vantor_exchange as vx

env, source = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
module = pathlib.Path(vx.__file__).resolve()
assert module.is_relative_to(env.resolve()), f"imported from {module}, not the environment"
assert vx.__version__ == importlib.metadata.version("vantor-exchange"), vx.__version__
package = module.parent
assert (package / "_core.pyi").is_file() and (package / "py.typed").is_file()
kelvo = vx.Topology.kelvo()
phase = vx.compile_phase(kelvo, vx.example("ring", words=16))
assert phase.horizon > 0 and vx.replay_phase(kelvo, phase.transfers, phase.programs).clean()
print(f"pip install: vantor_exchange {vx.__version__} from {package}: ring horizon "
      f"{phase.horizon} cycles")
PY
