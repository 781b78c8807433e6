/*
 * Why a package query failed, kept per thread: the query runs on its
 * caller's thread from fetch to unpack, and a front end that queries from
 * several threads must read its own cause, not another query's.
 */
#include "core/failure.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace {

thread_local int t_failure = ZOKFW_FAILURE_NONE;

} // namespace

namespace zokfw {

void clear_failure()
{
    t_failure = ZOKFW_FAILURE_NONE;
}

void note_failure(int reason)
{
    if (t_failure == ZOKFW_FAILURE_NONE)
        t_failure = reason;
}

void note_errno(int err)
{
    if (err == ENOSPC || err == EDQUOT)
        note_failure(ZOKFW_FAILURE_NO_SPACE);
    else if (err == EROFS)
        note_failure(ZOKFW_FAILURE_READ_ONLY);
}

void note_write_failure(const char *dir)
{
    struct statvfs st;
    if (dir == nullptr || ::statvfs(dir, &st) != 0)
        return;
    if (st.f_flag & ST_RDONLY)
        note_failure(ZOKFW_FAILURE_READ_ONLY);
    else if (st.f_bavail == 0 || st.f_favail == 0)
        note_failure(ZOKFW_FAILURE_NO_SPACE);
}

} // namespace zokfw

extern "C" int zokfw_last_failure(void)
{
    return t_failure;
}
