# SPDX-License-Identifier: Apache-2.0
# Reads a callgrind output file written with --compress-strings=no and
# --compress-pos=no, and prints one line of instruction counts (Ir) for the
# program whose object path is given as -v program=PATH:
#   main=M toolkit=T loader=L
# M: inclusive cost of main; T: inclusive cost of the calls that the
# program's own code makes into the toolkit's entry points (every key
# derivation happens inside them); L: inclusive cost of the program's calls to
# dlopen, dlsym and dlclose. A call arc's inclusive cost is the cost line that
# follows its calls= line.
BEGIN {
  split("cryptInit cryptEnd cryptGetAttribute cryptCreateContext cryptSetAttributeString " \
        "cryptImportCert cryptKeysetOpen cryptAddPrivateKey cryptAddPublicKey " \
        "cryptKeysetClose cryptDestroyContext cryptDestroyCert cryptGetPrivateKey", names, " ")
  for (i in names) entry[names[i]] = 1
}
/^ob=/  { ob = substr($0, 4); next }
/^fn=/  { fn = substr($0, 4); next }
/^cob=/ { cob = substr($0, 5); next }
/^cfn=/ { cfn = substr($0, 5); next }
/^calls=/ { pending = 1; next }
pending && /^[0-9+*-]/ {
  pending = 0
  cost = $NF
  callee_ob = cob != "" ? cob : ob
  base = cfn; sub(/@.*/, "", base)
  if (cfn == "main" && callee_ob == program) main_cost += cost
  if (ob == program && callee_ob != program) {
    if (base in entry) toolkit += cost
    if (base == "dlopen" || base == "dlsym" || base == "dlclose") loader += cost
  }
  cob = ""; cfn = ""
  next
}
END { printf "main=%d toolkit=%d loader=%d\n", main_cost, toolkit, loader }
