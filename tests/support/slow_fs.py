#!/usr/bin/python3
# A file system whose root takes SLOW_SECONDS (default 60) to open, as a dead network mount does;
# with SLOW_LOOKUPS=1 so does looking up any name inside it (a stat, an open, a rename). With
# SLOW_INSIDE set, the root answers at once and holds a folder "inner" and a file "note.md": with
# SLOW_INSIDE=folder opening "inner" hangs, with SLOW_INSIDE=file asking for "note.md" does.
# Everything else about it answers at once. Run: slow_fs.py <mount point> -f
import errno
import os
import stat
import time

import fuse

fuse.fuse_python_api = (0, 2)


INSIDE = os.environ.get('SLOW_INSIDE', '')


def hang():
    time.sleep(float(os.environ.get('SLOW_SECONDS', '60')))


def attributes_of(mode):
    attributes = fuse.Stat()
    attributes.st_mode = mode
    attributes.st_nlink = 2 if stat.S_ISDIR(mode) else 1
    attributes.st_mtime = attributes.st_ctime = attributes.st_atime = int(time.time())
    return attributes


class SlowFolder(fuse.Fuse):
    def getattr(self, path):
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
                time.sleep(float(os.environ.get('SLOW_SECONDS', '60')))
            return -errno.ENOENT
        attributes = fuse.Stat()
        attributes.st_mode = stat.S_IFDIR | 0o755
        attributes.st_nlink = 2
        return attributes

    def opendir(self, path):
        if INSIDE and (path == '/' or INSIDE == 'file'):
            return 0
        hang()
        return 0

    def readdir(self, path, offset):
        for name in ('.', '..'):
            yield fuse.Direntry(name)
        if INSIDE and path == '/':
            yield fuse.Direntry('inner', type=stat.S_IFDIR)
            yield fuse.Direntry('note.md', type=stat.S_IFREG)


if __name__ == '__main__':
    server = SlowFolder()
    server.parse(values=None, errex=1)
    server.multithreaded = True
    server.main()
