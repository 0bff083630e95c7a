/*
 * Atomic replacement of store files: the bytes go to a temporary file in the
 * target's directory, are flushed to disk, and only then renamed over the
 * target.  Temporary names begin with "." so store listings skip them.
 */
#ifndef FLINTOR_STORE_FILE_IO_H
#define FLINTOR_STORE_FILE_IO_H

#include <cstddef>
#include <string>

#include "aError.h"

/* Writes and fsyncs a new temporary file in `dir`; its path goes to `tempPath`. */
aErr Store_WriteTemp(const std::string& dir, const void* data, size_t length,
                     std::string* tempPath);
/* Renames the temporary file over `path` and syncs the directory; on failure
 * the temporary file is removed and `path` is untouched. */
aErr Store_Commit(const std::string& tempPath, const std::string& path);
void Store_Discard(const std::string& tempPath);
/* Store_WriteTemp in the directory of `path`, then Store_Commit. */
aErr Store_WriteAtomic(const std::string& path, const void* data, size_t length);

#endif
