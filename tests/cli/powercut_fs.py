"""A file system that forgets what was not made durable, for the power-cut
test (test_power_cut.py).

It keeps two states of every file and directory: what processes see, and what
is durable, on the weakest reading of POSIX:

- a file's bytes (and its size and mode) become durable only at an fsync or
  fdatasync of that file;
- a directory's names (the entries created, renamed and removed in it, and
  which inode each names) become durable only at an fsync of that directory;
- nothing becomes durable at close, rename, mkdir or with the passage of time.

So a rename between two directories is durable in each of them only at that
directory's own fsync: flushed in the new one alone, the file has both names;
in the old one alone, none. A directory created but never named durably in
its parent is gone after a cut, with everything in it.

The power fails after the K-th change. A change is any call that alters
what processes see: create, mknod, mkdir, write, truncate, rename, link,
unlink, rmdir, symlink, chmod, chown and utimens; and every fsync and
fsyncdir, although they change nothing visible, is a change too, so that a
cut can fall just before and just after each flush. The first K changes are
made; the next call that would change anything, and from then on every call
of any kind, fails with EIO, as a disk that lost its power would. What
survives is the durable state. With torn writes the bytes a file held beyond
its durable ones survive as a random prefix of what was written: its first L
bytes, L drawn from a generator of a given seed, from the length the durable
and the written bytes share up to all of them.

FUSE offers no unnamed files (O_TMPFILE), so programs that prefer them name
their files through a hidden temporary name here. The no-replace rename
(RENAME_NOREPLACE) does not reach a file system written with fusepy either:
the kernel refuses the flag with EINVAL. Hard links, O_EXCL, statfs,
utimens and chmod work; flock is left to the kernel, which keeps such locks
itself for a FUSE mount. A file's change time is its modification time.

Its clock, which stamps the files that changes touch, runs a minute behind
the system's. zarn takes a journal's record of a copy for settled only when
it was made more than the file system's timestamp granularity (two seconds
on a FUSE mount) after the copy's last change, and ends each run by waiting
out the copies whose records were not; by this clock every copy is a minute
older than its record, so no run waits, a wait no cut has to do with.

The image is a pickled dict of plain values (see Tree.image), which the test
reads without fusepy; mounting needs Debian's python3-fusepy:

    python3 powercut_fs.py MOUNT_POINT

mounts an empty file system and says "ready" on standard output once the
mount is served, then takes one command a line on standard input, each a
JSON object, and answers each with "ok" (or "error: TEXT"):

    {"load": IMAGE, "cut_after": K or null, "torn": SEED or null}
        the image becomes what processes see and what is durable; the power
        fails after K changes from now (null: never), with torn writes when
        SEED is given
    {"save": IMAGE, "report": REPORT}
        writes the image of what survives the power failing now (with
        "cut_after": null, a clean unmount: everything processes saw), and
        in REPORT a JSON object: the number of changes made, whether the
        power failed, and each change as "op path"

The kernel caches nothing of it (no attribute, entry or page cache), so a
program run after a load sees the loaded state, as after a fresh mount; the
mount ends at the end of standard input (or at SIGTERM)."""

import errno
import json
import os
import pickle
import random
import signal
import stat
import subprocess
import sys
import threading
import time

FILE_MODE = stat.S_IFREG | 0o644
DIR_MODE = stat.S_IFDIR | 0o755
BLOCK_SIZE = 4096
# What statfs reports: room enough for any test run.
TOTAL_BLOCKS = 1 << 22
# How far the clock that stamps files runs behind the system's (see the
# module's text).
CLOCK_LAG_NS = 60 * 1_000_000_000


def clock_ns():
    """The time a change stamps on a file."""
    return time.time_ns() - CLOCK_LAG_NS


