#!/usr/bin/env python3
"""The builder at its edges, run as a user would run it: closed standard descriptors,
signals at key waits (a pipe or a pseudo-terminal as standard input, so each signal
comes at a known point), a closed output pipe, folder and file names that are not
UTF-8, photos whose header claims more pixels than can be decoded, photos too large
for the memory the process may have and a container's memory limit (as root, where a
memory cgroup can be made; neither in a sanitizer build), a folder without photos over
an existing store, a disk that fills up while the build writes (in a mount namespace of
its own), memory that runs out from the program's start on, and (as an ordinary user)
an output folder that cannot be read. Each case checks the exit status, that no partial
file is left, and what the store is afterwards."""
import argparse, os, pty, re, shutil, signal, subprocess, sys, tempfile, termios, time

ap = argparse.ArgumentParser()
ap.add_argument("--tilvexgen", required=True)
ap.add_argument("--photos", required=True)
ap.add_argument("--digest", required=True)
# A sanitizer's shadow memory needs more address space than any limit leaves.
ap.add_argument("--sanitized", action="store_true")
# The program with memory running short from its Nth allocation on (start-up included).
ap.add_argument("--memory-short")
args = ap.parse_args()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def make_photos(folder, count=3):
    os.makedirs(os.path.join(folder, "more"), exist_ok=True)
    subprocess.run([args.photos, folder, str(count)], check=True, stdout=subprocess.DEVNULL)


def case_dirs(root, name, count=3):
    """A photo folder and a program folder; returns (pics, program path, store path)."""
    base = os.path.join(root, name)
    os.makedirs(os.path.join(base, "bin"))
    pics = os.path.join(base, "pics")
    make_photos(pics, count)
    return pics, os.path.join(base, "bin", "Tilvexgen"), os.path.join(base, "bin", "pics.tvx")


def claiming(pics, side):
    """The bytes of the folder's first photo with a frame header that claims side x side."""
    sample = os.path.join(pics, sorted(n for n in os.listdir(pics) if n.endswith(".jpg"))[0])
    data = bytearray(open(sample, "rb").read())
    sof = data.find(b"\xff\xc0")
    data[sof + 5:sof + 9] = side.to_bytes(2, "big") * 2
    return data


def run(program, pics, **kw):
    """Runs the builder as program (its store goes beside that path)."""
    return subprocess.Popen([program, pics], executable=args.tilvexgen, **kw)


def read_until(stream, text):
    got = b""
    while not got.endswith(text):
        b = stream.read(1)
        if not b:
            break
        got += b
    return got


