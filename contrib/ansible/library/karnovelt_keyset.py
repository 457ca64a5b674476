#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# -*- coding: utf-8 -*-
# Copyright 2026 The karnovelt developers.
"""Ansible module: a PKCS#15 keyset kept by karnovelt-deploy on the host."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: karnovelt_keyset
short_description: Deploy an RSA key and its certificate chain as a PKCS#15 keyset with karnovelt-deploy
version_added: "0.1.0"
description:
  - Writes the deployment's configuration, C(NAME.conf) in C(/etc/karnovelt/deploy/)
    (or in the directory that the environment variable C(KARNOVELT_DEPLOY_CONFIG_DIR) names),
    the same file an operator would write for C(karnovelt-deploy), and runs
    C(karnovelt-deploy --name NAME --key KEY --cert CHAIN) on the host, which converts the key
    and chain into a password-protected keyset with C(karnovelt), applies owner and mode,
    replaces the keyset in one rename and runs the reload command.
  - Idempotent by what the keyset holds, not by its bytes (every conversion differs, since
    salts are random). Nothing is done when the deployment's record (C(NAME.json) in
    C(/var/lib/karnovelt/deploy/), or in the directory that C(KARNOVELT_STATE_DIR) names) says
    that the last attempt published a keyset holding the same key (its public part) and the
    same chain as the inputs, the keyset's SHA-256 equals the record's, the keyset's owner,
    group and mode are as asked, and the configuration file is unchanged.
  - With C(state=absent), removes the keyset, the configuration and the record.
  - Key and chain come from files on the host (I(key), I(cert)) or as PEM text
    (I(key_content), I(cert_content)); text is written into a private temporary directory
    (mode 0700) that is removed whatever happens.
  - C(karnovelt-deploy) also deploys the keysets of C(NAME.d/*.conf), when there are any, at
    the same run.
  - Set C(KARNOVELT_DEPLOY_CONFIG_DIR) and C(KARNOVELT_STATE_DIR) with the task's or play's
    C(environment) to use other directories; the module and C(karnovelt-deploy) read the same
    variables.
options:
  name:
    description:
      - The deployment's name, which names its configuration and its record.
      - A file name, without C(/).
      - Default is the file name of I(keyset) without its extension.
    type: str
  keyset:
    description:
      - Absolute path of the keyset on the host.
    type: path
    required: true
  label:
    description:
      - Name of the key inside the keyset, 1 to 64 bytes.
      - Required when C(state=present).
    type: str
  password_file:
    description:
      - Absolute path on the host of the file that holds the keyset's password, one line in a
        file that only its owner may read (mode 0600 or stricter).
      - The module never reads it; C(karnovelt) does.
      - Required when C(state=present).
    type: path
  key:
    description:
      - Absolute path on the host of the PEM RSA private key (PKCS#1 or PKCS#8, not encrypted).
      - Mutually exclusive with I(key_content); one of the two is required when
        C(state=present).
    type: path
  cert:
    description:
      - Absolute path on the host of the PEM certificate chain, leaf first.
      - Mutually exclusive with I(cert_content); one of the two is required when
        C(state=present).
    type: path
  key_content:
    description:
      - The PEM RSA private key as text. Never logged.
    type: str
  cert_content:
    description:
      - The PEM certificate chain as text, leaf first. Never logged.
    type: str
  library:
    description:
      - Absolute path on the host of the toolkit's shared library that C(karnovelt) loads.
      - Without it, C(karnovelt) searches beside its executable, then through the system loader.
    type: path
  owner:
    description:
      - User that owns the keyset.
      - Without it, the keyset belongs to the user that runs C(karnovelt-deploy).
    type: str
  group:
    description:
      - Group of the keyset.
      - Without I(owner), the keyset's owner is the user that runs the module.
    type: str
  mode:
    description:
      - Mode of the keyset, in octal, as a string (C('0640')) or as a YAML octal number.
      - No set-id or sticky bits.
    type: raw
    default: '0600'
  reload:
    description:
      - Command that C(karnovelt-deploy) runs with C(/bin/sh -c) after it replaced the keyset.
    type: str
  state:
    description:
      - C(present) deploys the keyset; C(absent) removes the keyset, its configuration and its
        record.
    type: str
    choices: [present, absent]
    default: present
  deploy_program:
    description:
      - Absolute path of C(karnovelt-deploy) on the host.
      - Default is the first C(karnovelt-deploy) on C(PATH), then in C(/usr/sbin) and in
        C(/usr/local/sbin).
    type: path
attributes:
  check_mode:
    description: Reports what would change and changes nothing.
    support: full
  diff_mode:
    description: Shows the keyset's fingerprints, notAfter, owner and mode before and after.
    support: full
notes:
  - Run the task as root (C(become)), as C(karnovelt-deploy) runs.
  - C(karnovelt-deploy) refuses a configuration directory, keyset directory or library that
    another account could change; see the manual page C(karnovelt-deploy) in section 8.
  - Content inputs travel inside the module's arguments. Use a vault or a lookup for them and
    consider C(pipelining) so that they are never written on the host outside the private
    temporary directory.
requirements:
  - karnovelt and karnovelt-deploy on the host
  - Python 3 on the host
author:
  - The karnovelt developers
"""