class Node:
    """A file or a directory: what processes see, and what is durable."""

    __slots__ = ("ino", "mode", "mtime_ns", "data", "durable_data", "durable_mode", "entries", "durable_entries")

    def __init__(self, ino, mode, mtime_ns):
        self.ino = ino
        self.mode = mode
        self.durable_mode = mode
        self.mtime_ns = mtime_ns
        self.data = bytearray() if not stat.S_ISDIR(mode) else None
        self.durable_data = b"" if not stat.S_ISDIR(mode) else None
        self.entries = {} if stat.S_ISDIR(mode) else None
        self.durable_entries = {} if stat.S_ISDIR(mode) else None

    @property
    def is_dir(self):
        return stat.S_ISDIR(self.mode)


class Tree:
    """Inodes by number, the root directory first."""

    ROOT = 1

    def __init__(self):
        self.nodes = {}
        self.next_ino = self.ROOT

    def new_node(self, mode, mtime_ns=None):
        node = Node(self.next_ino, mode, clock_ns() if mtime_ns is None else mtime_ns)
        self.nodes[node.ino] = node
        self.next_ino += 1
        return node

    @classmethod
    def from_image(cls, image):
        """A tree whose visible and durable states are both the image."""
        tree = cls()
        for ino, entry in image["nodes"].items():
            node = Node(ino, entry["mode"], entry["mtime_ns"])
            if node.is_dir:
                node.entries = dict(entry["entries"])
                node.durable_entries = dict(entry["entries"])
            else:
                node.data = bytearray(entry["data"])
                node.durable_data = bytes(entry["data"])
            tree.nodes[ino] = node
        tree.next_ino = image["next_ino"]
        return tree

    def image(self, durable, torn=None):
        """The state that is seen (durable=False) or that survives a power cut
        (durable=True), reachable from the root; torn, a random.Random, lets
        each file's unflushed bytes survive as a random prefix."""
        nodes = {}
        pending = [self.ROOT]
        while pending:
            node = self.nodes[pending.pop()]
            if node.ino in nodes:
                continue  # a file with several names
            if node.is_dir:
                entries = dict(node.durable_entries if durable else node.entries)
                nodes[node.ino] = {"mode": node.durable_mode if durable else node.mode,
                                   "mtime_ns": node.mtime_ns, "entries": entries}
                pending.extend(sorted(entries.values(), reverse=True))
            else:
                data = bytes(node.data) if not durable else surviving_bytes(node, torn)
                nodes[node.ino] = {"mode": node.durable_mode if durable else node.mode,
                                   "mtime_ns": node.mtime_ns, "data": data}
        return {"next_ino": self.next_ino, "nodes": nodes}


def surviving_bytes(node, torn):
    """A file's durable bytes; with torn, followed by a random part of the
    bytes written since: a prefix of what processes saw, no shorter than
    what the durable and visible bytes have in common."""
    durable = node.durable_data
    if torn is None or durable == node.data:
        return durable
    common = len(os.path.commonprefix([durable, bytes(node.data)]))
    return bytes(node.data[:torn.randint(common, len(node.data))])


def empty_image():
    tree = Tree()
    tree.new_node(DIR_MODE)
    return tree.image(durable=False)


def image_from_directory(root):
    """An image of a real directory tree (regular files and directories), all
    of it durable."""
    tree = Tree()
    tree.new_node(DIR_MODE, os.stat(root).st_mtime_ns)

    def add(directory, node):
        for name in sorted(os.listdir(directory)):
            full = os.path.join(directory, name)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                child = tree.new_node(DIR_MODE, st.st_mtime_ns)
                add(full, child)
            elif stat.S_ISREG(st.st_mode):
                child = tree.new_node(FILE_MODE, st.st_mtime_ns)
                with open(full, "rb") as f:
                    child.data = bytearray(f.read())
            else:
                continue
            node.entries[name] = child.ino

    add(root, tree.nodes[Tree.ROOT])
    return tree.image(durable=False)


def write_image(image, path):
    with open(path, "wb") as f:
        pickle.dump(image, f, protocol=pickle.HIGHEST_PROTOCOL)


