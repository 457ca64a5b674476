#!/usr/bin/python
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The karnovelt developers.
"""Ansible module: a PKCS#15 keyset kept by karnovelt-deploy on the host."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: keyset
short_description: Deploy an RSA key and its certificate chain as a PKCS#15 keyset with karnovelt-deploy
version_added: "1.0.0"
description:
  - Writes the deployment's configuration, C(NAME.conf) in C(/etc/karnovelt/deploy/)
    (or in the directory that the environment variable C(KARNOVELT_DEPLOY_CONFIG_DIR) names),
    the same file an operator would write for C(karnovelt-deploy), and runs
    C(karnovelt-deploy --name NAME --key KEY --cert CHAIN) on the host, which converts the key
    and chain into a password-protected keyset with C(karnovelt), applies owner and mode,
    replaces the keyset in one rename and runs the reload command.
  - A new or changed configuration is first tried with C(karnovelt-deploy --test) from a
    private directory; the configuration in place is replaced only when that run passes.
  - Idempotent by what the keyset holds, not by its bytes (every conversion differs, since
    salts are random). Nothing is done when C(karnovelt-deploy --check --json NAME) reports a
    published keyset holding the same key, chain and leaf certificate as the inputs
    (C(karnovelt-deploy --fingerprints) reads those), finds nothing wrong with the keyset
    itself (it is the file its record describes and it opens with its label and password; an
    expired certificate alone is not a reason to convert it again), the keyset's owner, group
    and mode are as asked, and the configuration file is unchanged.
  - With C(state=absent), removes the keyset, the configuration and the record (C(NAME.json) in
    C(/var/lib/karnovelt/deploy/), or in the directory that C(KARNOVELT_STATE_DIR) names).
  - Key and chain come from files on the host (I(key), I(cert)) or as PEM text
    (I(key_content), I(cert_content)); text is written into a private temporary directory
    (mode 0700) that is removed whatever happens.
  - C(karnovelt-deploy) also deploys the keysets of C(NAME.d/*.conf), when there are any, at
    the same run.
  - Set C(KARNOVELT_DEPLOY_CONFIG_DIR), C(KARNOVELT_STATE_DIR) and C(KARNOVELT_DEPLOY_LOCK_DIR)
    with the task's or play's C(environment) to use other directories; the module and
    C(karnovelt-deploy) read the same variables.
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
    description: Shows the keyset's fingerprints, leaf certificate, owner and mode before and after.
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
  - The karnovelt developers (!UNKNOWN)
"""

EXAMPLES = r"""
- name: Deploy the service's keyset from files already on the host
  karnovelt.deploy.keyset:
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

- name: Deploy a centrally issued certificate kept on the controller
  karnovelt.deploy.keyset:
    name: www.example.org
    keyset: /etc/myservice/server.p15
    label: server
    password_file: /etc/myservice/keyset.pass
    key_content: "{{ lookup('ansible.builtin.unvault', 'files/www.example.org.key') }}"
    cert_content: "{{ lookup('ansible.builtin.file', 'files/www.example.org.fullchain.pem') }}"
    library: /opt/cryptlib/lib/libcl.so.3.4.9
  become: true

- name: Remove the keyset, its configuration and its record
  karnovelt.deploy.keyset:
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
  description:
    - What C(karnovelt-deploy --fingerprints) reads from the inputs, the members that the
      record's C(published) object has for the keyset made from them.
  returned: when C(state=present) and karnovelt-deploy is on the host
  type: dict
  contains:
    public_key_sha256:
      description: SHA-256, in lowercase hex, of the key's SubjectPublicKeyInfo (DER).
      type: str
    chain_sha256:
      description: SHA-256, in lowercase hex, of each certificate (DER), leaf first.
      type: list
      elements: str
    subject:
      description: The leaf certificate's subject, in the one-line form of RFC 2253.
      type: str
    issuer:
      description: The leaf certificate's issuer, in the one-line form of RFC 2253.
      type: str
    serial:
      description: The leaf certificate's serial number in lowercase hex.
      type: str
    not_before:
      description: The leaf certificate's notBefore, RFC 3339 in UTC.
      type: str
    not_after:
      description: The leaf certificate's notAfter, RFC 3339 in UTC.
      type: str
not_after:
  description: The leaf certificate's notAfter, RFC 3339 in UTC.
  returned: when I(fingerprints) is returned
  type: str
  sample: "2027-03-01T12:00:00Z"
state:
  description:
    - State of the keyset after the task as C(karnovelt-deploy --check) reports it, 0 OK,
      1 WARNING, 2 CRITICAL, 3 UNKNOWN.
    - In check mode, the state the keyset has now.
  returned: when C(state=present), karnovelt-deploy is on the host and the configuration exists after the task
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
  sample: ["the check finds: does not open: the password is wrong"]
"""

import grp
import json
import os
import pwd
import re
import shutil
import stat
import tempfile

from ansible.module_utils.basic import AnsibleModule

