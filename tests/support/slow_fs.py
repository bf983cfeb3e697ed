#!/usr/bin/python3
# A file system whose root takes SLOW_SECONDS (default 60) to open, as a dead network mount does;
# with SLOW_LOOKUPS=1 so does looking up any name inside it (a stat, an open, a rename). Everything
# else about it answers at once. With VANISHING=1 its root lists three files, of which only
# kept.md is there when looked up: gone.md and gone-untyped.md (listed without a type) were
# deleted between the listing and the look-up. Run: slow_fs.py <mount point> -f
import errno
import os
import stat
import time

import fuse

fuse.fuse_python_api = (0, 2)

KEPT = b'kept\n'


class SlowFolder(fuse.Fuse):
    def getattr(self, path):
        if path != '/':
            if os.environ.get('SLOW_LOOKUPS') == '1':
                time.sleep(float(os.environ.get('SLOW_SECONDS', '60')))
            if os.environ.get('VANISHING') == '1' and path == '/kept.md':
                attributes = fuse.Stat()
                attributes.st_mode = stat.S_IFREG | 0o644
                attributes.st_nlink = 1
                attributes.st_size = len(KEPT)
                attributes.st_mtime = attributes.st_ctime = attributes.st_atime = int(time.time())
                return attributes
            return -errno.ENOENT
        attributes = fuse.Stat()
        attributes.st_mode = stat.S_IFDIR | 0o755
        attributes.st_nlink = 2
        return attributes

    def opendir(self, path):
        time.sleep(float(os.environ.get('SLOW_SECONDS', '60')))
        return 0

    def readdir(self, path, offset):
        for name in ('.', '..'):
            yield fuse.Direntry(name)
        if os.environ.get('VANISHING') == '1':
            yield fuse.Direntry('kept.md', type=stat.S_IFREG)
            yield fuse.Direntry('gone.md', type=stat.S_IFREG)
            yield fuse.Direntry('gone-untyped.md')


if __name__ == '__main__':
    server = SlowFolder()
    server.parse(values=None, errex=1)
    server.multithreaded = True
    server.main()