def closed_standard_output(root):
    # On tmpfs (no direct I/O) a closed descriptor 1 would become the partial file.
    shm = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else tempfile.mkdtemp(dir=root)
    try:
        pics, program, store = case_dirs(shm, "closed")
        for fd in (0, 1, 2):
            p = run(program, pics, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    preexec_fn=lambda fd=fd: os.close(fd))
            check(p.wait(timeout=120) == 0, "closed descriptor %d: status %s" % (fd, p.returncode))
            data = open(store, "rb").read()
            check(b"Scanning directory" not in data and b"Hit a key" not in data,
                  "closed descriptor %d: the messages went into the store" % fd)
            check(not os.path.exists(store + ".part"), "closed descriptor %d: partial file left" % fd)
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def signal_at_scan_key_wait(root):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGQUIT):
        pics, program, store = case_dirs(root, "sig%d" % sig)
        open(store, "wb").write(b"old")
        p = run(program, pics, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        read_until(p.stdout, b"Hit a key...\n")  # the partial file exists, the build waits
        check(os.path.exists(store + ".part"), "signal %d: no partial file at the key wait" % sig)
        p.send_signal(sig)
        p.stdin.close()
        rest = p.stdout.read()
        p.stdout.close()
        check(p.wait(timeout=120) == 1, "signal %d: status %s" % (sig, p.returncode))
        # On a line of its own (one that meets a message being written may follow an
        # empty line).
        check(rest.lstrip(b"\n") == b"Error : the build was interrupted\n" and len(rest) <= 35,
              "signal %d: said %r" % (sig, rest))
        check(not os.path.exists(store + ".part"), "signal %d: partial file left" % sig)
        check(open(store, "rb").read() == b"old", "signal %d: the previous store changed" % sig)


def closed_output_pipe(root):
    # The reader goes while the build waits at its first key wait; the messages of the
    # painting of 40 photos are more than the output's buffer holds, so they meet the
    # closed pipe while the build runs. The build stops with status 1 and leaves no
    # partial file.
    pics, program, store = case_dirs(root, "pipe", 40)
    open(store, "wb").write(b"old")
    p = run(program, pics, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    read_until(p.stdout, b"Hit a key...\n")
    p.stdout.close()
    p.stdin.write(b"k")
    p.stdin.close()
    check(p.wait(timeout=120) == 1, "closed pipe: status %s" % p.returncode)
    check(not os.path.exists(store + ".part"), "closed pipe: partial file left")
    check(open(store, "rb").read() == b"old", "closed pipe: the previous store changed")


def interrupt_at_final_key_wait(root):
    # Ctrl-C at the last "Hit a key...": the store stands, the terminal has its echo back.
    pics, program, store = case_dirs(root, "final")
    master, slave = pty.openpty()
    p = run(program, pics, stdin=slave, stdout=subprocess.PIPE, start_new_session=True)
    os.write(master, b"k")  # the key for the scan's wait
    read_until(p.stdout, b"\n\nHit a key...\n")  # the last prompt follows an empty line
    # The wait has begun once the terminal's echo is off (20 s at most).
    for _ in range(4000):
        if not termios.tcgetattr(slave)[3] & termios.ECHO:
            break
        time.sleep(0.005)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=120)
    check(p.returncode == -signal.SIGINT, "final key wait: status %s" % p.returncode)
    check(termios.tcgetattr(slave)[3] & termios.ECHO, "final key wait: the terminal was left without echo")
    check(os.path.getsize(store) > 0 and not os.path.exists(store + ".part"), "final key wait: the store is missing")
    os.close(master)
    os.close(slave)


def names_that_are_not_utf8(root):
    base = os.path.join(root.encode(), b"latin")
    os.makedirs(os.path.join(base, b"bin"))
    pics = os.path.join(base, b"Urlaub\xe9")
    make_photos(pics.decode("utf-8", "surrogateescape"))
    sub = os.path.join(pics, b"Sommer\xe9")
    os.makedirs(sub)
    shutil.copy(os.path.join(pics, sorted(n for n in os.listdir(pics) if n.endswith(b".jpg"))[0]),
                os.path.join(sub, b"caf\xe9.jpg"))
    p = subprocess.run([os.path.join(base, b"bin", b"Tilvexgen"), pics], executable=args.tilvexgen,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=120)
    check(p.returncode == 0, "latin-1 names: status %s" % p.returncode)
    check(b"Processing 4 images" in p.stdout, "latin-1 names: not every photo was taken:\n" + p.stdout.decode(errors="replace"))
    check(b"Urlaub\\xE9" in p.stdout and b"Sommer\\xE9/caf\\xE9.jpg" in p.stdout,
          "latin-1 names: not shown escaped")
    check(b"\xe9" not in p.stdout, "latin-1 names: raw bytes in the output")
    check(os.path.getsize(os.path.join(base, b"bin", b"Urlaub\xe9.tvx")) > 0, "latin-1 names: no store")


def photos_too_large_to_decode(root):
    pics, program, store = case_dirs(root, "huge")
    data = claiming(pics, 65000)
    open(os.path.join(pics, "huge.jpg"), "wb").write(data)
    p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, timeout=120)
    out = p.stdout.decode(errors="replace")
    check(p.returncode == 0, "huge photo: status %s" % p.returncode)
    check("Image %s/huge.jpg cannot be decoded : Bad bitmap size 65000 x 65000\n" % pics in out,
          "huge photo: not refused by the scan:\n" + out)
    check("Processing 3 images" in out and "huge.jpg (" not in out, "huge photo: laid out:\n" + out)