CONFIG_DIR = "/etc/karnovelt/deploy"
STATE_DIR = "/var/lib/karnovelt/deploy"
PROGRAM = "karnovelt-deploy"
PROGRAM_DIRS = ("/usr/sbin", "/usr/local/sbin")
# --check's states: OK and WARNING say nothing against the keyset itself.
STATES_GOOD = (0, 1)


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
    """Returns the configuration file's text, or raises ValueError naming a value that a line cannot hold.

    Whether karnovelt-deploy accepts the values is for karnovelt-deploy
    --test to say.
    """
    lines = ["# Written by the Ansible module karnovelt.deploy.keyset: its next run replaces changes made here."]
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
        # One key = value a line, each value trimmed when read.
        if value == "" or value != value.strip(" \t\r") or any(c in value for c in "\n\r\0"):
            raise ValueError("%s: the configuration cannot hold this value (empty, blanks at an end, or a line break)" % key)
        lines.append("%s = %s" % (key, value))
    return "\n".join(lines) + "\n"


def read_config(path):
    """Returns the bytes of the configuration file, None when there is none, or b"" when it is
    a link, not a regular file, or not root's own as karnovelt-deploy wants it (so that it is
    written again)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    except OSError:
        return b""
    try:
        status = os.fstat(fd)
        if (not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid()
                or stat.S_IMODE(status.st_mode) & 0o022 or status.st_nlink != 1):
            return b""
        chunks = []
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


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


def write_new_file(path, data):
    """Writes data into a new file at path, mode 0600."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def write_config(path, data):
    """Replaces path with data in one rename: root's own, mode 0600, synced with its directory."""
    directory = os.path.dirname(path)
    make_dirs(directory)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        os.fchmod(fd, 0o600)
        write_all(fd, data)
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


def run_program(module, args, environ_update=None):
    """Returns (rc, stdout, stderr) of karnovelt-deploy with args."""
    return module.run_command(args, expand_user_and_vars=False, environ_update=environ_update)


def program_failure(program, rc, out, err):
    """The message of a failed run: the program's lines, or its status."""
    lines = [line for line in (err or out).splitlines() if line.strip()]
    return "; ".join(lines) or "%s exited with status %d" % (program, rc)


def read_fingerprints(module, program, key_path, cert_path):
    """Returns what karnovelt-deploy --fingerprints reads from the inputs, or fails the task with its line."""
    rc, out, err = run_program(module, [program, "--fingerprints", "--key", key_path, "--cert", cert_path])
    fingerprints = None
    if rc == 0:
        try:
            fingerprints = json.loads(out)
        except ValueError:
            pass
    if not isinstance(fingerprints, dict) or not fingerprints:
        module.fail_json(msg=program_failure(program, rc, out, err) if rc != 0
                         else "%s --fingerprints gave no JSON object: %s" % (program, out.strip()))
    return fingerprints


def deployed_entry(module, program, name):
    """Returns the element of karnovelt-deploy --check --json NAME that is NAME's own, or None."""
    rc, out, err = run_program(module, [program, "--check", "--json", name])
    try:
        entries = json.loads(out)
    except ValueError:
        module.warn("%s --check --json %s gave no JSON: %s" % (program, name, (err or out).strip()))
        return None
    for entry in entries if isinstance(entries, list) else []:
        if isinstance(entry, dict) and entry.get("name") == name:
            return entry
    return None


def test_config(module, program, name, config, key_path, cert_path, workdir):
    """Runs karnovelt-deploy --test with config as NAME's only configuration, from a directory of
    workdir; fails the task with the program's lines when it does not pass."""
    config_dir = os.path.join(workdir, "config")
    os.mkdir(config_dir, 0o700)
    write_new_file(os.path.join(config_dir, name + ".conf"), config)
    rc, out, err = run_program(module, [program, "--test", "--name", name, "--key", key_path, "--cert", cert_path],
                               environ_update={"KARNOVELT_DEPLOY_CONFIG_DIR": config_dir})
    if rc != 0:
        module.fail_json(msg="the new configuration does not pass %s --test: %s"
                         % (program, program_failure(program, rc, out, err)), rc=rc, stdout=out, stderr=err)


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


def owner_text(uid, gid):
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    try:
        group = grp.getgrgid(gid).gr_name
    except KeyError:
        group = str(gid)
    return "%s:%s" % (user, group)


def keyset_status(path):
    """Returns the stat of the keyset when it is a regular file (no link followed), else None."""
    try:
        status = os.lstat(path)
    except OSError:
        return None
    return status if stat.S_ISREG(status.st_mode) else None


def remaking_needed(entry):
    """Returns --check's reason when it finds something wrong with the keyset itself, else None.

    A keyset that does not open, differs from its record, is missing, was
    never published or whose last attempt failed is made again; the
    certificate's expiry alone is not a reason, since a keyset of the same
    chain would expire as well.
    """
    reason = entry.get("reason") or ""
    if entry.get("state") in STATES_GOOD:
        return None
    if reason and all(finding.startswith("expired at ") for finding in reason.split("; ")):
        return None
    return reason or "state %s" % entry.get("state")


