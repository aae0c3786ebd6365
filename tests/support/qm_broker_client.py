#!/usr/bin/python3
"""An outside client of a broker's frontend, written with pyzmq only, so the
wire format is checked by code that shares nothing with the library.

  qm_broker_client.py HOST PORT malformed   bad frames, then one echo request
  qm_broker_client.py HOST PORT stream SECONDS
                                            enable streaming, print frames
  qm_broker_client.py HOST PORT churn COUNT connect, enable streaming, leave
  qm_broker_client.py HOST PORT echo TAG COUNT
                                            COUNT echo requests sent at once

Every frame received is printed as one line of hex bytes."""
import sys
import time

import zmq

ENABLE = bytes([0x02, 0x07, 0x5D, 0x81, 0x20, 0x02, 0x03, 0x08, 0x00])


def connect(context, host, port):
    sock = context.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect("tcp://%s:%s" % (host, port))
    return sock


def show_frames(sock, seconds):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or not sock.poll(int(left * 1000)):
            return
        print(sock.recv().hex(" ").upper(), flush=True)


def main():
    host, port, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    context = zmq.Context()
    if mode == "malformed":
        sock = connect(context, host, port)
        for bad in [b"", b"\x02", b"\x02\x05\x17\x01", b"\x02\x01", bytes([0x02, 0x1D]) + bytes(29)]:
            sock.send(bad)
        sock.send(bytes([0x02, 0x03, 0x17, 0x5A, 0xA5]))
        show_frames(sock, 2.5)
        sock.close()
    elif mode == "stream":
        sock = connect(context, host, port)
        sock.send(ENABLE)
        print("enabled", flush=True)
        show_frames(sock, float(sys.argv[4]))
        sock.close()
    elif mode == "echo":
        sock = connect(context, host, port)
        tag, count = int(sys.argv[4], 16), int(sys.argv[5])
        for i in range(count):
            sock.send(bytes([0x02, 0x03, 0x17, tag, i]))
        show_frames(sock, 3.0)
        sock.close()
    elif mode == "churn":
        for _ in range(int(sys.argv[4])):
            sock = connect(context, host, port)
            sock.send(ENABLE)
            sock.poll(2000)  # the device's answer: the request got through
            sock.close()
        print("done", flush=True)
    context.term()


if __name__ == "__main__":
    main()