def read_image(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def image_listing(image, below=""):
    """(relative path, bytes) for every file under the directory below of the
    image ("" for the root) and (relative path, None) for every directory
    there, sorted; a file with several names is listed under each."""
    node = image_node(image, below)
    if node is None or "entries" not in node:
        return []
    listing = []
    pending = [("", node)]
    while pending:
        prefix, directory = pending.pop()
        for name, ino in directory["entries"].items():
            child = image["nodes"][ino]
            listing.append((prefix + name, child.get("data")))
            if "entries" in child:
                pending.append((f"{prefix}{name}/", child))
    return sorted(listing)


def image_files(image, below=""):
    """Relative path -> bytes for every file under the directory below."""
    return {rel: data for rel, data in image_listing(image, below) if data is not None}


def image_node(image, rel):
    """The image's entry for the path rel from the root, or None."""
    node = image["nodes"][Tree.ROOT]
    for part in [p for p in rel.split("/") if p]:
        ino = node.get("entries", {}).get(part)
        if ino is None:
            return None
        node = image["nodes"][ino]
    return node


def fuse_error(code):
    return OSError(code, os.strerror(code))


class PowerCutFS:
    """The operations fusepy serves, by the names of fusepy's operations
    with op_ in front (no other attribute may bear such a name: fusepy would
    take it for one). The mount is served by one thread; the mutex keeps the
    commands of the test out of its operations."""

    use_ns = True
    flag_nullpath_ok = True

    def __init__(self, image, cut_after=None, torn_seed=None, on_ready=None):
        self.on_ready = on_ready
        self.mutex = threading.Lock()
        self.next_handle = 1
        self.load(image, cut_after, torn_seed)

    def load(self, image, cut_after=None, torn_seed=None):
        """The image becomes both states; the power fails after cut_after
        more changes."""
        self.tree = Tree.from_image(image)
        self.cut_after = cut_after
        self.torn_seed = torn_seed
        self.changes = []
        self.power_failed = False
        self.handles = {}

    def surviving_image(self):
        """What the power failing now leaves; a clean unmount's image where
        the power was not to fail."""
        if self.cut_after is None:
            return self.tree.image(durable=False)
        torn = random.Random(self.torn_seed) if self.torn_seed is not None else None
        return self.tree.image(durable=True, torn=torn)

    def __call__(self, op, *args):
        with self.mutex:
            if self.power_failed:
                raise fuse_error(errno.EIO)
            return getattr(self, "op_" + op)(*args)

    # fusepy looks up which operations exist by name.
    def __getattr__(self, name):
        if name in OPERATIONS:
            return getattr(self, "op_" + name)
        raise AttributeError(name)

    def change(self, op, path):
        """Counts a change about to be made; the one after the K-th fails."""
        if self.cut_after is not None and len(self.changes) >= self.cut_after:
            self.power_failed = True
            raise fuse_error(errno.EIO)
        self.changes.append(f"{op} {path}")

    # Lookups.

    def lookup(self, path):
        node = self.tree.nodes[Tree.ROOT]
        for part in [p for p in path.split("/") if p]:
            if not node.is_dir:
                raise fuse_error(errno.ENOTDIR)
            ino = node.entries.get(part)
            if ino is None:
                raise fuse_error(errno.ENOENT)
            node = self.tree.nodes[ino]
        return node

    def parent_and_name(self, path):
        parent_path, name = path.rsplit("/", 1)
        parent = self.lookup(parent_path or "/")
        if not parent.is_dir:
            raise fuse_error(errno.ENOTDIR)
        return parent, name

    def node_of(self, path, fh):
        if fh:
            return self.tree.nodes[self.handles[fh]]
        return self.lookup(path)

    def links_to(self, node):
        return sum(1 for n in self.tree.nodes.values() if n.is_dir for ino in n.entries.values() if ino == node.ino)

    def open_handle(self, node):
        handle = self.next_handle
        self.next_handle += 1
        self.handles[handle] = node.ino
        return handle

    # Operations that change nothing.

    def op_init(self, path):
        if self.on_ready:
            self.on_ready()

    def op_getattr(self, path, fh=None):
        node = self.node_of(path, fh)
        size = 0 if node.is_dir else len(node.data)
        nlink = 2 + sum(1 for ino in node.entries.values() if self.tree.nodes[ino].is_dir) if node.is_dir \
            else self.links_to(node)
        return {"st_mode": node.mode, "st_ino": node.ino, "st_nlink": nlink, "st_size": size,
                "st_uid": os.getuid(), "st_gid": os.getgid(), "st_blksize": BLOCK_SIZE,
                "st_blocks": (size + 511) // 512, "st_atime": node.mtime_ns, "st_mtime": node.mtime_ns,
                "st_ctime": node.mtime_ns}

    def op_access(self, path, amode):
        self.lookup(path)
        return 0

    def op_statfs(self, path):
        used = sum((len(n.data) + BLOCK_SIZE - 1) // BLOCK_SIZE for n in self.tree.nodes.values() if not n.is_dir)
        return {"f_bsize": BLOCK_SIZE, "f_frsize": BLOCK_SIZE, "f_blocks": TOTAL_BLOCKS,
                "f_bfree": TOTAL_BLOCKS - used, "f_bavail": TOTAL_BLOCKS - used, "f_files": 1 << 20,
                "f_ffree": (1 << 20) - len(self.tree.nodes), "f_favail": (1 << 20) - len(self.tree.nodes),
                "f_namemax": 255}

    def op_open(self, path, flags):
        node = self.lookup(path)
        if node.is_dir:
            raise fuse_error(errno.EISDIR)
        return self.open_handle(node)

    def op_opendir(self, path):
        node = self.lookup(path)
        if not node.is_dir:
            raise fuse_error(errno.ENOTDIR)
        return self.open_handle(node)

    def op_read(self, path, size, offset, fh):
        node = self.node_of(path, fh)
        return bytes(node.data[offset:offset + size])

    def op_readdir(self, path, fh):
        node = self.node_of(path, fh)
        return [".", ".."] + sorted(node.entries)

    def op_flush(self, path, fh):
        return 0

    def op_release(self, path, fh):
        self.handles.pop(fh, None)
        return 0

    def op_releasedir(self, path, fh):
        self.handles.pop(fh, None)
        return 0

    # Changes of names.

    def add_entry(self, path, mode, op):
        parent, name = self.parent_and_name(path)
        if name in parent.entries:
            raise fuse_error(errno.EEXIST)
        self.change(op, path)
        node = self.tree.new_node(mode)
        parent.entries[name] = node.ino
        return node

    def op_create(self, path, mode):
        node = self.add_entry(path, stat.S_IFREG | (mode & 0o7777), "create")
        return self.open_handle(node)

    def op_mknod(self, path, mode, dev):
        if not stat.S_ISREG(mode):
            raise fuse_error(errno.EPERM)
        self.add_entry(path, mode, "mknod")

    def op_mkdir(self, path, mode):
        self.add_entry(path, stat.S_IFDIR | (mode & 0o7777), "mkdir")

    def op_symlink(self, target, source):
        raise fuse_error(errno.EPERM)

    def op_link(self, target, source):
        node = self.lookup(source)
        if node.is_dir:
            raise fuse_error(errno.EPERM)
        parent, name = self.parent_and_name(target)
        if name in parent.entries:
            raise fuse_error(errno.EEXIST)
        self.change("link", f"{source} {target}")
        parent.entries[name] = node.ino

    def op_unlink(self, path):
        parent, name = self.parent_and_name(path)
        node = self.lookup(path)
        if node.is_dir:
            raise fuse_error(errno.EISDIR)
        self.change("unlink", path)
        del parent.entries[name]

    def op_rmdir(self, path):
        parent, name = self.parent_and_name(path)
        node = self.lookup(path)
        if not node.is_dir:
            raise fuse_error(errno.ENOTDIR)
        if node.entries:
            raise fuse_error(errno.ENOTEMPTY)
        self.change("rmdir", path)
        del parent.entries[name]

    def op_rename(self, old, new):
        old_parent, old_name = self.parent_and_name(old)
        node = self.lookup(old)
        new_parent, new_name = self.parent_and_name(new)
        replaced_ino = new_parent.entries.get(new_name)
        if replaced_ino == node.ino:
            return 0
        if replaced_ino is not None:
            replaced = self.tree.nodes[replaced_ino]
            if replaced.is_dir != node.is_dir:
                raise fuse_error(errno.EISDIR if replaced.is_dir else errno.ENOTDIR)
            if replaced.is_dir and replaced.entries:
                raise fuse_error(errno.ENOTEMPTY)
        if node.is_dir and (new + "/").startswith(old + "/"):
            raise fuse_error(errno.EINVAL)
        self.change("rename", f"{old} {new}")
        del old_parent.entries[old_name]
        new_parent.entries[new_name] = node.ino
        return 0

    # Changes of content and attributes.

    def op_write(self, path, data, offset, fh):
        node = self.node_of(path, fh)
        self.change("write", f"{path or node.ino} {offset}+{len(data)}")
        if offset > len(node.data):
            node.data.extend(bytes(offset - len(node.data)))
        node.data[offset:offset + len(data)] = data
        node.mtime_ns = clock_ns()
        return len(data)

    def op_truncate(self, path, length, fh=None):
        node = self.node_of(path, fh)
        if node.is_dir:
            raise fuse_error(errno.EISDIR)
        self.change("truncate", f"{path or node.ino} {length}")
        if length < len(node.data):
            del node.data[length:]
        else:
            node.data.extend(bytes(length - len(node.data)))
        node.mtime_ns = clock_ns()

    def op_chmod(self, path, mode):
        node = self.lookup(path)
        self.change("chmod", path)
        node.mode = (node.mode & ~0o7777) | (mode & 0o7777)

    def op_chown(self, path, uid, gid):
        self.lookup(path)
        self.change("chown", path)

    def op_utimens(self, path, times=None):
        node = self.lookup(path)
        self.change("utimens", path)
        node.mtime_ns = times[1] if times else clock_ns()

    # Flushes: the only calls that make anything durable.

    def op_fsync(self, path, datasync, fh):
        node = self.node_of(path, fh)
        self.change("fdatasync" if datasync else "fsync", path or node.ino)
        node.durable_data = bytes(node.data)
        node.durable_mode = node.mode

    def op_fsyncdir(self, path, datasync, fh):
        node = self.node_of(path, fh)
        self.change("fsyncdir", path or node.ino)
        node.durable_entries = dict(node.entries)
        node.durable_mode = node.mode


OPERATIONS = {name[3:] for name in vars(PowerCutFS) if name.startswith("op_")}


def serve_commands(fs, mount_point, commands, replies):
    """Carries out the commands of the module's text, one a line; unmounts at
    their end."""
    # Termination signals go to the thread that serves the mount, which ends it.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
    for line in commands:
        try:
            request = json.loads(line)
            with fs.mutex:
                if "load" in request:
                    fs.load(read_image(request["load"]), request.get("cut_after"), request.get("torn"))
                else:
                    write_image(fs.surviving_image(), request["save"])
                    with open(request["report"], "w") as f:
                        json.dump({"changes": len(fs.changes), "power_failed": fs.power_failed,
                                   "log": fs.changes}, f)
            replies.write("ok\n")
        except Exception as e:  # the test sees it and fails
            replies.write(f"error: {e!r}\n")
        replies.flush()
    # The test has ended or gone: so does the mount. Unmounting ends the loop
    # that serves it; a signal could come as that loop's handlers are taken
    # down, and end the process before its own unmount.
    subprocess.run(["fusermount", "-u", "-z", mount_point], stdin=subprocess.DEVNULL, capture_output=True)


def main(mount_point):
    import fusepy

    fs = PowerCutFS(empty_image(), on_ready=lambda: print("ready", flush=True))
    threading.Thread(target=serve_commands, args=(fs, mount_point, sys.stdin, sys.stdout), daemon=True).start()
    # No cache in the kernel: every lookup, attribute and byte comes from
    # this process, so what a program sees is the state kept here.
    fusepy.FUSE(fs, mount_point, foreground=True, nothreads=True, use_ino=True, hard_remove=True,
                direct_io=True, big_writes=True, attr_timeout=0, entry_timeout=0, negative_timeout=0,
                fsname="powercut", subtype="powercut")


if __name__ == "__main__":
    main(sys.argv[1])