EXAMPLES = r"""
- name: Deploy the service's keyset from files already on the host
  karnovelt_keyset:
    keyset: /etc/myservice/server.p15
    label: server
    password_file: /etc/myservice/keyset.pass
    key: /etc/letsencrypt/live/www.example.org/privkey.pem
    cert: /etc/letsencrypt/live/www.example.org/fullchain.pem
    owner: root
    group: myservice
    mode: '0640'
    reload: systemctl reload myservice
  become: true

- name: Deploy a centrally issued certificate from the vault
  karnovelt_keyset:
    name: www.example.org
    keyset: /etc/myservice/server.p15
    label: server
    password_file: /etc/myservice/keyset.pass
    key_content: "{{ lookup('community.hashi_vault.vault_kv2_get', 'pki/www').secret.key }}"
    cert_content: "{{ lookup('community.hashi_vault.vault_kv2_get', 'pki/www').secret.chain }}"
    library: /opt/cryptlib/lib/libcl.so.3.4.9
  become: true

- name: Remove the keyset, its configuration and its record
  karnovelt_keyset:
    keyset: /etc/myservice/server.p15
    state: absent
  become: true
"""

RETURN = r"""
changed:
  description: Whether the keyset, its configuration or its record was (or, in check mode, would be) changed.
  returned: always
  type: bool
keyset:
  description: Absolute path of the keyset.
  returned: always
  type: str
  sample: /etc/myservice/server.p15
name:
  description: The deployment's name.
  returned: always
  type: str
  sample: server
fingerprints:
  description: SHA-256, in lowercase hex, of the inputs' key (its SubjectPublicKeyInfo) and of each certificate of the chain, leaf first.
  returned: when C(state=present)
  type: dict
  contains:
    public_key_sha256:
      description: SHA-256 of the key's SubjectPublicKeyInfo (DER).
      type: str
    chain_sha256:
      description: SHA-256 of each certificate (DER), leaf first.
      type: list
      elements: str
not_after:
  description: The leaf certificate's notAfter, RFC 3339 in UTC.
  returned: when C(state=present) and the inputs hold a certificate
  type: str
  sample: "2027-03-01T12:00:00Z"
state:
  description:
    - State of the keyset after the task as C(karnovelt-deploy --check) reports it, 0 OK,
      1 WARNING, 2 CRITICAL, 3 UNKNOWN.
    - In check mode, the state the keyset has now.
  returned: when C(state=present) and the configuration exists after the task
  type: int
  sample: 0
reason:
  description: The reason that C(karnovelt-deploy --check) gives with the state.
  returned: when I(state) is returned
  type: str
changes:
  description: What differs between the host and the task (empty when nothing does).
  returned: always
  type: list
  elements: str
  sample: ["the record's chain differs from the inputs"]
"""