def photos_too_large_for_the_memory_limit(root):
    # Two small files whose headers claim 12000 x 12000 pixels (0.4 GB decoded, as much
    # again in tiles) pass the scan; under a 512 MiB address-space limit each is named
    # and passed over untried (trying would take the address space to its limit, and an
    # allocation of another thread could fail and end the build), and the 40 other
    # photos are all built: the threads' stacks and the allocator's arenas reserve little
    # of the address space.
    if args.sanitized:
        return
    import resource
    pics, program, store = case_dirs(root, "limited", 40)
    data = claiming(pics, 12000)
    for name in ("big1.jpg", "big2.jpg"):
        open(os.path.join(pics, name), "wb").write(data)
    limit = 512 << 20
    p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       timeout=300, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    out = p.stdout.decode(errors="replace")
    check(p.returncode == 0, "memory limit: status %s:\n%s" % (p.returncode, out))
    for name in ("big1.jpg", "big2.jpg"):
        check(re.search(re.escape("Image %s/%s cannot be decoded : Insufficient memory to paint the image: " % (pics, name))
                        + r"it takes \d+ MiB, more than the memory this process has for one photo\n", out),
              "memory limit: %s not named:\n%s" % (name, out))
    check("Processing 42 images" in out and "Error" not in out and out.count("cannot be decoded") == 2,
          "memory limit: not every photo taken:\n" + out)
    check(os.path.getsize(store) > 0 and not os.path.exists(store + ".part"), "memory limit: no store")


def a_claim_beyond_its_file(root):
    # A small file whose header claims 20000 x 20000 pixels, with no memory limit at all:
    # named and passed over before anything is made for it (not 1.2 GB of black tiles
    # and a bitmap), and the other photos are built.
    if args.sanitized:
        return
    pics, program, store = case_dirs(root, "claim")
    data = claiming(pics, 20000)
    open(os.path.join(pics, "claim.jpg"), "wb").write(data)
    p = run(program, pics, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    out = p.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(p.pid, 0)
    check(os.waitstatus_to_exitcode(status) == 0, "claim: status %s:\n%s" % (status, out))
    check(re.search(re.escape("Image %s/claim.jpg cannot be decoded : its file of %d bytes claims 20000 x 20000 pixels"
                              % (pics, len(data))), out), "claim: not named:\n" + out)
    check(usage.ru_maxrss < 256 * 1024, "claim: took %d kB" % usage.ru_maxrss)


def memory_cgroup():
    """A new memory cgroup to run a build in, as (directory, file of its limit), when this
    machine lets one be made (as root, cgroup v1's or v2's memory controller); None
    otherwise."""
    if os.geteuid() != 0:
        return None
    name = "tilvexgen-edges-%d-%d" % (os.getpid(), len(os.listdir("/proc/self/fd")))
    v1 = "/sys/fs/cgroup/memory"
    v2 = "/sys/fs/cgroup"
    try:
        if os.access(os.path.join(v1, "memory.limit_in_bytes"), os.W_OK):
            os.mkdir(os.path.join(v1, name))
            return os.path.join(v1, name), "memory.limit_in_bytes"
        if "memory" in open(os.path.join(v2, "cgroup.subtree_control")).read().split():
            os.mkdir(os.path.join(v2, name))
            return os.path.join(v2, name), "memory.max"
    except OSError:
        pass
    return None


def build_in_cgroup(program, pics, mib):
    """Builds in a memory cgroup of mib MiB; the Popen's status and output, or None when
    no cgroup can be made here."""
    cg = memory_cgroup()
    if cg is None:
        return None
    folder, limit_file = cg
    try:
        open(os.path.join(folder, limit_file), "w").write(str(mib << 20))

        def enter():
            open(os.path.join(folder, "cgroup.procs"), "w").write(str(os.getpid()))

        p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, timeout=300, preexec_fn=enter)
        return p.returncode, p.stdout.decode(errors="replace")
    finally:
        for _ in range(100):
            try:
                os.rmdir(folder)
                break
            except OSError:
                time.sleep(0.05)  # the process's charges are still being moved out


def digest(store):
    return subprocess.run([args.digest, store], stdout=subprocess.PIPE, check=True, timeout=120).stdout


