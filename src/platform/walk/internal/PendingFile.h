#pragma once
// The walk's work items: a file it will list, and a run of one folder's files that wait for their
// times together. Made by the walk on its thread; a batch is handed to one time asker at a time.

#include "platform/walk/TreeWalk.h"
#include "platform/walk/internal/FolderReads.h"

#include <memory>

namespace harkwell::walk {

// A file the walk will list if its times allow, in the walk's order.
struct PendingFile {
    WalkedFile file;
    WalkMemory::Child* child = nullptr;  // the memory's record of the file, when there is a memory
    quint32 nameAt = 0;                  // where the name begins in file.relative (followed by a NUL)
    bool ask = false;                    // its times are still to be asked of the disk
    bool fresh = false;                  // its times come from the disk, asked by this walk
    bool asked = false;                  // by statx on its own
    bool listed = false;                 // looked at for the walk's list already
    bool found = true;                   // false: the disk gave no regular file
};

// Files of one folder that follow each other in the walk's order, with the folder they are in.
struct Batch {
    std::shared_ptr<FolderFd> folder;  // while some of its files still wait for their times
    PendingFile* files = nullptr;
    size_t count = 0;
};

}  // namespace harkwell::walk