def differences(entry, inputs, status, wanted, config_now, config_wanted):
    """Returns what differs between the host and the task, as sentences; empty when nothing does.

    entry is NAME's element of --check --json (None when there is none),
    inputs the fingerprints of the inputs, status the keyset's stat.
    """
    changes = []
    if entry is None:
        changes.append("karnovelt-deploy --check reports nothing of this name")
    else:
        published = entry.get("published")
        if not isinstance(published, dict):
            changes.append("no keyset is published yet")
        else:
            differing = sorted(key for key, value in inputs.items() if published.get(key) != value)
            if differing:
                changes.append("the published keyset differs from the inputs in %s" % ", ".join(differing))
        reason = remaking_needed(entry)
        if reason is not None:
            changes.append("the check finds: %s" % reason)
    if status is not None:
        if stat.S_IMODE(status.st_mode) != wanted["mode"]:
            changes.append("the keyset's mode is %04o" % stat.S_IMODE(status.st_mode))
        if status.st_uid != wanted["uid"] or wanted["gid"] not in (None, status.st_gid):
            changes.append("the keyset's owner is %s" % owner_text(status.st_uid, status.st_gid))
    if config_now != config_wanted:
        changes.append("the configuration differs" if config_now is not None else "no configuration")
    return changes


def input_paths(module, params, workdir):
    """Returns the paths of the key and the chain; content inputs are written into workdir."""
    paths = {}
    for kind, file_name in (("key", "key.pem"), ("cert", "fullchain.pem")):
        content = params[kind + "_content"]
        if content is None:
            if not os.path.isabs(params[kind]):
                module.fail_json(msg="%s must be an absolute path" % kind)
            paths[kind] = params[kind]
        else:
            paths[kind] = os.path.join(workdir, file_name)
            write_new_file(paths[kind], content.encode("utf-8"))
    return paths["key"], paths["cert"]


def keyset_view(path, fingerprints, owner, mode):
    """The fields that diff mode shows of one side."""
    view = dict(fingerprints, keyset=path, owner=owner)
    view["mode"] = None if mode is None else "%04o" % mode
    return view


def diff_of(keyset, entry, inputs, status, uid, gid, mode):
    """The diff of a keyset: before, what is published and the file's owner and mode; after, the inputs."""
    published = (entry or {}).get("published")
    published = published if isinstance(published, dict) else {}
    before = {}
    if status is not None:
        before = keyset_view(keyset, {key: published.get(key) for key in inputs}, owner_text(status.st_uid, status.st_gid),
                             stat.S_IMODE(status.st_mode))
    # Without a group asked for, the keyset keeps the group it has.
    kept_gid = gid if gid is not None else status.st_gid if status is not None else None
    wanted_owner = owner_text(uid, kept_gid) if kept_gid is not None else pwd.getpwuid(uid).pw_name
    after = keyset_view(keyset, inputs, wanted_owner, mode)
    return dict(before=before, after=after, before_header=keyset, after_header=keyset)


def present(module, params, name, config_path):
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
    result = dict(changed=True, keyset=keyset, name=name)

    # Content inputs go into a directory of the module's own, removed on every way out.
    workdir = tempfile.mkdtemp(prefix="karnovelt-keyset-", dir=module.tmpdir)
    try:
        os.chmod(workdir, 0o700)
        key_path, cert_path = input_paths(module, params, workdir)
        config_now = read_config(config_path)
        status = keyset_status(keyset)
        wanted = {"mode": mode, "uid": uid, "gid": gid}
        if program is None:
            result["changes"] = ["%s is not on the host yet" % PROGRAM]
            return result
        inputs = read_fingerprints(module, program, key_path, cert_path)
        entry = deployed_entry(module, program, name)
        changes = differences(entry, inputs, status, wanted, config_now, wanted_config)
        result.update(changed=bool(changes), changes=changes, fingerprints=inputs, not_after=inputs.get("not_after"))
        if module._diff:
            result["diff"] = diff_of(keyset, entry, inputs, status, uid, gid, mode)
        if module.check_mode or not changes:
            if entry is not None and config_now is not None:
                result.update(state=entry.get("state"), reason=entry.get("reason"))
            return result

        if config_now != wanted_config:
            test_config(module, program, name, wanted_config, key_path, cert_path, workdir)
            write_config(config_path, wanted_config)
        rc, out, err = run_program(module, [program, "--name", name, "--key", key_path, "--cert", cert_path])
        result.update(stdout=out, stderr=err)
        if rc != 0:
            module.fail_json(msg=program_failure(program, rc, out, err), rc=rc, **result)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    entry = deployed_entry(module, program, name)
    if entry is not None:
        result.update(state=entry.get("state"), reason=entry.get("reason"))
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
    config_path = os.path.join(config_dir, name + ".conf")
    if params["state"] == "present":
        result = present(module, params, name, config_path)
    else:
        state_dir = os.environ.get("KARNOVELT_STATE_DIR") or STATE_DIR
        result = absent(module, params, name, config_path, os.path.join(state_dir, name + ".json"))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
