#pragma once

// The depth-first walk that decrypts every file of a package's patch tree in place.

#include "apply/package.h"
#include "apply/walk_state.h"

class WorkerPool;

// Decrypts the tree "<package path>/patch_data" of the opened package. "patch_data" may be a link, but
// only to a directory inside the package. Returns -1 when the tree cannot be opened ("Can't open %s\n"
// on standard error) or is a link leading outside the package ("Skipping %s: link leads outside the
// package\n" on standard output); 0 otherwise, whatever happened to single files.
//
// The walk (fs/tree_walk.h) takes each directory's entries in directory-stream order, "." and ".."
// skipped: directories are descended into once per run, regular files are decrypted once per run,
// anything else is skipped with "Skipping %s: not a regular file\n". Links are resolved beneath the
// tree's root (fs/beneath.h): one leading inside is followed (the link stays, the file it leads to is
// replaced; a directory is walked), one leading outside is skipped with "Skipping %s: link leads
// outside the package\n", one leading nowhere gives "Unable to stat file: %s\n" (standard output).
// A directory that cannot be opened gives "Can't open %s\n" on standard error. A file reached again (a
// link to it, a hard link) is not handed to the decryption again. Each outcome is counted in `state`
// and given to its status line: "ok", "failed" (a file that could not be read, decrypted or written; a
// directory below the root that could not be opened; an entry that could not be examined), "skipped"
// (links leading outside or nowhere, named pipes, devices, sockets, entries gone since the listing).
// With a checked manifest (`state.manifest`), every file is decrypted against its listed hash, and an
// entry that is not in it, or is neither a directory nor a regular file, changed after the check:
// "%s changed after the manifest was checked\n" on standard output, and it counts as failed.
//
// With `pool`, files are decrypted on its workers while the walk goes on, large ones in segments on all
// of them (apply/decrypt_queue.h, apply/segmented_decrypt.h); every message and outcome still comes out
// in the walk's order. Without, everything happens on this thread, one file after the other.
int decrypt_package_tree(const Package& pkg, WalkState& state, WorkerPool* pool = nullptr);
