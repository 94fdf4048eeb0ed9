#!/usr/bin/env python3
"""How light the client is while a core works: run by hand, not by the tests.

Installs a client in a scratch folder with one unit for the development
core, long enough to outlast the measurement, starts tvx4 on it and, while
the core runs, measures the client process alone (never the core):

  CPU time        utime + stime of /proc/<pid>/stat, all threads
  peak resident   VmHWM of /proc/<pid>/status
  wake-ups        voluntary context switches of every thread of the client
                  (/proc/<pid>/task/*/status), per second

and compares them with the aims: at most 0.1 % of one CPU, 8 MiB resident
and 3 wake-ups a second. Measure a release build without sanitizers, which
would inflate the memory figures many times:

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTVX_SANITIZE=OFF -DTVX_TESTS=OFF -DTVX_BENCHMARKS=OFF
  cmake --build build/rel --target tvx4 devcore
  cores/lightness_bench.py build/rel [seconds] [seconds between core log lines]
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

EPOCH_2000 = 946684800
AIM_CPU_PERCENT = 0.1
AIM_RESIDENT_KIB = 8 * 1024
AIM_WAKEUPS_PER_SECOND = 3.0
WARM_UP_SECONDS = 5


def fnv1a(data):
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return value


def payload(blocks, pause_ms):
    """A development-core payload (devcore/devcore.h) of 108 atoms."""
    body = b"lightness".ljust(80, b"\0")
    body += struct.pack("<10I", 0, 3, 10 * blocks, 10, pause_ms, 0, 0, 0, 0, 0)
    body += struct.pack("<Q3d", 2024, 0.004, 1.0, 0.8)
    return b"TVXD" + struct.pack("<IQ", 1, fnv1a(body)) + body


def queue_file():
    """queue.dat with one READY unit for core 0xd1 in slot 0."""
    image = bytearray(7072)
    struct.pack_into("<I", image, 0, 401)
    slot = 8
    struct.pack_into("<I", image, slot, 1)
    struct.pack_into("<q", image, slot + 8, int(time.time()) - EPOCH_2000 - 60)
    header = slot + 176
    struct.pack_into("<4I", image, header, 500, 0xD1, 0, 168)
    struct.pack_into("<2I", image, header + 88, 0x7F000001, 1)
    image[header + 96:header + 103] = b"DevCore"
    return bytes(image)


def install(root, build, blocks, pause_ms):
    client = os.path.join(root, "client")
    registry = os.path.join(root, "registry")
    os.makedirs(os.path.join(client, "work"))
    os.makedirs(os.path.join(registry, "Software", "Quellwerk", "Tarvex"))
    os.makedirs(os.path.join(root, "temp"))
    with open(os.path.join(client, "client.cfg"), "w") as cfg:
        cfg.write("[settings]\nusername=bench\nteam=0\nasknet=no\nmachineid=7\n\n"
                  "[http]\nusereg=no\nactive=no\n\n"
                  "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n")
    with open(os.path.join(registry, "Software", "Quellwerk", "Tarvex", "UserID.bin"),
              "wb") as user_id:
        user_id.write(bytes.fromhex("8877665544332211"))
    with open(os.path.join(client, "queue.dat"), "wb") as queue:
        queue.write(queue_file())
    with open(os.path.join(client, "work", "wudata_00.dat"), "wb") as data:
        data.write(payload(blocks, pause_ms))
    shutil.copy(os.path.join(build, "devcore", "TvxCore_d1.exe"), client)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root,
           "TEMP": os.path.join(root, "temp"), "TVX_REGISTRY_MACHINE": registry,
           "TVX_REGISTRY_USER": registry}
    return client, env


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def status_field(path, name):
    with open(path) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def switches(pid):
    """Voluntary and involuntary switches of each thread, by thread id."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        path = "/proc/%d/task/%s/status" % (pid, task)
        try:
            counts[task] = (status_field(path, "voluntary_ctxt_switches"),
                            status_field(path, "nonvoluntary_ctxt_switches"))
        except FileNotFoundError:
            pass
    return counts


def core_of(pid):
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
            children += listed.read().split()
    return children


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    line_every = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    blocks = int((seconds + WARM_UP_SECONDS + 30) / line_every)
    root = tempfile.mkdtemp(prefix="tvx-lightness-")
    try:
        client, env = install(root, build, blocks, int(line_every * 1000))
        process = subprocess.Popen([os.path.join(build, "client", "tvx4")], cwd=client,
                                   env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            measure(process.pid, client, seconds, line_every)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def measure(pid, client, seconds, line_every):
    deadline = time.time() + 120
    while not core_of(pid):
        if time.time() > deadline:
            sys.exit("the core did not start; see %s/TVXlog.txt" % client)
        time.sleep(0.2)
    time.sleep(WARM_UP_SECONDS)
    hertz = os.sysconf("SC_CLK_TCK")
    ticks0, switches0, time0 = cpu_ticks(pid), switches(pid), time.time()
    time.sleep(seconds)
    ticks1, switches1, time1 = cpu_ticks(pid), switches(pid), time.time()
    if not core_of(pid):
        sys.exit("the core ended before the measurement did")
    peak = status_field("/proc/%d/status" % pid, "VmHWM")
    elapsed = time1 - time0
    voluntary = sum(switches1[t][0] - switches0[t][0] for t in switches1 if t in switches0)
    involuntary = sum(switches1[t][1] - switches0[t][1]
                      for t in switches1 if t in switches0)
    cpu = (ticks1 - ticks0) / hertz / elapsed * 100
    wakeups = voluntary / elapsed
    print("client process %d beside a running core, %.1f s measured, a core log line "
          "every %.1f s, %d threads" % (pid, elapsed, line_every, len(switches1)))
    print("  CPU time        %.3f s = %.4f %% of one CPU   (aim <= %.1f %%) %s"
          % ((ticks1 - ticks0) / hertz, cpu, AIM_CPU_PERCENT,
             "ok" if cpu <= AIM_CPU_PERCENT else "OVER"))
    print("  peak resident   %d KiB                    (aim <= %d KiB) %s"
          % (peak, AIM_RESIDENT_KIB, "ok" if peak <= AIM_RESIDENT_KIB else "OVER"))
    print("  wake-ups        %.2f voluntary switches/s    (aim <= %.1f) %s"
          % (wakeups, AIM_WAKEUPS_PER_SECOND,
             "ok" if wakeups <= AIM_WAKEUPS_PER_SECOND else "OVER"))
    print("                  %.2f involuntary switches/s" % (involuntary / elapsed))


if __name__ == "__main__":
    main()
