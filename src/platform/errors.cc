// errno -> platform result code. One table; every row is tested.
#include <cerrno>

#include "platform.h"

namespace {

struct ErrRow {
  int err;
  uint32_t code;
};

// The codes mirror the Win32 numbers the upper layers were written against.
// EEXIST is 80 here (a file); the named-object code maps it to 186 itself.
constexpr ErrRow kErrTable[] = {
    {0, KRP_OK},
    {ENOENT, KRP_ERR_FILE_NOT_FOUND},
    {ENOTDIR, KRP_ERR_PATH_NOT_FOUND},
    {EMFILE, KRP_ERR_TOO_MANY_OPEN_FILES},
    {ENFILE, KRP_ERR_TOO_MANY_OPEN_FILES},
    {EACCES, KRP_ERR_ACCESS_DENIED},
    {EPERM, KRP_ERR_ACCESS_DENIED},
    {EISDIR, KRP_ERR_ACCESS_DENIED},  // a folder opened as a file
    {EBADF, KRP_ERR_INVALID_HANDLE},
    {EEXIST, KRP_ERR_FILE_EXISTS},
    {ENOSPC, KRP_ERR_DISK_FULL},
    {EDQUOT, KRP_ERR_DISK_FULL},
    {EROFS, KRP_ERR_WRITE_PROTECT},
    {ENAMETOOLONG, KRP_ERR_FILENAME_TOO_LONG},
    {ETIMEDOUT, KRP_ERR_TIMEOUT},
    {EWOULDBLOCK, KRP_ERR_SHARING_VIOLATION},
    {EINVAL, KRP_ERR_INVALID_PARAMETER},
    {ENOMEM, KRP_ERR_HEAP_FULL},
};

}  // namespace

uint32_t KstMapOsError(int err) {
  for (const ErrRow &row : kErrTable) {
    if (row.err == err) return row.code;
  }
  return KRP_ERR_GENERAL;
}
