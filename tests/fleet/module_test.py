#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The module's own reading of its inputs and its decisions, against oracles.

Usage: module_test.py MODULE_DIR

The fingerprints and notAfter it computes from PEM text equal what the
`openssl` command derives from the same files; inputs it cannot read give
no fingerprint rather than a wrong one or an exception; the configuration it
writes carries each option under the program's key; its idempotence test
sees every difference that must make it deploy; Ansible's validation of its
options accepts and refuses the right combinations; it finds
karnovelt-deploy where the documentation says.
"""

import hashlib
import importlib.util
import os
import pwd
import subprocess
import sys
import tempfile
import types
import unittest
from datetime import datetime, timezone

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator

# Loading the module leaves no bytecode in the source tree.
sys.dont_write_bytecode = True
MODULE_DIR = None


def load_module():
    path = os.path.join(MODULE_DIR, "karnovelt_keyset.py")
    found = importlib.util.spec_from_file_location("karnovelt_keyset", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def openssl(*args, data=None):
    return subprocess.run(("openssl",) + args, input=data, capture_output=True, check=True).stdout


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Scratch:
    """Keys and certificates made with the openssl command, once for all tests."""

    def __init__(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = self.directory.name

    def file(self, name):
        return os.path.join(self.path, name)

    def key(self, name, *genpkey_args):
        path = self.file(name)
        openssl("genpkey", "-out", path, *genpkey_args)
        return path

    def certificate(self, name, key, days, issuer=None):
        """A certificate for key, self-signed or signed by issuer (certificate, key)."""
        path = self.file(name)
        if issuer is None:
            openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name, "-days", str(days), "-out", path)
        else:
            request = openssl("req", "-new", "-key", key, "-subj", "/CN=" + name)
            openssl("x509", "-req", "-CA", issuer[0], "-CAkey", issuer[1], "-set_serial", "7", "-days", str(days),
                    "-out", path, data=request)
        return path


def read(path):
    with open(path, "rb") as source:
        return source.read()


def openssl_not_after(path):
    text = openssl("x509", "-in", path, "-noout", "-enddate").decode().strip().split("=", 1)[1]
    moment = datetime.strptime(text, "%b %d %H:%M:%S %Y GMT").replace(tzinfo=timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class Inputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = load_module()
        cls.scratch = Scratch()
        rsa = ("-algorithm", "RSA", "-pkeyopt")
        cls.pkcs8_2048 = cls.scratch.key("pkcs8-2048.pem", *rsa, "rsa_keygen_bits:2048")
        cls.pkcs8_4096 = cls.scratch.key("pkcs8-4096.pem", *rsa, "rsa_keygen_bits:4096")
        # 1024 bits and exponent 3: short-form and one-byte lengths inside.
        cls.pkcs8_small = cls.scratch.key("pkcs8-1024-e3.pem", *rsa, "rsa_keygen_bits:1024", "-pkeyopt",
                                          "rsa_keygen_pubexp:3")
        cls.pkcs1_2048 = cls.scratch.file("pkcs1-2048.pem")
        openssl("rsa", "-in", cls.pkcs8_2048, "-traditional", "-out", cls.pkcs1_2048)
        cls.ca_key = cls.scratch.key("ca-key.pem", *rsa, "rsa_keygen_bits:2048")
        cls.ca = cls.scratch.certificate("ca.pem", cls.ca_key, 30)
        cls.leaf = cls.scratch.certificate("leaf.pem", cls.pkcs8_2048, 45, issuer=(cls.ca, cls.ca_key))
        # Beyond 2049 a certificate's times are GeneralizedTime.
        cls.far_leaf = cls.scratch.certificate("far-leaf.pem", cls.pkcs8_2048, 30000, issuer=(cls.ca, cls.ca_key))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.directory.cleanup()

    def public_key(self, key_text):
        return self.module.input_summary(key_text, b"")["public_key_sha256"]

    def test_public_key_fingerprint_is_openssl_subject_public_key_info(self):
        crlf = self.scratch.file("pkcs1-crlf.pem")
        with open(crlf, "wb") as out:
            out.write(read(self.pkcs1_2048).replace(b"\n", b"\r\n"))
        # As `openssl pkcs12 -nocerts` writes a key: attributes before it.
        with_bag = b"Bag Attributes\n    localKeyID: 01 02 03\nKey Attributes: <No Attributes>\n" + read(self.pkcs8_2048)
        cases = [
            ("PKCS#8, 2048 bits", read(self.pkcs8_2048), self.pkcs8_2048),
            ("PKCS#8, 4096 bits", read(self.pkcs8_4096), self.pkcs8_4096),
            ("PKCS#8, 1024 bits, exponent 3", read(self.pkcs8_small), self.pkcs8_small),
            ("PKCS#1, 2048 bits", read(self.pkcs1_2048), self.pkcs1_2048),
            ("PKCS#1 with CRLF line ends", read(crlf), self.pkcs1_2048),
            ("PKCS#8 after bag attributes", with_bag, self.pkcs8_2048),
            ("PKCS#8 as str", read(self.pkcs8_2048).decode(), self.pkcs8_2048),
        ]
        for name, text, oracle_key in cases:
            with self.subTest(name):
                expected = sha256(openssl("pkey", "-in", oracle_key, "-pubout", "-outform", "DER"))
                self.assertEqual(self.public_key(text), expected)

    def test_keys_it_cannot_read_have_no_fingerprint(self):
        ec = self.scratch.key("ec.pem", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        ed25519 = self.scratch.key("ed25519.pem", "-algorithm", "ED25519")
        pss = self.scratch.key("pss.pem", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048")
        encrypted = openssl("pkcs8", "-topk8", "-in", self.pkcs8_2048, "-passout", "pass:fleet")
        legacy = openssl("rsa", "-in", self.pkcs8_2048, "-traditional", "-aes128", "-passout", "pass:fleet")
        body = read(self.pkcs8_2048).splitlines()
        # A body one base64 line short: the DER inside runs past its end.
        truncated = b"\n".join(body[:5] + body[-1:]) + b"\n"
        cases = [
            ("EC", read(ec)),
            ("Ed25519", read(ed25519)),
            ("RSA-PSS", read(pss)),
            ("encrypted PKCS#8", encrypted),
            ("PKCS#1 with legacy encryption headers", legacy),
            ("two keys", read(self.pkcs8_2048) + read(self.pkcs1_2048)),
            ("a truncated key", truncated),
            ("a certificate", read(self.leaf)),
            ("nothing", b""),
            ("not base64", b"-----BEGIN PRIVATE KEY-----\n*** not base64 ***\n-----END PRIVATE KEY-----\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertIsNone(self.public_key(text))

    def test_chain_fingerprints_and_not_after_are_openssl_s(self):
        chain = read(self.leaf) + read(self.ca)
        # As `openssl x509 -text` writes a certificate: the text before it.
        texts = openssl("x509", "-in", self.leaf, "-text") + openssl("x509", "-in", self.ca, "-text")
        cases = [
            ("leaf and issuer", chain, [self.leaf, self.ca]),
            ("with openssl's text", texts, [self.leaf, self.ca]),
            ("CRLF line ends", chain.replace(b"\n", b"\r\n"), [self.leaf, self.ca]),
            ("issuer first", read(self.ca) + read(self.leaf), [self.ca, self.leaf]),
            ("notAfter as GeneralizedTime", read(self.far_leaf), [self.far_leaf]),
            ("a key between the certificates", read(self.leaf) + read(self.pkcs8_2048) + read(self.ca),
             [self.leaf, self.ca]),
        ]
        for name, text, certificates in cases:
            with self.subTest(name):
                summary = self.module.input_summary(b"", text)
                expected = [sha256(openssl("x509", "-in", path, "-outform", "DER")) for path in certificates]
                self.assertEqual(summary["chain_sha256"], expected)
                self.assertEqual(summary["not_after"], openssl_not_after(certificates[0]))
        self.assertTrue(self.module.input_summary(b"", read(self.far_leaf))["not_after"] > "2050")

    def test_chains_it_cannot_read(self):
        der = openssl("x509", "-in", self.leaf, "-outform", "DER")
        cases = [
            ("nothing", b"", []),
            ("DER, not PEM", der, []),
            ("only a key", read(self.pkcs8_2048), []),
            # Only the notAfter cannot be read from a certificate cut short.
            ("a cut certificate", b"-----BEGIN CERTIFICATE-----\n" + __import__("base64").encodebytes(der[:40])
             + b"-----END CERTIFICATE-----\n", [sha256(der[:40])]),
        ]
        for name, text, fingerprints in cases:
            with self.subTest(name):
                summary = self.module.input_summary(b"", text)
                self.assertEqual(summary["chain_sha256"], fingerprints)
                self.assertIsNone(summary["not_after"])

    def test_read_inputs(self):
        """Paths are read through links, as certbot's live/ names are; texts land in the work directory, 0600."""
        fake = types.SimpleNamespace(fail_json=lambda msg: self.fail(msg))
        live = self.scratch.file("live")
        os.mkdir(live)
        os.symlink(self.pkcs1_2048, os.path.join(live, "privkey.pem"))
        chain = read(self.leaf) + read(self.ca)
        with open(self.scratch.file("fullchain.pem"), "wb") as out:
            out.write(chain)
        os.symlink(self.scratch.file("fullchain.pem"), os.path.join(live, "fullchain.pem"))
        expected = self.module.input_summary(read(self.pkcs1_2048), chain)
        self.assertIsNotNone(expected["public_key_sha256"])
        with tempfile.TemporaryDirectory() as workdir:
            by_path = dict(key=os.path.join(live, "privkey.pem"), cert=os.path.join(live, "fullchain.pem"),
                           key_content=None, cert_content=None)
            key, cert, summary = self.module.read_inputs(fake, by_path, workdir)
            self.assertEqual((key, cert, summary), (by_path["key"], by_path["cert"], expected))
            self.assertEqual(os.listdir(workdir), [])
            by_text = dict(key=None, cert=None, key_content=read(self.pkcs1_2048).decode(),
                           cert_content=chain.decode())
            key, cert, summary = self.module.read_inputs(fake, by_text, workdir)
            self.assertEqual(summary, expected)
            self.assertEqual(os.path.dirname(key), workdir)
            for path, text in ((key, read(self.pkcs1_2048)), (cert, chain)):
                self.assertEqual(read(path), text)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)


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
        inputs = {"public_key_sha256": "aa" * 32, "chain_sha256": ["11" * 32, "22" * 32], "not_after": "x"}
        record = {"keyset": "/k/s.p15", "attempt": {"result": "published"},
                  "published": {"keyset_sha256": "ff" * 32, "public_key_sha256": "aa" * 32,
                                "chain_sha256": ["11" * 32, "22" * 32]}}
        self.matching = dict(record=record, inputs=inputs, keyset_digest="ff" * 32, keyset_status=status(),
                             wanted={"keyset": "/k/s.p15", "mode": 0o640, "uid": 65534, "gid": 65534},
                             config_now=b"keyset = /k/s.p15\n")

    def changes(self, **override):
        """differences() of a host that matches the task but for override."""
        arguments = dict(self.matching, **override)
        return self.module.differences(config_wanted=self.matching["config_now"], **arguments)

    def test_nothing_differs(self):
        self.assertEqual(self.changes(), [])
        # A group that is not asked for is not compared.
        self.assertEqual(self.changes(keyset_status=status(gid=0),
                                      wanted=dict(self.matching["wanted"], gid=None)), [])

    def test_each_difference_is_seen(self):
        record, inputs = self.matching["record"], self.matching["inputs"]
        published = record["published"]
        cases = [
            ("no record", dict(record=None), "no record"),
            ("the last attempt failed", dict(record=dict(record, attempt={"result": "failed"})), "did not publish"),
            ("another key", dict(inputs=dict(inputs, public_key_sha256="bb" * 32)), "key differs"),
            ("a key the module cannot read, and a record without one",
             dict(inputs=dict(inputs, public_key_sha256=None),
                  record=dict(record, published=dict(published, public_key_sha256=None))), "key differs"),
            ("the chain in another order", dict(inputs=dict(inputs, chain_sha256=["22" * 32, "11" * 32])),
             "chain differs"),
            ("a chain without its issuer", dict(inputs=dict(inputs, chain_sha256=["11" * 32])), "chain differs"),
            ("no certificate in the inputs, none in the record",
             dict(inputs=dict(inputs, chain_sha256=[]),
                  record=dict(record, published=dict(published, chain_sha256=[]))), "chain differs"),
            ("the keyset changed outside", dict(keyset_digest="ee" * 32), "keyset differs from the record"),
            ("the keyset missing", dict(keyset_digest=None, keyset_status=None), "missing"),
            ("the record of another keyset", dict(record=dict(record, keyset="/k/other.p15")), "another keyset"),
            ("no published keyset in the record",
             dict(record={"keyset": "/k/s.p15", "attempt": {"result": "failed"}}), "no published keyset"),
            ("another mode", dict(keyset_status=status(mode=0o644)), "mode is 0644"),
            ("another owner", dict(keyset_status=status(uid=0)), "owner is"),
            ("another group, asked for", dict(keyset_status=status(gid=0)), "owner is"),
            ("another configuration", dict(config_now=b"keyset = /k/other.p15\n"), "configuration differs"),
            ("no configuration", dict(config_now=None), "no configuration"),
        ]
        for name, override, expected in cases:
            with self.subTest(name):
                changes = self.changes(**override)
                self.assertTrue(any(expected in change for change in changes), changes)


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
        sys.exit("usage: module_test.py MODULE_DIR")
    MODULE_DIR = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
