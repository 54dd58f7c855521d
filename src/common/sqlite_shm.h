// SQLite's shared-memory index (the "-shm" beside a WAL database) backed before it is used.
// SQLite grows that file by writing one byte per 4 KiB page and then writes through a
// mapping of it; on a file system with smaller blocks most of each page stays unallocated,
// and the first store into it on a full disk is a SIGBUS that kills the process. With this
// installed, every region SQLite maps is faulted in writable first, so a full disk turns
// into SQLITE_FULL ("database or disk is full") for the statement at hand instead.
#pragma once

namespace brx {

// Makes the allocating VFS the process's default; later calls do nothing. Every database
// opened afterwards without naming another VFS uses it. Call before the first open.
void InstallAllocatingShm();

}  // namespace brx
