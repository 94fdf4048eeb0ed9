#!/usr/bin/env python3
"""How light the client is while a core works: run by hand, not by the tests.

Installs a client in a scratch folder with one unit for the development
core, long enough to outlast the measurement, starts tvx4 on it and, while
the core computes and writes a log line and a progress record every few
seconds, measures the client process alone (never the core):

  CPU time        time on a processor of every thread of the client
                  (/proc/<pid>/task/*/schedstat, nanoseconds), as a share of
                  one CPU over the measured window
  peak resident   VmHWM of /proc/<pid>/status
  wake-ups        voluntary context switches of every thread of the client
                  (/proc/<pid>/task/*/status), per second

and compares them with the aims: at most 0.03 % of one CPU, 4 MiB resident
and 1 wake-up a second (reaching further: 3 MiB and 0.5 a second). Where
boinc-client is installed (/usr/bin/boinc), an idle one (no project
attached, its own scratch folder) is measured in the same window the same
way, and each figure must also stay below its own. Measure a release build
without sanitizers, which would inflate the memory figures many times:

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTVX_SANITIZE=OFF -DTVX_TESTS=OFF -DTVX_BENCHMARKS=OFF
  cmake --build build/rel --target tvx4 devcore
  cores/lightness_bench.py build/rel [seconds] [seconds between core log lines]
                           [--beside other/build ...]

--beside measures the tvx4 of another build (an older one, say) in the same
window, each client with its own core and scratch folder.

--settings turns on everything that decides when the client computes and
transfers (SETTINGS below: idle only, mains only, computing and network
hours, both caps and the daily limit). The idle check asks logind on the
system bus: where the machine has no system bus (a container), a private
dbus-daemon with python3-dbusmock's logind stands in for it, as in the
tests, and calls the machine idle, so that the core computes. The control
socket listens in every run.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

EPOCH_2000 = 946684800
AIM_CPU_PERCENT = 0.03
AIM_RESIDENT_KIB = 4 * 1024
AIM_WAKEUPS_PER_SECOND = 1.0
STRETCH_RESIDENT_KIB = 3 * 1024
STRETCH_WAKEUPS_PER_SECOND = 0.5
WARM_UP_SECONDS = 5
PEER = "/usr/bin/boinc"
SYSTEM_BUS = "/run/dbus/system_bus_socket"
# Always inside the computing hours, so that the core computes; the network
# hours shut now or later, which adds at most one edge a day.
SETTINGS = ("idleonly=yes\nmainsonly=yes\ncomputehours=00:00-24:00\n"
            "nethours=01:00-06:00\ndownloadcap=64k\nuploadcap=32k\ndailylimit=500M\n")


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


def install(root, build, blocks, pause_ms, settings):
    client = os.path.join(root, "client")
    registry = os.path.join(root, "registry")
    os.makedirs(os.path.join(client, "work"))
    os.makedirs(os.path.join(registry, "Software", "Quellwerk", "Tarvex"))
    os.makedirs(os.path.join(root, "temp"))
    with open(os.path.join(client, "client.cfg"), "w") as cfg:
        cfg.write("[settings]\nusername=bench\nteam=0\nasknet=no\nmachineid=7\n"
                  + settings + "\n"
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


def cpu_ns(pid):
    """Nanoseconds on a processor of each thread, by thread id."""
    times = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                times[task] = int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return times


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


def start_peer(root):
    """An idle boinc-client in a folder of its own, or None where there is none."""
    if not os.access(PEER, os.X_OK):
        return None
    folder = os.path.join(root, "boinc")
    os.makedirs(folder)
    return subprocess.Popen([PEER, "--dir", folder, "--redirectio", "--gui_rpc_port",
                             str(free_port())], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def logind_property(address, method, *value):
    return subprocess.run(["dbus-send", "--system", "--print-reply",
                           "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.DBus.Properties." + method,
                           "string:org.freedesktop.login1.Manager", "string:IdleHint"]
                          + list(value),
                          env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def start_fake_logind(root, started):
    """A private bus with python3-dbusmock's logind calling the machine idle; its
    address."""
    address = "unix:path=" + os.path.join(root, "system_bus_socket")
    started.append(subprocess.Popen(
        ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
         "--address=" + address, "--nofork", "--nopidfile"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    started.append(subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"],
        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.time() + 30
    while not logind_property(address, "Get"):
        if time.time() > deadline:
            sys.exit("the fake logind did not start (dbus, python3-dbusmock)")
        time.sleep(0.2)
    if not logind_property(address, "Set", "variant:boolean:true"):
        sys.exit("the fake logind does not take IdleHint")
    return address


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("line_every", nargs="?", type=float, default=3.0)
    parser.add_argument("--beside", action="append", default=[])
    parser.add_argument("--settings", action="store_true")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in [args.build] + args.beside]
    blocks = int((args.seconds + WARM_UP_SECONDS + 30) / args.line_every)
    root = tempfile.mkdtemp(prefix="tvx-lightness-")
    started = []
    try:
        bus = None
        if args.settings and not os.path.exists(SYSTEM_BUS):
            bus = start_fake_logind(root, started)
        measured = []
        for index, build in enumerate(builds):
            client, env = install(os.path.join(root, str(index)), build, blocks,
                                  int(args.line_every * 1000),
                                  SETTINGS if args.settings else "")
            if bus is not None:
                env["DBUS_SYSTEM_BUS_ADDRESS"] = bus
            process = subprocess.Popen([os.path.join(build, "client", "tvx4")],
                                       cwd=client, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            started.append(process)
            name = "tvx4" if index == 0 else "tvx4 " + os.path.relpath(build)
            measured.append((name, process.pid, client))
        peer = start_peer(root)
        if peer is not None:
            started.append(peer)
        for _, pid, client in measured:
            wait_for_core(pid, client)
        time.sleep(WARM_UP_SECONDS)
        if peer is not None:
            measured.append(("boinc-client idle", peer.pid, None))
        report(measure([(name, pid) for name, pid, _ in measured], args.seconds),
               args.seconds, args.line_every)
        if args.settings:
            print("  settings on: " + SETTINGS.replace("\n", " ").strip()
                  + ("; logind faked on a private bus" if bus else "")
                  + "; the control socket listening")
        print("  load average at the end: %.2f %.2f %.2f" % os.getloadavg())
        for name, pid, client in measured:
            if client is not None and not core_of(pid):
                sys.exit("the core of %s ended before the measurement did" % name)
            if client is not None and args.settings:
                computed_throughout(name, client)
    finally:
        for running in started:
            running.send_signal(signal.SIGTERM)
            try:
                running.wait(timeout=60)
            except subprocess.TimeoutExpired:
                running.kill()
        shutil.rmtree(root, ignore_errors=True)


def computed_throughout(name, client):
    """Exits unless the log of client shows the settings let its core compute:
    a paused client would look lighter than it is."""
    with open(os.path.join(client, "TVXlog.txt"), errors="replace") as log:
        text = log.read()
    if "+ The machine is idle\n" not in text or "+ Computing paused" in text:
        sys.exit("%s did not compute all along; see %s/TVXlog.txt" % (name, client))


def wait_for_core(pid, client):
    deadline = time.time() + 120
    while not core_of(pid):
        if time.time() > deadline:
            sys.exit("the core did not start; see %s/TVXlog.txt" % client)
        time.sleep(0.2)


def measure(processes, seconds):
    """The three figures of each (name, pid), taken over one shared window."""
    before = {pid: (cpu_ns(pid), switches(pid)) for _, pid in processes}
    time0 = time.time()
    time.sleep(seconds)
    elapsed = time.time() - time0
    figures = []
    for name, pid in processes:
        cpu0, switches0 = before[pid]
        cpu1, switches1 = cpu_ns(pid), switches(pid)
        used = sum(cpu1[t] - cpu0.get(t, 0) for t in cpu1)
        voluntary = sum(switches1[t][0] - switches0.get(t, (0, 0))[0] for t in switches1)
        figures.append({
            "name": name,
            "threads": len(switches1),
            "cpu": used / 1e9 / elapsed * 100,
            "peak": status_field("/proc/%d/status" % pid, "VmHWM"),
            "wakeups": voluntary / elapsed,
        })
    return figures


def report(figures, seconds, line_every):
    print("beside a core writing a log line and a progress record every %.1f s, "
          "%d s measured" % (line_every, seconds))
    print("  %-32s %8s %12s %14s %8s" % ("", "threads", "CPU % of one", "peak resident",
                                          "wake-ups/s"))
    for f in figures:
        print("  %-32s %8d %12.4f %10.2f MiB %10.2f"
              % (f["name"], f["threads"], f["cpu"], f["peak"] / 1024.0, f["wakeups"]))
    print("  %-32s %8s %12.2f %10.2f MiB %10.2f" % ("aim", "", AIM_CPU_PERCENT,
                                                    AIM_RESIDENT_KIB / 1024.0,
                                                    AIM_WAKEUPS_PER_SECOND))
    print("  %-32s %8s %12s %10.2f MiB %10.2f" % ("further", "", "",
                                                  STRETCH_RESIDENT_KIB / 1024.0,
                                                  STRETCH_WAKEUPS_PER_SECOND))
    ours = figures[0]
    verdicts = [("CPU", ours["cpu"] <= AIM_CPU_PERCENT),
                ("peak resident", ours["peak"] <= AIM_RESIDENT_KIB),
                ("wake-ups", ours["wakeups"] <= AIM_WAKEUPS_PER_SECOND)]
    for peer in (f for f in figures[1:] if not f["name"].startswith("tvx4")):
        verdicts += [("CPU below " + peer["name"], ours["cpu"] < peer["cpu"]),
                     ("peak below " + peer["name"], ours["peak"] < peer["peak"]),
                     ("wake-ups below " + peer["name"], ours["wakeups"] < peer["wakeups"])]
    for what, met in verdicts:
        print("  %-40s %s" % (what, "ok" if met else "MISSED"))


if __name__ == "__main__":
    main()