import errno
import grp
import hashlib
import json
import os
import pwd
import re
import shutil
import stat
import tempfile
from binascii import Error as Base64Error
from base64 import b64decode

from ansible.module_utils.basic import AnsibleModule

CONFIG_DIR = "/etc/karnovelt/deploy"
STATE_DIR = "/var/lib/karnovelt/deploy"
PROGRAM = "karnovelt-deploy"
PROGRAM_DIRS = ("/usr/sbin", "/usr/local/sbin")


def argument_spec():
    """The module's options, as AnsibleModule takes them."""
    return dict(
        name=dict(type="str"),
        keyset=dict(type="path", required=True),
        label=dict(type="str"),
        # A path, not a secret: without no_log=False Ansible would take the
        # name for a password's.
        password_file=dict(type="path", no_log=False),
        key=dict(type="path"),
        cert=dict(type="path"),
        key_content=dict(type="str", no_log=True),
        cert_content=dict(type="str", no_log=True),
        library=dict(type="path"),
        owner=dict(type="str"),
        group=dict(type="str"),
        mode=dict(type="raw", default="0600"),
        reload=dict(type="str"),
        state=dict(type="str", choices=["present", "absent"], default="present"),
        deploy_program=dict(type="path"),
    )


MODULE_RULES = dict(
    mutually_exclusive=[("key", "key_content"), ("cert", "cert_content")],
    required_if=[
        ("state", "present", ("label", "password_file")),
        ("state", "present", ("key", "key_content"), True),
        ("state", "present", ("cert", "cert_content"), True),
    ],
)


# --- DER and PEM, only as far as the fingerprints and notAfter need them ---

RSA_ENCRYPTION_OID = bytes.fromhex("2a864886f70d010101")
TAG_INTEGER = 0x02
TAG_BIT_STRING = 0x03
TAG_OCTET_STRING = 0x04
TAG_NULL = 0x05
TAG_OID = 0x06
TAG_UTC_TIME = 0x17
TAG_GENERALIZED_TIME = 0x18
TAG_SEQUENCE = 0x30
TAG_VERSION = 0xA0

PEM_BLOCK = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----\r?\n(.*?)-----END \1-----", re.S)


