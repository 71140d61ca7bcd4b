#pragma once

// Removes the package directory and everything below it, in-process, without a shell and without
// following symbolic links (a link is removed as a link; a package path that is a link removes the
// link only, also when written with a trailing slash). Entries already gone are not an error. Goes on
// past failures and prints "Unable to remove %s (%d:%s)\n" on standard error for the first entry it
// could not remove. Like rm, refuses ("(22:Invalid argument)") a path ending in "." or ".." or leading
// to "/". Returns 0 when all is gone, -1 otherwise.
int remove_package_dir(const char* package_path);
