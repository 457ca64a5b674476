#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The module's documentation and options, read as Ansible reads them.

Usage: sanity_test.py COLLECTION_DIR

A quick companion to ansible-test sanity (collection_test.sh sanity): the
module compiles and starts with the module shebang and its SPDX line;
ansible-doc renders it without a warning; its DOCUMENTATION, EXAMPLES and
RETURN are YAML of the expected shape; its argument_spec and its
documentation agree option by option (type, required, default, choices,
elements); the examples use only documented options and give the required
ones; the rules between options name only options that exist.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

import yaml

MODULE = "keyset"
FQCN = "karnovelt.deploy." + MODULE
# Loading the module leaves no bytecode in the source tree.
sys.dont_write_bytecode = True
COLLECTION_DIR = None


def module_path():
    return os.path.join(COLLECTION_DIR, "plugins", "modules", MODULE + ".py")


def load_module():
    found = importlib.util.spec_from_file_location(MODULE, module_path())
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def ansible_doc(scratch, *args):
    """ansible-doc on the module, with an empty configuration, the collection
    linked into a collections path in scratch, and its files in scratch."""
    config = os.path.join(scratch, "ansible.cfg")
    with open(config, "w", encoding="utf-8"):
        pass
    namespace = os.path.join(scratch, "collections", "ansible_collections", "karnovelt")
    if not os.path.isdir(namespace):
        os.makedirs(namespace)
        os.symlink(COLLECTION_DIR, os.path.join(namespace, "deploy"))
    environment = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_CONFIG=config, ANSIBLE_HOME=scratch,
                       ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "tmp"),
                       ANSIBLE_COLLECTIONS_PATH=os.path.join(scratch, "collections"))
    return subprocess.run(["ansible-doc"] + list(args) + [FQCN],
                          capture_output=True, text=True, timeout=120, env=environment)


class Sanity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = load_module()
        cls.documentation = yaml.safe_load(cls.module.DOCUMENTATION)
        cls.options = cls.documentation["options"]
        cls.arguments = cls.module.argument_spec()
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_compiles(self):
        path = module_path()
        with open(path, encoding="utf-8") as source:
            compile(source.read(), path, "exec", dont_inherit=True)
        with open(path, encoding="utf-8") as source:
            self.assertEqual(source.readline(), "#!/usr/bin/python\n")
            self.assertEqual(source.readline(), "# SPDX-License-Identifier: Apache-2.0\n")

    def test_ansible_doc_renders(self):
        rendered = ansible_doc(self.scratch.name)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        self.assertTrue(rendered.stdout.startswith("> KARNOVELT.DEPLOY.KEYSET "), rendered.stdout[:200])
        for heading in ("OPTIONS (= is mandatory):", "ATTRIBUTES:", "EXAMPLES:", "RETURN VALUES:"):
            self.assertIn(heading, rendered.stdout)
        for option in self.arguments:
            with self.subTest(option=option):
                self.assertIn("\n- %s\n" % option if not self.arguments[option].get("required") else "\n= %s\n" % option,
                              rendered.stdout)

    def test_ansible_doc_json_is_the_documentation(self):
        rendered = ansible_doc(self.scratch.name, "--json")
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        parsed = json.loads(rendered.stdout)[FQCN]
        self.assertEqual(parsed["doc"]["module"], MODULE)
        self.assertEqual(set(parsed["doc"]["options"]), set(self.options))
        self.assertEqual(set(parsed["return"]), set(yaml.safe_load(self.module.RETURN)))
        self.assertEqual(parsed["examples"].strip(), self.module.EXAMPLES.strip())

    def test_documentation_shape(self):
        for key in ("module", "short_description", "description", "options", "author", "attributes"):
            self.assertIn(key, self.documentation)
        self.assertEqual(self.documentation["module"], MODULE)
        for name, attribute in self.documentation["attributes"].items():
            with self.subTest(attribute=name):
                self.assertEqual(attribute["support"], "full")
                self.assertTrue(attribute["description"])
        for name, option in self.options.items():
            with self.subTest(option=name):
                self.assertTrue(option.get("description"), "no description")
        for name, value in yaml.safe_load(self.module.RETURN).items():
            with self.subTest(returned=name):
                for key in ("description", "returned", "type"):
                    self.assertIn(key, value)

    def test_argument_spec_matches_documentation(self):
        self.assertEqual(set(self.arguments), set(self.options))
        for name, argument in self.arguments.items():
            option = self.options[name]
            with self.subTest(option=name):
                self.assertEqual(argument.get("type", "str"), option.get("type", "str"))
                self.assertEqual(bool(argument.get("required", False)), bool(option.get("required", False)))
                self.assertEqual(argument.get("default"), option.get("default"))
                self.assertEqual(argument.get("choices"), option.get("choices"))
                self.assertEqual(argument.get("elements"), option.get("elements"))
                # A required option with a default would never take it.
                self.assertFalse(argument.get("required") and "default" in argument)

    def test_rules_name_options(self):
        rules = self.module.MODULE_RULES
        for group in rules.get("mutually_exclusive", []):
            self.assertTrue(set(group) <= set(self.arguments), group)
        for rule in rules.get("required_if", []):
            self.assertIn(rule[0], self.arguments)
            self.assertIn(rule[1], self.arguments[rule[0]]["choices"])
            self.assertTrue(set(rule[2]) <= set(self.arguments), rule)

    def test_examples_use_documented_options(self):
        examples = yaml.safe_load(self.module.EXAMPLES)
        self.assertTrue(examples)
        for task in examples:
            with self.subTest(task=task["name"]):
                arguments = task[FQCN]
                self.assertTrue(set(arguments) <= set(self.options), set(arguments) - set(self.options))
                required = {name for name, argument in self.arguments.items() if argument.get("required")}
                self.assertTrue(required <= set(arguments))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sanity_test.py COLLECTION_DIR")
    COLLECTION_DIR = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
