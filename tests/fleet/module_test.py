#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The module's own decisions, without a host.

Usage: module_test.py COLLECTION_DIR

The configuration it writes carries each option under the program's key and
refuses what a line cannot hold; its idempotence test sees every difference
that must make it deploy, and none where there is nothing to do; it takes
karnovelt-deploy's answers (--fingerprints, --check --json) as they are
meant and fails with the program's line; Ansible's validation of its options
accepts and refuses the right combinations; content inputs land in its
private directory; it finds karnovelt-deploy where the documentation says.
"""

import importlib.util
import json
import os
import pwd
import sys
import tempfile
import types
import unittest

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator

# Loading the module leaves no bytecode in the source tree.
sys.dont_write_bytecode = True
COLLECTION_DIR = None


def load_module():
    path = os.path.join(COLLECTION_DIR, "plugins", "modules", "keyset.py")
    found = importlib.util.spec_from_file_location("keyset", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Failed(Exception):
    pass


class FakeModule:
    """As much of AnsibleModule as the module's helpers use: run_command answers from a table
    of (rc, stdout, stderr) by the program's first argument; fail_json raises."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []
        self.warnings = []

    def run_command(self, args, expand_user_and_vars=True, environ_update=None):
        self.calls.append((args, environ_update))
        return self.answers[args[1]]

    def fail_json(self, msg, **_):
        raise Failed(msg)

    def warn(self, text):
        self.warnings.append(text)


FINGERPRINTS = {"public_key_sha256": "aa" * 32, "chain_sha256": ["11" * 32, "22" * 32],
                "subject": "CN=www.example.org", "issuer": "CN=Example CA", "serial": "65",
                "not_before": "2026-01-01T00:00:00Z", "not_after": "2026-03-01T00:00:00Z"}


