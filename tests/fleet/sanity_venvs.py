#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Makes ansible-test's sanity environments from the packages installed, offline.

Usage: sanity_venvs.py (in the collection's directory, with HOME in scratch space)

ansible-test sanity runs each test that needs Python packages in a virtual
environment of its own under ~/.ansible/test/venv, which it fills from PyPI
unless one with a marker file is there already. This makes each such
environment, where ansible-test looks for it, as one that sees the system's
packages (Debian's pylint, pycodestyle, yamllint, voluptuous, Jinja2 and
PyYAML) and marks it made. The tests that need no package get the empty
environment that ansible-test makes itself, so that the import test still
runs the module with nothing but the standard library and ansible.
"""

import json
import os
import subprocess
import sys

import yaml
from ansible_test._internal.commands.sanity import hash_pip_commands, sanity_get_tests
from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import PipInstall, collect_requirements


def main():
    python = NativePythonConfig(version="%d.%d" % sys.version_info[:2], path=sys.executable)
    # The import test takes one environment for modules and one for other plugins.
    names = [test.name for test in sanity_get_tests()] + ["import.module", "import.plugin"]
    for name in names:
        commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None,
                                        ansible=False, cryptography=False, coverage=False,
                                        minimize=name.startswith("import."), sanity=name)
        if not any(isinstance(command, PipInstall) for command in commands):
            continue
        path = os.path.expanduser(os.path.join("~/.ansible/test/venv", "sanity." + name, python.version,
                                               hash_pip_commands(commands)))
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", path], check=True)
        meta = {"meta.install.json": [command.serialize() for command in commands],
                "meta.yaml.json": hasattr(yaml, "CSafeLoader")}
        for file_name, value in meta.items():
            with open(os.path.join(path, file_name), "w", encoding="utf-8") as out:
                json.dump(value, out)
        with open(os.path.join(path, "marker.txt"), "w", encoding="utf-8"):
            pass
        print("sanity environment of %s: the system's packages" % name)


if __name__ == "__main__":
    main()