def container_memory_limits(root):
    # A container's limit is the memory the builder has. Eight large photos (up to
    # 4000 x 3000: 70 MB each to paint), progressive (their decoder takes the whole
    # image's coefficients), in 128 MiB: the build takes them in turn and writes the
    # tiles of a build without a limit, where two at once, a full segment cache, the
    # decoder's memory beside the new tiles, or the allocator keeping what was freed
    # would pass the limit and the kernel would end the process. In 64 MiB it ends by
    # itself: the photos it has no room for are named and passed over, or it fails with
    # "Error : ", never killed, and no partial file is left.
    if args.sanitized:
        return
    pics, program, store = case_dirs(root, "container", 0)
    subprocess.run([args.photos, pics, "8", "5"], check=True, stdout=subprocess.DEVNULL)
    jpegtran = shutil.which("jpegtran")
    for folder, _, names in os.walk(pics) if jpegtran else ():
        for name in names:
            path = os.path.join(folder, name)
            subprocess.run([jpegtran, "-progressive", "-outfile", path + ".p", path], check=True)
            os.replace(path + ".p", path)
    p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=300)
    check(p.returncode == 0, "container: the build without a limit failed: %s" % p.returncode)
    want = digest(store)
    os.remove(store)
    got = build_in_cgroup(program, pics, 128)
    if got is None:
        print("   (skipped: no memory cgroup can be made here)")
        return
    rc, out = got
    check(rc == 0, "container 128 MiB: status %s:\n%s" % (rc, out))
    check("cannot be decoded" not in out, "container 128 MiB: photos passed over:\n" + out)
    check(not os.path.exists(store + ".part"), "container 128 MiB: partial file left")
    check(rc == 0 and digest(store) == want, "container 128 MiB: the tiles differ from a build without a limit")
    if os.path.exists(store):
        os.remove(store)
    rc, out = build_in_cgroup(program, pics, 64)
    check(rc in (0, 1), "container 64 MiB: status %s (killed?):\n%s" % (rc, out))
    check(rc != 0 or re.search(r"Image .* cannot be decoded : Insufficient memory", out),
          "container 64 MiB: nothing passed over:\n" + out)
    check(rc != 1 or "Error : " in out, "container 64 MiB: failed without a message:\n" + out)
    check(not os.path.exists(store + ".part"), "container 64 MiB: partial file left")


def no_photos_over_a_store(root):
    pics, program, store = case_dirs(root, "none")
    shutil.rmtree(pics)
    os.makedirs(pics)
    open(store, "wb").write(b"old")
    p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, timeout=120)
    out = p.stdout.decode(errors="replace")
    check(p.returncode == 1, "no photos: status %s" % p.returncode)
    check("No jpeg images found in " + pics in out, "no photos: not said:\n" + out)
    check(open(store, "rb").read() == b"old", "no photos: the store was replaced")
    check(not os.path.exists(store + ".part"), "no photos: partial file left")


def out_of_disk(root):
    # The store's folder on a small file system of its own (a mount namespace and a
    # tmpfs: skipped where they are not allowed) that fills up while the photos are
    # painted: the build stops at the first failure to write (no photo is begun after
    # it, no level computed), says it once, and ends as a failed build ends.
    base = os.path.join(root, "disk")
    pics = os.path.join(base, "pics")
    os.makedirs(os.path.join(pics, "more"))
    subprocess.run([args.photos, pics, "24", "2"], check=True, stdout=subprocess.DEVNULL)
    mnt = os.path.join(base, "mnt")
    os.makedirs(mnt)
    size = os.path.getsize(args.tilvexgen) + (3 << 20)
    script = ('mount -t tmpfs -o size=%d tmpfs "$1" || exit 99; mkdir "$1/bin"; cp "$2" "$1/bin/Tilvexgen"; '
              'echo old > "$1/bin/pics.tvx"; "$1/bin/Tilvexgen" "$3" </dev/null; rc=$?; '
              'cat "$1/bin/pics.tvx"; ls "$1/bin"; exit $rc') % size
    p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mnt, args.tilvexgen, pics],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    out = p.stdout.decode(errors="replace")
    if p.returncode == 99 or "unshare failed" in out or "Operation not permitted" in out:
        print("   skipped: no mount namespace with a tmpfs here")
        return
    check(p.returncode == 1, "out of disk: status %s:\n%s" % (p.returncode, out))
    lines = out.splitlines()
    first = next((i for i, l in enumerate(lines) if "No space left on device" in l), None)
    check(first is not None, "out of disk: the disk never filled:\n" + out)
    if first is None:
        return
    after = lines[first + 1:]
    # The two workers may each have begun a photo while the failure was being recorded.
    begun = [l for l in after if re.match(r"\d+ of 24 ", l)]
    check(len(begun) <= 2 and not any("Calculating intermediate" in l for l in after),
          "out of disk: the build went on:\n" + out)
    said = [l for l in lines if "No space left on device" in l]
    check(len(said) <= 2 and said[-1].startswith("Error : "), "out of disk: said %d times:\n%s" % (len(said), out))
    check("old" in lines and "pics.tvx.part" not in lines, "out of disk: the store was not kept:\n" + out)