def der_element(data, pos, end=None):
    """Returns (tag, start of content, end of content) of the DER element at pos."""
    end = len(data) if end is None else end
    if pos + 2 > end:
        raise ValueError("truncated DER")
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > end:
            raise ValueError("bad DER length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > end:
        raise ValueError("truncated DER")
    return tag, pos, pos + length


def der_children(data, start, end):
    """Returns the (tag, start, end, whole element) of each element in data[start:end]."""
    children = []
    pos = start
    while pos < end:
        tag, content, after = der_element(data, pos, end)
        children.append((tag, content, after, data[pos:after]))
        pos = after
    return children


def der_encode(tag, content):
    length = len(content)
    if length < 0x80:
        return bytes([tag, length]) + content
    size = (length.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + length.to_bytes(size, "big") + content


def pem_blocks(text):
    """Returns (label, DER) of each PEM block; blocks with headers (legacy encryption) are no base64 and left out."""
    if isinstance(text, str):
        text = text.encode("ascii", "replace")
    blocks = []
    for match in PEM_BLOCK.finditer(text):
        try:
            blocks.append((match.group(1).decode(), b64decode(b"".join(match.group(2).split()), validate=True)))
        except (Base64Error, ValueError):
            continue
    return blocks


def rsa_public_key_info(der, label):
    """Returns the SubjectPublicKeyInfo (DER) of an RSA private key in PKCS#1 or PKCS#8."""
    if label == "PRIVATE KEY":
        tag, start, end = der_element(der, 0)
        fields = der_children(der, start, end)
        if tag != TAG_SEQUENCE or len(fields) < 3 or fields[1][0] != TAG_SEQUENCE:
            raise ValueError("not PKCS#8")
        algorithm = der_children(der, fields[1][1], fields[1][2])
        if not algorithm or algorithm[0][0] != TAG_OID or algorithm[0][3][2:] != RSA_ENCRYPTION_OID:
            raise ValueError("not an RSA key")
        if fields[2][0] != TAG_OCTET_STRING:
            raise ValueError("not PKCS#8")
        der = der[fields[2][1]:fields[2][2]]
    elif label != "RSA PRIVATE KEY":
        raise ValueError("not an RSA private key")
    tag, start, end = der_element(der, 0)
    fields = der_children(der, start, end)
    if tag != TAG_SEQUENCE or len(fields) < 3 or any(f[0] != TAG_INTEGER for f in fields[:3]):
        raise ValueError("not an RSA private key")
    # The modulus and the exponent keep the encodings they have in the key.
    public_key = der_encode(TAG_SEQUENCE, fields[1][3] + fields[2][3])
    algorithm = der_encode(TAG_SEQUENCE, der_encode(TAG_OID, RSA_ENCRYPTION_OID) + der_encode(TAG_NULL, b""))
    return der_encode(TAG_SEQUENCE, algorithm + der_encode(TAG_BIT_STRING, b"\x00" + public_key))


def certificate_not_after(der):
    """Returns the certificate's notAfter as RFC 3339 in UTC."""
    tag, start, end = der_element(der, 0)
    if tag != TAG_SEQUENCE:
        raise ValueError("not a certificate")
    tag, start, end = der_element(der, start, end)
    fields = der_children(der, start, end)
    if tag != TAG_SEQUENCE or not fields:
        raise ValueError("not a certificate")
    if fields[0][0] == TAG_VERSION:
        fields = fields[1:]
    # serialNumber, signature, issuer, validity
    if len(fields) < 4 or fields[3][0] != TAG_SEQUENCE:
        raise ValueError("not a certificate")
    times = der_children(der, fields[3][1], fields[3][2])
    if len(times) != 2:
        raise ValueError("not a certificate")
    tag, start, end, _ = times[1]
    text = der[start:end].decode("ascii")
    if tag == TAG_UTC_TIME and re.fullmatch(r"\d{12}Z", text):
        year = int(text[:2])
        text = ("19" if year >= 50 else "20") + text
    elif tag != TAG_GENERALIZED_TIME or not re.fullmatch(r"\d{14}Z", text):
        raise ValueError("unexpected time encoding")
    return "%s-%s-%sT%s:%s:%sZ" % (text[0:4], text[4:6], text[6:8], text[8:10], text[10:12], text[12:14])


def input_summary(key_pem, chain_pem):
    """Returns the fingerprints and the leaf's notAfter of the inputs, with None for what cannot be read."""
    public_key = None
    keys = [block for block in pem_blocks(key_pem) if block[0].endswith("PRIVATE KEY")]
    if len(keys) == 1:
        try:
            public_key = hashlib.sha256(rsa_public_key_info(keys[0][1], keys[0][0])).hexdigest()
        except (ValueError, IndexError):
            public_key = None
    certificates = [der for label, der in pem_blocks(chain_pem) if label == "CERTIFICATE"]
    not_after = None
    if certificates:
        try:
            not_after = certificate_not_after(certificates[0])
        except (ValueError, IndexError, UnicodeDecodeError):
            not_after = None
    return {
        "public_key_sha256": public_key,
        "chain_sha256": [hashlib.sha256(der).hexdigest() for der in certificates],
        "not_after": not_after,
    }


# --- the host's side ---


def parse_mode(value):
    """Returns the mode as an int, or None when it is not 000 to 0777 in octal."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if 0 <= value <= 0o777 else None
    text = str(value)
    if not re.fullmatch(r"[0-7]{3,4}", text):
        return None
    mode = int(text, 8)
    return mode if mode <= 0o777 else None


def config_text(params, mode):
    """Returns the configuration file's text, or raises ValueError naming a value it cannot hold."""
    lines = ["# Written by the Ansible module karnovelt_keyset: its next run replaces changes made here."]
    owner = params["owner"]
    if params["group"] is not None:
        owner = "%s:%s" % (owner or pwd.getpwuid(os.geteuid()).pw_name, params["group"])
    values = [
        ("keyset", params["keyset"]),
        ("label", params["label"]),
        ("password_file", params["password_file"]),
        ("library", params["library"]),
        ("mode", "%04o" % mode),
        ("owner", owner),
        ("reload", params["reload"]),
    ]
    for key, value in values:
        if value is None:
            continue
        # The file holds one key=value a line, each value trimmed when read.
        if value == "" or value != value.strip(" \t\r") or any(c in value for c in "\n\r\0"):
            raise ValueError("%s: the configuration cannot hold this value (empty, blanks at an end, or a line break)" % key)
        lines.append("%s = %s" % (key, value))
    return "\n".join(lines) + "\n"


def read_small_file(path, limit=1 << 20, follow=False):
    """Returns the bytes of a regular file, or None when there is none (or, unless follow, a link)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno == errno.ELOOP:
            return None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        chunks = []
        size = 0
        while size <= limit:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def file_sha256(path):
    """Returns (SHA-256 in hex, stat) of a regular file (no link followed), or (None, stat or None)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        try:
            return None, os.lstat(path)
        except OSError:
            return None, None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            return None, status
        digest = hashlib.sha256()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            digest.update(chunk)
        return digest.hexdigest(), status
    finally:
        os.close(fd)


def read_record(path):
    data = read_small_file(path)
    if data is None:
        return None
    try:
        record = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def make_dirs(path):
    """Makes the missing directories of path, each mode 0755."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for directory in reversed(missing):
        os.mkdir(directory, 0o755)
        os.chmod(directory, 0o755)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_config(path, text):
    """Replaces path with text in one rename: root's own, mode 0600, synced with its directory."""
    directory = os.path.dirname(path)
    make_dirs(directory)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        os.fchmod(fd, 0o600)
        write_all(fd, text.encode("utf-8"))
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.rename(temporary, path)
        temporary = None
        sync_directory(directory)
    finally:
        if fd >= 0:
            os.close(fd)
        if temporary is not None:
            os.unlink(temporary)


def sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def find_program(module, given, required=True):
    """Returns deploy_program, else the first karnovelt-deploy on PATH, then in PROGRAM_DIRS.

    Without one, fails the task, or returns None when not required: in check
    mode, a play may install the package in an earlier task that check mode
    skips.
    """
    if given is not None:
        return given
    for directory in os.environ.get("PATH", "").split(os.pathsep) + list(PROGRAM_DIRS):
        candidate = os.path.join(directory, PROGRAM)
        if directory and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    if not required:
        return None
    module.fail_json(msg="%s is not on PATH, in /usr/sbin nor in /usr/local/sbin; deploy_program names another" % PROGRAM)


def check_state(module, program, name):
    """Returns (state, reason) from karnovelt-deploy --check --json NAME, or (None, None)."""
    rc, out, err = module.run_command([program, "--check", "--json", name], expand_user_and_vars=False)
    try:
        entries = json.loads(out)
    except ValueError:
        module.warn("%s --check --json %s gave no JSON: %s" % (program, name, (err or out).strip()))
        return None, None
    for entry in entries if isinstance(entries, list) else []:
        if isinstance(entry, dict) and entry.get("name") == name:
            return entry.get("state"), entry.get("reason")
    return None, None


def resolve_owner(module, params):
    """Returns (uid, gid) the keyset must have; gid None when the group is not asked for."""
    uid, gid = os.geteuid(), None
    try:
        if params["owner"] is not None:
            uid = pwd.getpwnam(params["owner"]).pw_uid
        if params["group"] is not None:
            gid = grp.getgrnam(params["group"]).gr_gid
    except KeyError as error:
        module.fail_json(msg="no such user or group on this host: %s" % error.args[0])
    return uid, gid


def owner_text(status):
    if status is None:
        return None
    try:
        user = pwd.getpwuid(status.st_uid).pw_name
    except KeyError:
        user = str(status.st_uid)
    try:
        group = grp.getgrgid(status.st_gid).gr_name
    except KeyError:
        group = str(status.st_gid)
    return "%s:%s" % (user, group)


def keyset_view(path, summary, owner, mode):
    """The fields that diff mode shows of one side."""
    return {
        "keyset": path,
        "public_key_sha256": summary.get("public_key_sha256"),
        "chain_sha256": summary.get("chain_sha256"),
        "not_after": summary.get("not_after"),
        "owner": owner,
        "mode": None if mode is None else "%04o" % mode,
    }


def differences(record, inputs, keyset_digest, keyset_status, wanted, config_now, config_wanted):
    """Returns what differs between the host and the task, as sentences; empty when nothing does."""
    changes = []
    published = record.get("published") if isinstance(record, dict) else None
    if record is None:
        changes.append("no record of a deployment")
    elif (record.get("attempt") or {}).get("result") != "published":
        changes.append("the last attempt did not publish")
    if not isinstance(published, dict):
        if record is not None:
            changes.append("the record holds no published keyset")
    else:
        if record.get("keyset") != wanted["keyset"]:
            changes.append("the record is of another keyset")
        if inputs["public_key_sha256"] is None or published.get("public_key_sha256") != inputs["public_key_sha256"]:
            changes.append("the record's key differs from the inputs")
        if not inputs["chain_sha256"] or published.get("chain_sha256") != inputs["chain_sha256"]:
            changes.append("the record's chain differs from the inputs")
        if keyset_digest is None:
            changes.append("the keyset is missing or not a regular file")
        elif keyset_digest != published.get("keyset_sha256"):
            changes.append("the keyset differs from the record")
    if keyset_digest is not None:
        if stat.S_IMODE(keyset_status.st_mode) != wanted["mode"]:
            changes.append("the keyset's mode is %04o" % stat.S_IMODE(keyset_status.st_mode))
        if keyset_status.st_uid != wanted["uid"] or wanted["gid"] not in (None, keyset_status.st_gid):
            changes.append("the keyset's owner is %s" % owner_text(keyset_status))
    if config_now != config_wanted:
        changes.append("the configuration differs" if config_now is not None else "no configuration")
    return changes


def read_inputs(module, params, workdir):
    """Returns (key path, chain path, summary of the inputs); content inputs are written into workdir."""
    paths = {}
    texts = {}
    for kind, name in (("key", "key.pem"), ("cert", "fullchain.pem")):
        content = params[kind + "_content"]
        if content is None:
            path = params[kind]
            if not os.path.isabs(path):
                module.fail_json(msg="%s must be an absolute path" % kind)
            # certbot's live/ names are links into archive/.
            data = read_small_file(path, limit=64 << 20, follow=True)
            if data is None:
                module.fail_json(msg="%s: %s is not a regular file" % (kind, path))
            paths[kind], texts[kind] = path, data
            continue
        path = os.path.join(workdir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            write_all(fd, content.encode("utf-8"))
        finally:
            os.close(fd)
        paths[kind], texts[kind] = path, content
    return paths["key"], paths["cert"], input_summary(texts["key"], texts["cert"])


def present(module, params, name, config_path, record_path):
    mode = parse_mode(params["mode"])
    if mode is None:
        module.fail_json(msg="mode: %r is not an octal mode from 000 to 0777" % (params["mode"],))
    for option in ("password_file", "library"):
        if params[option] is not None and not os.path.isabs(params[option]):
            module.fail_json(msg="%s must be an absolute path" % option)
    uid, gid = resolve_owner(module, params)
    try:
        wanted_config = config_text(params, mode).encode("utf-8")
    except ValueError as error:
        module.fail_json(msg=str(error))
    program = find_program(module, params["deploy_program"], required=not module.check_mode)
    keyset = params["keyset"]

    # Content inputs go into a directory of the module's own, removed on every way out.
    workdir = tempfile.mkdtemp(prefix="karnovelt-keyset-", dir=module.tmpdir)
    try:
        os.chmod(workdir, 0o700)
        key_path, cert_path, inputs = read_inputs(module, params, workdir)
        record = read_record(record_path)
        digest, status = file_sha256(keyset)
        config_now = read_small_file(config_path)
        if config_now is not None:
            config_status = os.lstat(config_path)
            if config_status.st_uid != os.geteuid() or stat.S_IMODE(config_status.st_mode) & 0o022 or config_status.st_nlink != 1:
                config_now = b""
        wanted = {"keyset": keyset, "mode": mode, "uid": uid, "gid": gid}
        changes = differences(record, inputs, digest, status, wanted, config_now, wanted_config)

        published = (record or {}).get("published") or {}
        before = keyset_view(keyset, published if isinstance(published, dict) else {},
                             owner_text(status) if digest is not None else None,
                             stat.S_IMODE(status.st_mode) if digest is not None else None)
        wanted_owner = pwd.getpwuid(uid).pw_name
        if gid is not None:
            wanted_owner += ":" + grp.getgrgid(gid).gr_name
        elif before["owner"] is not None:
            wanted_owner += before["owner"][before["owner"].index(":"):]
        after = keyset_view(keyset, inputs, wanted_owner, mode)
        result = dict(changed=bool(changes), keyset=keyset, name=name, changes=changes,
                      not_after=inputs["not_after"],
                      fingerprints={"public_key_sha256": inputs["public_key_sha256"],
                                    "chain_sha256": inputs["chain_sha256"]})
        if module._diff:
            result["diff"] = dict(before=before if digest is not None else {}, after=after,
                                  before_header=keyset, after_header=keyset)

        if changes and not module.check_mode:
            if config_now != wanted_config:
                write_config(config_path, wanted_config.decode("utf-8"))
            rc, out, err = module.run_command([program, "--name", name, "--key", key_path, "--cert", cert_path],
                                              expand_user_and_vars=False)
            if rc != 0:
                lines = [line for line in (err or out).splitlines() if line.strip()]
                result.update(rc=rc, stdout=out, stderr=err)
                module.fail_json(msg="; ".join(lines) or "%s exited with status %d" % (program, rc), **result)
            result.update(stdout=out, stderr=err)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    if program is not None and os.path.exists(config_path):
        result["state"], result["reason"] = check_state(module, program, name)
    return result


def absent(module, params, name, config_path, record_path):
    keyset = params["keyset"]
    changes = []
    for what, path in (("keyset", keyset), ("configuration", config_path), ("record", record_path)):
        if os.path.lexists(path):
            if os.path.isdir(path) and not os.path.islink(path):
                module.fail_json(msg="%s: %s is a directory" % (what, path))
            changes.append("the %s exists" % what)
            if not module.check_mode:
                os.unlink(path)
                sync_directory(os.path.dirname(path))
    result = dict(changed=bool(changes), keyset=keyset, name=name, changes=changes)
    if module._diff:
        result["diff"] = dict(before="\n".join(changes) + "\n" if changes else "", after="",
                              before_header=keyset, after_header=keyset)
    return result


def main():
    module = AnsibleModule(argument_spec=argument_spec(), supports_check_mode=True, **MODULE_RULES)
    params = module.params
    keyset = params["keyset"]
    if not os.path.isabs(keyset) or keyset.endswith("/"):
        module.fail_json(msg="keyset must be an absolute path of a file")
    name = params["name"]
    if name is None:
        name = os.path.splitext(os.path.basename(keyset))[0]
    if not name or "/" in name or "\0" in name or name.startswith("."):
        module.fail_json(msg="name must be a file name that does not start with a dot")
    config_dir = os.environ.get("KARNOVELT_DEPLOY_CONFIG_DIR") or CONFIG_DIR
    state_dir = os.environ.get("KARNOVELT_STATE_DIR") or STATE_DIR
    config_path = os.path.join(config_dir, name + ".conf")
    record_path = os.path.join(state_dir, name + ".json")
    if params["state"] == "present":
        result = present(module, params, name, config_path, record_path)
    else:
        result = absent(module, params, name, config_path, record_path)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