class Options(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = load_module()

    def test_mode(self):
        cases = [("0640", 0o640), ("640", 0o640), ("0600", 0o600), ("0000", 0), (0o640, 0o640), (0o777, 0o777),
                 ("4750", None), ("1777", None), ("0999", None), ("06400", None), ("64", None), ("", None),
                 ("u=rw", None), (640, None), (-1, None), (True, None), (None, None), (" 0640", None)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(self.module.parse_mode(value), expected)

    @staticmethod
    def params(**values):
        params = dict(keyset="/srv/k/server.p15", label="service key", password_file="/srv/k/pass",
                      library=None, owner=None, group=None, reload=None)
        params.update(values)
        return params

    @staticmethod
    def parsed(text):
        """The configuration as karnovelt-deploy reads it: trimmed key = value lines, # comments."""
        values = {}
        for line in text.split("\n"):
            line = line.strip(" \t\r")
            if line and not line.startswith("#"):
                key, value = line.split("=", 1)
                assert key.strip() not in values
                values[key.strip()] = value.strip(" \t\r")
        return values

    def test_configuration_carries_each_option(self):
        me = pwd.getpwuid(os.geteuid()).pw_name
        base = {"keyset": "/srv/k/server.p15", "label": "service key", "password_file": "/srv/k/pass"}
        cases = [
            ("required options only", {}, 0o600, dict(base, mode="0600")),
            ("every option", dict(library="/usr/lib/libcl.so", owner="nobody", group="nogroup",
                                  reload="systemctl reload my-service && echo done # not a comment"), 0o640,
             dict(base, library="/usr/lib/libcl.so", mode="0640", owner="nobody:nogroup",
                  reload="systemctl reload my-service && echo done # not a comment")),
            ("owner alone", dict(owner="nobody"), 0o640, dict(base, mode="0640", owner="nobody")),
            ("group alone", dict(group="nogroup"), 0o440, dict(base, mode="0440", owner=me + ":nogroup")),
            ("a label with = in it", dict(label="a = b"), 0o600, dict(base, label="a = b", mode="0600")),
        ]
        for name, values, mode, expected in cases:
            with self.subTest(name):
                text = self.module.config_text(self.params(**values), mode)
                self.assertTrue(text.endswith("\n"))
                self.assertEqual(self.parsed(text), expected)

    def test_configuration_refuses_what_it_cannot_hold(self):
        cases = [
            ("a line break in reload", dict(reload="true\nowner = root")),
            ("a carriage return in the label", dict(label="a\rb")),
            ("a NUL in the library", dict(library="/usr/lib/libcl.so\0x")),
            ("blanks after the label", dict(label="service key ")),
            ("a tab before the reload", dict(reload="\treload")),
            ("an empty label", dict(label="")),
            ("a line break in the group", dict(group="nogroup\nreload = id")),
        ]
        for name, values in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    self.module.config_text(self.params(**values), 0o600)

    def test_argument_validation(self):
        present = dict(keyset="/k/s.p15", label="l", password_file="/k/p", key="/k/key.pem", cert="/k/chain.pem")
        cases = [
            ("files", present, True),
            ("contents", dict(present, key=None, cert=None, key_content="K", cert_content="C"), True),
            ("a key file and chain text", dict(present, cert=None, cert_content="C"), True),
            ("key and key_content", dict(present, key_content="K"), False),
            ("cert and cert_content", dict(present, cert_content="C"), False),
            ("no key", dict(present, key=None), False),
            ("no chain", dict(present, cert=None), False),
            ("no label", dict(present, label=None), False),
            ("no password file", dict(present, password_file=None), False),
            ("no keyset", dict(present, keyset=None), False),
            ("absent with the keyset alone", dict(keyset="/k/s.p15", state="absent"), True),
            ("another state", dict(present, state="latest"), False),
            ("an unknown option", dict(present, password="secret"), False),
        ]
        for name, params, valid in cases:
            with self.subTest(name):
                given = {key: value for key, value in params.items() if value is not None}
                validator = ArgumentSpecValidator(self.module.argument_spec(), **self.module.MODULE_RULES)
                result = validator.validate(given)
                self.assertEqual(not result.error_messages, valid, result.error_messages)
                if valid:
                    self.assertEqual(result.validated_parameters["mode"], "0600")


def status(mode=0o640, uid=65534, gid=65534):
    return types.SimpleNamespace(st_mode=0o100000 | mode, st_uid=uid, st_gid=gid)


class Idempotence(unittest.TestCase):
    """differences(): the host matches the task only when every part does."""

    @classmethod
    def setUpClass(cls):
        cls.module = load_module()

    def setUp(self):
        published = dict(FINGERPRINTS, time="2026-01-02T00:00:00Z", keyset_sha256="ff" * 32)
        entry = {"name": "s", "keyset": "/k/s.p15", "label": "l", "key": "/k/key.pem", "cert": "/k/chain.pem",
                 "attempt": {"time": "2026-01-02T00:00:00Z", "result": "published", "line": "published"},
                 "published": published, "state": 0,
                 "reason": "published at 2026-01-02T00:00:00Z; expires at 2026-03-01T00:00:00Z, in 40 days"}
        self.matching = dict(entry=entry, inputs=dict(FINGERPRINTS), status=status(),
                             wanted={"mode": 0o640, "uid": 65534, "gid": 65534},
                             config_now=b"keyset = /k/s.p15\n")

    def changes(self, **override):
        """differences() of a host that matches the task but for override."""
        arguments = dict(self.matching, **override)
        return self.module.differences(config_wanted=self.matching["config_now"], **arguments)

    def entry(self, **members):
        return dict(self.matching["entry"], **members)

    def test_nothing_differs(self):
        cases = [
            ("as deployed", {}),
            # A group that is not asked for is not compared.
            ("a group not asked for", dict(status=status(gid=0), wanted=dict(self.matching["wanted"], gid=None))),
            ("a certificate about to expire", dict(entry=self.entry(state=1, reason="expires at X, in 3 days"))),
            ("an expired certificate alone", dict(entry=self.entry(state=2, reason="expired at 2026-03-01T00:00:00Z"))),
            # A keyset that karnovelt-deploy --check found missing is not stat'ed again.
            ("no keyset file, and no finding", dict(status=None)),
        ]
        for name, override in cases:
            with self.subTest(name):
                self.assertEqual(self.changes(**override), [])

    def test_each_difference_is_seen(self):
        inputs = self.matching["inputs"]
        cases = [
            ("no answer of the check", dict(entry=None), "reports nothing"),
            ("never published", dict(entry=self.entry(published=None, state=2, reason="never published")),
             "no keyset is published"),
            ("the chain in another order", dict(inputs=dict(inputs, chain_sha256=["22" * 32, "11" * 32])),
             "differs from the inputs in chain_sha256"),
            ("two members at once", dict(inputs=dict(inputs, serial="66", not_after="2027-01-01T00:00:00Z")),
             "differs from the inputs in not_after, serial"),
            ("a member the record lacks",
             dict(entry=self.entry(published={k: v for k, v in self.matching["entry"]["published"].items()
                                              if k != "subject"})), "in subject"),
            ("does not open", dict(entry=self.entry(state=2, reason="does not open: the password is wrong")),
             "the check finds: does not open: the password is wrong"),
            ("changed outside", dict(entry=self.entry(state=2, reason="changed outside karnovelt-deploy")),
             "the check finds: changed outside"),
            ("expired and missing",
             dict(entry=self.entry(state=2, reason="expired at 2026-03-01T00:00:00Z; keyset missing")),
             "the check finds: expired at 2026-03-01T00:00:00Z; keyset missing"),
            ("the last attempt failed", dict(entry=self.entry(state=2, reason="last attempt failed at T: karnovelt: x")),
             "last attempt failed"),
            ("unknown without a reason", dict(entry=self.entry(state=3, reason=None)), "the check finds: state 3"),
            ("another mode", dict(status=status(mode=0o644)), "mode is 0644"),
            ("another owner", dict(status=status(uid=0)), "owner is root:"),
            ("another group, asked for", dict(status=status(gid=0)), "owner is"),
            ("another configuration", dict(config_now=b"keyset = /k/other.p15\n"), "configuration differs"),
            ("no configuration", dict(config_now=None), "no configuration"),
            ("a configuration it will not take", dict(config_now=b""), "configuration differs"),
        ]
        for name, override, expected in cases:
            with self.subTest(name):
                changes = self.changes(**override)
                self.assertTrue(any(expected in change for change in changes), changes)


class ProgramAnswers(unittest.TestCase):
    """What the module makes of karnovelt-deploy's answers."""

    @classmethod
    def setUpClass(cls):
        cls.module = load_module()

    def fingerprints(self, rc, out, err=""):
        fake = FakeModule({"--fingerprints": (rc, out, err)})
        result = self.module.read_fingerprints(fake, "/sbin/karnovelt-deploy", "/k/key.pem", "/k/chain.pem")
        self.assertEqual(fake.calls[0][0], ["/sbin/karnovelt-deploy", "--fingerprints", "--key", "/k/key.pem",
                                            "--cert", "/k/chain.pem"])
        return result

    def test_fingerprints(self):
        self.assertEqual(self.fingerprints(0, json.dumps(FINGERPRINTS) + "\n"), FINGERPRINTS)
        cases = [
            ("the program's line", (1, "", "karnovelt-deploy: the key does not match the leaf certificate\n"),
             "^karnovelt-deploy: the key does not match the leaf certificate$"),
            ("a silent failure", (1, "", ""), "exited with status 1"),
            ("no JSON", (0, "fingerprints\n", ""), "gave no JSON object"),
            ("an empty object", (0, "{}\n", ""), "gave no JSON object"),
            ("an array", (0, "[]\n", ""), "gave no JSON object"),
        ]
        for name, answer, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(Failed, message):
                    self.fingerprints(*answer)

    def test_deployed_entry_is_the_names_own(self):
        own = {"name": "www", "state": 0}
        cases = [
            ("among the keysets of NAME.d", [{"name": "www.d/backup", "state": 2}, own], own),
            ("alone", [own], own),
            ("another name only", [{"name": "www.d/backup", "state": 0}], None),
            ("an empty array", [], None),
            ("an object, not an array", own, None),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                fake = FakeModule({"--check": (2, json.dumps(answer), "")})
                self.assertEqual(self.module.deployed_entry(fake, "/sbin/karnovelt-deploy", "www"), expected)
                self.assertEqual(fake.calls[0][0], ["/sbin/karnovelt-deploy", "--check", "--json", "www"])
        fake = FakeModule({"--check": (3, "", "karnovelt-deploy: bad arguments\n")})
        self.assertIsNone(self.module.deployed_entry(fake, "/sbin/karnovelt-deploy", "www"))
        self.assertIn("karnovelt-deploy: bad arguments", fake.warnings[0])

    def test_configuration_is_tried_from_a_private_directory(self):
        """--test runs with the new configuration as the name's only one; a refusal fails the task."""
        for rc in (0, 1):
            with self.subTest(rc=rc), tempfile.TemporaryDirectory() as workdir:
                seen = {}

                def run_command(args, expand_user_and_vars=True, environ_update=None):
                    directory = environ_update["KARNOVELT_DEPLOY_CONFIG_DIR"]
                    seen.update(args=args, files=os.listdir(directory), mode=os.stat(directory).st_mode & 0o777)
                    with open(os.path.join(directory, "www.conf"), "rb") as config:
                        seen.update(config=config.read(), config_mode=os.fstat(config.fileno()).st_mode & 0o777)
                    return rc, "", "karnovelt-deploy: /x/www.conf: line 2: unknown key\n" if rc else ""

                fake = FakeModule()
                fake.run_command = run_command

                def test():
                    self.module.test_config(fake, "/sbin/karnovelt-deploy", "www", b"keyset = /k/s\n",
                                            "/k/key.pem", "/k/chain.pem", workdir)

                if rc:
                    with self.assertRaisesRegex(Failed, "does not pass .* --test: karnovelt-deploy: /x/www.conf"):
                        test()
                else:
                    test()
                self.assertEqual(seen, dict(args=["/sbin/karnovelt-deploy", "--test", "--name", "www", "--key",
                                                  "/k/key.pem", "--cert", "/k/chain.pem"],
                                            files=["www.conf"], mode=0o700, config=b"keyset = /k/s\n",
                                            config_mode=0o600))

    def test_input_paths(self):
        """Paths are passed on as given (certbot's live/ names are links); texts land in the work directory, 0600."""
        with tempfile.TemporaryDirectory() as workdir:
            by_path = dict(key="/etc/letsencrypt/live/w/privkey.pem", cert="/etc/letsencrypt/live/w/fullchain.pem",
                           key_content=None, cert_content=None)
            self.assertEqual(self.module.input_paths(FakeModule(), by_path, workdir), (by_path["key"], by_path["cert"]))
            self.assertEqual(os.listdir(workdir), [])
            by_text = dict(key=None, cert="/k/chain.pem", key_content="KEY TEXT\n", cert_content=None)
            key, cert = self.module.input_paths(FakeModule(), by_text, workdir)
            self.assertEqual((os.path.dirname(key), cert), (workdir, "/k/chain.pem"))
            with open(key, "rb") as text:
                self.assertEqual(text.read(), b"KEY TEXT\n")
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
            with self.assertRaisesRegex(Failed, "key must be an absolute path"):
                self.module.input_paths(FakeModule(), dict(by_path, key="privkey.pem"), workdir)


class ProgramSearch(unittest.TestCase):
    class Failed(Exception):
        pass

    @classmethod
    def setUpClass(cls):
        cls.module = load_module()

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.fake = types.SimpleNamespace(fail_json=self.fail)
        self.saved = (os.environ.get("PATH"), self.module.PROGRAM_DIRS)

    def tearDown(self):
        os.environ["PATH"], self.module.PROGRAM_DIRS = self.saved
        self.scratch.cleanup()

    def fail(self, msg):
        raise self.Failed(msg)

    def directory(self, name, program_mode=None):
        path = os.path.join(self.scratch.name, name)
        os.mkdir(path)
        if program_mode is not None:
            program = os.path.join(path, "karnovelt-deploy")
            with open(program, "w", encoding="utf-8") as out:
                out.write("#!/bin/sh\n")
            os.chmod(program, program_mode)
        return path

    def test_search_order(self):
        empty = self.directory("empty")
        not_executable = self.directory("not-executable", 0o644)
        on_path = self.directory("on-path", 0o755)
        sbin = self.directory("sbin", 0o755)
        local_sbin = self.directory("local-sbin", 0o755)
        cases = [
            ("first on PATH", [empty, not_executable, on_path], [sbin, local_sbin], on_path),
            ("PATH before the sbin directories", [on_path], [sbin, local_sbin], on_path),
            ("the first sbin directory", [empty], [sbin, local_sbin], sbin),
            ("the second sbin directory", [not_executable], [empty, local_sbin], local_sbin),
        ]
        for name, path, program_dirs, expected in cases:
            with self.subTest(name):
                os.environ["PATH"] = os.pathsep.join(path)
                self.module.PROGRAM_DIRS = tuple(program_dirs)
                self.assertEqual(self.module.find_program(self.fake, None),
                                 os.path.join(expected, "karnovelt-deploy"))
        self.assertEqual(self.module.find_program(self.fake, "/opt/k/karnovelt-deploy"), "/opt/k/karnovelt-deploy")
        os.environ["PATH"] = empty
        self.module.PROGRAM_DIRS = (not_executable,)
        with self.assertRaisesRegex(self.Failed, "deploy_program names another"):
            self.module.find_program(self.fake, None)
        # Check mode goes on without one.
        self.assertIsNone(self.module.find_program(self.fake, None, required=False))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: module_test.py COLLECTION_DIR")
    COLLECTION_DIR = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