def memory_short_from_the_start(root):
    # Memory runs out at the program's Nth allocation and stays short (every thread, the
    # C library's allocations too where no sanitizer owns them), for the first
    # allocations one by one (the start-up, the entry) and then further on with a
    # stride: every run ends by itself with status 0 or 1, "Error : " said for 1, and
    # leaves no partial file.
    if not args.memory_short:
        return
    pics, program, store = case_dirs(root, "short")
    shutil.copy(args.memory_short, program)
    ns = list(range(1, 41)) + list(range(45, 20000, 75 if args.sanitized else 25))
    clean = runs = 0
    for n in ns:
        runs += 1
        env = dict(os.environ, TILVEXGEN_MEMORY_SHORT_AT=str(n))
        p = subprocess.run([program, pics], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode(errors="replace")
        check(p.returncode in (0, 1), "memory short at %d: status %s:\n%s" % (n, p.returncode, out))
        said = re.search(r"(^|\n)(Error : [^\n]*)", out)
        check(p.returncode != 1 or said, "memory short at %d: nothing said:\n%s" % (n, out))
        check(not said or ("out of memory" in said.group(2) or "Cannot allocate memory" in said.group(2))
              and "not described" not in said.group(2),
              "memory short at %d: the failure is not named as memory's:\n%s" % (n, out))
        check(not os.path.exists(store + ".part"), "memory short at %d: partial file left" % n)
        if p.returncode == 0:
            clean += 1
            if clean == 3:
                break  # past the build's last allocation
    print("   %d runs, memory short from allocation 1 to %d" % (runs, n), flush=True)
    check(clean > 0, "memory short: no run got through")


def folder_that_cannot_be_read(root):
    if os.geteuid() != 0:
        return  # needs a user that permissions apply to, started from root
    pics, program, store = case_dirs(root, "unreadable")
    for dirpath, dirs, files in os.walk(os.path.join(root, "unreadable")):
        os.chmod(dirpath, 0o777)
        for f in files:
            os.chmod(os.path.join(dirpath, f), 0o666)
    os.chmod(root, 0o755)
    open(store, "wb").write(b"old")
    os.chmod(store, 0o666)
    os.chmod(os.path.dirname(store), 0o333)

    def ordinary_user():
        os.setgid(65534)
        os.setuid(65534)

    p = subprocess.run([program, pics], executable=args.tilvexgen, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, timeout=120, preexec_fn=ordinary_user)
    out = p.stdout.decode(errors="replace")
    os.chmod(os.path.dirname(store), 0o755)
    check(p.returncode == 1, "unreadable folder: status %s" % p.returncode)
    check("Error : File error (%s) : Permission denied\n" % os.path.dirname(store) in out,
          "unreadable folder: message:\n" + out)
    check(open(store, "rb").read() == b"old", "unreadable folder: the store was replaced although reported failed")
    check(not os.path.exists(store + ".part"), "unreadable folder: partial file left")


root = tempfile.mkdtemp(prefix="tilvexgen-edges-")
os.chmod(root, 0o755)
try:
    for case in (closed_standard_output, signal_at_scan_key_wait, closed_output_pipe, interrupt_at_final_key_wait,
                 names_that_are_not_utf8, photos_too_large_to_decode, photos_too_large_for_the_memory_limit,
                 a_claim_beyond_its_file, container_memory_limits, no_photos_over_a_store, out_of_disk,
                 memory_short_from_the_start,
                 folder_that_cannot_be_read):
        print("--", case.__name__, flush=True)
        case(root)
finally:
    shutil.rmtree(root, ignore_errors=True)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
