# SPDX-License-Identifier: Apache-2.0
"""log_listener.py SOCKET OUT: receives system log datagrams on SOCKET and
appends each to OUT as one line, until it is ended by a signal."""
import socket
import sys

listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        datagram = listener.recv(65536)
        out.write(datagram.replace(b"\n", b" ") + b"\n")
