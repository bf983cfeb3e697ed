#!/usr/bin/python3
# A file system whose root takes SLOW_SECONDS (default 60) to open, as a dead network mount does;
# with SLOW_LOOKUPS=1 so does looking up any name inside it (a stat, an open, a rename). With
# SLOW_INSIDE set, the root answers at once and holds a folder "inner" and a file "note.md": with
# SLOW_INSIDE=folder opening "inner" hangs, with SLOW_INSIDE=file asking for "note.md" does.
# With VANISHING=1 its root lists three files, of which only kept.md is there when looked up:
# gone.md and gone-untyped.md (listed without a type) were deleted between the listing and the
# look-up. With SLOW_MAKING=1, making a folder in it hangs (elsewhere the file system makes none).
# Everything else about it answers at once.
# With SLOW_BACKING set to a folder, it shows that folder's files instead (their contents too), and
# every call answers, but only after SLOW_CALL_SECONDS, as a far-away network share does; its
# listing gives no entry's type, so a lister looks each one up. With SLOW_READ_HOLD set to a path,
# a read waits for as long as a file is at that path (with SLOW_READ_HOLD_FROM, only a read from that
# offset on); with SLOW_READ_HELD set to another, each read
# that begins waiting adds a line to a file there, so that a test knows how many readers are held.
# Run: slow_fs.py <mount point> -f [-o direct_io], the option making each read a request of its own.
import errno
import os
import stat
import time

import fuse

fuse.fuse_python_api = (0, 2)

KEPT = b'kept\n'
INSIDE = os.environ.get('SLOW_INSIDE', '')


def hang():
    time.sleep(float(os.environ.get('SLOW_SECONDS', '60')))


def attributes_of(mode):
    attributes = fuse.Stat()
    attributes.st_mode = mode
    attributes.st_nlink = 2 if stat.S_ISDIR(mode) else 1
    attributes.st_mtime = attributes.st_ctime = attributes.st_atime = int(time.time())
    return attributes


BACKING = os.environ.get('SLOW_BACKING', '')
READ_HOLD = os.environ.get('SLOW_READ_HOLD', '')
READ_HELD = os.environ.get('SLOW_READ_HELD', '')
READ_HOLD_FROM = int(os.environ.get('SLOW_READ_HOLD_FROM', '0'))


def answer_slowly():
    time.sleep(float(os.environ.get('SLOW_CALL_SECONDS', '0')))


def backing_attributes(path):
    answer_slowly()
    try:
        info = os.lstat(BACKING + path)
    except OSError as error:
        return -error.errno
    attributes = attributes_of(info.st_mode)
    attributes.st_size = info.st_size
    attributes.st_mtime = int(info.st_mtime)
    attributes.st_ctime = int(info.st_ctime)
    attributes.st_atime = int(info.st_atime)
    return attributes


class SlowFolder(fuse.Fuse):
    def open(self, path, flags):
        if BACKING:
            answer_slowly()
            return 0 if os.path.isfile(BACKING + path) else -errno.ENOENT
        return 0

    def read(self, path, size, offset):
        if not BACKING:
            return -errno.ENOSYS
        answer_slowly()
        holding = READ_HOLD and offset + size > READ_HOLD_FROM
        if READ_HELD and holding and os.path.exists(READ_HOLD):
            with open(READ_HELD, 'a') as held:
                held.write('%s %d\n' % (path, offset))
        while holding and os.path.exists(READ_HOLD):
            time.sleep(0.05)
        with open(BACKING + path, 'rb') as backing:
            backing.seek(offset)
            return backing.read(size)

    def getattr(self, path):
        if BACKING:
            return backing_attributes(path)
        if INSIDE:
            if path in ('/', '/inner'):
                return attributes_of(stat.S_IFDIR | 0o755)
            if path == '/note.md':
                if INSIDE == 'file':
                    hang()
                return attributes_of(stat.S_IFREG | 0o644)
            return -errno.ENOENT
        if path != '/':
            if os.environ.get('SLOW_LOOKUPS') == '1':
                hang()
            if os.environ.get('VANISHING') == '1' and path == '/kept.md':
                attributes = attributes_of(stat.S_IFREG | 0o644)
                attributes.st_size = len(KEPT)
                return attributes
            return -errno.ENOENT
        return attributes_of(stat.S_IFDIR | 0o755)

    def opendir(self, path):
        if BACKING:
            answer_slowly()
            return 0
        if INSIDE and (path == '/' or INSIDE == 'file'):
            return 0
        hang()
        return 0

    def mkdir(self, path, mode):
        if os.environ.get('SLOW_MAKING') == '1':
            hang()
        return -errno.ENOSYS

    def readdir(self, path, offset):
        if BACKING:
            answer_slowly()
        for name in ('.', '..'):
            yield fuse.Direntry(name)
        if BACKING:
            for name in sorted(os.listdir(BACKING + path)):
                yield fuse.Direntry(name)
        if INSIDE and path == '/':
            yield fuse.Direntry('inner', type=stat.S_IFDIR)
            yield fuse.Direntry('note.md', type=stat.S_IFREG)
        if os.environ.get('VANISHING') == '1':
            yield fuse.Direntry('kept.md', type=stat.S_IFREG)
            yield fuse.Direntry('gone.md', type=stat.S_IFREG)
            yield fuse.Direntry('gone-untyped.md')


if __name__ == '__main__':
    server = SlowFolder()
    server.parse(values=None, errex=1)
    server.multithreaded = True
    server.main()
