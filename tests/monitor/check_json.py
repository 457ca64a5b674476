# SPDX-License-Identifier: Apache-2.0
"""check_json.py CHECK_JSON RECORD STATE CERT FULLCHAIN KEY: the check's JSON
for one keyset carries its state, the record's fields and fingerprints, and
the fingerprints and notAfter that the openssl command finds in the lineage's
files. Prints what differs; exits 1 then."""
import datetime
import hashlib
import json
import re
import subprocess
import sys

check_path, record_path, state, cert, fullchain, key = sys.argv[1:7]
faults = []


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


with open(check_path, encoding="utf-8") as f:
    checked = json.load(f)
with open(record_path, encoding="utf-8") as f:
    record = json.load(f)
if len(checked) != 1:
    faults.append(f"{len(checked)} keysets checked")
entry = checked[0]
if entry.pop("state") != int(state):
    faults.append(f"state is not {state}")
entry.pop("reason")
if entry != record:
    faults.append(f"the check's fields {entry} are not the record's {record}")

published = record["published"]
# The key's public part from the key file itself, through openssl.
spki = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
if published["public_key_sha256"] != hashlib.sha256(spki).hexdigest():
    faults.append("public_key_sha256 is not the key's")
with open(fullchain, encoding="ascii") as f:
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", f.read(),
                        re.S)
chain = [hashlib.sha256(openssl("x509", "-outform", "DER", data=b.encode())).hexdigest()
         for b in blocks]
if published["chain_sha256"] != chain or len(chain) < 2:
    faults.append(f"chain_sha256 {published['chain_sha256']} is not the chain's {chain}")
end = openssl("x509", "-in", cert, "-noout", "-enddate").decode().strip().split("=", 1)[1]
not_after = datetime.datetime.strptime(end, "%b %d %H:%M:%S %Y GMT").strftime("%Y-%m-%dT%H:%M:%SZ")
if published["not_after"] != not_after:
    faults.append(f"not_after {published['not_after']} is not openssl's {not_after}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
